// The phase runner over scripted operations: the result rules, the waits for
// jobs around Execute, cancel requests, `cancelAt` and the weights of the
// disk-space phase.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "Controller/InstallerEngine.h"
#include "Engine/CommandLine.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "Engine/SymbolTable.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"

namespace {

// Shared by all operations, so the order across them can be checked. SetUp empties it, and tests
// that run Execute in rounds empty it again for each round.
std::vector<std::string> gCalls;  // "name.Phase" of every phase method run

// An operation whose every phase returns the status it was given.
class ScriptedOp : public FileOperation {
 public:
  explicit ScriptedOp(std::string name, InstallerStatus result = InstallerStatus())
      : name_(std::move(name)), result_(std::move(result)) {}

  InstallerStatus Validate() override { return Run("Validate"); }
  // The weight and size are stored before the scripted result is returned, so an operation that
  // fails here has already replaced its divided weight with the raw one.
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override {
    SetDurationWeight(weight);
    SetDiskSize(diskSize);
    return Run("DiskSpace");
  }
  InstallerStatus ConflictCheck() override { return Run("ConflictCheck"); }
  InstallerStatus Preflight() override { return Run("Preflight"); }
  // The hook runs before the call is recorded. An operation the runner skips leaves neither the
  // hook's effect nor an entry in gCalls.
  InstallerStatus Execute() override {
    if (onExecute) onExecute();
    return Run("Execute");
  }
  InstallerStatus Postflight() override { return Run("Postflight"); }
  int32_t GetExecutionFlags() const override { return flags; }

  float weight = 0;
  uint64_t diskSize = 0;
  int32_t flags = kWaitBefore;
  std::function<void()> onExecute;  // before the result is returned

 private:
  // Hands out a copy of the same status in each phase, so an operation scripted to fail does so in
  // Validate as well as in Execute.
  InstallerStatus Run(const char* phase) {
    gCalls.push_back(name_ + "." + phase);
    return result_;
  }
  std::string name_;
  InstallerStatus result_;
};

class PhaseRunnerTest : public testing::Test {
 protected:
  // The state, log and localization are globals that outlive a test. With no localized strings
  // loaded, expected texts show bare keys such as "<InstallCanceled>".
  void SetUp() override {
    ClearCommandLine();
    TestSupport::ResetEngineGlobals();
    GetInstallerLocalization().Clear();
    gCalls.clear();
  }
  void TearDown() override {
    ClearCommandLine();
    TestSupport::ResetEngineGlobals();
  }

  // The list takes ownership. The returned reference lets a test set weight, flags or hooks after
  // adding, and must not be used once list_ is cleared.
  ScriptedOp& Add(const char* name, InstallerStatus result = InstallerStatus()) {
    auto* op = new ScriptedOp(name, std::move(result));
    list_.Add(std::unique_ptr<FileOperation>(op));
    return *op;
  }
  // Calls of one phase, without the phase's name.
  static std::vector<std::string> Calls(const std::string& phase) {
    // Matches on the end of each entry: "a.Preflight" has 11 characters and "Preflight" 9, so 11 -
    // 9 - 1 leaves the name "a". The strict size test keeps that subtraction from wrapping below
    // zero.
    std::vector<std::string> names;
    for (const std::string& call : gCalls)
      if (call.size() > phase.size() && call.compare(call.size() - phase.size(), phase.size(), phase) == 0)
        names.push_back(call.substr(0, call.size() - phase.size() - 1));
    return names;
  }

  FileOperationList list_;
  FileOperationList::Errors errors_;
};

TEST_F(PhaseRunnerTest, EmptyListRunsEveryPhaseAndEndsEachOne) {
  for (int32_t phase = kPhaseValidate; phase <= kPhasePostflight; ++phase) {
    // A channel and a path are set before each phase, so the checks after it prove that the phase
    // cleaned up and did not merely find empty state.
    ASSERT_EQ(GetInstallerState().PushArchive(4, HZArchive()).level, 0);
    GetInstallerState().SetPath(InstallerState::kTargetPath, "t");
    EXPECT_TRUE(RunInstallPhase(phase, list_, errors_));
    EXPECT_EQ(GetInstallerState().GetTopChannel(), InstallerState::kNoChannel);
    EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kTargetPath), "");
  }
  EXPECT_TRUE(errors_.empty());
  EXPECT_EQ(list_.GetTotalDiskSpace(), 0u);
  EXPECT_TRUE(GetInstallLog().IsEmpty());
}

TEST_F(PhaseRunnerTest, WarningIsListedAndLoggedAndTheNextOperationRuns) {
  Add("a", InstallerStatus::Warning("careful"));
  Add("b");
  EXPECT_TRUE(list_.Preflight(errors_));
  EXPECT_EQ(Calls("Preflight"), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].message, "careful");
  EXPECT_FALSE(GetInstallLog().IsEmpty());
  EXPECT_EQ(GetProgressModel().GetDepth(), 1u);  // every pushed range popped
}

