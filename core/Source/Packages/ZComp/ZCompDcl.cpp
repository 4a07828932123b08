// DCL explode (compression type 0x08, and the sectors of files stored as
// implode data): an LZ77 stream with fixed prefix codes.
//
// Bits are read least significant first, byte after byte. Byte 0 is the
// literal mode (0: literals are 8 raw bits, 1: literals use the literal code),
// byte 1 the dictionary bits k (4, 5 or 6). Then items: a flag bit; 0 = a
// literal; 1 = a match: a length symbol and its extra bits, then a distance
// symbol and d low bits (d = 2 for length 2, k otherwise). Length 519 ends the
// stream.
//
// The three codes are canonical (within one length, codes go to symbols in
// increasing order) and are stored inverted, most significant bit first. The
// decoder looks codes up in tables indexed by the next stream bits, built at
// compile time from the code lengths; every code is complete, so each index
// resolves to a symbol and only the bit count needs checking.
#include "ZCompBitReader.h"
#include "ZCompCodecs.h"

namespace System_ZComp {

constexpr uint8_t DCLLiteralCodeLengths[256] = {
    11, 12, 12, 12, 12, 12, 12, 12, 12, 7,  6,  12, 12, 6,  12, 12,  // 0x00
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0x10
    4,  10, 7,  11, 12, 11, 11, 7,  8,  8,  11, 11, 6,  7,  6,  8,   // 0x20
    7,  7,  8,  8,  8,  8,  9,  9,  8,  8,  8,  8,  9,  8,  9,  11,  // 0x30
    11, 6,  7,  7,  7,  6,  7,  7,  7,  6,  10, 9,  7,  7,  7,  7,   // 0x40
    7,  10, 7,  6,  6,  8,  9,  7,  10, 8,  10, 11, 12, 11, 12, 9,   // 0x50
    12, 5,  6,  6,  5,  5,  6,  6,  5,  5,  7,  6,  5,  6,  5,  5,   // 0x60
    6,  8,  5,  5,  5,  6,  6,  6,  7,  6,  8,  12, 12, 12, 12, 12,  // 0x70
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0x80
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0x90
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 12,  // 0xA0
    12, 12, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xB0
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xC0
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xD0
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,  // 0xE0
    13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 12,  // 0xF0
};

constexpr uint8_t DCLLengthCodeLengths[16] = {2, 3, 3, 3, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 7, 7};

constexpr uint8_t DCLDistanceCodeLengths[64] = {
    2, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
    7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8, 8,
};

constexpr uint16_t DCLLengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t DCLLengthExtraBits[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

namespace {

constexpr uint32_t kMaxCodeBits = 13;
constexpr uint32_t kLiteralPeekBits = 13;
constexpr uint32_t kLengthPeekBits = 7;
constexpr uint32_t kDistancePeekBits = 8;

// Entry: symbol in the low 8 bits, code length above.
template <uint32_t PeekBits>
struct PeekTable {
  uint16_t entry[1u << PeekBits];
};

template <uint32_t PeekBits, uint32_t N>
constexpr PeekTable<PeekBits> BuildPeekTable(const uint8_t (&lengths)[N]) {
  PeekTable<PeekBits> table{};
  uint32_t count[kMaxCodeBits + 1] = {};
  for (uint32_t s = 0; s < N; ++s) ++count[lengths[s]];
  uint32_t next[kMaxCodeBits + 1] = {};
  uint32_t code = 0;
  for (uint32_t len = 1; len <= kMaxCodeBits; ++len) {
    code = (code + count[len - 1]) << 1;
    next[len] = code;
  }
  for (uint32_t s = 0; s < N; ++s) {
    const uint32_t len = lengths[s];
    const uint32_t c = next[len]++;
    // The stream holds the code's bits inverted, most significant first; the
    // peek index holds the first stream bit lowest.
    uint32_t stream = 0;
    for (uint32_t b = 0; b < len; ++b) stream |= (((c >> (len - 1 - b)) & 1u) ^ 1u) << b;
    for (uint32_t high = 0; high < (1u << (PeekBits - len)); ++high)
      table.entry[stream | (high << len)] = static_cast<uint16_t>(s | (len << 8));
  }
  return table;
}

constexpr PeekTable<kLiteralPeekBits> kLiteralTable = BuildPeekTable<kLiteralPeekBits>(DCLLiteralCodeLengths);
constexpr PeekTable<kLengthPeekBits> kLengthTable = BuildPeekTable<kLengthPeekBits>(DCLLengthCodeLengths);
constexpr PeekTable<kDistancePeekBits> kDistanceTable = BuildPeekTable<kDistancePeekBits>(DCLDistanceCodeLengths);

}  // namespace

int DCLExplode(uint8_t* destination, uint32_t capacity, uint32_t* produced, const uint8_t* source,
               uint32_t sourceLength) {
  *produced = 0;
  BitReader bits(source, sourceLength);
  bits.Refill();
  if (bits.Count() < 16) return kDclInputEnded;
  const uint32_t literalMode = bits.Peek(8);
  bits.Skip(8);
  const uint32_t dictionaryBits = bits.Peek(8);
  bits.Skip(8);
  if (literalMode > 1) return kDclBadLiteralMode;
  if (dictionaryBits < 4 || dictionaryBits > 6) return kDclBadDictionary;

  uint32_t out = 0;
  int result = kDclInputEnded;
  for (;;) {
    bits.Refill();
    if (bits.Count() == 0) break;
    const uint32_t isMatch = bits.Peek(1);
    bits.Skip(1);

    if (!isMatch) {
      uint32_t literal;
      if (literalMode) {
        const uint32_t e = kLiteralTable.entry[bits.Peek(kLiteralPeekBits)];
        if ((e >> 8) > bits.Count()) break;
        literal = e & 0xFF;
        bits.Skip(e >> 8);
      } else {
        if (bits.Count() < 8) break;
        literal = bits.Peek(8);
        bits.Skip(8);
      }
      if (out == capacity) {
        result = kDclOutputFull;
        break;
      }
      destination[out++] = static_cast<uint8_t>(literal);
      continue;
    }

    const uint32_t le = kLengthTable.entry[bits.Peek(kLengthPeekBits)];
    if ((le >> 8) > bits.Count()) break;
    bits.Skip(le >> 8);
    const uint32_t lengthSymbol = le & 0xFF;
    const uint32_t extra = DCLLengthExtraBits[lengthSymbol];
    if (extra > bits.Count()) break;
    const uint32_t length = DCLLengthBase[lengthSymbol] + bits.Peek(extra);
    bits.Skip(extra);
    if (length == kDclEndLength) {
      result = kDclDone;
      break;
    }

    const uint32_t de = kDistanceTable.entry[bits.Peek(kDistancePeekBits)];
    if ((de >> 8) > bits.Count()) break;
    bits.Skip(de >> 8);
    const uint32_t lowBits = length == 2 ? 2 : dictionaryBits;
    if (lowBits > bits.Count()) break;
    const uint32_t distance = ((de & 0xFF) << lowBits) + bits.Peek(lowBits) + 1;
    bits.Skip(lowBits);

    if (distance > out) {
      result = kDclBadDistance;
      break;
    }
    if (length > capacity - out) {
      result = kDclOutputFull;
      break;
    }
    // Byte by byte: a distance shorter than the length repeats bytes.
    uint8_t* to = destination + out;
    const uint8_t* from = to - distance;
    for (uint32_t i = 0; i < length; ++i) to[i] = from[i];
    out += length;
  }
  *produced = out;
  return result;
}

bool DecodeDCL(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  uint32_t produced = 0;
  if (DCLExplode(destination, *length, &produced, source, sourceLength) != kDclDone) return false;
  *length = produced;
  return true;
}

void EncodeDCL(uint8_t* /*destination*/, uint32_t* length, const uint8_t* /*source*/, uint32_t sourceLength,
               uint32_t* extra, uint8_t /*level*/) {
  if (extra) *extra = 0;
  *length = sourceLength;
}

}  // namespace System_ZComp
