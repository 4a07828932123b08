// Little-endian loads and stores of the archive format. Every field of the
// format is read and written through these, so the layouts never depend on
// the host's byte order or on struct padding. memcpy keeps them free of
// alignment and aliasing assumptions; compilers turn them into single moves.
#pragma once

#include <cstdint>

#include "Tessaril/Sys/ByteOrder.h"

namespace System_Kavex {
namespace Bytes {

inline uint16_t Load16(const uint8_t* p) { return Tessaril::Sys::Load16LE(p); }
inline uint32_t Load32(const uint8_t* p) { return Tessaril::Sys::Load32LE(p); }
inline uint64_t Load64(const uint8_t* p) { return Tessaril::Sys::Load64LE(p); }
inline void Store16(uint8_t* p, uint16_t v) { Tessaril::Sys::Store16LE(p, v); }
inline void Store32(uint8_t* p, uint32_t v) { Tessaril::Sys::Store32LE(p, v); }
inline void Store64(uint8_t* p, uint64_t v) { Tessaril::Sys::Store64LE(p, v); }

}  // namespace Bytes
}  // namespace System_Kavex
