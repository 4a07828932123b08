// File layer throughput: Tessaril::File::Copy of a large file (and the
// chunked copy it falls back to under a pushed layer) against `cp` on the
// same file system, and positioned 64 KiB reads from 8 threads through the
// file layer against raw pread on the same file, both in one loop.
//
// The data file lives in $TESSARIL_BENCH_DIR (default /tmp) and is made (and
// flushed to disk) once per run; its size is $TESSARIL_BENCH_COPY_MIB MiB
// (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "Tessaril/File.h"

namespace {

std::string BenchDir() {
  const char* dir = std::getenv("TESSARIL_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

uint64_t CopyBytes() {
  const char* mib = std::getenv("TESSARIL_BENCH_COPY_MIB");
  return (mib && *mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
}

const std::string& SourceFile() {
  static const std::string path = [] {
    std::string p = BenchDir() + "/tessaril-bench-source.bin";
    FILE* f = std::fopen(p.c_str(), "wb");
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); ++i) block[i] = char(i * 2654435761u >> 13);
    for (uint64_t done = 0; f && done < CopyBytes(); done += block.size())
      std::fwrite(block.data(), 1, block.size(), f);
    if (f) {
      // On disk before any timing starts: otherwise its write-back runs
      // during the first benchmark and slows that one alone.
      std::fflush(f);
      (void)fsync(fileno(f));
      std::fclose(f);
    }
    return p;
  }();
  return path;
}

// Each copy benchmark makes the source and runs one copy before its timed
// loop: otherwise whichever runs first alone pays for making the source and
// for the pages the kernel has to free for the first 1 GiB target.
void BM_FileCopy(benchmark::State& state) {
  const std::string& source = SourceFile();
  const std::string target = BenchDir() + "/tessaril-bench-copy.bin";
  std::remove(target.c_str());
  (void)Tessaril::File::Copy(source.c_str(), target.c_str(), false);
  for (auto _ : state) {
    std::remove(target.c_str());
    if (!Tessaril::File::Copy(source.c_str(), target.c_str(), false))
      state.SkipWithError("copy failed");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * CopyBytes()));
}

// The chunked copy that Copy falls back to while a layer above the system
// layer must see every read and write (10 MiB ReadAt/WriteAt down the stack).
void BM_FileCopyChunked(benchmark::State& state) {
  const std::string& source = SourceFile();
  const std::string target = BenchDir() + "/tessaril-bench-chunked.bin";
  std::remove(target.c_str());
  (void)Tessaril::File::CopyChunked(source.c_str(), target.c_str(), false);
  for (auto _ : state) {
    std::remove(target.c_str());
    if (!Tessaril::File::CopyChunked(source.c_str(), target.c_str(), false))
      state.SkipWithError("copy failed");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * CopyBytes()));
}

void BM_CpCommand(benchmark::State& state) {
  const std::string target = BenchDir() + "/tessaril-bench-cp.bin";
  const std::string command = "cp '" + SourceFile() + "' '" + target + "'";
  std::remove(target.c_str());
  (void)std::system(command.c_str());
  for (auto _ : state) {
    std::remove(target.c_str());
    if (std::system(command.c_str()) != 0) state.SkipWithError("cp failed");
  }
  std::remove(target.c_str());
  state.SetBytesProcessed(int64_t(state.iterations() * CopyBytes()));
}

constexpr uint32_t kBlock = 64 << 10;
constexpr int kReadThreads = 8;
constexpr int kReadsPerPhase = 32;

// The benchmark's threads meet here between phases.
class PhaseBarrier {
 public:
  explicit PhaseBarrier(int count) : count_(count) {}
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t phase = phase_;
    if (++arrived_ == count_) {
      arrived_ = 0;
      ++phase_;
      woken_.notify_all();
      return;
    }
    woken_.wait(lock, [&] { return phase_ != phase; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable woken_;
  const int count_;
  int arrived_ = 0;
  uint64_t phase_ = 0;
};

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// 64 KiB positioned reads from 8 threads through the file layer (ReadAt)
// against raw pread on the same file, in one loop: every iteration is a
// phase of 32 reads by every thread with one call and a phase with the
// other, the threads meeting between phases (their waits not timed) so that
// all 8 contend with the same call at once, and the order turning every
// iteration. Each thread reads its own stripe of blocks, moving on with
// every read, so neither side reads what the other has just brought into
// the processor's caches. Two benchmarks run one after the other had the
// load and the page cache's state of each half second apart (10 to 20 %
// between the same two calls). Counters: the median phase's nanoseconds per
// read of each side and the median of the phases' ratios (ReadAt / pread),
// averaged over the threads.
void BM_ReadAtAgainstPread(benchmark::State& state) {
  static Tessaril::File::FileHandle* handle = nullptr;
  static int descriptor = -1;
  static PhaseBarrier* barrier = nullptr;
  if (state.thread_index() == 0) {
    if (!Tessaril::File::Open(SourceFile().c_str(),
                              Tessaril::File::kOpenRead | Tessaril::File::kOpenShareRead |
                                  Tessaril::File::kOpenExisting,
                              &handle))
      handle = nullptr;
    descriptor = open(SourceFile().c_str(), O_RDONLY | O_CLOEXEC);
    barrier = new PhaseBarrier(state.threads());
  }
  std::vector<char> buffer(kBlock);
  const uint64_t blocks = CopyBytes() / kBlock;
  uint64_t next = state.thread_index();
  bool failed = false;
  std::vector<double> readAt;
  std::vector<double> pread;
  std::vector<double> ratios;
  uint64_t turn = 0;
  // Every thread runs the same iterations, so none may leave the loop early:
  // the others would wait for it at the barrier.
  for (auto _ : state) {
    double seconds[2] = {};
    for (int k = 0; k < 2; ++k) {
      const bool layer = (k == 0) == (turn % 2 == 0);
      barrier->Wait();
      const auto start = std::chrono::steady_clock::now();
      for (int i = 0; i < kReadsPerPhase; ++i) {
        const int64_t offset = int64_t((next % blocks) * kBlock);
        next += state.threads();
        if (layer) {
          uint32_t count = kBlock;
          failed |= !handle || !Tessaril::File::ReadAt(handle, buffer.data(), offset, &count) || count != kBlock;
        } else {
          failed |= ::pread(descriptor, buffer.data(), kBlock, off_t(offset)) != kBlock;
        }
      }
      seconds[layer ? 0 : 1] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    ++turn;
    readAt.push_back(seconds[0] / kReadsPerPhase);
    pread.push_back(seconds[1] / kReadsPerPhase);
    ratios.push_back(seconds[0] / seconds[1]);
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  if (failed) state.SkipWithError("a read failed");
  state.counters["readat_ns"] = benchmark::Counter(Median(readAt) * 1e9, benchmark::Counter::kAvgThreads);
  state.counters["pread_ns"] = benchmark::Counter(Median(pread) * 1e9, benchmark::Counter::kAvgThreads);
  state.counters["readat/pread"] = benchmark::Counter(Median(ratios), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    if (handle) Tessaril::File::Close(handle);
    handle = nullptr;
    close(descriptor);
    descriptor = -1;
    delete barrier;
    barrier = nullptr;
  }
}

BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileCopyChunked)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadAtAgainstPread)->Threads(kReadThreads)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
