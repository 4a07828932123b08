// Helpers shared by the string module's sources; not part of its interface.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaril {
namespace String {
namespace Internal {

inline bool IsSeparator(char c) { return c == '/' || c == '\\'; }

/// ASCII lower case; every other byte (those of UTF-8 sequences included)
/// stays as it is, whatever the C locale says.
inline unsigned char LowerAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

/// Letters, digits and underscore of ASCII.
inline bool IsWordCharacter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

/// Where to cut a text that must end before byte `cut` so that no UTF-8
/// sequence is split: `cut` itself, or the start of the sequence that `cut`
/// falls into. Only the three bytes before `cut` are looked at.
size_t SequenceBoundary(const char* text, size_t cut);

/// Copies at most size - 1 bytes (size >= 1), cut at a sequence boundary, and
/// terminates; the source and destination may overlap. *complete tells
/// whether the whole source fit. Returns the bytes copied.
size_t CopyCut(char* destination, const char* source, size_t size, bool* complete);

}  // namespace Internal
}  // namespace String
}  // namespace Tessaril
