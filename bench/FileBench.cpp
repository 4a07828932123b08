// File layer throughput: Tessaril::File::Copy of a large file (and the
// chunked copy it falls back to under a pushed layer) against `cp` on the
// same file system, and positioned 64 KiB reads from 8 threads through the
// file layer against raw pread on the same file.
//
// The data file lives in $TESSARIL_BENCH_DIR (default /tmp) and is made (and
// flushed to disk) once per run; its size is $TESSARIL_BENCH_COPY_MIB MiB
// (default 1024).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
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

// Each thread reads its own stripe of blocks, so 8 threads cover the file.
void BM_ReadAtThreads(benchmark::State& state) {
  static Tessaril::File::FileHandle* handle = nullptr;
  if (state.thread_index() == 0 &&
      !Tessaril::File::Open(SourceFile().c_str(),
                            Tessaril::File::kOpenRead | Tessaril::File::kOpenShareRead |
                                Tessaril::File::kOpenExisting,
                            &handle))
    handle = nullptr;
  std::vector<char> buffer(kBlock);
  const uint64_t blocks = CopyBytes() / kBlock;
  uint64_t next = state.thread_index();
  for (auto _ : state) {
    if (!handle) {
      state.SkipWithError("open failed");
      break;
    }
    uint32_t count = kBlock;
    if (!Tessaril::File::ReadAt(handle, buffer.data(), int64_t((next % blocks) * kBlock), &count))
      state.SkipWithError("read failed");
    next += state.threads();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
  if (state.thread_index() == 0 && handle) {
    Tessaril::File::Close(handle);
    handle = nullptr;
  }
}

void BM_PreadThreads(benchmark::State& state) {
  static int descriptor = -1;
  if (state.thread_index() == 0) descriptor = open(SourceFile().c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<char> buffer(kBlock);
  const uint64_t blocks = CopyBytes() / kBlock;
  uint64_t next = state.thread_index();
  for (auto _ : state) {
    if (pread(descriptor, buffer.data(), kBlock, off_t((next % blocks) * kBlock)) != kBlock)
      state.SkipWithError("pread failed");
    next += state.threads();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kBlock);
  if (state.thread_index() == 0) {
    close(descriptor);
    descriptor = -1;
  }
}

BENCHMARK(BM_FileCopy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FileCopyChunked)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CpCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadAtThreads)->Threads(8)->UseRealTime();
BENCHMARK(BM_PreadThreads)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
