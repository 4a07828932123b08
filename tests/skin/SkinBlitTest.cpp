// Blits on memory bitmaps, byte for byte: the premultiplied source-over blend,
// the colour-keyed copy a 24-bit picture falls back to, clipping and the
// "-1" sizes of the controls' blit.
#include <vector>

#include "GTest.h"
#include "Skin/SkinBlit.h"

using namespace Tessaril::Skin;

namespace {

// A small bitmap with its own storage.
struct Bitmap {
  std::vector<uint8_t> bytes;
  SkinBitmapView view;
  Bitmap(int32_t w, int32_t h, uint32_t bpp, std::vector<uint8_t> pixels = {}) {
    view.width = w, view.height = h, view.bitsPerPixel = bpp;
    view.stride = (w * int32_t(bpp / 8) + 3) & ~3;
    bytes.assign(size_t(view.stride) * h, 0);
    // pixels: rows of w × bpp/8 bytes, without padding
    const size_t row = size_t(w) * (bpp / 8);
    for (size_t y = 0; y < size_t(h) && !pixels.empty(); ++y)
      std::copy(pixels.begin() + y * row, pixels.begin() + (y + 1) * row, bytes.begin() + y * view.stride);
    view.bits = bytes.data();
  }
  std::vector<uint8_t> Pixel(int32_t x, int32_t y) const {
    const uint8_t* p = bytes.data() + size_t(y) * view.stride + size_t(x) * (view.bitsPerPixel / 8);
    return std::vector<uint8_t>(p, p + view.bitsPerPixel / 8);
  }
};

}  // namespace

TEST(SkinBlitTest, BlendIsSourceOverWithPremultipliedAlpha) {
  struct Case {
    std::vector<uint8_t> dst, src, out;  // BGRA
  } cases[] = {
      {{10, 20, 30, 255}, {0, 0, 0, 0}, {10, 20, 30, 255}},          // transparent: unchanged
      {{10, 20, 30, 255}, {1, 2, 3, 255}, {1, 2, 3, 255}},           // opaque: replaced
      {{200, 100, 50, 255}, {64, 0, 32, 128}, {64 + 100, 50, 32 + 25, 255}},
      {{255, 255, 255, 0}, {0, 0, 127, 127}, {128, 128, 255, 127}},  // 255 × 128 / 255 = 128
      {{1, 1, 1, 1}, {0, 0, 0, 254}, {0, 0, 0, 254}},                // 1 × 1 / 255 rounds to 0
      {{255, 255, 255, 255}, {255, 255, 255, 1}, {255, 255, 255, 255}},  // never above 255
  };
  for (const Case& c : cases) {
    Bitmap dst(1, 1, 32, c.dst), src(1, 1, 32, c.src);
    EXPECT_TRUE(BlendOver(dst.view, 0, 0, src.view, 0, 0, 1, 1));
    EXPECT_EQ(c.out, dst.Pixel(0, 0));
  }
  // Onto 24 bits: the colour channels alone.
  Bitmap dst24(1, 1, 24, {200, 100, 50}), src(1, 1, 32, {64, 0, 32, 128});
  EXPECT_TRUE(BlendOver(dst24.view, 0, 0, src.view, 0, 0, 1, 1));
  EXPECT_EQ(std::vector<uint8_t>({164, 50, 57}), dst24.Pixel(0, 0));
  // A 24-bit source cannot be blended: nothing is drawn.
  Bitmap src24(1, 1, 24, {1, 2, 3}), dst(1, 1, 32, {9, 9, 9, 9});
  EXPECT_FALSE(BlendOver(dst.view, 0, 0, src24.view, 0, 0, 1, 1));
  EXPECT_EQ(std::vector<uint8_t>({9, 9, 9, 9}), dst.Pixel(0, 0));
}

TEST(SkinBlitTest, KeyedCopyLeavesTheKeyColour) {
  // 3 × 1 of 24 bits: magenta, green, red (BGR bytes).
  Bitmap src(3, 1, 24, {255, 0, 255, 0, 255, 0, 0, 0, 255});
  Bitmap dst(3, 1, 32, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3});
  KeyedCopy(dst.view, 0, 0, src.view, 0, 0, 3, 1, kMagenta);
  EXPECT_EQ(std::vector<uint8_t>({1, 1, 1, 1}), dst.Pixel(0, 0));
  EXPECT_EQ(std::vector<uint8_t>({0, 255, 0, 255}), dst.Pixel(1, 0));
  EXPECT_EQ(std::vector<uint8_t>({0, 0, 255, 255}), dst.Pixel(2, 0));
  EXPECT_EQ(kMagenta, PixelAt(src.view, 0, 0));
  EXPECT_EQ(0x00FF00u, PixelAt(src.view, 1, 0));
  EXPECT_EQ(0x0000FFu, PixelAt(src.view, 2, 0));
  EXPECT_EQ(0u, PixelAt(src.view, 3, 0));
}