// An error between the nonfatal marks is a notice in "executing" and stops
// every other phase.
TEST_F(PhaseRunnerTest, NonfatalLowersErrorsInExecutingOnly) {
  // The marks are set by Execute hooks alone, so the later Validate run over the same list has no
  // nonfatal section around "failing".
  Add("begin").onExecute = [] { GetInstallerState().EnterNonfatal(); };
  Add("failing", InstallerStatus::ErrorWithAction("broke", Action(kActionFile, "f")));
  Add("end").onExecute = [] { GetInstallerState().LeaveNonfatal(); };
  Add("after");

  EXPECT_TRUE(list_.Execute(errors_));
  EXPECT_EQ(Calls("Execute"), (std::vector<std::string>{"begin", "failing", "end", "after"}));
  EXPECT_TRUE(errors_.empty());

  // Without the marks the error keeps level 3, and neither "end" nor "after" is reached.
  EXPECT_FALSE(list_.Validate(errors_));
  EXPECT_EQ(Calls("Validate"), (std::vector<std::string>{"begin", "failing"}));
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].level, 3);
  EXPECT_EQ(errors_[0].action.code, kActionFile);
  EXPECT_TRUE(Headless::Controller::Get().IsCancelRequested());  // the stop path
}

// Calls the result check directly, one row per mix of status, nonfatal section and cancel request.
// A cancel request outranks a warning and turns it into level 4, while a result that is already
// Stopped keeps its own message.
TEST_F(PhaseRunnerTest, ResultCheckTable) {
  const struct {
    InstallerStatus status;
    bool nonfatal;
    bool cancel;
    bool ok;
    int32_t level;
    size_t listed;
    const char* logged;  // the log file's line, "" for none
  } cases[] = {
      {InstallerStatus(), false, false, true, 0, 0, ""},
      {InstallerStatus::Notice("n"), false, false, true, 1, 0, "n"},
      {InstallerStatus::Warning("w"), false, false, true, 2, 1, "<Warning>: w"},
      {InstallerStatus::Error("e"), false, false, false, 3, 1, "<Error>: e"},
      {InstallerStatus::Error("e"), true, false, true, 1, 0, "e"},
      {InstallerStatus::Stopped("s"), false, false, false, 4, 0, "s"},
      {InstallerStatus(), false, true, false, 4, 0, "<InstallCanceled>"},
      {InstallerStatus::Warning("w"), false, true, false, 4, 0, "<InstallCanceled>"},
      {InstallerStatus::Stopped("s"), false, true, false, 4, 0, "s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.status.message.c_str()) + std::to_string(c.nonfatal) + std::to_string(c.cancel));
    Headless::Controller::Get().Reset();
    GetInstallLog().Clear();
    if (c.cancel) Headless::Controller::Get().RequestCancel();
    // Paired with LeaveNonfatal below; a section left open would lower the errors of later rows.
    if (c.nonfatal) GetInstallerState().EnterNonfatal();
    InstallerStatus status = c.status;
    FileOperationList::Errors errors;
    bool mark = false;
    EXPECT_EQ(FileOperationList::CheckOperationResult(status, "executing", nullptr, errors, mark), c.ok);
    EXPECT_EQ(status.level, c.level);
    EXPECT_EQ(errors.size(), c.listed);
    // The mark records that a cancel request replaced the result. Warning "w" with a cancel sets
    // it; Stopped "s" with a cancel was level 4 already and leaves it false.
    EXPECT_EQ(mark, c.cancel && c.status.level != 4);
    EXPECT_EQ(GetInstallLog().IsEmpty(), c.logged[0] == 0);
    if (c.nonfatal) GetInstallerState().LeaveNonfatal();
    // Once the mark is set, every later result stops the phase.
    if (mark) {
      InstallerStatus later;
      EXPECT_FALSE(FileOperationList::CheckOperationResult(later, "executing", nullptr, errors, mark));
    }
  }
}

TEST_F(PhaseRunnerTest, CancelTurnsASuccessIntoInstallCanceled) {
  // The request arrives while "a" is still running, so "a" finishes and is recorded, and "b" never
  // starts. The resulting stop is logged but not listed as an error.
  Add("a").onExecute = [] { Headless::Controller::Get().RequestCancel(); };
  Add("b");
  EXPECT_FALSE(list_.Execute(errors_));
  EXPECT_EQ(Calls("Execute"), std::vector<std::string>{"a"});
  EXPECT_TRUE(errors_.empty());
  EXPECT_FALSE(GetInstallLog().IsEmpty());
}

// A failed job found by the wait before Execute keeps the operation from
// running; an operation that queues its own jobs (no wait before) runs, and
// the wait after the last operation finds the failure.
TEST_F(PhaseRunnerTest, FailedJobBeforeExecuteSkipsTheOperation) {
  for (const int32_t flags : {int32_t(FileOperation::kWaitBefore), int32_t(1)}) {
    SCOPED_TRACE(flags);
    gCalls.clear();
    errors_.clear();
    // Drops the cancel request that the failed first round leaves behind, which would otherwise
    // stop the second round.
    Headless::Controller::Get().Reset();
    GetInstallerState().GetStatusQueue().Push(InstallerStatus::Error("job failed"));
    Add("a").flags = flags;
    EXPECT_FALSE(list_.Execute(errors_));
    // With the wait before, the queued error is found first and "a" has no call. Without it, "a"
    // runs once and the final wait reports the same single error.
    EXPECT_EQ(Calls("Execute").size(), flags == FileOperation::kWaitBefore ? 0u : 1u);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0].message, "job failed");
    EXPECT_EQ(GetInstallerState().GetStatusQueue().Size(), 0u);
    // Both rounds share the fixture's list; without this the second would run two operations.
    list_.Clear();
  }
}

