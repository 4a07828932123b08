// The HTML view's drawing container (see HtmlContainer.h). Layout asks it
// for fonts and text widths; drawing hands it texts, boxes and pictures in
// document coordinates already moved by the scroll position, which it
// clips against the surface and the clip stack before touching a pixel.
#include "HtmlContainer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <png.h>

namespace HtmlView {

namespace {

// Serves litehtml with fontconfig to find font files, FreeType to measure and render glyphs, and
// libpng to decode pictures. A font handle is a pointer to a Font, made by create_font and valid
// until delete_font. BeginDraw must come before the drawing calls: it sets the surface and empties
// the clip stack, which CurrentClip joins into one box for them. Boxes, borders and text are
// blended pixel by pixel, while pictures are premultiplied once when decoded and kept by source
// for later draws.
constexpr int kDefaultFontSize = 16;
constexpr const char* kDefaultFontName = "sans-serif";
/// The face of the last resort when fontconfig finds nothing.
constexpr const char* kFallbackFontFile = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
/// Font sizes a document may ask for are kept inside this range.
constexpr int kMinFontSize = 1;
constexpr int kMaxFontSize = 512;

/// The view's own fontconfig configuration (not the process's current one,
/// which the platform may use too), released at exit; every container holds
/// a reference too, so that a layout still running on its thread at the exit
/// keeps it.
FcConfig* FontConfig() {
  struct Owned {
    FcConfig* config = FcInitLoadConfigAndFonts();
    ~Owned() {
      if (config) FcConfigDestroy(config);
    }
  };
  // Built on the first call, once even when several threads arrive together. A failed load stays
  // null and is not repeated.
  static Owned owned;
  return owned.config;
}

}  // namespace

// Decodes one UTF-8 character and moves the pointer past it. Malformed input gives U+FFFD and
// still moves at least one byte, so the callers' loops end. The pointer must not stand on the
// closing NUL, which would be stepped over like any other byte.
uint32_t NextCodePoint(const char*& text) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  uint32_t code = p[0];
  int extra = 0;
  if (code < 0x80) {
    text += 1;
    return code;
  }
  if ((code & 0xE0) == 0xC0) {
    code &= 0x1F;
    extra = 1;
  } else if ((code & 0xF0) == 0xE0) {
    code &= 0x0F;
    extra = 2;
  } else if ((code & 0xF8) == 0xF0) {
    code &= 0x07;
    extra = 3;
  } else {
    // A continuation byte or a byte from 0xF8 up cannot start a character; only that byte is
    // skipped.
    text += 1;
    return 0xFFFD;
  }
  for (int i = 1; i <= extra; ++i) {
    if ((p[i] & 0xC0) != 0x80) {
      // Stops at the byte that broke the sequence, so that it is decoded afresh by the next call.
      // The closing NUL is no continuation byte either, which keeps a cut-off sequence from
      // reading past the end.
      text += i;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x02 to 0x82 to 0x20AC, the euro
    // sign.
    code = (code << 6) | (p[i] & 0x3F);
  }
  text += extra + 1;
  // Surrogates and values beyond Unicode's range are replaced after the whole sequence has been
  // consumed, so they give a single U+FFFD.
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0xFFFD;
  return code;
}

namespace {

/// The first family of a CSS list that fontconfig should look for, the
/// generic names given as fontconfig's own aliases.
std::string FirstFamily(const char* faceName) {
  std::string list = faceName ? faceName : "";
  // Without a comma find returns npos and substr takes the whole list.
  std::string first = list.substr(0, list.find(','));
  first.erase(std::remove(first.begin(), first.end(), '"'), first.end());
  first.erase(std::remove(first.begin(), first.end(), '\''), first.end());
  const size_t begin = first.find_first_not_of(" \t\r\n");
  // Reached for a null or empty name and for one made only of quotes and blanks.
  if (begin == std::string::npos) return "sans-serif";
  first = first.substr(begin, first.find_last_not_of(" \t\r\n") - begin + 1);
  if (first == "monospace" || first == "serif" || first == "sans-serif") return first;
  return first.empty() ? "sans-serif" : first;
}

/// fontconfig's best file for the family, weight (CSS 100 ... 900) and slant.
bool MatchFontFile(FcConfig* config, const std::string& family, int weight, bool italic, std::string& file,
                   int& index) {
  if (!config) return false;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return false;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // fontconfig has a weight scale of its own: CSS 400 becomes 80 and 700 becomes 200.
  FcPatternAddInteger(pattern, FC_WEIGHT, FcWeightFromOpenType(std::clamp(weight, 1, 1000)));
  FcPatternAddInteger(pattern, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
  // Outline fonts are asked for because a bitmap font has only certain pixel sizes.
  FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
  // Both substitutions have to run before the match: first the configuration's rules, then
  // defaults for what is still unset.
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return false;
  FcChar8* path = nullptr;
  int found = 0;
  const bool ok = FcPatternGetString(match, FC_FILE, 0, &path) == FcResultMatch && path;
  if (ok) {
    // The path belongs to the match, so it is copied before the match is destroyed.
    file = reinterpret_cast<const char*>(path);
    // One font file can hold several faces; the index picks the matched one, and 0 is the first.
    if (FcPatternGetInteger(match, FC_INDEX, 0, &found) != FcResultMatch) found = 0;
    index = found;
  }
  FcPatternDestroy(match);
  return ok;
}

// Rounds 26.6 fixed point, 64 units to a pixel, to the nearest pixel: 95 gives 1 and 96, which is
// 1.5 pixels, gives 2.
int Round26Dot6(int64_t value) { return int((value + 32) >> 6); }

/// `value` over `base` in 0 ... 255 units, rounded.
inline uint32_t Scale(uint32_t value, uint32_t alpha) { return (value * alpha + 127) / 255; }

/// Blends a colour of the given coverage (0 ... 255) over the pixel.
inline void Blend(uint32_t& pixel, litehtml::web_color color, uint32_t coverage) {
  // Coverage and the colour's alpha multiply, so a half-covered pixel of a half-transparent colour
  // gets about a quarter of it.
  const uint32_t a = Scale(coverage, color.alpha);
  if (a == 0) return;
  const uint32_t inv = 255 - a;
  // The first term is at most a and the second at most 255 - a, so the sum fits in 8 bits and
  // cannot spill into the next channel. Opaque red at coverage 128 over white gives red 255 and
  // green and blue 127.
  const uint32_t b = Scale(color.blue, a) + Scale(pixel & 0xFF, inv);
  const uint32_t g = Scale(color.green, a) + Scale((pixel >> 8) & 0xFF, inv);
  const uint32_t r = Scale(color.red, a) + Scale((pixel >> 16) & 0xFF, inv);
  // Blue is the lowest byte; the top byte is written as 0.
  pixel = b | g << 8 | r << 16;
}

}  // namespace

/// A font of one family, size, weight and style: its own FreeType face at
/// its pixel size, the text decoration, and the advances it has measured.
struct Container::Font {
  FT_Face face = nullptr;
  int size = kDefaultFontSize;
  unsigned decoration = 0;
  litehtml::font_metrics metrics;
  std::unordered_map<uint32_t, int64_t> advances;  // 26.6 pixels

