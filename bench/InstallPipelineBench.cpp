// The install pipeline on the install job controller against one thread:
// files of an archive read (ReadJob), decompressed (DecompressJob) and
// written (WriteJob) into a target that only counts what it receives.
//
// BM_PipelineOnPools/N: the files as one graph each on the controller's
// three pools (transform pool sized for N cores; 0: this machine's), the
// benchmark thread pumping Update and waiting for activity between passes.
// BM_SingleThread: the same three steps per file, one after the other, on
// the benchmark thread.
//
// Reported: bytes_per_second (plain bytes written), files_per_s.
// bench/README.md has the figures.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Engine/InstallerJobController.h"
#include "Engine/InstallerJobs.h"
#include "Engine/InstallerState.h"
#include "Engine/RepackTarget.h"
#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "TestBytes.h"

namespace {

using Tessaril::Jobs::JobGraph;
using Tessaril::Jobs::RefPtr;

constexpr int kFiles = 256;
constexpr size_t kFileSize = 256 * 1024;

// Counts the bytes it is given; keeps nothing.
class CountingTarget : public RepackTarget {
 public:
  TargetOpenResult Open(const char*, const char*, uint32_t, const char*, uint32_t) override { return {}; }
  InstallerStatus Write(HZFile*, const void*, uint32_t size, int64_t) override {
    written += size;
    return InstallerStatus();
  }
  InstallerStatus Close(HZFile*) override { return InstallerStatus(); }
  InstallerStatus DiscardFile(HZFile*) override { return InstallerStatus(); }
  std::atomic<uint64_t> written{0};
};

// The source archive, made once: text-like files that zlib packs about 3:1.
struct Source {
  Source() {
    bool created = false;
    folder = TestSupport::MakeScratchFolder("InstallPipelineBench", &created);
    ArchiveBuilder::Recipe recipe;
    for (int i = 0; i < kFiles; ++i)
      recipe.files.push_back(
          ArchiveBuilder::CompressedFile("file" + std::to_string(i), TestSupport::TextLike(uint32_t(i), kFileSize)));
    const std::string path = folder + "/source.kvx";
    if (!created || !ArchiveBuilder::Write(path, recipe) || !ZFileOpenArchive(path.c_str(), 0, 0, &archive))
      std::fprintf(stderr, "InstallPipelineBench: no source archive\n");
  }
  ~Source() {
    if (!archive.IsNull()) (void)ZFileCloseArchive(archive);
    (void)Tessaril::File::RemoveDirectoryTree(folder.c_str(), true);
  }
  HZFile* Open(int i, uint32_t flags) const {
    HZFile* file = nullptr;
    const std::string name = "file" + std::to_string(i);
    if (!ZFileOpenFileEx(archive, name.c_str(), nullptr, flags, &file, nullptr, -1)) return nullptr;
    if (flags == 0) ZFileClearArchiveOfIOUnit(file->unit);
    return file;
  }
  std::string folder;
  HZArchive archive;
};

Source& GetSource() {
  static Source source;
  return source;
}

// The three jobs of one file, their inputs set; not linked.
struct FileJobs {
  RefPtr<ReadJob> read;
  RefPtr<DecompressJob> decompress;
  RefPtr<WriteJob> write;
};

FileJobs MakeJobs(int i, RepackTarget* target) {
  FileJobs jobs{new ReadJob(0), new DecompressJob(0), new WriteJob("out", "in", "", 0, 0.0f, 0, -1, 0)};
  jobs.read->SetInput(0, new HZFileJobData(GetSource().Open(i, 0x400)));
  jobs.decompress->SetInput(0, new HZFileJobData(GetSource().Open(i, 0)));
  jobs.write->SetInput(0, new RepackTargetData(target));
  return jobs;
}

// The jobs of every file, made outside the timed part.
std::vector<FileJobs> MakeAllJobs(benchmark::State& state, RepackTarget* target) {
  state.PauseTiming();
  std::vector<FileJobs> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(MakeJobs(i, target));
  state.ResumeTiming();
  return files;
}

void Report(benchmark::State& state, uint64_t bytes) {
  state.SetBytesProcessed(int64_t(bytes));
  state.counters["files_per_s"] =
      benchmark::Counter(double(state.iterations()) * kFiles, benchmark::Counter::kIsRate);
}

void BM_PipelineOnPools(benchmark::State& state) {
  InstallerJobController& controller = GetInstallerState().GetJobController();
  if (!controller.IsInitialized()) {
    const int32_t cores = int32_t(state.range(0));
    if (!(cores ? controller.Initialize(cores) : controller.Initialize())) state.SkipWithError("no pools");
  }
  CountingTarget target;
  uint64_t bytes = 0;
  for (auto _ : state) {
    std::vector<FileJobs> files = MakeAllJobs(state, &target);
    for (FileJobs& file : files) {
      JobGraph graph;
      const int32_t r = graph.AddJob(file.read);
      const int32_t d = graph.AddJob(file.decompress);
      const int32_t w = graph.AddJob(file.write);
      if (!graph.Connect(r, d, 1) || !graph.Connect(d, w, 1) || !graph.Submit(&controller))
        state.SkipWithError("graph refused");
    }
    files.clear();
    while (controller.Update()) controller.WaitForActivity(50);
  }
  bytes = target.written;
  if (GetInstallerState().GetStatusQueue().Size()) state.SkipWithError("a job failed");
  Report(state, bytes);
}
BENCHMARK(BM_PipelineOnPools)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SingleThread(benchmark::State& state) {
  CountingTarget target;
  for (auto _ : state) {
    std::vector<FileJobs> files = MakeAllJobs(state, &target);
    for (FileJobs& file : files) {
      if (!file.read->Run()) state.SkipWithError("read failed");
      file.decompress->SetInput(1, file.read->GetOutput());
      if (!file.decompress->Run()) state.SkipWithError("decompress failed");
      file.write->SetInput(1, file.decompress->GetOutput());
      if (!file.write->Run()) state.SkipWithError("write failed");
    }
    files.clear();
  }
  Report(state, target.written);
}
BENCHMARK(BM_SingleThread)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
