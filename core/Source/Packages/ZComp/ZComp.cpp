// The compression dispatcher: the type-byte table, Decompress with its stage
// routing, and Compress with its candidate slots.
//
// Buffers: every stage works between two buffers that do not overlap. Both
// operations use one Tessaril::Util::Buffer<16384, unsigned char> as scratch,
// which stays inside the object for sectors of up to 16 KiB. Compress writes
// candidates alternately into the destination and into scratch slots of
// source-length bytes, so that the winner is copied at most once.
#include <cstring>

#include "Tessaril/Buffer.h"
#include "Tessaril/Format.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZCompInternal.h"

namespace System_ZComp {

namespace {

constexpr int kMaxStages = 2;
constexpr int kMaxSlots = 3;

using Scratch = Tessaril::Util::Buffer<16384, unsigned char>;

bool Overlaps(const uint8_t* a, uint64_t aLength, const uint8_t* b, uint64_t bLength) {
  return a < b + bLength && b < a + aLength;
}

// Reports on the calling thread's error context: the code and a record.
void Report(int32_t code, const char* message) {
  SetLastErrorCode(code);
  ReportError(code, message, ZCOMP_ERROR_FACILITY);
}

// Encoder chain of a type Compress may be given, in encoding order.
struct EncoderChain {
  ZCompEncodeStage stages[kMaxStages];
  uint8_t types[kMaxStages];
  int count;
};

bool GetEncoderChain(uint8_t type, EncoderChain* chain) {
  switch (type) {
    case kZCompSparse: *chain = {{EncodeSparse, nullptr}, {kZCompSparse, 0}, 1}; return true;
    case kZCompDcl: *chain = {{EncodeDCL, nullptr}, {kZCompDcl, 0}, 1}; return true;
    case kZCompZlib: *chain = {{EncodeZlib, nullptr}, {kZCompZlib, 0}, 1}; return true;
    case kZCompBzip2: *chain = {{EncodeBzip2, nullptr}, {kZCompBzip2, 0}, 1}; return true;
    case kZCompLzma: *chain = {{EncodeLzma, nullptr}, {kZCompLzma, 0}, 1}; return true;
    case kZCompSparseZlib: *chain = {{EncodeSparse, EncodeZlib}, {kZCompSparse, kZCompZlib}, 2}; return true;
    case kZCompSparseBzip2: *chain = {{EncodeSparse, EncodeBzip2}, {kZCompSparse, kZCompBzip2}, 2}; return true;
    default: return false;
  }
}

// Types whose stored form carries an integrity check of its own.
bool CarriesOwnCheck(uint8_t type) { return type == kZCompZlib || type == kZCompBzip2 || type == kZCompLzma; }

// The scratch of Compress cut into slots of source-length bytes.
class SlotSet {
 public:
  SlotSet(Scratch* scratch, uint32_t slotSize, int count) : scratch_(scratch), size_(slotSize), count_(count) {}
  /// The first free slot, marked taken; -1 when none is free.
  int Take() {
    for (int i = 0; i < count_; ++i) {
      if (!taken_[i]) {
        taken_[i] = true;
        return i;
      }
    }
    return -1;
  }
  void Give(int slot) {
    if (slot >= 0) taken_[slot] = false;
  }
  uint8_t* Data(int slot) { return scratch_->Data() + size_t(slot) * size_; }

