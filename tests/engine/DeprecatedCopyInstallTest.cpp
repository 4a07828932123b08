// The deprecated copy elements in a whole install: the sample product with
// its readme installed through `copy` and its first map through `extract`.
#include "SampleInstaller.h"
#include "ScratchFolderTest.h"

#include <string>

#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Headless/HeadlessInstall.h"

namespace {

class DeprecatedCopyInstallTest : public TestSupport::ScratchFolderTest {
 protected:
  DeprecatedCopyInstallTest() : ScratchFolderTest("DeprecatedCopyInstallTest") {}
  void TearDown() override {
    GetConflictManager().Clear();
    GetInstallLog().Clear();
    Headless::Controller::Get().Reset();
    ScratchFolderTest::TearDown();
  }
};

// A whole install whose readme comes through `copy` and first map through
// `extract`: both land byte for byte, and the parse reports the deprecation.
TEST_F(DeprecatedCopyInstallTest, CopyAndExtractInstallTheirFiles) {
  SampleInstaller::Options options;
  options.compact = true;
  options.deprecatedCopies = true;
  const SampleInstaller::Sample sample = SampleInstaller::Write(folder_ + "/data", options);
  ASSERT_EQ(sample.error, "");
  Headless::InstallRequest request;
  request.dataFolder = (folder_ + "/data").c_str();
  request.installFolder = (folder_ + "/Installed").c_str();
  const Headless::InstallResult result = Headless::RunInstall(request);
  ASSERT_TRUE(result.installed) << result.worst.message;
  int warnings = 0;
  for (const InstallerStatus& status : result.results)
    if (status.message.find("tags are deprecated") != ByteString::npos) ++warnings;
  EXPECT_EQ(warnings, 1);  // the parse's result is its worst status
  for (const char* name : {"Readme.txt", "Maps\\Level1.map"}) {
    SCOPED_TRACE(name);
    const SampleInstaller::Expected* expected = nullptr;
    for (const SampleInstaller::Expected& file : sample.files)
      if (file.path == name) expected = &file;
    ASSERT_NE(expected, nullptr);
    ByteBuffer buffer;
    ASSERT_EQ(ReadFileIntoBuffer(ToWindowsPath((folder_ + "/Installed/").c_str()) + name, buffer).level, 0);
    EXPECT_EQ(SampleInstaller::Bytes(buffer.Data(), buffer.Data() + buffer.Count()), expected->bytes);
  }
}

}  // namespace
