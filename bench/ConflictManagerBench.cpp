// The conflict manager on an install of many small files: planning (each new
// path checked against the disk and given a temporary name) and the
// placeholders the user-interface thread makes right after it, then their
// removal. Items are files.
#include <benchmark/benchmark.h>

#include <string>

#include "Engine/ConflictManager.h"
#include "Tessaril/File.h"

namespace {

// A fresh folder for the run's files, removed with the object.
class ScratchTree {
 public:
  ScratchTree() {
    char working[Tessaril::File::kPathBufferSize];
    if (!Tessaril::File::GetWorkingDirectory(working, sizeof(working))) return;
    root_ = std::string(working) + "/ConflictManagerBench_tree";
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str(), true);
    if (!Tessaril::File::CreateDirectory(root_.c_str(), false)) root_.clear();
  }
  ~ScratchTree() {
    if (!root_.empty()) (void)Tessaril::File::RemoveDirectoryTree(root_.c_str(), true);
  }
  bool Ok(benchmark::State& state) const {
    if (root_.empty()) state.SkipWithError("no scratch folder");
    return !root_.empty();
  }
  ByteString Base() const { return ToWindowsPath(root_.c_str()); }

 private:
  std::string root_;
};

// Files spread over folders of 100 each, as a game's data folders are.
ByteString FilePath(const ByteString& base, int64_t i) {
  return base + FormatString("\\Data%03d\\file%05d.bin", static_cast<int32_t>(i / 100), static_cast<int32_t>(i));
}

void BM_Plan(benchmark::State& state) {
  const ScratchTree tree;
  if (!tree.Ok(state)) return;
  const ByteString base = tree.Base();
  ConflictManager manager;
  for (auto _ : state) {
    manager.Clear();
    for (int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(
          manager.AddFile(1, FilePath(base, i), nullptr, ConflictResolution::SharedReplace(), false));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Plan)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_PlaceholdersAndUndo(benchmark::State& state) {
  const ScratchTree tree;
  if (!tree.Ok(state)) return;
  const ByteString base = tree.Base();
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
}
BENCHMARK(BM_PlaceholdersAndUndo)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
