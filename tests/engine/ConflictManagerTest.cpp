// The conflict manager's planning: the state tables of registrations per
// pass, temporary names, folder conflicts, the disk walks and the key rules.
// Nothing here touches the disk except to build the tree a case starts from.
#include <regex>
#include <string>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "Engine/ConflictManager.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "InstallHarness.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

namespace {


using TestSupport::Tree;

// Gives a case an empty scratch folder and a cleared manager. Build lays down the disk the case
// starts from, AddFile and AddFolder plan on top of it, and StateOf reads back what the plan holds
// for one pass. Paths are written relative to the scratch folder and turned into keys by P, so the
// tables stay free of absolute paths.
class ConflictManagerTest : public testing::Test {
 protected:
  // The localization and the product data are shared by the whole process and some cases define
  // symbols in them. Clearing them first keeps such a text from showing up in a later case's
  // messages. If the scratch folder can't be made, the fatal assertion keeps the test body from
  // running.
  void SetUp() override {
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("ConflictManagerTest", &created);
    ASSERT_TRUE(created);
    manager_.Clear();
  }
  void TearDown() override {
    manager_.Clear();
    TestSupport::RemoveTree(root_);
  }

  // The fatal assertion leaves Build, not the calling test: after a failed build the case is
  // marked as failed but runs on.
  void Build(const Tree& tree) { ASSERT_TRUE(TestSupport::BuildTree(root_, tree)); }
  /// The key of a path below the scratch folder.
  ByteString P(const std::string& relative) const {
    // An empty relative path leaves a trailing separator after the root, which NormalizePath
    // drops, so P("") is the key of the scratch folder itself.
    return ConflictManager::NormalizePath(ToWindowsPath((root_ + "/" + relative).c_str()));
  }
  // The passes vector is indexed by pass number. A path without a record and a record that doesn't
  // reach the pass both read as Absent, so an expected Absent doesn't tell the two apart.
  ObjectState StateOf(const std::string& relative, uint32_t pass) const {
    const ConflictObject* object = manager_.FindObject(P(relative));
    if (!object || object->passes.size() <= pass) return ObjectState::Absent;
    return object->passes[pass].state;
  }
  // Registers without uninstall information. The default resolution replaces an existing writable
  // file without a message, so cases that are about something else can expect level 0.
  InstallerStatus AddFile(uint32_t pass, const std::string& relative, int32_t conflict = ConflictResolution::kReplace,
                          bool optional = false) {
    ConflictResolution resolution;
    resolution.value = conflict;
    return manager_.AddFile(pass, P(relative), nullptr, resolution, optional);
  }
  // The folder counterpart of AddFile. It fixes the last argument to true; the uninstall case
  // calls the manager directly to pass false.
  InstallerStatus AddFolder(uint32_t pass, const std::string& relative, int32_t conflict = ConflictResolution::kReplace,
                            bool optional = false) {
    ConflictResolution resolution;
    resolution.value = conflict;
    return manager_.AddFolder(pass, P(relative), nullptr, resolution, optional, true);
  }

