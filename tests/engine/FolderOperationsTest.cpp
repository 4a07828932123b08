// create_folder and delete: their attributes, their plans with the conflict
// manager (the type x optional x exists table of delete), what the commit
// makes of them on disk, and the failures of the disk underneath.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <string>

#include "Engine/ConflictManager.h"
#include "Engine/FolderOperations.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "OperationTestSupport.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

namespace {

using TestSupport::MakeOperation;

class FolderOperationsTest : public testing::Test {
 protected:
  void SetUp() override {
    TestSupport::ResetEngineState();
    bool created = false;
    root_ = ToWindowsPath(TestSupport::MakeScratchFolder("FolderOperationsTest", &created).c_str());
    ASSERT_TRUE(created);
    BeginPass(root_ + "\\");
  }
  void TearDown() override {
    TestSupport::ResetEngineState();
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }

  // Pass 1 of a fresh plan with the target path.
  void BeginPass(const ByteString& target) {
    GetConflictManager().Clear();
    GetInstallerState().EndPhase();
    GetInstallerState().AdvancePass();
    GetInstallerState().SetPath(InstallerState::kTargetPath, target);
  }
  ByteString PathOf(const std::string& relative) const { return root_ + "\\" + relative.c_str(); }
  void MakeFolder(const std::string& relative) {
    ASSERT_TRUE(Tessaril::File::CreateDirectory(PathOf(relative).c_str(), true));
  }
  void MakeFile(const std::string& relative) {
    Tessaril::File::FileHandle* handle = nullptr;
    ASSERT_TRUE(Tessaril::File::Open(PathOf(relative).c_str(), 0x402, &handle));
    ASSERT_TRUE(Tessaril::File::Close(handle));
  }
  int32_t KindOf(const std::string& relative) const { return Tessaril::File::GetPathKind(PathOf(relative).c_str()); }
  // The placeholders, then the commit; true when both went through.
  bool Commit() {
    StatusList results;
    ConflictManager& manager = GetConflictManager();
    manager.CreateAllPasses(results);
    for (const InstallerStatus& result : results)
      if (result.IsFatal()) return false;
    return manager.ResolveConflicts(results);
  }

