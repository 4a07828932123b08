// The recovery of an interrupted install at the next start: a small
// journaled install (JournalInstall.h) cut by a power loss at every write
// point, and by a kill of its process at every call that changes the disk;
// after the recovery the install folder holds exactly the old tree or
// exactly the new one, and nothing else. Damaged and planted journals change
// nothing.
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "JournalInstall.h"  // first: <windows.h> before the headers it would rename
#include "CrashLayer.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "HelperProcess.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_POSIX
#include <unistd.h>
#endif

namespace {

using namespace TestSupport;

constexpr char kJournalName[] = "TessarilCommit.journal";

void NoSleep(uint32_t) {}
uint32_t HastyTick() {
  static uint32_t now = 0;
  return now += 3600000;
}

std::string Messages(const StatusList& results) {
  std::string all;
  for (const InstallerStatus& status : results) all += std::string(status.message.c_str()) + "\n";
  return all;
}

class CommitJournalTest : public testing::Test {
 protected:
  void SetUp() override {
    TestSupport::ResetEngineGlobals();
    const ConflictManager::RetryHooks hooks{HastyTick, NoSleep};
    ConflictManager::SetRetryHooks(&hooks);
    bool created = false;
    scratch_ = MakeScratchFolder("CommitJournalTest", &created);
    ASSERT_TRUE(created);
    root_ = scratch_ + "/Game";
    canary_ = scratch_ + "/Canary";
    Fresh();
    before_ = SnapshotTree(root_);
    ASSERT_TRUE(PlanJournaledInstall(manager_, root_, JournalScript()));
    StatusList results;
    ASSERT_TRUE(RunJournaledInstall(manager_, root_, JournalScript(), results)) << Messages(results);
    after_ = SnapshotTree(root_);
    ASSERT_EQ(after_.count("Maps/Town/Sub/cellar.map"), 1u);
    ASSERT_EQ(after_.count("old.dll"), 0u);
    ASSERT_EQ(after_.count(kJournalName), 0u);
  }
  void TearDown() override {
    manager_.Clear();
    ConflictManager::SetRetryHooks(nullptr);
    GetInstallLog().Clear();
    RemoveTree(scratch_);
  }

  void Fresh() {
    manager_.Clear();
    RemoveTree(root_);
    RemoveTree(canary_);
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root_.c_str(), true));
    ASSERT_TRUE(BuildTree(root_, JournalTreeBefore()));
    ASSERT_TRUE(Tessaril::File::CreateDirectory(canary_.c_str(), true));
    ASSERT_TRUE(BuildTree(canary_, {{"precious.txt", false, "beside the game"}, {"Sub/deep.txt", false, "deep"}}));
  }
  std::string JournalPath() const { return root_ + "/" + kJournalName; }

  // "old", "new", or what differs from both.
  std::string WhichTree() const {
    const TreeSnapshot now = SnapshotTree(root_);
    if (DescribeDifference(before_, now).empty()) return "old";
    if (DescribeDifference(after_, now).empty()) return "new";
    return "neither:\nfrom the old tree:\n" + DescribeDifference(before_, now) + "from the new tree:\n" +
           DescribeDifference(after_, now);
  }
  InstallerStatus Recover(StatusList& results) {
    return ConflictManager::RecoverInterruptedCommit(ToWindowsPath(ByteString(root_.c_str())), results);
  }

  std::string scratch_;
  std::string root_;
  std::string canary_;
  ConflictManager manager_;
  TreeSnapshot before_;
  TreeSnapshot after_;
};

