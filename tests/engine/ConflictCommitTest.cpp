// The conflict manager's disk side: placeholders, the commit with its trash
// names, the rollback, the removals, the undo, the retry rules and what the
// install reports, on real scratch trees.
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "InstallHarness.h"
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_POSIX
#include <unistd.h>
#endif

namespace {

using namespace TestSupport;

// The retries' clock moves only by what they sleep.
struct FakeClock {
  static uint32_t now;
  static std::vector<uint32_t> sleeps;
  static uint32_t Tick() { return now; }
  static void Sleep(uint32_t milliseconds) {
    sleeps.push_back(milliseconds);
    now += milliseconds;
  }
  // Every reading an hour later: a failed move or deletion gives up at once.
  static uint32_t Hasty() { return now += 3600000; }
};
uint32_t FakeClock::now = 0;
std::vector<uint32_t> FakeClock::sleeps;

void UseClock(uint32_t (*tick)()) {
  FakeClock::now = 0;
  FakeClock::sleeps.clear();
  const ConflictManager::RetryHooks hooks{tick, FakeClock::Sleep};
  ConflictManager::SetRetryHooks(&hooks);
}

class ConflictCommitTest : public testing::Test {
 protected:
  void SetUp() override {
    GetInstallerLocalization().Clear();
    TestSupport::ResetEngineGlobals();
    UseClock(FakeClock::Hasty);
    bool created = false;
    scratch_ = MakeScratchFolder("ConflictCommitTest", &created);
    ASSERT_TRUE(created);
    root_ = scratch_ + "/tree";
  }
  void TearDown() override {
    manager_.Clear();
    ConflictManager::SetRetryHooks(nullptr);
    GetInstallLog().Clear();
    RemoveTree(scratch_);
  }

  void Fresh(const Tree& tree) {
    RemoveTree(root_);
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root_.c_str(), false));
    ASSERT_TRUE(BuildTree(root_, tree));
  }
  ByteString P(const std::string& relative) const {
    return ConflictManager::NormalizePath(ToWindowsPath(JoinTreePath(root_, relative).c_str()));
  }
  std::string Read(const std::string& relative) const {
    std::string bytes;
    return ReadTreeFile(JoinTreePath(root_, relative), &bytes) ? bytes : "<missing>";
  }
  // CreateAllPasses with every open failing: no placeholder can be made.
  StatusList CreatePassesWithoutOpens() {
    FaultLayer faults;
    faults.PushOnDefault();
    FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotOpen);
    plan.persistent = true;
    faults.Arm(plan);
    StatusList results;
    manager_.CreateAllPasses(results);
    return results;
  }
  std::string SavedLog() {
    const std::string path = scratch_ + "/log.html";
    EXPECT_EQ(GetInstallLog().Save(path.c_str()).level, 0);
    std::string bytes;
    EXPECT_TRUE(ReadTreeFile(path, &bytes));
    return bytes;
  }

  std::string scratch_;
  std::string root_;
  ConflictManager manager_;
};

std::string Messages(const StatusList& results) {
  std::string all;
  for (const InstallerStatus& status : results) all += std::string(status.message.c_str()) + "\n";
  return all;
}

TEST_F(ConflictCommitTest, NewTreeAndReplacedFileEndUnderTheirOwnNames) {
  Fresh({{"Game.exe", false, "old game"}, {"keep.txt", false, "kept"}});
  const InstallOutcome outcome =
      RunScriptedInstall(manager_, root_, {FileStep("Game.exe", "new game"), FileStep("Data/Maps/a.map", "map")});
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_TRUE(outcome.results.empty()) << Messages(outcome.results);
  const TreeSnapshot after = SnapshotTree(root_);
  EXPECT_EQ(after.size(), 5u) << DescribeDifference(TreeSnapshot(), after);
  EXPECT_EQ(Read("Game.exe"), "new game");
  EXPECT_EQ(Read("Data/Maps/a.map"), "map");
  EXPECT_EQ(Read("keep.txt"), "kept");
  // The records describe the final disk: the replaced file under its trash
  // name (deleted since), the new one under its own.
  const ConflictObject* game = manager_.FindObject(P("Game.exe"));
  EXPECT_EQ(game->passes[0].name, "Game.exe.Trash");
  EXPECT_EQ(game->passes[1].name, "Game.exe");
  EXPECT_TRUE(game->passes[1].removed);
  EXPECT_EQ(manager_.GetDiskPath(1, P("Data/Maps/a.map")), P("Data/Maps/a.map"));
  EXPECT_EQ(manager_.GetScratchPaths().count(P("Game.exe.Trash")), 1u);
  for (const ByteString& path : manager_.GetScratchPaths()) {
    EXPECT_EQ(Tessaril::File::GetPathKind(path.c_str()), Tessaril::File::kPathMissing) << path;
  }
}

TEST_F(ConflictCommitTest, AUsersTrashNameIsNeitherUsedNorRecorded) {
  Fresh({{"Game.exe", false, "old"}, {"Game.exe.Trash", false, "the user's"}});
  const InstallOutcome outcome = RunScriptedInstall(manager_, root_, {FileStep("Game.exe", "new")});
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_EQ(Read("Game.exe"), "new");
  EXPECT_EQ(Read("Game.exe.Trash"), "the user's");
  EXPECT_EQ(SnapshotTree(root_).size(), 2u);
  const std::string trash = manager_.FindObject(P("Game.exe"))->passes[0].name.c_str();
  EXPECT_TRUE(std::regex_match(trash, std::regex("Game\\.exe\\.[0-9a-f]{8}\\.Trash"))) << trash;
  EXPECT_EQ(manager_.GetScratchPaths().count(P("Game.exe.Trash")), 0u);
}

TEST_F(ConflictCommitTest, OnlyTheLastPassesVersionMovesIntoPlace) {
  Fresh({{"old.cfg", false, "original"}});
  const InstallOutcome outcome = RunScriptedInstall(
      manager_, root_,
      {FileStep("new.cfg", "one"), FileStep("new.cfg", "two", 2), FileStep("old.cfg", "first", 1), FileStep("old.cfg", "second", 2)});
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_EQ(Read("new.cfg"), "two");
  EXPECT_EQ(Read("old.cfg"), "second");
  EXPECT_EQ(SnapshotTree(root_).size(), 2u) << DescribeDifference(TreeSnapshot(), SnapshotTree(root_));
}