  ByteString root_;
};

TEST_F(FolderOperationsTest, AttributesAndChecks) {
  GetSymbols().DefineSymbol("Sub", "Data");
  GetSymbols().DefineSymbol("Type", "folder");
  InstallerStatus status;
  auto del = MakeOperation<DeleteFile>({"type", "{Type}"}, &status);
  ASSERT_TRUE(del);
  EXPECT_EQ(status.message, "Unrecognized delete type \"{Type}\". (DeleteFile::SetType)");  // used as written
  EXPECT_EQ(del->Validate().message, "Path not specified. <ContactTechSupport> (DeleteFile::Validate)");
  EXPECT_EQ(MakeOperation<DeleteFile>({"type", "folder"})->Validate().level, 0);  // the target folder itself
  EXPECT_EQ(MakeOperation<DeleteFile>({"type", "recursive_folder", "type", "bogus"}, &status)->Validate().level, 0);
  EXPECT_EQ(status.level, 3);  // the bad value keeps the earlier type
  del = MakeOperation<DeleteFile>({"path", "{Sub}\\x", "size", "1"}, &status);
  EXPECT_EQ(status.message, "Unrecognized attribute \"size\". (AttributeParser::Parse)");
  ASSERT_EQ(del->CalculateDiskSpaceAndInstallDuration().level, 0);
  EXPECT_EQ(del->GetDurationWeight(), 1024.0f);
  EXPECT_EQ(del->GetDiskSize(), 0u);

  auto folder = MakeOperation<CreateFolder>({"uninstall", "defer", "option_message", "Keep?"});
  EXPECT_EQ(folder->Validate().message,
            "You can only assign a message (such as \"Keep?\") to a recursively uninstalled folder. "
            "<ContactTechSupport> (UninstallInfo::ValidateForFolder)");
  EXPECT_EQ(MakeOperation<CreateFolder>({"option_message", "Keep?", "uninstall", "recursive"})->Validate().level, 0);
  MakeOperation<CreateFolder>({"conflict", "keep/text"}, &status);
  EXPECT_EQ(status.level, 3);
  MakeOperation<CreateFolder>({"uninstall", "{Sub}"}, &status);
  EXPECT_EQ(status.message, "Unrecognized uninstall type \"Data\". <ContactTechSupport> (UninstallInfo::SetUninstallType)");

  for (const char* value : {"1", " 7", "-2", "+3x"}) EXPECT_TRUE(IsNonZeroDecimal(value)) << value;
  for (const char* value : {"0", "", "x1", " -0", "yes"}) EXPECT_FALSE(IsNonZeroDecimal(value)) << value;
}

// What a delete reports for each type, with and without optional, over
// nothing, a file, an empty folder and a folder that holds a file.
TEST_F(FolderOperationsTest, DeleteTypeOptionalExistsTable) {
  enum Exists { kNothing, kAFile, kEmptyFolder, kFullFolder };
  const struct {
    const char* type;
    bool optional;
    Exists exists;
    int32_t level;
    bool gone;        // nothing is at the path after the commit
    const char* tag;  // the end of the message, "" for none
    int32_t action;
  } cases[] = {
      {"file", false, kNothing, 2, true, "(ConflictManager::DeleteFile/missing)", kActionNone},
      {"file", true, kNothing, 0, true, "", kActionNone},
      {"file", false, kAFile, 0, true, "", kActionNone},
      {"file", true, kAFile, 0, true, "", kActionNone},
      {"file", false, kEmptyFolder, 3, false, "(ConflictManager::DeleteFile/folder)", kActionNone},
      {"file", true, kFullFolder, 0, false, "", kActionNone},
      {"folder", false, kNothing, 2, true, "(ConflictManager::DeleteFolder/missing)", kActionNone},
      {"folder", true, kNothing, 0, true, "", kActionNone},
      {"folder", false, kAFile, 3, false, "(ConflictManager::DeleteFolder/file)", kActionNone},
      {"folder", true, kAFile, 0, false, "", kActionNone},
      {"folder", false, kEmptyFolder, 0, true, "", kActionNone},
      {"folder", true, kEmptyFolder, 0, true, "", kActionNone},
      {"folder", false, kFullFolder, 3, false, "(DeleteFile::ConflictCheck/not empty)", kActionAccess},
      {"folder", true, kFullFolder, 0, false, "", kActionNone},
      {"recursive_folder", false, kNothing, 2, true, "(ConflictManager::DeleteFolder/missing)", kActionNone},
      {"recursive_folder", true, kNothing, 0, true, "", kActionNone},
      {"recursive_folder", false, kAFile, 3, false, "(ConflictManager::DeleteFolder/file)", kActionNone},
      {"recursive_folder", true, kAFile, 0, false, "", kActionNone},
      {"recursive_folder", false, kEmptyFolder, 0, true, "", kActionNone},
      {"recursive_folder", true, kFullFolder, 0, true, "", kActionNone},
      {"recursive_folder", false, kFullFolder, 0, true, "", kActionNone},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string folder = "case" + std::to_string(index++);
    SCOPED_TRACE(folder + " " + c.type + (c.optional ? " optional " : " ") + std::to_string(c.exists));
    MakeFolder(folder);
    if (c.exists == kAFile) MakeFile(folder + "\\x");
    if (c.exists == kEmptyFolder || c.exists == kFullFolder) MakeFolder(folder + "\\x");
    if (c.exists == kFullFolder) MakeFile(folder + "\\x\\inner.dat");
    BeginPass(PathOf(folder + "\\"));
    auto op = MakeOperation<DeleteFile>({"type", c.type, "path", "x", "optional", c.optional ? "1" : "0"});
    const InstallerStatus status = op->ConflictCheck();
    EXPECT_EQ(status.level, c.level) << status.message;
    if (c.tag[0])
      EXPECT_EQ(status.message.substr(status.message.size() - std::string(c.tag).size()), c.tag);
    else
      EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.action.code, c.action);
    // What a plan deletes is gone after the commit; what a failed or
    // passed-over one names stays.
    ASSERT_TRUE(Commit());
    EXPECT_EQ(KindOf(folder + "\\x") == Tessaril::File::kPathMissing, c.gone);
  }
}

// A folder delete without a path names the target folder itself.
TEST_F(FolderOperationsTest, DeleteTheTargetFolderItself) {
  MakeFolder("Empty");
  BeginPass(PathOf("Empty\\"));
  auto op = MakeOperation<DeleteFile>({"type", "folder"});
  ASSERT_EQ(op->Validate().level, 0);
  EXPECT_EQ(op->ConflictCheck().level, 0);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(KindOf("Empty"), Tessaril::File::kPathMissing);
}

