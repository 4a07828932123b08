// macOS body of the process services on its stand-ins: the three roads
// (the authorisation answer, the argument limit, the task's working folder,
// Launch Services with its events, reuse of a running instance, the
// argument hand-over of systems before 10.5), bundles, the running-program
// test on the process list, the command line and the temporary folders.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "GTest.h"
#include "ProcessTestSupport.h"
#include "WaitUntil.h"
#include "ScratchFolderTest.h"
#include "Tessaril/Process.h"

namespace {

using namespace Tessaril;
using Tessaril::Process::LaunchOptions;
using Tessaril::Process::LaunchStatus;
using ProcessTestSupport::ChildPath;
using TestSupport::WaitUntil;

// These tests launch a copy of the child program, directly or as a bundle, and judge each launch
// by its status, its callback count and the file that the child writes. The fixture builds the
// bundle in a private folder and swaps the administrator check in the table of system calls for
// one that returns g_admin. Environment variables steer the authorisation answer and the reported
// system version. The table and the environment belong to the whole process, so TearDown restores
// them after each test.
bool g_admin = false;
// Installed in SetUp as isUserAnAdmin, so a test chooses between root and an ordinary user by
// setting g_admin, whoever really runs it.
bool FakeAdmin() { return g_admin; }

// Atomic because the exit callback may come from a monitor's thread. SetUp zeroes it for each
// test.
std::atomic<int> g_calls{0};
void Count(void*) { g_calls.fetch_add(1); }

// A file that cannot be opened gives an empty text, so a child that wrote nothing shows up as a
// failed comparison.
std::string ReadFile(const std::string& path) {
  std::string text;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char chunk[512];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), file)) > 0) text.append(chunk, got);
    std::fclose(file);
  }
  return text;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Returns void because ASSERT_NE leaves the function with a plain return.
void Copy(const std::string& from, const std::string& to) {
  const std::string text = ReadFile(from);
  FILE* file = std::fopen(to.c_str(), "wb");
  ASSERT_NE(nullptr, file);
  std::fwrite(text.data(), 1, text.size(), file);
  std::fclose(file);
  // fopen creates the file without execute permission, and the copy has to be launched.
  chmod(to.c_str(), 0755);
}

// A private folder with a bundle "Name.app" holding a copy of the child, in
// both the layout GNUstep's NSBundle reads and the Mac's.
class ProcessPosix : public TestSupport::ScratchFolderTest {
 protected:
  ProcessPosix() : ScratchFolderTest("ProcessPosixTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // A skip or a fatal failure in the base class returns from its SetUp alone, so it is checked
    // here before folder_ is used.
    if (IsSkipped() || HasFatalFailure()) return;
    g_admin = false;
    g_calls = 0;
    System_Process::GetSystemCalls()->isUserAnAdmin = FakeAdmin;
    // The blank in the name makes the bundle tests also cover paths that would break if they were
    // split into words.
    bundle_ = folder_ + "/Probe Runner.app";
    executable_ = bundle_ + "/Probe Runner";
    // mkdir makes one level at a time, so each folder has to come before those inside it.
    ASSERT_EQ(0, mkdir(bundle_.c_str(), 0755));
    ASSERT_EQ(0, mkdir((bundle_ + "/Resources").c_str(), 0755));
    ASSERT_EQ(0, mkdir((bundle_ + "/Contents").c_str(), 0755));
    ASSERT_EQ(0, mkdir((bundle_ + "/Contents/MacOS").c_str(), 0755));
    // The child is copied twice, once for each layout, and each layout's property list names the
    // executable "Probe Runner".
    Copy(ChildPath(), executable_);
    Copy(ChildPath(), bundle_ + "/Contents/MacOS/Probe Runner");
    FILE* info = std::fopen((bundle_ + "/Resources/Info-gnustep.plist").c_str(), "wb");
    std::fputs("{ NSExecutable = \"Probe Runner\"; }\n", info);
    std::fclose(info);
    info = std::fopen((bundle_ + "/Contents/Info.plist").c_str(), "wb");
    std::fputs("<?xml version=\"1.0\"?>\n<plist version=\"1.0\"><dict><key>CFBundleExecutable</key>"
               "<string>Probe Runner</string></dict></plist>\n", info);
    std::fclose(info);
  }
  void TearDown() override {
    // A variable left set would change the launches of the tests that run afterwards in this
    // process.
    unsetenv("TESSARIL_AUTHORIZATION");
    unsetenv("TESSARIL_GESTALT_SYSTEM_VERSION");
    // Also takes back FakeAdmin and the null openApplication that one test sets.
    System_Process::ResetSystemCalls();  // resolves LSOpenApplication anew
    EXPECT_TRUE(RemoveFolder());
  }

