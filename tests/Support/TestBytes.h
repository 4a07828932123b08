// Deterministic test data: the same seed gives the same bytes in every build,
// so a failure names data that can be made again.
//
// Header-only, for tests and benchmarks alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace TestSupport {

/// Bytes of a linear congruential sequence (high bits only): no runs, no
/// period within a test's sizes.
inline std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = static_cast<uint8_t>(seed >> 16);
  }
  return bytes;
}

/// Bytes no compressor can shrink (xorshift).
inline std::vector<uint8_t> Noise(uint32_t seed, size_t size) {
  std::vector<uint8_t> out(size);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < size; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    out[i] = static_cast<uint8_t>(state);
  }
  return out;
}

/// Text-like bytes that zlib packs about 3:1.
inline std::vector<uint8_t> TextLike(uint32_t seed, size_t size) {
  static const char* const kWords[] = {"archive ", "sector ", "install ", "file ", "table ", "stream ", "the ",
                                       "of ",      "and ",    "data ",    "read ", "block ", "hash ",  "name "};
  std::vector<uint8_t> out;
  out.reserve(size + 16);
  uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state = state * 1103515245u + 12345u;
    const char* word = kWords[(state >> 16) % (sizeof kWords / sizeof kWords[0])];
    out.insert(out.end(), word, word + std::strlen(word));
    if ((state & 0xFF) < 24) out.push_back(static_cast<uint8_t>('0' + (state >> 8) % 10));
  }
  out.resize(size);
  return out;
}

}  // namespace TestSupport
