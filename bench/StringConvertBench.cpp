// Throughput of the converters every Windows call and archive name passes
// through, and of the formatter behind the log lines.
#include <benchmark/benchmark.h>

#include <string>

#include "Tessaril/Format.h"
#include "Tessaril/String.h"

using namespace Tessaril::String;

namespace {

const std::string kAsciiPath = "C:\\Program Files\\Tessaril\\Game\\Data\\Textures\\Terrain\\grass_01.kvx";
// UTF-8 spelled as byte escapes: two letters of two bytes and two characters of three, so 45 bytes
// decode to 39 UTF-16 units. A hex escape swallows every hex digit after it, so a letter a to f or
// a digit typed right behind one would change the byte.
const std::string kAccentedPath = "C:\\Users\\Zo\xC3\xAB\\Documents\\Sp\xC3\xA9l\\\xE6\x97\xA5\xE6\x9C\xAC\\save.dat";

void DecodePath(benchmark::State& state, const std::string& path) {
  WideChar out[300];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ConvertUTF8ToUTF16(out, 300, path.c_str(), -1));
    // DoNotOptimize keeps only the returned value alive; this makes the compiler treat the writes
    // to `out` as seen.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}

// The wide text is made once before the loop, so only the encoding is timed. The rate counts UTF-8
// bytes, as in DecodePath, which keeps both directions comparable.
void EncodePath(benchmark::State& state, const std::string& path) {
  WideChar wide[300];
  (void)ConvertUTF8ToUTF16(wide, 300, path.c_str(), -1);
  char out[600];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ConvertUTF16ToUTF8(out, sizeof out, wide, -1));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(path.size()));
}

void BM_DecodeAsciiPath(benchmark::State& state) { DecodePath(state, kAsciiPath); }
void BM_DecodeAccentedPath(benchmark::State& state) { DecodePath(state, kAccentedPath); }
void BM_EncodeAsciiPath(benchmark::State& state) { EncodePath(state, kAsciiPath); }
void BM_EncodeAccentedPath(benchmark::State& state) { EncodePath(state, kAccentedPath); }

void BM_Utf8ToWide(benchmark::State& state) {
  for (auto _ : state) {
    // Built and destroyed in every iteration, so the time covers the object's whole life.
    Utf8ToWide wide(kAsciiPath.c_str());
    benchmark::DoNotOptimize(wide.Get());
  }
}

// The offset exceeds 32 bits, so the line needs a true 64-bit conversion.
void BM_FormatLogLine(benchmark::State& state) {
  char line[1024];
  for (auto _ : state)
    benchmark::DoNotOptimize(Format(line, sizeof line, "%s - fail to repair offset %I64d amount %d",
                                    "System_Kavex::kavex_read", 123456789012LL, 4096));
}

BENCHMARK(BM_DecodeAsciiPath);
BENCHMARK(BM_DecodeAccentedPath);
BENCHMARK(BM_EncodeAsciiPath);
BENCHMARK(BM_EncodeAccentedPath);
BENCHMARK(BM_Utf8ToWide);
BENCHMARK(BM_FormatLogLine);

}  // namespace

BENCHMARK_MAIN();
