// Patches for tests and fuzz seeds, laid out byte by byte: BSDiff data from
// control triples (raw, or with bzip2-compressed blocks and 64-bit numbers),
// a simple differ that makes valid BSDiff data for any source and target,
// "BSD0" packing, and the two patch containers around a transform.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/Hash.h"
#include "Tessaril/Patch.h"

#include "Tessaril/Sys/BZip2.h"

namespace PatchBuilder {

using Bytes = std::vector<uint8_t>;

struct Triple {
  int64_t x, y, z;
};

inline void Put32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
inline void Put64(Bytes* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
/// Sign-magnitude numbers: bit 31 (or 63) is the sign.
inline uint32_t SignMagnitude32(int64_t v) {
  return v < 0 ? 0x80000000u | static_cast<uint32_t>(-v) : static_cast<uint32_t>(v);
}
inline uint64_t SignMagnitude64(int64_t v) {
  return v < 0 ? 0x8000000000000000ull | static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
}
inline void Append(Bytes* out, const Bytes& more) { out->insert(out->end(), more.begin(), more.end()); }

/// The blocks of a BSDiff patch before they are laid out.
struct Blocks {
  std::vector<Triple> control;
  Bytes diff;
  Bytes extra;
  int64_t targetLength = 0;
};

/// Raw form: the header's lengths in their low words (high words 0).
inline Bytes Raw(const Blocks& b) {
  Bytes control;
  for (const Triple& t : b.control) {
    Put32(&control, SignMagnitude32(t.x));
    Put32(&control, SignMagnitude32(t.y));
    Put32(&control, SignMagnitude32(t.z));
  }
  Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  Put64(&out, control.size());
  Put64(&out, b.diff.size());
  Put64(&out, SignMagnitude32(b.targetLength));
  Append(&out, control);
  Append(&out, b.diff);
  Append(&out, b.extra);
  return out;
}

inline Bytes Bzip2(const Bytes& plain) {
  Bytes out(plain.size() + plain.size() / 100 + 700);
  unsigned int length = static_cast<unsigned int>(out.size());
  Bytes in = plain;
  if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &length,
                               reinterpret_cast<char*>(in.empty() ? nullptr : in.data()),
                               static_cast<unsigned int>(in.size()), 9, 0, 0) != BZ_OK)
    return Bytes();
  out.resize(length);
  return out;
}

/// Compressed form: every block a bzip2 stream, 64-bit numbers.
inline Bytes Compressed(const Blocks& b) {
  Bytes control;
  for (const Triple& t : b.control) {
    Put64(&control, SignMagnitude64(t.x));
    Put64(&control, SignMagnitude64(t.y));
    Put64(&control, SignMagnitude64(t.z));
  }
  const Bytes c = Bzip2(control), d = Bzip2(b.diff), e = Bzip2(b.extra);
  Bytes out = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
  Put64(&out, c.size());
  Put64(&out, d.size());
  Put64(&out, SignMagnitude64(b.targetLength));
  Append(&out, c);
  Append(&out, d);
  Append(&out, e);
  return out;
}

/// A simple differ: the target in steps of `step` bytes, each a diff run
/// against the source at the same position followed by extra bytes where
/// the source has ended; valid BSDiff blocks for any pair.
inline Blocks Diff(const Bytes& source, const Bytes& target, size_t step = 64) {
  Blocks b;
  b.targetLength = static_cast<int64_t>(target.size());
  for (size_t at = 0; at < target.size(); at += step) {
    const size_t n = std::min(step, target.size() - at);
    const size_t x = at < source.size() ? std::min(n, source.size() - at) : 0;
    for (size_t i = 0; i < x; ++i) b.diff.push_back(static_cast<uint8_t>(target[at + i] - source[at + i]));
    for (size_t i = x; i < n; ++i) b.extra.push_back(target[at + i]);
    // The old position moves on by x + z: keep it level with the new one.
    b.control.push_back({int64_t(x), int64_t(n - x), int64_t(n - x)});
  }
  return b;
}

/// "BSD0" packing of data: zero runs and literal runs of at most 128 bytes;
/// the first word is the unpacked length plus headerLength.
inline Bytes PackBSD0(const Bytes& data, uint32_t headerLength) {
  Bytes out;
  Put32(&out, static_cast<uint32_t>(data.size()) + headerLength);
  size_t i = 0;
  while (i < data.size()) {
    size_t run = 0;
    if (data[i] == 0) {
      while (i + run < data.size() && run < 128 && data[i + run] == 0) ++run;
      out.push_back(static_cast<uint8_t>(run - 1));
    } else {
      while (i + run < data.size() && run < 128 && data[i + run] != 0) ++run;
      out.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
      out.insert(out.end(), data.begin() + i, data.begin() + i + run);
    }
    i += run;
  }
  return out;
}

/// A chunked patch: "PTCH", "MD5_" and "XFRM" around the transform data.
inline Bytes Chunked(uint32_t transform, const Bytes& data, uint32_t sourceSize, uint32_t targetSize,
                     const Bytes& source, const Bytes& target) {
  Bytes out;
  Put32(&out, Tessaril::Patch::kTagPatch);
  Put32(&out, 16);
  Put32(&out, sourceSize);
  Put32(&out, targetSize);
  Put32(&out, Tessaril::Patch::kTagMD5);
  Put32(&out, 40);
  uint8_t digest[16];
  Tessaril::Hash::ComputeMD5(digest, source.data(), source.size());
  out.insert(out.end(), digest, digest + 16);
  Tessaril::Hash::ComputeMD5(digest, target.data(), target.size());
  out.insert(out.end(), digest, digest + 16);
  Put32(&out, Tessaril::Patch::kTagTransform);
  Put32(&out, static_cast<uint32_t>(12 + data.size()));
  Put32(&out, transform);
  Append(&out, data);
  return out;
}

/// A sound chunked BSDiff patch that turns `source` into `target`.
inline Bytes BSDiffPatch(const Bytes& source, const Bytes& target) {
  return Chunked(Tessaril::Patch::kTagBSDiff, Raw(Diff(source, target)), static_cast<uint32_t>(source.size()),
                 static_cast<uint32_t>(target.size()), source, target);
}

/// A legacy patch: the 24-byte header (kind byte as given) and the data.
inline Bytes Legacy(uint8_t kind, const Bytes& data, const Bytes& source, uint32_t targetSize) {
  Bytes out = {24, 0, 4, kind};
  Put32(&out, Tessaril::Hash::CRC32(source.size(), source.empty() ? nullptr : source.data(), 0));
  Put32(&out, static_cast<uint32_t>(source.size()));
  Put32(&out, targetSize);
  Put32(&out, 0);
  Put32(&out, 0);
  Append(&out, data);
  return out;
}

/// Bytes from a seeded generator (xorshift), for files that need no meaning.
inline Bytes Random(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t s = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    out[i] = static_cast<uint8_t>(s >> 24);
  }
  return out;
}

}  // namespace PatchBuilder