// The `warning` attribute makes every registration report it unless
// something worse comes; an optional delete of nothing reports nothing.
TEST_F(FolderOperationsTest, DeleteWarningAttribute) {
  MakeFile("old.dat");
  auto existing = MakeOperation<DeleteFile>({"path", "old.dat", "warning", "Old saves go"});
  const InstallerStatus warned = existing->ConflictCheck();
  EXPECT_EQ(warned.level, 2);
  EXPECT_EQ(warned.message, "Old saves go");
  auto missing = MakeOperation<DeleteFile>({"path", "none.dat", "warning", "Old saves go"});
  const InstallerStatus replaced = missing->ConflictCheck();
  EXPECT_EQ(replaced.level, 2);
  EXPECT_EQ(replaced.message,
            "<RequiredFile " + ToDisplayText(PathOf("none.dat")) + " Missing> (ConflictManager::DeleteFile/missing)");
  auto optional = MakeOperation<DeleteFile>({"path", "none.dat", "warning", "Old saves go", "optional", "1"});
  const InstallerStatus quiet = optional->ConflictCheck();
  EXPECT_EQ(quiet.level, 0);
  EXPECT_EQ(quiet.message, "");
}

// __use_source_path__ deletes below the source path; a folder planned in
// the same pass holds a file, so a plain folder delete refuses it.
TEST_F(FolderOperationsTest, DeleteRelativeToSourceAndPlannedContents) {
  MakeFolder("src");
  MakeFile("src\\setup.tmp");
  GetInstallerState().SetPath(InstallerState::kSourcePath, PathOf("src\\"));
  auto op = MakeOperation<DeleteFile>({"path", "setup.tmp", "__use_source_path__", "1"});
  EXPECT_EQ(op->ConflictCheck().level, 0);
  ConflictManager& manager = GetConflictManager();
  ASSERT_EQ(manager.AddFile(1, PathOf("new\\file.bin"), nullptr, ConflictResolution::SharedReplace(), false).level, 0);
  const InstallerStatus notEmpty = MakeOperation<DeleteFile>({"type", "folder", "path", "new"})->ConflictCheck();
  EXPECT_EQ(notEmpty.level, 3);
  EXPECT_EQ(notEmpty.action.code, kActionAccess);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(KindOf("src\\setup.tmp"), Tessaril::File::kPathMissing);
}

// A create_folder without attributes makes the target folder itself, with
// the permissive descriptor, and warns when it was there before the pass;
// grant_everyone 0 turns the descriptor off for the folder and its new
// parents; the uninstall type goes with the record.
TEST_F(FolderOperationsTest, CreateFolderCases) {
  BeginPass(PathOf("Game\\"));
  auto plain = MakeOperation<CreateFolder>({});
  EXPECT_EQ(plain->ConflictCheck().level, 0);
  auto plain2 = MakeOperation<CreateFolder>({"path", "Data\\Maps", "grant_everyone", "0", "uninstall", "recursive"});
  EXPECT_EQ(plain2->ConflictCheck().level, 0);
  ConflictManager& manager = GetConflictManager();
  const ConflictObject* game = manager.FindObject(PathOf("Game"));
  const ConflictObject* maps = manager.FindObject(PathOf("Game\\Data\\Maps"));
  ASSERT_TRUE(game && maps);
  EXPECT_FALSE(game->grantAccess);  // the later folder turned it off on the way
  EXPECT_FALSE(maps->grantAccess);
  ConflictManager::Collections collections;
  manager.CollectObjects(collections);
  ASSERT_EQ(collections.installedFolders.count(manager.NormalizePath(PathOf("Game\\Data\\Maps"))), 1u);
  EXPECT_EQ(collections.installedFolders[manager.NormalizePath(PathOf("Game\\Data\\Maps"))]->type,
            UninstallInfo::kRecursive);
  // The parent made on the way keeps the default type.
  EXPECT_EQ(collections.installedFolders[manager.NormalizePath(PathOf("Game\\Data"))]->type, UninstallInfo::kNormal);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(KindOf("Game\\Data\\Maps"), Tessaril::File::kPathDirectory);

  BeginPass(PathOf("Game\\"));
  const InstallerStatus again = MakeOperation<CreateFolder>({})->ConflictCheck();
  EXPECT_EQ(again.level, 2);
  EXPECT_EQ(again.message, "<Folder " + ToDisplayText(PathOf("Game")) + " AlreadyExists>");
  EXPECT_TRUE(manager.FindObject(PathOf("Game"))->grantAccess);
}

