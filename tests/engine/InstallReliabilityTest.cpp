// The install's file transaction under failure: a small install (new files,
// a replaced file, a replaced read-only file, a new folder tree, a deleted
// file and folder, a file rewritten by a second pass) run once for every
// file-layer call failing in turn, once for every stop between its steps, and
// once for every power-loss point of its commit.
//
// After a failed or stopped run the tree is byte for byte what it was; after
// a run that went through it is the tree a clean run leaves. After a power
// loss every file survives under its own, its temporary or its trash name,
// and a file under its own name holds either its old bytes or its complete
// new ones.
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "CrashLayer.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "InstallHarness.h"

namespace {

using namespace TestSupport;

// The retries' clocks: a patient one (every retry is made at once, as a
// failure that passes would let it) and a hasty one (an hour per reading: a
// failed move or deletion gives up at once).
uint32_t PatientTick() { return 0; }
uint32_t HastyTick() {
  static uint32_t now = 0;
  return now += 3600000;
}
void NoSleep(uint32_t) {}
void UseClock(uint32_t (*tick)()) {
  const ConflictManager::RetryHooks hooks{tick, NoSleep};
  ConflictManager::SetRetryHooks(&hooks);
}

const Tree kBefore{
    {"Game/Game.exe", false, "old game"},
    {"Game/readme.txt", false, "old readme", true},
    {"Game/old.dll", false, "obsolete"},
    {"Game/OldMaps/m1.map", false, "map one"},
    {"Game/OldMaps/Deep/m2.map", false, "map two"},
    {"Game/Saves/slot1.sav", false, "the user's save"},
    {"Game/Data/keep.dat", false, "kept"},
};

// The read-only file is replaced by an optional registration: its refusal
// becomes a warning and the install goes on.
const InstallScript kScript{
    FileStep("Game/Game.exe", "new game"),
    FileStep("Game/readme.txt", "new readme", 1, true),
    FileStep("Game/Data/new.dat", "new data"),
    FileStep("Game/Maps/Town/town.map", "town"),
    FileStep("Game/Maps/Town/Sub/cellar.map", "cellar"),
    ObjectStep(InstallStep::kAddFolder, "Game/Maps/Empty"),
    ObjectStep(InstallStep::kDeleteFile, "Game/old.dll"),
    ObjectStep(InstallStep::kDeleteFolder, "Game/OldMaps"),
    FileStep("Game/Data/new.dat", "new data, second pass", 2),
};

class InstallReliabilityTest : public testing::Test {
 protected:
  void SetUp() override {
    TestSupport::ResetEngineGlobals();
    UseClock(HastyTick);
    bool created = false;
    scratch_ = MakeScratchFolder("InstallReliabilityTest", &created);
    ASSERT_TRUE(created);
    root_ = scratch_ + "/tree";
    Fresh();
    before_ = SnapshotTree(root_);
    const InstallOutcome clean = RunScriptedInstall(manager_, root_, kScript);
    ASSERT_TRUE(clean.committed);
    after_ = SnapshotTree(root_);
    ASSERT_EQ(after_.count("Game/Maps/Town/Sub/cellar.map"), 1u);
    ASSERT_EQ(after_.count("Game/old.dll"), 0u);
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
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root_.c_str(), false));
    ASSERT_TRUE(BuildTree(root_, kBefore));
  }
  // "" when the tree is one of the two it may be. A committed install may
  // leave in their old state only what it reported (a deletion that failed
  // once the commit stood, a deletion planning found nothing to make, an
  // optional object) and everything below such a path.
  std::string CheckBeforeOrAfter(bool committed, const StatusList& results = StatusList()) const {
    const TreeSnapshot now = SnapshotTree(root_);
    if (!committed) {
      const std::string fromBefore = DescribeDifference(before_, now);
      return fromBefore.empty() ? "" : "not the old tree:\n" + fromBefore;
    }
    const ByteString base = ToWindowsPath(root_.c_str());
    auto reported = [&](const std::string& relative) {
      for (std::string path = relative; !path.empty(); path = path.substr(0, path.find_last_of('/') == std::string::npos
                                                                                 ? 0
                                                                                 : path.find_last_of('/'))) {
        for (const InstallStep& step : kScript) {
          if (step.optional && step.path == path) return true;
        }
        // The path as the messages show it.
        const ByteString shown = ToDisplayText(base + "\\" + ToWindowsPath(path.c_str()));
        for (const InstallerStatus& status : results) {
          const size_t at = status.message.find(shown);
          if (at == ByteString::npos) continue;
          const char next = status.message[at + shown.size()];
          if (next != kDisplaySeparator && !isalnum(static_cast<unsigned char>(next)) && next != '.') return true;
          if (status.message.compare(at + shown.size(), 7, "Missing") == 0) return true;
        }
      }
      return false;
    };
    std::string problems;
    std::set<std::string> paths;
    for (const auto& entry : after_) paths.insert(entry.first);
    for (const auto& entry : now) paths.insert(entry.first);
    for (const std::string& path : paths) {
      auto state = [path](const TreeSnapshot& tree) {
        auto found = tree.find(path);
        return found == tree.end() ? std::string("none") : std::to_string(found->second.checksum) + (found->second.folder ? "/" : "") + (found->second.readOnly ? "r" : "");
      };
      if (state(now) == state(after_)) continue;
      if (state(now) == state(before_) && reported(path)) continue;
      problems += path + ": " + state(now) + " instead of " + state(after_) + "\n";
    }
    return problems.empty() ? "" : "not the new tree:\n" + problems;
  }

  std::string scratch_;
  std::string root_;
  ConflictManager manager_;
  TreeSnapshot before_;
  TreeSnapshot after_;
};

