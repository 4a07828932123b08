// The archive under StrongSignatureFuzz and its seeds: a small archive made
// by the test fixture, and the strong block of the test key over it.
#pragma once

#include <cstring>
#include <vector>

#include "ZFileBigNum.h"
#include "../tests/Fixtures/SignatureTestKey.h"
#include "../tests/Support/ArchiveFixture.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"

namespace fuzz {

inline const std::vector<uint8_t>& SignatureArchive() {
  static const std::vector<uint8_t> bytes = [] {
    ArchiveFixture::Recipe recipe;
    recipe.files.push_back(ArchiveFixture::PlainFile("a.txt", "the signed file"));
    return ArchiveFixture::Build(recipe).bytes;
  }();
  return bytes;
}

constexpr const char kSignatureText[] = "fuzz text";

/// 'NGIS' and the test key's signature of the archive and the text.
inline std::vector<uint8_t> SignatureBlock() {
  using namespace SignatureTestKey;
  const std::vector<uint8_t>& archive = SignatureArchive();
  Tessaril::Hash::SHA1Context sha;
  sha.Init();
  sha.Update(archive.data(), archive.size());
  sha.Update(kSignatureText, sizeof kSignatureText - 1);
  std::vector<uint8_t> block(256, kZFileStrongSignatureFiller);
  block[255] = kZFileStrongSignatureLastByte;
  sha.Final(block.data());
  ZFileRsaKey privateKey(kModulus, sizeof kModulus, kPrivateExponent, sizeof kPrivateExponent);
  if (!privateKey.Apply(block.data(), block.size())) block.clear();
  std::vector<uint8_t> out = {'N', 'G', 'I', 'S'};
  out.insert(out.end(), block.begin(), block.end());
  return out;
}

}  // namespace fuzz
