// Behaviour of the jobs framework: graph checks, the hand-over of outputs and
// of failures down a chain, a join of a filled and a linked input, routing
// by job type, the one-job-per-thread dispatch of a pool, inline jobs,
// cancellation and the owner's wait (also for a thread that becomes free
// right after it was refused a job). Every test also checks that no job and
// no job data outlives it. The same file runs in the Win32 build (under Wine)
// and the POSIX build.
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "BlockedThread.h"
#include "GTest.h"
#include "WaitUntil.h"
#include "TestThread.h"
#include "Tessaril/Jobs.h"

using namespace Tessaril::Jobs;
using Tessaril::Lock::Event;
using TestSupport::TestThread;

namespace {

using TestSupport::kPatienceMs;  // only a lost wake-up or a hung job reaches it

constexpr uint32_t kRead = MakeJobType("read");
constexpr uint32_t kWrite = MakeJobType("writ");
constexpr uint32_t kDecompress = MakeJobType("dcmp");
constexpr uint32_t kTest = MakeJobType("test");

std::atomic<int> g_liveJobs{0};
std::atomic<int> g_liveData{0};

// The thread that pumps the controller in the test at hand.
thread_local bool t_pumping = false;

struct Payload : JobData {
  explicit Payload(int v) : value(v) { g_liveData.fetch_add(1); }
  ~Payload() override { g_liveData.fetch_sub(1); }
  int value;
};

class TestJob : public Job {
 public:
  TestJob(uint32_t type, int32_t inputs, bool succeed = true)
      : Job(inputs), type_(type), succeed_(succeed) {
    g_liveJobs.fetch_add(1);
  }
  ~TestJob() override { g_liveJobs.fetch_sub(1); }

  bool Run() override {
    runs.fetch_add(1);
    onPumpingThread = t_pumping;
    if (gate) Tessaril::Lock::EventWaitForever(gate);
    if (sleepMs) Tessaril::Thread::Sleep(sleepMs);
    if (check) check(*this);
    if (!succeed_) return false;
    Payload* output = new Payload(outputValue);
    produced = output;
    SetOutput(output);
    return true;
  }
  uint32_t GetJobType() const override { return type_; }

  std::atomic<int> runs{0};
  std::atomic<bool> onPumpingThread{false};
  std::atomic<JobData*> produced{nullptr};  // the output it made (identity only)
  Event* gate = nullptr;                    // when set, Run waits for it
  uint32_t sleepMs = 0;                     // when set, Run sleeps this long
  int outputValue = 0;
  std::function<void(TestJob&)> check;      // runs inside Run

 private:
  uint32_t type_;
  bool succeed_;
};

RefPtr<TestJob> NewJob(uint32_t type, int32_t inputs, bool succeed = true) {
  return RefPtr<TestJob>(new TestJob(type, inputs, succeed));
}

// Pumps until Update returns false; false when a wait timed out (a lost
// wake-up) instead of hanging.
bool Drain(JobController& controller) {
  t_pumping = true;
  bool ok = true;
  while (controller.Update())
    if (!controller.WaitForActivity(kPatienceMs)) {
      ok = false;
      break;
    }
  t_pumping = false;
  return ok;
}

// Jobs that each wait for a gate of their own and note the order they ran in.
struct GatedJobs {
  explicit GatedJobs(int count) : gates(new Event[count]), ranAs(count, -1) {
    for (int i = 0; i < count; ++i) {
      Tessaril::Lock::EventCreate(&gates[i]);
      jobs.push_back(NewJob(kTest, 0));
      jobs[i]->gate = &gates[i];
      jobs[i]->check = [this, i](TestJob&) { ranAs[i] = order.fetch_add(1); };
    }
  }
  std::unique_ptr<Event[]> gates;
  std::vector<RefPtr<TestJob>> jobs;
  std::atomic<int> order{0};
  std::vector<int> ranAs;
};

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_liveJobs = 0;
    g_liveData = 0;
  }
  void TearDown() override {
    EXPECT_EQ(g_liveJobs.load(), 0) << "a job outlived the test";
    EXPECT_EQ(g_liveData.load(), 0) << "job data outlived the test";
  }
};

// ---- jobs ----------------------------------------------------------------------------

TEST_F(JobsTest, JobTypeCodesPutTheFirstCharacterHighest) {
  EXPECT_EQ(MakeJobType("read"), 0x72656164u);
  EXPECT_EQ(MakeJobType("writ"), 0x77726974u);
  static_assert(MakeJobType("dcmp") == 0x64636D70u, "usable as a constant");
}