  std::string root_;
  ConflictManager manager_;
};

// Looks for the tag anywhere in the message, since the rest of the text is not under test, and
// puts the whole message into the failure output. Table cases with no tag skip the call.
testing::AssertionResult HasTag(const InstallerStatus& status, const std::string& tag) {
  if (status.message.find(tag.c_str()) != ByteString::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "\"" << status.message << "\" lacks \"" << tag << "\"";
}

// One registration sequence on one path and what it leaves.
TEST_F(ConflictManagerTest, RegistrationsPerPassFollowTheStateTable) {
  enum What { kFile, kFolder, kDeleteFile, kDeleteFolder };
  struct Step {
    What what;
    uint32_t pass;
    int32_t conflict;
  };
  // A case starts from one disk state and runs its steps in order on the same path, x/p.
  // Expectations apply to the last step: "create then delete" expects level 3 from the deletion,
  // while the state stays FileCreated because the refused deletion leaves the plan alone. The
  // level of an earlier step is not checked.
  const struct Case {
    const char* name;
    const char* disk;  // "", "file", "readonly" or "folder"
    std::vector<Step> steps;
    ObjectState state;       // of the last step's pass
    int32_t level;           // of the last step
    const char* tag;         // in the last step's message, or ""
    int32_t action;          // of the last step
  } kCases[] = {
      {"create", "", {{kFile, 1, ConflictResolution::kWarn}}, ObjectState::FileCreated, 0, "", kActionNone},
      {"replace silently", "file", {{kFile, 1, ConflictResolution::kReplace}}, ObjectState::FileReplaced, 0, "",
       kActionNone},
      {"warn before overwriting", "file", {{kFile, 1, ConflictResolution::kWarn}}, ObjectState::FileReplaced, 2,
       "WillBeOverwritten", kActionNone},
      {"already installed", "file", {{kFile, 1, ConflictResolution::kAlreadyInstalled}}, ObjectState::FileReplaced, 3,
       "AlreadyInstalled", kActionFile},
      {"already installed beats read-only", "readonly", {{kFile, 1, ConflictResolution::kAlreadyInstalled}},
       ObjectState::FileReplaced, 3, "AlreadyInstalled", kActionFile},
      {"overlay is no file strategy", "file", {{kFile, 1, ConflictResolution::kOverlayFolders}},
       ObjectState::FileReplaced, 3, "Folder-overlay", kActionError},
      {"overlay over nothing", "", {{kFile, 1, ConflictResolution::kOverlayFolders}}, ObjectState::FileCreated, 0, "",
       kActionNone},
      {"replace a read-only file", "readonly", {{kFile, 1, ConflictResolution::kReplace}}, ObjectState::FileReplaced,
       3, "IsReadOnly", kActionFile},
      {"delete then create: no check", "file", {{kDeleteFile, 1, 0}, {kFile, 1, ConflictResolution::kWarn}},
       ObjectState::FileReplaced, 0, "", kActionNone},
      {"create then delete", "", {{kFile, 1, 0}, {kDeleteFile, 1, 0}}, ObjectState::FileCreated, 3,
       "(ConflictManager::DeleteFile)", kActionNone},
      {"create twice", "", {{kFile, 1, 0}, {kFile, 1, ConflictResolution::kWarn}}, ObjectState::FileCreated, 0, "",
       kActionNone},
      {"delete", "file", {{kDeleteFile, 1, 0}}, ObjectState::FileDeleted, 0, "", kActionNone},
      {"delete twice", "file", {{kDeleteFile, 1, 0}, {kDeleteFile, 1, 0}}, ObjectState::FileDeleted, 0, "",
       kActionNone},
      {"delete a missing file", "", {{kDeleteFile, 1, 0}}, ObjectState::Absent, 2, "DeleteFile/missing", kActionNone},
      {"delete a read-only file", "readonly", {{kDeleteFile, 1, 0}}, ObjectState::FileKept, 3,
       "(ConflictManager::DeleteFile)", kActionAccess},
      {"delete a folder as a file", "folder", {{kDeleteFile, 1, 0}}, ObjectState::FolderKept, 3, "DeleteFile/folder",
       kActionNone},
      {"file over a folder", "folder", {{kFile, 1, 0}}, ObjectState::FolderKept, 3, "(ConflictManager::AddFile)",
       kActionNone},
      {"file over a deleted folder", "folder", {{kDeleteFolder, 1, 0}, {kFile, 1, 0}}, ObjectState::FileOverFolder, 0,
       "", kActionNone},
      {"folder over a file", "file", {{kFolder, 1, 0}}, ObjectState::FileKept, 3, "CreateFoldersForPath)",
       kActionNone},
      {"folder over a new file", "", {{kFile, 1, 0}, {kFolder, 1, 0}}, ObjectState::FileCreated, 3,
       "CreateFoldersForPath/overlapping", kActionNone},
      {"folder over a deleted file", "file", {{kDeleteFile, 1, 0}, {kFolder, 1, 0}}, ObjectState::FolderOverFile, 0,
       "", kActionNone},
      {"delete a missing folder", "", {{kDeleteFolder, 1, 0}}, ObjectState::Absent, 2, "DeleteFolder/missing",
       kActionNone},
      {"delete a file as a folder", "file", {{kDeleteFolder, 1, 0}}, ObjectState::FileKept, 3, "DeleteFolder/file",
       kActionNone},
      {"create then delete a folder", "", {{kFolder, 1, 0}, {kDeleteFolder, 1, 0}}, ObjectState::FolderCreated, 3,
       "(ConflictManager::DeleteFolder)", kActionNone},
      {"deletion withdrawn by a new folder", "folder", {{kDeleteFolder, 1, 0}, {kFolder, 1, 0}},
       ObjectState::FolderKept, 0, "", kActionNone},
      {"replaced in pass 1, deleted in pass 2", "file", {{kFile, 1, 0}, {kDeleteFile, 2, 0}},
       ObjectState::FileDeleted, 0, "", kActionNone},
      {"deleted in pass 1, created in pass 2", "file", {{kDeleteFile, 1, 0}, {kFile, 2, ConflictResolution::kWarn}},
       ObjectState::FileCreated, 0, "", kActionNone},
      {"pass 0", "", {{kFile, 0, 0}}, ObjectState::Absent, 3, "<pass> block", kActionError},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Both halves of a case's starting point are reset: records would carry the last case's
    // registrations over, and the tree would carry its file or folder over.
    manager_.Clear();
    TestSupport::RemoveTree(root_ + "/x");
    const std::string disk = c.disk;
    // The fields of an entry are path, folder flag, content and read-only flag. The parent x is
    // not listed; building the tree makes it.
    if (disk == "file" || disk == "readonly") Build({{"x/p", false, "old", disk == "readonly"}});
    // The inner file makes the folder non-empty, so the cases that delete it or put a file over it
    // deal with contents too.
    if (disk == "folder") Build({{"x/p", true}, {"x/p/inner", false, "inner"}});
    // With nothing at x/p the parent still exists, so what is missing from the disk is x/p itself
    // and not the folder it would lie in.
    if (disk.empty()) Build({{"x", true}});
    InstallerStatus last;
    for (const Step& step : c.steps) {
      switch (step.what) {
        case kFile: last = AddFile(step.pass, "x/p", step.conflict); break;
        // A step's conflict value matters for files alone. Folder steps register with kWarn, which
        // gives level 2 for a folder that simply exists, so level 0 in "deletion withdrawn by a
        // new folder" comes from the earlier deletion.
        case kFolder: last = AddFolder(step.pass, "x/p", ConflictResolution::kWarn); break;
        case kDeleteFile: last = manager_.DeleteFile(step.pass, P("x/p")); break;
        case kDeleteFolder: last = manager_.DeleteFolder(step.pass, P("x/p")); break;
      }
    }
    // For two-pass cases this reads the later pass: "replaced in pass 1, deleted in pass 2" looks
    // at pass 2 and finds FileDeleted.
    EXPECT_EQ(StateOf("x/p", c.steps.back().pass), c.state);
    EXPECT_EQ(last.level, c.level) << last.message;
    if (*c.tag) {
      EXPECT_TRUE(HasTag(last, c.tag));
    }
    EXPECT_EQ(last.action.code, c.action);
  }
  TestSupport::RemoveTree(root_ + "/x");
}

TEST_F(ConflictManagerTest, NewTreeGetsNestedTemporaryNames) {
  // One file registration also records the folders on the way: the scratch folder is on disk and
  // is kept, while A and A/B are missing and become created.
  EXPECT_EQ(AddFile(1, "A/B/f").level, 0);
  EXPECT_EQ(StateOf("", 1), ObjectState::FolderKept);
  EXPECT_EQ(StateOf("A", 1), ObjectState::FolderCreated);
  EXPECT_EQ(StateOf("A/B", 1), ObjectState::FolderCreated);
  EXPECT_EQ(StateOf("A/B/f", 1), ObjectState::FileCreated);
  // Inside the new A only A itself needs a temporary name.
  EXPECT_EQ(manager_.GetDiskPath(1, P("A/B/f")), P("A.temp/B/f"));
  // Before pass 1 no temporary name has been given out, so the previous path is the plain one.
  EXPECT_EQ(manager_.GetPreviousDiskPath(1, P("A/B/f")), P("A/B/f"));
  // The two kinds differ by source: GetObjectKind answers from the plan of the pass, where A/B is
  // a folder, and GetOriginalKind from the state before it, where nothing was there.
  EXPECT_EQ(manager_.GetObjectKind(1, P("A/B")), ObjectKind::Folder);
  EXPECT_EQ(manager_.GetOriginalKind(1, P("A/B")), ObjectKind::None);
  EXPECT_EQ(manager_.GetLastPass(), 1u);
  // Only the names given out, where they will lie once the folders stand.
  const ConflictManager::PathSet expected{P("A.temp")};
  EXPECT_EQ(manager_.GetScratchPaths(), expected);
}

// Every record's parent is the record of its folder's key, the whole way up
// to the root, whose record has none; a folder reached from two files is
// one record.
TEST_F(ConflictManagerTest, ParentRecordsAreTheFoldersRecords) {
  EXPECT_EQ(AddFile(1, "A/B/f").level, 0);
  EXPECT_EQ(AddFile(1, "A/g").level, 0);
  const ConflictObject* object = manager_.FindObject(P("A/B/f"));
  ASSERT_NE(object, nullptr);
  int32_t depth = 0;
  // The loop leaves object at the record without a parent, which the checks below it take as the
  // root.
  for (; object->parent; object = object->parent, ++depth) {
    EXPECT_EQ(*object->parent->key, ConflictManager::NormalizePath(GetParentFolder(*object->key)));
    // Equal keys alone would also hold for a second record of the same folder; comparing the
    // addresses shows that the parent is the very record the lookup finds.
    EXPECT_EQ(manager_.FindObject(*object->parent->key), object->parent);
  }
  // A/B, A and the scratch folder are three parents already, so a chain cut short can't pass
  // unnoticed.
  EXPECT_GE(depth, 3);
  const ByteString base = P("");
  const size_t root = size_t(Tessaril::File::GetRootLength(base.c_str()));
  // The root part may still end in a separator. Normalizing it gives the form the records use,
  // such as "C:" for "C:\".
  EXPECT_EQ(*object->key, ConflictManager::NormalizePath(base.substr(0, root)));
  EXPECT_EQ(manager_.FindObject(P("A/g"))->parent, manager_.FindObject(P("A")));
  EXPECT_EQ(manager_.FindObject(P("A/B"))->parent, manager_.FindObject(P("A")));
}

// The files after the first of a folder find its chain of records already
// walked; what changed in that chain since (a deletion of a folder above in
// a later pass, a file planned where a folder would go) and a later pass
// still take the whole walk.
TEST_F(ConflictManagerTest, LaterFilesOfAFolderSeeChangesInItsChain) {
  struct Case {
    const char* name;
    const char* change;  // "" none, "delete p", "delete x", "file q": in pass 2
    const char* second;  // the second file, in pass 2
    int32_t level;       // of the second file
    const char* tag;     // in its message, or ""
  };
  const Case kCases[] = {
      {"nothing changed", "", "x/p/b", 0, ""},
      {"the folder's deletion withdrawn", "delete p", "x/p/b", 0, ""},
      {"a deletion above withdrawn", "delete x", "x/p/b", 0, ""},
      {"in a folder the first pass made", "", "x/p/n/b", 0, ""},
      {"below a new file", "file q", "x/q/b", 3, "CreateFoldersForPath/overlapping"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    manager_.Clear();
    TestSupport::RemoveTree(root_ + "/x");
    Build({{"x/p", true}, {"x/p/old", false, "old"}});
    // One file goes into a folder that is on disk and one into x/p/n, which the plan has to
    // create, so both kinds of chain have been walked before the change.
    for (const char* first : {"x/p/a", "x/p/n/a"}) {
      ASSERT_EQ(AddFile(1, first).level, 0);
      ASSERT_EQ(AddFile(2, first).level, 0);  // the chain walked in both passes
    }
    const std::string change = c.change;
    if (change == "delete p" || change == "delete x") {
      manager_.Clear();  // a fresh plan: the deletion first, then the files of pass 1
      ASSERT_EQ(AddFile(1, "x/p/a").level, 0);
      ASSERT_EQ(AddFile(1, "x/p/n/a").level, 0);
      ASSERT_EQ(manager_.DeleteFolder(2, P(change == "delete p" ? "x/p" : "x")).level, 0);
      // A file beside the deleted folder takes the folders above it into pass 2.
      ASSERT_EQ(AddFile(2, change == "delete p" ? "x/o" : "y/o").level, 0);
      // Makes sure the file beside the folder hasn't withdrawn the deletion already; otherwise the
      // second file would have nothing left to withdraw.
      ASSERT_EQ(StateOf(change == "delete p" ? "x/p" : "x", 2), ObjectState::FolderDeleted);
    } else if (change == "file q") {
      // Plans a file at x/q, where the second path x/q/b needs a folder, so the second
      // registration has to fail as overlapping.
      ASSERT_EQ(AddFile(2, "x/q").level, 0);
    }
    const InstallerStatus second = AddFile(2, c.second);
    EXPECT_EQ(second.level, c.level) << second.message;
    if (*c.tag) {
      EXPECT_TRUE(HasTag(second, c.tag)) << second.message;
    }
    EXPECT_EQ(StateOf("x", 2), ObjectState::FolderKept);
    // In the deletion cases this is where the withdrawal shows: x/p/b needs its folder, so "delete
    // p" takes x/p from FolderDeleted back to FolderKept. A shortcut that trusted the chain walked
    // earlier would leave it deleted.
    EXPECT_EQ(StateOf("x/p", 2), ObjectState::FolderKept);
    if (c.level == 0) {
      const std::string path = c.second;
      EXPECT_EQ(StateOf(path, 2), ObjectState::FileCreated);
      // Cutting at the last slash gives the file's folder: "x/p/n/b" becomes "x/p/n".
      EXPECT_EQ(manager_.FindObject(P(path))->parent, manager_.FindObject(P(path.substr(0, path.rfind('/')))));
    }
  }
  TestSupport::RemoveTree(root_ + "/x");
}

// Records made in order, out of order and again: one record per path, each
// with the disk's state and the pass's, whatever the order of registration.
TEST_F(ConflictManagerTest, EachPathHasOneRecordInAnyOrderOfRegistration) {
  // The list goes back from F/d to F/c, repeats F/d and F/b, and leaves for G before returning to
  // F/f, so neither sorted input nor staying in one folder can be what keeps the records right.
  for (const char* file : {"F/b", "F/d", "F/c", "F/d", "F/a", "F/e", "F/b", "G/a", "F/f"})
    ASSERT_EQ(AddFile(1, file).level, 0) << file;
  // Keys use backslashes on every platform. The trailing one keeps F itself out of the names
  // collected below.
  const std::string folder = std::string(P("F").c_str()) + "\\";
  std::vector<std::string> names;
  for (const auto& entry : manager_.GetObjects()) {
    const std::string key = entry.first.c_str();
    // Index 0 holds the disk's state and index 1 that of pass 1, so a plan with a single pass
    // gives two entries, even for a path registered twice.
    EXPECT_EQ(entry.second.passes.size(), 2u) << key;
    // A record points at the key inside its own map entry, so entries must stay where they are
    // when others are inserted.
    EXPECT_EQ(entry.second.key, &entry.first);
    if (key.compare(0, folder.size(), folder) == 0) names.push_back(key.substr(folder.size()));
  }
  // The names come in the map's own order, so this checks sorting, completeness and the absence of
  // duplicates at once.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d", "e", "f"}));
  EXPECT_EQ(StateOf("F/d", 1), ObjectState::FileCreated);
  // The repeated registration of F/d is counted on the same record.
  EXPECT_EQ(manager_.FindObject(P("F/d"))->passes[1].fileAdds, 2u);
}

TEST_F(ConflictManagerTest, TakenTemporaryNamesAreSkipped) {
  Build({{"f", false, "old"}, {"f.temp", false, "the user's"}});
  EXPECT_EQ(AddFile(1, "f").level, 0);
  const std::string name = manager_.FindObject(P("f"))->passes[1].name.c_str();
  // With f.temp taken, the name falls back to eight lowercase hex digits between the file name and
  // the ending, as in f.0a1b2c3d.temp.
  EXPECT_TRUE(std::regex_match(name, std::regex("f\\.[0-9a-f]{8}\\.temp"))) << name;
  // The scratch paths list names the plan gave out. The user's f.temp must not be among them, or
  // it would be taken for one of the installer's own.
  EXPECT_EQ(manager_.GetScratchPaths().count(P("f.temp")), 0u);
  // Replaced again in pass 2: a name of its own, not pass 1's.
  EXPECT_EQ(AddFile(2, "f").level, 0);
  const ConflictObject* object = manager_.FindObject(P("f"));
  EXPECT_NE(object->passes[2].name, object->passes[1].name);
  // For pass 2 the file's previous place is the temporary name from pass 1, not the final path.
  EXPECT_EQ(manager_.GetPreviousDiskPath(2, P("f")), P(name));
  EXPECT_TRUE(manager_.IsChangedInLaterPass(1, P("f")));
  EXPECT_FALSE(manager_.IsChangedInLaterPass(2, P("f")));
}

// A file registration that meets a folder must not rename the folder: every
// path below it would point at a "X.temp" that is never made.
TEST_F(ConflictManagerTest, FileOverAFolderLeavesTheFolderItsName) {
  Build({{"log", true}, {"log/old.txt", false, "x"}});
  EXPECT_EQ(AddFile(1, "log", ConflictResolution::kReplace, true).level, 2);  // optional: lowered
  EXPECT_EQ(manager_.GetDiskPath(1, P("log")), P("log"));
  EXPECT_EQ(AddFile(1, "log/new.txt").level, 0);
  // The folder log is on disk and keeps its name, so the new file carries a temporary name itself.
  // Below a folder that is still to be made it would be the folder that gets one.
  EXPECT_EQ(manager_.GetDiskPath(1, P("log/new.txt")), P("log/new.txt.temp"));
}

TEST_F(ConflictManagerTest, ExistingFolderByResolution) {
  // Gives the warning about erased contents a text of its own, so that it can be told from the
  // plain warning, which has the same level 2.
  GetInstallerLocalization().DefineSymbol("FolderContentsWillBeErased", "ERASED");
  const struct {
    int32_t conflict;
    int32_t level;
    bool erased;
  } kCases[] = {
      {ConflictResolution::kWarn, 2, false},
      {ConflictResolution::kAlreadyInstalled, 3, false},
      {ConflictResolution::kReplace, 2, true},
      {ConflictResolution::kOverlayFolders, 0, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.conflict);
    manager_.Clear();
    TestSupport::RemoveTree(root_ + "/Game");
    Build({{"Game/a.dat", false, "a"}, {"Game/Sub/b.dat", false, "b"}});
    // Of the four resolutions, kReplace is the one that plans the deletion of what the folder
    // holds. The others differ in level: a warning, an error, or silence for an overlay.
    const InstallerStatus status = AddFolder(1, "Game", c.conflict);
    EXPECT_EQ(status.level, c.level) << status.message;
    EXPECT_EQ(status.message.find("ERASED") != ByteString::npos, c.erased);
    const ObjectState file = c.erased ? ObjectState::FileDeleted : ObjectState::FileKept;
    const ObjectState folder = c.erased ? ObjectState::FolderDeleted : ObjectState::FolderKept;
    // Without erasing, the contents are not registered at all, so they read as Absent although
    // they are on disk.
    EXPECT_EQ(StateOf("Game/a.dat", 1), c.erased ? file : ObjectState::Absent);
    EXPECT_EQ(StateOf("Game/Sub", 1), c.erased ? folder : ObjectState::Absent);
    EXPECT_EQ(StateOf("Game/Sub/b.dat", 1), c.erased ? file : ObjectState::Absent);
    // Even when the contents are erased the folder itself stays, because it is still wanted; its
    // state is FolderKept and not FolderDeleted.
    EXPECT_EQ(StateOf("Game", 1), ObjectState::FolderKept);
  }
  // A folder that pass 1 makes is no conflict for pass 1's next registration.
  manager_.Clear();
  EXPECT_EQ(AddFolder(1, "New", ConflictResolution::kAlreadyInstalled).level, 0);
  EXPECT_EQ(AddFolder(1, "New", ConflictResolution::kAlreadyInstalled).level, 0);
}

TEST_F(ConflictManagerTest, DeletedFolderTreeAndTheDepthLimit) {
  // The folder and 14 levels below it register; one more is too deep.
  std::string deep = "T";
  // Counting starts at 1 because T is the first level. The loop adds kFolderDepth - 1 folders,
  // which makes the deepest one the last the walk accepts.
  for (int level = 1; level < ConflictManager::kFolderDepth; ++level) deep += "/d";
  Build({{deep + "/f", false, "leaf"}});
  EXPECT_EQ(manager_.DeleteFolder(1, P("T")).level, 0);
  EXPECT_EQ(StateOf(deep, 1), ObjectState::FolderDeleted);
  EXPECT_EQ(StateOf(deep + "/f", 1), ObjectState::FileDeleted);
  bool empty = false;
  // Emptiness is judged by the plan: the tree is still on disk, but all that lies below T is
  // registered as deleted.
  EXPECT_EQ(manager_.IsFolderEmpty(1, P("T"), empty).level, 0);
  EXPECT_TRUE(empty);

  manager_.Clear();
  // Adds one folder below the deepest accepted one. The manager was cleared first, so the walk
  // meets the longer tree without records of the earlier deletion.
  Build({{deep + "/d", true}});
  const InstallerStatus tooDeep = manager_.DeleteFolder(1, P("T"));
  EXPECT_EQ(tooDeep.level, 3);
  EXPECT_TRUE(HasTag(tooDeep, "FindObjectsRecursive/too deep"));
}

TEST_F(ConflictManagerTest, ReadOnlyFolderAndEmptiness) {
  Build({{"F/a", false, "a"}, {"E", true}});
  // Starts as the opposite of the first expected answer, so a call that left the output untouched
  // would show.
  bool empty = true;
  EXPECT_EQ(manager_.IsFolderEmpty(1, P("F"), empty).level, 0);
  EXPECT_FALSE(empty);
  EXPECT_EQ(manager_.DeleteFile(1, P("F/a")).level, 0);
  EXPECT_EQ(manager_.IsFolderEmpty(1, P("F"), empty).level, 0);
  EXPECT_TRUE(empty);
  EXPECT_EQ(manager_.IsFolderEmpty(1, P("E"), empty).level, 0);
  EXPECT_TRUE(empty);
  // The reverse of the deletion above: E is empty on disk, but a planned file is enough to make it
  // count as filled.
  EXPECT_EQ(AddFile(1, "E/new").level, 0);
  EXPECT_EQ(manager_.IsFolderEmpty(1, P("E"), empty).level, 0);
  EXPECT_FALSE(empty);
}

TEST_F(ConflictManagerTest, KeysResolveDotsSeparatorsAndCase) {
  // Separators collapse to single backslashes and a trailing one goes. A "." is dropped, and ".."
  // removes the part before it but stops at the root, so "C:\..\..\Windows" gives "C:\Windows".
  // Names that merely start with dots, such as ".cfg" and "..x", are ordinary names. A relative
  // path stays relative.
  const struct {
    const char* path;
    const char* key;
  } kKeys[] = {
#if TESSARIL_OS_WIN32
      {"C:\\", "C:"},
      {"C:/Games//Demo/", "C:\\Games\\Demo"},
      {"C:\\Games\\.\\Demo\\..\\Other", "C:\\Games\\Other"},
      {"C:\\..\\..\\Windows", "C:\\Windows"},
      {"C:\\Games\\.cfg\\..x", "C:\\Games\\.cfg\\..x"},
      {"C:\\Games\\Demo\\.", "C:\\Games\\Demo"},
      {"C:\\Games\\Demo\\..", "C:\\Games"},
#else
      {"/", "\\"},
      {"/Games//Demo/", "\\Games\\Demo"},
      {"/Games/./Demo/../Other", "\\Games\\Other"},
      {"/../../etc", "\\etc"},
      {"/Games/.cfg/..x", "\\Games\\.cfg\\..x"},
      {"\\Games\\Demo\\.", "\\Games\\Demo"},
      {"\\Games\\Demo\\..", "\\Games"},
#endif
      {"Games\\Demo", "Games\\Demo"},
      {"Games\\\\Demo\\", "Games\\Demo"},
  };
  for (const auto& k : kKeys) EXPECT_EQ(ConflictManager::NormalizePath(k.path), k.key) << k.path;

  // ".." cannot walk a registration past the checks: the plan lands on the
  // object it names, which the earlier plan already claims.
  Build({{"Game", true}});
  EXPECT_EQ(AddFile(1, "Game/Data/x.bin").level, 0);
  // The path resolves to Game/Data, though Game/Other doesn't exist. The file registration above
  // has planned Data as a new folder, so its deletion in the same pass is an error.
  EXPECT_EQ(manager_.DeleteFolder(1, P("Game/Other/../Data")).level, 3);
  EXPECT_TRUE(HasTag(manager_.DeleteFile(1, P("Game/Data/./sub/../x.bin")), "(ConflictManager::DeleteFile)"));
  // The map ignores case on every platform.
  EXPECT_TRUE(HasTag(manager_.DeleteFile(1, P("GAME/data/X.BIN")), "(ConflictManager::DeleteFile)"));
  EXPECT_EQ(manager_.FindObject(P("game/DATA/x.bin")), manager_.FindObject(P("Game/Data/x.bin")));
}

// A file's key built below its folder's key is the key of the joined path,
// whatever the name holds.
TEST_F(ConflictManagerTest, AChildKeyIsTheKeyOfTheJoinedPath) {
  // This name has 405 characters. It shows that building a key below a folder matches normalizing
  // the joined path at a length no ordinary path reaches.
  const std::string longName = std::string(200, 'n') + "\\" + std::string(200, 'm') + ".bin";
  const char* const kFolders[] = {
#if TESSARIL_OS_WIN32
      "C:\\Games\\Demo",
      "\\\\server\\share\\Games",
#else
      "/Games/Demo",
#endif
      "Games\\Demo",
  };
  const std::string kNames[] = {"file.txt", "Sub\\File.TXT", "Sub/Deep/file", "a//b", "\\lead", "trail\\",
                                "trail/", ".", "..", ".\\x", "x\\.", "..\\up", "a\\..\\..\\..\\b",
                                ".cfg\\..x", "...", longName};
  for (const char* folder : kFolders) {
    const ByteString folderKey = ConflictManager::NormalizePath(folder);
    for (const std::string& name : kNames) {
      EXPECT_EQ(ConflictManager::ChildKey(folderKey, name.c_str()),
                ConflictManager::NormalizePath(ByteString(folder) + "\\" + name.c_str()))
          << folder << " + " << name;
    }
  }
}

TEST_F(ConflictManagerTest, RefusedPathsAndOptionalLowering) {
  ConflictResolution replace;
  replace.value = ConflictResolution::kReplace;
  // Calls the manager directly because P would put the scratch folder in front and make the path
  // absolute.
  const InstallerStatus relative = manager_.AddFile(1, "relative\\file", nullptr, replace, false);
  EXPECT_EQ(relative.level, 3);
  EXPECT_TRUE(HasTag(relative, "IsAbsolutePath/path is not absolute"));
  const InstallerStatus tooLong = AddFile(1, std::string(300, 'n'));
  EXPECT_EQ(tooLong.level, 3);
  EXPECT_TRUE(HasTag(tooLong, "PathTooLong"));

  Build({{"ro", false, "x", true}});
  // An optional registration lowers the error to a warning and drops the action that would be
  // asked for. The same resolution on a required read-only file gives level 3 and kActionFile.
  const InstallerStatus optional = AddFile(1, "ro", ConflictResolution::kAlreadyInstalled, true);
  EXPECT_EQ(optional.level, 2);
  EXPECT_EQ(optional.action.code, kActionNone);
  EXPECT_TRUE(manager_.FindObject(P("ro"))->allOptional);
  EXPECT_TRUE(manager_.FindObject(P("ro"))->readOnly);
  EXPECT_EQ(AddFile(1, "sub/required").level, 0);
  EXPECT_FALSE(manager_.FindObject(P("sub"))->allOptional);
  // The scratch folder lies above both the optional file and the required one. One required
  // registration below a folder is enough to make it required.
  EXPECT_FALSE(manager_.FindObject(P(""))->allOptional);
}

// The walk up to a path's root ends there whatever the root queries answer:
// a failed one says the root is empty, which once made the walk climb from
// the top folder to itself for ever. Each registration with the queries
// failing from its Nth one on ends, with no more records than the path has
// folders.
TEST_F(ConflictManagerTest, FailedRootQueriesStillEndTheWalkAtTheRoot) {
  const std::string deep = "a/b/c/d/file";
  size_t depth = 0;
  // Counts the separators, adding 1 for a match and 0 otherwise. For "/tmp/s/a/b/c/d/file" that is
  // 7, while the path needs 8 records: the root, six folders and the file. The limit of depth + 2
  // below is 9 and leaves room for one more.
  for (const char c : root_ + "/" + deep) depth += c == '/' || c == '\\';
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  TestSupport::FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotGetRootLength);
  plan.persistent = true;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        // Without this, records from the previous run would count towards the limit, and their
        // finished chain could spare the walk under test.
        manager_.Clear();
        plan.failAt = n;
        // The status is dropped on purpose: the registration may fail or succeed here, and what
        // counts is that it returns and how many records it leaves.
        return faults.FailsDuring(plan, [&] { (void)AddFile(1, deep); });
      },
      [&](const TestSupport::FaultRun&) { EXPECT_LE(manager_.GetObjects().size(), depth + 2); });
  // Shows that the registration really reached several root queries; with no fault point the loop
  // would have proved nothing.
  EXPECT_GT(faulted, 3u);
}

