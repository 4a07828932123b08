// The RIFF WAVE parser of interface sounds.
#include "Sound/WavFile.h"

#include <cstring>

namespace Tessaril {
namespace Sound {
namespace {

// Assembled byte by byte, so neither alignment nor host byte order matters; the casts keep the top
// byte's shift out of signed int.
uint32_t Read32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t Read16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

// On success *samples points into the caller's buffer, which must outlive its use; on failure
// *format may already be filled.
bool ParseWav(const uint8_t* bytes, size_t size, const uint8_t** samples, uint32_t* sampleBytes, PcmFormat* format) {
  if (bytes == nullptr || size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
    return false;
  bool haveFormat = false;
  uint64_t at = 12;
  while (at + 8 <= size) {
    const uint8_t* chunk = bytes + at;
    const uint64_t length = Read32(chunk + 4);
    const uint64_t body = at + 8;
    // The sum is 64-bit, so a length near 4 GB cannot wrap past this check.
    if (body + length > size) return false;
    // Only the first format chunk counts, and a data chunk ahead of it is skipped like an unknown
    // one.
    if (!haveFormat && std::memcmp(chunk, "fmt ", 4) == 0) {
      if (length < 16) return false;
      const uint8_t* f = bytes + body;
      format->formatTag = Read16(f);
      format->channels = Read16(f + 2);
      format->samplesPerSecond = Read32(f + 4);
      format->averageBytesPerSecond = Read32(f + 8);
      format->blockAlign = Read16(f + 12);
      format->bitsPerSample = Read16(f + 14);
      haveFormat = true;
    } else if (haveFormat && std::memcmp(chunk, "data", 4) == 0) {
      *samples = bytes + body;
      *sampleBytes = uint32_t(length);
      return true;
    }
    // Chunks start at even offsets: a body at 20 of length 5 puts the next header at 26.
    at = body + length + (length & 1);
  }
  return false;
}

}  // namespace Sound
}  // namespace Tessaril