TEST_F(PhaseRunnerTest, WaitAfterExecuteMergesTheJobsFailure) {
  // The warning is level 2 and the job's error level 3. One entry comes out, carrying the job's
  // message, and "b" does not run.
  ScriptedOp& a = Add("a", InstallerStatus::Warning("own warning"));
  a.flags = FileOperation::kWaitAfter;
  a.onExecute = [] { GetInstallerState().GetStatusQueue().Push(InstallerStatus::Error("job failed")); };
  Add("b");
  EXPECT_FALSE(list_.Execute(errors_));
  EXPECT_EQ(Calls("Execute"), std::vector<std::string>{"a"});
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].message, "job failed");
}

TEST_F(PhaseRunnerTest, CancelAtStopsExecutingOnceTheCursorReachesIt) {
  // Four equal weights move the cursor by 0.25 per operation, and the check comes after each one:
  // "50" stops after two, "0" after the first. "x" behaves like "0". "100" lets all four run but
  // still ends as canceled, because the cursor reaches 1.0.
  const struct {
    const char* option;
    size_t executed;
    bool result;
  } cases[] = {{"50", 2, false}, {"0", 1, false}, {"x", 1, false}, {"75", 3, false}, {"", 4, true}, {"100", 4, false}};
  for (int i = 0; i < 4; ++i) Add(std::to_string(i).c_str()).weight = 1;
  // Has to come before Execute: it divides the raw weights of 1 into the 0.25 shares the rows
  // count on.
  ASSERT_TRUE(list_.CalculateDiskSpaceAndInstallDuration(errors_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    gCalls.clear();
    Headless::Controller::Get().Reset();
    ClearCommandLine();
    // The empty row sets no option at all, which is the run that completes.
    if (c.option[0]) SetCommandLineOption(c.option, kOptionCancelAt);
    EXPECT_EQ(list_.Execute(errors_), c.result);
    EXPECT_EQ(Calls("Execute").size(), c.executed);
    EXPECT_EQ(Headless::Controller::Get().IsCancelRequested(), !c.result);
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(PhaseRunnerTest, DiskSpacePhaseSumsSizesAndNormalisesWeights) {
  ScriptedOp& a = Add("a");
  a.weight = 3;
  // This is 2 to the power 32, so a total kept in 32 bits would come out as 5.
  a.diskSize = 0x100000000ull;
  ScriptedOp& b = Add("b");
  b.weight = 1;
  b.diskSize = 5;
  Add("c");  // no weight, no size
  ASSERT_TRUE(list_.CalculateDiskSpaceAndInstallDuration(errors_));
  EXPECT_EQ(list_.GetTotalDiskSpace(), 0x100000005ull);
  // The weights add up to 3 + 1 + 0 = 4, giving 3/4, 1/4 and 0.
  EXPECT_FLOAT_EQ(list_.GetAt(0).GetDurationWeight(), 0.75f);
  EXPECT_FLOAT_EQ(list_.GetAt(1).GetDurationWeight(), 0.25f);
  EXPECT_EQ(list_.GetAt(2).GetDurationWeight(), 0.0f);

  // Preflight lays the operations side by side: op a ends at 0.75.
  EXPECT_TRUE(list_.Preflight(errors_));
  // The third operation has no weight, so the cursor is already at its end after "b".
  EXPECT_FLOAT_EQ(GetProgressModel().GetCursor(), 1.0f);

  // A failing phase keeps the earlier totals (the weights were set again by
  // the operations, but not divided).
  Add("d", InstallerStatus::Error("no"));
  EXPECT_FALSE(list_.CalculateDiskSpaceAndInstallDuration(errors_));
  EXPECT_EQ(list_.GetTotalDiskSpace(), 0x100000005ull);
  EXPECT_EQ(list_.GetAt(0).GetDurationWeight(), 3.0f);
}

// With a weight sum of zero, dividing would give 0/0, which is NaN and would spread into the
// progress cursor.
TEST_F(PhaseRunnerTest, NoWeightedOperationLeavesTheWeightsZero) {
  Add("a");
  Add("b");
  ASSERT_TRUE(list_.CalculateDiskSpaceAndInstallDuration(errors_));
  for (size_t i = 0; i < list_.GetCount(); ++i) {
    EXPECT_FALSE(std::isnan(list_.GetAt(i).GetDurationWeight()));
    EXPECT_EQ(list_.GetAt(i).GetDurationWeight(), 0.0f);
  }
  EXPECT_TRUE(list_.Execute(errors_));
  EXPECT_FALSE(std::isnan(GetProgressModel().GetCursor()));
}

}  // namespace