TEST_F(JobsTest, InputSlotsOutputHandOverAndCancelledTargets) {
  RefPtr<TestJob> job = NewJob(kTest, 7);
  EXPECT_EQ(job->GetInputCount(), 4) << "at most four inputs";
  EXPECT_EQ(NewJob(kTest, -2)->GetInputCount(), 0);
  EXPECT_FALSE(job->IsReady());
  for (int32_t slot = 0; slot < 4; ++slot) job->SetInput(slot, new Payload(slot));
  job->SetInput(4, new Payload(4));  // outside 0-3: ignored (and freed)
  EXPECT_TRUE(job->IsReady());
  EXPECT_FALSE(job->HasInput(4));
  EXPECT_EQ(static_cast<Payload*>(job->GetInput(3))->value, 3);
  job->SetInput(3, job->GetInput(3));  // the same data again keeps it alive
  EXPECT_EQ(static_cast<Payload*>(job->GetInput(3))->value, 3);

  RefPtr<TestJob> target = NewJob(kTest, 1);
  job->SetTarget(target.Get(), 0);
  job->outputValue = 9;
  EXPECT_TRUE(job->Execute());
  EXPECT_FALSE(job->HasFailed());
  EXPECT_EQ(job->DeliverOutput(), RefPtr<Job>(target.Get()));
  EXPECT_EQ(static_cast<Payload*>(target->GetInput(0))->value, 9);
  EXPECT_EQ(job->GetOutput(), nullptr) << "the output went to the target";
  EXPECT_FALSE(target->IsCancelled());

  // A failed job gives its target an empty input and cancels it; a cancelled
  // job fails without running.
  RefPtr<TestJob> failing = NewJob(kTest, 0, false);
  RefPtr<TestJob> below = NewJob(kTest, 1);
  failing->SetTarget(below.Get(), 0);
  EXPECT_FALSE(failing->Execute());
  EXPECT_EQ(failing->DeliverOutput(), RefPtr<Job>(below.Get()));
  EXPECT_TRUE(below->IsCancelled());
  ASSERT_NE(below->GetInput(0), nullptr);
  EXPECT_EQ(dynamic_cast<Payload*>(below->GetInput(0)), nullptr) << "a plain empty JobData";
  EXPECT_FALSE(below->Execute());
  EXPECT_EQ(below->runs.load(), 0);

  // No target, or a target slot outside 0-3: nothing is delivered.
  RefPtr<TestJob> lone = NewJob(kTest, 0);
  EXPECT_TRUE(lone->Execute());
  EXPECT_FALSE(lone->DeliverOutput());
  lone->SetTarget(below.Get(), 4);
  EXPECT_FALSE(lone->DeliverOutput());

  // ReleaseJobData drops one reference; the last one frees the data.
  const int liveBefore = g_liveData.load();
  JobData* data = new Payload(1);
  data->AddRef();
  data->AddRef();
  ReleaseJobData(data);
  EXPECT_EQ(g_liveData.load(), liveBefore + 1) << "one reference left";
  ReleaseJobData(data);
  EXPECT_EQ(g_liveData.load(), liveBefore);
  ReleaseJobData(nullptr);
}

// ---- graphs --------------------------------------------------------------------------

struct GraphLink {
  int32_t source, target, input;
  bool accepted;  // what Connect must answer
};

struct GraphCase {
  const char* name;
  std::vector<int32_t> inputCounts;                 // one job per entry
  std::vector<std::pair<int32_t, int32_t>> filled;  // {job, input} filled before linking
  std::vector<GraphLink> links;
  std::vector<std::pair<int32_t, int32_t>> filledAfter;  // {job, input} filled after linking
  bool valid;
};