  ~Font() {
    if (face) FT_Done_Face(face);
  }
  // Looks the advance up or measures it at the face's size. A character that fails to load is
  // stored with 0, so it is not tried again.
  int64_t Advance(uint32_t code) {
    auto found = advances.find(code);
    if (found != advances.end()) return found->second;
    int64_t advance = 0;
    if (FT_Load_Char(face, code, FT_LOAD_DEFAULT) == 0) advance = face->glyph->advance.x;
    advances.emplace(code, advance);
    return advance;
  }
};

/// The container's FreeType library and its reference to the fontconfig
/// configuration.
struct Container::Library {
  FT_Library freetype = nullptr;
  FcConfig* config = nullptr;
  Library() {
    // A null library is what create_font tests before it opens a face.
    if (FT_Init_FreeType(&freetype) != 0) freetype = nullptr;
    config = FontConfig();
    if (config) FcConfigReference(config);
  }
  ~Library() {
    if (freetype) FT_Done_FreeType(freetype);
    // Gives up this container's reference only; the configuration itself goes with the last one.
    if (config) FcConfigDestroy(config);
  }
};

Container::Container() : library_(new Library) {}

Container::~Container() {
  // Faces belong to the library: they go first.
  if (defaultFont_) delete_font(defaultFont_);
}

// The flag records the attempt, because a handle of 0 also means a failed one, which is not
// repeated. The font stays the container's: its destructor deletes it.
litehtml::uint_ptr Container::DefaultFont() {
  if (!defaultFontTried_) {
    defaultFontTried_ = true;
    litehtml::font_metrics metrics;
    defaultFont_ = create_font(kDefaultFontName, kDefaultFontSize, 400, litehtml::fontStyleNormal, 0, &metrics);
  }
  return defaultFont_;
}

// The result is in 26.6 units, not pixels, so that a caller can add up advances before rounding.
int64_t Container::Advance(litehtml::uint_ptr handle, uint32_t code) {
  Font* font = reinterpret_cast<Font*>(handle);
  return font ? font->Advance(code) : 0;
}

// The surface is only pointed to, so it must outlive the drawing that follows. Clips left from an
// earlier pass would narrow this one, hence the clearing.
void Container::BeginDraw(const Surface* surface) {
  surface_ = surface;
  clips_.clear();
}

int32_t Container::LineHeight() {
  if (lineHeight_ == 0) {
    litehtml::font_metrics metrics;
    const litehtml::uint_ptr font =
        create_font(kDefaultFontName, kDefaultFontSize, 400, litehtml::fontStyleNormal, 0, &metrics);
    delete_font(font);
    // At least 1, even when no font could be made, because 0 means not measured yet.
    lineHeight_ = std::max(metrics.height, 1);
  }
  return lineHeight_;
}

// Tries the matched file, then the fallback file, and returns 0 when neither opens. Each font
// opens a face of its own, so setting the size of one does not change another.
litehtml::uint_ptr Container::create_font(const litehtml::tchar_t* faceName, int size, int weight,
                                          litehtml::font_style italic, unsigned int decoration,
                                          litehtml::font_metrics* fm) {
  FT_Library library = library_->freetype;
  if (!library) return 0;
  std::unique_ptr<Font> font(new Font);
  font->size = std::clamp(size, kMinFontSize, kMaxFontSize);
  font->decoration = decoration;
  std::string file;
  int index = 0;
  const bool matched = library_->config && MatchFontFile(library_->config, FirstFamily(faceName), weight,
                                                         italic == litehtml::fontStyleItalic, file, index);
  if (!matched || FT_New_Face(library, file.c_str(), index, &font->face) != 0) {
    // Cleared so that the Font's destructor does not release a face that was never opened.
    font->face = nullptr;
    if (FT_New_Face(library, kFallbackFontFile, 0, &font->face) != 0) {
      font->face = nullptr;
      return 0;
    }
  }
  if (FT_Set_Pixel_Sizes(font->face, 0, FT_UInt(font->size)) != 0) return 0;
  const FT_Size_Metrics& m = font->face->size->metrics;
  font->metrics.ascent = Round26Dot6(m.ascender);
  // FreeType gives the descender as a negative distance below the baseline; litehtml expects it
  // positive.
  font->metrics.descent = Round26Dot6(-m.descender);
  // The three values are rounded separately, so the height is raised where it would fall short of
  // ascent plus descent.
  font->metrics.height = std::max(Round26Dot6(m.height), font->metrics.ascent + font->metrics.descent);
  // Half the size serves as the x-height unless the font has an "x" that can be measured.
  font->metrics.x_height = font->size / 2;
  if (FT_Load_Char(font->face, 'x', FT_LOAD_DEFAULT) == 0 && font->face->glyph->metrics.height > 0)
    font->metrics.x_height = Round26Dot6(font->face->glyph->metrics.height);
  // A blank shows nothing by itself, but a decoration line has to run through it.
  font->metrics.draw_spaces = (decoration & (litehtml::font_decoration_underline |
                                             litehtml::font_decoration_linethrough |
                                             litehtml::font_decoration_overline)) != 0;
  if (fm) *fm = font->metrics;
  // From here the handle owns the font, and delete_font has to free it.
  return reinterpret_cast<litehtml::uint_ptr>(font.release());
}

void Container::delete_font(litehtml::uint_ptr font) { delete reinterpret_cast<Font*>(font); }

// Adds the advances in 26.6 units and rounds once. Three advances of 474 units (7.4 pixels) give
// 22 pixels, where rounding each would give 21.
int Container::text_width(const litehtml::tchar_t* text, litehtml::uint_ptr handle) {
  Font* font = reinterpret_cast<Font*>(handle);
  if (!font || !text) return 0;
  int64_t width = 0;
  for (const char* p = text; *p;) width += font->Advance(NextCodePoint(p));
  return Round26Dot6(width);
}

// Intersects the surface with every box on the stack. Clips that do not overlap give a box whose
// edges have crossed, which callers must treat as empty; without a surface the box is empty too.
Container::Box Container::CurrentClip() const {
  Box clip{0, 0, 0, 0};
  if (!surface_) return clip;
  clip.right = surface_->width;
  clip.bottom = surface_->height;
  for (const Box& b : clips_) {
    clip.left = std::max(clip.left, b.left);
    clip.top = std::max(clip.top, b.top);
    clip.right = std::min(clip.right, b.right);
    clip.bottom = std::min(clip.bottom, b.bottom);
  }
  return clip;
}

void Container::FillBox(Box box, litehtml::web_color color) {
  const Box clip = CurrentClip();
  box.left = std::max(box.left, clip.left);
  box.top = std::max(box.top, clip.top);
  box.right = std::min(box.right, clip.right);
  box.bottom = std::min(box.bottom, clip.bottom);
  // Also catches the crossed edges of an empty clip, before any row address is formed.
  if (box.left >= box.right || box.top >= box.bottom || color.alpha == 0) return;
  for (int64_t y = box.top; y < box.bottom; ++y) {
    uint32_t* row = reinterpret_cast<uint32_t*>(surface_->pixels + y * surface_->stride);
    for (int64_t x = box.left; x < box.right; ++x) Blend(row[x], color, 255);
  }
}

void Container::draw_text(litehtml::uint_ptr, const litehtml::tchar_t* text, litehtml::uint_ptr handle,
                          litehtml::web_color color, const litehtml::position& pos) {
  Font* font = reinterpret_cast<Font*>(handle);
  if (!surface_ || !font || !text) return;
  const Box clip = CurrentClip();
  // The position's bottom edge lies one descent below the baseline.
  const int64_t baseline = int64_t(pos.y) + pos.height - font->metrics.descent;
  // Times 64 turns pixels into the 26.6 units in which the pen moves.
  const int64_t firstPen = int64_t(pos.x) * 64;
  int64_t pen = firstPen;
  // A line wholly outside the clip draws nothing (and renders no glyph).
  if (baseline + font->metrics.descent <= clip.top || baseline - font->metrics.height >= clip.bottom) return;
  for (const char* p = text; *p;) {
    const uint32_t code = NextCodePoint(p);
    // A character that fails to load leaves the pen where it is, matching the advance of 0 that
    // text_width counts for it.
    if (FT_Load_Char(font->face, code, FT_LOAD_RENDER) != 0) continue;
    const FT_GlyphSlot slot = font->face->glyph;
    const FT_Bitmap& bitmap = slot->bitmap;
    // Only bitmaps with 8-bit coverage are drawn; a glyph of another kind still moves the pen.
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
      const int64_t left = Round26Dot6(pen) + slot->bitmap_left;
      // bitmap_top counts upwards from the baseline while the surface's rows count downwards.
      const int64_t top = baseline - slot->bitmap_top;
      for (int64_t row = 0; row < int64_t(bitmap.rows); ++row) {
        const int64_t y = top + row;
        if (y < clip.top || y >= clip.bottom) continue;
        uint32_t* out = reinterpret_cast<uint32_t*>(surface_->pixels + y * surface_->stride);
        const uint8_t* in = bitmap.buffer + row * bitmap.pitch;
        for (int64_t column = 0; column < int64_t(bitmap.width); ++column) {
          const int64_t x = left + column;
          if (x < clip.left || x >= clip.right || !in[column]) continue;
          Blend(out[x], color, in[column]);
        }
      }
    }
    // The pen is rounded only where a glyph is placed, so rounding errors do not add up along the
    // line.
    pen += slot->advance.x;
  }
  // One pixel of thickness for each 16 of font size, at least 1: size 16 gives 1 and size 40 gives
  // 2.
  const int64_t thickness = std::max(1, font->size / 16);
  const int64_t start = Round26Dot6(firstPen), end = Round26Dot6(pen);
  if (font->decoration & litehtml::font_decoration_underline)
    FillBox(Box{start, baseline + 1, end, baseline + 1 + thickness}, color);
  if (font->decoration & litehtml::font_decoration_linethrough) {
    // Half the x-height above the baseline runs through the middle of the small letters.
    const int64_t y = baseline - font->metrics.x_height / 2;
    FillBox(Box{start, y, end, y + thickness}, color);
  }
  if (font->decoration & litehtml::font_decoration_overline) {
    const int64_t y = baseline - font->metrics.ascent;
    FillBox(Box{start, y, end, y + thickness}, color);
  }
}

// At 96 pixels to the inch and 72 points to the inch, 12 points are 16 pixels; fractions are cut
// off, so 10 points give 13. The product is formed in 64 bits to keep it from overflowing.
int Container::pt_to_px(int pt) const { return int(int64_t(pt) * 96 / 72); }
int Container::get_default_font_size() const { return kDefaultFontSize; }
const litehtml::tchar_t* Container::get_default_font_name() const { return kDefaultFontName; }

void Container::draw_list_marker(litehtml::uint_ptr, const litehtml::list_marker& marker) {
  if (!marker.image.empty()) {
    const Picture* picture = FindPicture(marker.image);
    // A picture that could not be loaded falls through to the drawn marker below.
    if (picture) {
      const litehtml::position& p = marker.pos;
      DrawPicture(*picture, Box{p.x, p.y, int64_t(p.x) + picture->width, int64_t(p.y) + picture->height},
                  CurrentClip());
      return;
    }
  }
  const litehtml::position& p = marker.pos;
  // Two thirds of the shorter side, at least 2 pixels, centred in the marker's box: a box of 12 by
  // 12 gets a marker of 8, placed 2 pixels in.
  const int64_t side = std::max(2, std::min(p.width, p.height) * 2 / 3);
  const int64_t left = p.x + (p.width - side) / 2, top = p.y + (p.height - side) / 2;
  switch (marker.marker_type) {
    case litehtml::list_style_type_none:
      return;
    case litehtml::list_style_type_square:
      FillBox(Box{left, top, left + side, top + side}, marker.color);
      return;
    // Every type other than none, square and circle ends up as a disc.
    default: {
      // A disc, or a ring for "circle": rows of a circle of the marker's size.
      const bool ring = marker.marker_type == litehtml::list_style_type_circle;
      const double radius = side / 2.0, cx = left + radius, cy = top + radius;
      for (int64_t y = top; y < top + side; ++y) {
        // Each row is measured at its middle. With a side of 8 the radius is 4, the top row lies
        // 3.5 from the centre, and half its width is 1.94, so it covers 4 pixels.
        const double dy = y + 0.5 - cy;
        const double half = std::sqrt(std::max(0.0, radius * radius - dy * dy));
        const int64_t x0 = int64_t(std::lround(cx - half)), x1 = int64_t(std::lround(cx + half));
        if (!ring) {
          FillBox(Box{x0, y, x1, y + 1}, marker.color);
        } else {
          // A ring gets one pixel at each end of a row; the min and max keep these inside rows
          // narrower than that.
          FillBox(Box{x0, y, std::min(x1, x0 + 1), y + 1}, marker.color);
          FillBox(Box{std::max(x0, x1 - 1), y, x1, y + 1}, marker.color);
          // The first and last rows are filled, as their two end pixels alone would leave the ring
          // open there.
          if (y == top || y == top + side - 1) FillBox(Box{x0, y, x1, y + 1}, marker.color);
        }
      }
      return;
    }
  }
}

bool DecodePng(const std::string& bytes, Picture& picture) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // The header is enough to know the size, so oversized pictures are refused before memory is
  // taken for them. The product is formed in 64 bits.
  if (image.width == 0 || image.height == 0 || image.width > uint32_t(kMaxPictureSide) ||
      image.height > uint32_t(kMaxPictureSide) || int64_t(image.width) * image.height > kMaxPicturePixels) {
    png_image_free(&image);
    return false;
  }
  // libpng converts whatever the file holds to four bytes a pixel in this order.
  image.format = PNG_FORMAT_BGRA;
  std::vector<uint32_t> pixels(size_t(image.width) * image.height);
  if (!png_image_finish_read(&image, nullptr, pixels.data(), int32_t(image.width) * 4, nullptr)) {
    png_image_free(&image);
    return false;
  }
  for (uint32_t& p : pixels) {
    const uint32_t a = p >> 24;
    // Multiplies the colours by their alpha once, so that DrawPicture has to scale only what lies
    // beneath: 0x80FF0000 becomes 0x80800000.
    p = Scale(p & 0xFF, a) | Scale((p >> 8) & 0xFF, a) << 8 | Scale((p >> 16) & 0xFF, a) << 16 | a << 24;
  }
  // The result is written only after everything has succeeded; a failed decode leaves the picture
  // as it was.
  picture.width = int32_t(image.width);
  picture.height = int32_t(image.height);
  picture.pixels = std::move(pixels);
  return true;
}

