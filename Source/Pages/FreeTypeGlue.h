// The FreeType calls of the page fonts' FreeType body, in plain types: the
// unit behind them includes FreeType's headers and nothing of the platform
// (the win32 build compiles it without the Windows macros).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pages {
namespace FreeTypeGlue {

/// One rendered glyph (8-bit coverage), valid until the next call on its face.
struct Glyph {
  const uint8_t* buffer = nullptr;
  int32_t rows = 0;
  int32_t width = 0;
  int32_t pitch = 0;
  int32_t left = 0;     // from the pen to the bitmap's left edge
  int32_t top = 0;      // from the baseline up to the bitmap's top row
  int64_t advance = 0;  // 26.6 pixels
};

/// A scalable face of the bytes (which must outlive it), its family and
/// style names copied out; null when FreeType cannot read one.
void* OpenFace(const uint8_t* bytes, size_t size, char* family, size_t familySize, char* style, size_t styleSize);
void CloseFace(void* face);
/// An em of `size` pixels; false for a size FreeType refuses.
bool SetPixelSize(void* face, float size);
/// The glyph's advance in 26.6 pixels; false when the face cannot load it.
bool Advance(void* face, uint32_t code, int64_t* advance);
/// Ascender and descender (negative) of the set size, in 26.6 pixels.
void LineMetrics(void* face, int64_t* ascender, int64_t* descender);
/// Renders the glyph anti-aliased; false when it cannot.
bool Render(void* face, uint32_t code, Glyph* glyph);

}  // namespace FreeTypeGlue
}  // namespace Pages