TEST_F(ConflictCommitTest, DeletionsAndObjectsOfTheOtherKind) {
  Fresh({{"old.txt", false, "x"},
         {"OldDir/a", false, "a"},
         {"OldDir/Sub/b", false, "b"},
         {"Swap/c", false, "c"},
         {"Flip", false, "was a file"}});
  const InstallOutcome outcome = RunScriptedInstall(
      manager_, root_,
      {ObjectStep(InstallStep::kDeleteFile, "old.txt"), ObjectStep(InstallStep::kDeleteFolder, "OldDir"),
       ObjectStep(InstallStep::kDeleteFolder, "Swap"), FileStep("Swap", "a file now"), ObjectStep(InstallStep::kDeleteFile, "Flip"),
       ObjectStep(InstallStep::kAddFolder, "Flip"), FileStep("Flip/inside", "in")});
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_TRUE(outcome.results.empty()) << Messages(outcome.results);
  const TreeSnapshot after = SnapshotTree(root_);
  EXPECT_EQ(after.size(), 3u) << DescribeDifference(TreeSnapshot(), after);
  EXPECT_EQ(Read("Swap"), "a file now");
  EXPECT_TRUE(after.at("Flip").folder);
  EXPECT_EQ(Read("Flip/inside"), "in");

  ConflictManager::Collections collections;
  manager_.CollectObjects(collections);
  EXPECT_EQ(collections.deletedFiles, (ConflictManager::PathSet{P("Flip"), P("old.txt"), P("OldDir/a"),
                                                                P("OldDir/Sub/b"), P("Swap/c")}));
  EXPECT_EQ(collections.deletedFolders, (ConflictManager::PathSet{P("OldDir"), P("OldDir/Sub"), P("Swap")}));
  EXPECT_EQ(collections.installedFiles.size(), 2u);  // Swap and Flip/inside
  EXPECT_EQ(collections.installedFiles.count(P("Swap")), 1u);
  EXPECT_EQ(collections.installedFolders.count(P("Flip")), 1u);
  EXPECT_TRUE(collections.replacedFiles.empty());
}

TEST_F(ConflictCommitTest, CollectionsOverPasses) {
  Fresh({{"file", false, "x"}, {"dir", true}});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.AddFile(1, P("file"), nullptr, replace, false).level, 0);
  ASSERT_EQ(manager_.DeleteFolder(1, P("dir")).level, 0);
  ASSERT_EQ(manager_.AddFolder(2, P("dir"), nullptr, replace, false, true).level, 0);
  ASSERT_EQ(manager_.AddFile(1, P("gone"), nullptr, replace, false).level, 0);
  ASSERT_EQ(manager_.DeleteFile(2, P("gone")).level, 0);
  ConflictManager::Collections collections;
  manager_.CollectObjects(collections);
  EXPECT_EQ(collections.replacedFiles.count(P("file")), 1u);
  EXPECT_EQ(collections.replacedFolders.count(P("dir")), 1u);
  EXPECT_TRUE(collections.installedFiles.empty());
  EXPECT_TRUE(collections.deletedFiles.empty());  // made in pass 1, gone in pass 2: nothing
  GetInstallerLocalization().DefineSymbol("InstalledFile%s", "Installed file %s");
  // A format with more than the path's field is expanded as a format.
  GetInstallerLocalization().DefineSymbol("InstalledFolder%s", "Installed folder %s (100%%)");
  manager_.LogInstalledObjects();
  const std::string log = SavedLog();
  // The paths as messages show them.
  EXPECT_NE(log.find(std::string("Installed folder ") + ToDisplayText(P("dir")).c_str() + " (100%)"),
            std::string::npos)
      << log;
  const size_t folder = log.find(std::string("Installed folder ") + ToDisplayText(P("dir")).c_str());
  const size_t file = log.find(std::string("Installed file ") + ToDisplayText(P("file")).c_str());
  EXPECT_NE(folder, std::string::npos) << log;
  EXPECT_NE(file, std::string::npos) << log;
  EXPECT_LT(folder, file);
}

// The log names every object of every collection, the collections in their
// order (folders made, folders replaced, files made, files replaced, files
// deleted, folders deleted) and each in the order of its paths.
TEST_F(ConflictCommitTest, TheLogListsEachCollectionInTheOrderOfItsPaths) {
  Fresh({{"file", false, "x"}, {"b-file", false, "x"}, {"old", false, "x"}, {"a-old", false, "x"},
         {"f2", false, "x"}, {"dir", true}, {"olddir", true}, {"a-olddir", true}});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  for (const char* file : {"new/b", "new/a", "file", "b-file"})
    ASSERT_EQ(manager_.AddFile(1, P(file), nullptr, replace, false).level, 0);
  for (const char* file : {"old", "a-old", "f2"}) ASSERT_EQ(manager_.DeleteFile(1, P(file)).level, 0);
  for (const char* folder : {"olddir", "a-olddir", "dir"}) ASSERT_EQ(manager_.DeleteFolder(1, P(folder)).level, 0);
  ASSERT_EQ(manager_.AddFolder(1, P("f2"), nullptr, replace, false, true).level, 0);
  ASSERT_EQ(manager_.AddFolder(2, P("dir"), nullptr, replace, false, true).level, 0);
  ConflictManager::Collections collections;
  manager_.CollectObjects(collections);
  std::vector<std::string> expected;
  auto expect = [&expected](const char* what, const ByteString& path) {
    expected.push_back(what + std::string(ToDisplayText(ToWindowsPath(path)).c_str()));
  };
  for (const auto& entry : collections.installedFolders) expect("Made folder ", entry.first);
  for (const auto& entry : collections.replacedFolders) expect("Made folder ", entry.first);
  for (const auto& entry : collections.installedFiles) expect("Made file ", entry.first);
  for (const auto& entry : collections.replacedFiles) expect("Made file ", entry.first);
  for (const ByteString& path : collections.deletedFiles) expect("Gone file ", path);
  for (const ByteString& path : collections.deletedFolders) expect("Gone folder ", path);
  ASSERT_EQ(expected.size(), 12u);  // every collection holds something
  GetInstallerLocalization().DefineSymbol("InstalledFolder%s", "Made folder %s");
  GetInstallerLocalization().DefineSymbol("InstalledFile%s", "Made file %s");
  GetInstallerLocalization().DefineSymbol("DeletedFile%s", "Gone file %s");
  GetInstallerLocalization().DefineSymbol("DeletedFolder%s", "Gone folder %s");
  manager_.LogInstalledObjects();
  const std::string log = SavedLog();
  std::vector<std::string> logged;
  const std::regex line("(Made|Gone) (file|folder) [^<\\r\\n]*");
  for (std::sregex_iterator at(log.begin(), log.end(), line), end; at != end; ++at) logged.push_back(at->str());
  EXPECT_EQ(logged, expected) << log;
}

