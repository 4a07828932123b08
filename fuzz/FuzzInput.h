// Shared helpers of the fuzz targets: the first bytes of an input choose the
// parameters, the rest is the data; every buffer is a heap block of exactly
// the size the callee is told, so that AddressSanitizer sees any overrun.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz {

struct Input {
  const uint8_t* data;
  size_t size;

  // Takes n bytes (little-endian) as a number; 0 when the input is used up.
  uint64_t Take(size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n && size > 0; ++i, ++data, --size) v |= uint64_t(*data) << (8 * i);
    return v;
  }
};

// An output block of exactly `size` bytes (at least one, so that the pointer
// is never null), filled with a pattern rather than left uninitialised.
inline std::vector<uint8_t> Block(size_t size) { return std::vector<uint8_t>(size == 0 ? 1 : size, 0xA5); }

// A failed contract check: abort so that libFuzzer records the input.
[[noreturn]] inline void Fail() { std::abort(); }

}  // namespace fuzz
