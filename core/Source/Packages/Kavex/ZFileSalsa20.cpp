// Salsa20 through Crypto++ for the cipher layer. Nothing here may include a
// header of this tree that pulls in Windows headers: in the win32 build this
// unit is compiled without the Windows macros (core/CMakeLists.txt).
#include "ZFileSalsa20.h"

#include <new>

#include <cryptopp/salsa.h>

namespace {

// The IV stored archives were written with: Salsa20 takes its first 8
// characters.
const char kInitialisationVector[] = "4817263950148372";

}  // namespace

struct ZFileSalsa20 {
  CryptoPP::Salsa20::Encryption stream;
};

ZFileSalsa20* ZFileSalsa20Create(const uint8_t* key, size_t keyLength) {
  ZFileSalsa20* cipher = new (std::nothrow) ZFileSalsa20;
  if (!cipher) return nullptr;
  try {
    cipher->stream.SetKeyWithIV(key, keyLength, reinterpret_cast<const CryptoPP::byte*>(kInitialisationVector),
                                cipher->stream.IVSize());
  } catch (...) {
    delete cipher;
    return nullptr;
  }
  return cipher;
}

bool ZFileSalsa20Process(ZFileSalsa20* cipher, uint64_t position, const uint8_t* in, uint8_t* out, size_t count) {
  if (!cipher) return false;
  try {
    cipher->stream.Seek(position);
    cipher->stream.ProcessData(out, in, count);
  } catch (...) {
    return false;
  }
  return true;
}

void ZFileSalsa20Destroy(ZFileSalsa20* cipher) { delete cipher; }
