// Blits on memory bitmaps (see SkinBlit.h).
#include "Skin/SkinBlit.h"

#include <algorithm>

namespace Tessaril::Skin {

namespace {

// Finds the pixel's first byte without a bounds check, so callers go through Inside or Clip first.
// The products are widened to pointer size before they are added, which also lets a negative
// stride step backwards.
uint8_t* PixelPointer(const SkinBitmapView& bitmap, int32_t x, int32_t y) {
  return bitmap.bits + static_cast<intptr_t>(y) * bitmap.stride + static_cast<intptr_t>(x) * (bitmap.bitsPerPixel / 8);
}

bool Inside(const SkinBitmapView& bitmap, int32_t x, int32_t y) {
  return bitmap.bits && x >= 0 && y >= 0 && x < bitmap.width && y < bitmap.height;
}

// Clips the copy of src's (sx, sy, w, h) to dst's (x, y) to both bitmaps;
// false when nothing is left.
bool Clip(const SkinBitmapView& dst, int32_t& x, int32_t& y, const SkinBitmapView& src, int32_t& sx, int32_t& sy,
          int32_t& w, int32_t& h) {
  if (!dst.bits || !src.bits || w <= 0 || h <= 0) return false;
  // Columns lost on the left: whichever of the two bitmaps starts later decides. With x = -3, sx =
  // 2 and w = 10, left is 3, so the copy starts at x 0 and sx 5 with at most 7 columns.
  int64_t left = std::max<int64_t>({0, -int64_t(x), -int64_t(sx)});
  int64_t top = std::max<int64_t>({0, -int64_t(y), -int64_t(sy)});
  int64_t x0 = int64_t(x) + left, y0 = int64_t(y) + top, sx0 = int64_t(sx) + left, sy0 = int64_t(sy) + top;
  int64_t cw = std::min<int64_t>({int64_t(w) - left, int64_t(dst.width) - x0, int64_t(src.width) - sx0});
  int64_t ch = std::min<int64_t>({int64_t(h) - top, int64_t(dst.height) - y0, int64_t(src.height) - sy0});
  // The arguments are written only after this check, so a false result leaves them as they came.
  if (cw <= 0 || ch <= 0) return false;
  x = int32_t(x0), y = int32_t(y0), sx = int32_t(sx0), sy = int32_t(sy0), w = int32_t(cw), h = int32_t(ch);
  return true;
}

}  // namespace

SkinColour PixelAt(const SkinBitmapView& bitmap, int32_t x, int32_t y) {
  // A pixel outside the bitmap reads as 0, which is the same value as black.
  if (!Inside(bitmap, x, y)) return 0;
  const uint8_t* p = PixelPointer(bitmap, x, y);
  return SkinColour(p[2]) | SkinColour(p[1]) << 8 | SkinColour(p[0]) << 16;
}

bool BlendOver(const SkinBitmapView& dst, int32_t x, int32_t y, const SkinBitmapView& src, int32_t sx, int32_t sy,
               int32_t width, int32_t height) {
  // False means only that the source has no alpha channel. A blit that is clipped away entirely
  // still returns true, otherwise BlendOrKeyedBlit would go on to its keyed copy.
  if (src.bitsPerPixel != 32) return false;
  if (!Clip(dst, x, y, src, sx, sy, width, height)) return true;
  const int dstBytes = int(dst.bitsPerPixel / 8);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* s = PixelPointer(src, sx, sy + row);
    uint8_t* d = PixelPointer(dst, x, y + row);
    for (int32_t i = 0; i < width; ++i, s += 4, d += dstBytes) {
      // The source is premultiplied, so its colour is added as it is and only the destination is
      // scaled. With s = 100, alpha 128 and d = 200, keep is 127 and the result 100 + 100 = 200.
      // The min catches a source whose colour exceeds its alpha.
      unsigned keep = 255 - s[3];
      for (int c = 0; c < 3; ++c) d[c] = uint8_t(std::min(255u, s[c] + (d[c] * keep + 127) / 255));
      if (dstBytes == 4) d[3] = uint8_t(std::min(255u, s[3] + (d[3] * keep + 127) / 255));
    }
  }
  return true;
}

void KeyedCopy(const SkinBitmapView& dst, int32_t x, int32_t y, const SkinBitmapView& src, int32_t sx, int32_t sy,
               int32_t width, int32_t height, SkinColour key) {
  if (!Clip(dst, x, y, src, sx, sy, width, height)) return;
  const int srcBytes = int(src.bitsPerPixel / 8), dstBytes = int(dst.bitsPerPixel / 8);
  const uint8_t kb = uint8_t(key >> 16), kg = uint8_t(key >> 8), kr = uint8_t(key);
  for (int32_t row = 0; row < height; ++row) {
    const uint8_t* s = PixelPointer(src, sx, sy + row);
    uint8_t* d = PixelPointer(dst, x, y + row);
    for (int32_t i = 0; i < width; ++i, s += srcBytes, d += dstBytes) {
      // The key is compared by colour alone. A matching pixel leaves the destination untouched,
      // its alpha included.
      if (s[0] == kb && s[1] == kg && s[2] == kr) continue;
      d[0] = s[0], d[1] = s[1], d[2] = s[2];
      // A 24-bit source has no alpha to pass on, so its pixels become opaque.
      if (dstBytes == 4) d[3] = srcBytes == 4 ? s[3] : 255;
    }
  }
}

void BlendOrKeyedBlit(const SkinBitmapView& dst, int32_t x, int32_t y, const SkinBitmapView& src, SkinColour key,
                      int32_t width, int32_t height, int32_t sx, int32_t sy) {
  // A size of -1 means the rest of the source from sx or sy on.
  if (width == -1) width = src.width - sx;
  if (height == -1) height = src.height - sy;
  if (BlendOver(dst, x, y, src, sx, sy, width, height)) return;
  // The key comes from the picture's top-left pixel, not from (sx, sy), so every part of a picture
  // strip shares one key.
  if (key == kKeyFromPicture) key = PixelAt(src, 0, 0);
  KeyedCopy(dst, x, y, src, sx, sy, width, height, key);
}

// Works in place and must run once per picture, as a second pass would darken it again. Division
// truncates: 200 at alpha 128 becomes 100.
void Premultiply(const SkinBitmapView& bitmap) {
  if (bitmap.bitsPerPixel != 32 || !bitmap.bits) return;
  for (int32_t y = 0; y < bitmap.height; ++y) {
    uint8_t* p = PixelPointer(bitmap, 0, y);
    for (int32_t x = 0; x < bitmap.width; ++x, p += 4)
      for (int c = 0; c < 3; ++c) p[c] = uint8_t(p[c] * p[3] / 255);
  }
}

}  // namespace Tessaril::Skin