const GraphCase kGraphCases[] = {
    {"one job without inputs", {0}, {}, {}, {}, true},
    {"chain", {0, 1, 1}, {}, {{0, 1, 0, true}, {1, 2, 0, true}}, {}, true},
    {"source index outside the list", {0, 1}, {}, {{2, 1, 0, false}, {-1, 1, 0, false}, {0, 1, 0, true}}, {}, true},
    {"target index outside the list", {0, 1}, {}, {{0, 2, 0, false}, {0, -1, 0, false}}, {}, false},
    {"negative input", {0, 1}, {}, {{0, 1, -1, false}}, {}, false},
    {"input beyond the input count", {0, 1}, {}, {{0, 1, 1, false}, {0, 1, 4, false}}, {}, false},
    {"source linked twice", {0, 1, 1}, {}, {{0, 1, 0, true}, {0, 2, 0, false}}, {}, false},
    {"input linked twice", {0, 0, 1}, {}, {{0, 2, 0, true}, {1, 2, 0, false}}, {}, true},
    {"filled input cannot be linked", {0, 1}, {{1, 0}}, {{0, 1, 0, false}}, {}, true},
    {"input filled after linking", {0, 1}, {}, {{0, 1, 0, true}}, {{1, 0}}, false},
    {"input neither filled nor linked", {0, 2}, {{1, 0}}, {}, {}, false},
    {"join of a filled and a linked input", {0, 2}, {{1, 0}}, {{0, 1, 1, true}}, {}, true},
    {"fan-in of four", {0, 0, 0, 0, 4}, {}, {{0, 4, 0, true}, {1, 4, 1, true}, {2, 4, 2, true}, {3, 4, 3, true}}, {}, true},
    {"link to itself", {1}, {}, {{0, 0, 0, true}}, {}, false},
    {"two-job cycle", {1, 1}, {}, {{0, 1, 0, true}, {1, 0, 0, true}}, {}, false},
    {"cycle behind a chain", {0, 2, 1, 1}, {}, {{0, 1, 0, true}, {1, 2, 0, true}, {2, 3, 0, true}, {3, 1, 1, true}}, {}, false},
};

TEST_F(JobsTest, GraphChecksTable) {
  for (const GraphCase& c : kGraphCases) {
    SCOPED_TRACE(c.name);
    std::vector<RefPtr<TestJob>> jobs;
    {
      JobController controller;
      ASSERT_EQ(controller.AddWorkerPool(2), 0);
      JobGraph graph;
      for (size_t i = 0; i < c.inputCounts.size(); ++i) {
        jobs.push_back(NewJob(kTest, c.inputCounts[i]));
        EXPECT_EQ(graph.AddJob(jobs.back().Get()), static_cast<int32_t>(i));
      }
      for (const auto& slot : c.filled) jobs[slot.first]->SetInput(slot.second, new Payload(-1));
      for (const GraphLink& link : c.links)
        EXPECT_EQ(graph.Connect(link.source, link.target, link.input), link.accepted)
            << link.source << " -> " << link.target << ":" << link.input;
      for (const auto& slot : c.filledAfter) jobs[slot.first]->SetInput(slot.second, new Payload(-1));

      EXPECT_EQ(graph.Validate(), c.valid);
      EXPECT_EQ(graph.Submit(&controller), c.valid);
      if (!c.valid) {
        EXPECT_EQ(controller.GetPendingCount(0), 0) << "a rejected graph submits nothing";
        EXPECT_FALSE(controller.Update());
      }
      EXPECT_TRUE(Drain(controller));
    }
    for (size_t i = 0; i < jobs.size(); ++i)
      EXPECT_EQ(jobs[i]->runs.load(), c.valid ? 1 : 0) << "job " << i;
  }
}

TEST_F(JobsTest, GraphQueriesFollowTheLinks) {
  JobGraph graph;
  for (int32_t inputs : {0, 2, 1, 1}) ASSERT_GE(graph.AddJob(NewJob(kTest, inputs).Get()), 0);
  EXPECT_EQ(graph.AddJob(RefPtr<Job>()), -1) << "a null job is not added";
  EXPECT_EQ(graph.GetJobCount(), 4);
  EXPECT_FALSE(graph.GetJob(4));
  EXPECT_FALSE(graph.GetJob(-1));
  ASSERT_TRUE(graph.Connect(0, 1, 0));
  ASSERT_TRUE(graph.Connect(1, 2, 0));
  ASSERT_TRUE(graph.Connect(2, 3, 0));
  EXPECT_EQ(graph.FindTarget(0), 1);
  EXPECT_EQ(graph.FindTarget(3), -1);
  EXPECT_TRUE(graph.IsInputLinked(1, 0));
  EXPECT_FALSE(graph.IsInputLinked(1, 1));
  EXPECT_FALSE(graph.HasCycleFrom(0));
  ASSERT_TRUE(graph.Connect(3, 1, 1));
  EXPECT_TRUE(graph.HasCycleFrom(0)) << "the walk from 0 enters the loop 1-2-3";
  EXPECT_TRUE(graph.HasCycleFrom(3));
  EXPECT_FALSE(graph.Validate());
  // The links were never applied, so no job holds another: all are freed.
}

// ---- pipelines -----------------------------------------------------------------------

