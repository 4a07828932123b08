// Decoding speed of the archive library's own codecs on their read path:
// one 4096-byte sector at a time (the usual case) and one 64 KiB buffer, from
// text-like data (Huffman, DCL, sparse) and 16-bit sine PCM (ADPCM).
// `bytes_per_second` counts decoded bytes. The streams come from the test
// encoders in tests/kavex/CodecTestEncoders.h.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../tests/kavex/CodecTestEncoders.h"

namespace {

using CodecTest::Bytes;

// The fixed seed gives the same text on every run, and the shorter text is a prefix of the longer
// one. The last word is cut to reach exactly `size` bytes. The modulus 12 must match the number of
// words.
Bytes Text(size_t size) {
  static const char* const kWords[] = {"the ", "archive ", "sector ", "of ", "installer ", "data, ",
                                       "and ", "a ",   "file\r\n",  "is ", "compressed. ", "Game "};
  std::mt19937 rng(7);
  Bytes out;
  while (out.size() < size) {
    for (const char* w = kWords[rng() % 12]; *w && out.size() < size; ++w) out.push_back(uint8_t(*w));
  }
  return out;
}

// Nonzero bytes (1 to 255) stand 1 to 64 positions apart, so the zero runs between them are 0 to
// 63 bytes long.
Bytes Sparse(size_t size) {
  std::mt19937 rng(9);
  Bytes out(size, 0);
  for (size_t i = 0; i < size; i += 1 + rng() % 64) out[i] = uint8_t(1 + rng() % 255);
  return out;
}

// Samples are interleaved: with two channels, samples 6 and 7 both belong to frame 3, the first
// with period 73 and the second with period 31. The peak of 20000 stays within 16 bits.
std::vector<int> Sine(size_t samples, int channels) {
  std::vector<int> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    const double period = (i % channels) == 0 ? 73.0 : 31.0;
    out[i] = int(std::lround(20000.0 * std::sin(2.0 * 3.14159265358979323846 * double(i / channels) / period)));
  }
  return out;
}

void Run(benchmark::State& state, System_ZComp::ZCompDecodeStage stage, const Bytes& stream, size_t decoded) {
  Bytes out(decoded);
  for (auto _ : state) {
    // In and out: the capacity going in, the decoded length coming back, so it is set anew for
    // every call.
    uint32_t length = uint32_t(decoded);
    // A stage that succeeds but yields another length also counts as a failure; the decoded bytes
    // themselves are not compared.
    if (!stage(out.data(), &length, stream.data(), uint32_t(stream.size())) || length != decoded) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(decoded));
}

void BM_Huffman(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint32_t table = uint32_t(state.range(1));
  // The stream is encoded while the arguments are built, before Run starts its timed loop.
  Run(state, System_ZComp::DecodeHuffman, CodecTest::HuffmanEncode(Text(size), table), size);
}

void BM_DclExplode(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const uint32_t mode = uint32_t(state.range(1));
  Run(state, System_ZComp::DecodeDCL, CodecTest::Imploder(mode, 6).Encode(Text(size)), size);
}

void BM_Adpcm(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const int channels = int(state.range(1));
  std::vector<int> reconstructed;
  // `size` is in decoded bytes, two per sample: 4096 gives 2048 samples, or 1024 frames in stereo.
  // `reconstructed` is not read here.
  const Bytes stream = CodecTest::AdpcmEncoder(channels, 2).Encode(Sine(size / 2, channels), &reconstructed);
  Run(state, channels == 1 ? System_ZComp::DecodeAdpcmMono : System_ZComp::DecodeAdpcmStereo, stream, size);
}

void BM_Sparse(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const Bytes data = Sparse(size);
  // Room for twice the input plus 16 bytes (8208 for 4096), cut below to the length the encoder
  // reports.
  Bytes stream(2 * size + 16);
  uint32_t length = uint32_t(stream.size());
  uint32_t extra = 0;
  System_ZComp::EncodeSparse(stream.data(), &length, data.data(), uint32_t(size), &extra, 0);
  stream.resize(length);
  Run(state, System_ZComp::DecodeSparse, stream, size);
}

void BM_SparseEncode(benchmark::State& state) {
  const size_t size = size_t(state.range(0));
  const Bytes data = Sparse(size);
  Bytes stream(size);
  for (auto _ : state) {
    // The limit is one byte below the input, 4095 for 4096, so the encoder is offered only room
    // for a result that shrinks.
    uint32_t length = uint32_t(size - 1);
    uint32_t extra = 0;
    System_ZComp::EncodeSparse(stream.data(), &length, data.data(), uint32_t(size), &extra, 0);
    benchmark::DoNotOptimize(length);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

}  // namespace

// Runs every pairing of the two lists, six here: the first list is range(0), the size, and the
// second is range(1), the table.
BENCHMARK(BM_Huffman)->ArgsProduct({{4096, 65536}, {0, 2, 1}});
BENCHMARK(BM_DclExplode)->ArgsProduct({{4096, 65536}, {0, 1}});
BENCHMARK(BM_Adpcm)->ArgsProduct({{4096, 65536}, {1, 2}});
BENCHMARK(BM_Sparse)->Arg(4096)->Arg(65536);
BENCHMARK(BM_SparseEncode)->Arg(4096)->Arg(65536);

// Defines main, so it has to stay outside the unnamed namespace.
BENCHMARK_MAIN();
