// The conflict manager on an install of many small files: planning (each new
// path checked against the disk and given a temporary name) and the
// placeholders the user-interface thread makes right after it, then their
// removal. Items are files.
#include <benchmark/benchmark.h>

#include <string>

#include "Engine/ConflictManager.h"
#include "Tessaril/File.h"

namespace {

std::string ScratchRoot() {
  char working[Tessaril::File::kPathBufferSize];
  if (!Tessaril::File::GetWorkingDirectory(working, sizeof(working))) return "";
  const std::string root = std::string(working) + "/ConflictManagerBench_tree";
  (void)Tessaril::File::RemoveDirectoryTree(root.c_str(), true);
  if (!Tessaril::File::CreateDirectory(root.c_str(), false)) return "";
  return root;
}

// Files spread over folders of 100 each, as a game's data folders are.
ByteString FilePath(const ByteString& base, int64_t i) {
  return base + FormatString("\\Data%03d\\file%05d.bin", static_cast<int32_t>(i / 100), static_cast<int32_t>(i));
}

void BM_Plan(benchmark::State& state) {
  const std::string root = ScratchRoot();
  if (root.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const ByteString base = ToWindowsPath(root.c_str());
  ConflictManager manager;
  for (auto _ : state) {
    manager.Clear();
    for (int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(
          manager.AddFile(1, FilePath(base, i), nullptr, ConflictResolution::SharedReplace(), false));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)Tessaril::File::RemoveDirectoryTree(root.c_str(), true);
}
BENCHMARK(BM_Plan)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_PlaceholdersAndUndo(benchmark::State& state) {
  const std::string root = ScratchRoot();
  if (root.empty()) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const ByteString base = ToWindowsPath(root.c_str());
  ConflictManager manager;
  for (int64_t i = 0; i < state.range(0); ++i) {
    (void)manager.AddFile(1, FilePath(base, i), nullptr, ConflictResolution::SharedReplace(), false);
  }
  StatusList results;
  for (auto _ : state) {
    manager.CreateAllPasses(results);
    manager.UncreateAllPasses(results);
  }
  if (!results.empty()) state.SkipWithError("a placeholder failed");
  state.SetItemsProcessed(state.iterations() * state.range(0));
  (void)Tessaril::File::RemoveDirectoryTree(root.c_str(), true);
}
BENCHMARK(BM_PlaceholdersAndUndo)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
