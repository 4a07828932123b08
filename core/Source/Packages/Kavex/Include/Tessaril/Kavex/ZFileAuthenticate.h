// Archive signatures. The weak signature is the file "(signature)" inside
// the archive: an RSA signature, made with the system's CryptoAPI, of the
// MD5 of the archive bytes with that file's bytes counted as zeros. The
// strong signature is the block 'N' 'G' 'I' 'S' + k bytes right after the
// archive end: an RSA signature of the SHA-1 of the archive bytes and a
// text, checked with the library's own big numbers against a key of k
// bytes. The archive opener accepts an archive when either verifies.
//
// The keys are settings: the weak key is a CryptoAPI public-key blob, the
// strong key a little-endian modulus and exponent; both start as the
// library's built-in keys.
//
// Bodies: core/Source/Packages/Kavex/ZFileAuthenticate.cpp, the weak check's
// CryptoAPI part in ZFileAuthenticateCrypto_Win32.cpp (other platforms have
// no CryptoAPI: their weak check never verifies).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/Kavex/ZFileHandles.h"

/// Result codes of the checks (the out parameter).
enum ZFileAuthenticateCode : int {
  ZFILE_AUTH_NO_VERDICT = 0,           // no archive, no storage, or a failure before a verdict
  ZFILE_AUTH_NOT_SIGNED = 1,           // weak: no "(signature)", or the archive is being written; strong: wrong
  ZFILE_AUTH_BAD_SIGNATURE = 2,        // weak: the signature does not verify
  ZFILE_AUTH_UNKNOWN_VERSION = 3,      // weak: a signature version other than 0
  ZFILE_AUTH_VALID = 5,
};

/// The strong block's marker, 'N' 'G' 'I' 'S' as a 32-bit value.
constexpr uint32_t ZFILE_STRONG_SIGNATURE_MAGIC = 0x5349474E;
/// The expected block of the strong check: k bytes of the filler, the last
/// one kZFileStrongSignatureLastByte, the SHA-1 over the first 20.
constexpr uint8_t kZFileStrongSignatureFiller = 0xBB;
constexpr uint8_t kZFileStrongSignatureLastByte = 0x0B;
/// Key lengths the strong check takes: the block must hold the digest and
/// the last byte; the hold-back buffer stays small.
constexpr uint32_t kZFileStrongKeyMinLength = 21;
constexpr uint32_t kZFileStrongKeyMaxLength = 4096;
/// The built-in strong key: a 2048-bit modulus and a 4-byte exponent.
constexpr uint32_t kZFileBuiltInModulusLength = 256;
constexpr uint32_t kZFileBuiltInExponentLength = 4;
/// Bytes of the built-in weak key blob (512-bit modulus).
constexpr uint32_t kZFileBuiltInWeakKeyLength = 84;

/// The weak check. *result (may be null) receives a ZFileAuthenticateCode;
/// true only for a valid signature. Failures leave last error 1244 and the
/// record "ZFileAuthenticateArchiveCrypto - ZFILE_ERROR_NOT_AUTHENTICATED".
/// The signature file's position and size are checked against the archive
/// and the file before any byte is mapped.
[[nodiscard]] bool ZFileAuthenticateArchiveCrypto(HZArchive archive, int* result);

/// The strong check with the key (modulus, exponent: little-endian bytes)
/// and the text signed after the archive bytes (null: none). With all four
/// key arguments null or 0 the strong key setting is used; a key given only
/// in part, or of a length outside kZFileStrongKeyMinLength ..
/// kZFileStrongKeyMaxLength, is refused (code 0, last error 87). True only
/// for a valid signature; a wrong one gives code 1, last error 1244 and the
/// record "ZFileAuthenticateArchiveEx - ZFILE_ERROR_NOT_AUTHENTICATED";
/// nothing after the archive end gives code 0 and no record.
[[nodiscard]] bool ZFileAuthenticateArchiveEx(HZArchive archive, int* result, const uint8_t* modulus,
                                              uint32_t modulusLength, const uint8_t* exponent,
                                              uint32_t exponentLength, const char* extraText);

/// Replaces the strong key setting; all null or 0 restores the built-in
/// key. False, with the setting unchanged, for a key given in part or of a
/// modulus length outside the range above.
[[nodiscard]] bool ZFileSetStrongSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                              uint32_t exponentLength);
/// Replaces the weak key setting (a CryptoAPI PUBLICKEYBLOB); null restores
/// the built-in blob. False for an empty blob or one over 1024 bytes.
[[nodiscard]] bool ZFileSetWeakSignatureKey(const uint8_t* blob, uint32_t length);

/// The built-in keys, the settings' defaults.
extern const uint8_t kZFileBuiltInModulus[kZFileBuiltInModulusLength];
extern const uint8_t kZFileBuiltInExponent[kZFileBuiltInExponentLength];
extern const uint8_t kZFileBuiltInWeakKey[kZFileBuiltInWeakKeyLength];
