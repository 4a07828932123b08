// Sparse run-length codec (compression type 0x20): runs of zero bytes become
// one control byte. Stream: the decoded length as 32-bit big-endian, then
// control bytes, each followed by its data:
//   bit 7 set:   (c & 0x7F) + 1 literal bytes follow (1 ... 128)
//   bit 7 clear: (c & 0x7F) + 3 zero bytes (3 ... 130)
// Runs are cut at the decoded length, which lets the encoder end a stream
// with a full-size run of its last few bytes.
#include <cstring>

#include "ZCompCodecs.h"

namespace System_ZComp {

namespace {

constexpr uint32_t kHeaderSize = 4;
constexpr uint32_t kMaxLiteralRun = 128;
constexpr uint32_t kMinZeroRun = 3;
constexpr uint32_t kMaxZeroRun = 130;

// Appends to the encoder's output, refusing any write that would not end
// below the limit.
class SparseWriter {
 public:
  SparseWriter(uint8_t* out, uint32_t limit) : out_(out), limit_(limit) {}

  [[nodiscard]] bool Byte(uint8_t value) {
    if (uint64_t(size_) + 1 >= limit_) return false;
    out_[size_++] = value;
    return true;
  }
  [[nodiscard]] bool Bytes(const uint8_t* data, uint32_t count) {
    if (uint64_t(size_) + count >= limit_) return false;
    std::memcpy(out_ + size_, data, count);
    size_ += count;
    return true;
  }
  [[nodiscard]] bool Literal(const uint8_t* data, uint32_t count) {
    return Byte(static_cast<uint8_t>(0x80 | (count - 1))) && Bytes(data, count);
  }
  uint32_t Size() const { return size_; }

 private:
  uint8_t* out_;    // destination
  uint32_t limit_;  // every write must end below this
  uint32_t size_ = 0;
};

bool EncodeSparseBody(SparseWriter& w, const uint8_t* src, uint32_t n) {
  const uint8_t header[kHeaderSize] = {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)};
  if (!w.Bytes(header, kHeaderSize)) return false;

  uint32_t pos = 0;
  while (n - pos >= 4) {
    // A zero run pays for its own record only from 3 bytes on, so shorter gaps
    // stay inside the literal part; it ends at its last non-zero byte before
    // the first run of 3 or more zeros.
    uint32_t literalEnd = pos;
    uint32_t zeros = 0;
    for (uint32_t i = pos; i < n; ++i) {
      if (src[i] == 0) {
        ++zeros;
      } else if (zeros >= kMinZeroRun) {
        break;
      } else {
        literalEnd = i + 1;
        zeros = 0;
      }
    }

    uint32_t count = literalEnd - pos;
    const uint8_t* literal = src + pos;
    while (count > kMaxLiteralRun + 1) {
      if (!w.Literal(literal, kMaxLiteralRun)) return false;
      literal += kMaxLiteralRun;
      count -= kMaxLiteralRun;
    }
    if (count == kMaxLiteralRun + 1) {
      if (!w.Literal(literal, 1)) return false;
      literal += 1;
      count -= 1;
    }
    if (count > 0 && !w.Literal(literal, count)) return false;
    pos = literalEnd;

    // 131 to 133 zeros cannot be one full run plus a valid remainder: take
    // 3 first and the rest as one run.
    while (zeros > kMaxZeroRun + kMinZeroRun) {
      if (!w.Byte(kMaxZeroRun - kMinZeroRun)) return false;
      zeros -= kMaxZeroRun;
      pos += kMaxZeroRun;
    }
    if (zeros > kMaxZeroRun) {
      if (!w.Byte(0)) return false;
      zeros -= kMinZeroRun;
      pos += kMinZeroRun;
    }
    if (zeros >= kMinZeroRun) {
      if (!w.Byte(static_cast<uint8_t>(zeros - kMinZeroRun))) return false;
      pos += zeros;
    }
    // Fewer than 3 zeros (only at the end of the data) start the next part.
  }

  const uint32_t tail = n - pos;
  if (tail == 0) return true;
  bool allZero = true;
  for (uint32_t i = pos; i < n; ++i) allZero = allZero && src[i] == 0;
  // A full-size run the decoder cuts at the decoded length.
  if (allZero) return w.Byte(kMaxZeroRun - kMinZeroRun);
  return w.Byte(0xFF) && w.Bytes(src + pos, tail);
}

}  // namespace

bool DecodeSparse(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength) {
  if (sourceLength < kHeaderSize + 1) return false;
  const uint32_t declared = (uint32_t(source[0]) << 24) | (uint32_t(source[1]) << 16) |
                            (uint32_t(source[2]) << 8) | uint32_t(source[3]);
  if (declared > *length) return false;

  const uint8_t* in = source + kHeaderSize;
  const uint8_t* const end = source + sourceLength;
  uint32_t written = 0;
  while (in < end && written < declared) {
    const uint8_t control = *in++;
    const uint32_t remaining = declared - written;
    if (control & 0x80) {
      uint32_t run = (control & 0x7Fu) + 1;
      if (run > remaining) run = remaining;
      if (run > uint32_t(end - in)) return false;  // literal run past the end of the source
      std::memcpy(destination + written, in, run);
      in += run;
      written += run;
    } else {
      uint32_t run = control + kMinZeroRun;
      if (run > remaining) run = remaining;
      std::memset(destination + written, 0, run);
      written += run;
    }
  }
  // Bytes after the declared length has been reached can only be runs cut to
  // nothing; they change no output and are ignored.
  if (written < declared) return false;
  *length = written;
  return true;
}

void EncodeSparse(uint8_t* destination, uint32_t* length, const uint8_t* source, uint32_t sourceLength,
                  uint32_t* extra, uint8_t /*level*/) {
  if (extra) *extra = 0;
  const uint32_t limit = *length;
  SparseWriter writer(destination, limit);
  *length = EncodeSparseBody(writer, source, sourceLength) ? writer.Size() : limit;
}

}  // namespace System_ZComp
