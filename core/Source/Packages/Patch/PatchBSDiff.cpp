// The BSDiff transform and the "BSD0" run-length unpacker.
//
// BSDiff data is a 32-byte header ("BSDIFF40", the control and diff block
// lengths and the target length), the control block of {x, y, z} triples,
// the diff block and the extra block. For each triple, x diff bytes are
// added to the source bytes at the old position, y extra bytes are copied,
// and the old position moves on by x + z. Numbers are sign-magnitude.
//
// Patches carry the raw form: uncompressed blocks and 32-bit numbers (the
// header's low words). BSDiff tools publish the compressed form: every
// block a bzip2 stream and 64-bit numbers. The form is told by the blocks:
// compressed blocks start with a bzip2 stream header followed by a block or
// end-of-stream magic, which a raw control block could only match with x and
// y of 800 MB and more and a diff block that begins with the same ten bytes.
//
// Both forms are checked the same way: x and y are never negative, every sum
// is taken in 64 bits, no copy leaves its block or the target, and every
// block must be used up exactly.
#include <cstring>

#include "Tessaril/Sys/BZip2.h"

#include "PatchInternal.h"
#include "Tessaril/Patch.h"

namespace Tessaril {
namespace Patch {

namespace {

constexpr uint32_t kBSDiffHeaderSize = 32;

uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int64_t SignMagnitude32(const uint8_t* p) {
  const uint32_t v = Load32(p);
  const int64_t magnitude = v & 0x7FFFFFFFu;
  return (v & 0x80000000u) ? -magnitude : magnitude;
}

// 64-bit sign-magnitude: the magnitude has 63 bits, so every value fits.
int64_t SignMagnitude64(const uint8_t* p) {
  const uint64_t v = uint64_t(Load32(p)) | uint64_t(Load32(p + 4)) << 32;
  const int64_t magnitude = static_cast<int64_t>(v & 0x7FFFFFFFFFFFFFFFull);
  return (v >> 63) ? -magnitude : magnitude;
}

// T[i] += S[oldPos + i] for the i in [0, count) whose source index lies in
// the source.
void AddSource(uint8_t* target, uint64_t count, const uint8_t* source, uint64_t sourceLength, int64_t oldPos) {
  uint64_t begin = 0;  // first i inside the source
  if (oldPos < 0) {
    begin = 0 - static_cast<uint64_t>(oldPos);
    if (begin >= count) return;
  } else if (static_cast<uint64_t>(oldPos) >= sourceLength) {
    return;
  }
  const uint64_t first = static_cast<uint64_t>(oldPos) + begin;  // source index of i = begin
  uint64_t n = count - begin;
  if (n > sourceLength - first) n = sourceLength - first;
  uint8_t* t = target + begin;
  const uint8_t* s = source + first;
  for (uint64_t i = 0; i < n; ++i) t[i] = static_cast<uint8_t>(t[i] + s[i]);
}

// The raw form: blocks in place.
bool ApplyRaw(const uint8_t* data, uint64_t length, uint64_t controlLength, uint64_t diffLength, const uint8_t* source,
              uint64_t sourceLength, uint8_t* target, uint64_t targetLength) {
  const uint8_t* control = data + kBSDiffHeaderSize;
  const uint8_t* diff = control + controlLength;
  const uint8_t* extra = diff + diffLength;
  const uint64_t extraLength = length - kBSDiffHeaderSize - controlLength - diffLength;
  uint64_t controlPos = 0, diffPos = 0, extraPos = 0, newPos = 0;
  int64_t oldPos = 0;
  while (newPos < targetLength) {
    if (controlLength - controlPos < 12) return false;
    const int64_t x = SignMagnitude32(control + controlPos);
    const int64_t y = SignMagnitude32(control + controlPos + 4);
    const int64_t z = SignMagnitude32(control + controlPos + 8);
    controlPos += 12;
    if (x < 0 || y < 0) return false;
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    if (ux > targetLength - newPos || ux > diffLength - diffPos) return false;
    std::memcpy(target + newPos, diff + diffPos, ux);
    AddSource(target + newPos, ux, source, sourceLength, oldPos);
    newPos += ux;
    diffPos += ux;
    if (uy > targetLength - newPos || uy > extraLength - extraPos) return false;
    std::memcpy(target + newPos, extra + extraPos, uy);
    newPos += uy;
    extraPos += uy;
    oldPos += x + z;  // each step moves by less than 2^32: no overflow within 2^32 bytes of control
  }
  return controlPos == controlLength && diffPos == diffLength && extraPos == extraLength;
}

// A bzip2 stream header ("BZh" and a level digit) followed by a block magic
// or the end-of-stream magic.
bool IsBzip2Stream(const uint8_t* p, uint64_t length) {
  static const uint8_t kBlock[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
  static const uint8_t kEnd[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
  return length >= 10 && p[0] == 'B' && p[1] == 'Z' && p[2] == 'h' && p[3] >= '1' && p[3] <= '9' &&
         (std::memcmp(p + 4, kBlock, 6) == 0 || std::memcmp(p + 4, kEnd, 6) == 0);
}

// One compressed block read in order.
class Bzip2Block {
 public:
  explicit Bzip2Block(int small = 0) : small_(small) { std::memset(&stream_, 0, sizeof stream_); }
  ~Bzip2Block() {
    if (open_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Block(const Bzip2Block&) = delete;
  Bzip2Block& operator=(const Bzip2Block&) = delete;

  [[nodiscard]] bool Open(const uint8_t* bytes, uint64_t length) {
    if (BZ2_bzDecompressInit(&stream_, 0, small_) != BZ_OK) return false;
    open_ = true;
    next_ = bytes;
    left_ = length;
    return true;
  }

  /// Exactly count bytes into out; false when the stream ends first or is damaged.
  [[nodiscard]] bool Read(uint8_t* out, uint64_t count) {
    while (count > 0) {
      if (ended_) return false;
      Feed();
      const unsigned int chunk = count > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(count);
      stream_.next_out = reinterpret_cast<char*>(out);
      stream_.avail_out = chunk;
      const int rc = BZ2_bzDecompress(&stream_);
      const unsigned int produced = chunk - stream_.avail_out;
      out += produced;
      count -= produced;
      if (rc == BZ_STREAM_END) {
        ended_ = true;
      } else if (rc != BZ_OK || (produced == 0 && stream_.avail_in == 0 && left_ == 0)) {
        return false;
      }
    }
    return true;
  }

  /// Whether the stream has no byte left to give and used all of its block.
  [[nodiscard]] bool AtEnd() {
    uint8_t byte;
    if (!ended_) {
      Feed();
      stream_.next_out = reinterpret_cast<char*>(&byte);
      stream_.avail_out = 1;
      while (!ended_) {
        const int rc = BZ2_bzDecompress(&stream_);
        if (stream_.avail_out == 0) return false;  // more output
        if (rc == BZ_STREAM_END) {
          ended_ = true;
        } else if (rc != BZ_OK || (stream_.avail_in == 0 && left_ == 0)) {
          return false;
        } else {
          Feed();
        }
      }
    }
    return stream_.avail_in == 0 && left_ == 0;
  }

 private:
  // bzip2 counts input in 32-bit words: hand it the block in pieces.
  void Feed() {
    if (stream_.avail_in > 0 || left_ == 0) return;
    const unsigned int piece = left_ > 0x40000000u ? 0x40000000u : static_cast<unsigned int>(left_);
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(next_));
    stream_.avail_in = piece;
    next_ += piece;
    left_ -= piece;
  }

  bz_stream stream_;
  int small_;
  const uint8_t* next_ = nullptr;  // block bytes not yet given to the stream
  uint64_t left_ = 0;
  bool open_ = false;
  bool ended_ = false;
};

// The compressed form: each block decoded as it is used, straight into the
// target, so that no block is ever held whole.
bool ApplyCompressed(const uint8_t* data, uint64_t length, uint64_t controlLength, uint64_t diffLength,
                     const uint8_t* source, uint64_t sourceLength, uint8_t* target, uint64_t targetLength) {
  const uint8_t* control = data + kBSDiffHeaderSize;
  const uint8_t* diff = control + controlLength;
  const uint8_t* extra = diff + diffLength;
  // All three decoders live at once: the control and extra blocks, which
  // carry little of the target, decode in bzip2's small mode (about 2.5
  // bytes per block byte instead of 4); the diff block, nearly the whole
  // target, at full speed.
  Bzip2Block controlBlock(1), diffBlock(0), extraBlock(1);
  if (!controlBlock.Open(control, controlLength) || !diffBlock.Open(diff, diffLength) ||
      !extraBlock.Open(extra, length - kBSDiffHeaderSize - controlLength - diffLength))
    return false;
  uint64_t newPos = 0;
  int64_t oldPos = 0;
  while (newPos < targetLength) {
    uint8_t triple[24];
    if (!controlBlock.Read(triple, sizeof triple)) return false;
    const int64_t x = SignMagnitude64(triple);
    const int64_t y = SignMagnitude64(triple + 8);
    const int64_t z = SignMagnitude64(triple + 16);
    if (x < 0 || y < 0) return false;
    const uint64_t ux = static_cast<uint64_t>(x), uy = static_cast<uint64_t>(y);
    if (ux > targetLength - newPos || !diffBlock.Read(target + newPos, ux)) return false;
    AddSource(target + newPos, ux, source, sourceLength, oldPos);
    newPos += ux;
    if (uy > targetLength - newPos || !extraBlock.Read(target + newPos, uy)) return false;
    newPos += uy;
    int64_t moved = 0;
    if (__builtin_add_overflow(x, z, &moved) || __builtin_add_overflow(oldPos, moved, &oldPos)) return false;
  }
  return controlBlock.AtEnd() && diffBlock.AtEnd() && extraBlock.AtEnd();
}

}  // namespace

bool ApplyBSDiff(const uint8_t* data, uint32_t length, const uint8_t* source, uint32_t sourceLength, uint8_t* target,
                 uint32_t targetLength) {
  if (!data || length < kBSDiffHeaderSize || std::memcmp(data, "BSDIFF40", 8) != 0) return false;
  if (!source) sourceLength = 0;
  if (!target && targetLength) return false;
  // The compressed form states 64-bit lengths; the raw form's are their low
  // words. Both agree for the lengths a 32-bit patch can hold.
  const int64_t controlLength = SignMagnitude32(data + 8);
  const int64_t diffLength = SignMagnitude32(data + 16);
  const int64_t newLength = SignMagnitude32(data + 24);
  if (controlLength < 0 || diffLength < 0 || newLength != static_cast<int64_t>(targetLength)) return false;
  if (static_cast<uint64_t>(controlLength) + static_cast<uint64_t>(diffLength) > length - kBSDiffHeaderSize)
    return false;
  const uint64_t c = static_cast<uint64_t>(controlLength), d = static_cast<uint64_t>(diffLength);
  const uint8_t* control = data + kBSDiffHeaderSize;
  if (IsBzip2Stream(control, c) && IsBzip2Stream(control + c, d)) {
    // The compressed form's header words must be whole 64-bit values.
    for (int field = 8; field <= 24; field += 8)
      if (Load32(data + field + 4) != 0) return false;
    return ApplyCompressed(data, length, c, d, source, sourceLength, target, targetLength);
  }
  return ApplyRaw(data, length, c, d, source, sourceLength, target, targetLength);
}

bool BSD0UnpackedLength(const uint8_t* data, uint32_t length, uint32_t headerLength, uint32_t* out) {
  if (!data || length < 4) return false;
  const uint32_t word = Load32(data);
  if (word < headerLength) return false;
  // A control byte makes at most 128 bytes.
  if (uint64_t(word - headerLength) > 128ull * (length - 4)) return false;
  *out = word - headerLength;
  return true;
}

bool UnpackBSD0(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outLength) {
  if (!data || length < 4) return false;
  uint32_t in = 4, written = 0;
  while (in < length && written < outLength) {
    const uint8_t control = data[in++];
    uint32_t run = (control & 0x7Fu) + 1;
    if (run > outLength - written) run = outLength - written;
    if (control & 0x80) {
      if (run > length - in) return false;
      std::memcpy(out + written, data + in, run);
      in += run;
    } else {
      std::memset(out + written, 0, run);
    }
    written += run;
  }
  if (written < outLength) std::memset(out + written, 0, outLength - written);
  return true;
}

}  // namespace Patch
}  // namespace Tessaril
