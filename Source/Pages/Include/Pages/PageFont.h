// Fonts and page text: the platform-neutral face of the fonts the pages
// draw with (measure a text, draw it with a colour, a highlighted span and
// an optional shadow) and the text-run cache behind it. A body rasterises
// runs; the FreeType body here serves the posix build and the native tests
// (the Windows GDI body and the macOS one come with their front ends).
//
// Text is UTF-8; a '|' splits it into the part before the first bar, the
// span up to the second bar, and the rest. Bars are never drawn.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"
#include "Engine/ResourceCaches.h"
#include "Pages/PageTypes.h"

namespace Pages {

/// The padding added to the extent of a non-empty text: the shadow's offset.
constexpr int32_t kTextPadding = 2;

/// A font of the pages: what a body must answer. Sizes are the character
/// height in pixels.
class PageFont : public Font {
 public:
  /// The name that keys the font's runs in the cache.
  virtual ByteString GetFaceName() const = 0;
  /// The advance width of the text (no bars) in whole pixels.
  virtual int32_t MeasureWidth(const ByteString& text, float size) = 0;
  /// The line height in whole pixels.
  virtual int32_t LineHeight(float size) = 0;
  /// Rasterises the text's coverage (0 to 255) into a zeroed mask of
  /// width x height bytes, rows top-down, the text's top-left at (0, 0).
  virtual void Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) = 0;
};

/// The font that stands for a null font (the page's default); none: texts
/// in the default font measure 0 and are not drawn. The caller keeps it.
void SetDefaultPageFont(PageFont* font);
PageFont* GetDefaultPageFont();

/// A cached run of one face, size and text.
struct TextRun {
  int32_t width = 0;
  int32_t height = 0;
  int32_t spanStart = 0;  // first column of the span
  int32_t spanEnd = 0;    // first column after the span
  uint8_t* mask = nullptr;  // width x height, null until first drawn
};

/// The run of the text, made on first use and kept; with render its mask
/// too. Null without a usable font.
const TextRun* GetTextRun(Font* font, const ByteString& text, float size, bool render);
/// Frees every run (at exit, and for tests).
void FlushTextRuns();
/// The number of runs cached.
size_t CountTextRuns();

/// The run's size plus (2, 2) when the text is not empty.
Point FontTextExtent(Font* font, const ByteString& text, float size);

/// Draws the text with its top-left at point: the parts before and after
/// the span in the colour, the span in the span colour, after a black
/// shadow at +(2, 2) when asked. Colours are words b | g << 8 | r << 16 |
/// opacity << 24. Nothing is drawn unless the whole text with its padding
/// fits inside the surface; with a clip rectangle only the pixels inside it
/// change (a repaint of part of the page).
void FontDrawText(Font* font, const ByteString& text, float size, Point point, uint32_t colour,
                  uint32_t spanColour, bool shadow, const Surface& surface, const Rect* clip = nullptr);

/// The FreeType body: a TrueType or OpenType file, rendered anti-aliased.
class FreeTypeFont : public PageFont {
 public:
  ~FreeTypeFont() override;
  /// The font of the file, or null when FreeType cannot read it.
  static FreeTypeFont* Load(const ByteString& path);

  ByteString GetFaceName() const override { return faceName_; }
  int32_t MeasureWidth(const ByteString& text, float size) override;
  int32_t LineHeight(float size) override;
  void Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) override;

 private:
  FreeTypeFont() = default;
  bool SetSize(float size);

  void* face_ = nullptr;  // FreeType's face
  ByteString faceName_;   // the family name of the file's name table
  float currentSize_ = -1;
  uint8_t* fileBytes_ = nullptr;  // FreeType reads the face from them while it lives
};

/// What the front end answers the engine's LoadPageFont with.
Font* LoadPageFontFile(const ByteString& path);

}  // namespace Pages