TEST_F(ConflictManagerTest, RecursiveUninstallStaysWithTheFolderThatAskedForIt) {
  UninstallInfo recursive;
  recursive.type = UninstallInfo::kRecursive;
  ConflictResolution warn;
  EXPECT_EQ(manager_.AddFolder(1, P("A/B"), &recursive, warn, false, false).level, 0);
  // The record holds the address of the caller's object, not a copy, so the uninstall information
  // must outlive the use of the plan.
  EXPECT_EQ(manager_.FindObject(P("A/B"))->passes[1].uninstall, &recursive);
  // A is created merely on the way to A/B. If it took over the recursive type, uninstalling would
  // reach beyond the folder that asked for it, so it gets the shared default.
  EXPECT_EQ(manager_.FindObject(P("A"))->passes[1].uninstall, &UninstallInfo::SharedDefault());
  EXPECT_FALSE(manager_.FindObject(P("A"))->grantAccess);

  UninstallInfo defer;
  defer.type = UninstallInfo::kDefer;
  EXPECT_EQ(manager_.AddFile(1, P("C/f"), &defer, warn, false).level, 0);
  // Unlike the recursive type, kDefer is handed on to a folder that is created for the file.
  EXPECT_EQ(manager_.FindObject(P("C"))->passes[1].uninstall, &defer);
  // A second registration keeps the first one's uninstall.
  EXPECT_EQ(manager_.AddFile(1, P("C/f"), &recursive, warn, false).level, 0);
  EXPECT_EQ(manager_.FindObject(P("C/f"))->passes[1].uninstall, &defer);
}

