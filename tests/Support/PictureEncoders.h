// Pictures for the page tests, the sample's pages and the fuzz seeds, made
// here: PNG through libpng and JPEG through libjpeg, from RGBA pixels in
// memory. The encoders live in PictureEncoders.cpp, which the win32 build
// compiles without the Windows macros (the libraries' headers must describe
// Debian's ELF libraries as they were built); this header sees neither.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace PagesTest {

/// RGBA pixels, rows top-down.
struct Rgba {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> bytes;  // width x height x 4

  Rgba(int32_t w, int32_t h) : width(w), height(h), bytes(size_t(w) * h * 4, 0) {}
  void Set(int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    uint8_t* p = &bytes[(size_t(y) * width + x) * 4];
    p[0] = r, p[1] = g, p[2] = b, p[3] = a;
  }
  void Fill(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) Set(x, y, r, g, b, a);
  }
};

/// The picture as an RGBA PNG file; empty on failure.
std::vector<uint8_t> EncodePng(const Rgba& picture);
/// The picture's colours (alpha dropped) as a baseline JPEG file.
std::vector<uint8_t> EncodeJpeg(const Rgba& picture, int quality = 95);

}  // namespace PagesTest
