// Installer data confined to its folders, in whole installs: each case adds
// hostile elements to the compact sample product and installs it into
// Games/Installed, beside a canary folder Games/Canary (another game's files
// and saves) that must stay byte for byte as it was. A path that leaves its
// folder is refused with an error that names its script line and the path,
// and nothing is written; on POSIX the same holds for links that already
// lie inside the install folder and lead out of it.
#include "InstallHarness.h"
#include "SampleInstaller.h"
#include "ScratchFolderTest.h"

#include <string>
#include <vector>

#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Headless/HeadlessInstall.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_POSIX
#include <unistd.h>
#endif

namespace {

using TestSupport::BuildTree;
using TestSupport::DescribeDifference;
using TestSupport::SnapshotTree;
using TestSupport::TreeSnapshot;

// The readme of the compact sample, in its game archive.
const char kReadmeRepack[] = "from=\"Data\\Readme.txt\" size=\"12288\"";

struct WalkNames {
  std::vector<std::string> names;
};

bool CollectName(const Tessaril::File::WalkEntry* entry) {
  static_cast<WalkNames*>(entry->user)->names.push_back(entry->name);
  return true;
}

class PathConfinementTest : public TestSupport::ScratchFolderTest {
 protected:
  PathConfinementTest() : ScratchFolderTest("PathConfinementTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (folder_.empty() || HasFatalFailure()) return;
    games_ = folder_ + "/Games";
    ASSERT_TRUE(BuildTree(folder_, {{"Games", true},
                                    {"Games/Canary/Readme.txt", false, "the other game's readme"},
                                    {"Games/Canary/Saves/Slot1.sav", false, "slot one"},
                                    {"Games/Canary/Saves/Slot2.sav", false, "slot two"},
                                    {"Games/Canary/Empty", true}}));
    canary_ = SnapshotTree(games_ + "/Canary");
  }
  void TearDown() override {
    TestSupport::ResetEngineGlobals();
    ScratchFolderTest::TearDown();
  }

  // The compact sample with `script` at the end of its file target's scope
  // and `scopes` after it, inside the game archive and the `user` target;
  // installed into `install` (Games/Installed by default).
  Headless::InstallResult Install(const std::string& script, const std::string& scopes,
                                  const std::string& install = std::string()) {
    SampleInstaller::Options options;
    options.compact = true;
    options.extraScript = script;
    options.extraScopes = scopes;
    const SampleInstaller::Sample sample = SampleInstaller::Write(folder_ + "/data", options);
    EXPECT_EQ(sample.error, "");
    Headless::InstallRequest request;
    request.dataFolder = (folder_ + "/data").c_str();
    request.installFolder = (install.empty() ? Installed() : install).c_str();
    return Headless::RunInstall(request);
  }

  std::string Installed() const { return games_ + "/Installed"; }

  // The canary as it was, and nothing beside the install and the canary
  // but what the test itself made there.
  void ExpectCanaryIntact(const std::vector<std::string>& alsoBeside = {}) {
    EXPECT_EQ(DescribeDifference(canary_, SnapshotTree(games_ + "/Canary")), "");
    WalkNames beside;
    ASSERT_TRUE(Tessaril::File::ProcessDirFast(games_.c_str(), &beside, CollectName, Tessaril::File::kWalkLinksUnresolved));
    for (const std::string& name : beside.names) {
      bool expected = name == "Canary" || name == "Installed";
      for (const std::string& also : alsoBeside) expected = expected || name == also;
      EXPECT_TRUE(expected) << "beside the install: " << name;
    }
  }

  // A refused install: not committed, its error names the script line and
  // the path, and nothing of it is left in the install folder.
  void ExpectRefused(const Headless::InstallResult& result, const std::string& path, const char* how) {
    EXPECT_FALSE(result.installed);
    const std::string message = result.worst.message.c_str();
    const std::string shown = ToDisplayText(ToWindowsPath(path.c_str())).c_str();
    EXPECT_NE(message.find("of the install script names " + shown), std::string::npos)
        << message;
    EXPECT_NE(message.find(how), std::string::npos) << message;
    EXPECT_EQ(message.find("Line 0 "), std::string::npos) << message;
    EXPECT_EQ(result.logPath, "");
    if (Tessaril::File::IsDirectory(Installed().c_str())) {
      const TreeSnapshot left = SnapshotTree(Installed());
      for (const auto& entry : left)
        EXPECT_TRUE(entry.first.compare(0, 4, "Link") == 0 || entry.first.compare(0, 4, "Deep") == 0)
            << "left in the install folder: " << entry.first;
    }
    ExpectCanaryIntact();
  }