 private:
  Scratch* scratch_;
  uint32_t size_;
  int count_;
  bool taken_[kMaxSlots] = {};
};

// Runs an encoder chain over the source; true with the payload length when
// every stage shrank its input, the payload then at offset 1 of `candidate`.
bool RunEncoderChain(const EncoderChain& chain, uint8_t level, const uint8_t* source, uint32_t sourceLength,
                     uint8_t* candidate, uint8_t* intermediate, uint32_t* payload) {
  const uint8_t* input = source;
  uint32_t inputLength = sourceLength;
  for (int j = 0; j < chain.count; ++j) {
    // Each stage must end at least one byte below its input, so an input of
    // fewer than two bytes cannot shrink.
    if (inputLength < 2) return false;
    const uint32_t limit = inputLength - 1;
    uint8_t* output = j + 1 == chain.count ? candidate + 1 : intermediate;
    uint32_t produced = limit;
    uint32_t extra = 0;
    chain.stages[j](output, &produced, input, inputLength, &extra, level);
    if (produced >= limit) return false;
    input = output;
    inputLength = produced;
  }
  *payload = inputLength;
  return true;
}

}  // namespace

int GetDecodeStages(uint8_t type, ZCompDecodeStage stages[2]) {
  switch (type) {
    case kZCompHuffman: stages[0] = DecodeHuffman; return 1;
    case kZCompZlib: stages[0] = DecodeZlib; return 1;
    case kZCompDcl: stages[0] = DecodeDCL; return 1;
    case kZCompBzip2: stages[0] = DecodeBzip2; return 1;
    case kZCompLzma: stages[0] = DecodeLzma; return 1;
    case kZCompSparse: stages[0] = DecodeSparse; return 1;
    case kZCompSparseZlib: stages[0] = DecodeZlib; stages[1] = DecodeSparse; return 2;
    case kZCompSparseBzip2: stages[0] = DecodeBzip2; stages[1] = DecodeSparse; return 2;
    case kZCompAdpcmMono: stages[0] = DecodeAdpcmMono; return 1;
    case kZCompAdpcmMonoHuffman: stages[0] = DecodeHuffman; stages[1] = DecodeAdpcmMono; return 2;
    case kZCompAdpcmMonoDcl: stages[0] = DecodeDCL; stages[1] = DecodeAdpcmMono; return 2;
    case kZCompAdpcmStereo: stages[0] = DecodeAdpcmStereo; return 1;
    case kZCompAdpcmStereoHuffman: stages[0] = DecodeHuffman; stages[1] = DecodeAdpcmStereo; return 2;
    case kZCompAdpcmStereoDcl: stages[0] = DecodeDCL; stages[1] = DecodeAdpcmStereo; return 2;
    default: return 0;
  }
}

bool DecompressStages(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source,
                      uint32_t sourceLength, const ZCompDecodeStage* stages, int stageCount) {
  const uint32_t capacity = *destinationLength;
  Scratch scratch;
  if (stageCount == 2 || Overlaps(source, sourceLength, destination, capacity)) {
    if (!scratch.Resize(capacity)) return false;
  }
  const uint8_t* input = source;
  uint32_t inputLength = sourceLength;
  for (int j = 0; j < stageCount; ++j) {
    // The last stage writes into the destination unless that overlaps its input.
    uint8_t* output = ((stageCount - j) & 1) ? destination : scratch.Data();
    if (Overlaps(input, inputLength, output, capacity)) output = output == destination ? scratch.Data() : destination;
    uint32_t produced = capacity;
    if (!stages[j](output, &produced, input, inputLength) || produced > capacity) return false;
    input = output;
    inputLength = produced;
  }
  if (input != destination) std::memcpy(destination, input, inputLength);
  *destinationLength = inputLength;
  return true;
}

bool Decompress(uint8_t* destination, uint32_t* destinationLength, const uint8_t* source, uint32_t sourceLength) {
  const uint32_t capacity = *destinationLength;
  if (capacity < sourceLength || sourceLength == 0) {
    char text[128];
    // The third number is the type byte, when there is one.
    Tessaril::String::Format(text, sizeof text, "%s - size error %u %u %u", "System_ZComp::Decompress", capacity,
                             sourceLength, sourceLength ? unsigned(source[0]) : 0u);
    Report(ZCOMP_ERROR_INVALID_PARAMETER, text);
    return false;
  }
  if (sourceLength == capacity) {  // raw: no type byte
    if (destination != source) std::memmove(destination, source, sourceLength);
    return true;
  }
  const uint8_t type = source[0];
  ZCompDecodeStage stages[kMaxStages] = {};
  const int stageCount = GetDecodeStages(type, stages);
  if (stageCount == 0) {
    Report(type, "System_ZComp::Decompress - Unrecognized Compression Type");
    return false;
  }
  return DecompressStages(destination, destinationLength, source + 1, sourceLength - 1, stages, stageCount);
}

bool Compress(uint8_t* destination, uint32_t* destinationLength, uint8_t* sectorChecksum, const uint8_t* source,
              uint32_t sourceLength, uint32_t entryCount, const ZCompListEntry* list) {
  *sectorChecksum = 0;
  // Nothing is stored raw, as nothing: the buffers may then be null, which
  // memmove and the encoders may not be given.
  if (sourceLength == 0) {
    *destinationLength = 0;
    *sectorChecksum = 1;
    return true;
  }
  if (entryCount == 0 || !list) {
    if (destination != source) std::memmove(destination, source, sourceLength);
    *destinationLength = sourceLength;
    *sectorChecksum = 1;
    return true;
  }

  // In place counts as overlap even for 0 bytes, where the ranges are empty:
  // the destination then already holds the best result (the raw source), and
  // candidates must go to scratch, as for any other in-place call.
  const bool overlap = destination == source || Overlaps(source, sourceLength, destination, *destinationLength);
  bool twoStage = false;
  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t t = static_cast<uint8_t>(list[i]);
    if (t != kZCompZlib && t != kZCompDcl && t != kZCompBzip2 && t != kZCompLzma && t != kZCompSparse) twoStage = true;
  }
  const int slotCount = (overlap ? 1 : 0) + (entryCount > 1 ? 1 : 0) + (twoStage ? 1 : 0);
  Scratch scratch;
  if (slotCount > 0) {
    const uint64_t bytes = uint64_t(slotCount) * sourceLength;
    if (bytes > UINT32_MAX || !scratch.Resize(static_cast<uint32_t>(bytes))) return false;
  }
  SlotSet slots(&scratch, sourceLength, slotCount);

