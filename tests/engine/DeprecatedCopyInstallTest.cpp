// The deprecated copy elements in a whole install: the sample product with
// copies of its readme and first map made through `copy` and `extract`.
#include "SampleInstaller.h"
#include "ScratchFolderTest.h"

#include <string>

#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerFile.h"
#include "Engine/StringHelpers.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Headless/HeadlessInstall.h"
#include "Tessaril/File.h"

namespace {

class DeprecatedCopyInstallTest : public TestSupport::ScratchFolderTest {
 protected:
  DeprecatedCopyInstallTest() : ScratchFolderTest("DeprecatedCopyInstallTest") {}
  void TearDown() override {
    TestSupport::ResetEngineGlobals();
    ScratchFolderTest::TearDown();
  }

  // Writes the compact sample with the elements after its repack target
  // block and installs it into "Installed".
  Headless::InstallResult Install(const std::string& extraScopes) {
    SampleInstaller::Options options;
    options.compact = true;
    options.extraScopes = extraScopes;
    sample_ = SampleInstaller::Write(folder_ + "/data", options);
    EXPECT_EQ(sample_.error, "");
    Headless::InstallRequest request;
    request.dataFolder = (folder_ + "/data").c_str();
    request.installFolder = (folder_ + "/Installed").c_str();
    return Headless::RunInstall(request);
  }
  ByteString Installed(const char* path) const { return ToWindowsPath((folder_ + "/Installed/").c_str()) + path; }

  SampleInstaller::Sample sample_;
};

// A whole install that also copies the readme through `copy` (sized) and
// the first map through `extract` (unsized) beside the repack target block:
// both land byte for byte, and the parse reports the deprecation.
TEST_F(DeprecatedCopyInstallTest, CopyAndExtractInstallTheirFiles) {
  const Headless::InstallResult result =
      Install("  <copy from=\"Data\\Readme.txt\" to=\"Copies\\Readme.txt\" size=\"12288\"/>\n"
              "  <extract input0=\"Data\\Maps\\Level1.map\" to=\"Copies\\Level1.map\"/>\n");
  ASSERT_TRUE(result.installed) << result.worst.message;
  int warnings = 0;
  for (const InstallerStatus& status : result.results)
    if (status.message.find("tags are deprecated") != ByteString::npos) ++warnings;
  EXPECT_EQ(warnings, 1);  // the parse's result is its worst status
  const struct {
    const char* original;
    const char* copy;
  } files[] = {{"Readme.txt", "Copies\\Readme.txt"}, {"Maps\\Level1.map", "Copies\\Level1.map"}};
  for (const auto& file : files) {
    SCOPED_TRACE(file.copy);
    const SampleInstaller::Expected* expected = nullptr;
    for (const SampleInstaller::Expected& candidate : sample_.files)
      if (candidate.path == file.original) expected = &candidate;
    ASSERT_NE(expected, nullptr);
    ByteBuffer buffer;
    ASSERT_EQ(ReadFileIntoBuffer(Installed(file.copy), buffer).level, 0);
    EXPECT_EQ(SampleInstaller::Bytes(buffer.Data(), buffer.Data() + buffer.Count()), expected->bytes);
  }
}

// `move` takes a file from the disk: the copy lands, and the source is gone
// once the install is committed.
TEST_F(DeprecatedCopyInstallTest, MoveCopiesItsSourceAndDeletesIt) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/Loose").c_str(), true));
  const ByteString source = ToWindowsPath((folder_ + "/Loose/Source.txt").c_str());
  {
    InstallerFile file;
    ASSERT_EQ(file.Create(source).level, 0);
    ASSERT_EQ(file.Overwrite(6, "moved!").level, 0);
    ASSERT_EQ(file.Close().level, 0);
  }
  const Headless::InstallResult result =
      Install(std::string("  <move from=\"") + source.c_str() + "\" to=\"Moved\\Source.txt\" optional=\"1\"/>\n");
  ASSERT_TRUE(result.installed) << result.worst.message;
  EXPECT_NE(result.worst.message.find("The <move> tag is deprecated."), ByteString::npos) << result.worst.message;
  ByteBuffer moved;
  ASSERT_EQ(ReadFileIntoBuffer(Installed("Moved\\Source.txt"), moved).level, 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(moved.Data()), moved.Count()), "moved!");
  EXPECT_EQ(Tessaril::File::GetPathKind(source.c_str()), Tessaril::File::kPathMissing);
}

}  // namespace