TEST_F(JobsTest, AFailureCancelsEverythingBelowItWithoutRunningIt) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(2), 0);
  RefPtr<TestJob> a = NewJob(kTest, 0, false);
  RefPtr<TestJob> b = NewJob(kTest, 1);
  RefPtr<TestJob> c = NewJob(kTest, 1);
  {
    JobGraph graph;
    graph.AddJob(a.Get());
    graph.AddJob(b.Get());
    graph.AddJob(c.Get());
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Connect(1, 2, 0));
    ASSERT_TRUE(graph.Submit(&controller));
  }  // the graph may go right after submitting
  t_pumping = true;
  while (controller.Update()) {
    ASSERT_TRUE(controller.WaitForActivity(kPatienceMs));
  }
  t_pumping = false;
  // Update kept returning true until the last of the three was collected.
  EXPECT_EQ(a->runs.load(), 1);
  EXPECT_TRUE(a->HasFailed());
  EXPECT_FALSE(a->IsCancelled());
  for (TestJob* job : {b.Get(), c.Get()}) {
    EXPECT_EQ(job->runs.load(), 0) << "never run";
    EXPECT_TRUE(job->IsCancelled());
    EXPECT_TRUE(job->HasFailed());
    ASSERT_NE(job->GetInput(0), nullptr);
    EXPECT_EQ(dynamic_cast<Payload*>(job->GetInput(0)), nullptr);
  }
}

TEST_F(JobsTest, AJoinRunsOnlyOnceItsLinkedSourceHasFinished) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(4), 0);
  for (int round = 0; round < 20; ++round) {
    RefPtr<TestJob> source = NewJob(kTest, 0);
    RefPtr<TestJob> join = NewJob(kTest, 2);
    source->sleepMs = 2;  // a join that does not wait for it would run first
    source->outputValue = 5;
    join->SetInput(0, new Payload(100));
    std::atomic<bool> inOrder{false};
    TestJob* sourceJob = source.Get();
    join->check = [&inOrder, sourceJob](TestJob& self) {
      Payload* filled = dynamic_cast<Payload*>(self.GetInput(0));
      Payload* linked = dynamic_cast<Payload*>(self.GetInput(1));
      inOrder = sourceJob->runs.load() == 1 && linked && linked == sourceJob->produced.load() &&
                linked->value == 5 && filled && filled->value == 100;
    };
    JobGraph graph;
    graph.AddJob(join.Get());  // the join first: index order does not matter
    graph.AddJob(source.Get());
    ASSERT_TRUE(graph.Connect(1, 0, 1));
    ASSERT_TRUE(graph.Submit(&controller));
    ASSERT_TRUE(Drain(controller));
    EXPECT_EQ(join->runs.load(), 1);
    EXPECT_TRUE(inOrder.load()) << "round " << round;
  }
}

// Chains across pools move on without the owner: after one Update has handed
// out the first jobs, every chain runs to its end (the threads forward each
// output and take their pools' next jobs) while the owner only watches, and
// a failure still cancels what is below it. The owner's passes afterwards
// just collect.
TEST_F(JobsTest, ChainsAcrossPoolsRunToTheirEndWithoutTheOwnersPasses) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  ASSERT_EQ(controller.AddWorkerPool(3), 1);
  ASSERT_EQ(controller.AddWorkerPool(1), 2);
  controller.MapJobType(kDecompress, 1);
  controller.MapJobType(kWrite, 2);
  constexpr int kChains = 12;
  std::vector<RefPtr<TestJob>> reads, transforms, writes;
  for (int i = 0; i < kChains; ++i) {
    reads.push_back(NewJob(kRead, 0, i != 5));  // chain 5 fails at its read
    transforms.push_back(NewJob(kDecompress, 1));
    writes.push_back(NewJob(kWrite, 1));
    reads[i]->outputValue = i;
    TestJob* write = writes[i].Get();
    transforms[i]->check = [i](TestJob& self) {
      Payload* in = dynamic_cast<Payload*>(self.GetInput(0));
      self.outputValue = in ? in->value * 10 : -1;
    };
    write->check = [i](TestJob& self) {
      Payload* in = dynamic_cast<Payload*>(self.GetInput(0));
      EXPECT_TRUE(in && in->value == i * 10) << "chain " << i;
    };
    JobGraph graph;
    graph.AddJob(reads[i].Get());
    graph.AddJob(transforms[i].Get());
    graph.AddJob(writes[i].Get());
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Connect(1, 2, 0));
    ASSERT_TRUE(graph.Submit(&controller));
  }
  EXPECT_TRUE(controller.Update());
  EXPECT_TRUE(TestSupport::WaitUntil([&] {
    for (int i = 0; i < kChains; ++i)
      if (i != 5 && writes[i]->runs.load() != 1) return false;
    return true;
  })) << "a chain waited for the owner";
  ASSERT_TRUE(Drain(controller));
  for (int i = 0; i < kChains; ++i) {
    EXPECT_EQ(reads[i]->runs.load(), 1);
    EXPECT_EQ(transforms[i]->runs.load(), i == 5 ? 0 : 1) << i;
    EXPECT_EQ(writes[i]->runs.load(), i == 5 ? 0 : 1) << i;
  }
  EXPECT_TRUE(writes[5]->IsCancelled());
}