// The power goes at every write, flush, move and deletion of the install's
// files and of its journal, from the first placeholder to the journal's
// removal; held writes are kept, dropped or torn. The next start recovers.
TEST_F(CommitJournalTest, APowerLossAnywhereIsFinishedOrUndoneAtTheNextStart) {
  uint32_t old = 0, finished = 0;
  for (uint32_t point = 1;; ++point) {
    SCOPED_TRACE(point);
    bool past = false;
    for (CrashMode mode : {CrashMode::Keep, CrashMode::Drop, CrashMode::Tear}) {
      SCOPED_TRACE(static_cast<int>(mode));
      Fresh();
      ASSERT_TRUE(PlanJournaledInstall(manager_, root_, JournalScript()));
      std::vector<std::string> watched{JournalPath(), JournalPath() + ".new"};
      for (const TreeItem& item : JournalTreeBefore()) watched.push_back(JoinTreePath(root_, item.path));
      for (const InstallStep& step : JournalScript()) {
        if (step.kind == InstallStep::kAddFile)
          watched.push_back(manager_.GetDiskPath(step.pass, JournalStepPath(root_, step.path)).c_str());
      }
      CrashLayer crash;
      crash.PushOnDefault();
      crash.Arm(watched, point, mode);
      StatusList results;
      (void)RunJournaledInstall(manager_, root_, JournalScript(), results, [&] { return crash.CrashSlot() >= 0; });
      const std::string where = std::to_string(crash.CrashSlot()) + " " + crash.CrashPath();
      SCOPED_TRACE(where);
      const bool crashed = crash.Finish();
      ASSERT_TRUE(crash.PopFromDefault());
      manager_.Clear();
      if (!crashed) {
        past = true;
        EXPECT_EQ(WhichTree(), "new");
        continue;
      }
      StatusList recovered;
      const InstallerStatus status = Recover(recovered);
      EXPECT_EQ(status.level, 0) << status.message.c_str();
      EXPECT_TRUE(recovered.empty()) << Messages(recovered);
      const std::string tree = WhichTree();
      EXPECT_TRUE(tree == "old" || tree == "new") << tree;
      (tree == "old" ? old : finished) += 1;
      // A second start finds nothing to do.
      StatusList again;
      EXPECT_EQ(Recover(again).level, 0);
      EXPECT_EQ(WhichTree(), tree);
    }
    if (past) {
      std::cout << point - 1 << " crash points: " << old << " runs undone, " << finished << " finished\n";
      EXPECT_GT(old, 0u);
      EXPECT_GT(finished, 0u);
      return;
    }
  }
}

#ifdef TESSARIL_COMMIT_JOURNAL_TEST_CHILD
// The install's process dies at every call that changes the disk, killed
// at once (it stops itself before the call); the next start recovers.
TEST_F(CommitJournalTest, AKilledInstallIsFinishedOrUndoneAtTheNextStart) {
  uint32_t old = 0, finished = 0;
  for (uint32_t point = 1;; ++point) {
    SCOPED_TRACE(point);
    Fresh();
    const int code = ProcessTestSupport::RunHelperProgram(TESSARIL_COMMIT_JOURNAL_TEST_CHILD,
                                                          {root_, std::to_string(point)});
    if (code == 0) {
      EXPECT_EQ(WhichTree(), "new");
      std::cout << point - 1 << " kill points: " << old << " runs undone, " << finished << " finished\n";
      EXPECT_GT(old, 0u);
      EXPECT_GT(finished, 0u);
      return;
    }
    ASSERT_TRUE(code == -1 || code == 137) << "the child ended with " << code;
    StatusList recovered;
    const InstallerStatus status = Recover(recovered);
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    EXPECT_TRUE(recovered.empty()) << Messages(recovered);
    const std::string tree = WhichTree();
    EXPECT_TRUE(tree == "old" || tree == "new") << tree;
    (tree == "old" ? old : finished) += 1;
    ASSERT_LT(point, 2000u);
  }
}
#endif

// Every file-layer call of the journaled install that changes the disk
// failing in turn (a failed query reads as a missing path, which the
// install reports but cannot tell from one), with patient retries: the
// install goes through or is undone, and either way its journal is gone at
// its end.
TEST_F(CommitJournalTest, EveryFailingFileCallLeavesOneTreeAndNoJournal) {
  const ConflictManager::RetryHooks patient{[]() -> uint32_t { return 0; }, NoSleep};
  ConflictManager::SetRetryHooks(&patient);
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  using namespace Tessaril::File;
  for (int32_t slot : {kSlotOpen, kSlotWrite, kSlotWriteAt, kSlotSetEndOfFile, kSlotFlush, kSlotMove, kSlotDelete,
                       kSlotCreateDirectory, kSlotRemoveDirectory})
    plan.slotMask |= SlotBit(slot);
  uint32_t committed = 0;
  const uint32_t faulted = ForEachFaultPoint(
      [&](uint32_t n) {
        faults.Disarm();
        Fresh();
        if (!PlanJournaledInstall(manager_, root_, JournalScript())) return true;
        plan.failAt = n;
        faults.Arm(plan);
        StatusList results;
        const bool done = RunJournaledInstall(manager_, root_, JournalScript(), results);
        faults.Disarm();
        manager_.Clear();
        committed += done ? 1 : 0;
        EXPECT_EQ(WhichTree(), done ? "new" : "old") << Messages(results);
        return faults.Failures() > 0;
      },
      [](const FaultRun&) {});
  EXPECT_GT(faulted, 50u);
  std::cout << faulted << " file calls failed in turn; " << committed << " runs still committed\n";
}

