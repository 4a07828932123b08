// The macOS bodies of the installer file's Finder steps and of the file
// target's postflight, on the Linux stand-ins: Finder information in an
// extended attribute, resource forks in sidecars that follow their files.
#include "ScratchFolderTest.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>

#include <string>

#include "ArchiveBuilder.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/RepackTargets.h"
#include "Engine/StringHelpers.h"
#include "GTest.h"
#include "Tessaril/File.h"

namespace {

using Bytes = std::vector<uint8_t>;

class MacFileVariantsTest : public TestSupport::ScratchFolderTest {
 protected:
  MacFileVariantsTest() : ScratchFolderTest("MacFileVariantsTest") {}

  ByteString Windows(const char* name) const { return ToWindowsPath(Path(name).c_str()); }
};

// Codes and flags written through one open file read back through another;
// neither disturbs the other.
TEST_F(MacFileVariantsTest, TypeCreatorAndFlagsRoundTrip) {
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("doc"), Bytes(3, 'd')));
  InstallerFile file;
  ASSERT_EQ(file.Open(Windows("doc")).level, 0);
  EXPECT_EQ(file.SetTypeAndCreator(0x54455854u, 0x74747874u).level, 0);  // TEXT ttxt
  EXPECT_EQ(file.SetFinderFlags(0x2400).level, 0);
  EXPECT_EQ(file.SetTypeAndCreator(0x41504C50u, 0x3F3F3F3Fu).level, 0);  // the flags stay
  ASSERT_EQ(file.Close().level, 0);
  // Darwin's layout: big-endian type, creator and flags first.
  uint8_t info[32] = {};
  ASSERT_EQ(getxattr(Path("doc").c_str(), "user.com.apple.FinderInfo", info, sizeof info), 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info), 8), "APLP????");
  EXPECT_EQ(info[8], 0x24);
  EXPECT_EQ(info[9], 0x00);
  EXPECT_EQ(ArchiveBuilder::ReadBytes(Path("doc")), Bytes(3, 'd'));
}

// A file that vanished under its open handle: the codes only warn, the
// flags fail with action 108; no open file at all fails both.
TEST_F(MacFileVariantsTest, FailuresOfTheFinderSteps) {
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("gone"), Bytes(1, 'g')));
  InstallerFile file;
  ASSERT_EQ(file.Open(Windows("gone")).level, 0);
  ASSERT_TRUE(Tessaril::File::Delete(Path("gone").c_str()));
  InstallerStatus status = file.SetTypeAndCreator(1, 2);
  EXPECT_EQ(status.level, 2);
  EXPECT_NE(std::string(status.message.c_str()).find("-43"), std::string::npos) << status.message.c_str();
  status = file.SetFinderFlags(1);
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.action.code, kActionFile);
  (void)file.Close();
  InstallerFile closed;
  EXPECT_EQ(closed.SetTypeAndCreator(1, 2).action.code, kActionWrite);
  EXPECT_EQ(closed.SetFinderFlags(1).action.code, kActionFile);
}

// The resource fork opens like the file, keeps its own bytes, follows the
// file when it moves and goes with it when it is deleted; a second open of
// the same object names both paths.
TEST_F(MacFileVariantsTest, ResourceForksLiveBesideTheirFiles) {
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("app"), Bytes(4, 'D')));
  InstallerFile fork;
  ASSERT_EQ(fork.OpenRF(Windows("app")).level, 0);
  ASSERT_EQ(fork.Overwrite(5, "RSRC!").level, 0);
  const InstallerStatus twice = fork.OpenRF(Windows("other"));
  EXPECT_EQ(twice.level, 3);
  EXPECT_EQ(twice.action.code, kActionError);
  EXPECT_NE(std::string(twice.message.c_str()).find("other"), std::string::npos);
  EXPECT_NE(std::string(twice.message.c_str()).find("rsrc"), std::string::npos);
  ASSERT_EQ(fork.Close().level, 0);
  EXPECT_EQ(ArchiveBuilder::ReadBytes(Path("app")), Bytes(4, 'D'));

  ASSERT_TRUE(Tessaril::File::Move(Path("app").c_str(), Path("moved").c_str()));
  InstallerFile reread;
  ASSERT_EQ(reread.OpenRF(Windows("moved")).level, 0);
  char bytes[5] = {};
  ASSERT_EQ(reread.Read(5, bytes).level, 0);
  EXPECT_EQ(std::string(bytes, 5), "RSRC!");
  ASSERT_EQ(reread.Close().level, 0);
  ASSERT_TRUE(Tessaril::File::Delete(Path("moved").c_str()));
  EXPECT_EQ(Tessaril::File::GetPathKind(Path("moved.rsrc-fork").c_str()), Tessaril::File::kPathMissing);
}

// Only a written Info.plist touches the bundle that holds it.
TEST_F(MacFileVariantsTest, AWrittenInfoPlistTouchesItsBundle) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Game.app/Contents").c_str(), true));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("Game.app/Contents/Info.plist"), Bytes(1, '<')));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("Game.app/Contents/Other.txt"), Bytes(1, 'o')));
  const std::string bundle = Path("Game.app");
  auto age = [&]() {
    const timeval old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimes(bundle.c_str(), old), 0);
  };
  auto modified = [&]() {
    struct stat status;
    EXPECT_EQ(stat(bundle.c_str(), &status), 0);
    return status.st_mtime;
  };
  GetInstallerState().SetPath(InstallerState::kTargetPath, ToWindowsPath(folder_.c_str()) + "\\");
  FileTarget target(ConflictResolution(), nullptr);
  age();
  EXPECT_EQ(target.Postflight("Game.app\\Contents\\Other.txt").level, 0);
  EXPECT_EQ(modified(), 1000000000);
  EXPECT_EQ(target.Postflight("Game.app\\Contents\\info.PLIST").level, 0);
  EXPECT_GT(modified(), 1000000000);
  // A target folder without its separator runs into the name.
  GetInstallerState().SetPath(InstallerState::kTargetPath,
                              ToWindowsPath(folder_.c_str()) + "\\Game.app\\Contents\\Info");
  age();
  EXPECT_EQ(target.Postflight(".plist").level, 0);
  EXPECT_GT(modified(), 1000000000);
  GetInstallerState().Reset();
}

}  // namespace
