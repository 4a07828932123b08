// ADPCM sound decoder (compression types 0x40 and 0x80): 16-bit samples, one
// or two interleaved channels, one code byte per step. Stream (little-endian):
//   byte 0        not used
//   byte 1        shift s applied to the base delta
//   bytes 2 ...   one 16-bit initial sample per channel
//   then          code bytes
// A code byte with bit 7 clear is a step: bits 0-5 add step >> 0 ... step >> 5
// to the base delta step >> s, bit 6 is the sign. With bit 7 set it is a
// control byte: 0x80 repeats the sample, 0x81 and 0x82 move the step index by
// 8 without using up the channel's turn.
#include "ZCompCodecs.h"

namespace System_ZComp {

const int16_t AdpcmStepTable[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767,
};

const int8_t AdpcmIndexAdjust[32] = {
    -1, 0, -1, 4, -1, 2, -1, 6, -1, 1, -1, 5, -1, 3, -1, 7,
    -1, 1, -1, 5, -1, 3, -1, 7, -1, 2, -1, 4, -1, 6, -1, 8,
};

namespace {

constexpr int kMaxIndex = 88;
constexpr uint32_t kHeaderFixed = 2;  // unused byte and shift

inline void PutSample(uint8_t* out, int32_t sample) {
  out[0] = static_cast<uint8_t>(sample);
  out[1] = static_cast<uint8_t>(static_cast<uint32_t>(sample) >> 8);
}

inline int ClampIndex(int index) { return index < 0 ? 0 : (index > kMaxIndex ? kMaxIndex : index); }

bool DecodeAdpcmStage(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                      int channels) {
  if (sourceLength < kHeaderFixed + 2u * uint32_t(channels)) return false;
  *length = AdpcmDecode(destination, *length, source, sourceLength, channels);
  return true;
}

}  // namespace

uint32_t AdpcmDecode(uint8_t* destination, uint32_t capacity, const uint8_t* source, uint32_t sourceLength,
                     int channels) {
  if (channels != 1 && channels != 2) return 0;
  const uint32_t headerSize = kHeaderFixed + 2u * uint32_t(channels);
  if (sourceLength < headerSize) return 0;

  // Samples at most 15 bits wide: any shift from 15 up gives 0, so clamping
  // keeps the value and avoids an undefined shift.
  const unsigned shift = source[1] < 31 ? source[1] : 31;
  int32_t sample[2] = {0, 0};
  int index[2] = {kAdpcmInitialIndex, kAdpcmInitialIndex};

  uint8_t* out = destination;
  uint8_t* const outEnd = destination + (capacity & ~1u);  // whole samples only
  for (int c = 0; c < channels; ++c) {
    const int32_t raw = source[2 + 2 * c] | (source[3 + 2 * c] << 8);
    sample[c] = raw >= 0x8000 ? raw - 0x10000 : raw;
    if (out == outEnd) return uint32_t(out - destination);
    PutSample(out, sample[c]);
    out += 2;
  }

  const uint8_t* in = source + headerSize;
  const uint8_t* const inEnd = source + sourceLength;
  // With two channels the turn flips after every code byte except the two
  // index moves; with one channel it stays at 0.
  const int flip = channels - 1;
  int ch = 0;
  while (in < inEnd && out != outEnd) {
    const uint8_t code = *in++;
    if (code & 0x80) {
      switch (code & 0x7F) {
        case 0:
          if (index[ch] > 0) --index[ch];
          PutSample(out, sample[ch]);
          out += 2;
          break;
        case 1:
          index[ch] = index[ch] + 8 > kMaxIndex ? kMaxIndex : index[ch] + 8;
          continue;
        case 2:
          index[ch] = index[ch] - 8 < 0 ? 0 : index[ch] - 8;
          continue;
        default:
          break;
      }
    } else {
      const int32_t step = AdpcmStepTable[index[ch]];
      int32_t delta = step >> shift;
      if (code & 0x01) delta += step;
      if (code & 0x02) delta += step >> 1;
      if (code & 0x04) delta += step >> 2;
      if (code & 0x08) delta += step >> 3;
      if (code & 0x10) delta += step >> 4;
      if (code & 0x20) delta += step >> 5;
      int32_t s = sample[ch];
      if (code & 0x40) {
        s -= delta;
        if (s < -32768) s = -32768;
      } else {
        s += delta;
        if (s > 32767) s = 32767;
      }
      sample[ch] = s;
      PutSample(out, s);
      out += 2;
      index[ch] = ClampIndex(index[ch] + AdpcmIndexAdjust[code & 0x1F]);
    }
    ch ^= flip;
  }
  return uint32_t(out - destination);
}

bool DecodeAdpcmMono(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  return DecodeAdpcmStage(destination, length, source, sourceLength, 1);
}

bool DecodeAdpcmStereo(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  return DecodeAdpcmStage(destination, length, source, sourceLength, 2);
}

}  // namespace System_ZComp
