// What the compression dispatcher costs over the libraries it drives: 16 KiB
// sectors through System_ZComp::Compress / Decompress (one-entry lists)
// against the same zlib, bzip2 and LZMA SDK calls made directly with the
// dispatcher's parameters (zlib: default level, window bits for the length,
// memory level 8; bzip2: block size 9, work factor 30; LZMA: lc 3, lp 0,
// pb 2, normal mode, 64 fast bytes, dictionary for the length, no end mark).
// The direct calls use the libraries' default allocators. Each benchmark
// runs both sides in one loop (RunPaired) and first checks that they make
// the same stream from the same sector.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ZCompInternal.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kSector = 16384;

Bytes Sector() {
  static const char* const kWords[] = {"the ", "archive ", "sector ", "of ", "installer ", "data, ",
                                       "and ", "a ",   "file\r\n",  "is ", "compressed. ", "Game "};
  std::mt19937 rng(5);
  Bytes out;
  while (out.size() < kSector) {
    for (const char* w = kWords[rng() % 12]; *w && out.size() < kSector; ++w) out.push_back(uint8_t(*w));
  }
  return out;
}

void* SzAlloc(void*, size_t size) { return std::malloc(size); }
void SzFree(void*, void* address) { std::free(address); }
ISzAlloc gAlloc = {SzAlloc, SzFree};

CLzmaEncProps LzmaProps() {
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = System_ZComp::LzmaDictionarySize(kSector);
  props.lc = 3;
  props.lp = 0;
  props.pb = 2;
  props.algo = 1;
  props.fb = 64;
  props.writeEndMark = 0;
  props.numThreads = 1;
  return props;
}

// ---- direct compressors: each returns the produced length, 0 on failure.

uint32_t ZlibCompress(uint8_t* out, uint32_t limit, const Bytes& in) {
  z_stream s = {};
  if (deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, System_ZComp::ZlibWindowBits(uint32_t(in.size())), 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return 0;
  s.next_in = const_cast<Bytef*>(in.data());
  s.avail_in = uint32_t(in.size());
  s.next_out = out;
  s.avail_out = limit;
  const uint32_t n = deflate(&s, Z_FINISH) == Z_STREAM_END ? uint32_t(s.total_out) : 0;
  deflateEnd(&s);
  return n;
}

uint32_t Bzip2Compress(uint8_t* out, uint32_t limit, const Bytes& in) {
  unsigned int n = limit;
  return BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out), &n,
                                  reinterpret_cast<char*>(const_cast<uint8_t*>(in.data())), uint32_t(in.size()), 9,
                                  0, 30) == BZ_OK
             ? n
             : 0;
}

uint32_t LzmaCompress(uint8_t* out, uint32_t limit, const Bytes& in) {
  const CLzmaEncProps props = LzmaProps();
  SizeT n = limit - LZMA_PROPS_SIZE;
  SizeT propsSize = LZMA_PROPS_SIZE;
  return LzmaEncode(out + LZMA_PROPS_SIZE, &n, in.data(), in.size(), &props, out, &propsSize, 0, nullptr, &gAlloc,
                    &gAlloc) == SZ_OK
             ? uint32_t(n + LZMA_PROPS_SIZE)
             : 0;
}

// ---- direct decompressors over what the direct compressor made.

bool ZlibDecompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t length) {
  z_stream s = {};
  s.next_in = const_cast<Bytef*>(in);
  s.avail_in = length;
  s.next_out = out;
  s.avail_out = capacity;
  if (inflateInit(&s) != Z_OK) return false;
  const bool ok = inflate(&s, Z_FINISH) == Z_STREAM_END;
  inflateEnd(&s);
  return ok;
}

bool Bzip2Decompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t length) {
  unsigned int n = capacity;
  return BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(out), &n,
                                    reinterpret_cast<char*>(const_cast<uint8_t*>(in)), length, 0, 0) == BZ_OK;
}

bool LzmaDecompress(uint8_t* out, uint32_t capacity, const uint8_t* in, uint32_t length) {
  SizeT n = capacity;
  SizeT consumed = length - LZMA_PROPS_SIZE;
  ELzmaStatus status;
  return LzmaDecode(out, &n, in + LZMA_PROPS_SIZE, &consumed, in, LZMA_PROPS_SIZE, LZMA_FINISH_ANY, &status,
                    &gAlloc) == SZ_OK;
}

using DirectCompress = uint32_t (*)(uint8_t*, uint32_t, const Bytes&);
using DirectDecompress = bool (*)(uint8_t*, uint32_t, const uint8_t*, uint32_t);
using Clock = std::chrono::steady_clock;