// The conflict resolutions of an existing folder with contents, and an
// optional create_folder that cannot be planned: level 0, its message kept.
TEST_F(FolderOperationsTest, CreateFolderOverExistingObjects) {
  const struct {
    const char* conflict;
    int32_t level;
    bool contentsStay;
  } cases[] = {
      {"replace", 2, false},
      {"overlay_folders", 0, true},
      {"already_installed/Already there", 3, true},
      {"warn", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conflict);
    MakeFolder("Mods");
    MakeFile("Mods\\mine.pak");
    BeginPass(root_ + "\\");
    const InstallerStatus status = MakeOperation<CreateFolder>({"path", "Mods", "conflict", c.conflict})->ConflictCheck();
    EXPECT_EQ(status.level, c.level) << status.message;
    if (!c.contentsStay) {
      EXPECT_NE(status.message.find("FolderContentsWillBeErased"), ByteString::npos);
    }
    if (c.level == 3) {
      EXPECT_EQ(status.message, "Already there");
    } else {
      ASSERT_TRUE(Commit());
    }
    EXPECT_EQ(KindOf("Mods"), Tessaril::File::kPathDirectory);
    EXPECT_EQ(KindOf("Mods\\mine.pak") == Tessaril::File::kPathFile, c.contentsStay);
  }

  MakeFile("Blocked");
  BeginPass(root_ + "\\");
  const InstallerStatus blocked = MakeOperation<CreateFolder>({"path", "Blocked", "optional", "1"})->ConflictCheck();
  EXPECT_EQ(blocked.level, 0);
  EXPECT_EQ(blocked.action.code, kActionNone);
  EXPECT_NE(blocked.message.find("(ConflictManager::CreateFoldersForPath)"), ByteString::npos) << blocked.message;
  const InstallerStatus required = MakeOperation<CreateFolder>({"path", "Blocked"})->ConflictCheck();
  EXPECT_EQ(required.level, 3);
}

// Paths that differ only in case name one object. On Windows the disk
// agrees, so an existing folder and file are found under any case; on a
// case-sensitive disk they are other objects.
TEST_F(FolderOperationsTest, CaseOfPaths) {
  MakeFolder("Saves");
  MakeFile("Game.exe");
  const InstallerStatus folder = MakeOperation<CreateFolder>({"path", "SAVES"})->ConflictCheck();
  const InstallerStatus file = MakeOperation<DeleteFile>({"path", "game.EXE"})->ConflictCheck();
  // Within one plan, case never matters: the folder planned above is the
  // one this delete refuses, whatever the disk.
  EXPECT_EQ(MakeOperation<DeleteFile>({"path", "saves"})->ConflictCheck().level, 3);
#if TESSARIL_OS_WIN32
  EXPECT_EQ(folder.level, 2) << folder.message;  // it exists
  EXPECT_EQ(file.level, 0) << file.message;
  ASSERT_TRUE(Commit());
  EXPECT_EQ(KindOf("Game.exe"), Tessaril::File::kPathMissing);
  EXPECT_EQ(KindOf("Saves"), Tessaril::File::kPathDirectory);
#else
  EXPECT_EQ(folder.level, 0) << folder.message;  // a new folder beside "Saves"
  EXPECT_EQ(file.level, 2) << file.message;      // missing
  ASSERT_TRUE(Commit());
  EXPECT_EQ(KindOf("Game.exe"), Tessaril::File::kPathFile);
  EXPECT_EQ(KindOf("SAVES"), Tessaril::File::kPathDirectory);
#endif
}

#if !TESSARIL_OS_WIN32
// A recursive delete of a folder that holds a link to a folder elsewhere
// removes the link, never what it leads to.
TEST_F(FolderOperationsTest, RecursiveDeleteKeepsWhatALinkLeadsTo) {
  MakeFolder("Elsewhere");
  MakeFile("Elsewhere\\precious.sav");
  MakeFolder("Old");
  MakeFile("Old\\a.dat");
  const std::string target = ReplaceChar(PathOf("Elsewhere"), '\\', '/').c_str();
  const std::string link = ReplaceChar(PathOf("Old\\Link"), '\\', '/').c_str();
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  EXPECT_EQ(MakeOperation<DeleteFile>({"type", "recursive_folder", "path", "Old"})->ConflictCheck().level, 0);
  ASSERT_TRUE(Commit());
  EXPECT_EQ(KindOf("Old"), Tessaril::File::kPathMissing);
  EXPECT_EQ(KindOf("Elsewhere\\precious.sav"), Tessaril::File::kPathFile);
}
#endif