// The controls' blit: a 32-bit picture is blended by its alpha, a 24-bit one
// keyed by the given colour or, with kKeyFromPicture, by its top-left pixel.
TEST(SkinBlitTest, BlendOrKeyedChoosesByPicture) {
  const std::vector<uint8_t> background = {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50};
  {
    Bitmap dst(4, 1, 24, background);
    Bitmap picture(2, 1, 32, {0, 0, 0, 0, 100, 0, 0, 128});
    BlendOrKeyedBlit(dst.view, 1, 0, picture.view, kMagenta, -1, -1, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>({50, 50, 50}), dst.Pixel(1, 0));
    EXPECT_EQ(std::vector<uint8_t>({125, 25, 25}), dst.Pixel(2, 0));
  }
  {
    Bitmap dst(4, 1, 24, background);
    Bitmap picture(2, 1, 24, {255, 0, 255, 7, 8, 9});  // magenta, then a colour
    BlendOrKeyedBlit(dst.view, 1, 0, picture.view, kMagenta, -1, -1, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>({50, 50, 50}), dst.Pixel(1, 0));
    EXPECT_EQ(std::vector<uint8_t>({7, 8, 9}), dst.Pixel(2, 0));
  }
  {
    Bitmap dst(4, 1, 24, background);
    Bitmap picture(3, 1, 24, {7, 8, 9, 1, 2, 3, 7, 8, 9});  // keyed by its own (0, 0)
    BlendOrKeyedBlit(dst.view, 0, 0, picture.view, kKeyFromPicture, -1, -1, 0, 0);
    EXPECT_EQ(std::vector<uint8_t>({50, 50, 50}), dst.Pixel(0, 0));
    EXPECT_EQ(std::vector<uint8_t>({1, 2, 3}), dst.Pixel(1, 0));
    EXPECT_EQ(std::vector<uint8_t>({50, 50, 50}), dst.Pixel(2, 0));
  }
  {
    // A source offset: the slice of a background under a control at (2, 1).
    std::vector<uint8_t> pixels;
    for (int i = 0; i < 16; ++i) pixels.insert(pixels.end(), {uint8_t(i), uint8_t(i), uint8_t(i), 255});
    Bitmap whole(4, 4, 32, pixels), dst(4, 4, 32);
    BlendOrKeyedBlit(dst.view, 0, 0, whole.view, kKeyFromPicture, -1, -1, 2, 1);  // 2 × 3 remain
    EXPECT_EQ(std::vector<uint8_t>({6, 6, 6, 255}), dst.Pixel(0, 0));
    EXPECT_EQ(std::vector<uint8_t>({15, 15, 15, 255}), dst.Pixel(1, 2));
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 0}), dst.Pixel(2, 0));
    EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 0}), dst.Pixel(0, 3));
  }
}

TEST(SkinBlitTest, ClippingToBothBitmaps) {
  Bitmap src(2, 2, 32, {1, 1, 1, 255, 2, 2, 2, 255, 3, 3, 3, 255, 4, 4, 4, 255});
  struct Case {
    int32_t x, y, sx, sy, w, h;
    std::vector<uint8_t> out;  // the destination's 3 × 3 blue bytes
  } cases[] = {
      {0, 0, 0, 0, 2, 2, {1, 2, 0, 3, 4, 0, 0, 0, 0}},
      {2, 2, 0, 0, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {-1, -1, 0, 0, 2, 2, {4, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0, -1, 0, 2, 2, {0, 1, 0, 0, 3, 0, 0, 0, 0}},
      {0, 0, 1, 1, 5, 5, {4, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0, 0, 0, 0, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {5, 0, 0, 0, 2, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {0, 0, 0, 0, -3, 2, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    for (bool keyed : {false, true}) {
      Bitmap dst(3, 3, 32);
      if (keyed)
        KeyedCopy(dst.view, c.x, c.y, src.view, c.sx, c.sy, c.w, c.h, kMagenta);
      else
        EXPECT_TRUE(BlendOver(dst.view, c.x, c.y, src.view, c.sx, c.sy, c.w, c.h));
      std::vector<uint8_t> blue;
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) blue.push_back(dst.Pixel(x, y)[0]);
      EXPECT_EQ(c.out, blue) << c.x << "," << c.y << " from " << c.sx << "," << c.sy << (keyed ? " keyed" : "");
    }
  }
}

TEST(SkinBlitTest, Premultiply) {
  Bitmap b(3, 1, 32, {255, 128, 1, 128, 200, 200, 200, 0, 9, 8, 7, 255});
  Premultiply(b.view);
  EXPECT_EQ(std::vector<uint8_t>({128, 64, 0, 128}), b.Pixel(0, 0));
  EXPECT_EQ(std::vector<uint8_t>({0, 0, 0, 0}), b.Pixel(1, 0));
  EXPECT_EQ(std::vector<uint8_t>({9, 8, 7, 255}), b.Pixel(2, 0));
}