// Reads and decodes a source on first use. A failure is stored as null, so a missing or broken
// picture is not read again at every draw. The container keeps ownership of the result.
const Picture* Container::FindPicture(const std::string& src) {
  auto found = pictures_.find(src);
  if (found != pictures_.end()) return found->second.get();
  std::unique_ptr<Picture> picture;
  std::string bytes;
  if (reader_ && reader_(src, bytes) && bytes.size() <= kMaxDocumentBytes) {
    picture.reset(new Picture);
    if (!DecodePng(bytes, *picture)) picture.reset();
  }
  // Taken before the move below empties the unique_ptr; the picture itself stays at this address.
  const Picture* result = picture.get();
  pictures_.emplace(src, std::move(picture));
  return result;
}

void Container::load_image(const litehtml::tchar_t* src, const litehtml::tchar_t*, bool) {
  // The result is not needed here: the call fills the store that get_image_size and the drawing
  // methods look in.
  if (src) (void)FindPicture(src);
}

void Container::get_image_size(const litehtml::tchar_t* src, const litehtml::tchar_t*, litehtml::size& sz) {
  const Picture* picture = src ? FindPicture(src) : nullptr;
  sz.width = picture ? picture->width : 0;
  sz.height = picture ? picture->height : 0;
}

// Stretches the picture over the place by taking the nearest source pixel at or before each
// position, and draws only the part inside the clip.
void Container::DrawPicture(const Picture& picture, Box place, Box clip) {
  const int64_t w = place.right - place.left, h = place.bottom - place.top;
  if (w <= 0 || h <= 0) return;
  const int64_t left = std::max(place.left, clip.left), right = std::min(place.right, clip.right);
  const int64_t top = std::max(place.top, clip.top), bottom = std::min(place.bottom, clip.bottom);
  for (int64_t y = top; y < bottom; ++y) {
    // Measured from the place's own top, not the clipped one, so clipping does not shift the
    // picture. With 10 rows stretched over 20, the sixth row drawn (offset 5) reads source row 2.
    const int64_t sy = (y - place.top) * picture.height / h;
    const uint32_t* in = picture.pixels.data() + sy * picture.width;
    uint32_t* out = reinterpret_cast<uint32_t*>(surface_->pixels + y * surface_->stride);
    for (int64_t x = left; x < right; ++x) {
      const uint32_t p = in[(x - place.left) * picture.width / w];
      const uint32_t inv = 255 - (p >> 24);
      const uint32_t q = out[x];
      // The source colours already carry their alpha, so they are added as they are and only the
      // pixel beneath is scaled.
      out[x] = (((p & 0xFF) + Scale(q & 0xFF, inv)) & 0xFF) | (((p >> 8 & 0xFF) + Scale(q >> 8 & 0xFF, inv)) & 0xFF) << 8 |
               (((p >> 16 & 0xFF) + Scale(q >> 16 & 0xFF, inv)) & 0xFF) << 16;
    }
  }
}

