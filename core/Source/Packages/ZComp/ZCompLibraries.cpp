// zlib (type 0x02) and bzip2 (type 0x10) as stages of the compression
// dispatcher. zlib draws its working memory from the thread's scratch arena,
// reset at the start of every deflate and inflate; bzip2 keeps its own
// allocator. Both work in one call into the caller's limited output.
#include <zlib.h>

// The system's libbz2 is an ELF library with the platform's C calls in both
// builds. Seen with _WIN32, bzlib.h would declare its functions as pointers
// to be loaded from a DLL with the Windows calling convention.
#pragma push_macro("_WIN32")
#pragma push_macro("WIN32")
#undef _WIN32
#undef WIN32
#include <bzlib.h>
#pragma pop_macro("WIN32")
#pragma pop_macro("_WIN32")

#include "ZCompInternal.h"

namespace System_ZComp {

namespace {

// zlib's allocation hooks over the arena (opaque: the ThreadScratch or null).
voidpf ZAlloc(voidpf opaque, uInt items, uInt size) {
  const uint64_t bytes = uint64_t(items) * size;
  return ThreadScratch::Allocate(static_cast<ThreadScratch*>(opaque), static_cast<size_t>(bytes));
}

void ZFree(voidpf opaque, voidpf address) { ThreadScratch::Free(static_cast<ThreadScratch*>(opaque), address); }

// A fresh stream on the calling thread's arena, reset for this operation.
z_stream MakeStream() {
  z_stream stream = {};
  ThreadScratch* scratch = ThreadScratch::Get();
  if (scratch) scratch->Reset();
  stream.zalloc = ZAlloc;
  stream.zfree = ZFree;
  stream.opaque = scratch;
  return stream;
}

constexpr int kZlibMemoryLevel = 8;
constexpr int kBzip2BlockSize = 9;
constexpr int kBzip2WorkFactor = 30;

}  // namespace

int ZlibLevel(uint8_t level) {
  if (level == 1) return 9;
  if (level == 2) return 1;
  return Z_DEFAULT_COMPRESSION;
}

int ZlibWindowBits(uint32_t sourceLength) {
  int bits = 8;
  for (uint32_t limit = 256; bits < 15 && sourceLength > limit; limit <<= 1) ++bits;
  return bits;
}

bool DecodeZlib(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  z_stream stream = MakeStream();
  stream.next_in = const_cast<Bytef*>(source);  // zlib does not write its input
  stream.avail_in = sourceLength;
  stream.next_out = destination;
  stream.avail_out = *length;
  if (inflateInit(&stream) != Z_OK) return false;
  const int result = inflate(&stream, Z_FINISH);
  const uLong produced = stream.total_out;
  inflateEnd(&stream);
  if (result != Z_STREAM_END) return false;
  *length = static_cast<uint32_t>(produced);
  return true;
}

void EncodeZlib(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                uint32_t* extra, uint8_t level) {
  *extra = 0;
  const uint32_t limit = *length;
  z_stream stream = MakeStream();
  if (deflateInit2(&stream, ZlibLevel(level), Z_DEFLATED, ZlibWindowBits(sourceLength), kZlibMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return;  // the length stays at the limit: the candidate fails
  stream.next_in = const_cast<Bytef*>(source);
  stream.avail_in = sourceLength;
  stream.next_out = destination;
  stream.avail_out = limit;
  if (deflate(&stream, Z_FINISH) == Z_STREAM_END) *length = static_cast<uint32_t>(stream.total_out);
  deflateEnd(&stream);
}

bool DecodeBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  unsigned int produced = *length;
  // bzip2 takes non-const buffers but does not write its input.
  const int result = BZ2_bzBuffToBuffDecompress(reinterpret_cast<char*>(destination), &produced,
                                                reinterpret_cast<char*>(const_cast<uint8_t*>(source)),
                                                sourceLength, /*small=*/0, /*verbosity=*/0);
  if (result != BZ_OK) return false;
  *length = produced;
  return true;
}

void EncodeBzip2(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                 uint32_t* extra, uint8_t /*level*/) {
  *extra = 0;
  unsigned int produced = *length;
  const int result = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(destination), &produced,
                                              reinterpret_cast<char*>(const_cast<uint8_t*>(source)),
                                              sourceLength, kBzip2BlockSize, /*verbosity=*/0, kBzip2WorkFactor);
  *length = result == BZ_OK ? produced : sourceLength;
}

}  // namespace System_ZComp