TEST_F(JobsTest, JobsGoToThePoolOfTheirTypeAndUnroutedTypesToPoolZero) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  ASSERT_EQ(controller.AddWorkerPool(2), 1);
  ASSERT_EQ(controller.AddWorkerPool(1), 2);
  EXPECT_EQ(controller.GetPoolCount(), 3);
  controller.MapJobType(kRead, 1);
  controller.MapJobType(kWrite, 2);
  std::vector<RefPtr<TestJob>> jobs;
  auto submit = [&](uint32_t type) {
    jobs.push_back(NewJob(type, 0));
    return controller.SubmitJob(jobs.back().Get());
  };
  // Nothing is dispatched before an Update, so the queues show the routes.
  EXPECT_TRUE(submit(kRead));
  EXPECT_TRUE(submit(kWrite));
  EXPECT_TRUE(submit(kWrite));
  EXPECT_TRUE(submit(kDecompress)) << "no route: pool 0";
  EXPECT_EQ(controller.GetPendingCount(0), 1);
  EXPECT_EQ(controller.GetPendingCount(1), 1);
  EXPECT_EQ(controller.GetPendingCount(2), 2);
  controller.MapJobType(kRead, 2);  // a later route replaces the earlier one
  EXPECT_TRUE(submit(kRead));
  EXPECT_EQ(controller.GetPendingCount(2), 3);
  EXPECT_EQ(controller.GetPendingCount(3), 0) << "no such pool";

  controller.MapJobType(kDecompress, 3);  // a route to a pool that does not exist
  EXPECT_FALSE(controller.CanRoute(kDecompress));
  EXPECT_FALSE(submit(kDecompress));
  RefPtr<TestJob> waiting = NewJob(kRead, 1);
  EXPECT_FALSE(controller.SubmitJob(waiting.Get())) << "not ready";
  {
    JobGraph graph;
    graph.AddJob(NewJob(kRead, 0).Get());
    graph.AddJob(NewJob(kDecompress, 0).Get());
    EXPECT_FALSE(graph.Submit(&controller)) << "one job has no pool: nothing submitted";
  }
  EXPECT_EQ(controller.GetPendingCount(2), 3);

  ASSERT_TRUE(Drain(controller));
  for (size_t i = 0; i < jobs.size(); ++i) EXPECT_EQ(jobs[i]->runs.load(), i == 5 ? 0 : 1) << i;
}

TEST_F(JobsTest, AControllerWithoutPoolsRoutesNothing) {
  JobController controller;
  RefPtr<TestJob> job = NewJob(kTest, 0);
  EXPECT_FALSE(controller.CanRoute(kTest));
  EXPECT_FALSE(controller.SubmitJob(job.Get()));
  JobGraph graph;
  graph.AddJob(job.Get());
  EXPECT_FALSE(graph.Submit(&controller));
  EXPECT_EQ(controller.GetPendingCount(0), 0);
  EXPECT_FALSE(controller.Update());
  controller.CancelAndWait();
  controller.ResumeAll();
  EXPECT_EQ(job->runs.load(), 0);
}

// The owner hands a free thread one job per Update; a thread that has run its
// job takes the pool's next one itself, without waiting for an Update. Either
// way a one-thread pool runs one job at a time, in submission order.
TEST_F(JobsTest, APoolOfOneThreadTakesOneJobPerUpdateAndTheRestStayPending) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  constexpr int kJobs = 5;
  GatedJobs gated(kJobs);
  std::vector<RefPtr<TestJob>>& jobs = gated.jobs;
  std::vector<int>& ranAs = gated.ranAs;
  Event* gates = gated.gates.get();
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(controller.SubmitJob(jobs[i].Get()));
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(controller.GetPendingCount(0), kJobs - 1);
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(controller.GetPendingCount(0), kJobs - 1) << "the thread is busy and nothing queues behind it";
  for (int i = 0; i < kJobs; ++i) {
    const int pendingBefore = controller.GetPendingCount(0);
    Tessaril::Lock::EventSignal(&gates[i]);
    if (i + 1 == kJobs) break;
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return controller.GetPendingCount(0) < pendingBefore; }))
        << "the freed thread takes the next job without an Update";
    EXPECT_EQ(controller.GetPendingCount(0), pendingBefore - 1) << "the next job holds the thread until its gate";
  }
  ASSERT_TRUE(Drain(controller));
  for (int i = 0; i < kJobs; ++i) {
    EXPECT_EQ(jobs[i]->runs.load(), 1);
    EXPECT_EQ(ranAs[i], i) << "pending jobs leave in submission order";
    Tessaril::Lock::EventClose(&gates[i]);
  }
}