// The payload of the dispatcher's stored form that the direct call makes too:
// after the type byte, and for LZMA after its own 14-byte header, which holds
// the 5 property bytes the direct call writes in front of its stream.
const uint8_t* DispatchStream(const uint8_t* stored, uint8_t type) {
  return stored + 1 + (type == kZCompLzma ? System_ZComp::kLzmaHeaderSize : 0);
}
uint32_t DirectStreamOffset(uint8_t type) { return type == kZCompLzma ? LZMA_PROPS_SIZE : 0; }

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Both sides in one loop: every iteration runs the dispatcher's call and the
// direct one once each, the order turning every iteration, and times each.
// A change of load or clock speed then falls on both alike; two benchmarks
// run one after the other, each for its own half second, moved apart by 10
// to 40 % at a high load with the same code under them. Counters: the median
// call of each side (µs) and the median of the iterations' ratios
// (dispatch / direct). The time is both calls'.
template <typename Dispatch, typename Direct>
void RunPaired(benchmark::State& state, Dispatch dispatch, Direct direct) {
  std::vector<double> ours;
  std::vector<double> theirs;
  std::vector<double> ratios;
  uint64_t turn = 0;
  for (auto _ : state) {
    double seconds[2] = {};
    for (int k = 0; k < 2; ++k) {
      const bool runOurs = (k == 0) == (turn % 2 == 0);
      const Clock::time_point start = Clock::now();
      const bool ok = runOurs ? dispatch() : direct();
      seconds[runOurs ? 0 : 1] = std::chrono::duration<double>(Clock::now() - start).count();
      if (!ok) state.SkipWithError(runOurs ? "the dispatcher's call failed" : "the direct call failed");
    }
    ++turn;
    ours.push_back(seconds[0]);
    theirs.push_back(seconds[1]);
    ratios.push_back(seconds[0] / seconds[1]);
    state.SetIterationTime(seconds[0] + seconds[1]);
  }
  state.counters["dispatch_us"] = Median(ours) * 1e6;
  state.counters["direct_us"] = Median(theirs) * 1e6;
  state.counters["dispatch/direct"] = Median(ratios);
}

void CompressPair(benchmark::State& state, uint8_t type, DirectCompress compress) {
  const Bytes data = Sector();
  Bytes ours(data.size());
  Bytes theirs(data.size());
  const ZCompListEntry entry = MakeZCompListEntry(type, 0);
  uint32_t oursLength = 0;
  uint32_t theirsLength = 0;
  auto dispatch = [&] {
    oursLength = uint32_t(ours.size());
    uint8_t checksum = 0;
    const bool ok = System_ZComp::Compress(ours.data(), &oursLength, &checksum, data.data(), uint32_t(data.size()),
                                           1, &entry) &&
                    oursLength < data.size();
    benchmark::DoNotOptimize(ours.data());
    return ok;
  };
  auto direct = [&] {
    theirsLength = compress(theirs.data(), uint32_t(theirs.size()), data);
    benchmark::DoNotOptimize(theirs.data());
    return theirsLength != 0;
  };
  // The same parameters on both sides: the same stream.
  const uint32_t skip = DirectStreamOffset(type);
  if (!dispatch() || !direct() ||
      oursLength - uint32_t(DispatchStream(ours.data(), type) - ours.data()) != theirsLength - skip ||
      std::memcmp(DispatchStream(ours.data(), type), theirs.data() + skip, theirsLength - skip) != 0) {
    state.SkipWithError("the two sides do not make the same stream");
    return;
  }
  RunPaired(state, dispatch, direct);
}

void DecompressPair(benchmark::State& state, uint8_t type, DirectCompress compress, DirectDecompress decompress) {
  const Bytes data = Sector();
  Bytes stored(data.size());
  uint32_t storedLength = uint32_t(stored.size());
  uint8_t checksum = 0;
  const ZCompListEntry entry = MakeZCompListEntry(type, 0);
  Bytes direct(data.size() + 64);
  const uint32_t directLength = compress(direct.data(), uint32_t(direct.size()), data);
  if (!System_ZComp::Compress(stored.data(), &storedLength, &checksum, data.data(), uint32_t(data.size()), 1,
                              &entry) ||
      storedLength == data.size() || directLength == 0) {
    state.SkipWithError("the sample does not shrink");
    return;
  }
  Bytes ours(data.size());
  Bytes theirs(data.size());
  RunPaired(
      state,
      [&] {
        uint32_t length = uint32_t(ours.size());
        const bool ok = System_ZComp::Decompress(ours.data(), &length, stored.data(), storedLength) &&
                        length == data.size();
        benchmark::DoNotOptimize(ours.data());
        return ok;
      },
      [&] {
        const bool ok = decompress(theirs.data(), uint32_t(theirs.size()), direct.data(), directLength);
        benchmark::DoNotOptimize(theirs.data());
        return ok;
      });
  if (ours != data || theirs != data) state.SkipWithError("a side did not give the sector back");
}

BENCHMARK_CAPTURE(CompressPair, zlib, uint8_t(kZCompZlib), ZlibCompress)->UseManualTime();
BENCHMARK_CAPTURE(CompressPair, bzip2, uint8_t(kZCompBzip2), Bzip2Compress)->UseManualTime();
BENCHMARK_CAPTURE(CompressPair, lzma, uint8_t(kZCompLzma), LzmaCompress)->UseManualTime();
BENCHMARK_CAPTURE(DecompressPair, zlib, uint8_t(kZCompZlib), ZlibCompress, ZlibDecompress)->UseManualTime();
BENCHMARK_CAPTURE(DecompressPair, bzip2, uint8_t(kZCompBzip2), Bzip2Compress, Bzip2Decompress)->UseManualTime();
BENCHMARK_CAPTURE(DecompressPair, lzma, uint8_t(kZCompLzma), LzmaCompress, LzmaDecompress)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