// A failed move in the commit rolls every move back, last first, and the undo
// then removes the placeholders: the disk is as before the install.
TEST_F(ConflictCommitTest, AFailedMoveRollsTheCommitBack) {
  const Tree before{{"Game.exe", false, "old"}, {"Data/keep", false, "k"}};
  const InstallScript script{FileStep("Game.exe", "new"), FileStep("Data/a", "a"), FileStep("New/b", "b"), FileStep("Data/keep", "k2")};
  Fresh(before);
  const TreeSnapshot original = SnapshotTree(root_);
  FaultLayer faults;
  faults.PushOnDefault();
  const uint32_t faulted = ForEachFaultPoint(
      [&](uint32_t n) {
        Fresh(before);
        FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove);
        plan.failAt = n;
        faults.Arm(plan);
        const InstallOutcome outcome = RunScriptedInstall(manager_, root_, script);
        faults.Disarm();
        const bool fired = faults.Failures() > 0;
        EXPECT_EQ(outcome.committed, !fired) << Messages(outcome.results);
        if (fired) {
          EXPECT_NE(Messages(outcome.results).find("ResolveConflicts/"), std::string::npos);
        }
        return fired;
      },
      [&](const FaultRun& run) {
        faults.Disarm();
        const TreeSnapshot after = SnapshotTree(root_);
        if (run.fired) {
          EXPECT_EQ(DescribeDifference(original, after), "");
        } else {
          EXPECT_EQ(Read("Game.exe"), "new");
          EXPECT_EQ(Read("Data/keep"), "k2");
        }
      });
  // Two replacements (two moves each) and two new objects (Data/a and New;
  // New/b lies under its own name inside New's temporary one).
  EXPECT_EQ(faulted, 6u);
}

// Enough new files for the flush before the commit to run on several
// threads (where no flush of whole volumes replaces it): each file is
// flushed exactly once, and one flush that fails, at any of its places in
// the run, fails the commit and leaves the tree as it was.
TEST_F(ConflictCommitTest, EveryNewFileIsFlushedOnceAndAFailedFlushFailsTheCommit) {
  const Tree before{{"Game.exe", false, "old"}};
  InstallScript script{FileStep("Game.exe", "new")};
  for (int i = 0; i < 1000; ++i) script.push_back(FileStep("Data/f" + std::to_string(i), std::to_string(i)));
  const uint32_t files = uint32_t(script.size());
  Fresh(before);
  const TreeSnapshot original = SnapshotTree(root_);
  FaultLayer faults;
  faults.PushOnDefault();
  FaultLayer perFile;  // on top: every flush of volumes refused, as by a system without one
  perFile.PushOnDefault();
  perFile.Arm(RefuseVolumeFlushes());
  for (const uint32_t failAt : {0u, 1u, 500u, files}) {
    SCOPED_TRACE(failAt);
    Fresh(before);
    FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotFlush);
    plan.failAt = failAt == 0 ? files + 1 : failAt;  // 0: none fails
    faults.Arm(plan);
    const InstallOutcome outcome = RunScriptedInstall(manager_, root_, script);
    faults.Disarm();
    EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotFlush), files);
    EXPECT_EQ(faults.Failures(), failAt == 0 ? 0u : 1u);
    EXPECT_EQ(outcome.committed, failAt == 0) << Messages(outcome.results);
    if (failAt == 0) {
      EXPECT_EQ(Read("Game.exe"), "new");
      EXPECT_EQ(Read("Data/f999"), "999");
    } else {
      EXPECT_NE(Messages(outcome.results).find("ResolveConflicts/flush"), std::string::npos);
      EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
    }
  }
}

// Records the folders of every flush of volumes that passes it.
class VolumeFlushRecorder {
 public:
  VolumeFlushRecorder() {
    static const Tessaril::File::FileStackOps kKind = MakeKind();
    holder_.Assign(Tessaril::File::FileStackLayer::Create(&kKind, new State, DestroyState));
  }
  ~VolumeFlushRecorder() { (void)Tessaril::File::FileStack::PopDefault(holder_.GetTop()); }
  VolumeFlushRecorder(const VolumeFlushRecorder&) = delete;
  VolumeFlushRecorder& operator=(const VolumeFlushRecorder&) = delete;

  void PushOnDefault() { Tessaril::File::FileStack::PushDefault(holder_.GetTop()); }
  /// The folders named since the last call, each as named.
  std::vector<std::string> Take() {
    State* state = static_cast<State*>(holder_.GetTop()->context);
    std::lock_guard<std::mutex> guard(state->lock);
    std::vector<std::string> folders;
    folders.swap(state->folders);
    return folders;
  }

 private:
  struct State {
    std::mutex lock;
    std::vector<std::string> folders;
  };
  static void DestroyState(void* context) { delete static_cast<State*>(context); }
  static Tessaril::File::FileStackOps MakeKind() {
    Tessaril::File::FileStackOps kind{};
    for (auto& slot : kind.slots) slot = Body;
    return kind;
  }
  static bool Body(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op) {
    if (op->operation == Tessaril::File::kSlotFlushVolumes && op->buffer) {
      auto* state = static_cast<State*>(stack->GetTop()->context);
      const char* const* folders = static_cast<const char* const*>(op->buffer);
      std::lock_guard<std::mutex> guard(state->lock);
      for (uint32_t i = 0; i < op->count; ++i) state->folders.push_back(folders[i]);
    }
    return Tessaril::File::FileStack::DispatchBelow(stack, op);
  }

  Tessaril::File::FileStack holder_;
};

// The last component of a folder as a flush names it (a trailing separator
// dropped).
std::string FolderName(std::string folder) {
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  const size_t cut = folder.find_last_of("\\/");
  return cut == std::string::npos ? folder : folder.substr(cut + 1);
}