TEST_F(ConflictManagerTest, ConflictResolutionParse) {
  const struct {
    const char* text;
    int32_t value;
    const char* custom;
    int32_t level;
  } kCases[] = {
      {"warn", ConflictResolution::kWarn, "", 0},
      {"already_installed/Already there/ignored", ConflictResolution::kAlreadyInstalled, "Already there", 0},
      {"replace", ConflictResolution::kReplace, "", 0},
      {"overlay_folders", ConflictResolution::kOverlayFolders, "", 0},
      {"Replace/text", ConflictResolution::kWarn, "text", 3},
      {"", ConflictResolution::kWarn, "", 3},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    ConflictResolution resolution;
    // Starts from a value other than kWarn, so the refused texts show that Parse itself falls back
    // to kWarn.
    resolution.value = ConflictResolution::kReplace;
    const InstallerStatus status = resolution.Parse(c.text);
    EXPECT_EQ(status.level, c.level);
    // The word before the first slash is matched with its case: "Replace" is refused, yet the text
    // behind the slash is still kept. A second slash ends the custom text, so "ignored" is
    // dropped.
    EXPECT_EQ(resolution.value, c.value);
    EXPECT_EQ(resolution.text, c.custom);
    if (c.level) {
      EXPECT_TRUE(HasTag(status, std::string("\"") + c.text + "\""));
    }
  }
  ConflictResolution custom;
  ASSERT_EQ(custom.Parse("warn/Mind the file").level, 0);
  EXPECT_EQ(custom.ReplaceFile("C:\\x", false).message, "Mind the file");
  // Parsing again must also clear the custom text; otherwise the message below would still be
  // "Mind the file".
  ASSERT_EQ(custom.Parse("already_installed").level, 0);
  // The "%s" in the symbol's name is part of the name. The one in its text is filled with the
  // display name of the product, which gives "Demo is already installed".
  GetInstallerLocalization().DefineSymbol("%sAlreadyInstalled", "%s is already installed");
  GetInstallerProductData().DefineSymbol("DisplayProductName", "Demo");
  EXPECT_EQ(custom.ReplaceFile("C:\\x", true).message, "Demo is already installed");
}

}  // namespace