void Container::draw_background(litehtml::uint_ptr, const litehtml::background_paint& bg) {
  if (!surface_) return;
  const litehtml::position& c = bg.clip_box;
  Box clip{c.x, c.y, int64_t(c.x) + c.width, int64_t(c.y) + c.height};
  // The colour goes first, so that it shows through the transparent parts of the picture.
  FillBox(clip, bg.color);
  if (bg.image.empty()) return;
  const Picture* picture = FindPicture(bg.image);
  if (!picture) return;
  const Box current = CurrentClip();
  // Narrowed before the tile loops, so that they walk over the visible part and not the whole
  // element.
  clip.left = std::max(clip.left, current.left);
  clip.top = std::max(clip.top, current.top);
  clip.right = std::min(clip.right, current.right);
  clip.bottom = std::min(clip.bottom, current.bottom);
  if (clip.left >= clip.right || clip.top >= clip.bottom) return;
  // Without a size of its own the background uses the picture's. This also keeps the tile size,
  // which is a divisor and a step below, above 0.
  const int64_t w = bg.image_size.width > 0 ? bg.image_size.width : picture->width;
  const int64_t h = bg.image_size.height > 0 ? bg.image_size.height : picture->height;
  const int64_t x0 = bg.position_x, y0 = bg.position_y;
  const bool repeatX = bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_x;
  const bool repeatY = bg.repeat == litehtml::background_repeat_repeat || bg.repeat == litehtml::background_repeat_repeat_y;
  // Tiles start at the first whole step before the clip.
  const int64_t startX = repeatX ? x0 - ((x0 - clip.left + w - 1) / w) * w : x0;
  // The division rounds up: with an origin of 10, a clip top of 0 and tiles of 4 it gives 3 steps
  // and a start of -2, so no gap is left at the edge.
  const int64_t startY = repeatY ? y0 - ((y0 - clip.top + h - 1) / h) * h : y0;
  for (int64_t y = startY; y < clip.bottom; y += h) {
    for (int64_t x = startX; x < clip.right; x += w) {
      DrawPicture(*picture, Box{x, y, x + w, y + h}, clip);
      // An axis that does not repeat gets its single tile and stops.
      if (!repeatX) break;
    }
    if (!repeatY) break;
  }
}