// With dispatch on submission, a submission from outside an Update hands the
// pool's waiting jobs to its free threads at once, oldest first; an inline
// job still waits for the owner, and a stopping pool starts nothing.
TEST_F(JobsTest, DispatchOnSubmitRunsJobsWithoutAnUpdateInOrder) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  controller.SetDispatchOnSubmit(true);
  constexpr int kJobs = 3;
  GatedJobs gated(kJobs);
  std::vector<RefPtr<TestJob>>& jobs = gated.jobs;
  std::vector<int>& ranAs = gated.ranAs;
  Event* gates = gated.gates.get();
  for (int i = 0; i < kJobs; ++i) ASSERT_TRUE(controller.SubmitJob(jobs[i].Get()));
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return jobs[0]->runs.load() == 1; })) << "no Update was needed";
  EXPECT_EQ(controller.GetPendingCount(0), kJobs - 1) << "one thread, one job";
  RefPtr<TestJob> inlineJob = NewJob(kTest, 0);
  inlineJob->SetRunInline(true);
  ASSERT_TRUE(controller.SubmitJob(inlineJob.Get()));
  for (int i = 0; i < kJobs; ++i) Tessaril::Lock::EventSignal(&gates[i]);
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return jobs[kJobs - 1]->runs.load() == 1; }));
  EXPECT_EQ(inlineJob->runs.load(), 0) << "an inline job is the owner's";
  EXPECT_EQ(controller.GetPendingCount(0), 1);
  bool drained = false;
  TestThread owner([&] { drained = Drain(controller); });
  owner.Join();
  EXPECT_TRUE(drained);
  EXPECT_TRUE(inlineJob->onPumpingThread.load());
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(ranAs[i], i) << "submission order";

  controller.CancelAll();
  RefPtr<TestJob> later = NewJob(kTest, 0);
  ASSERT_TRUE(controller.SubmitJob(later.Get()));
  EXPECT_EQ(controller.GetPendingCount(0), 1) << "a stopping pool starts nothing";
  controller.ResumeAll();
  ASSERT_TRUE(Drain(controller));
  EXPECT_EQ(later->runs.load(), 1);
}

// A pass wakes the threads it dispatched to after it has let go of the
// controller's mutex, but before an inline job of the same pass runs: the
// inline job may wait for what such a thread does.
TEST_F(JobsTest, AnInlineJobSeesTheThreadsDispatchedBeforeItInTheSamePass) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  ASSERT_EQ(controller.AddWorkerPool(1), 1);
  controller.MapJobType(kWrite, 1);
  Event started;
  Tessaril::Lock::EventCreate(&started);
  RefPtr<TestJob> onThread = NewJob(kTest, 0);
  onThread->check = [&started](TestJob&) { Tessaril::Lock::EventSignal(&started); };
  RefPtr<TestJob> waiter = NewJob(kWrite, 0);
  waiter->SetRunInline(true);
  bool sawThread = false;
  waiter->check = [&](TestJob&) { sawThread = Tessaril::Lock::EventWait(&started, kPatienceMs) != nullptr; };
  ASSERT_TRUE(controller.SubmitJob(onThread.Get()));
  ASSERT_TRUE(controller.SubmitJob(waiter.Get()));
  ASSERT_TRUE(Drain(controller));  // one pass hands out the first and runs the second
  EXPECT_TRUE(sawThread) << "the thread was still asleep when the inline job ran";
  EXPECT_EQ(onThread->runs.load(), 1);
  Tessaril::Lock::EventClose(&started);
}

TEST_F(JobsTest, InlineJobsRunOnThePumpingThread) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(2), 0);
  RefPtr<TestJob> first = NewJob(kTest, 0);
  RefPtr<TestJob> middle = NewJob(kTest, 1);
  RefPtr<TestJob> last = NewJob(kTest, 1);
  middle->SetRunInline(true);
  {
    JobGraph graph;
    graph.AddJob(first.Get());
    graph.AddJob(middle.Get());
    graph.AddJob(last.Get());
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Connect(1, 2, 0));
    ASSERT_TRUE(graph.Submit(&controller));
  }
  // Pumped from a thread of its own, so that "the pumping thread" is not
  // simply the test's main thread.
  bool drained = false;
  TestThread owner([&] { drained = Drain(controller); });
  owner.Join();
  EXPECT_TRUE(drained);
  EXPECT_FALSE(first->onPumpingThread.load());
  EXPECT_TRUE(middle->onPumpingThread.load());
  EXPECT_FALSE(last->onPumpingThread.load());
  for (TestJob* job : {first.Get(), middle.Get(), last.Get()}) EXPECT_EQ(job->runs.load(), 1);
}

