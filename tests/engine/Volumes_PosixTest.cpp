// The volume and permission services over the stand-ins' mount table and
// block devices, both faked in the scratch folder: a fixed disk's partition
// mounted at the root and, in some tests, a disc and a removable stick.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Engine/InstallerState.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Compat/CoreServices.h"
#include "Engine/StringHelpers.h"
#include "MacOS/Volumes.h"
#include "ScratchFolderTest.h"

namespace {

class VolumesTest : public TestSupport::ScratchFolderTest {
 protected:
  VolumesTest() : ScratchFolderTest("VolumesTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so its outcome has to be
    // checked here before anything is built in the folder.
    if (HasFatalFailure() || IsSkipped()) return;
    Headless::Controller::Get().Reset();
    // Block devices: sda (fixed) with partition sda1, sr0 (a disc), sdb
    // (removable) with partition sdb1.
    Device("sda", "pci/sda", false, false);
    // For a partition the last argument is not used: Device writes a "partition" file and no
    // "removable" one. Whether sdb1 is removable can therefore be read only from the folder above
    // it, usb/sdb.
    Device("sda1", "pci/sda/sda1", true, false);
    Device("sr0", "ata/sr0", false, true);
    Device("sdb", "usb/sdb", false, true);
    Device("sdb1", "usb/sdb/sdb1", true, false);
    disc_ = folder_ + "/Volumes/GAME DISC";
    stick_ = folder_ + "/Volumes/STICK";
    // Both mount points exist as plain folders in every test. Until the table names them, they are
    // ordinary folders on the root volume.
    ASSERT_TRUE(Tessaril::File::CreateDirectory(disc_.c_str(), true));
    ASSERT_TRUE(Tessaril::File::CreateDirectory(stick_.c_str(), true));
    setenv("TESSARIL_SYSFS", (folder_ + "/sys").c_str(), 1);
    setenv("TESSARIL_MOUNTINFO", (folder_ + "/mountinfo").c_str(), 1);
    setenv("TESSARIL_EJECT_LOG", (folder_ + "/ejected").c_str(), 1);
    Mounts(false);
  }
  // The variables belong to the whole process, so they are removed here; otherwise the next test
  // would look for its devices and mounts in this test's folder.
  void TearDown() override {
    unsetenv("TESSARIL_SYSFS");
    unsetenv("TESSARIL_MOUNTINFO");
    unsetenv("TESSARIL_EJECT_LOG");
    Headless::Controller::Get().Reset();
    ScratchFolderTest::TearDown();
  }

  // ASSERT_TRUE needs a void function and leaves only this helper. A caller carries on after a
  // failed write, with the failure recorded.
  void Write(const std::string& path, const std::string& text) {
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, ArchiveBuilder::Bytes(text.begin(), text.end())));
  }
  // sys/class/block/NAME links to sys/devices/PLACE, as the kernel lays it out.
  void Device(const std::string& name, const std::string& place, bool partition, bool removable) {
    // The place may be nested: "usb/sdb/sdb1" puts the partition's folder inside its disk's, which
    // is what lets the link be followed to the parent disk.
    const std::string folder = folder_ + "/sys/devices/" + place;
    ASSERT_TRUE(Tessaril::File::CreateDirectory(folder.c_str(), true));
    ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/sys/class/block").c_str(), true));
    ASSERT_EQ(symlink(folder.c_str(), (folder_ + "/sys/class/block/" + name).c_str()), 0);
    if (partition) Write(folder + "/partition", "1\n");
    else Write(folder + "/removable", removable ? "1\n" : "0\n");
  }
  // The root on sda1, /proc, and with media the disc (its blank escaped as
  // mountinfo does) and the stick.
  void Mounts(bool media) {
    // The fifth field is the mount point; the file system type and the device come after the lone
    // dash. The numbers such as 8:1 are the device's major and minor.
    std::string table = "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                        "30 22 0:5 / /proc rw,nosuid - proc proc rw\n";
    if (media) {
      // The doubled backslash leaves \040 in the file, the octal form of a blank, so the reader
      // has to decode it to arrive at "GAME DISC".
      table += "40 22 11:0 / " + folder_ + "/Volumes/GAME\\040DISC ro - iso9660 /dev/sr0 ro\n";
      table += "41 22 8:17 / " + stick_ + " rw - vfat /dev/sdb1 rw\n";
    }
    Write(folder_ + "/mountinfo", table);
  }

  std::string disc_, stick_;
};

// What Record collected; the two vectors run in step, so names[i] belongs to volumes[i].
struct Seen {
  std::vector<int16_t> volumes;
  std::vector<std::string> names;
};

