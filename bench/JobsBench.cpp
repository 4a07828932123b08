// Throughput of the jobs framework on the install pipeline's shape: chains
// of three small jobs (read -> transform -> write) across a read pool of one
// thread, a transform pool of max(processors - 2, 1) threads and a write pool
// of one thread, pumped by the benchmark thread as the owner, which keeps
// about 256 chains waiting in the read queue (as the engine keeps its queue
// filled) and waits for activity between Updates.
//
// Reported: jobs_per_s over the wall time of the run; owner_cpu_pct, the
// owner thread's CPU time (CLOCK_THREAD_CPUTIME_ID) over the wall time, and
// owner_us_per_job; wait_cpu_pct, the part of it inside WaitForActivity
// (timed on one wait in kWaitSample);
// updates_per_job and waits_per_job, how often the owner passed through
// Update and called WaitForActivity.
//
// BM_OwnerWhileJobsWork/N runs the same chains with transform jobs that work
// for N microseconds, so the owner mostly waits: its CPU share there is what
// it costs while the pipeline is busy with real work.
//
// BM_JobThroughput/1 pumps the way a plain loop would without the wait
// (Update, then give up the time slice), for comparison; BM_PoolHandOff is
// one ThreadPool::Run on its own, the floor under the owner's cost per job.
// bench/README.md has the figures.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "Tessaril/Jobs.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadPool.h"

namespace {

using namespace Tessaril::Jobs;

constexpr uint32_t kRead = MakeJobType("read");
constexpr uint32_t kTransform = MakeJobType("dcmp");
constexpr uint32_t kWrite = MakeJobType("writ");
constexpr int64_t kJobs = 100000;
constexpr int64_t kChains = (kJobs + 2) / 3;
constexpr int32_t kQueuedChains = 256;
constexpr uint32_t kWaitMs = 50;
constexpr int64_t kWaitSample = 16;

std::atomic<int64_t> g_written{0};

struct Item : JobData {
  explicit Item(uint64_t v) : value(v) {}
  uint64_t value;
};

uint64_t Mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdull;
  v ^= v >> 33;
  return v;
}

class StageJob : public Job {
 public:
  StageJob(uint32_t type, int32_t inputs, uint64_t seed, uint32_t workMicroseconds)
      : Job(inputs), type_(type), seed_(seed), workMicroseconds_(workMicroseconds) {}

  bool Run() override {
    uint64_t v = GetInputCount() ? static_cast<Item*>(GetInput(0))->value : seed_;
    v = Mix(v);
    if (workMicroseconds_) {
      // Stands for real work: the transform pool's threads are busy, not
      // asleep, while the owner waits.
      const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(workMicroseconds_);
      while (std::chrono::steady_clock::now() < end) v = Mix(v);
    }
    if (type_ == kWrite) {
      benchmark::DoNotOptimize(v);
      g_written.fetch_add(1, std::memory_order_relaxed);
    } else {
      SetOutput(new Item(v));
    }
    return true;
  }
  uint32_t GetJobType() const override { return type_; }

 private:
  uint32_t type_;
  uint64_t seed_;
  uint32_t workMicroseconds_;
};

double ThreadCpuSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Pipeline {
  JobController controller;
  int32_t readPool;
  int32_t transformThreads;
  Pipeline() {
    transformThreads = std::max(Tessaril::System::GetLogicalProcessorCount() - 2, 1);
    readPool = controller.AddWorkerPool(1);
    controller.MapJobType(kRead, readPool);
    controller.MapJobType(kTransform, controller.AddWorkerPool(transformThreads));
    controller.MapJobType(kWrite, controller.AddWorkerPool(1));
  }
};

bool SubmitChain(JobController* controller, int64_t chain, uint32_t transformMicroseconds) {
  JobGraph graph;
  graph.AddJob(new StageJob(kRead, 0, uint64_t(chain), 0));
  graph.AddJob(new StageJob(kTransform, 1, 0, transformMicroseconds));
  graph.AddJob(new StageJob(kWrite, 1, 0, 0));
  return graph.Connect(0, 1, 0) && graph.Connect(1, 2, 0) && graph.Submit(controller);
}

struct RunFigures {
  double wallSeconds;
  double ownerCpuSeconds;
  int64_t updates;
  int64_t waits;
  double waitCpuSeconds;

  RunFigures& operator+=(const RunFigures& run) {
    wallSeconds += run.wallSeconds;
    ownerCpuSeconds += run.ownerCpuSeconds;
    updates += run.updates;
    waits += run.waits;
    waitCpuSeconds += run.waitCpuSeconds;
    return *this;
  }
};