void Container::draw_borders(litehtml::uint_ptr, const litehtml::borders& borders, const litehtml::position& p,
                             bool) {
  if (!surface_) return;
  const int64_t left = p.x, top = p.y, right = int64_t(p.x) + p.width, bottom = int64_t(p.y) + p.height;
  auto drawn = [](const litehtml::border& b) {
    return b.width > 0 && b.style != litehtml::border_style_none && b.style != litehtml::border_style_hidden;
  };
  // Each drawn side is a plain filled bar, whatever its style. Left and right come last and span
  // the full height, so the corners take their colours.
  if (drawn(borders.top)) FillBox(Box{left, top, right, top + borders.top.width}, borders.top.color);
  if (drawn(borders.bottom)) FillBox(Box{left, bottom - borders.bottom.width, right, bottom}, borders.bottom.color);
  if (drawn(borders.left)) FillBox(Box{left, top, left + borders.left.width, bottom}, borders.left.color);
  if (drawn(borders.right)) FillBox(Box{right - borders.right.width, top, right, bottom}, borders.right.color);
}

void Container::set_caption(const litehtml::tchar_t* caption) { title_ = caption ? caption : ""; }
void Container::set_base_url(const litehtml::tchar_t*) {}
void Container::link(const std::shared_ptr<litehtml::document>&, const litehtml::element::ptr&) {}
// The view follows no link: a licence is read, not browsed.
void Container::on_anchor_click(const litehtml::tchar_t*, const litehtml::element::ptr&) {}
void Container::set_cursor(const litehtml::tchar_t*) {}

