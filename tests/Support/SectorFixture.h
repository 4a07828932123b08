// Stored forms of files that the library's writer never makes, and stored
// forms to damage, for the read-path tests (files the writer makes come from
// ArchiveBuilder.h): turns a file's plain bytes into the bytes an archive
// holds for it, in the real format.
//
// Forms: sectored (a sector table of n + 1 entries, or n + 2 with the
// checksum block; the writer always stores n + 2), or a single unit; each sector through the compression
// dispatcher (its compression list), or encoded here for the types the
// dispatcher only decodes (Huffman 0x01, DCL 0x08) and for implode data
// (file flag 0x100, no type byte). A sector that does not shrink is stored
// raw. Optionally with sector checksums and enciphered under the file key
// (with or without the fix-key flag).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/ZComp/ZComp.h"
#include "../kavex/CodecTestEncoders.h"
#include "ZFileIOHandler.h"

namespace SectorFixture {

using Bytes = std::vector<uint8_t>;

/// How a sector is encoded.
enum class Coding {
  Dispatcher,  // System_ZComp::Compress with {type, 0}
  Huffman,     // type 0x01, encoded here
  Dcl,         // type 0x08, encoded here
  Implode,     // file flag 0x100: DCL data without a type byte
};

struct Options {
  uint32_t sectorSize = 4096;
  Coding coding = Coding::Dispatcher;
  uint8_t type = kZCompZlib;     // for Coding::Dispatcher
  bool singleUnit = false;
  bool checksums = false;        // a checksum block (the table gets n + 2 entries)
  bool encrypt = false;
  bool fixKey = false;           // also sets encrypt
  std::string name;              // the file's name in the archive (the key's base)
  uint64_t position = 0;         // its data position (for the fix key)
  uint64_t archivePosition = 0;  // the header's position in the storage (for the fix key)
};

/// A stored file.
struct Stored {
  Bytes bytes;            // what the archive holds
  uint32_t flags = 0;     // block record flags (ZFILE_FLAG_EXISTS included)
  uint64_t fileSize = 0;
  uint32_t sectorCount = 0;
  uint32_t key = 0;       // the file key when enciphered
  std::vector<uint32_t> table;  // the plain sector table (empty for a single unit)

