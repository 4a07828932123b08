// LZMA (type 0x12) as a stage of the compression dispatcher, over the LZMA
// SDK's C API (LzmaEnc/LzmaDec). Kept apart from the other glue because the
// SDK's Types.h includes windows.h in the Win32 build.
//
// The SDK encodes between sequential streams; CInStreamMemory and
// COutStreamMemory are those streams over caller buffers, the output refusing
// (and flagging) any write that does not fit, and NCompress::NLZMA::CEncoder
// is the encoder object over them. Working memory of both
// directions comes from the thread's scratch arena through an ISzAlloc made
// per call, with the arena beside it.
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>

#include <cstring>

#include "ZCompInternal.h"

namespace System_ZComp {

namespace {

constexpr uint32_t kLzmaPropertiesSize = LZMA_PROPS_SIZE;
constexpr uint32_t kLzmaMaxDictionaryBits = 26;
constexpr int kLzmaFastBytes = 64;
// Default literal and position bits, as the stored property byte carries them.
constexpr int kLzmaLc = 3;
constexpr int kLzmaLp = 0;
constexpr int kLzmaPb = 2;

// The SDK's allocator interface with the arena it draws from. The interface
// comes first: the SDK passes its address back to the callbacks.
struct ArenaAlloc {
  ISzAlloc base;           // what the SDK calls
  ThreadScratch* scratch;  // the calling thread's arena, reset for this operation; may be null

  ArenaAlloc() : base{&ArenaAlloc::Alloc, &ArenaAlloc::Free}, scratch(ThreadScratch::Get()) {
    if (scratch) scratch->Reset();
  }
  static void* Alloc(void* self, size_t size) {
    return ThreadScratch::Allocate(static_cast<ArenaAlloc*>(self)->scratch, size);
  }
  static void Free(void* self, void* address) {
    ThreadScratch::Free(static_cast<ArenaAlloc*>(self)->scratch, address);
  }
};

}  // namespace

/// Read side: hands out at most the bytes left from its read position.
struct CInStreamMemory {
  ISeqInStream base;     // what the SDK calls; first, so the SDK's pointer is ours
  const uint8_t* data;   // the caller's bytes
  uint64_t size;         // their count
  uint64_t position;     // next byte to hand out

  CInStreamMemory(const uint8_t* bytes, uint64_t count)
      : base{&CInStreamMemory::Read}, data(bytes), size(count), position(0) {}

  static SRes Read(void* self, void* buffer, size_t* count) {
    CInStreamMemory* stream = static_cast<CInStreamMemory*>(self);
    const uint64_t left = stream->size - stream->position;
    const size_t n = *count < left ? *count : static_cast<size_t>(left);
    if (n) std::memcpy(buffer, stream->data + stream->position, n);
    stream->position += n;
    *count = n;  // 0 = end of stream
    return SZ_OK;
  }
};

/// Write side: appends at its write position and refuses, with the overflow
/// flag set, a write that does not fit the capacity.
struct COutStreamMemory {
  ISeqOutStream base;  // what the SDK calls; first, so the SDK's pointer is ours
  uint8_t* data;       // the caller's buffer
  uint64_t capacity;   // its size
  uint64_t position;   // next byte to write
  bool overflow;       // a write was refused

  COutStreamMemory(uint8_t* buffer, uint64_t size)
      : base{&COutStreamMemory::Write}, data(buffer), capacity(size), position(0), overflow(false) {}

  static size_t Write(void* self, const void* buffer, size_t count) {
    return static_cast<COutStreamMemory*>(self)->Append(buffer, count);
  }
  size_t Append(const void* buffer, size_t count) {
    if (count > capacity - position) {
      overflow = true;
      return 0;  // fewer than asked: the SDK stops with a write error
    }
    if (count) std::memcpy(data + position, buffer, count);
    position += count;
    return count;
  }
};

}  // namespace System_ZComp

