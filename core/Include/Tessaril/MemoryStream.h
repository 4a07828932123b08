// An in-memory read stream for decoders that read through callbacks: the
// four functions have the signatures of libvorbis' ov_callbacks (read, seek,
// close, tell), so an Ogg Vorbis file held in memory can be decoded in place.
// The stream does not own its bytes.
#pragma once

#include <cstddef>
#include <cstdint>

struct MemoryStream {
  const uint8_t* data;  // the bytes; not owned
  uint32_t size;        // number of bytes at data
  uint32_t position;    // offset of the next byte to read, 0 to size

  /// Copies min(size - position, elementSize x count) bytes, rounded down to
  /// whole elements, from the position on and advances it; returns the bytes
  /// copied (decoders read with element size 1). 0 for an element size of 0.
  static size_t Read(void* destination, size_t elementSize, size_t count, void* stream);
  /// origin 0 (SEEK_SET) from the start, 1 (SEEK_CUR) from the position, 2
  /// (SEEK_END) from the end; another origin leaves the position and gives 0.
  /// The position stays within 0 .. size: a target outside gives -1 and
  /// leaves it where it was; else it moves and the result is 0.
  static int Seek(void* stream, int64_t offset, int origin);
  /// Nothing to close: the bytes belong to the caller. Always 0.
  static int Close(void* stream);
  /// The position.
  static long Tell(void* stream);
};
