// Applying a BSDiff patch: ours (Tessaril::Patch::ApplyBSDiff) against the
// system's bspatch on the same patch and old file, both as child processes
// timed in the same run and in turn, so that both see the same load; the
// peak memory of each is the child's ru_maxrss.
//
// The old file is TESSARIL_BENCH_PATCH_MIB MiB (default 200) of seeded
// random bytes; the new one has 2 % of its bytes changed: runs of 1-4 KiB
// rewritten, with an insertion and a deletion every 16 MiB so that the
// control triples move the old position. The patch is made once by the
// system's bsdiff (minutes, and about 17 bytes of memory per old byte) and
// kept in $TESSARIL_BENCH_DIR (default /tmp) for later runs.
//
// Ours in its child: read the old file and the patch, apply into a buffer of
// the new size, write the new file: what bspatch does. The counters: the
// median times and peaks of both, their ratio, the patch size, and the peak
// of our child when it does nothing (the libraries it maps).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tessaril/Patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string BenchDir() {
  const char* dir = std::getenv("TESSARIL_BENCH_DIR");
  return dir && *dir ? dir : "/tmp";
}

size_t SizeMiB() {
  const char* text = std::getenv("TESSARIL_BENCH_PATCH_MIB");
  const long mib = text ? std::atol(text) : 200;
  return mib > 0 ? static_cast<size_t>(mib) : 200;
}

bool ReadWhole(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  out->resize(static_cast<size_t>(size));
  const bool ok = size >= 0 && std::fread(out->data(), 1, out->size(), f) == out->size();
  std::fclose(f);
  return ok;
}

bool WriteWhole(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

// xorshift bytes: incompressible, as packed game data mostly is.
void Fill(uint8_t* out, size_t size, uint32_t seed) {
  uint32_t s = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    out[i] = static_cast<uint8_t>(s >> 24);
  }
}

struct Files {
  std::string oldPath, newPath, patchPath, outPath;
};

// Makes the old and new files and the patch once.
bool Prepare(Files* f) {
  const std::string base = BenchDir() + "/tessaril-patchbench-" + std::to_string(SizeMiB());
  f->oldPath = base + ".old";
  f->newPath = base + ".new";
  f->patchPath = base + ".patch";
  f->outPath = base + ".out";
  struct stat st;
  if (stat(f->patchPath.c_str(), &st) == 0 && stat(f->oldPath.c_str(), &st) == 0 &&
      stat(f->newPath.c_str(), &st) == 0)
    return true;
  const size_t size = SizeMiB() << 20;
  Bytes old(size);
  Fill(old.data(), size, 1);
  Bytes changed;
  changed.reserve(size + size / 64);
  uint32_t seed = 2;
  size_t changedBytes = 0;
  for (size_t at = 0; at < size;) {
    // One changed run of 1-4 KiB in every 80-170 KiB: 2 % of the bytes.
    const size_t keep = std::min(size - at, size_t(80 << 10) + (seed * 7919u) % (90 << 10));
    changed.insert(changed.end(), old.begin() + at, old.begin() + at + keep);
    at += keep;
    const size_t run = std::min(size - at, size_t(1024) + (seed * 104729u) % 3072);
    const size_t before = changed.size();
    changed.resize(before + run);
    Fill(changed.data() + before, run, seed++);
    at += run;
    changedBytes += run;
    if ((at >> 24) != ((at - keep - run) >> 24)) {
      // Every 16 MiB: 2 KiB inserted, 2 KiB of the old dropped.
      changed.resize(changed.size() + 2048);
      Fill(changed.data() + changed.size() - 2048, 2048, seed++);
      at = std::min(size, at + 2048);
      changedBytes += 4096;
    }
  }
  std::fprintf(stderr, "PatchBench: %zu MiB old, %.2f %% of it changed; running bsdiff once...\n", SizeMiB(),
               100.0 * double(changedBytes) / double(size));
  if (!WriteWhole(f->oldPath, old.data(), old.size()) || !WriteWhole(f->newPath, changed.data(), changed.size()))
    return false;
  Bytes().swap(old);
  Bytes().swap(changed);
  const std::string command = "bsdiff '" + f->oldPath + "' '" + f->newPath + "' '" + f->patchPath + "'";
  if (std::system(command.c_str()) != 0) {
    unlink(f->patchPath.c_str());
    return false;
  }
  return true;
}