// Where the system flushes whole volumes, the new files are made durable by
// one such flush, naming each of their folders once, and no file is flushed
// by itself. When that flush fails, each file is flushed instead: the commit
// then fails only when a file's own flush fails.
TEST_F(ConflictCommitTest, OneVolumeFlushReplacesTheFilesFlushesAndFailsOverToThem) {
  if (!Tessaril::File::CanFlushVolumes()) GTEST_SKIP() << "no flush of whole volumes on this system";
  const Tree before{{"Game.exe", false, "old"}};
  InstallScript script{FileStep("Game.exe", "new")};
  for (int i = 0; i < 300; ++i)
    script.push_back(FileStep("Data/d" + std::to_string(i % 3) + "/f" + std::to_string(i), std::to_string(i)));
  const uint32_t files = uint32_t(script.size());
  FaultLayer faults;
  faults.PushOnDefault();
  VolumeFlushRecorder recorder;  // above the faults: it sees the refused flush too
  recorder.PushOnDefault();
  struct Case {
    const char* name;
    bool volumeFails;
    bool filesFail;  // every file's own flush fails too
    uint32_t fileFlushes;
    bool committed;
  } cases[] = {
      {"the volume flush", false, false, 0, true},
      {"the volume flush fails, the files' own do not", true, false, files, true},
      {"both fail", true, true, files, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh(before);
    const TreeSnapshot original = SnapshotTree(root_);
    FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotFlushVolumes);
    if (c.filesFail) plan.slotMask |= Tessaril::File::SlotBit(Tessaril::File::kSlotFlush);
    plan.failAt = c.volumeFails ? 1 : 1000000;  // the volume's flush is the first call counted
    plan.persistent = c.filesFail;
    faults.Arm(plan);
    (void)recorder.Take();
    const InstallOutcome outcome = RunScriptedInstall(manager_, root_, script);
    faults.Disarm();
    EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotFlushVolumes), 1u);
    // The game's folder and the three that hold the data files, once each.
    std::multiset<std::string> named;
    for (const std::string& folder : recorder.Take()) named.insert(FolderName(folder));
    EXPECT_EQ(named, (std::multiset<std::string>{FolderName(root_), "d0", "d1", "d2"}));
    EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotFlush), c.fileFlushes);
    EXPECT_EQ(outcome.committed, c.committed) << Messages(outcome.results);
    if (c.committed) {
      EXPECT_EQ(Read("Game.exe"), "new");
      EXPECT_EQ(Read("Data/d2/f299"), "299");
    } else {
      EXPECT_NE(Messages(outcome.results).find("ResolveConflicts/flush"), std::string::npos);
      EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
    }
  }
}

// Enough new files for the placeholders to be made on several threads: an
// open that fails at any place of the run is reported once, for the first
// file in the records' order that was not made; every record's flag says
// what lies on disk, and the undo leaves the tree as it was. The files lie
// in one folder (runs cut inside it) or in many small ones (runs cut at
// every folder).
TEST_F(ConflictCommitTest, PlaceholdersOnSeveralThreadsReportInOrderAndUndoExactly) {
  const Tree before{{"Game.exe", false, "old"}};
  for (const int folders : {1, 40}) {
    SCOPED_TRACE(testing::Message() << folders << " folder(s)");
    InstallScript script{FileStep("Game.exe", "new")};
    for (int i = 0; i < 1000; ++i) {
      const std::string folder = folders == 1 ? "Data/" : "Data/d" + std::to_string(i % folders) + "/";
      script.push_back(FileStep(folder + "f" + std::to_string(i), ""));
    }
    const uint32_t files = uint32_t(script.size());
    Fresh(before);
    const TreeSnapshot original = SnapshotTree(root_);
    {
      // Without a failure every file is made once, whichever run it fell in.
      ASSERT_TRUE(RunScriptedInstall(manager_, root_, script, InstallStop::AfterPlanning).planned);
      StatusList results;
      manager_.CreateAllPasses(results);
      EXPECT_EQ(Messages(results), "");
      size_t made = 0;
      for (const auto& entry : manager_.GetObjects()) {
        const ConflictObject& object = entry.second;
        if (object.passes.size() < 2 || !MakesFile(object.passes[1].state)) continue;
        EXPECT_TRUE(object.passes[1].created) << entry.first.c_str();
        made += object.passes[1].created ? 1 : 0;
      }
      EXPECT_EQ(made, size_t(files));
      manager_.UncreateAllPasses(results);
      EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
    }
    FaultLayer faults;
    faults.PushOnDefault();
    struct Case {
      uint32_t failAt;
      bool persistent;
    };
    for (const Case& test : {Case{1, false}, Case{500, false}, Case{files, false}, Case{700, true}}) {
      SCOPED_TRACE(testing::Message() << test.failAt << (test.persistent ? " on" : " once"));
      Fresh(before);
      ASSERT_TRUE(RunScriptedInstall(manager_, root_, script, InstallStop::AfterPlanning).planned);
      FaultPlan plan;
      plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotOpen);
      plan.failAt = test.failAt;
      plan.persistent = test.persistent;
      faults.Arm(plan);
      StatusList results;
      manager_.CreateAllPasses(results);
      faults.Disarm();
      ASSERT_EQ(results.size(), 1u) << Messages(results);
      EXPECT_TRUE(results[0].IsFatal());
      bool missingSeen = false;
      for (const auto& entry : manager_.GetObjects()) {
        const ConflictObject& object = entry.second;
        if (object.passes.size() < 2 || !MakesFile(object.passes[1].state)) continue;
        const ByteString disk = manager_.GetDiskPath(1, entry.first);
        const bool exists = Tessaril::File::GetPathKind(disk.c_str()) == Tessaril::File::kPathFile;
        EXPECT_EQ(object.passes[1].created, exists) << disk.c_str();
        if (exists || missingSeen) continue;
        missingSeen = true;
        EXPECT_NE(Messages(results).find(ToDisplayText(ToWindowsPath(disk)).c_str()), std::string::npos)
            << disk.c_str();
      }
      EXPECT_TRUE(missingSeen);
      manager_.UncreateAllPasses(results);
      manager_.UncreateAllPasses(results);
      EXPECT_EQ(results.size(), 1u) << Messages(results);
      EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
    }
  }
}

// An optional replacement whose new file cannot move into place: the old
// file goes back to its own name, and no removal touches it.
TEST_F(ConflictCommitTest, AnOptionalReplacementThatFailsKeepsTheOriginal) {
  Fresh({{"opt.txt", false, "original"}});
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove);
  plan.failAt = 2;  // the first moves the original aside, the second brings the new one
  faults.Arm(plan);
  const InstallOutcome outcome = RunScriptedInstall(manager_, root_, {FileStep("opt.txt", "new", 1, true)});
  faults.Disarm();
  EXPECT_EQ(faults.Failures(), 1u);
  EXPECT_TRUE(outcome.committed);
  EXPECT_TRUE(outcome.results.empty()) << Messages(outcome.results);
  EXPECT_EQ(Read("opt.txt"), "original");
  EXPECT_EQ(Tessaril::File::GetPathKind(P("opt.txt.Trash").c_str()), Tessaril::File::kPathMissing);
  EXPECT_EQ(manager_.GetScratchPaths().count(P("opt.txt.Trash")), 0u);
}