// A folder that cannot be listed: a plain folder delete fails with the
// listing error, an optional one goes on.
TEST_F(FolderOperationsTest, UnlistableFolder) {
  MakeFolder("Locked");
  MakeFile("Locked\\a.dat");
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  TestSupport::FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotProcessDirFast);
  plan.persistent = true;
  layer.Arm(plan);
  const InstallerStatus status = MakeOperation<DeleteFile>({"type", "folder", "path", "Locked"})->ConflictCheck();
  EXPECT_EQ(status.level, 3);
  EXPECT_NE(status.message.find("(ConflictManager::FindObjectsRecursive/no folder)"), ByteString::npos)
      << status.message;
  BeginPass(root_ + "\\");
  EXPECT_EQ(MakeOperation<DeleteFile>({"type", "folder", "path", "Locked", "optional", "1"})->ConflictCheck().level, 0);
  layer.Disarm();
  EXPECT_EQ(KindOf("Locked\\a.dat"), Tessaril::File::kPathFile);
}

// Every folder creation of the placeholders failing in turn: the install
// either stands with all its folders or, undone, leaves nothing behind.
TEST_F(FolderOperationsTest, CreateFolderUnderCreateFaults) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  bool committed = false;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        (void)Tessaril::File::RemoveDirectoryTree(PathOf("Game").c_str());
        BeginPass(PathOf("Game\\"));
        EXPECT_EQ(MakeOperation<CreateFolder>({"path", "Data\\Maps"})->ConflictCheck().level, 0);
        TestSupport::FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotCreateDirectory);
        plan.failAt = n;
        layer.Arm(plan);
        committed = Commit();
        layer.Disarm();
        if (!committed) {
          StatusList results;
          GetConflictManager().UncreateAllPasses(results);
        }
        return layer.Failures() > 0;
      },
      [&](const TestSupport::FaultRun& run) {
        EXPECT_EQ(committed, !run.fired);
        if (committed) {
          EXPECT_EQ(KindOf("Game\\Data\\Maps"), Tessaril::File::kPathDirectory);
        } else {
          ByteStringList files, folders;
          ListFolderTree(root_, 8, files, folders);
          EXPECT_TRUE(files.empty() && folders.empty()) << (folders.empty() ? "" : folders[0].c_str());
        }
      });
  EXPECT_EQ(faulted, 3u);  // Game, Data, Maps
}

// A trash name whose deletion failed at the commit is left behind; the
// clean-up after the install removes it, and only it: the user's own
// "notes.temp" and "backup.Trash" stay.
TEST_F(FolderOperationsTest, CleanUpRemovesOnlyTheInstallsLeftovers) {
  MakeFolder("Game\\Saves");
  for (const char* name : {"Game\\Game.exe", "Game\\notes.temp", "Game\\Saves\\backup.Trash"}) MakeFile(name);
  // One attempt per deletion: the clock runs past every time limit at once.
  static uint32_t now = 0;
  const ConflictManager::RetryHooks hooks{[]() { return now += 1000000; }, [](uint32_t) {}};
  ConflictManager::SetRetryHooks(&hooks);
  ConflictManager& manager = GetConflictManager();
  BeginPass(PathOf("Game\\"));
  ASSERT_EQ(manager.AddFile(1, PathOf("Game\\Game.exe"), nullptr, ConflictResolution::SharedReplace(), false).level,
            0);
  StatusList results;
  manager.CreateAllPasses(results);
  ASSERT_TRUE(results.empty());
  {
    TestSupport::FaultLayer layer;
    layer.PushOnDefault();
    TestSupport::FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotDelete);
    plan.persistent = true;
    layer.Arm(plan);
    EXPECT_TRUE(manager.ResolveConflicts(results));  // the commit stands
    layer.Disarm();
  }
  ConflictManager::SetRetryHooks(nullptr);
  ASSERT_EQ(results.size(), 1u);  // the trash could not be deleted
  EXPECT_EQ(KindOf("Game\\Game.exe.Trash"), Tessaril::File::kPathFile);
  DeleteInstallLeftovers(PathOf("Game"));
  EXPECT_EQ(KindOf("Game\\Game.exe.Trash"), Tessaril::File::kPathMissing);
  EXPECT_EQ(KindOf("Game\\Game.exe"), Tessaril::File::kPathFile);
  EXPECT_EQ(KindOf("Game\\notes.temp"), Tessaril::File::kPathFile);
  EXPECT_EQ(KindOf("Game\\Saves\\backup.Trash"), Tessaril::File::kPathFile);
}

}  // namespace