  // Starts the bundle waiting for the flag file in the private folder.
  bool StartWaiting(LaunchStatus* status, const std::string& flag, bool reuse = false) {
    // The child stays alive until the file named by flag exists, so the caller decides when the
    // program ends. The options can go out of scope on return, while status must outlive the
    // watch.
    LaunchOptions options;
    options.arguments = {"wait", flag.c_str()};
    options.reuseInstance = reuse;
    return Process::Launch(bundle_.c_str(), &options, status);
  }
  // An empty file is enough, as the child waits for its existence and not for its content.
  void Raise(const std::string& flag) {
    FILE* file = std::fopen(flag.c_str(), "wb");
    std::fclose(file);
  }

  std::string bundle_, executable_;
};

TEST_F(ProcessPosix, EachOptionTakesItsRoad) {
  struct Case {
    uint32_t elevation;
    bool root;
    uint8_t flags;
    int32_t road;
  };
  // The flag alone chooses between application and task for an ordinary user. Asking for admin
  // rights leads to the privileged road even with the task flag, and so does being root with
  // elevation left as it is. kElevationWithout takes root off that road.
  const Case cases[] = {
      {Process::kElevationAsIs, false, 0, Process::kRoadApplication},
      {Process::kElevationAsIs, false, Process::kFlagTask, Process::kRoadTask},
      {Process::kElevationAsIs, true, Process::kFlagTask, Process::kRoadPrivileged},  // root stays root
      {Process::kElevationAdmin, false, Process::kFlagTask, Process::kRoadPrivileged},
      {Process::kElevationWithout, true, 0, Process::kRoadApplication},
  };
  for (const Case& c : cases) {
    // Set before Launch, which asks for it while choosing the road.
    g_admin = c.root;
    // SetUp runs once per test and not once per case, so the count starts again here.
    g_calls = 0;
    LaunchOptions options;
    options.arguments = {"exit", "7"};
    options.elevation = c.elevation;
    options.flags = c.flags;
    options.wait = true;
    options.exitCallback = Count;
    LaunchStatus status;
    ASSERT_TRUE(Process::Launch(executable_.c_str(), &options, &status)) << c.road;
    EXPECT_EQ(c.road, status.road);
    EXPECT_EQ(Process::kStateEnded, status.state.load()) << c.road;
    EXPECT_EQ(1, g_calls.load()) << c.road;
    // Only a task tells the exit code.
    EXPECT_EQ(c.road == Process::kRoadTask ? 7 : -1, status.exitCode.load()) << c.road;
  }
}

TEST_F(ProcessPosix, RefusedAuthorisationIsErrorFive) {
  for (const char* answer : {"cancel", "deny"}) {
    // The last argument lets the second round replace "cancel" with "deny".
    setenv("TESSARIL_AUTHORIZATION", answer, 1);
    LaunchOptions options;
    options.elevation = Process::kElevationAdmin;
    LaunchStatus status;
    EXPECT_FALSE(Process::Launch(executable_.c_str(), &options, &status)) << answer;
    EXPECT_EQ(Process::kErrorRefused, status.error.load()) << answer;
    // The refusal comes before anything was started, so there is no monitor.
    EXPECT_EQ(nullptr, status.monitor);
  }
}

TEST_F(ProcessPosix, PrivilegedRoadTakesAtMost49Arguments) {
  const std::string out = folder_ + "/privileged.txt";
  LaunchOptions options;
  options.elevation = Process::kElevationAdmin;
  options.wait = true;
  // These two count towards the limit, so the loop below adds 47 words to reach 49.
  options.arguments = {"args", out.c_str()};
  while (options.arguments.size() < 49) options.arguments.emplace_back("word");
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(executable_.c_str(), &options, &status));
  const std::string written = ReadFile(out);
  // The child writes one line per argument, its mode word included, so 49 line breaks mean that
  // nothing was lost.
  EXPECT_EQ(49, std::count(written.begin(), written.end(), '\n'));
  // The fiftieth argument. The launch is refused as a whole and not cut to the limit.
  options.arguments.emplace_back("one too many");
  EXPECT_FALSE(Process::Launch(executable_.c_str(), &options, &status));
  EXPECT_EQ(Process::kErrorArguments, status.error.load());
}