  uint32_t Entry(uint32_t i) const { return table[i]; }
  /// Rewrites a plain (not enciphered) table entry in the stored bytes.
  void SetEntry(uint32_t i, uint32_t value) {
    table[i] = value;
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<uint8_t>(value >> (8 * b));
  }
};

/// The file key, computed here rather than by the code under test: hash type
/// 3 of the name after its last separator, adjusted by the fix key.
inline uint32_t FileKey(const Options& o, uint64_t fileSize) {
  const size_t cut = o.name.find_last_of("/\\");
  const std::string base = cut == std::string::npos ? o.name : o.name.substr(cut + 1);
  uint32_t key = ZFileHashName(base.c_str(), ZFILE_HASH_FILE_KEY);
  if (o.fixKey) key = (key + static_cast<uint32_t>(o.position) - static_cast<uint32_t>(o.archivePosition)) ^ static_cast<uint32_t>(fileSize);
  return key;
}

/// Adler-32 from 0, 0 stored as 0xFFFFFFFF.
inline uint32_t Checksum(const Bytes& b) {
  const uint32_t sum = Tessaril::Hash::Adler32(b.data(), b.size());
  return sum ? sum : 0xFFFFFFFFu;
}

/// One sector's stored bytes (raw when nothing shrinks it).
inline Bytes EncodeSector(const uint8_t* data, uint32_t size, const Options& o) {
  Bytes raw(data, data + size);
  Bytes out;
  switch (o.coding) {
    case Coding::Dispatcher: {
      out.resize(size + 64);
      uint32_t length = static_cast<uint32_t>(out.size());
      uint8_t checksum = 0;
      const ZCompListEntry list[] = {MakeZCompListEntry(o.type, 0)};
      if (!System_ZComp::Compress(out.data(), &length, &checksum, data, size, 1, list)) return raw;
      out.resize(length);
      break;
    }
    case Coding::Huffman:
      out = CodecTest::HuffmanEncode(raw, 0);
      out.insert(out.begin(), kZCompHuffman);
      break;
    case Coding::Dcl:
      out = CodecTest::Imploder(0, 6).Encode(raw);
      out.insert(out.begin(), kZCompDcl);
      break;
    case Coding::Implode:
      out = CodecTest::Imploder(0, 6).Encode(raw);
      break;
  }
  return out.size() < size ? out : raw;
}

inline void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

/// The stored form of plain under the options.
inline Stored Encode(const Bytes& plain, const Options& options) {
  Options o = options;
  if (o.fixKey) o.encrypt = true;
  Stored s;
  s.fileSize = plain.size();
  s.flags = ZFILE_FLAG_EXISTS | (o.coding == Coding::Implode ? ZFILE_FLAG_IMPLODE : ZFILE_FLAG_COMPRESS);
  if (o.singleUnit) s.flags |= ZFILE_FLAG_SINGLE_UNIT;
  if (o.encrypt) s.flags |= 0x10000u;
  if (o.fixKey) s.flags |= ZFILE_FLAG_FIX_KEY;
  if (o.encrypt) s.key = FileKey(o, s.fileSize);

  if (o.singleUnit) {
    s.sectorCount = plain.empty() ? 0 : 1;
    if (!plain.empty()) s.bytes = EncodeSector(plain.data(), static_cast<uint32_t>(plain.size()), o);
    if (o.encrypt) ZFileEncryptTable(s.bytes.data(), s.bytes.size(), s.key);
    return s;
  }

  const uint32_t n = static_cast<uint32_t>(ZFileSectorCount(plain.size(), o.sectorSize));
  s.sectorCount = n;
  const uint32_t entries = n + (o.checksums ? 2 : 1);
  s.table.assign(n + 2, 0);
  s.bytes.assign(size_t{entries} * 4, 0);
  std::vector<uint32_t> sums(n, 0);
  uint32_t cursor = entries * 4;
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t size = ZFileSectorDecodedSize(plain.size(), o.sectorSize, i);
    Bytes sector = EncodeSector(plain.data() + size_t{i} * o.sectorSize, size, o);
    sums[i] = Checksum(sector);
    if (o.encrypt) ZFileEncryptTable(sector.data(), sector.size(), s.key + i);
    s.table[i] = cursor;
    s.bytes.insert(s.bytes.end(), sector.begin(), sector.end());
    cursor += static_cast<uint32_t>(sector.size());
  }
  s.table[n] = cursor;
  s.table[n + 1] = cursor;
  if (o.checksums && n > 0) {
    Bytes plainSums(size_t{n} * 4);
    for (uint32_t i = 0; i < n; ++i) Put32(&plainSums, 4 * i, sums[i]);
    Options sparse;
    sparse.type = kZCompSparse;
    Bytes block = EncodeSector(plainSums.data(), static_cast<uint32_t>(plainSums.size()), sparse);
    s.bytes.insert(s.bytes.end(), block.begin(), block.end());
    s.table[n + 1] = cursor + static_cast<uint32_t>(block.size());
  }
  for (uint32_t i = 0; i < entries; ++i) Put32(&s.bytes, 4 * i, s.table[i]);
  if (o.encrypt) ZFileEncryptTable(s.bytes.data(), size_t{entries} * 4, s.key - 1);
  return s;
}

/// Plain bytes in runs of 600: text, noise (stored raw), zeros (which even
/// the sparse codec shrinks), so that a file mixes raw and coded sectors.
inline Bytes MixedData(size_t size, uint32_t seed = 7) {
  Bytes out(size);
  uint32_t x = seed;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    switch ((i / 600) % 3) {
      case 0: out[i] = static_cast<uint8_t>("sector data "[i % 12]); break;
      case 1: out[i] = static_cast<uint8_t>(x >> 24); break;
      default: out[i] = 0; break;
    }
  }
  return out;
}

}  // namespace SectorFixture
