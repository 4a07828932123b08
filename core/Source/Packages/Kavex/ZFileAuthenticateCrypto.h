// The platform part of the weak signature check: hashing the archive's disk
// file and verifying the signature with the system's CryptoAPI. The
// platform-neutral part (ZFileAuthenticate.cpp) has found "(signature)" and
// checked its position and size against the archive.
//
// Bodies: ZFileAuthenticateCrypto_Win32.cpp (CryptoAPI in advapi32);
// macos/Packages/Kavex/ZFileAuthenticateCrypto_MacOSX.cpp (none: no verdict).
#pragma once

#include <cstdint>

/// What the weak check verifies. Positions are archive-relative except
/// headerPosition, the archive header's position in the file.
struct ZFileWeakSignatureRequest {
  const char* path;            // the archive's disk file
  uint64_t headerPosition;     // where the archive starts in the file
  uint64_t archiveSize;        // bytes from the header to the archive end
  uint64_t signaturePosition;  // "(signature)"'s data, relative to the header
  uint32_t signatureSize;      // its bytes: 8 or more, ending inside the archive
  const uint8_t* key;          // the weak key blob
  uint32_t keyLength;
};

/// A ZFileAuthenticateCode: 0 when no verdict could be had (no CryptoAPI, a
/// file shorter than the archive, a failed call), 2 bad signature, 3 version
/// other than 0, 5 valid.
int ZFileVerifyWeakSignature(const ZFileWeakSignatureRequest& request);
