// Ogg Vorbis to WAV: decodes a whole Ogg Vorbis stream with libvorbisfile
// and gives the complete RIFF/WAVE image of its 16-bit PCM samples (mono or
// stereo, little-endian, interleaved, in decoding order).
//
// One decoder core for every caller: the install's Ogg-to-WAV job, the patch
// transform that carries Ogg data, and the page runtime when it serves a
// ".ogg" sound as ".wav". Each call is self-contained (its decoder, source
// and blocks live for the call only), so any number of threads may decode at
// once.
//
// Body: Shared/OggConverter/OggConverter.cpp.
#pragma once

#include <cstdint>

#include "Tessaril/Buffer.h"

namespace OggConverter {

/// The byte buffer the WAV image is written into (resized to the image).
using WavBytes = Tessaril::Util::Buffer<0, uint8_t>;

/// Size of the RIFF/WAVE header in front of the samples.
constexpr uint32_t kWavHeaderSize = 44;

/// The step at which a decode stopped.
enum class OggResult {
  kOk = 0,
  kOpenFailed,        // not an Ogg Vorbis stream (the output is untouched)
  kNoStreamInfo,      // a link without stream information
  kBadChannelCount,   // a link with other than one or two channels
  kDecodeFailed,      // damaged data or a hole in the stream
  kFormatChanged,     // links of the stream differ in rate or channel count
  kTooLarge,          // the image would not fit 32-bit sizes
  kOutOfMemory,
  kFileUnreadable,    // (file calls) the Ogg file could not be read
  kFileUnwritable,    // (file calls) the WAV file could not be written
};

/// A short English description of the step ("not an Ogg Vorbis stream", ...).
const char* DescribeOggResult(OggResult result);

/// Decodes `count` Ogg bytes into `wav`. The output is left untouched until
/// the stream has been decoded to its end; a stream whose links differ in
/// format leaves it resized and partly filled.
OggResult DecodeOggToWav(const void* bytes, uint32_t count, WavBytes& wav);

/// DecodeOggToWav with the answer as a bool: true when `wav` holds a
/// complete WAV image.
bool ConvertOggToWav(const uint8_t* bytes, uint32_t count, WavBytes& wav);

/// Reads the Ogg file at `oggPath` (through the base file layer) and decodes
/// it into `wav`.
OggResult DecodeOggFileToWav(const char* oggPath, WavBytes& wav);
/// Decodes the Ogg file at `oggPath` and writes the WAV image to `wavPath`
/// (created or replaced). A failed decode writes nothing.
OggResult ConvertOggFileToWavFile(const char* oggPath, const char* wavPath);

/// The memory source the decoder reads through (its callbacks), open for
/// tests of its edges.
struct MemorySource {
  const uint8_t* bytes;
  uint32_t count;
  uint32_t position;
};
/// The decoder's seek: origin 0 from the start, 1 from the position, 2 from
/// the end, any other origin stays; only the low 32 bits of the offset
/// count. A new position before the start or past the end fails (-1) and
/// keeps the old one; otherwise 0.
int SeekMemorySource(void* source, int64_t offset, int origin);

}  // namespace OggConverter