  // The best result so far: to start with, the source itself, raw.
  const uint8_t* bestBuffer = source;
  uint32_t bestLength = sourceLength;
  uint8_t bestType = 0;
  int bestSlot = -1;

  for (uint32_t i = 0; i < entryCount; ++i) {
    const uint8_t type = static_cast<uint8_t>(list[i]);
    const uint8_t level = static_cast<uint8_t>(list[i] >> 8);
    EncoderChain chain;
    if (!GetEncoderChain(type, &chain)) {
      Report(type, "System_ZComp::Compress - Unrecognized Compression Type");
      return false;
    }

    uint8_t* candidate;
    int candidateSlot = -1;
    if (!overlap && bestBuffer != destination) {
      candidate = destination;
    } else {
      candidateSlot = slots.Take();
      if (candidateSlot < 0) return false;
      candidate = slots.Data(candidateSlot);
    }
    int intermediateSlot = -1;
    if (chain.count == 2) {
      intermediateSlot = slots.Take();
      if (intermediateSlot < 0) return false;
    }

    uint32_t payload = 0;
    const bool shrank = RunEncoderChain(chain, level, source, sourceLength, candidate,
                                        intermediateSlot >= 0 ? slots.Data(intermediateSlot) : nullptr, &payload);
    slots.Give(intermediateSlot);
    // Compared with the best length, which counts the type byte: among equal
    // payloads the later entry wins.
    if (shrank && payload < bestLength) {
      slots.Give(bestSlot);
      const uint8_t storedType = chain.count == 1 ? chain.types[0] : static_cast<uint8_t>(chain.types[0] | chain.types[1]);
      candidate[0] = storedType;
      bestBuffer = candidate;
      bestLength = payload + 1;
      bestType = storedType;
      bestSlot = candidateSlot;
    } else {
      slots.Give(candidateSlot);
    }
  }

  if (bestBuffer != destination) std::memmove(destination, bestBuffer, bestLength);
  *destinationLength = bestLength;
  *sectorChecksum = CarriesOwnCheck(bestType) ? 0 : 1;
  return true;
}

bool DecodeVerifiesOutput(uint8_t type) { return type == kZCompZlib || type == kZCompBzip2; }

}  // namespace System_ZComp
