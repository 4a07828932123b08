// The RIFF WAVE files of interface sounds: the whole file is kept in memory
// and its record points into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Sound/SoundOutput.h"

namespace Tessaril {
namespace Sound {

struct WavData {
  std::vector<uint8_t> image;     // the whole file
  const uint8_t* samples = nullptr;  // into image
  uint32_t sampleBytes = 0;
  PcmFormat format;
};

/// Finds the format (the first "fmt " chunk, at least 16 bytes) and the
/// first "data" chunk after it. Chunk bounds are checked in 64 bits and odd
/// chunk sizes are followed by their pad byte. False when either is missing
/// or does not fit in the file.
[[nodiscard]] bool ParseWav(const uint8_t* bytes, size_t size, const uint8_t** samples, uint32_t* sampleBytes,
                            PcmFormat* format);

}  // namespace Sound
}  // namespace Tessaril
