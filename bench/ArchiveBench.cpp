// Opening files in an archive written by the library's writer.
//
// LookupAndOpen: an in-memory archive of 100,000 small files; every name is
// opened (lookup, stack, Open) and closed again, through the archive's own
// handle (range 1) or the search of all open archives (range 0).
// `items_per_second` is opens per second. Reading a written archive against
// unzip is ArchiveWriteBench's ReadWrittenVsUnzip.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ArchiveBuilder.h"

namespace {

constexpr uint32_t kLookupFiles = 100000;

std::string LookupName(uint32_t i) {
  char name[64];
  std::snprintf(name, sizeof name, "Data\\Set%03u\\Item_%06u.dat", i % 211, i);
  return name;
}

// ---- Lookups ---------------------------------------------------------------

struct MemoryArchive {
  std::vector<uint8_t> bytes;
  KvxMemoryBuffer buffer = {0, nullptr};
  HZArchive handle;

  explicit MemoryArchive(std::vector<uint8_t> image) : bytes(std::move(image)) {
    buffer.size = static_cast<uint32_t>(bytes.size());
    buffer.bytes = bytes.data();
    HZFile* storage = nullptr;
    if (!ZFileOpenMemoryIOUnit(&buffer, &storage)) return;
    if (!ZFileOpenArchiveFromIOUnit(storage, "lookup.kvx", 1, ZFILE_OPEN_LOAD_TABLES, &handle)) handle = HZArchive();
    (void)HZFile::Release(storage);
  }
  ~MemoryArchive() {
    if (!handle.IsNull()) (void)ZFileCloseArchive(handle);
  }
};

void LookupAndOpen(benchmark::State& state) {
  ArchiveBuilder::Recipe recipe;
  recipe.files.reserve(kLookupFiles);
  for (uint32_t i = 0; i < kLookupFiles; ++i)
    recipe.files.push_back(ArchiveBuilder::PlainFile(LookupName(i), std::string(16 + i % 48, 'x')));
  MemoryArchive archive(ArchiveBuilder::Build(recipe));
  if (archive.handle.IsNull()) {
    state.SkipWithError("archive did not open");
    return;
  }
  std::vector<std::string> names;
  names.reserve(kLookupFiles);
  for (uint32_t i = 0; i < kLookupFiles; ++i) names.push_back(LookupName(i));
  const HZArchive scope = state.range(0) ? archive.handle : HZArchive();
  for (auto _ : state) {
    for (const std::string& name : names) {
      HZFile* file = nullptr;
      if (ZFileOpenFileExSimple(scope, name.c_str(), 0, &file) != 1) {
        state.SkipWithError("a name was not found");
        return;
      }
      (void)HZFile::Release(file);
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kLookupFiles);
}

BENCHMARK(LookupAndOpen)->ArgName("own_handle")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
