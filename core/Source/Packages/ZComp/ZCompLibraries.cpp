// zlib (type 0x02) and bzip2 (type 0x10) as stages of the compression
// dispatcher. Each thread keeps its zlib streams (one inflater, a few
// deflaters by level and window) and resets them between sectors: setting a
// deflate stream up costs about as much as compressing a 16 KiB sector.
// A thread whose scratch cannot be had, or whose stream cannot be made,
// falls back to a stream made for the one call. bzip2 keeps its own
// allocator. Both work in one call into the caller's limited output.
//
// A zlib stage's whole stream is in memory and its output goes to one
// buffer, so it is decoded by libdeflate in one call (a kept decompressor
// per thread), about twice as fast as zlib's streaming inflate; zlib decodes
// only where no decompressor can be had. Both take the same streams and
// refuse the same ones: a bad header, a preset dictionary, bad data, an
// Adler-32 mismatch, more output than fits; bytes after the stream's end
// are ignored.
#include <libdeflate.h>
#include <zlib.h>

#include <cstdlib>
#include <new>

#include "Tessaril/Sys/BZip2.h"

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

// A stream of the thread's own. It and zlib's state for it come from the C
// run-time heap (zlib's own allocator), not from Tessaril::Memory: the
// thread's scratch, and these with it, may be destroyed at process exit
// after the allocator chain has shut down.
z_stream* NewKeptStream() {
  void* block = std::calloc(1, sizeof(z_stream));
  if (!block) return nullptr;
  z_stream* stream = new (block) z_stream();
  stream->zalloc = Z_NULL;
  stream->zfree = Z_NULL;
  stream->opaque = Z_NULL;
  return stream;
}

void FreeKeptStream(z_stream* stream) { std::free(stream); }

// The thread's libdeflate decompressor (from the C run-time heap, as the
// kept streams); null when it cannot be had.
libdeflate_decompressor* KeptDecompressor(ThreadScratch* scratch) {
  if (!scratch) return nullptr;
  if (!scratch->decompressor) scratch->decompressor = libdeflate_alloc_decompressor();
  return static_cast<libdeflate_decompressor*>(scratch->decompressor);
}

// The thread's inflater, reset; null when it cannot be had.
z_stream* KeptInflater(ThreadScratch* scratch) {
  if (!scratch) return nullptr;
  z_stream* stream = static_cast<z_stream*>(scratch->inflater);
  if (stream) return inflateReset(stream) == Z_OK ? stream : nullptr;
  stream = NewKeptStream();
  if (!stream) return nullptr;
  if (inflateInit(stream) != Z_OK) {
    FreeKeptStream(stream);
    return nullptr;
  }
  scratch->inflater = stream;
  return stream;
}

// The thread's deflater for a level and window, reset and moved to the
// front; the least recently used one makes room. Null when it cannot be had.
z_stream* KeptDeflater(ThreadScratch* scratch, int level, int windowBits) {
  if (!scratch) return nullptr;
  ThreadScratch::Deflater* entries = scratch->deflaters;
  int found = -1;
  for (int i = 0; i < ThreadScratch::kDeflaterCount; ++i)
    if (entries[i].stream && entries[i].level == level && entries[i].windowBits == windowBits) found = i;
  if (found < 0) {
    found = ThreadScratch::kDeflaterCount - 1;
    if (z_stream* old = static_cast<z_stream*>(entries[found].stream)) {
      deflateEnd(old);
      FreeKeptStream(old);
      entries[found].stream = nullptr;
    }
    z_stream* stream = NewKeptStream();
    if (!stream) return nullptr;
    if (deflateInit2(stream, level, Z_DEFLATED, windowBits, kZlibMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
      FreeKeptStream(stream);
      return nullptr;
    }
    entries[found].level = level;
    entries[found].windowBits = windowBits;
    entries[found].stream = stream;
  } else if (deflateReset(static_cast<z_stream*>(entries[found].stream)) != Z_OK) {
    return nullptr;
  }
  const ThreadScratch::Deflater hit = entries[found];
  for (int i = found; i > 0; --i) entries[i] = entries[i - 1];
  entries[0] = hit;
  return static_cast<z_stream*>(hit.stream);
}

}  // namespace

void ReleaseZlibStreams(ThreadScratch* scratch) {
  if (scratch->decompressor) {
    libdeflate_free_decompressor(static_cast<libdeflate_decompressor*>(scratch->decompressor));
    scratch->decompressor = nullptr;
  }
  if (z_stream* stream = static_cast<z_stream*>(scratch->inflater)) {
    inflateEnd(stream);
    FreeKeptStream(stream);
    scratch->inflater = nullptr;
  }
  for (ThreadScratch::Deflater& entry : scratch->deflaters) {
    if (z_stream* stream = static_cast<z_stream*>(entry.stream)) {
      deflateEnd(stream);
      FreeKeptStream(stream);
    }
    entry = ThreadScratch::Deflater();
  }
}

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
  libdeflate_decompressor* decompressor = KeptDecompressor(ThreadScratch::Get());
  if (!decompressor) return DecodeZlibStreaming(destination, length, source, sourceLength);
  size_t consumed = 0;
  size_t produced = 0;
  // The two counts let the stream end before the input and the output do.
  if (libdeflate_zlib_decompress_ex(decompressor, source, sourceLength, destination, *length, &consumed,
                                    &produced) != LIBDEFLATE_SUCCESS)
    return false;
  *length = static_cast<uint32_t>(produced);
  return true;
}

bool DecodeZlibStreaming(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  if (z_stream* kept = KeptInflater(ThreadScratch::Get())) {
    kept->next_in = const_cast<Bytef*>(source);  // zlib does not write its input
    kept->avail_in = sourceLength;
    kept->next_out = destination;
    kept->avail_out = *length;
    if (inflate(kept, Z_FINISH) != Z_STREAM_END) return false;
    *length = static_cast<uint32_t>(kept->total_out);
    return true;
  }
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
  if (z_stream* kept = KeptDeflater(ThreadScratch::Get(), ZlibLevel(level), ZlibWindowBits(sourceLength))) {
    kept->next_in = const_cast<Bytef*>(source);
    kept->avail_in = sourceLength;
    kept->next_out = destination;
    kept->avail_out = limit;
    if (deflate(kept, Z_FINISH) == Z_STREAM_END) *length = static_cast<uint32_t>(kept->total_out);
    return;  // reset at its next use
  }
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
