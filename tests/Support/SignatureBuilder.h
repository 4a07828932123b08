// Strong signatures for test archives, made with the test key of
// tests/Fixtures/SignatureTestKey.h. Needs the archive library's internals
// (ZFileBigNum.h: link tessaril_kavex_internals). Header-only.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "../Fixtures/SignatureTestKey.h"
#include "GTest.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "ZFileBigNum.h"

namespace SignatureBuilder {

/// The strong block ("NGIS" and 256 bytes) for the archive bytes of image
/// from headerPosition on and the text, signed with the test key's private
/// exponent; appended to the image it signs the archive.
inline std::vector<uint8_t> StrongBlock(const std::vector<uint8_t>& image, size_t headerPosition, const char* text) {
  Tessaril::Hash::SHA1Context sha;
  sha.Init();
  sha.Update(image.data() + headerPosition, image.size() - headerPosition);
  if (text) sha.Update(text, std::strlen(text));
  std::vector<uint8_t> block(256, kZFileStrongSignatureFiller);
  block[255] = kZFileStrongSignatureLastByte;
  sha.Final(block.data());
  ZFileRsaKey privateKey(SignatureTestKey::kModulus, sizeof SignatureTestKey::kModulus,
                         SignatureTestKey::kPrivateExponent, sizeof SignatureTestKey::kPrivateExponent);
  EXPECT_TRUE(privateKey.Apply(block.data(), block.size()));
  std::vector<uint8_t> out(4 + block.size());
  std::memcpy(out.data(), "NGIS", 4);
  std::memcpy(out.data() + 4, block.data(), block.size());
  return out;
}

}  // namespace SignatureBuilder
