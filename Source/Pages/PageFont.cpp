// The text-run cache, text drawing and the FreeType body.
#include "Pages/PageFont.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "Engine/InstallerFile.h"
#include "FreeTypeGlue.h"

namespace Pages {

namespace {

// Not owned here: setting another default frees nothing. While it is null, a call without a font
// gets no run, so it measures as zero and draws nothing.
PageFont* g_defaultFont = nullptr;

using RunCache = std::map<ByteString, TextRun>;
// A map keeps its entries in place as others are added, so the pointers GetTextRun hands out hold
// until FlushTextRuns.
RunCache& Runs() {
  static RunCache runs;
  return runs;
}

PageFont* FontOrDefault(Font* font) {
  // Every font the engine's cache hands the pages was made by a page body.
  return font ? static_cast<PageFont*>(font) : g_defaultFont;
}

// The text without bars; the byte lengths of the part before the first bar
// and of the span.
ByteString SplitSpan(const ByteString& text, size_t* firstLength, size_t* spanLength) {
  ByteString plain;
  plain.reserve(text.size());
  int bars = 0;
  *firstLength = ByteString::npos;
  *spanLength = 0;
  // "ab|cd|e" gives "abcde" with a first length of 2 and a span length of 2. A third or later bar
  // is dropped and changes neither length.
  for (char c : text) {
    if (c == '|') {
      ++bars;
      if (bars == 1) *firstLength = plain.size();
      else if (bars == 2) *spanLength = plain.size() - *firstLength;
      continue;
    }
    plain.push_back(c);
  }
  // Without a bar the whole text is the first part and the span is empty; with a single bar the
  // span runs to the end, so "ab|cd" gives 2 and 2.
  if (bars == 0) {
    *firstLength = plain.size();
  } else if (bars == 1) {
    *spanLength = plain.size() - *firstLength;
  }
  return plain;
}

// The next code point of UTF-8 text; a bad byte reads as itself.
uint32_t NextCodePoint(const ByteString& text, size_t& i) {
  // The caller keeps i below text.size(); one byte is consumed here whatever it holds, so the
  // loops over a text end.
  const uint8_t c = uint8_t(text[i++]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  // The bytes E2 82 AC start from 2, become 0x82, then 0x20AC. A sequence cut short stops at the
  // first byte that does not continue it and leaves that byte for the next call.
  uint32_t code = extra == 3 ? (c & 0x07) : extra == 2 ? (c & 0x0F) : extra == 1 ? (c & 0x1F) : c;
  while (extra-- > 0 && i < text.size() && (uint8_t(text[i]) & 0xC0) == 0x80) code = (code << 6) | (uint8_t(text[i++]) & 0x3F);
  return code;
}

// k = (m x a x 33026) >> 23 runs 0 to 256; each colour byte mixes by k.
void BlendMask(const TextRun& run, Point point, uint32_t colour, uint32_t spanColour, bool useSpan,
               const Surface& surface, const Rect& clip) {
  // The clip becomes a range of mask rows and columns: a clip from x = 110 on text at x = 100
  // starts at mask column 10.
  const int32_t top = clip.top > point.y ? clip.top - point.y : 0;
  const int32_t left = clip.left > point.x ? clip.left - point.x : 0;
  const int32_t bottom = clip.bottom - point.y < run.height ? clip.bottom - point.y : run.height;
  const int32_t right = clip.right - point.x < run.width ? clip.right - point.x : run.width;
  for (int32_t y = top; y < bottom; ++y) {
    uint32_t* d = surface.Row(point.y + y) + point.x;
    const uint8_t* m = run.mask + size_t(y) * run.width;
    for (int32_t x = left; x < right; ++x) {
      if (!m[x]) continue;
      const uint32_t c = useSpan && x >= run.spanStart && x < run.spanEnd ? spanColour : colour;
      const uint32_t a = c >> 24;
      if (!a) continue;
      // For m = a = 255 the product is 2147515650, which still fits 32 bits and shifts down to
      // 256, so a solid pixel replaces the old one entirely.
      const uint32_t k = (uint32_t(m[x]) * a * 33026u) >> 23;
      const uint32_t p = d[x];
      const uint32_t b = (k * (c & 0xFF) + (256 - k) * (p & 0xFF)) >> 8;
      const uint32_t g = (k * ((c >> 8) & 0xFF) + (256 - k) * ((p >> 8) & 0xFF)) >> 8;
      const uint32_t r = (k * ((c >> 16) & 0xFF) + (256 - k) * ((p >> 16) & 0xFF)) >> 8;
      d[x] = b | (g << 8) | (r << 16);
    }
  }
}

}  // namespace

void SetDefaultPageFont(PageFont* font) { g_defaultFont = font; }
PageFont* GetDefaultPageFont() { return g_defaultFont; }

// With render false the run is only measured; its mask is made by the first call that asks for it.
// The result belongs to the cache.
const TextRun* GetTextRun(Font* font, const ByteString& text, float size, bool render) {
  PageFont* body = FontOrDefault(font);
  if (!body) return nullptr;
  char number[32];
  std::snprintf(number, sizeof number, "%g", double(size));
  // The bars stay in the key, so equal words with a different span get their own run. Fonts of the
  // same face name share runs.
  ByteString key = body->GetFaceName();
  key += '/';
  key += number;
  key += '/';
  key += text;
  RunCache& runs = Runs();
  auto found = runs.find(key);
  if (found == runs.end()) {
    size_t firstLength = 0;
    size_t spanLength = 0;
    const ByteString plain = SplitSpan(text, &firstLength, &spanLength);
    TextRun run;
    run.width = body->MeasureWidth(plain, size);
    run.height = body->LineHeight(size);
    // The span's edges are the widths of the text before it and of the text up to its end, in
    // pixels from the run's left.
    run.spanStart = body->MeasureWidth(plain.substr(0, firstLength), size);
    run.spanEnd = body->MeasureWidth(plain.substr(0, firstLength + spanLength), size);
    if (run.width < 0) run.width = 0;
    if (run.height < 0) run.height = 0;
    found = runs.emplace(key, run).first;
  }
  TextRun& run = found->second;
  if (render && !run.mask && run.width > 0 && run.height > 0) {
    // Zeroed memory is needed, as Rasterise keeps the larger of the old and new coverage. If the
    // allocation fails the mask stays null and the next drawing call tries again.
    run.mask = static_cast<uint8_t*>(std::calloc(size_t(run.width) * size_t(run.height), 1));
    if (run.mask) {
      size_t firstLength = 0;
      size_t spanLength = 0;
      body->Rasterise(SplitSpan(text, &firstLength, &spanLength), size, run.mask, run.width, run.height);
    }
  }
  return &run;
}

// Pointers from GetTextRun are dead after this.
void FlushTextRuns() {
  for (auto& entry : Runs()) std::free(entry.second.mask);
  Runs().clear();
}

size_t CountTextRuns() { return Runs().size(); }

Point FontTextExtent(Font* font, const ByteString& text, float size) {
  const TextRun* run = GetTextRun(font, text, size, false);
  if (!run) return Point{};
  Point extent{run->width, run->height};
  // Text that is not empty gets room for its shadow, which is drawn kTextPadding right and down.
  // Empty text still has the height of a line.
  if (!text.empty()) {
    extent.x += kTextPadding;
    extent.y += kTextPadding;
  }
  return extent;
}

void FontDrawText(Font* font, const ByteString& text, float size, Point point, uint32_t colour, uint32_t spanColour,
                  bool shadow, const Surface& surface, const Rect* clip) {
  const TextRun* run = GetTextRun(font, text, size, true);
  if (!run || !run->mask || !surface.pixels) return;
  // The whole text with its shadow must fit: no clipping.
  if (point.x < 0 || point.y < 0) return;
  // Summed in 64 bits so that a far position cannot wrap. The shadow's room is asked for even when
  // no shadow is drawn.
  if (int64_t(point.x) + run->width + kTextPadding >= surface.width) return;
  if (int64_t(point.y) + run->height + kTextPadding >= surface.height) return;
  const Rect limit = clip ? IntersectRects(*clip, Rect{0, 0, surface.height, surface.width})
                          : Rect{0, 0, surface.height, surface.width};
  // The shadow is black with the text's own alpha and goes first, so that the text lies over it.
  if (shadow)
    BlendMask(*run, Point{point.x + kTextPadding, point.y + kTextPadding}, colour & 0xFF000000u, 0, false, surface,
              limit);
  BlendMask(*run, point, colour, spanColour, true, surface, limit);
}

// ---------------------------------------------------------------------------
// FreeType

FreeTypeFont::~FreeTypeFont() {
  // The face was opened on fileBytes_, so it is closed before they are freed.
  FreeTypeGlue::CloseFace(face_);
  std::free(fileBytes_);
}

FreeTypeFont* FreeTypeFont::Load(const ByteString& path) {
  ByteBuffer buffer;
  if (ReadFileIntoBuffer(path, buffer).IsFatal() || buffer.Count() == 0) return nullptr;
  // The font needs the bytes for as long as its face is open, while the buffer ends with this
  // function. The copy belongs to the font, or is freed here if no face opens.
  uint8_t* bytes = static_cast<uint8_t*>(std::malloc(buffer.Count()));
  if (!bytes) return nullptr;
  std::memcpy(bytes, buffer.Data(), buffer.Count());
  char family[256];
  char style[256];
  void* face = FreeTypeGlue::OpenFace(bytes, buffer.Count(), family, sizeof family, style, sizeof style);
  if (!face) {
    std::free(bytes);
    return nullptr;
  }
  FreeTypeFont* font = new FreeTypeFont;
  font->face_ = face;
  font->fileBytes_ = bytes;
  // The family names the face, as GDI does; other styles of it keep their
  // own runs.
  font->faceName_ = family;
  if (*style && std::strcmp(style, "Regular") != 0 && std::strcmp(style, "Book") != 0) {
    font->faceName_ += ' ';
    font->faceName_ += style;
  }
  return font;
}

bool FreeTypeFont::SetSize(float size) {
  // A size that fails is not noted, so the next call tries it again.
  if (size == currentSize_) return true;
  if (!FreeTypeGlue::SetPixelSize(face_, size)) return false;
  currentSize_ = size;
  return true;
}

int32_t FreeTypeFont::MeasureWidth(const ByteString& text, float size) {
  if (!SetSize(size)) return 0;
  int64_t total = 0;
  for (size_t i = 0; i < text.size();) {
    int64_t advance = 0;
    if (FreeTypeGlue::Advance(face_, NextCodePoint(text, i), &advance)) total += advance;
  }
  // Advances are 26.6 fixed point and the sum is rounded up: 65 units, just over a pixel, measure
  // 2.
  return int32_t((total + 63) >> 6);
}

int32_t FreeTypeFont::LineHeight(float size) {
  if (!SetSize(size)) return 0;
  int64_t ascender = 0;
  int64_t descender = 0;
  FreeTypeGlue::LineMetrics(face_, &ascender, &descender);
  // The descender is negative below the baseline, so subtracting it adds: 800 and -200 give 1063
  // >> 6 = 16 pixels.
  return int32_t((ascender - descender + 63) >> 6);
}

void FreeTypeFont::Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) {
  if (!SetSize(size)) return;
  int64_t ascender = 0;
  int64_t descender = 0;
  FreeTypeGlue::LineMetrics(face_, &ascender, &descender);
  // Counted in rows from the top of the mask; a glyph whose top is 10 above a baseline of 13
  // starts at row 3.
  const int32_t baseline = int32_t((ascender + 63) >> 6);
  int64_t pen = 0;  // 26.6
  for (size_t i = 0; i < text.size();) {
    FreeTypeGlue::Glyph glyph;
    // The code point is already consumed, so a glyph that cannot be rendered is passed over
    // without moving the pen.
    if (!FreeTypeGlue::Render(face_, NextCodePoint(text, i), &glyph)) continue;
    const int32_t left = int32_t(pen >> 6) + glyph.left;
    const int32_t top = baseline - glyph.top;
    for (int32_t row = 0; row < glyph.rows; ++row) {
      const int32_t y = top + row;
      if (y < 0 || y >= height) continue;
      for (int32_t column = 0; column < glyph.width; ++column) {
        const int32_t x = left + column;
        if (x < 0 || x >= width) continue;
        const uint8_t value = glyph.buffer[int64_t(row) * glyph.pitch + column];
        uint8_t& target = mask[size_t(y) * width + x];
        // Neighbouring glyphs may overlap; the stronger coverage wins, so one glyph's empty edge
        // does not erase the other.
        if (value > target) target = value;
      }
    }
    pen += glyph.advance;
  }
}

Font* LoadPageFontFile(const ByteString& path) { return FreeTypeFont::Load(path); }

}  // namespace Pages