// A commit that stood with an optional file left out (its move refused),
// interrupted before its clean-up: the recovery finishes the clean-up and
// never makes the move the commit gave up, so the file stays as the commit
// left it.
TEST_F(CommitJournalTest, RecoveryKeepsWhatTheCommitLeftOut) {
  InstallScript script = JournalScript();
  script[1].optional = true;  // readme.txt
  FaultLayer faults;
  faults.PushOnDefault();
  FaultPlan plan;
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotMove);
  uint32_t leftOut = 0;
  for (uint32_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    faults.Disarm();
    Fresh();
    ASSERT_TRUE(PlanJournaledInstall(manager_, root_, script));
    StatusList results;
    manager_.CreateAllPasses(results);
    for (const InstallStep& step : script) {
      if (step.kind != InstallStep::kAddFile) continue;
      ASSERT_TRUE(
          WriteTreeFile(manager_.GetDiskPath(step.pass, JournalStepPath(root_, step.path)).c_str(), step.bytes));
    }
    plan.failAt = n;
    faults.Arm(plan);
    const bool committed = manager_.ResolveConflicts(results);
    const bool fired = faults.Failures() > 0;
    faults.Disarm();
    if (!fired) break;
    std::string readme;
    ASSERT_TRUE(ReadTreeFile(root_ + "/readme.txt", &readme));
    manager_.Clear();  // the power goes before the clean-up
    if (!committed || readme == "new readme") continue;
    ++leftOut;
    StatusList recovered;
    EXPECT_EQ(Recover(recovered).level, 0);
    TreeSnapshot expected = after_;
    expected["readme.txt"] = before_.at("readme.txt");
    EXPECT_EQ(DescribeDifference(expected, SnapshotTree(root_)), "");
  }
  EXPECT_GT(leftOut, 0u);
}

// A journal as the engine writes it (the layout of its header), for the
// planted and damaged cases: the records given as they stand, the checksum
// computed or not.
struct Record {
  uint8_t kind;  // 1 move, 2 file to delete, 3 folder to delete, 4 temporary name
  std::vector<std::string> paths;
};
std::string EncodeJournal(uint8_t state, const std::vector<Record>& records) {
  std::string out("TSRLJRNL");
  out += char(state);
  out.append(3, '\0');
  auto u32 = [&out](uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += char(value >> shift);
  };
  u32(1);
  u32(uint32_t(records.size()));
  for (const Record& record : records) {
    out += char(record.kind);
    for (const std::string& path : record.paths) {
      u32(uint32_t(path.size()));
      out += path;
    }
  }
  std::string digested = out;
  digested[8] = 0;
  uint8_t digest[16];
  Tessaril::Hash::ComputeMD5(digest, digested.data(), digested.size());
  out.append(reinterpret_cast<const char*>(digest), 16);
  return out;
}

// A journal that is damaged, or whose paths lead out of the install folder,
// is refused before anything is touched: the folder, the canary beside it
// and the journal itself stay as they are.
TEST_F(CommitJournalTest, ADamagedOrPlantedJournalChangesNothing) {
  const std::string valid = EncodeJournal(2, {{1, {"Game.exe.temp", "Game.exe", "Game.exe.Trash"}}});
  std::string flipped = valid;
  flipped[30] ^= 0x20;
  struct Case {
    const char* name;
    std::string journal;
  };
  const std::vector<Case> cases{
      {"a flipped bit", flipped},
      {"cut short", valid.substr(0, valid.size() - 5)},
      {"empty", ""},
      {"unknown state", EncodeJournal(7, {})},
      {"a move out of the folder", EncodeJournal(2, {{1, {"Game.exe", "..\\Canary\\precious.txt", ""}}})},
      {"a deletion out of the folder", EncodeJournal(3, {{2, {"..\\Canary\\precious.txt"}}})},
      {"a temporary name with a root", EncodeJournal(1, {{4, {"\\Canary"}}})},
      {"a temporary name with a drive", EncodeJournal(1, {{4, {"C:\\Canary"}}})},
      {"forward slashes", EncodeJournal(1, {{4, {"../Canary"}}})},
      {"an empty component", EncodeJournal(1, {{4, {"Saves\\\\slot1.sav"}}})},
      {"a dot component", EncodeJournal(3, {{2, {"Saves\\.\\slot1.sav"}}})},
      {"a record of no kind", EncodeJournal(1, {{9, {"Saves"}}})},
  };
  const TreeSnapshot canary = SnapshotTree(canary_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    ASSERT_TRUE(WriteTreeFile(JournalPath(), c.journal));
    const TreeSnapshot planted = SnapshotTree(root_);
    StatusList results;
    const InstallerStatus status = Recover(results);
    EXPECT_EQ(status.level, 3);
    EXPECT_NE(status.message.find(kJournalName), ByteString::npos) << status.message.c_str();
    EXPECT_EQ(DescribeDifference(planted, SnapshotTree(root_)), "");
    EXPECT_EQ(DescribeDifference(canary, SnapshotTree(canary_)), "");
  }

  // A half-written journal with none under its own name: nothing began.
  // Nor did it when the commit's journal is whole but never took its name:
  // only its placeholders go.
  Fresh();
  ASSERT_TRUE(WriteTreeFile(JournalPath() + ".new", valid.substr(0, 20)));
  StatusList results;
  EXPECT_EQ(Recover(results).level, 0);
  EXPECT_EQ(WhichTree(), "old");
  ASSERT_TRUE(WriteTreeFile(root_ + "/Game.exe.temp", "new game"));
  ASSERT_TRUE(WriteTreeFile(JournalPath() + ".new",
                            EncodeJournal(2, {{1, {"Game.exe.temp", "Game.exe", "Game.exe.Trash"}},
                                              {2, {"Game.exe.Trash"}},
                                              {4, {"Game.exe.temp"}}})));
  EXPECT_EQ(Recover(results).level, 0);
  EXPECT_EQ(WhichTree(), "old");
  EXPECT_TRUE(results.empty()) << Messages(results);
}

