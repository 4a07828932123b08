// Speed of the compression dispatcher on one sector at a time, as the sector
// writers and readers call it: Compress with a one-entry list per offered
// type (the installer's list is zlib alone) and with all of them, and
// Decompress of each type's stored form. Sectors of 4096 and 16384 bytes of
// text-like data (with zero runs for the sparse types); `bytes_per_second` counts sector bytes. bzip2's one-call
// coder sets up its block-size-9 work area on every call, which these show.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "Tessaril/ZComp/ZComp.h"

namespace {

using Bytes = std::vector<uint8_t>;

const ZCompListEntry kAll[] = {
    MakeZCompListEntry(kZCompZlib, 0), MakeZCompListEntry(kZCompBzip2, 0), MakeZCompListEntry(kZCompLzma, 0),
    MakeZCompListEntry(kZCompSparse, 0), MakeZCompListEntry(kZCompSparseZlib, 0),
    MakeZCompListEntry(kZCompSparseBzip2, 0),
};

Bytes Sector(size_t size) {
  static const char* const kWords[] = {"the ", "archive ", "sector ", "of ", "installer ", "data, ",
                                       "and ", "a ",   "file\r\n",  "is ", "compressed. ", "Game "};
  std::mt19937 rng(5);
  Bytes out;
  while (out.size() < size) {
    for (const char* w = kWords[rng() % 12]; *w && out.size() < size; ++w) out.push_back(uint8_t(*w));
  }
  return out;
}

// Text islands between zero runs, for the sparse types.
Bytes SparseSector(size_t size) {
  const Bytes text = Sector(size);
  Bytes out(size, 0);
  for (size_t i = 0; i < size; i += 70)
    for (size_t j = i; j < i + 20 && j < size; ++j) out[j] = text[j];
  return out;
}

void Compress(benchmark::State& state, std::vector<ZCompListEntry> list) {
  const Bytes data = Sector(static_cast<size_t>(state.range(0)));
  Bytes out(data.size());
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(out.size());
    uint8_t checksum = 0;
    if (!System_ZComp::Compress(out.data(), &length, &checksum, data.data(), static_cast<uint32_t>(data.size()),
                                static_cast<uint32_t>(list.size()), list.data()))
      state.SkipWithError("Compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void Decompress(benchmark::State& state, ZCompListEntry entry) {
  const size_t size = static_cast<size_t>(state.range(0));
  const uint8_t type = static_cast<uint8_t>(entry);
  const Bytes data = (type & kZCompSparse) ? SparseSector(size) : Sector(size);
  Bytes stored(data.size());
  uint32_t storedLength = static_cast<uint32_t>(stored.size());
  uint8_t checksum = 0;
  if (!System_ZComp::Compress(stored.data(), &storedLength, &checksum, data.data(), static_cast<uint32_t>(data.size()),
                              1, &entry) ||
      storedLength == data.size()) {
    state.SkipWithError("the sample does not shrink");
    return;
  }
  Bytes out(data.size());
  for (auto _ : state) {
    uint32_t length = static_cast<uint32_t>(out.size());
    if (!System_ZComp::Decompress(out.data(), &length, stored.data(), storedLength))
      state.SkipWithError("Decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(4096)->Arg(16384); }

BENCHMARK_CAPTURE(Compress, zlib, {MakeZCompListEntry(kZCompZlib, 0)})->Apply(Sizes);
BENCHMARK_CAPTURE(Compress, zlib_level1, {MakeZCompListEntry(kZCompZlib, 2)})->Apply(Sizes);
BENCHMARK_CAPTURE(Compress, bzip2, {MakeZCompListEntry(kZCompBzip2, 0)})->Apply(Sizes);
BENCHMARK_CAPTURE(Compress, lzma, {MakeZCompListEntry(kZCompLzma, 0)})->Apply(Sizes);
BENCHMARK_CAPTURE(Compress, sparse, {MakeZCompListEntry(kZCompSparse, 0)})->Apply(Sizes);
BENCHMARK_CAPTURE(Compress, all_types, std::vector<ZCompListEntry>(std::begin(kAll), std::end(kAll)))->Apply(Sizes);

BENCHMARK_CAPTURE(Decompress, zlib, MakeZCompListEntry(kZCompZlib, 0))->Apply(Sizes);
BENCHMARK_CAPTURE(Decompress, bzip2, MakeZCompListEntry(kZCompBzip2, 0))->Apply(Sizes);
BENCHMARK_CAPTURE(Decompress, lzma, MakeZCompListEntry(kZCompLzma, 0))->Apply(Sizes);
BENCHMARK_CAPTURE(Decompress, sparse_zlib, MakeZCompListEntry(kZCompSparseZlib, 0))->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
