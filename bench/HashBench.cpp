// Throughput of the digests and checksums on the read path: MD5, SHA-1, CRC-32
// and Adler-32 over one 64 MiB buffer (bytes/s as reported by the library).
// bench/compare_hashes.sh sets these against md5sum and sha1sum.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "Tessaril/Hash.h"

namespace {

// Four benchmarks hash the same read-only buffer, which the first of them to run builds and the
// later ones reuse. Each fetches it before its timed loop, so filling it never counts towards a
// result. The size, 64 << 20 = 67108864 bytes, is also what each iteration adds to the reported
// total.
constexpr size_t kBufferSize = 64u << 20;

// The function-local static runs the lambda once, on the first call; the fixed seed gives the same
// bytes in every run.
const std::vector<uint8_t>& Buffer() {
  static const std::vector<uint8_t> buffer = [] {
    std::vector<uint8_t> bytes(kBufferSize);
    // The seed must not be zero: shifts and xors of zero stay zero, and the whole buffer would be
    // zeros.
    uint32_t x = 0x12345678;  // xorshift: bytes no compressor or predictor helps with
    for (uint8_t& b : bytes) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    return bytes;
  }();
  return buffer;
}

void BM_MD5(benchmark::State& state) {
  const std::vector<uint8_t>& buffer = Buffer();
  uint8_t digest[16];
  for (auto _ : state) {
    Tessaril::Hash::ComputeMD5(digest, buffer.data(), buffer.size());
    // Without this the compiler could drop work whose result nobody reads.
    benchmark::DoNotOptimize(digest);
  }
  // Ten iterations, for example, report 671088640 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_SHA1(benchmark::State& state) {
  const std::vector<uint8_t>& buffer = Buffer();
  uint8_t digest[20];
  for (auto _ : state) {
    // A new context per iteration, so its setup and Final are timed along with Update.
    Tessaril::Hash::SHA1Context context;
    context.Init();
    context.Update(buffer.data(), buffer.size());
    context.Final(digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_CRC32(benchmark::State& state) {
  const std::vector<uint8_t>& buffer = Buffer();
  for (auto _ : state) {
    // Length comes before the pointer here, the reverse of Adler32 below.
    uint32_t crc = Tessaril::Hash::CRC32(buffer.size(), buffer.data(), 0);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

void BM_Adler32(benchmark::State& state) {
  const std::vector<uint8_t>& buffer = Buffer();
  for (auto _ : state) {
    uint32_t adler = Tessaril::Hash::Adler32(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(adler);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(buffer.size()));
}

}  // namespace

BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CRC32)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Adler32)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