TEST_F(ProcessPosix, TaskStartsInTheWorkingFolderWithItsWords) {
  LaunchOptions options;
  options.flags = Process::kFlagTask;
  options.workingFolder = folder_.c_str();
  // The first entry splits at its line break into the mode and the file name. The quote and the
  // final backslash in the last one must arrive as they are.
  options.arguments = {"args\nrelative.txt", "two words", "say \"hi\"\\"};
  options.wait = true;
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(executable_.c_str(), &options, &status));
  EXPECT_EQ(0, status.exitCode.load());
  // The child was given a relative name, so finding the file in folder_ shows which folder it
  // started in.
  EXPECT_EQ("args\nrelative.txt\ntwo words\nsay \"hi\"\\\n", ReadFile(folder_ + "/relative.txt"));
}

TEST_F(ProcessPosix, ApplicationGetsItsArgumentsAndLosesTheSerialNumber) {
  const std::string out = folder_ + "/application.txt";
  LaunchOptions options;
  options.arguments = {"args", out.c_str(), "two words", "-psn_0_4711", "last"};
  options.wait = true;
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(bundle_.c_str(), &options, &status));  // the bundle's executable
  EXPECT_EQ(Process::kRoadApplication, status.road);
  EXPECT_EQ(Process::kStateEnded, status.state.load());
  // Five arguments went in and four lines come out: the one that begins with -psn_ is missing and
  // the order of the others is kept.
  EXPECT_EQ("args\n" + out + "\ntwo words\nlast\n", ReadFile(out));
}

TEST_F(ProcessPosix, ArgumentsTravelInAPlistBefore105) {
  // With no such call to use, the launch has to hand the arguments over in a file.
  System_Process::GetSystemCalls()->openApplication = nullptr;
  setenv("TESSARIL_GESTALT_SYSTEM_VERSION", "10.4.11", 1);  // the child reads the plist too
  const std::string out = folder_ + "/plist.txt";
  LaunchOptions options;
  options.arguments = {"args", out.c_str(), "x y"};
  options.wait = true;
  LaunchStatus status;
  ASSERT_TRUE(Process::Launch(bundle_.c_str(), &options, &status));
  EXPECT_EQ("args\n" + out + "\nx y\n", ReadFile(out));
  char temp[System::kTempPathSize];
  ASSERT_TRUE(System::GetTempPath(temp, sizeof(temp)));
  char plist[1200];
  // temp already ends in a slash. The digits are 1 and this process's id in hexadecimal: for id
  // 4711 the name ends in 0000000100001267.plist.
  std::snprintf(plist, sizeof(plist), "%scom.tessaril.core.arguments-%08X%08X.plist", temp, 1u,
                static_cast<unsigned>(getpid()));
  EXPECT_TRUE(Exists(plist));
  // The file is still there after the child has ended, so the test removes it; it lies outside the
  // private folder that TearDown deletes.
  std::remove(plist);
}

