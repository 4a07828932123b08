// UTF-8 <-> UTF-16 converters, Utf8ToWide and WideToUTF8.
//
// Every path handed to Windows and every name read from an archive passes
// through here: no allocation, one pass, an ASCII fast path. The decoder is
// strict where leniency would be dangerous: a path checked as UTF-8 bytes must
// not gain a separator or a dot when it becomes UTF-16 (0xC0 0xAF must never
// turn into "/"), and a cut sequence must not swallow the terminator.
#include <new>

#include "Tessaril/String.h"

namespace Tessaril {
namespace String {

namespace {

constexpr uint32_t kReplacement = 0xFFFD;

// Sequence length by lead byte: 0 terminator, 1 for 0x01-0xBF (a stray
// continuation byte stands for itself), 2-6 for the multi-byte leads.
inline int SequenceLength(uint8_t lead) {
  if (lead == 0) return 0;
  if (lead < 0xC0) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

// Smallest code point each length may carry; below it the form is overlong.
constexpr uint32_t kMinimumForLength[5] = {0, 0, 0x80, 0x800, 0x10000};

inline bool IsContinuation(uint8_t byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

int ConvertUTF8ToUTF16(WideChar* destination, size_t destinationUnits, const char* source,
                       ptrdiff_t sourceBytes, size_t* unitsWritten, size_t* bytesConsumed) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(source ? source : "");
  if (!destination) destinationUnits = 0;
  const bool bounded = sourceBytes >= 0;
  const size_t end = bounded ? static_cast<size_t>(sourceBytes) : SIZE_MAX;
  // One unit stays free for the terminator.
  const size_t room = destinationUnits ? destinationUnits - 1 : 0;
  size_t i = 0;
  size_t out = 0;
  int result;

  for (;;) {
    // ASCII runs need no decoding: one bound for the run.
    {
      const size_t run = end - i < room - out ? end - i : room - out;
      size_t k = 0;
      while (k < run && in[i + k] - 1u < 0x7Fu) {
        destination[out + k] = in[i + k];
        ++k;
      }
      i += k;
      out += k;
    }

    if (i >= end) {
      result = kConvertSourceEnd;
      break;
    }
    const uint8_t lead = in[i];
    const int n = SequenceLength(lead);
    if (n == 0) {
      if (destinationUnits == 0) {
        result = kConvertFull;
        break;
      }
      destination[out++] = 0;
      result = kConvertTerminated;
      break;
    }

    uint32_t code = lead;
    size_t length = 1;
    if (n > 1) {
      code = lead & (0x7Fu >> n);
      for (; length < static_cast<size_t>(n); ++length) {
        if (i + length >= end) break;
        const uint8_t next = in[i + length];
        if (!IsContinuation(next)) break;  // also a 0 byte: it is decoded next
        code = (code << 6) | (next & 0x3F);
      }
      if (length < static_cast<size_t>(n)) {
        if (i + length >= end) {
          // Every byte so far belongs to the sequence: more may follow.
          result = -n;
          break;
        }
        code = kReplacement;
      } else if (n > 4 || code < kMinimumForLength[n] || code > 0x10FFFF ||
                 (code >= 0xD800 && code <= 0xDFFF)) {
        code = kReplacement;
      }
    }

    if (code < 0x10000) {
      if (out + 1 > room) {
        result = kConvertFull;
        break;
      }
      destination[out++] = static_cast<WideChar>(code);
    } else {
      if (out + 2 > room) {
        result = kConvertFull;
        break;
      }
      code -= 0x10000;
      destination[out++] = static_cast<WideChar>(0xD800 + (code >> 10));
      destination[out++] = static_cast<WideChar>(0xDC00 + (code & 0x3FF));
    }
    i += length;
  }

  // The terminator, when converted, is already in place and counted.
  if (result != kConvertTerminated && destinationUnits) destination[out] = 0;
  if (unitsWritten) *unitsWritten = out;
  if (bytesConsumed) *bytesConsumed = i;
  return result;
}

int ConvertUTF16ToUTF8(char* destination, size_t destinationBytes, const WideChar* source,
                       ptrdiff_t sourceUnits, size_t* bytesWritten, size_t* unitsConsumed) {
  static const WideChar kEmpty[1] = {0};
  const WideChar* in = source ? source : kEmpty;
  if (!destination) destinationBytes = 0;
  const bool bounded = sourceUnits >= 0;
  const size_t end = bounded ? static_cast<size_t>(sourceUnits) : SIZE_MAX;
  const size_t room = destinationBytes ? destinationBytes - 1 : 0;
  uint8_t* out = reinterpret_cast<uint8_t*>(destination);
  size_t i = 0;
  size_t w = 0;
  int result;

  for (;;) {
    {
      const size_t run = end - i < room - w ? end - i : room - w;
      size_t k = 0;
      while (k < run && in[i + k] - 1u < 0x7Fu) {
        out[w + k] = static_cast<uint8_t>(in[i + k]);
        ++k;
      }
      i += k;
      w += k;
    }

    if (i >= end) {
      result = kConvertSourceEnd;
      break;
    }
    uint32_t code = in[i];
    size_t units = 1;
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (i + 1 >= end) {
        result = kConvertSourceEnd;  // its partner may come with the next call
        break;
      }
      const uint32_t low = in[i + 1];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        units = 2;
      }
    }
    if (code == 0) {
      if (destinationBytes == 0) {
        result = kConvertFull;
        break;
      }
      out[w++] = 0;
      result = kConvertTerminated;
      break;
    }

    const int n = code < 0x80 ? 1 : code < 0x800 ? 2 : code < 0x10000 ? 3 : 4;
    if (w + n > room) {
      result = n;
      break;
    }
    static const uint8_t kLead[5] = {0, 0x00, 0xC0, 0xE0, 0xF0};
    for (int k = n - 1; k > 0; --k) {
      out[w + k] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      code >>= 6;
    }
    out[w] = static_cast<uint8_t>(kLead[n] | code);
    w += n;
    i += units;
  }

  if (result != kConvertTerminated && destinationBytes) out[w] = 0;
  if (bytesWritten) *bytesWritten = w;
  if (unitsConsumed) *unitsConsumed = i;
  return result;
}

int WideToUTF8(char* destination, size_t size, const WideChar* text) {
  return ConvertUTF16ToUTF8(destination, size, text, -1);
}

size_t WideLength(const WideChar* text) {
  if (!text) return 0;
  size_t n = 0;
  while (text[n]) ++n;
  return n;
}

Utf8ToWide::Utf8ToWide(const char* text) : valid_(true) {
  if (!text) text = "";
  size_t length = 0;
  while (text[length]) ++length;
  // UTF-8 never needs fewer bytes than UTF-16 units, and every ill-formed
  // sequence consumes at least one byte per U+FFFD: length + 1 suffices.
  if (length >= UINT32_MAX || !Resize(static_cast<uint32_t>(length + 1))) {
    valid_ = false;
    (void)Resize(1);  // fits the inline storage: cannot fail
    (*this)[0] = 0;
    return;
  }
  (void)ConvertUTF8ToUTF16(Data(), Count(), text, -1);
}

}  // namespace String
}  // namespace Tessaril
