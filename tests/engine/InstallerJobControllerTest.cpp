// The install job controller: its pools and routing, the queue marks, the
// reuse of its pools, and an install that goes on after a job error in a
// nonfatal block.
#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerJobs.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "WaitUntil.h"
#include "EngineGlobals.h"

namespace {

using Tessaril::Jobs::MakeJobType;
using Tessaril::Jobs::RefPtr;

// A job of any type whose step is the test's.
class ScriptJob : public InstallerJob {
 public:
  ScriptJob(uint32_t type, std::function<bool(ScriptJob&)> body) : InstallerJob(0, 7), type_(type), body_(body) {}
  bool ExecuteStep() override { return body_ ? body_(*this) : true; }
  uint32_t GetJobType() const override { return type_; }

 private:
  uint32_t type_;
  std::function<bool(ScriptJob&)> body_;
};

// Records the size of every pool the controller makes.
class CountingController : public InstallerJobController {
 public:
  Tessaril::Jobs::WorkerPool* CreateWorkerPool(int32_t threadCount) override {
    sizes.push_back(threadCount);
    return InstallerJobController::CreateWorkerPool(threadCount);
  }
  std::vector<int32_t> sizes;
};

TEST(InstallerJobController, PoolsFollowTheCoresAndAreMadeOnce) {
  const struct {
    int32_t cores;
    int32_t transform;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {16, 14}};
  for (const auto& c : cases) EXPECT_EQ(InstallerJobController::TransformThreadCount(c.cores), c.transform) << c.cores;

  CountingController jobs;
  EXPECT_FALSE(jobs.IsInitialized());
  ASSERT_TRUE(jobs.Initialize(8));
  EXPECT_EQ(jobs.sizes, (std::vector<int32_t>{1, 6, 1}));
  EXPECT_EQ(jobs.GetPoolCount(), 3);
  EXPECT_EQ(jobs.GetReadPool(), 0);
  EXPECT_EQ(jobs.GetTransformPool(), 1);
  EXPECT_EQ(jobs.GetWritePool(), 2);

  // A second install: no new pools, and the pools a cancel stopped run again.
  jobs.CancelAndWait();
  ASSERT_TRUE(jobs.Initialize(8));
  EXPECT_EQ(jobs.sizes.size(), 3u);
  std::atomic<bool> ran{false};
  ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("dcmp"), [&ran](ScriptJob&) {
    ran = true;
    return true;
  }))));
  while (jobs.Update()) jobs.WaitForActivity(1000);
  EXPECT_TRUE(ran);

  // The install thread queues files between its passes: a free thread takes
  // a submitted job without waiting for the next pass.
  std::atomic<bool> read{false};
  ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("read"), [&read](ScriptJob&) {
    read = true;
    return true;
  }))));
  EXPECT_TRUE(TestSupport::WaitUntil([&read] { return read.load(); })) << "the read thread waited for an Update";
  while (jobs.Update()) jobs.WaitForActivity(1000);
}

TEST(InstallerJobController, EveryTypeReachesItsPool) {
  const struct {
    const char* type;
    int32_t pool;
  } routes[] = {
      {"read", 0}, {"dcmp", 1}, {"cmpr", 1}, {"psup", 1}, {"ptch", 1}, {"ogwa", 1}, {"blke", 1}, {"mird", 2},
      {"writ", 2}, {"zwrt", 2}, {"psst", 2}, {"locf", 2},
      {"cppt", 2},  // writes into the target: beside the write jobs, never with them
      {"zzzz", 0},  // no route: the read pool
  };
  InstallerJobController jobs;
  ASSERT_TRUE(jobs.Initialize(4));
  jobs.SetDispatchOnSubmit(false);  // the jobs stay in the queues, which show the routes
  for (const auto& r : routes) {
    SCOPED_TRACE(r.type);
    const char code[5] = {r.type[0], r.type[1], r.type[2], r.type[3], 0};
    ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType(code), nullptr))));
    // Not pumped yet: the job waits in its pool's queue.
    for (int32_t pool = 0; pool < 3; ++pool) EXPECT_EQ(jobs.GetPendingCount(pool), pool == r.pool ? 1 : 0);
    EXPECT_EQ(jobs.GetPendingJobCount(), 1);
    jobs.CancelAll();
    jobs.ResumeAll();
  }
}