TEST_F(JobsTest, CancelAndWaitLeavesNothingAndStartsNothingUntilResumed) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(2), 0);
  std::vector<RefPtr<TestJob>> running, below, queued;
  Event gates[2];  // hold the slow jobs until the cancel has taken effect
  for (int i = 0; i < 2; ++i) {
    Tessaril::Lock::EventCreate(&gates[i]);
    running.push_back(NewJob(kTest, 0));
    running[i]->gate = &gates[i];
    below.push_back(NewJob(kTest, 1));
    JobGraph graph;
    graph.AddJob(running[i].Get());
    graph.AddJob(below[i].Get());
    ASSERT_TRUE(graph.Connect(0, 1, 0));
    ASSERT_TRUE(graph.Submit(&controller));
  }
  for (int i = 0; i < 4; ++i) {
    queued.push_back(NewJob(kTest, 0));
    ASSERT_TRUE(controller.SubmitJob(queued[i].Get()));
  }
  EXPECT_TRUE(controller.Update());
  ASSERT_EQ(controller.GetPendingCount(0), 4) << "both threads took a slow job";
  EXPECT_TRUE(TestSupport::WaitUntil([&] { return running[0]->runs == 1 && running[1]->runs == 1; }));
  // The queued jobs cannot leave the queue but through the cancel while both
  // threads are held, so an empty queue tells that the pools are stopping.
  TestThread releaser([&] {
    EXPECT_TRUE(TestSupport::WaitUntil([&] { return controller.GetPendingCount(0) == 0; }));
    for (Event& gate : gates) Tessaril::Lock::EventSignal(&gate);
  });
  controller.CancelAndWait();
  releaser.Join();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(running[i]->runs.load(), 1);
    EXPECT_NE(running[i]->produced.load(), nullptr) << "the wait ends only after the running jobs";
    EXPECT_EQ(below[i]->runs.load(), 0);
    Tessaril::Lock::EventDestroy(&gates[i]);
  }
  for (const auto& job : queued) EXPECT_EQ(job->runs.load(), 0);
  EXPECT_EQ(controller.GetPendingCount(0), 0);
  EXPECT_FALSE(controller.Update()) << "nothing pending, dispatched or finished";

  // Still stopping: a new job is accepted but not started.
  RefPtr<TestJob> later = NewJob(kTest, 0);
  ASSERT_TRUE(controller.SubmitJob(later.Get()));
  EXPECT_TRUE(controller.Update());
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(controller.GetPendingCount(0), 1);
  EXPECT_EQ(later->runs.load(), 0);

  controller.ResumeAll();
  ASSERT_TRUE(Drain(controller));
  EXPECT_EQ(later->runs.load(), 1);
  for (const auto& job : queued) EXPECT_EQ(job->runs.load(), 0) << "cancelled jobs stay dropped";
}

// A pool whose refused RunTask, on the attempt the test arms, lets its busy
// thread finish at once: the thread becomes free between the owner's failed
// dispatch and the owner's wait, the moment a wake-up could be lost.
class FreedAfterRefusalPool : public WorkerPool {
 public:
  FreedAfterRefusalPool(int32_t threads, JobController* controller)
      : WorkerPool(threads), controller_(controller) {}
  bool RunTask(Tessaril::Thread::ThreadFunction function, void* argument) override {
    const bool taken = WorkerPool::RunTask(function, argument);
    if (!taken && release) {
      Tessaril::Lock::EventSignal(release);
      release = nullptr;
      // The freed thread must tell the owner, since a job waits for it.
      wokenAfterRefusal = controller_->WaitForActivity(kPatienceMs);
    }
    return taken;
  }
  Event* release = nullptr;  // opened when the armed refusal happens
  bool wokenAfterRefusal = false;

 private:
  JobController* controller_;
};

class FreedAfterRefusalController : public JobController {
 public:
  WorkerPool* CreateWorkerPool(int32_t threads) override {
    FreedAfterRefusalPool* made = new FreedAfterRefusalPool(threads, this);
    if (!pool) pool = made;
    return made;
  }
  FreedAfterRefusalPool* pool = nullptr;  // the first one
};