// Returning false asks for the next volume, so a full pass ends with the enumeration returning 0.
bool Record(int16_t volume, const char* name, void* user) {
  static_cast<Seen*>(user)->volumes.push_back(volume);
  static_cast<Seen*>(user)->names.push_back(name);
  return false;
}

// Returning true ends the enumeration, which then returns 1. The counter shows that the second
// volume was not visited.
bool StopAtFirst(int16_t, const char*, void* user) {
  ++*static_cast<int*>(user);
  return true;
}

TEST_F(VolumesTest, WithoutDiscsNoVolumeIsEjectable) {
  Seen seen;
  EXPECT_EQ(InstallerEnumerateEjectableVolumes(Record, &seen), 0);
  EXPECT_TRUE(seen.volumes.empty());
  EXPECT_FALSE(InstallerIsOnEjectableMedia(folder_.c_str()));  // on the root's fixed disk
  EXPECT_FALSE(InstallerIsOnEjectableMedia((folder_ + "/missing").c_str()));
  InstallerEjectDiscs();
  // With nothing to eject the log is not even created, so its absence proves that no eject took
  // place.
  EXPECT_FALSE(Tessaril::File::IsFile((folder_ + "/ejected").c_str()));
}

TEST_F(VolumesTest, DiscsAreListedEjectedAndFoundByPath) {
  Mounts(true);
  Seen seen;
  EXPECT_EQ(InstallerEnumerateEjectableVolumes(Record, &seen), 0);
  // Fatal on purpose, since the lines below index both entries.
  ASSERT_EQ(seen.volumes.size(), 2u);
  EXPECT_EQ(seen.names[0], "GAME DISC");
  EXPECT_EQ(seen.names[1], "STICK");
  EXPECT_EQ(InstallerGetVolumePath(seen.volumes[0]), (disc_ + "/").c_str());
  EXPECT_EQ(InstallerGetVolumePath(seen.volumes[1]), (stick_ + "/").c_str());
  // A volume number that the enumeration did not hand out gives an empty path, not an error.
  EXPECT_EQ(InstallerGetVolumePath(-99), "");

  int calls = 0;
  EXPECT_EQ(InstallerEnumerateEjectableVolumes(StopAtFirst, &calls), 1);
  EXPECT_EQ(calls, 1);

  Write(disc_ + "/Setup.kvx", "x");
  EXPECT_TRUE(InstallerIsOnEjectableMedia((disc_ + "/Setup.kvx").c_str()));
  EXPECT_TRUE(InstallerIsOnEjectableMedia(stick_.c_str()));
  // The table file lies in the same scratch folder but below neither mount point, so it counts as
  // being on the root's fixed disk.
  EXPECT_FALSE(InstallerIsOnEjectableMedia((folder_ + "/mountinfo").c_str()));

  InstallerEjectDiscs();
  const ArchiveBuilder::Bytes log = ArchiveBuilder::ReadBytes(folder_ + "/ejected");
  // One mount point per line, in the table's order and without the trailing slash that
  // InstallerGetVolumePath adds.
  EXPECT_EQ(std::string(log.begin(), log.end()), disc_ + "\n" + stick_ + "\n");
}

TEST_F(VolumesTest, PathsAndReferences) {
  FSRef ref;
  ASSERT_TRUE(PathToFSRef(disc_.c_str(), &ref));
  EXPECT_EQ(FSRefToPath(ref), disc_.c_str());
  EXPECT_FALSE(PathToFSRef((folder_ + "/missing").c_str(), &ref));
  EXPECT_FALSE(PathToFSRef(nullptr, &ref));
}

TEST_F(VolumesTest, TheUmaskKeepsOthersFromWriting) {
  // umask can only be read by setting it. The first call installs a strict mask and keeps the old
  // one; the last puts the old one back and returns what InstallerResetUmask had set.
  const mode_t before = umask(077);
  InstallerResetUmask();
  EXPECT_EQ(umask(before), 022u);
}

