// MNG animations made of PNG files: each frame is a PNG datastream (its
// chunks without the signature) after one FRAM chunk that sets the delay
// between frames. The sample data tool and the page tests share it.
#pragma once

#include <cstdint>
#include <vector>

namespace MngEncoder {

using Bytes = std::vector<uint8_t>;

inline uint32_t Crc32(const uint8_t* data, size_t size, uint32_t crc = 0xFFFFFFFFu) {
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

inline void PutBig32(Bytes* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}

inline void PutChunk(Bytes* out, const char type[4], const Bytes& body) {
  PutBig32(out, uint32_t(body.size()));
  const size_t start = out->size();
  out->insert(out->end(), type, type + 4);
  out->insert(out->end(), body.begin(), body.end());
  PutBig32(out, Crc32(out->data() + start, out->size() - start) ^ 0xFFFFFFFFu);
}

/// An animation of the PNG files (all width x height), one frame every
/// delayMilliseconds; with repeat it starts again after its last frame,
/// otherwise the last frame stays.
inline Bytes EncodeMng(const std::vector<Bytes>& pngFiles, uint32_t width, uint32_t height,
                       uint32_t delayMilliseconds, bool repeat) {
  static const uint8_t kSignature[8] = {0x8A, 'M', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes out(kSignature, kSignature + 8);
  Bytes header;
  PutBig32(&header, width);
  PutBig32(&header, height);
  PutBig32(&header, 1000);  // ticks per second: delays in milliseconds
  PutBig32(&header, 0);     // nominal layer count
  PutBig32(&header, uint32_t(pngFiles.size()));
  PutBig32(&header, uint32_t(pngFiles.size()) * delayMilliseconds);
  PutBig32(&header, 1);     // simplicity profile: valid, nothing declared
  PutChunk(&out, "MHDR", header);
  Bytes term{uint8_t(repeat ? 3 : 0)};
  if (repeat) {
    term.push_back(0);          // after the iterations: show the last frame
    PutBig32(&term, 0);         // no delay between iterations
    PutBig32(&term, 0x7FFFFFFF);  // iterations
  }
  PutChunk(&out, "TERM", term);
  Bytes frame{1, 0, 2, 0, 0, 0};  // framing mode 1, no name, the delay from now on
  PutBig32(&frame, delayMilliseconds);
  PutChunk(&out, "FRAM", frame);
  for (const Bytes& png : pngFiles)
    if (png.size() > 8) out.insert(out.end(), png.begin() + 8, png.end());
  PutChunk(&out, "MEND", Bytes());
  return out;
}

}  // namespace MngEncoder