namespace NCompress {
namespace NLZMA {

/// The encoder of one buffer: the SDK's C encoder with its allocator, as one
/// object that is set up, run once and destroyed with its scope.
class CEncoder {
 public:
  explicit CEncoder(ISzAlloc* alloc) : alloc_(alloc), handle_(LzmaEnc_Create(alloc)) {}
  ~CEncoder() {
    if (handle_) LzmaEnc_Destroy(handle_, alloc_, alloc_);
  }
  CEncoder(const CEncoder&) = delete;
  CEncoder& operator=(const CEncoder&) = delete;

  [[nodiscard]] bool SetCoderProperties(const CLzmaEncProps& props) {
    return handle_ && LzmaEnc_SetProps(handle_, &props) == SZ_OK;
  }
  [[nodiscard]] bool Code(System_ZComp::CInStreamMemory* in, System_ZComp::COutStreamMemory* out) {
    return handle_ && LzmaEnc_Encode(handle_, &out->base, &in->base, nullptr, alloc_, alloc_) == SZ_OK;
  }

 private:
  ISzAlloc* alloc_;         // where the encoder's working memory comes from
  CLzmaEncHandle handle_;   // the SDK's encoder; null when it could not be made
};

}  // namespace NLZMA
}  // namespace NCompress

namespace System_ZComp {

uint32_t LzmaDictionarySize(uint32_t sourceLength) {
  uint32_t bits = 0;
  while (bits < 32 && (sourceLength >> bits) != 0) ++bits;
  if (bits > kLzmaMaxDictionaryBits) bits = kLzmaMaxDictionaryBits;
  return uint32_t(1) << bits;
}

void EncodeLzma(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                uint32_t* extra, uint8_t /*level*/) {
  *extra = 0;
  const uint32_t limit = *length;
  *length = sourceLength;  // until the encoding succeeds: the candidate fails

  const uint32_t dictionary = LzmaDictionarySize(sourceLength);
  uint8_t header[kLzmaHeaderSize];
  header[0] = 0;
  header[1] = static_cast<uint8_t>((kLzmaPb * 5 + kLzmaLp) * 9 + kLzmaLc);
  for (int i = 0; i < 4; ++i) header[2 + i] = static_cast<uint8_t>(dictionary >> (8 * i));
  for (int i = 0; i < 8; ++i) header[6 + i] = static_cast<uint8_t>(uint64_t(sourceLength) >> (8 * i));

  COutStreamMemory out(destination, limit);
  if (out.Append(header, sizeof header) != sizeof header) return;

  ArenaAlloc alloc;
  NCompress::NLZMA::CEncoder encoder(&alloc.base);
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.dictSize = dictionary;
  props.lc = kLzmaLc;
  props.lp = kLzmaLp;
  props.pb = kLzmaPb;
  props.algo = 1;  // normal (not fast) mode
  props.fb = kLzmaFastBytes;
  props.writeEndMark = 0;  // the reader knows the decoded length
  props.numThreads = 1;
  CInStreamMemory in(source, sourceLength);
  if (!encoder.SetCoderProperties(props) || !encoder.Code(&in, &out) || out.overflow) return;
  *length = static_cast<uint32_t>(out.position);
}

bool DecodeLzma(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  if (sourceLength < kLzmaHeaderSize || source[0] != 0) return false;
  ArenaAlloc alloc;
  // The one-call decoder decodes the properties (refusing bad ones) and takes
  // its probability array, 1,846 + (768 << (lc + lp)) entries, from the arena.
  SizeT produced = *length;
  SizeT consumed = sourceLength - kLzmaHeaderSize;
  ELzmaStatus status;
  const SRes result = LzmaDecode(destination, &produced, source + kLzmaHeaderSize, &consumed, source + 1,
                                 kLzmaPropertiesSize, LZMA_FINISH_ANY, &status, &alloc.base);
  if (result != SZ_OK) return false;
  *length = static_cast<uint32_t>(produced);
  return true;
}

}  // namespace System_ZComp