// The owner gets full access to every folder and read-write access to every
// file below; group and others keep what they had, and links are left alone.
TEST_F(VolumesTest, OpeningPermissionsServesOnlyTheOwner) {
  const std::string folder = folder_ + "/Game";
  ASSERT_TRUE(Tessaril::File::CreateDirectory((folder + "/Data").c_str(), true));
  Write(folder + "/Data/file.bin", "x");
  // A chmod that followed this link would reach a file outside the folder, so the target's mode is
  // compared before and after.
  ASSERT_EQ(symlink("/etc/passwd", (folder + "/link").c_str()), 0);
  ASSERT_EQ(chmod((folder + "/Data/file.bin").c_str(), 0404), 0);
  ASSERT_EQ(chmod((folder + "/Data").c_str(), 0500), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0550), 0);
  struct stat passwd;
  ASSERT_EQ(stat("/etc/passwd", &passwd), 0);
  // The trailing backslash checks that a folder written the Windows way is accepted too.
  EXPECT_TRUE(InstallerOpenFolderPermissions((folder + "\\").c_str()));
  struct stat info;
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  // Only the owner's digit changes: 0550 becomes 0750, Data's 0500 becomes 0700, and the file's
  // 0404 becomes 0604, without an execute bit.
  EXPECT_EQ(info.st_mode & 0777, 0750u);
  ASSERT_EQ(stat((folder + "/Data").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((folder + "/Data/file.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0604u);
  ASSERT_EQ(stat("/etc/passwd", &info), 0);
  EXPECT_EQ(info.st_mode, passwd.st_mode);
  EXPECT_FALSE(InstallerOpenFolderPermissions((folder_ + "/Missing").c_str()));
}

TEST_F(VolumesTest, TheInstallFolderIsMadeWritable) {
  const std::string folder = folder_ + "/Game";
  ASSERT_TRUE(Tessaril::File::CreateDirectory((folder + "/Data").c_str(), true));
  GetInstallerState().SetPath(InstallerState::kInstallFolder, (folder + "/").c_str());
  InstallerStatus status = InstallerFixInstallFolderPermissions();
  EXPECT_EQ(status.level, 0);
  EXPECT_EQ(status.message, "");

  if (geteuid() != 0) {  // root may write anywhere: nothing to repair
    ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    ASSERT_EQ(chmod((folder + "/Data").c_str(), 0555), 0);
    // Confirms that access is really refused first; without this the check after the repair would
    // prove nothing.
    ASSERT_FALSE(InstallerCheckPathAccess(GetProductInstallFolder(), 2));
    status = InstallerFixInstallFolderPermissions();
    EXPECT_EQ(status.level, 0) << status.message;
    EXPECT_TRUE(InstallerCheckPathAccess(GetProductInstallFolder(), 2));
    struct stat info;
    ASSERT_EQ(stat((folder + "/Data").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0755u);  // the owner may write; nobody else
  }

  // A folder that does not exist cannot be repaired; the failure comes back in the status, with
  // the path as it was set, trailing slash included.
  GetInstallerState().SetPath(InstallerState::kInstallFolder, (folder_ + "/Missing/").c_str());
  status = InstallerFixInstallFolderPermissions();
  EXPECT_EQ(status.level, 2);
  EXPECT_EQ(status.action.code, 100);
  EXPECT_EQ(status.message, ("Could not set permissions for folder " + folder_ + "/Missing/").c_str());
}

// The engine's disc and drive questions, answered by the shell from the
// mounted volumes when the test describes no machine of its own.
TEST_F(VolumesTest, TheEngineFindsDiscsAndRemovableDrivesOnTheMountedVolumes) {
  ASSERT_TRUE(WriteFile("Volumes/GAME DISC/DirectX/dxsetup.exe", "setup"));
  ASSERT_TRUE(WriteFile("Volumes/STICK/Saves/slot1.sav", "save"));
  ASSERT_TRUE(WriteFile("Local/Game.exe", "game"));
  const ByteString discRoot = ToWindowsPath(disc_.c_str()) + "\\";
  // The folder and the file are already there, so the empty answer shows that the search goes by
  // mounted volumes and not by what lies on disk.
  EXPECT_EQ(InstallerFindDisc("game disc", "DirectX\\dxsetup.exe"), "");  // nothing mounted yet
  Mounts(true);
  // The name is asked for in lower case and still matches "GAME DISC"; the answer is the disc's
  // root with a closing backslash.
  EXPECT_EQ(InstallerFindDisc("game disc", "DirectX\\dxsetup.exe"), discRoot);
  EXPECT_EQ(InstallerFindDisc("STICK", "DirectX\\dxsetup.exe"), "");  // the right name, not the file
  EXPECT_EQ(InstallerFindDisc("OTHER DISC", "DirectX\\dxsetup.exe"), "");
  // An empty name rules out no volume, so the file alone decides, and only the stick holds it.
  EXPECT_EQ(InstallerFindDisc("", "Saves\\slot1.sav"), ToWindowsPath(stick_.c_str()) + "\\");
  EXPECT_TRUE(GetDriveTypeOfPath((discRoot + "DirectX\\dxsetup.exe").c_str()));
  EXPECT_FALSE(GetDriveTypeOfPath(ToWindowsPath(Path("Local/Game.exe").c_str()).c_str()));
}

}  // namespace
