// A crash report for a real fault: the test child installs the reporter,
// writes to address 0 in a function of its own, and the report it leaves in
// the "Errors" folder beside the program names the exception, the crashed
// thread, its registers and a stack with the faulting function.
#include <cstdio>
#include <string>

#include "GTest.h"
#include "ProcessTestSupport.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/Sys/Platform.h"

using ProcessTestSupport::ChildFolder;
using ProcessTestSupport::ChildPath;
using ProcessTestSupport::FlagFile;
namespace Process = Tessaril::Process;

namespace {

const ::testing::Environment* const g_everydayRoad =
    ::testing::AddGlobalTestEnvironment(new ProcessTestSupport::EverydayRoad);

std::string ReadAll(const std::string& path) {
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// Where the child's reports go: beside the program on Windows, beside the
// application bundle on macOS (a plain program's bundle is its folder).
std::string ExpectedReportFolder() {
  const std::string folder = ChildFolder();
  if (TESSARIL_OS_WIN32) return folder + "\\Errors";
  return folder.substr(0, folder.find_last_of('/')) + "/Errors";
}

}  // namespace

TEST(CrashReport, AFaultInAChildLeavesAReportNamingTheFaultingFunction) {
  FlagFile pathFile("crash");
  Process::LaunchOptions options;
  options.arguments = {"crash", pathFile.Name()};
  options.wait = true;
  options.flags = Process::kFlagTask;
  Process::LaunchStatus status;
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, &status));
  EXPECT_EQ(Process::kStateEnded, status.state.load());
  EXPECT_EQ(1, status.exitCode.load());  // the report's exit code

  const std::string reportPath = pathFile.Read();
  ASSERT_FALSE(reportPath.empty()) << "no report was written";
  const std::string expected = ExpectedReportFolder();
  EXPECT_EQ(reportPath.substr(0, expected.size()), expected);
  EXPECT_EQ(reportPath.substr(reportPath.size() - 10), " Crash.txt");
  const std::string report = ReadAll(reportPath);
  (void)Tessaril::File::Delete(reportPath.c_str());
  ASSERT_FALSE(report.empty());

  EXPECT_NE(report.find("This application has encountered a critical error:\r\n\r\nERROR #1 (0x13370001)"),
            std::string::npos)
      << report;
#if TESSARIL_OS_WIN32
  EXPECT_NE(report.find("(ACCESS_VIOLATION)"), std::string::npos) << report;
  EXPECT_NE(report.find("The memory could not be written."), std::string::npos) << report;
  EXPECT_NE(report.find("RIP = "), std::string::npos);
#else
  EXPECT_NE(report.find("Exception:\tEXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000"), std::string::npos)
      << report;
  EXPECT_NE(report.find("      rip = "), std::string::npos) << report;
#endif
  EXPECT_NE(report.find("Crashed Thread:\t0x"), std::string::npos);
  EXPECT_NE(report.find("x86_64 Registers"), std::string::npos);
  // The stack names the faulting function.
  const size_t stack = report.find("Stack Trace");
  const size_t modules = report.find("Loaded Modules");
  ASSERT_NE(stack, std::string::npos) << report;
  ASSERT_NE(modules, std::string::npos) << report;
  const std::string frames = report.substr(stack, modules - stack);
  EXPECT_NE(frames.find("CrashTestFaultingFunction"), std::string::npos) << frames;
  EXPECT_NE(report.find("ProcessTestChild", modules), std::string::npos);
}

#if TESSARIL_OS_WIN32
class CrashReportFolder : public TestSupport::ScratchFolderTest {
 protected:
  CrashReportFolder() : ScratchFolderTest("CrashReport") {}
};

TEST_F(CrashReportFolder, AFaultInsideTheHandlerLeavesTheOriginalExceptionInAFile) {
  Process::LaunchOptions options;
  options.arguments = {"crashtwice"};
  options.workingFolder = folder_.c_str();
  options.wait = true;
  Process::LaunchStatus status;
  ASSERT_TRUE(Process::Launch(ChildPath().c_str(), &options, &status));
  EXPECT_EQ(Process::kStateEnded, status.state.load());
  const std::string text = ReadAll(folder_ + "/exception-failed.txt");
  const std::string start =
      "Exception handler died\r\nOriginal exception:\r\n0x00000000C0000005 (ACCESS_VIOLATION) at 0033:";
  const std::string end = "The memory could not be written.";
  ASSERT_GT(text.size(), start.size() + end.size()) << text;
  EXPECT_EQ(text.substr(0, start.size()), start);
  EXPECT_NE(text.find("\r\nThe instruction at \""), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.size() - end.size()), end);
}
#endif
