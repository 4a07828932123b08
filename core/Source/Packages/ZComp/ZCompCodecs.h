// The archive library's own codecs, as stages of the compression dispatcher:
// the adaptive Huffman decoder (type 0x01), the DCL explode decoder (0x08,
// also used directly for sectors stored as implode data), the ADPCM sound
// decoder (0x40 one channel, 0x80 two channels) and the sparse run-length
// codec (0x20, the only one of them that also encodes).
//
// Every stage works buffer to buffer on caller-owned memory and keeps no state
// between calls. Source and destination must not overlap (the dispatcher
// routes overlapping stages through its scratch buffer). Stored data is
// hostile input: a decoder never reads outside its source nor writes outside
// its destination, and damaged or truncated data makes it return false. A
// failing stage reports no error of its own; the dispatcher's caller does.
//
// Bodies: ZCompHuffman.cpp, ZCompHuffmanTables.cpp, ZCompDcl.cpp,
// ZCompAdpcm.cpp, ZCompSparse.cpp.
#pragma once

#include <cstdint>

#include "Tessaril/ZComp/ZComp.h"

namespace System_ZComp {

/// A decoder stage. `length` is in: the destination's capacity; out: the bytes
/// produced (valid only when the result is true). False on any failure.
using ZCompDecodeStage = bool (*)(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                  uint32_t sourceLength);

/// An encoder stage. `length` is in: the output limit (the destination holds
/// at least that many bytes); out: the bytes produced. Encoders return no
/// result: the dispatcher wants only output that is smaller, so a stage that
/// fails, or cannot beat the limit, reports the limit or more and its
/// candidate is dropped. `extra` is set to 0; `level` is the compression
/// list entry's high byte.
using ZCompEncodeStage = void (*)(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                  uint32_t sourceLength, uint32_t* extra, uint8_t level);

// ---------------------------------------------------------------------------
// Huffman (type 0x01), decode only.

/// Number of starting weight tables; the stream's first byte selects one.
constexpr uint32_t kHuffmanTableCount = 9;
/// Entries per table: weights of bytes 0-255, then two unused entries (the
/// end and escape symbols always start with weight 1).
constexpr uint32_t kHuffmanTableSize = 258;

/// Starting weight of every byte per table; 0 = not in the tree at the start.
/// Fixed constants of the stored format. Table 0 starts the adaptive mode.
extern const uint8_t HuffmanWeightTables[kHuffmanTableCount][kHuffmanTableSize];

/// Decodes a Huffman payload. Fails on a table number above 8, on input that
/// ends before the end symbol (unless the destination filled up first) and on
/// an escape of a byte already in the tree.
[[nodiscard]] bool DecodeHuffman(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                 uint32_t sourceLength);

// ---------------------------------------------------------------------------
// DCL explode (type 0x08), decode only.

/// Code lengths of the literal code (mode 1), by byte value. Fixed by the
/// stored format, like the tables below: a changed entry would misread every
/// stream written with it. The lengths make a complete code, which is why
/// kDclBadCode cannot occur.
extern const uint8_t DCLLiteralCodeLengths[256];
/// Code lengths of the 16 length symbols and the 64 distance symbols.
extern const uint8_t DCLLengthCodeLengths[16];
extern const uint8_t DCLDistanceCodeLengths[64];
/// Match length of each length symbol: base plus that many extra bits.
extern const uint16_t DCLLengthBase[16];
extern const uint8_t DCLLengthExtraBits[16];
/// The match length that marks the end of the stream.
constexpr uint32_t kDclEndLength = 519;

// DCLExplode and its results are in Tessaril/ZComp/ZComp.h: the archive
// library calls it directly for sectors stored as implode data.


/// Decoder stage: true only when the explode ends with kDclDone.
[[nodiscard]] bool DecodeDCL(uint8_t* destination, uint32_t* length, const uint8_t* source,
                             uint32_t sourceLength);

/// Encoder stage of type 0x08: never shrinks (the produced length is the
/// source length), so the dispatcher never chooses it.
void EncodeDCL(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
               uint32_t* extra, uint8_t level);

// ---------------------------------------------------------------------------
// ADPCM (types 0x40 and 0x80), decode only.

/// The IMA ADPCM step table (7 ... 32767) and the index adjustment by the low
/// five bits of a code byte.
extern const int16_t AdpcmStepTable[89];
extern const int8_t AdpcmIndexAdjust[32];
/// Step index every channel starts at.
constexpr int kAdpcmInitialIndex = 44;

/// Decodes 1 or 2 channels of 16-bit little-endian samples and returns the
/// bytes written. The output is whole samples only: decoding ends when the
/// next sample would not fit, or with the input. A source shorter than its
/// header (2 + 2 x channels bytes) gives 0.
[[nodiscard]] uint32_t AdpcmDecode(uint8_t* destination, uint32_t capacity, const uint8_t* source,
                                   uint32_t sourceLength, int channels);

/// Decoder stages. They fail only on a source shorter than its header; a
/// truncated sample stream shows as fewer bytes produced than expected.
[[nodiscard]] bool DecodeAdpcmMono(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                   uint32_t sourceLength);
[[nodiscard]] bool DecodeAdpcmStereo(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                     uint32_t sourceLength);

// ---------------------------------------------------------------------------
// Sparse run-length (type 0x20), both directions.

/// Decoder stage. Fails on a source of fewer than 5 bytes, a declared length
/// above the capacity, a literal run past the end of the source and a source
/// that ends before the declared length is written.
[[nodiscard]] bool DecodeSparse(uint8_t* destination, uint32_t* length, const uint8_t* source,
                                uint32_t sourceLength);

/// Encoder stage. Every output byte stays below the limit; when the result
/// would not, the produced length is the limit (the candidate fails).
void EncodeSparse(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                  uint32_t* extra, uint8_t level);

}  // namespace System_ZComp
