// Name lookup in a 65,536-entry hash table (the size the writer picks for
// 32,768-65,535 files): ZFileFindHashEntry for names that are present and
// for names that are not, at 50 % and 75 % fill (75 % is the most the
// writer's sizing allows). The table is built the way writers place entries:
// each name at the first free slot probing forward from its start slot.
// `items_per_second` is lookups per second; a lookup includes hashing the name.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tessaril/Kavex/ZFileHash.h"

namespace {

constexpr uint32_t kTableSize = 65536;

std::vector<std::string> Names(uint32_t count, const char* pattern) {
  std::vector<std::string> names;
  names.reserve(count);
  char buffer[96];
  for (uint32_t i = 0; i < count; ++i) {
    std::snprintf(buffer, sizeof buffer, pattern, i % 97, i);
    names.emplace_back(buffer);
  }
  return names;
}

std::vector<ZFileHashEntry> BuildTable(const std::vector<std::string>& names) {
  std::vector<ZFileHashEntry> table(kTableSize, ZFileHashEntry{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0,
                                                               ZFILE_HASH_ENTRY_EMPTY});
  for (uint32_t i = 0; i < names.size(); ++i) {
    const int32_t slot = ZFileFindFreeHashEntry(names[i].c_str(), table.data(), kTableSize);
    if (slot < 0) break;
    ZFileHashEntry& e = table[uint32_t(slot)];
    e.nameHash1 = ZFileHashName(names[i].c_str(), ZFILE_HASH_NAME_A);
    e.nameHash2 = ZFileHashName(names[i].c_str(), ZFILE_HASH_NAME_B);
    e.locale = 0;
    e.platform = 0;
    e.blockIndex = i;
  }
  return table;
}

// range(0): names in the table; range(1): 1 = look up present names, 0 = absent ones.
void FindHashEntry(benchmark::State& state) {
  const uint32_t count = uint32_t(state.range(0));
  const bool present = state.range(1) != 0;
  const std::vector<std::string> stored = Names(count, "Data\\Art\\Set%02u\\Texture_%05u.blp");
  const std::vector<ZFileHashEntry> table = BuildTable(stored);
  const std::vector<std::string> queries = present ? stored : Names(count, "Data\\Sound\\Bank%02u\\Voice_%05u.wav");
  for (const std::string& q : queries) {  // the table must answer as expected before it is timed
    if ((ZFileFindHashEntry(q.c_str(), table.data(), kTableSize, 0, 0, true) >= 0) != present) {
      state.SkipWithError("lookup answered wrongly");
      return;
    }
  }
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ZFileFindHashEntry(queries[i].c_str(), table.data(), kTableSize, 0, 0, true));
    if (++i == queries.size()) i = 0;
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}

BENCHMARK(FindHashEntry)->ArgNames({"names", "present"})->Args({32768, 1})->Args({32768, 0})
    ->Args({49152, 1})->Args({49152, 0});

}  // namespace

BENCHMARK_MAIN();
