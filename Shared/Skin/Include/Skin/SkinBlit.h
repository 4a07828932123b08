// Blits on memory bitmaps as the skinned controls draw them: top-down rows of
// blue, green, red (and alpha) bytes. The source-over blend with per-pixel
// premultiplied alpha and the colour-keyed copy that stands in for it when a
// picture has no alpha. The Windows controls draw through GDI; these are the
// same rules on plain memory, for composing pictures without a screen.
#pragma once

#include <cstdint>

namespace Tessaril::Skin {

/// A colour as GDI's COLORREF: 0x00BBGGRR.
using SkinColour = uint32_t;
/// Not a colour: "take the picture's own pixel at the key point".
constexpr SkinColour kKeyFromPicture = 0xFFFF;
constexpr SkinColour kMagenta = 0xFF00FF;

/// A view of a memory bitmap; 24 or 32 bits per pixel.
struct SkinBitmapView {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;  // bytes per row
  uint32_t bitsPerPixel = 32;
  uint8_t* bits = nullptr;
};

/// The pixel's colour, 0 outside the bitmap.
SkinColour PixelAt(const SkinBitmapView& bitmap, int32_t x, int32_t y);

/// Blends src's rectangle (sx, sy, width × height) over dst at (x, y): each
/// channel becomes s + d × (255 − source alpha) / 255, rounded to nearest.
/// False, drawing nothing, when src has no alpha (24 bits), as GDI's blend
/// refuses it. The rectangle is clipped to both bitmaps.
bool BlendOver(const SkinBitmapView& dst, int32_t x, int32_t y, const SkinBitmapView& src, int32_t sx, int32_t sy,
               int32_t width, int32_t height);

/// Copies src's rectangle to dst at (x, y) except the pixels whose colour is
/// the key (alpha is ignored); clipped to both bitmaps. Copied pixels of a
/// 32-bit destination get alpha 255 from a 24-bit source.
void KeyedCopy(const SkinBitmapView& dst, int32_t x, int32_t y, const SkinBitmapView& src, int32_t sx, int32_t sy,
               int32_t width, int32_t height, SkinColour key);

/// The blend with its fallback, as the controls use it: a width of -1 is the
/// source's width − sx, a height of -1 its height − sy; the blend first, and
/// when it is refused the keyed copy, kKeyFromPicture standing for the
/// source's pixel (0, 0).
void BlendOrKeyedBlit(const SkinBitmapView& dst, int32_t x, int32_t y, const SkinBitmapView& src, SkinColour key,
                      int32_t width, int32_t height, int32_t sx, int32_t sy);

/// Multiplies each pixel's blue, green and red by its alpha / 255 (truncating).
void Premultiply(const SkinBitmapView& bitmap);

}  // namespace Tessaril::Skin
