// What the compression dispatcher costs over the libraries it drives: 16 KiB
// sectors through System_ZComp::Compress / Decompress (one-entry lists)
// against the same zlib, bzip2 and LZMA SDK calls made directly with the
// dispatcher's parameters (zlib: default level, window bits for the length,
// memory level 8; bzip2: block size 9, work factor 30; LZMA: lc 3, lp 0,
// pb 2, normal mode, 64 fast bytes, dictionary for the length, no end mark).
// The direct calls use the libraries' default allocators. Compare each
// Dispatch/… figure with its Direct/… neighbour.
#include <benchmark/benchmark.h>
#include <bzlib.h>
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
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

void DispatchCompress(benchmark::State& state, uint8_t type) {
  const Bytes data = Sector();
  Bytes out(data.size());
  const ZCompListEntry entry = MakeZCompListEntry(type, 0);
  for (auto _ : state) {
    uint32_t length = uint32_t(out.size());
    uint8_t checksum = 0;
    if (!System_ZComp::Compress(out.data(), &length, &checksum, data.data(), uint32_t(data.size()), 1, &entry) ||
        length == data.size())
      state.SkipWithError("Compress did not shrink the sector");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void DirectCompressBench(benchmark::State& state, DirectCompress compress) {
  const Bytes data = Sector();
  Bytes out(data.size());
  for (auto _ : state) {
    if (compress(out.data(), uint32_t(out.size()), data) == 0) state.SkipWithError("compress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void DispatchDecompress(benchmark::State& state, uint8_t type) {
  const Bytes data = Sector();
  Bytes stored(data.size());
  uint32_t storedLength = uint32_t(stored.size());
  uint8_t checksum = 0;
  const ZCompListEntry entry = MakeZCompListEntry(type, 0);
  if (!System_ZComp::Compress(stored.data(), &storedLength, &checksum, data.data(), uint32_t(data.size()), 1,
                              &entry) ||
      storedLength == data.size()) {
    state.SkipWithError("the sample does not shrink");
    return;
  }
  Bytes out(data.size());
  for (auto _ : state) {
    uint32_t length = uint32_t(out.size());
    if (!System_ZComp::Decompress(out.data(), &length, stored.data(), storedLength) || length != data.size())
      state.SkipWithError("Decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void DirectDecompressBench(benchmark::State& state, DirectCompress compress, DirectDecompress decompress) {
  const Bytes data = Sector();
  Bytes stored(data.size() + 64);
  const uint32_t storedLength = compress(stored.data(), uint32_t(stored.size()), data);
  if (storedLength == 0) {
    state.SkipWithError("compress failed");
    return;
  }
  Bytes out(data.size());
  for (auto _ : state) {
    if (!decompress(out.data(), uint32_t(out.size()), stored.data(), storedLength))
      state.SkipWithError("decompress failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

BENCHMARK_CAPTURE(DispatchCompress, zlib, uint8_t(kZCompZlib));
BENCHMARK_CAPTURE(DirectCompressBench, zlib, ZlibCompress);
BENCHMARK_CAPTURE(DispatchCompress, bzip2, uint8_t(kZCompBzip2));
BENCHMARK_CAPTURE(DirectCompressBench, bzip2, Bzip2Compress);
BENCHMARK_CAPTURE(DispatchCompress, lzma, uint8_t(kZCompLzma));
BENCHMARK_CAPTURE(DirectCompressBench, lzma, LzmaCompress);
BENCHMARK_CAPTURE(DispatchDecompress, zlib, uint8_t(kZCompZlib));
BENCHMARK_CAPTURE(DirectDecompressBench, zlib, ZlibCompress, ZlibDecompress);
BENCHMARK_CAPTURE(DispatchDecompress, bzip2, uint8_t(kZCompBzip2));
BENCHMARK_CAPTURE(DirectDecompressBench, bzip2, Bzip2Compress, Bzip2Decompress);
BENCHMARK_CAPTURE(DispatchDecompress, lzma, uint8_t(kZCompLzma));
BENCHMARK_CAPTURE(DirectDecompressBench, lzma, LzmaCompress, LzmaDecompress);

}  // namespace

BENCHMARK_MAIN();