  std::string games_;
  TreeSnapshot canary_;
};

// Every operation that takes a path, given one that climbs out of its
// folder: by "..", in either separator, absolute, with a drive or a UNC
// name, twelve levels up to the root, and `optional` excuses none of it.
TEST_F(PathConfinementTest, PathsLeavingTheirFolderAreRefusedAndNothingIsWritten) {
  // Ten folders down and twelve up: out of the scratch folder's Games, and
  // back into the canary (a regression writes there, never at the root).
  std::string twelveUp = "Maps\\1\\2\\3\\4\\5\\6\\7\\8\\9\\";
  for (int i = 0; i < 12; ++i) twelveUp += "..\\";
  twelveUp += "Games\\Canary\\Twelve.txt";
  struct Case {
    std::string script;  // at the end of the sample's file target
    std::string scopes;  // after it
    std::string path;    // the path the error names
  };
  const std::vector<Case> cases = {
      {std::string("    <repack ") + kReadmeRepack + " to=\"..\\Canary\\Readme.txt\"/>\n", "", "..\\Canary\\Readme.txt"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"../Canary/Saves/Slot1.sav\"/>\n", "",
       "../Canary/Saves/Slot1.sav"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"Maps\\..\\..\\Canary/New.txt\"/>\n", "",
       "Maps\\..\\..\\Canary/New.txt"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"" + twelveUp + "\"/>\n", "", twelveUp},
      {std::string("    <repack ") + kReadmeRepack + " to=\"C:\\Windows\\Readme.txt\"/>\n", "",
       "C:\\Windows\\Readme.txt"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"\\\\server\\share\\Readme.txt\"/>\n", "",
       "\\\\server\\share\\Readme.txt"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"" + ToWindowsPath((games_ + "/Canary/Readme.txt").c_str()).c_str() +
           "\"/>\n",
       "", ToWindowsPath((games_ + "/Canary/Readme.txt").c_str()).c_str()},
      {"", "  <create_folder path=\"..\\Canary\\New\"/>\n", "..\\Canary\\New"},
      {"", "  <create_folder path=\"..\\Canary\\New\" optional=\"1\"/>\n", "..\\Canary\\New"},
      {"", "  <delete path=\"..\\Canary\\Readme.txt\"/>\n", "..\\Canary\\Readme.txt"},
      {"", "  <delete type=\"folder\" path=\"..\\Canary\\Empty\" optional=\"1\"/>\n", "..\\Canary\\Empty"},
      {"", "  <delete type=\"recursive_folder\" path=\"..\"/>\n", ".."},
      {"", "  <delete type=\"recursive_folder\" path=\"..\\Canary\\Saves\"/>\n", "..\\Canary\\Saves"},
      {"",
       "  <source location=\"user\"><move from=\"..\\Canary\\Readme.txt\" to=\"Moved.txt\" optional=\"1\"/></source>\n",
       "..\\Canary\\Readme.txt"},
      {"",
       "  <repack_into type=\"kvx\" container=\"..\\Canary\\Evil.kvx\"><repack from=\"Data\\Readme.txt\" "
       "to=\"Readme.txt\"/></repack_into>\n",
       "..\\Canary\\Evil.kvx"},
      {"", "  <create_uninstall_data path=\"..\\Canary\\Uninstall.xml\"/>\n", "..\\Canary\\Uninstall.xml"},
      {"", "  <create_shortcut path=\"Game.exe\" shortcut_name=\"..\\Canary\\Game\" origin=\"user\"/>\n",
       "..\\Canary\\Game"},
      {"", "  <archive path=\"..\\data\\Game.kvx\" origin=\"installer\"></archive>\n", "..\\data\\Game.kvx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + c.scopes);
    const Headless::InstallResult result = Install(c.script, c.scopes);
    ExpectRefused(result, c.path, "which leads outside the folder");
    (void)Tessaril::File::RemoveDirectoryTree(Installed().c_str(), true);
    GetConflictManager().Clear();
  }
}

// An archive's own entry names are installer data too: an entry named with
// ".." that a repack installs under its own name is refused.
TEST_F(PathConfinementTest, ArchiveEntryNamesLeavingTheFolderAreRefused) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/data").c_str(), true));
  ArchiveBuilder::Recipe evil;
  evil.files.push_back(ArchiveBuilder::PlainFile("..\\Canary\\Readme.txt", "overwritten"));
  ASSERT_TRUE(ArchiveBuilder::Write(folder_ + "/data/Evil.kvx", evil));
  const Headless::InstallResult result =
      Install("", "  <archive path=\"Evil.kvx\" origin=\"installer\"><repack_into type=\"file\">"
                  "<repack from=\"..\\Canary\\Readme.txt\"/></repack_into></archive>\n");
  ExpectRefused(result, "..\\Canary\\Readme.txt", "which leads outside the folder");
}

// The location `root` is a path as written: with no other target before it,
// an absolute path is installed where it names.
TEST_F(PathConfinementTest, RootLocationKeepsAbsolutePaths) {
  const std::string outside = ToWindowsPath((games_ + "/Outside/Readme.txt").c_str()).c_str();
  // Closes the sample's archive and target early and opens its own, which
  // the sample's end tags then close.
  const Headless::InstallResult result =
      Install("", "  </archive></target><target location=\"root\"><archive path=\"Game.kvx\" origin=\"installer\">"
                  "<repack_into type=\"file\"><repack " +
                      std::string(kReadmeRepack) + " to=\"" + outside + "\"/></repack_into>\n");
  ASSERT_TRUE(result.installed) << result.worst.message;
  EXPECT_TRUE(Tessaril::File::IsFile(outside.c_str()));
  ExpectCanaryIntact({"Outside"});
}

#if TESSARIL_OS_POSIX
class PathConfinementLinkTest : public PathConfinementTest {
 protected:
  // A link at `name` below the install folder (made first) to `target`.
  void Link(const std::string& target, const std::string& name) {
    ASSERT_TRUE(Tessaril::File::CreateParentDirectory((Installed() + "/" + name).c_str()));
    ASSERT_EQ(symlink(target.c_str(), (Installed() + "/" + name).c_str()), 0) << name;
  }
};

// Links that already lie in the install folder and lead out of it: nothing
// is written, made or deleted through them.
TEST_F(PathConfinementLinkTest, WritesThroughLinksOutOfTheFolderAreRefused) {
  struct Case {
    std::string script;
    std::string scopes;
    std::string path;
  };
  const std::vector<Case> cases = {
      {std::string("    <repack ") + kReadmeRepack + " to=\"Link\\Readme.txt\"/>\n", "", "Link\\Readme.txt"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"Deep\\Saves\\Slot1.sav\"/>\n", "",
       "Deep\\Saves\\Slot1.sav"},
      {std::string("    <repack ") + kReadmeRepack + " to=\"Link/Saves/New/x.txt\"/>\n", "", "Link/Saves/New/x.txt"},
      {"", "  <create_folder path=\"Link\\New\"/>\n", "Link\\New"},
      {"", "  <delete path=\"Link\\Readme.txt\"/>\n", "Link\\Readme.txt"},
      {"", "  <delete type=\"recursive_folder\" path=\"Link\\Saves\"/>\n", "Link\\Saves"},
      {"", "  <delete type=\"folder\" path=\"Deep\\Saves\\Empty\" optional=\"1\"/>\n", "Deep\\Saves\\Empty"},
      {"",
       "  <repack_into type=\"kvx\" container=\"Link\\Evil.kvx\"><repack from=\"Data\\Readme.txt\" "
       "to=\"Readme.txt\"/></repack_into>\n",
       "Link\\Evil.kvx"},
      {"", "  <create_uninstall_data path=\"Link\\Uninstall.xml\"/>\n", "Link\\Uninstall.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script + c.scopes);
    (void)Tessaril::File::RemoveDirectoryTree(Installed().c_str(), true);
    GetConflictManager().Clear();
    Link("../Canary", "Link");
    Link("../../Canary", "Deep/Saves");
    const Headless::InstallResult result = Install(c.script, c.scopes);
    ExpectRefused(result, c.path, "through a link");
  }
}

// What a link inside the install folder is allowed: deleted itself (what it
// leads to stays), and written through when it leads to a folder inside.
// The install folder itself may be reached through a link.
TEST_F(PathConfinementLinkTest, LinksThatStayInsideOrAreDeletedThemselvesWork) {
  Link("../Canary", "Link");
  Link("Real", "Inner");
  ASSERT_TRUE(Tessaril::File::CreateDirectory((Installed() + "/Real").c_str(), true));
  Headless::InstallResult result =
      Install(std::string("    <repack ") + kReadmeRepack + " to=\"Inner\\Copy.txt\"/>\n",
              "  <delete type=\"recursive_folder\" path=\"Link\"/>\n");
  ASSERT_TRUE(result.installed) << result.worst.message;
  EXPECT_TRUE(Tessaril::File::IsFile((Installed() + "/Real/Copy.txt").c_str()));
  EXPECT_FALSE(PathEntryExists((Installed() + "/Link").c_str()));
  ExpectCanaryIntact();

  ASSERT_EQ(symlink("Games", (folder_ + "/Alias").c_str()), 0);
  GetConflictManager().Clear();
  result = Install("", "  <create_folder path=\"Extra\\Deeper\"/>\n", folder_ + "/Alias/Installed");
  ASSERT_TRUE(result.installed) << result.worst.message;
  EXPECT_TRUE(Tessaril::File::IsDirectory((Installed() + "/Extra/Deeper").c_str()));
  ExpectCanaryIntact();
}

// A link that leads nowhere where a file's temporary name would go: the
// placeholder made there would be made where the link points. The install
// takes another name and nothing appears outside.
TEST_F(PathConfinementLinkTest, DanglingLinkAtATemporaryNameIsNotFollowed) {
  Link("../Canary/Planted.txt", "Readme.txt.temp");
  const Headless::InstallResult result = Install("", "");
  ASSERT_TRUE(result.installed) << result.worst.message;
  EXPECT_TRUE(Tessaril::File::IsFile((Installed() + "/Readme.txt").c_str()));
  ExpectCanaryIntact();
}
#endif

}  // namespace
