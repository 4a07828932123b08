// FreeType for the page fonts. This unit sees only FreeType's headers and
// plain types (see FreeTypeGlue.h).
#include "FreeTypeGlue.h"

#include <cstring>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace Pages {
namespace FreeTypeGlue {

namespace {

// Made once, on the first call, and kept for the life of the process; a failed start is kept too,
// so every later OpenFace returns null.
FT_Library Library() {
  static FT_Library library = [] {
    FT_Library made = nullptr;
    if (FT_Init_FreeType(&made) != 0) made = nullptr;
    return made;
  }();
  return library;
}

void CopyName(const char* name, char* out, size_t size) {
  if (!size) return;
  // strncpy adds no terminator when the name fills the space, so the last byte is set separately;
  // a longer name is cut.
  std::strncpy(out, name ? name : "", size - 1);
  out[size - 1] = 0;
}

}  // namespace

void* OpenFace(const uint8_t* bytes, size_t size, char* family, size_t familySize, char* style, size_t styleSize) {
  FT_Library library = Library();
  if (!library || !bytes || size == 0) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, bytes, FT_Long(size), 0, &face) != 0) return nullptr;
  // A face with only fixed bitmap sizes could not follow the free sizes of SetPixelSize.
  if (!FT_IS_SCALABLE(face)) {
    FT_Done_Face(face);
    return nullptr;
  }
  CopyName(face->family_name, family, familySize);
  CopyName(face->style_name, style, styleSize);
  return face;
}

void CloseFace(void* face) {
  if (face) FT_Done_Face(static_cast<FT_Face>(face));
}

bool SetPixelSize(void* face, float size) {
  // Written as a negation so that NaN is refused as well.
  if (!(size > 0) || size > 1000) return false;
  // At 72 dpi one point is one pixel, so 12.5 becomes 800 in 26.6 units; width 0 means the same as
  // the height.
  return FT_Set_Char_Size(static_cast<FT_Face>(face), 0, FT_F26Dot6(size * 64), 72, 72) == 0;
}

bool Advance(void* face, uint32_t code, int64_t* advance) {
  FT_Face f = static_cast<FT_Face>(face);
  // A character the font lacks loads glyph 0, the missing-glyph shape, and still succeeds.
  if (FT_Load_Char(f, code, FT_LOAD_DEFAULT) != 0) return false;
  *advance = f->glyph->advance.x;
  return true;
}

void LineMetrics(void* face, int64_t* ascender, int64_t* descender) {
  const FT_Size_Metrics& metrics = static_cast<FT_Face>(face)->size->metrics;
  *ascender = metrics.ascender;
  *descender = metrics.descender;
}

bool Render(void* face, uint32_t code, Glyph* glyph) {
  FT_Face f = static_cast<FT_Face>(face);
  if (FT_Load_Char(f, code, FT_LOAD_RENDER) != 0) return false;
  const FT_GlyphSlot slot = f->glyph;
  // An empty bitmap, such as a space's, passes in whatever mode, so its advance still reaches the
  // caller.
  if (slot->bitmap.pixel_mode != FT_PIXEL_MODE_GRAY && slot->bitmap.rows && slot->bitmap.width) return false;
  glyph->buffer = slot->bitmap.buffer;
  glyph->rows = int32_t(slot->bitmap.rows);
  glyph->width = int32_t(slot->bitmap.width);
  glyph->pitch = slot->bitmap.pitch;
  glyph->left = slot->bitmap_left;
  glyph->top = slot->bitmap_top;
  glyph->advance = slot->advance.x;
  return true;
}

}  // namespace FreeTypeGlue
}  // namespace Pages