TEST(InstallerJobController, QueueLimitsAreCheckedAndTheMarksReadTheLongestQueue) {
  InstallerJobController jobs;
  EXPECT_EQ(jobs.GetLowWaterMark(), 0);
  EXPECT_EQ(jobs.GetHighWaterMark(), 0);
  const struct {
    int32_t low, high;
    bool accepted;
  } cases[] = {{50, 200, true}, {50, 20, false}, {-1, 200, false}, {5, -1, false}, {7, 7, true}, {0, 0, true}};
  int32_t low = 0, high = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.low << ", " << c.high);
    EXPECT_EQ(jobs.SetQueueLimits(c.low, c.high), c.accepted);
    if (c.accepted) low = c.low, high = c.high;
    EXPECT_EQ(jobs.GetLowWaterMark(), low);
    EXPECT_EQ(jobs.GetHighWaterMark(), high);
  }

  ASSERT_TRUE(jobs.Initialize(4));
  jobs.SetDispatchOnSubmit(false);  // the jobs stay queued for the marks to read
  ASSERT_TRUE(jobs.SetQueueLimits(1, 2));
  EXPECT_TRUE(jobs.IsBelowLowWaterMark());
  EXPECT_FALSE(jobs.IsAboveHighWaterMark());
  for (const char* type : {"dcmp", "dcmp", "read", "dcmp", "writ"}) {
    const char code[5] = {type[0], type[1], type[2], type[3], 0};
    ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType(code), nullptr))));
  }
  // Three waiting for the transform pool, one each for the others.
  EXPECT_EQ(jobs.GetPendingJobCount(), 3);
  EXPECT_TRUE(jobs.IsAboveHighWaterMark());
  EXPECT_FALSE(jobs.IsBelowLowWaterMark());
  jobs.CancelAll();
  EXPECT_EQ(jobs.GetPendingJobCount(), 0);
  EXPECT_TRUE(jobs.IsBelowLowWaterMark());
}

TEST(InstallerJobController, ACopyAndPatchJobWaitsForTheWriteThread) {
  InstallerJobController jobs;
  ASSERT_TRUE(jobs.Initialize(4));
  std::atomic<bool> writing{false}, release{false}, copied{false}, overlapped{false};
  ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("writ"), [&](ScriptJob&) {
    writing = true;
    const bool released = TestSupport::WaitUntil([&] { return release.load(); });
    writing = false;
    return released;
  }))));
  jobs.Update();
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return writing.load(); }));
  ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("cppt"), [&](ScriptJob&) {
    overlapped = writing.load();
    copied = true;
    return true;
  }))));
  jobs.Update();
  // The write thread is busy: the copy waits for it rather than running on
  // another thread beside the write.
  EXPECT_EQ(jobs.GetPendingCount(InstallerJobController::kWritePool), 1);
  release = true;
  while (jobs.Update()) jobs.WaitForActivity(1000);
  EXPECT_TRUE(copied);
  EXPECT_FALSE(overlapped);
}

// An operation of the executing phase whose step is the test's.
class StepOp : public FileOperation {
 public:
  StepOp(int32_t flags, std::function<void()> step) : flags_(flags), step_(std::move(step)) {}
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return InstallerStatus(); }
  InstallerStatus ConflictCheck() override { return InstallerStatus(); }
  InstallerStatus Preflight() override { return InstallerStatus(); }
  InstallerStatus Execute() override {
    ++executed;
    if (step_) step_();
    return InstallerStatus();
  }
  InstallerStatus Postflight() override { return InstallerStatus(); }
  int32_t GetExecutionFlags() const override { return flags_; }
  int32_t executed = 0;

 private:
  int32_t flags_;
  std::function<void()> step_;
};