void Container::transform_text(litehtml::tstring& text, litehtml::text_transform tt) {
  // ASCII only: the licence texts' other letters keep their case.
  bool wordStart = true;
  for (char& c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (tt == litehtml::text_transform_uppercase || (tt == litehtml::text_transform_capitalize && wordStart)) {
      if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    } else if (tt == litehtml::text_transform_lowercase) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    // A new word starts after a blank, a tab, a line feed or a hyphen, not after an apostrophe:
    // capitalizing "don't re-use" gives "Don't Re-Use".
    wordStart = !letter && (c == ' ' || c == '\t' || c == '\n' || c == '-');
  }
}

void Container::import_css(litehtml::tstring& text, const litehtml::tstring& url, litehtml::tstring&) {
  // Cleared first, so a style sheet that is missing or too long counts as an empty one.
  text.clear();
  std::string bytes;
  if (reader_ && reader_(url, bytes) && bytes.size() <= kMaxDocumentBytes) text = bytes;
}

// Pushes one box for each call, even when neither axis is limited, so that each del_clip takes off
// its own. Rounded corners are not followed: the clip is a rectangle.
void Container::set_clip(const litehtml::position& pos, const litehtml::border_radiuses&, bool valid_x,
                         bool valid_y) {
  Box box{pos.x, pos.y, int64_t(pos.x) + pos.width, int64_t(pos.y) + pos.height};
  if (!valid_x) {
    // An axis that is not to be limited gets the widest 32-bit range, which leaves CurrentClip's
    // bounds on that axis unchanged.
    box.left = INT32_MIN;
    box.right = INT32_MAX;
  }
  if (!valid_y) {
    box.top = INT32_MIN;
    box.bottom = INT32_MAX;
  }
  clips_.push_back(box);
}

void Container::del_clip() {
  // A call without a matching set_clip leaves the empty stack alone.
  if (!clips_.empty()) clips_.pop_back();
}

void Container::get_client_rect(litehtml::position& client) const {
  client = litehtml::position(0, 0, viewWidth_, viewHeight_);
}

std::shared_ptr<litehtml::element> Container::create_element(const litehtml::tchar_t*, const litehtml::string_map&,
                                                             const std::shared_ptr<litehtml::document>&) {
  // Null lets litehtml make its own element for the tag.
  return nullptr;
}

void Container::get_media_features(litehtml::media_features& media) const {
  media.type = litehtml::media_type_screen;
  // The view's size stands for the device's too, so media queries on either see the same numbers.
  media.width = viewWidth_;
  media.height = viewHeight_;
  media.device_width = viewWidth_;
  media.device_height = viewHeight_;
  media.color = 8;
  media.color_index = 0;
  media.monochrome = 0;
  // The same 96 dots to the inch that pt_to_px reckons with.
  media.resolution = 96;
}

void Container::get_language(litehtml::tstring& language, litehtml::tstring& culture) const {
  language = "en";
  culture.clear();
}

}  // namespace HtmlView
