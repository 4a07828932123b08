// Strong signatures for test archives, made with the test key of
// Fixtures/SignatureTestKey.h: the block 'N' 'G' 'I' 'S' + 256 bytes that
// follows an archive's end. Uses the archive library's own big numbers
// (ZFileBigNum.h): a test that includes this links tessaril_kavex_internals.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "GTest.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "ZFileBigNum.h"
#include "../Fixtures/SignatureTestKey.h"

namespace StrongSignature {

using Bytes = std::vector<uint8_t>;

/// The strong block for the archive bytes of image (from headerPosition to
/// its end) and text (null: none), signed with the test key's private
/// exponent.
inline Bytes Block(const Bytes& image, size_t headerPosition, const char* text) {
  Tessaril::Hash::SHA1Context sha;
  sha.Init();
  sha.Update(image.data() + headerPosition, image.size() - headerPosition);
  if (text) sha.Update(text, std::strlen(text));
  Bytes block(256, kZFileStrongSignatureFiller);
  block[255] = kZFileStrongSignatureLastByte;
  sha.Final(block.data());
  ZFileRsaKey privateKey(SignatureTestKey::kModulus, sizeof SignatureTestKey::kModulus,
                         SignatureTestKey::kPrivateExponent, sizeof SignatureTestKey::kPrivateExponent);
  EXPECT_TRUE(privateKey.Apply(block.data(), block.size()));
  Bytes out(4 + block.size());
  std::memcpy(out.data(), "NGIS", 4);
  std::memcpy(out.data() + 4, block.data(), block.size());
  return out;
}

/// Appends the strong block for text to the archive file at path (the
/// archive starting at its first byte); false when it cannot be read or
/// written.
inline bool SignFile(const std::string& path, const char* text) {
  Bytes image = ArchiveBuilder::ReadBytes(path);
  if (image.empty()) return false;
  const Bytes block = Block(image, 0, text);
  image.insert(image.end(), block.begin(), block.end());
  return ArchiveBuilder::WriteBytes(path, image);
}

}  // namespace StrongSignature