class InstallerJobControllerInstall : public testing::Test {
 protected:
  void SetUp() override {
    ClearCommandLine();
    TestSupport::ResetEngineGlobals();
    ASSERT_TRUE(GetInstallerState().GetJobController().Initialize(4));
    ASSERT_TRUE(GetInstallerState().GetJobController().SetQueueLimits(50, 200));
  }
  void TearDown() override {
    GetInstallerState().GetJobController().CancelAndWait();
    GetInstallerState().GetJobController().ResumeAll();
    TestSupport::ResetEngineGlobals();
  }
};

// A job error inside a nonfatal block is only a notice: the jobs queued
// after it must still run, although the wait that found the error stopped
// the pools.
TEST_F(InstallerJobControllerInstall, AJobErrorInANonfatalBlockLeavesThePoolsRunning) {
  InstallerJobController& jobs = GetInstallerState().GetJobController();
  std::atomic<bool> laterJobRan{false};
  bool laterJobRanInTime = false;
  FileOperationList list;
  auto* failing = new StepOp(1, [&jobs] {
    ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("dcmp"), [](ScriptJob& job) {
      job.ReportFailure(InstallerStatus::Error("the file is damaged"));
      return false;
    }))));
  });
  auto* waiting = new StepOp(FileOperation::kWaitBefore, nullptr);
  auto* later = new StepOp(1, [&] {
    ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("writ"), [&laterJobRan](ScriptJob&) {
      laterJobRan = true;
      return true;
    }))));
    laterJobRanInTime = TestSupport::WaitUntil([&] {
      jobs.Update();
      return laterJobRan.load();
    });
    if (!laterJobRanInTime) jobs.CancelAll();  // so that the phase's last wait ends
  });
  list.Add(std::unique_ptr<FileOperation>(failing));
  list.Add(std::unique_ptr<FileOperation>(waiting));
  list.Add(std::unique_ptr<FileOperation>(later));
  GetInstallerState().EnterNonfatal();
  FileOperationList::Errors errors;
  EXPECT_TRUE(list.Execute(errors));
  GetInstallerState().LeaveNonfatal();
  EXPECT_EQ(waiting->executed, 0);  // the wait before it found the error
  EXPECT_EQ(later->executed, 1);
  EXPECT_TRUE(laterJobRanInTime);
  EXPECT_TRUE(errors.empty());  // a notice, not an error
}

}  // namespace

namespace {

// The wait of a repack that queued too far ahead returns once the longest
// queue is down to the low mark, while jobs still run.
TEST_F(InstallerJobControllerInstall, TheWaitAtTheLowMarkReturnsWhileJobsStillRun) {
  InstallerJobController& jobs = GetInstallerState().GetJobController();
  ASSERT_TRUE(jobs.SetQueueLimits(1, 2));
  std::atomic<bool> started{false}, release{false};
  ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("read"), [&](ScriptJob&) {
    started = true;
    return TestSupport::WaitUntil([&] { return release.load(); });
  }))));
  jobs.Update();
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return started.load(); }));
  // One job waits behind the running one: at the low mark.
  ASSERT_TRUE(jobs.SubmitJob(RefPtr<ScriptJob>(new ScriptJob(MakeJobType("read"), nullptr))));
  EXPECT_EQ(jobs.GetPendingJobCount(), 1);
  const InstallerStatus status = WaitForJobs(true);  // returns at once
  EXPECT_EQ(status.level, 0);
  EXPECT_FALSE(release.load());
  EXPECT_TRUE(jobs.Update());  // work remains
  release = true;
  EXPECT_EQ(WaitForJobs(false).level, 0);
  EXPECT_EQ(jobs.GetPendingJobCount(), 0);
}

}  // namespace
