// Hashes and digests of the system: lookup3 (hashlittle2) for the archive's
// extended tables, FNV-1a for hash maps and name keys, MD5 and SHA-1 for
// verification and signatures, and zlib's CRC-32 and Adler-32. Stored
// archives, manifests and peers depend on the exact values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessaril {
namespace Hash {

/// lookup3's hashlittle2: *primary seeds c (and a, b), *secondary is added to
/// c; on return *primary holds c and *secondary holds b.
void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);

/// FNV-1a 32 (basis 0x811C9DC5, prime 16777619).
[[nodiscard]] uint32_t FNV1a32(const void* bytes, size_t length);
[[nodiscard]] uint32_t FNV1a32String(const char* text);  // null hashes like ""
/// As FNV1a32 with a-z upper-cased first (no other byte changes).
[[nodiscard]] uint32_t FNV1a32NoCase(const void* bytes, size_t length);
[[nodiscard]] uint32_t FNV1a32NoCaseString(const char* text);  // null hashes like ""
/// FNV-1a 64 (basis 0xCBF29CE484222325, prime 0x100000001B3), a-z upper-cased.
[[nodiscard]] uint64_t FNV1a64NoCase(const void* bytes, size_t length);
[[nodiscard]] uint64_t FNV1a64NoCaseString(const char* text);  // null hashes like ""

/// RFC 1321 MD5. Final does not reset the context: call Init to reuse it.
/// Update with length 0 does nothing (bytes may then be null).
struct MD5Context {
  uint64_t bitCount;   // bits hashed so far (bytes mod 64 fill the partial block)
  uint32_t state[4];   // chaining words A, B, C, D
  uint8_t buffer[64];  // partial block
  void Init();
  void Update(const void* bytes, size_t length);
  void Final(uint8_t digest[16]);
};

/// FIPS 180-1 SHA-1. Final does not reset the context.
struct SHA1Context {
  uint64_t bitCount;   // bits hashed so far (bytes mod 64 fill the partial block)
  uint32_t state[5];   // chaining words H0-H4
  uint8_t buffer[64];  // partial block
  void Init();
  void Update(const void* bytes, size_t length);
  void Final(uint8_t digest[20]);
};

void ComputeMD5(uint8_t digest[16], const void* bytes, size_t length);
void ComputeMD5String(uint8_t digest[16], const char* text);  // null digests like ""
/// SHA-1 of exactly 296 bytes (the machine-identity record).
void ComputeSHA1Record(uint8_t digest[20], const uint8_t record[296]);

/// zlib's crc32 continuing from `start`; 0 when bytes is null.
[[nodiscard]] uint32_t CRC32(size_t length, const void* bytes, uint32_t start);
/// zlib's adler32 started from 0 (not 1): the archive's sector checksum.
/// No bytes (or a null pointer) give 0.
[[nodiscard]] uint32_t Adler32(const void* bytes, size_t length);

struct StringHash {
  size_t operator()(const char* text) const { return FNV1a32String(text); }
};
struct NoCaseStringHash {
  size_t operator()(const char* text) const { return FNV1a32NoCaseString(text); }
};
/// Byte-for-byte equality; false when either side is null.
struct StringEqual {
  bool operator()(const char* a, const char* b) const;
};
/// Equality with A-Z folded to lower case (as _stricmp); false when either
/// side is null.
struct NoCaseStringEqual {
  bool operator()(const char* a, const char* b) const;
};
/// FNV1a32 of the characters up to the first NUL.
struct StdStringHash {
  template <class S>
  size_t operator()(const S& text) const {
    return FNV1a32(text.c_str(), std::char_traits<char>::length(text.c_str()));
  }
};
/// Equality of the characters up to the first NUL.
struct StdStringEqual {
  template <class S>
  bool operator()(const S& a, const S& b) const {
    return StringEqual()(a.c_str(), b.c_str());
  }
};

}  // namespace Hash
}  // namespace Tessaril