// Something that appears where the plan found nothing was never seen by a
// conflict check: a required object fails the commit (and the undo leaves
// the newcomer alone), an optional one stays out of it.
TEST_F(ConflictCommitTest, AnObjectThatAppearedAfterPlanningIsNotMovedAside) {
  for (bool optional : {false, true}) {
    SCOPED_TRACE(optional);
    Fresh({});
    const InstallOutcome outcome = RunScriptedInstall(manager_, root_, {FileStep("new.txt", "new", 1, optional)},
                                                      InstallStop::None, [&] {
                                                        ASSERT_TRUE(WriteTreeFile(JoinTreePath(root_, "new.txt"),
                                                                                  "the user's, since planning"));
                                                      });
    EXPECT_EQ(outcome.committed, optional);
    EXPECT_EQ(Messages(outcome.results).find("ResolveConflicts/appeared") != std::string::npos, !optional);
    EXPECT_EQ(Read("new.txt"), "the user's, since planning");
    EXPECT_EQ(SnapshotTree(root_).size(), 1u) << DescribeDifference(TreeSnapshot(), SnapshotTree(root_));
  }
}

// An optional replacement whose placeholder cannot be made is never
// committed, and its removal must not delete the file it was to replace.
TEST_F(ConflictCommitTest, AnOptionalFileThatWasNeverMadeKeepsTheOriginal) {
  Fresh({{"opt.cfg", false, "original"}});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.AddFile(1, P("opt.cfg"), nullptr, replace, true).level, 0);
  StatusList results = CreatePassesWithoutOpens();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].level, 2);
  EXPECT_TRUE(manager_.ResolveConflicts(results));
  EXPECT_EQ(Read("opt.cfg"), "original");
  EXPECT_EQ(SnapshotTree(root_).size(), 1u);
}

// A placeholder the first undo could not remove is removed by the second.
TEST_F(ConflictCommitTest, TheSecondUndoRetriesWhatTheFirstCouldNotRemove) {
  Fresh({});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.AddFile(1, P("Dir/a"), nullptr, replace, false).level, 0);
  StatusList results;
  manager_.CreateAllPasses(results);
  ASSERT_TRUE(results.empty());
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotDelete);
  faults.Arm(plan);
  manager_.UncreateAllPasses(results);
  faults.Disarm();
  ASSERT_EQ(results.size(), 2u) << Messages(results);  // the file, then its folder that is not empty
  EXPECT_EQ(SnapshotTree(root_).size(), 2u);
  results.clear();
  manager_.UncreateAllPasses(results);
  EXPECT_TRUE(results.empty()) << Messages(results);
  EXPECT_TRUE(SnapshotTree(root_).empty());
}

TEST_F(ConflictCommitTest, RetriesFollowTheLimitsOfTheBytesWritten) {
  const struct {
    uint64_t bytesWritten;
    uint32_t attempts;
    uint32_t elapsed;
  } kCases[] = {
      {0, 11, 5500},                   // 5 s at least: the sleeps reach 5.5 s after ten
      {100000000, 12, 6600},           // 6 s
      {10000000000ull, 50, 122500},    // 5 minutes at most; 50 attempts come first
  };
  Fresh({{"from", false, "x"}});
  FaultLayer faults;
  faults.PushOnDefault();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytesWritten);
    GetInstallerState().Reset();
    GetInstallerState().AddBytesWritten(c.bytesWritten);
    UseClock(FakeClock::Tick);
    GetInstallLog().Clear();
    FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove);
    plan.persistent = true;
    faults.Arm(plan);
    EXPECT_FALSE(manager_.MoveWithRetries(P("from"), P("to")));
    faults.Disarm();
    EXPECT_EQ(faults.Failures(), c.attempts);
    ASSERT_EQ(FakeClock::sleeps.size(), c.attempts - 1);
    for (size_t i = 0; i < FakeClock::sleeps.size(); ++i) EXPECT_EQ(FakeClock::sleeps[i], 100 * (i + 1));
    const std::string log = SavedLog();
    const std::string last = std::string("Failed to move ") + P("from").c_str() + " to " + P("to").c_str() + ".  (" +
                             std::to_string(c.attempts) + " attempt(s) in " + std::to_string(c.elapsed) + "ms)";
    EXPECT_NE(log.find(EscapeXml(last.c_str()).c_str()), std::string::npos) << log;
  }
  // Each limit is what its first call computed, whatever is written since.
  GetInstallerState().Reset();
  UseClock(FakeClock::Tick);
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove) | Tessaril::File::SlotBit(Tessaril::File::kSlotDelete);
  plan.persistent = true;
  faults.Arm(plan);
  EXPECT_FALSE(manager_.MoveWithRetries(P("from"), P("to")));
  GetInstallerState().AddBytesWritten(100000000000ull);
  EXPECT_FALSE(manager_.MoveWithRetries(P("from"), P("to")));
  EXPECT_EQ(faults.Failures(), 22u);  // 11 and 11: five seconds both times
  EXPECT_FALSE(manager_.DeleteWithRetries(P("from")));
  EXPECT_EQ(faults.Failures(), 72u);  // its own limit, computed now: five minutes
  faults.Disarm();
  // Nothing to move or delete: no attempt.
  faults.Reset();
  EXPECT_FALSE(manager_.MoveWithRetries(P("missing"), P("to")));
  EXPECT_FALSE(manager_.DeleteWithRetries(P("missing")));
  EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotMove) + faults.CallsOf(Tessaril::File::kSlotDelete), 0u);
  EXPECT_EQ(Read("from"), "x");
}

