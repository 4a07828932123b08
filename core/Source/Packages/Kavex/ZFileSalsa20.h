// Internal to the cipher layer: the one place that touches Crypto++.
//
// The keystream generator is behind a small C-style face so that Crypto++'s
// headers are compiled in one translation unit only. In the win32 build that
// unit is compiled as plain POSIX code (the Windows macros undefined): the
// library is Debian's ELF build, and its headers must describe it the way it
// was built. Body: ZFileSalsa20.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

struct ZFileSalsa20;

/// A Salsa20 keystream keyed with key (16 or 32 bytes) and the cipher
/// layer's fixed IV; null when Crypto++ refuses the key or no memory is left.
ZFileSalsa20* ZFileSalsa20Create(const uint8_t* key, size_t keyLength);
/// XORs count bytes of in into out (they may be the same) with the keystream
/// at stream position `position` (Seek, then ProcessData); false when
/// Crypto++ throws.
[[nodiscard]] bool ZFileSalsa20Process(ZFileSalsa20* cipher, uint64_t position, const uint8_t* in, uint8_t* out,
                                       size_t count);
void ZFileSalsa20Destroy(ZFileSalsa20* cipher);