// Twice: with patient retries every call fails in turn; with hasty ones
// (each failed move or deletion final, so the rollbacks run) the calls of the
// commit do, the earlier ones retrying nothing. Both with the new files made
// durable by a flush of their volume, where the system has one, and by a
// flush of each.
TEST_F(InstallReliabilityTest, EveryFailingFileCallLeavesTheOldOrTheNewTree) {
  FaultLayer faults;
  faults.PushOnDefault();
  // Every call but Close: an injected Close failure leaves the handle open,
  // which no real close does (and Windows then keeps the file from being
  // deleted).
  const uint32_t mask = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose);
  for (const bool eachFile : {false, true}) {
    SCOPED_TRACE(eachFile ? "each file flushed" : "volumes flushed");
    if (!eachFile && !Tessaril::File::CanFlushVolumes()) continue;  // the same run as the other
    std::unique_ptr<FaultLayer> perFile;  // on top: every flush of volumes refused
    if (eachFile) {
      perFile.reset(new FaultLayer);
      perFile->PushOnDefault();
      perFile->Arm(RefuseVolumeFlushes());
    }
    Fresh();
    FaultPlan counting;
    counting.slotMask = mask;
    counting.failAt = kFaultLoopLimit;
    faults.Arm(counting);
    uint32_t beforeCommit = 0;
    ASSERT_TRUE(RunScriptedInstall(manager_, root_, kScript, InstallStop::None,
                                   [&] { beforeCommit = faults.CountedCalls(); })
                    .committed);
    faults.Disarm();
    for (auto tick : {PatientTick, HastyTick}) {
      SCOPED_TRACE(tick == PatientTick ? "patient retries" : "hasty retries");
      UseClock(tick);
      const uint32_t first = tick == PatientTick ? 0 : beforeCommit;
      uint32_t committedRuns = 0;
      const uint32_t faulted = ForEachFaultPoint(
          [&](uint32_t n) {
            faults.Disarm();
            Fresh();
            FaultPlan plan;
            plan.slotMask = mask;
            plan.failAt = first + n;
            faults.Arm(plan);
            const InstallOutcome outcome = RunScriptedInstall(manager_, root_, kScript);
            faults.Disarm();
            if (outcome.committed) ++committedRuns;
            EXPECT_EQ(CheckBeforeOrAfter(outcome.committed, outcome.results), "") << "results:\n" << [&] {
              std::string all;
              for (const InstallerStatus& status : outcome.results) all += std::string(status.message.c_str()) + "\n";
              return all;
            }();
            return faults.Failures() > 0;
          },
          [](const FaultRun&) {});
      // With a volume's flush the new files' flushes are one call.
      EXPECT_GT(faulted, eachFile ? 50u : 40u);
      std::cout << faulted << " file calls failed in turn from call " << first + 1 << "; " << committedRuns
                << " runs still committed\n";
    }
  }
}