// One run of `chains` chains; `yieldLoop` pumps without waiting.
RunFigures RunChains(Pipeline* pipeline, int64_t chains, uint32_t transformMicroseconds,
                     bool yieldLoop) {
  JobController& controller = pipeline->controller;
  RunFigures figures{0, 0, 0, 0, 0};
  g_written = 0;
  const double cpuStart = ThreadCpuSeconds();
  const auto wallStart = std::chrono::steady_clock::now();
  int64_t submitted = 0;
  for (;;) {
    while (submitted < chains && controller.GetPendingCount(pipeline->readPool) < kQueuedChains) {
      if (!SubmitChain(&controller, submitted, transformMicroseconds)) std::abort();
      ++submitted;
    }
    ++figures.updates;
    const bool busy = controller.Update();
    if (!busy && submitted == chains) break;
    if (yieldLoop) {
      Tessaril::Thread::YieldTimeSlice();
    } else {
      // Reading the thread's CPU clock is a system call: timing every wait
      // would add two of them to each wait. One wait in kWaitSample is
      // timed and stands for the others.
      const bool timed = figures.waits % kWaitSample == 0;
      const double before = timed ? ThreadCpuSeconds() : 0;
      ++figures.waits;
      (void)controller.WaitForActivity(kWaitMs);
      if (timed) figures.waitCpuSeconds += (ThreadCpuSeconds() - before) * kWaitSample;
    }
  }
  figures.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  figures.ownerCpuSeconds = ThreadCpuSeconds() - cpuStart;
  if (g_written.load() != chains) std::abort();
  return figures;
}

void Report(benchmark::State& state, const RunFigures& total, int64_t jobs) {
  state.counters["jobs_per_s"] = double(jobs) / total.wallSeconds;
  state.counters["owner_cpu_pct"] = 100.0 * total.ownerCpuSeconds / total.wallSeconds;
  state.counters["updates_per_job"] = double(total.updates) / double(jobs);
  state.counters["waits_per_job"] = double(total.waits) / double(jobs);
  state.counters["wait_cpu_pct"] = 100.0 * total.waitCpuSeconds / total.wallSeconds;
  state.counters["owner_us_per_job"] = 1e6 * total.ownerCpuSeconds / double(jobs);
}

void BM_JobThroughput(benchmark::State& state) {
  Pipeline pipeline;
  const bool yieldLoop = state.range(0) != 0;
  RunFigures total{0, 0, 0, 0, 0};
  int64_t jobs = 0;
  for (auto _ : state) {
    const RunFigures run = RunChains(&pipeline, kChains, 0, yieldLoop);
    state.SetIterationTime(run.wallSeconds);
    total += run;
    jobs += kChains * 3;
  }
  Report(state, total, jobs);
}
BENCHMARK(BM_JobThroughput)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OwnerWhileJobsWork(benchmark::State& state) {
  Pipeline pipeline;
  const uint32_t transformMicroseconds = static_cast<uint32_t>(state.range(0));
  // About half a second of transform work on the transform pool.
  const int64_t slowChains = std::max<int64_t>(
      100, int64_t(pipeline.transformThreads) * 500000 / transformMicroseconds);
  RunFigures total{0, 0, 0, 0, 0};
  int64_t jobs = 0;
  for (auto _ : state) {
    const RunFigures run = RunChains(&pipeline, slowChains, transformMicroseconds, false);
    state.SetIterationTime(run.wallSeconds);
    total += run;
    jobs += slowChains * 3;
  }
  Report(state, total, jobs);
}
BENCHMARK(BM_OwnerWhileJobsWork)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// The floor under the owner's cost per job: one ThreadPool::Run (the
// hand-off to an idle worker of a pool of eight, asleep between jobs as the
// worker pools' threads are) and the release of its record, with nothing of
// the jobs framework around it. owner_us_per_run is the caller's CPU time.
int32_t Nothing(void*) { return 0; }

void BM_PoolHandOff(benchmark::State& state) {
  Tessaril::Thread::ThreadPool* pool = nullptr;
  if (!Tessaril::Thread::ThreadPool::Create(8, &pool, 8, Tessaril::Thread::AffinitySetting{1, 0}))
    std::abort();
  int64_t runs = 0;
  const double cpuStart = ThreadCpuSeconds();
  for (auto _ : state) {
    Tessaril::Thread::ThreadRecord* job = nullptr;
    while (!Tessaril::Thread::ThreadPool::Run(pool, Nothing, nullptr, &job))
      Tessaril::Thread::YieldTimeSlice();  // all eight busy: rare
    Tessaril::Thread::Release(job);
    ++runs;
  }
  state.counters["owner_us_per_run"] = 1e6 * (ThreadCpuSeconds() - cpuStart) / double(runs);
  Tessaril::Thread::ThreadPool::Destroy(pool);
}
BENCHMARK(BM_PoolHandOff)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
