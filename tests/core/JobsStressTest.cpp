// The jobs framework under load: a thousand random graphs (chains, fan-ins,
// filled and linked inputs, failures, inline jobs, an unrouted type) on three
// pools shaped like the install pipeline's, submitted by two threads while
// the owner pumps. Every job must run exactly once unless a job above it
// failed (then never, ending cancelled), never before its sources, never
// beyond its pool's thread count, and nothing may be left alive afterwards.
#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <vector>

#include "GTest.h"
#include "WaitUntil.h"
#include "TestThread.h"
#include "Tessaril/Jobs.h"

using namespace Tessaril::Jobs;
using TestSupport::TestThread;

namespace {

using TestSupport::kPatienceMs;  // only a lost wake-up or a hung job reaches it
constexpr int kGraphs = 1000;
constexpr int kSubmitters = 2;
constexpr int kPoolThreads[3] = {1, 3, 1};
constexpr uint32_t kTypes[4] = {MakeJobType("read"), MakeJobType("dcmp"), MakeJobType("writ"),
                                MakeJobType("none")};  // the last has no route: pool 0

std::atomic<int> g_liveJobs{0};
std::atomic<int> g_liveData{0};

// What the test knows about one job; outlives the job itself.
struct Record {
  int32_t sources[4] = {-1, -1, -1, -1};  // per input: the feeding job's record, -1 when filled
  int pool = 0;                           // the pool its type routes to
  bool fails = false;
  bool expectRun = true;                  // no job above it fails
  std::atomic<int> runs{0};
  std::atomic<int> done{0};               // its Run has returned successfully
};

struct Shared {
  std::unique_ptr<Record[]> records;
  std::atomic<int> violations{0};  // a job ran before a source, or saw the wrong input
  std::atomic<int> running[3] = {};
  std::atomic<int> overLimit{0};   // a pool ran more jobs at once than it has threads
};

struct Data : JobData {
  explicit Data(int32_t from) : source(from) { g_liveData.fetch_add(1); }
  ~Data() override { g_liveData.fetch_sub(1); }
  int32_t source;  // the record of the job that made it; -1 for a filled input
};

class StressJob : public Job {
 public:
  StressJob(Shared* shared, int32_t id, int32_t inputs, uint32_t type)
      : Job(inputs), shared_(shared), id_(id), type_(type) {
    g_liveJobs.fetch_add(1);
  }
  ~StressJob() override { g_liveJobs.fetch_sub(1); }

  bool Run() override {
    Record& self = shared_->records[id_];
    self.runs.fetch_add(1);
    const bool counted = !IsRunInline();
    if (counted && shared_->running[self.pool].fetch_add(1) + 1 > kPoolThreads[self.pool])
      shared_->overLimit.fetch_add(1);
    for (int32_t input = 0; input < GetInputCount(); ++input) {
      const Data* data = dynamic_cast<const Data*>(GetInput(input));
      const int32_t source = self.sources[input];
      if (!data || data->source != source ||
          (source >= 0 && shared_->records[source].done.load() != 1))
        shared_->violations.fetch_add(1);
    }
    if (counted) shared_->running[self.pool].fetch_sub(1);
    if (self.fails) return false;
    SetOutput(new Data(id_));
    self.done = 1;
    return true;
  }
  uint32_t GetJobType() const override { return type_; }
  int32_t GetId() const { return id_; }

 private:
  Shared* shared_;
  int32_t id_;
  uint32_t type_;
};

// One random graph of 1-6 jobs whose records start at `first`. Links go
// from lower to higher job numbers (so the graph is acyclic); the jobs are
// added to the graph in shuffled order.
void BuildGraph(Shared* shared, int32_t first, int32_t count, std::mt19937* random,
                JobGraph* graph, std::vector<RefPtr<StressJob>>* keep) {
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<int32_t> order(count);
  for (int32_t i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), *random);
  std::vector<int32_t> indexOf(count);
  for (int32_t position = 0; position < count; ++position) indexOf[order[position]] = position;

  std::vector<bool> hasTarget(count, false);
  std::vector<RefPtr<StressJob>> jobs(count);
  for (int32_t j = 0; j < count; ++j) {
    Record& record = shared->records[first + j];
    const int32_t inputs = std::uniform_int_distribution<int32_t>(0, 4)(*random);
    const int typeIndex = std::uniform_int_distribution<int>(0, 3)(*random);
    record.pool = typeIndex == 3 ? 0 : typeIndex;
    record.fails = percent(*random) < 5;
    jobs[j] = new StressJob(shared, first + j, inputs, kTypes[typeIndex]);
    jobs[j]->SetRunInline(percent(*random) < 10);
    bool blocked = false;
    for (int32_t input = 0; input < inputs; ++input) {
      std::vector<int32_t> free;
      for (int32_t i = 0; i < j; ++i)
        if (!hasTarget[i]) free.push_back(i);
      if (!free.empty() && percent(*random) < 70) {
        const int32_t source = free[std::uniform_int_distribution<size_t>(0, free.size() - 1)(*random)];
        hasTarget[source] = true;
        record.sources[input] = first + source;
        const Record& above = shared->records[first + source];
        blocked = blocked || above.fails || !above.expectRun;
      } else {
        jobs[j]->SetInput(input, new Data(-1));
      }
    }
    record.expectRun = !blocked;
  }
  for (int32_t position = 0; position < count; ++position)
    ASSERT_EQ(graph->AddJob(jobs[order[position]].Get()), position);
  for (int32_t j = 0; j < count; ++j) {
    const Record& record = shared->records[first + j];
    for (int32_t input = 0; input < 4; ++input) {
      if (record.sources[input] >= 0) {
        ASSERT_TRUE(graph->Connect(indexOf[record.sources[input] - first], indexOf[j], input));
      }
    }
  }
  for (auto& job : jobs) keep->push_back(job);
}