// Our side, run in a child: argv = self --apply old out patch.
int ApplyMain(const char* oldPath, const char* outPath, const char* patchPath) {
  Bytes old, patch;
  if (!ReadWhole(oldPath, &old) || !ReadWhole(patchPath, &patch) || patch.size() < 32) return 2;
  const uint32_t newSize = uint32_t(patch[24]) | uint32_t(patch[25]) << 8 | uint32_t(patch[26]) << 16 |
                           uint32_t(patch[27] & 0x7F) << 24;
  Bytes target(newSize);
  if (!Tessaril::Patch::ApplyBSDiff(patch.data(), static_cast<uint32_t>(patch.size()), old.data(),
                                    static_cast<uint32_t>(old.size()), target.data(), newSize))
    return 3;
  return WriteWhole(outPath, target.data(), target.size()) ? 0 : 4;
}

std::string selfPath;

struct ChildResult {
  double seconds = 0;
  double peakMiB = 0;
  bool ok = false;
};

ChildResult RunChild(const std::vector<std::string>& args) {
  ChildResult result;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (pid < 0) return result;
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return result;
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peakMiB = double(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  result.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return result;
}

bool SameFile(const std::string& a, const std::string& b) {
  Bytes x, y;
  return ReadWhole(a, &x) && ReadWhole(b, &y) && x == y;
}

std::string Which(const char* tool) {
  for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
    const std::string path = std::string(dir) + tool;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

// Each iteration runs ours and bspatch once, in turn (which goes first
// alternates); the counters are the medians over the iterations.
void BM_ApplyAgainstBspatch(benchmark::State& state) {
  const std::string bspatch = Which("bspatch");
  Files files;
  if (bspatch.empty() || Which("bsdiff").empty()) {
    state.SkipWithError("bsdiff/bspatch not installed (apt-get install bsdiff)");
    return;
  }
  if (!Prepare(&files)) {
    state.SkipWithError("could not make the files or the patch");
    return;
  }
  std::vector<double> ours, theirs, oursPeak, theirsPeak;
  int round = 0;
  for (auto _ : state) {
    ChildResult a, b;
    for (int side = 0; side < 2; ++side) {
      if ((side + round) % 2 == 0) {
        a = RunChild({selfPath, "--apply", files.oldPath, files.outPath, files.patchPath});
        if (a.ok && round == 0 && !SameFile(files.outPath, files.newPath)) a.ok = false;
      } else {
        b = RunChild({bspatch, files.oldPath, files.outPath, files.patchPath});
      }
    }
    if (!a.ok || !b.ok) {
      state.SkipWithError(a.ok ? "bspatch failed" : "our apply failed or gave other bytes");
      return;
    }
    state.SetIterationTime(a.seconds);
    ours.push_back(a.seconds);
    theirs.push_back(b.seconds);
    oursPeak.push_back(a.peakMiB);
    theirsPeak.push_back(b.peakMiB);
    ++round;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // Our child's footprint before it reads anything: the shared libraries
  // the posix build links (GNUstep's Foundation for the macOS layer among
  // them), which bspatch does not carry.
  const ChildResult idle = RunChild({selfPath, "--idle"});
  state.counters["ours_idle_peak_MiB"] = idle.peakMiB;
  state.counters["ours_s"] = median(ours);
  state.counters["bspatch_s"] = median(theirs);
  state.counters["ratio"] = median(ours) / median(theirs);
  state.counters["ours_peak_MiB"] = median(oursPeak);
  state.counters["bspatch_peak_MiB"] = median(theirsPeak);
  struct stat st;
  if (stat(files.patchPath.c_str(), &st) == 0) state.counters["patch_MiB"] = double(st.st_size) / (1 << 20);
  unlink(files.outPath.c_str());
}
BENCHMARK(BM_ApplyAgainstBspatch)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--apply") == 0) return ApplyMain(argv[2], argv[3], argv[4]);
  if (argc == 2 && std::strcmp(argv[1], "--idle") == 0) return 0;
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return 1;
  path[n] = 0;
  selfPath = path;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