#if TESSARIL_OS_POSIX
// A valid journal whose paths run through a link inside the folder to a
// folder outside it: refused where the link stands, the outside untouched.
TEST_F(CommitJournalTest, AJournalPathThroughALinkIsNotFollowed) {
  for (uint8_t state : {uint8_t(1), uint8_t(2), uint8_t(3)}) {
    SCOPED_TRACE(int(state));
    Fresh();
    ASSERT_EQ(symlink(canary_.c_str(), (root_ + "/Out").c_str()), 0);
    ASSERT_TRUE(WriteTreeFile(JournalPath(), EncodeJournal(state, {{1, {"Out\\Sub", "Out\\Moved", ""}},
                                                                   {2, {"Out\\precious.txt"}},
                                                                   {4, {"Out\\Sub"}}})));
    const TreeSnapshot canary = SnapshotTree(canary_);
    StatusList results;
    (void)Recover(results);
    EXPECT_EQ(DescribeDifference(canary, SnapshotTree(canary_)), "");
    ASSERT_EQ(unlink((root_ + "/Out").c_str()), 0);
  }
}
#endif

// What a killed install left (its placeholders, below new folders too)
// makes the next install's temporary names no longer: the deep tree that
// fits the limit with ".temp" names fits it again, and the error of one
// that does not names its path in words.
TEST_F(CommitJournalTest, LeftoversNeverLengthenTheNextInstallsNames) {
  Fresh();
  // A file whose on-disk path, below its new folder's "Deep.temp", is as
  // long as the limit allows.
  const size_t fixed = JournalStepPath(root_, "").size() + std::strlen("\\Deep.temp\\");
  const std::string deep = "Deep/" + std::string(ConflictManager::kMaxPathLength - fixed, 'f');
  InstallScript script{FileStep(deep, "deep")};
  ASSERT_TRUE(PlanJournaledInstall(manager_, root_, script));
  StatusList results;
  manager_.CreateAllPasses(results);
  ASSERT_TRUE(results.empty()) << Messages(results);
  ASSERT_TRUE(WriteTreeFile(manager_.GetDiskPath(1, JournalStepPath(root_, deep)).c_str(), "deep"));
  manager_.Clear();  // killed while executing: "Deep.temp" and the journal stay

  // Without the recovery the leftover pushes the path over the limit.
  ConflictResolution replace;
  replace.value = ConflictResolution::kReplace;
  ConflictManager other;
  const InstallerStatus blocked = other.AddFile(1, JournalStepPath(root_, deep), nullptr, replace, false);
  ASSERT_EQ(blocked.level, 3);
  EXPECT_NE(blocked.message.find(ToDisplayText(JournalStepPath(root_, deep))), ByteString::npos)
      << blocked.message.c_str();
  EXPECT_NE(blocked.message.find("characters long"), ByteString::npos) << blocked.message.c_str();
  other.Clear();

  EXPECT_EQ(Recover(results).level, 0);
  EXPECT_EQ(WhichTree(), "old");
  ASSERT_TRUE(PlanJournaledInstall(manager_, root_, script));
  EXPECT_TRUE(RunJournaledInstall(manager_, root_, script, results)) << Messages(results);
}

}  // namespace
