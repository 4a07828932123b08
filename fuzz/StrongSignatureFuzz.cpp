// The strong signature check on hostile bytes after an archive's end, and
// the big numbers under it. Byte 0 picks the road:
//   0: the input follows a fixed archive; checked with the test key and a
//      fixed text (a verdict of 5 needs the real signature, which the seed
//      carries; any other input must give 0 or 1);
//   1: as 0 with a key from the input: a modulus of 21-84 bytes and an
//      exponent of 1-4 bytes;
//   2: division of two numbers from the input, checked: u = q v + r, r < v;
//      then (u mod v) ^ e mod v with a short exponent, checked below v
//      (1 for e = 0).
#include <cstring>
#include <vector>

#include "FuzzInput.h"
#include "SignatureFuzzArchive.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

int Check(const std::vector<uint8_t>& storage, const uint8_t* modulus, uint32_t modulusLength,
          const uint8_t* exponent, uint32_t exponentLength) {
  std::vector<uint8_t> bytes = storage;
  KvxMemoryBuffer buffer = {static_cast<uint32_t>(bytes.size()), bytes.data()};
  HZFile* unit = nullptr;
  if (!ZFileOpenMemoryIOUnit(&buffer, &unit)) return -1;
  HZArchive archive;
  const bool opened = ZFileOpenArchiveFromIOUnit(unit, "fuzz.kvx", 1, 0, &archive);
  (void)HZFile::Release(unit);
  if (!opened) fuzz::Fail();  // the archive part is fixed and valid
  int code = -1;
  const bool ok = ZFileAuthenticateArchiveEx(archive, &code, modulus, modulusLength, exponent, exponentLength,
                                             fuzz::kSignatureText);
  if (ok != (code == ZFILE_AUTH_VALID) || (code != 0 && code != 1 && code != 5)) fuzz::Fail();
  (void)ZFileCloseArchive(archive);
  return code;
}

void Numbers(fuzz::Input in) {
  const size_t ul = static_cast<size_t>(in.Take(1)) % 65, vl = static_cast<size_t>(in.Take(1)) % 33;
  std::vector<uint8_t> ub(ul), vb(vl);
  for (auto& b : ub) b = static_cast<uint8_t>(in.Take(1));
  for (auto& b : vb) b = static_cast<uint8_t>(in.Take(1));
  ZFileBigNumber u, v, q, r, product, rest;
  ZFileBigFromBytes(&u, ub.data(), ub.size());
  ZFileBigFromBytes(&v, vb.data(), vb.size());
  ZFileBigContext context;
  if (!ZFileBigDivide(&context, &q, &r, u, v)) {
    if (!v.IsZero()) fuzz::Fail();
    return;
  }
  if (ZFileBigCompare(r, v) >= 0 || !ZFileBigMultiply(&context, &product, q, v) ||
      !ZFileBigSubtract(&rest, u, product) || ZFileBigCompare(rest, r) != 0 || context.nextScratch != 0)
    fuzz::Fail();
  ZFileBigNumber e, result;
  e.SetWord(static_cast<uint32_t>(in.Take(2)));
  // x^0 is 1 even modulo 1; every other result is reduced.
  ZFileBigNumber one;
  one.SetWord(1);
  if (!ZFileBigModPow(&context, &result, r, e, v) ||
      (e.IsZero() ? ZFileBigCompare(result, one) != 0 : ZFileBigCompare(result, v) >= 0))
    fuzz::Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t road = static_cast<uint32_t>(in.Take(1)) % 3;
  if (road == 2) {
    Numbers(in);
    return 0;
  }
  uint8_t modulus[84], exponent[4];
  uint32_t modulusLength = 0, exponentLength = 0;
  if (road == 1) {
    modulusLength = 21 + static_cast<uint32_t>(in.Take(1)) % 64;
    exponentLength = 1 + static_cast<uint32_t>(in.Take(1)) % 4;
    for (uint32_t i = 0; i < modulusLength; ++i) modulus[i] = static_cast<uint8_t>(in.Take(1));
    for (uint32_t i = 0; i < exponentLength; ++i) exponent[i] = static_cast<uint8_t>(in.Take(1));
  }
  if (in.size > 4096) return 0;
  std::vector<uint8_t> storage = fuzz::SignatureArchive();
  storage.insert(storage.end(), in.data, in.data + in.size);
  if (road == 1) {
    (void)Check(storage, modulus, modulusLength, exponent, exponentLength);
  } else {
    using namespace SignatureTestKey;
    const int code = Check(storage, kModulus, sizeof kModulus, kPublicExponent, sizeof kPublicExponent);
    // Only the real block verifies.
    static const std::vector<uint8_t> block = fuzz::SignatureBlock();
    if (code == 5 && (in.size < block.size() || std::memcmp(in.data, block.data(), block.size()) != 0)) fuzz::Fail();
  }
  return 0;
}