TEST_F(ProcessPosix, BundlesAreFoundRunningByPathAndByName) {
  const std::string flag = folder_ + "/running.flag";
  LaunchStatus status;
  ASSERT_TRUE(StartWaiting(&status, flag));
  ASSERT_NE(0u, status.processId);
  uint32_t processId = 0;
  // The program may appear in the process list a little after Launch returns, hence the polling.
  EXPECT_TRUE(WaitUntil([&] { return Process::IsProgramRunning(bundle_.c_str(), &processId, false); }, 20));
  EXPECT_EQ(status.processId, processId);
  // A path below the bundle counts as the bundle, even though this one was never created.
  EXPECT_TRUE(Process::IsProgramRunning((bundle_ + "/Contents/Resources/x").c_str(), nullptr, false));
  std::string backslashes = bundle_;
  for (char& c : backslashes) c = c == '/' ? '\\' : c;
  EXPECT_TRUE(Process::IsProgramRunning(backslashes.c_str(), nullptr, false));
  // With the last argument true, part of the name is enough and case does not matter. With false
  // the same text is taken as a path and finds nothing.
  EXPECT_TRUE(Process::IsProgramRunning("PROBE RUN", nullptr, true));
  EXPECT_FALSE(Process::IsProgramRunning("PROBE RUN", nullptr, false));
  // The match has to end at a path separator: a longer name that begins with the bundle's is
  // another program.
  EXPECT_FALSE(Process::IsProgramRunning((bundle_ + "x").c_str(), nullptr, false));
  EXPECT_FALSE(Process::IsProgramRunning((folder_ + "/Other/Probe Runner.app").c_str(), nullptr, false));

  // What a snapshot can rule out for every path below a prefix: a path that
  // begins with the prefix may lie inside the bundle, be the bundle or hold
  // it, unless the prefix leaves the bundle's path.
  {
    // One snapshot serves all the cases below, taken while the bundle is known to run.
    const Process::RunningPrograms programs;
    std::string upper = folder_;
    // toupper is defined for the values of unsigned char and EOF, so a char that may be negative
    // is converted first.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
      std::string prefix;
      bool may;
    };
    const Case cases[] = {
        {folder_ + "/", true},                          // holds the bundle
        {upper + "/", true},                            // in any case
        {bundle_, true},                                // the bundle itself
        {bundle_.substr(0, bundle_.size() - 2), true},  // a name that may go on to the bundle's
        {bundle_ + "/Contents/", true},                 // inside it
        {backslashes + "\\Contents\\", true},
        {bundle_ + "x/", false},  // a sibling with a longer name
        {folder_ + "/Other/", false},
        {"/nonexistent-prefix/", false},
    };
    for (const Case& test : cases) {
      EXPECT_EQ(programs.MayHaveBelow(test.prefix.c_str()), test.may) << test.prefix;
      // A false answer lets a caller skip a whole folder, so it must agree with the full search. A
      // true answer promises nothing, so it is not checked further.
      if (!test.may) {
        EXPECT_FALSE(programs.Has((test.prefix + "Probe Runner.app").c_str(), nullptr, false));
      }
    }
  }

  // A second launch that may reuse the instance finds the running one.
  LaunchStatus again;
  ASSERT_TRUE(StartWaiting(&again, flag, true));
  // The same id shows that no second process was started, although the second launch has a status
  // and a watch of its own.
  EXPECT_EQ(status.processId, again.processId);

  // One flag ends the one process, and both statuses must then report the end.
  Raise(flag);
  EXPECT_TRUE(WaitUntil([&] { return status.state.load() == Process::kStateEnded; }));
  EXPECT_TRUE(WaitUntil([&] { return again.state.load() == Process::kStateEnded; }));
  EXPECT_FALSE(Process::IsProgramRunning(bundle_.c_str(), nullptr, false));
}

// The folder exists and is named like a bundle, but nothing in it can be run. That gives the same
// error as a missing program.
TEST_F(ProcessPosix, BundleWithoutExecutableIsNotAFile) {
  const std::string empty = folder_ + "/Empty.app";
  ASSERT_EQ(0, mkdir(empty.c_str(), 0755));
  LaunchStatus status;
  EXPECT_FALSE(Process::Launch(empty.c_str(), nullptr, &status));
  EXPECT_EQ(Process::kErrorNotAFile, status.error.load());
}

TEST(ProcessPosixTempFolder, EachCallMakesANewPrivateFolder) {
  char temp[System::kTempPathSize];
  ASSERT_TRUE(System::GetTempPath(temp, sizeof(temp)));
  EXPECT_EQ('/', temp[std::strlen(temp) - 1]);
  char first[1024], second[1024];
  // The slash in the name becomes an underscore, so it does not make a nested folder: the prefix
  // checked below is Tessaril_Unpack_x_.
  ASSERT_TRUE(System::CreateTempFolder("Unpack/x", first, sizeof(first)));
  ASSERT_TRUE(System::CreateTempFolder("Unpack/x", second, sizeof(second)));
  EXPECT_STRNE(first, second);
  for (const char* folder : {first, second}) {
    const std::string prefix = std::string(temp) + "Tessaril_Unpack_x_";
    EXPECT_EQ(0, std::string(folder).compare(0, prefix.size(), prefix)) << folder;
    struct stat info;
    ASSERT_EQ(0, stat(folder, &info));
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // The mask leaves the permission bits, and 0700 means that the owner alone can enter the
    // folder.
    EXPECT_EQ(0700u, info.st_mode & 0777u);
    // rmdir succeeds on an empty folder only, so this cleans up and shows that the new folder had
    // nothing in it.
    EXPECT_EQ(0, rmdir(folder));
  }
}

}  // namespace