TEST_F(JobsTest, AJobRefusedRightBeforeItsThreadBecomesFreeStillRuns) {
  FreedAfterRefusalController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  ASSERT_EQ(controller.AddWorkerPool(1), 1);
  controller.MapJobType(kWrite, 1);
  Event gates[2];
  for (Event& gate : gates) Tessaril::Lock::EventCreate(&gate);
  // A job on the other pool runs throughout, so that only the waiting job,
  // not the end of the last running one, can wake the owner.
  RefPtr<TestJob> other = NewJob(kWrite, 0);
  other->gate = &gates[1];
  RefPtr<TestJob> first = NewJob(kTest, 0);
  first->gate = &gates[0];
  RefPtr<TestJob> second = NewJob(kTest, 0);
  ASSERT_TRUE(controller.SubmitJob(other.Get()));
  ASSERT_TRUE(controller.SubmitJob(first.Get()));
  EXPECT_TRUE(controller.Update());
  ASSERT_TRUE(controller.SubmitJob(second.Get()));
  controller.pool->release = &gates[0];
  // The thread is busy: the second job is refused, and then the thread ends
  // the first and becomes free before the owner waits.
  EXPECT_TRUE(controller.Update());
  EXPECT_EQ(controller.pool->release, nullptr) << "the refusal happened";
  EXPECT_TRUE(controller.pool->wokenAfterRefusal) << "the freed thread did not wake the owner";
  // The freed thread takes the job itself once the owner's pass has let go
  // of the mutex, or the next pass hands it over.
  EXPECT_LE(controller.GetPendingCount(0), 1);
  EXPECT_TRUE(TestSupport::WaitUntil([&] {
    (void)controller.Update();
    return controller.GetPendingCount(0) == 0;
  })) << "the job did not reach the freed thread";
  Tessaril::Lock::EventSignal(&gates[1]);
  ASSERT_TRUE(Drain(controller));
  EXPECT_EQ(first->runs.load(), 1);
  EXPECT_EQ(second->runs.load(), 1);
  EXPECT_EQ(other->runs.load(), 1);
  for (Event& gate : gates) Tessaril::Lock::EventClose(&gate);
}

TEST_F(JobsTest, TheOwnersWaitEndsWhenAnotherThreadSubmits) {
  JobController controller;
  ASSERT_EQ(controller.AddWorkerPool(1), 0);
  EXPECT_FALSE(controller.Update());
  EXPECT_FALSE(controller.WaitForActivity(0)) << "nothing happened";
  RefPtr<TestJob> job = NewJob(kTest, 0);
  TestSupport::BlockWatch owner;
  std::atomic<bool> woken{false};
  TestThread submitter([&] {
    // The owner waits already: only the submission can end its wait.
    EXPECT_TRUE(owner.WaitUntilBlocked([&] { return woken.load(); }));
    EXPECT_FALSE(woken.load()) << "the wait ended before anything happened";
    EXPECT_TRUE(controller.SubmitJob(job.Get()));
  });
  owner.AboutToBlock();
  EXPECT_TRUE(controller.WaitForActivity(kPatienceMs)) << "woken by the submission";
  woken = true;
  submitter.Join();
  ASSERT_TRUE(Drain(controller));
  EXPECT_EQ(job->runs.load(), 1);
}

TEST_F(JobsTest, DestroyingTheControllerWaitsForRunningJobsAndReleasesTheRest) {
  RefPtr<TestJob> slow = NewJob(kTest, 0);
  std::atomic<int> finished{0};
  Event gate;
  Tessaril::Lock::EventCreate(&gate);
  TestSupport::BlockWatch destroying;
  std::atomic<bool> destroyed{false};
  // The running job ends only once the controller's end waits for it (or,
  // wrongly, is over).
  TestThread opener([&] {
    EXPECT_TRUE(destroying.WaitUntilBlocked([&] { return destroyed.load(); }));
    Tessaril::Lock::EventSignal(&gate);
  });
  {
    JobController controller;
    ASSERT_EQ(controller.AddWorkerPool(1), 0);
    slow->gate = &gate;
    slow->check = [&finished](TestJob&) { finished = 1; };
    ASSERT_TRUE(controller.SubmitJob(slow.Get()));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(controller.SubmitJob(NewJob(kTest, 0).Get()));
    EXPECT_TRUE(controller.Update());
    ASSERT_TRUE(TestSupport::WaitUntil([&] { return slow->runs.load() != 0; }));
    destroying.AboutToBlock();
  }
  const int finishedAtEnd = finished.load();
  destroyed = true;
  opener.Join();
  EXPECT_EQ(finishedAtEnd, 1) << "the pool waited for its running job";
  Tessaril::Lock::EventClose(&gate);
}

}  // namespace
