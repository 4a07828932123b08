// FNV-1a hashes, the zlib checksums and the string functors of the hash and
// ordered maps. Case folding here is ASCII only and fixed: the values end up
// in stored tables and the maps must order names the same on every platform.
#include <libdeflate.h>

#include <cstring>

#include "Tessaril/Hash.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace Hash {

namespace {

constexpr uint32_t kFnv32Basis = 0x811C9DC5;
constexpr uint32_t kFnv32Prime = 16777619;
constexpr uint64_t kFnv64Basis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnv64Prime = 0x100000001B3ull;

// toupper in the classic locale: only a-z change.
inline uint8_t Upper(uint8_t c) { return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 0x20) : c; }

inline size_t Length(const char* text) { return text ? std::strlen(text) : 0; }

}  // namespace

uint32_t FNV1a32(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t hash = kFnv32Basis;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ p[i]) * kFnv32Prime;
  return hash;
}

uint32_t FNV1a32String(const char* text) { return FNV1a32(text, Length(text)); }

uint32_t FNV1a32NoCase(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t hash = kFnv32Basis;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ Upper(p[i])) * kFnv32Prime;
  return hash;
}

uint32_t FNV1a32NoCaseString(const char* text) { return FNV1a32NoCase(text, Length(text)); }

uint64_t FNV1a64NoCase(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t hash = kFnv64Basis;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ Upper(p[i])) * kFnv64Prime;
  return hash;
}

uint64_t FNV1a64NoCaseString(const char* text) { return FNV1a64NoCase(text, Length(text)); }

// zlib's CRC-32 and Adler-32, computed by libdeflate's vector code: every
// file the install reads passes both (the sectors' checksums, the files'
// CRC), and zlib's scalar loops took a fifth of the transform threads' time.
uint32_t CRC32(size_t length, const void* bytes, uint32_t start) {
  if (bytes == nullptr) return 0;
  return libdeflate_crc32(start, bytes, length);
}

uint32_t Adler32(const void* bytes, size_t length) {
  // zlib answers 1 (its initial value) for a null buffer; from 0 nothing
  // hashed is 0.
  if (bytes == nullptr) return 0;
  return libdeflate_adler32(0, bytes, length);
}

bool StringEqual::operator()(const char* a, const char* b) const {
  if (a == nullptr || b == nullptr) return false;
  return std::strcmp(a, b) == 0;
}

bool NoCaseStringEqual::operator()(const char* a, const char* b) const {
  if (a == nullptr || b == nullptr) return false;
  return String::StrICmp(a, b) == 0;
}

}  // namespace Hash

}  // namespace Tessaril