TEST(JobsStressTest, ThousandRandomGraphsOnThreePools) {
  g_liveJobs = 0;
  g_liveData = 0;
  std::random_device seedSource;
  const uint32_t seed = seedSource();
  SCOPED_TRACE(testing::Message() << "seed " << seed);

  // Graph sizes first, so that the records can be allocated up front.
  std::mt19937 sizes(seed);
  std::vector<int32_t> graphSize(kGraphs), graphFirst(kGraphs);
  int32_t total = 0;
  for (int g = 0; g < kGraphs; ++g) {
    graphSize[g] = std::uniform_int_distribution<int32_t>(1, 6)(sizes);
    graphFirst[g] = total;
    total += graphSize[g];
  }
  Shared shared;
  shared.records.reset(new Record[total]);
  std::vector<RefPtr<StressJob>> keep[kSubmitters];
  int timedOut = 0;
  {
    JobController controller;
    for (int pool = 0; pool < 3; ++pool) ASSERT_EQ(controller.AddWorkerPool(kPoolThreads[pool]), pool);
    controller.MapJobType(kTypes[0], 0);
    controller.MapJobType(kTypes[1], 1);
    controller.MapJobType(kTypes[2], 2);

    std::atomic<int> submittersLeft{kSubmitters};
    std::atomic<int> rejected{0};
    std::vector<std::unique_ptr<TestThread>> submitters;
    for (int s = 0; s < kSubmitters; ++s) {
      submitters.emplace_back(new TestThread([&, s] {
        std::mt19937 random(seed + 1 + s);
        for (int g = s; g < kGraphs; g += kSubmitters) {
          JobGraph graph;
          BuildGraph(&shared, graphFirst[g], graphSize[g], &random, &graph, &keep[s]);
          if (!graph.Submit(&controller)) rejected.fetch_add(1);
          if (g % 16 == 0) Tessaril::Thread::Sleep(1);  // let the pools run dry now and then
        }
        submittersLeft.fetch_sub(1);
      }));
    }
    // While the submitters work, their last submission may come after the
    // owner's last look; once they are done, every wait must end in time.
    for (;;) {
      const bool submitting = submittersLeft.load() != 0;
      if (!controller.Update() && !submitting) break;
      if (!controller.WaitForActivity(submitting ? 1 : kPatienceMs) && !submitting) {
        ++timedOut;
        break;
      }
    }
    for (auto& submitter : submitters) submitter->Join();
    EXPECT_EQ(rejected.load(), 0);
  }
  EXPECT_EQ(timedOut, 0) << "the owner missed a wake-up";
  EXPECT_EQ(shared.violations.load(), 0) << "a job ran before its sources or saw the wrong input";
  EXPECT_EQ(shared.overLimit.load(), 0);
  int ran = 0, cancelled = 0;
  for (int32_t id = 0; id < total; ++id) {
    const Record& record = shared.records[id];
    if (record.expectRun) {
      ++ran;
      ASSERT_EQ(record.runs.load(), 1) << "job " << id << " should run exactly once";
    } else {
      ++cancelled;
      ASSERT_EQ(record.runs.load(), 0) << "job " << id << " is below a failure";
    }
  }
  // The jobs below a failure ended cancelled; the others did not, and only
  // the failing ones and those below them report a failure.
  int wrongOutcome = 0;
  for (int s = 0; s < kSubmitters; ++s) {
    for (const RefPtr<StressJob>& job : keep[s]) {
      const Record& record = shared.records[job->GetId()];
      if (job->IsCancelled() != !record.expectRun) ++wrongOutcome;
      if (job->HasFailed() != (record.fails || !record.expectRun)) ++wrongOutcome;
    }
  }
  EXPECT_EQ(wrongOutcome, 0);
  EXPECT_GT(ran, 0);
  EXPECT_GT(cancelled, 0);
  for (auto& list : keep) list.clear();
  EXPECT_EQ(g_liveJobs.load(), 0) << "a job outlived its graph and controller";
  EXPECT_EQ(g_liveData.load(), 0);
}

}  // namespace