// A placeholder planned by one AddFile of its pass has a single writer, who
// may fill it from any thread; one planned twice in a pass has two (a later
// pass counts its own), and a withdrawn or kept file has none.
TEST_F(ConflictCommitTest, APlaceholderPlannedOnceInItsPassHasASingleWriter) {
  Fresh({{"Game.exe", false, "old"}});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.AddFile(1, P("once"), nullptr, replace, false).level, 0);
  ASSERT_EQ(manager_.AddFile(1, P("withdrawn"), nullptr, replace, false).level, 0);
  for (const uint32_t pass : {1u, 1u, 2u}) ASSERT_EQ(manager_.AddFile(pass, P("twice"), nullptr, replace, false).level, 0);
  EXPECT_FALSE(manager_.HasSingleWriter(1, P("once")));  // no placeholder yet
  StatusList results;
  manager_.CreateAllPasses(results);
  ASSERT_TRUE(results.empty()) << Messages(results);
  ASSERT_TRUE(manager_.WithdrawCreation(1, P("withdrawn")));
  ByteString disk;
  EXPECT_TRUE(manager_.HasSingleWriter(1, P("once"), &disk));
  EXPECT_EQ(disk, manager_.GetDiskPath(1, P("once")));  // the placeholder, found in the same lookup
  disk.clear();
  EXPECT_FALSE(manager_.HasSingleWriter(1, P("twice"), &disk));
  EXPECT_EQ(disk, "");
  EXPECT_TRUE(manager_.HasSingleWriter(2, P("twice")));
  EXPECT_FALSE(manager_.HasSingleWriter(1, P("withdrawn")));
  EXPECT_FALSE(manager_.HasSingleWriter(1, P("Game.exe")));
  manager_.UncreateAllPasses(results);
}

// The writers' questions come in any order: in the records' order, against
// it, skipping some, twice in a row, across passes, and for a path never
// planned; each answer is that path's own, never its neighbour's.
TEST_F(ConflictCommitTest, EachWriterQuestionIsAnsweredForItsOwnPath) {
  Fresh({});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  const int kFiles = 12;
  auto name = [](int i) { return "Data/f" + std::to_string(10 + i); };  // one length: they sort as numbered
  // Every third file is planned twice in pass 1, so it has two writers there.
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_EQ(manager_.AddFile(1, P(name(i)), nullptr, replace, false).level, 0);
    if (i % 3 == 0) {
      ASSERT_EQ(manager_.AddFile(1, P(name(i)), nullptr, replace, false).level, 0);
    }
  }
  ASSERT_EQ(manager_.AddFile(2, P(name(4)), nullptr, replace, false).level, 0);
  StatusList results;
  manager_.CreateAllPasses(results);
  ASSERT_TRUE(results.empty()) << Messages(results);
  std::vector<int> order;
  for (int i = 0; i < kFiles; ++i) order.push_back(i);
  for (int i = kFiles; i-- > 0;) order.push_back(i);
  for (int i = 0; i < kFiles; i += 2) order.push_back(i);
  for (int i = 0; i < kFiles; ++i) order.insert(order.end(), {i, i});
  for (const int i : order) {
    SCOPED_TRACE(name(i));
    ByteString disk;
    EXPECT_EQ(manager_.HasSingleWriter(1, P(name(i)), &disk), i % 3 != 0);
    EXPECT_EQ(disk, i % 3 != 0 ? manager_.GetDiskPath(1, P(name(i))) : ByteString());
    if (i == 3) {
      EXPECT_TRUE(manager_.HasSingleWriter(2, P(name(4))));
      EXPECT_FALSE(manager_.HasSingleWriter(2, P(name(5))));  // kept in pass 2: no writer
      EXPECT_FALSE(manager_.HasSingleWriter(1, P("Data/f10x")));  // never planned
    }
  }
  manager_.UncreateAllPasses(results);
}

TEST_F(ConflictCommitTest, UndoTwiceAndAnEmptyPlan) {
  Fresh({{"Game.exe", false, "old"}});
  const TreeSnapshot original = SnapshotTree(root_);
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.AddFile(1, P("Game.exe"), nullptr, replace, false).level, 0);
  ASSERT_EQ(manager_.AddFile(2, P("New/x"), nullptr, replace, false).level, 0);
  StatusList results;
  manager_.CreateAllPasses(results);
  EXPECT_TRUE(results.empty()) << Messages(results);
  EXPECT_TRUE(manager_.HasCreatedFile(2, P("New/x")));
  EXPECT_EQ(SnapshotTree(root_).size(), 4u);
  manager_.UncreateAllPasses(results);
  EXPECT_TRUE(results.empty()) << Messages(results);
  EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
  FaultLayer faults;
  faults.PushOnDefault();
  manager_.UncreateAllPasses(results);
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotDelete) + faults.CallsOf(Tessaril::File::kSlotRemoveDirectory), 0u);
  EXPECT_FALSE(manager_.HasCreatedFile(2, P("New/x")));

  manager_.Clear();
  EXPECT_EQ(manager_.GetLastPass(), 0u);
  manager_.CreateAllPasses(results);
  EXPECT_TRUE(manager_.ResolveConflicts(results));
  EXPECT_TRUE(results.empty());
  EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotMove), 0u);
}

TEST_F(ConflictCommitTest, AFailedPlaceholderStopsThePassesUnlessOptional) {
  Fresh({});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.AddFile(1, P("a"), nullptr, replace, true).level, 0);
  ASSERT_EQ(manager_.AddFile(1, P("b"), nullptr, replace, false).level, 0);
  ASSERT_EQ(manager_.AddFile(2, P("c"), nullptr, replace, false).level, 0);
  StatusList results = CreatePassesWithoutOpens();
  ASSERT_EQ(results.size(), 2u) << Messages(results);
  EXPECT_EQ(results[0].level, 2);  // the optional one, lowered; the commit goes on
  EXPECT_EQ(results[1].level, 3);  // the required one ends pass 1, and pass 2 is never made
  EXPECT_FALSE(manager_.FindObject(P("c"))->passes[2].created);
  EXPECT_TRUE(SnapshotTree(root_).empty());
}

#if TESSARIL_OS_WIN32
// The disk ignores case like the records: a differently cased registration
// finds the existing file, replaces it and leaves one file.
TEST_F(ConflictCommitTest, CaseDifferencesNameTheSameFileOnDisk) {
  Fresh({{"Game/Data/Level.bin", false, "old"}});
  const InstallOutcome outcome =
      RunScriptedInstall(manager_, root_, {FileStep("GAME/data/level.BIN", "new"), FileStep("game/DATA/Extra.bin", "x")});
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_EQ(manager_.FindObject(P("Game/Data/Level.bin"))->passes[1].state, ObjectState::FileReplaced);
  const TreeSnapshot after = SnapshotTree(root_);
  EXPECT_EQ(after.size(), 4u) << DescribeDifference(TreeSnapshot(), after);
  EXPECT_EQ(Read("Game/Data/level.bin"), "new");
  EXPECT_EQ(Read("Game/Data/extra.bin"), "x");
}
#endif