TEST_F(InstallReliabilityTest, AStopBetweenTheStepsLeavesTheOldTree) {
  for (InstallStop stop : {InstallStop::AfterPlanning, InstallStop::AfterPlaceholders, InstallStop::AfterWriting}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Fresh();
    const InstallOutcome outcome = RunScriptedInstall(manager_, root_, kScript, stop);
    EXPECT_FALSE(outcome.committed);
    EXPECT_EQ(CheckBeforeOrAfter(false), "");
  }
}

// A power loss at every write, flush, move and deletion from the writers'
// first byte to the end of the commit. Nothing runs after it: the disk is
// what the loss left.
TEST_F(InstallReliabilityTest, APowerLossAnywhereInTheCommitLosesNoFile) {
  CrashLayer crash;
  crash.PushOnDefault();
  const ByteString base = ToWindowsPath(root_.c_str());
  auto keyOf = [&](const std::string& relative) {
    return ConflictManager::NormalizePath(base + "\\" + ToWindowsPath(relative.c_str()));
  };
  // The bytes a path may hold at each moment.
  std::map<std::string, std::set<std::string>> allowed;  // own path -> old and new bytes
  std::set<std::string> deleted;                         // planned deletions (whole subtrees included)
  for (const TreeItem& item : kBefore) {
    if (!item.folder) allowed[item.path].insert(item.bytes);
  }
  for (const InstallStep& step : kScript) {
    if (step.kind == InstallStep::kAddFile) allowed[step.path].insert(step.bytes);
  }
  for (const char* gone : {"Game/old.dll", "Game/OldMaps/m1.map", "Game/OldMaps/Deep/m2.map"}) deleted.insert(gone);

  std::ostringstream table;
  for (uint32_t point = 1;; ++point) {
    SCOPED_TRACE(point);
    for (CrashMode mode : {CrashMode::Drop, CrashMode::Keep}) {
      Fresh();
      StatusList results;
      for (const InstallStep& step : kScript) {
        ConflictResolution conflict;
        conflict.value = step.conflict;
        const ByteString key = keyOf(step.path);
        switch (step.kind) {
          case InstallStep::kAddFile:
            (void)manager_.AddFile(step.pass, key, nullptr, conflict, step.optional);
            break;
          case InstallStep::kAddFolder:
            (void)manager_.AddFolder(step.pass, key, nullptr, conflict, false, true);
            break;
          case InstallStep::kDeleteFile:
            (void)manager_.DeleteFile(step.pass, key);
            break;
          case InstallStep::kDeleteFolder:
            (void)manager_.DeleteFolder(step.pass, key);
            break;
        }
      }
      manager_.CreateAllPasses(results);
      ASSERT_TRUE(results.empty());
      // Watch every old file and every placeholder.
      std::vector<std::string> watched;
      for (const TreeItem& item : kBefore) {
        if (!item.folder) watched.push_back(keyOf(item.path).c_str());
      }
      for (const InstallStep& step : kScript) {
        if (step.kind == InstallStep::kAddFile) watched.push_back(manager_.GetDiskPath(step.pass, keyOf(step.path)).c_str());
      }
      crash.Arm(watched, point, mode);
      for (const InstallStep& step : kScript) {
        if (step.kind != InstallStep::kAddFile) continue;
        (void)WriteTreeFile(manager_.GetDiskPath(step.pass, keyOf(step.path)).c_str(), step.bytes);
      }
      const bool committed = manager_.ResolveConflicts(results);
      const int32_t slot = crash.CrashSlot();
      const std::string where = crash.CrashPath();
      const std::string whereTo = crash.CrashTarget();
      if (!crash.Finish()) {
        // Past the last point: the run went through.
        ASSERT_TRUE(committed);
        EXPECT_EQ(CheckBeforeOrAfter(true), "");
        if (mode == CrashMode::Keep) {
          std::cout << "crash points of the commit (" << point - 1 << "):\n" << table.str();
          return;
        }
        continue;
      }
      // Every file: under its own name with old or complete new bytes, or
      // (old bytes) under a trash name, (new bytes) under a temporary one.
      const TreeSnapshot now = SnapshotTree(root_);
      std::map<std::string, std::set<uint64_t>> found;  // own path -> checksums found under any of its names
      uint32_t own = 0, temp = 0, trash = 0;
      for (const auto& entry : now) {
        if (entry.second.folder) continue;
        std::string path = entry.first;
        std::string ownPath = path;
        // Strip the scratch suffixes of the last component and of folders.
        auto strip = [](std::string text, const std::string& word) {
          size_t at;
          while ((at = text.find(word)) != std::string::npos) {
            size_t start = at;
            // ".%08x" before the word
            if (start >= 9 && text[start - 9] == '.') {
              bool hex = true;
              for (size_t i = start - 8; i < start; ++i) hex = hex && isxdigit(static_cast<unsigned char>(text[i]));
              if (hex) start -= 9;
            }
            text.erase(start, at + word.size() - start);
          }
          return text;
        };
        ownPath = strip(strip(ownPath, ".Trash"), ".temp");
        if (ownPath != path) {
          (path.find(".Trash") != std::string::npos ? trash : temp) += 1;
        } else {
          ++own;
        }
        const auto bytes = allowed.find(ownPath);
        ASSERT_NE(bytes, allowed.end()) << "a file the install never had: " << path;
        found[ownPath].insert(entry.second.checksum);
        if (ownPath == path) {
          bool known = false;
          for (const std::string& b : bytes->second) known = known || Checksum(b) == entry.second.checksum;
          EXPECT_TRUE(known) << path << " holds bytes that are neither old nor new";
        }
      }
      for (const TreeItem& item : kBefore) {
        if (item.folder || deleted.count(item.path)) continue;
        // The old bytes, or the install's complete new ones, survive.
        const std::set<uint64_t>& sums = found[item.path];
        bool survives = sums.count(Checksum(item.bytes)) != 0;
        for (const InstallStep& step : kScript) {
          if (step.path == item.path && now.count(item.path) && now.at(item.path).checksum == Checksum(step.bytes)) {
            survives = true;
          }
        }
        EXPECT_TRUE(survives) << item.path << " is lost at crash point " << point;
      }
      if (mode == CrashMode::Keep) {
        const char* what = slot == Tessaril::File::kSlotWrite || slot == Tessaril::File::kSlotWriteAt ? "write"
                           : slot == Tessaril::File::kSlotFlush                                       ? "flush"
                           : slot == Tessaril::File::kSlotFlushVolumes                                ? "volume flush"
                           : slot == Tessaril::File::kSlotMove                                        ? "move"
                           : slot == Tessaril::File::kSlotDelete                                      ? "delete"
                                                                                                       : "other";
        auto relative = [this](const std::string& path) {
          return path.size() > root_.size() ? path.substr(root_.size() + 1) : path;
        };
        table << "  " << point << ": " << what << " " << relative(where);
        if (!whereTo.empty()) table << " to " << relative(whereTo);
        table << ": " << own << " files under own names, " << temp << " temporary, " << trash << " trash\n";
      }
    }
  }
}

}  // namespace