#if TESSARIL_OS_POSIX
// A link inside a folder the install erases is removed itself; what it leads
// to is not the install's.
TEST_F(ConflictCommitTest, LinksAreOneObjectAndNeverWalkedInto) {
  Fresh({{"Outside/precious", false, "the user's"}, {"Game/own", false, "x"}});
  const std::string game = JoinTreePath(root_, "Game");
  ASSERT_EQ(symlink((root_ + "/Outside").c_str(), (game + "/link").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/Outside").c_str(), (root_ + "/toplink").c_str()), 0);
  const InstallOutcome outcome = RunScriptedInstall(
      manager_, root_, {ObjectStep(InstallStep::kAddFolder, "Game"), ObjectStep(InstallStep::kDeleteFolder, "toplink")});
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_EQ(manager_.FindObject(P("Game/link/precious")), nullptr);
  EXPECT_EQ(Read("Outside/precious"), "the user's");
  char target[512];
  EXPECT_EQ(readlink((game + "/link").c_str(), target, sizeof(target)), -1);
  EXPECT_EQ(readlink((root_ + "/toplink").c_str(), target, sizeof(target)), -1);
  EXPECT_EQ(Tessaril::File::GetPathKind(game.c_str()), Tessaril::File::kPathDirectory);
  EXPECT_EQ(Tessaril::File::GetPathKind((game + "/own").c_str()), Tessaril::File::kPathMissing);
}
#endif

}  // namespace

// A writer that gives its file up (its chain failed or was cancelled)
// withdraws the creation: what stood at the path stays byte for byte, an
// earlier pass's version stands, and nothing it did reaches the log's lists.
// A move whose copy failed withdraws the deletion of its source too.
TEST_F(ConflictCommitTest, WithdrawnCreationsAndDeletionsAreNeverCommitted) {
  for (bool placeholderStays : {false, true}) {
    SCOPED_TRACE(placeholderStays);
    Fresh({{"keep.txt", false, "the good file"}, {"src.dat", false, "moved source"}, {"twice.cfg", false, "v0"}});
    manager_.Clear();
    ConflictResolution replace = ConflictResolution::SharedReplace();
    ASSERT_EQ(manager_.AddFile(1, P("keep.txt"), nullptr, replace, false).level, 0);
    ASSERT_EQ(manager_.AddFile(1, P("Sub/new.txt"), nullptr, replace, false).level, 0);
    ASSERT_EQ(manager_.AddFile(1, P("twice.cfg"), nullptr, replace, false).level, 0);
    ASSERT_EQ(manager_.AddFile(2, P("twice.cfg"), nullptr, replace, false).level, 0);
    ASSERT_EQ(manager_.DeleteFile(1, P("src.dat")).level, 0);
    ASSERT_EQ(manager_.AddFile(1, P("dst.dat"), nullptr, replace, false).level, 0);
    StatusList results;
    manager_.CreateAllPasses(results);
    ASSERT_TRUE(results.empty()) << Messages(results);
    ASSERT_TRUE(WriteTreeFile(manager_.GetDiskPath(1, P("twice.cfg")).c_str(), "v1"));
    {
      // A placeholder that cannot be deleted now is still never committed.
      FaultLayer faults;
      faults.PushOnDefault();
      FaultPlan plan;
      plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotDelete);
      plan.persistent = true;
      if (placeholderStays) faults.Arm(plan);
      EXPECT_TRUE(manager_.WithdrawCreation(1, P("keep.txt")));
      EXPECT_TRUE(manager_.WithdrawCreation(1, P("Sub/new.txt")));
      EXPECT_TRUE(manager_.WithdrawCreation(2, P("twice.cfg")));
      EXPECT_TRUE(manager_.WithdrawCreation(1, P("dst.dat")));
      EXPECT_TRUE(manager_.WithdrawDeletion(1, P("src.dat")));
    }
    EXPECT_EQ(manager_.HasCreatedFile(1, P("keep.txt")), placeholderStays);
    // Nothing twice, nothing that is not planned so.
    EXPECT_FALSE(manager_.WithdrawCreation(1, P("keep.txt")));
    EXPECT_FALSE(manager_.WithdrawDeletion(1, P("src.dat")));
    EXPECT_FALSE(manager_.WithdrawCreation(1, P("src.dat")));
    EXPECT_FALSE(manager_.WithdrawCreation(0, P("twice.cfg")));
    EXPECT_FALSE(manager_.WithdrawCreation(1, P("unplanned")));

    ConflictManager::Collections collections;
    manager_.CollectObjects(collections);
    EXPECT_EQ(collections.installedFiles.count(P("Sub/new.txt")), 0u);
    EXPECT_EQ(collections.installedFiles.count(P("dst.dat")), 0u);
    EXPECT_EQ(collections.replacedFiles.count(P("keep.txt")), 0u);
    EXPECT_EQ(collections.replacedFiles.count(P("twice.cfg")), 1u);  // pass 1's version
    EXPECT_TRUE(collections.deletedFiles.empty());

    ASSERT_TRUE(manager_.ResolveConflicts(results)) << Messages(results);
    RemoveRecordedLeftovers(manager_);
    EXPECT_EQ(Read("keep.txt"), "the good file");
    EXPECT_EQ(Read("twice.cfg"), "v1");
    EXPECT_EQ(Read("src.dat"), "moved source");
    const TreeSnapshot after = SnapshotTree(root_);
    // The folder made for the withdrawn file stays, empty.
    EXPECT_EQ(after.size(), 4u) << DescribeDifference(TreeSnapshot(), after);
    EXPECT_EQ(after.count("Sub"), 1u);
  }
}

// A deletion that a later pass relies on (it writes the path anew) stays.
TEST_F(ConflictCommitTest, ADeletionALaterPassBuildsOnIsNotWithdrawn) {
  Fresh({{"a.txt", false, "old"}});
  ConflictResolution replace = ConflictResolution::SharedReplace();
  ASSERT_EQ(manager_.DeleteFile(1, P("a.txt")).level, 0);
  ASSERT_EQ(manager_.AddFile(2, P("a.txt"), nullptr, replace, false).level, 0);
  EXPECT_FALSE(manager_.WithdrawDeletion(1, P("a.txt")));
}

// Inside a folder the install makes, everything lies under its own name in
// the folder's temporary one: the folder's one move commits the whole tree,
// and a stop before it leaves the disk as it was.
TEST_F(ConflictCommitTest, ANewFolderIsCommittedByItsOwnMove) {
  const Tree before{{"keep.txt", false, "k"}};
  const InstallScript script{FileStep("New/a", "a"), FileStep("New/Sub/b", "b"),
                             ObjectStep(InstallStep::kAddFolder, "New/Empty")};
  Fresh(before);
  const TreeSnapshot original = SnapshotTree(root_);
  FaultLayer faults;
  faults.PushOnDefault();
  uint32_t movesBefore = 0;
  const InstallOutcome outcome = RunScriptedInstall(manager_, root_, script, InstallStop::None, [&] {
    EXPECT_EQ(manager_.GetDiskPath(1, P("New/Sub/b")), P("New.temp/Sub/b"));
    movesBefore = faults.CallsOf(Tessaril::File::kSlotMove);
  });
  ASSERT_TRUE(outcome.committed) << Messages(outcome.results);
  EXPECT_EQ(faults.CallsOf(Tessaril::File::kSlotMove) - movesBefore, 1u);
  EXPECT_EQ(Read("New/a"), "a");
  EXPECT_EQ(Read("New/Sub/b"), "b");
  const TreeSnapshot after = SnapshotTree(root_);
  EXPECT_EQ(after.size(), 6u) << DescribeDifference(original, after);
  EXPECT_TRUE(after.at("New/Empty").folder);
  EXPECT_EQ(manager_.GetDiskPath(1, P("New/Sub/b")), P("New/Sub/b"));
  EXPECT_EQ(manager_.GetScratchPaths(), (ConflictManager::PathSet{P("New.temp")}));
  // The install log and the uninstall data still see every object.
  ConflictManager::Collections collections;
  manager_.CollectObjects(collections);
  EXPECT_EQ(collections.installedFiles.size(), 2u);
  EXPECT_EQ(collections.installedFiles.count(P("New/Sub/b")), 1u);
  EXPECT_EQ(collections.installedFolders.size(), 3u);

  for (InstallStop stop : {InstallStop::AfterPlaceholders, InstallStop::AfterWriting}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Fresh(before);
    EXPECT_FALSE(RunScriptedInstall(manager_, root_, script, stop).committed);
    EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
  }
  // The folder's move fails: nothing of the tree was committed.
  Fresh(before);
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove);
  faults.Arm(plan);
  const InstallOutcome failed = RunScriptedInstall(manager_, root_, script);
  faults.Disarm();
  EXPECT_EQ(faults.Failures(), 1u);
  EXPECT_FALSE(failed.committed);
  EXPECT_NE(Messages(failed.results).find("ResolveConflicts/1"), std::string::npos) << Messages(failed.results);
  EXPECT_EQ(DescribeDifference(original, SnapshotTree(root_)), "");
}

// A withdrawn file inside a new folder is deleted from the folder before the
// folder's move; one that cannot be deleted fails the commit, and the undo
// leaves the disk as before.
TEST_F(ConflictCommitTest, AWithdrawnFileInsideANewFolderIsNeverCommitted) {
  enum Case { kDeletedAtOnce, kDeletedByTheCommit, kNeverDeleted };
  for (Case c : {kDeletedAtOnce, kDeletedByTheCommit, kNeverDeleted}) {
    SCOPED_TRACE(static_cast<int>(c));
    Fresh({});
    manager_.Clear();
    ConflictResolution replace = ConflictResolution::SharedReplace();
    ASSERT_EQ(manager_.AddFile(1, P("New/good"), nullptr, replace, false).level, 0);
    ASSERT_EQ(manager_.AddFile(1, P("New/bad"), nullptr, replace, false).level, 0);
    StatusList results;
    manager_.CreateAllPasses(results);
    ASSERT_TRUE(results.empty()) << Messages(results);
    ASSERT_TRUE(WriteTreeFile(manager_.GetDiskPath(1, P("New/good")).c_str(), "good"));
    FaultLayer faults;
    faults.PushOnDefault();
    FaultPlan noDeletes;
    noDeletes.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotDelete);
    noDeletes.persistent = true;
    if (c != kDeletedAtOnce) faults.Arm(noDeletes);
    EXPECT_TRUE(manager_.WithdrawCreation(1, P("New/bad")));
    if (c == kDeletedByTheCommit) faults.Disarm();
    const bool committed = manager_.ResolveConflicts(results);
    faults.Disarm();
    if (c == kNeverDeleted) {
      EXPECT_FALSE(committed);
      EXPECT_NE(Messages(results).find("ErrorDeletingFile"), std::string::npos) << Messages(results);
      manager_.UncreateAllPasses(results);
      EXPECT_TRUE(SnapshotTree(root_).empty()) << DescribeDifference(TreeSnapshot(), SnapshotTree(root_));
      continue;
    }
    ASSERT_TRUE(committed) << Messages(results);
    EXPECT_EQ(Read("New/good"), "good");
    EXPECT_EQ(SnapshotTree(root_).size(), 2u) << DescribeDifference(TreeSnapshot(), SnapshotTree(root_));
    ConflictManager::Collections collections;
    manager_.CollectObjects(collections);
    EXPECT_EQ(collections.installedFiles, (ConflictManager::PathMap{{P("New/good"), &UninstallInfo::SharedDefault()}}));
  }
}

// A folder that came to exist where the plan found none: a required one
// fails the commit and the newcomer's contents stay untouched; an optional
// one stays out of the commit.
TEST_F(ConflictCommitTest, ANewFolderThatAppearedMeanwhileIsNotMovedAside) {
  for (bool optional : {false, true}) {
    SCOPED_TRACE(optional);
    Fresh({});
    const InstallOutcome outcome = RunScriptedInstall(
        manager_, root_, {FileStep("New/a", "a", 1, optional), FileStep("New/Sub/b", "b", 1, optional)},
        InstallStop::None, [&] {
          ASSERT_TRUE(Tessaril::File::CreateDirectory(JoinTreePath(root_, "New").c_str(), false));
          ASSERT_TRUE(WriteTreeFile(JoinTreePath(root_, "New/mine.txt"), "the user's"));
        });
    EXPECT_EQ(outcome.committed, optional) << Messages(outcome.results);
    EXPECT_EQ(Messages(outcome.results).find("ResolveConflicts/appeared") != std::string::npos, !optional);
    EXPECT_EQ(Read("New/mine.txt"), "the user's");
    EXPECT_EQ(SnapshotTree(root_).size(), 2u) << DescribeDifference(TreeSnapshot(), SnapshotTree(root_));
  }
}
