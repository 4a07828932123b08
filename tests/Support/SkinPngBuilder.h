// PNG files for the skin tests and the sample skin set, written with libpng
// in memory: any colour type and bit depth, optional transparency and gamma
// chunks. Samples are given as 16-bit values per channel and scaled down to
// the depth written.
#pragma once

#include "Skin/LibPng.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace SkinTest {

struct PngSpec {
  uint32_t width = 1, height = 1;
  int colourType = PNG_COLOR_TYPE_RGB_ALPHA;
  int bitDepth = 8;
  // Row-major samples, channels per pixel as the colour type has them (a
  // palette picture: one index per pixel), each 0..(2^bitDepth − 1).
  std::vector<uint16_t> samples;
  std::vector<png_color> palette;
  std::vector<uint8_t> paletteAlpha;     // tRNS of a palette picture
  bool greyKey = false;                  // tRNS of a grey picture
  uint16_t greyKeyValue = 0;
  double gamma = 0;                      // 0: no gAMA chunk
};

inline int Channels(int colourType) {
  switch (colourType) {
    case PNG_COLOR_TYPE_GRAY: case PNG_COLOR_TYPE_PALETTE: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    default: return 4;
  }
}

inline void AppendBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

inline void ThrowError(png_structp, png_const_charp message) { throw std::runtime_error(message); }

inline std::vector<uint8_t> BuildPng(const PngSpec& spec) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw std::runtime_error("PNG writing failed");
  }
  png_set_write_fn(png, &out, AppendBytes, nullptr);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.paletteAlpha.empty())
    png_set_tRNS(png, info, spec.paletteAlpha.data(), int(spec.paletteAlpha.size()), nullptr);
  if (spec.greyKey) {
    png_color_16 key{};
    key.gray = spec.greyKeyValue;
    png_set_tRNS(png, info, nullptr, 0, &key);
  }
  if (spec.gamma > 0) png_set_gAMA(png, info, spec.gamma);
  png_write_info(png, info);
  const int channels = Channels(spec.colourType);
  const size_t perRow = size_t(spec.width) * channels;
  std::vector<uint8_t> row((perRow * spec.bitDepth + 7) / 8 + 8);
  for (uint32_t y = 0; y < spec.height; ++y) {
    std::fill(row.begin(), row.end(), 0);
    for (size_t i = 0; i < perRow; ++i) {
      uint16_t v = spec.samples[y * perRow + i];
      if (spec.bitDepth == 16) {
        row[2 * i] = uint8_t(v >> 8), row[2 * i + 1] = uint8_t(v);
      } else if (spec.bitDepth == 8) {
        row[i] = uint8_t(v);
      } else {
        size_t bit = i * spec.bitDepth;
        row[bit / 8] |= uint8_t(v << (8 - spec.bitDepth - bit % 8));
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

/// An 8-bit RGBA picture from straight (not premultiplied) 0xAARRGGBB pixels.
inline std::vector<uint8_t> BuildRgbaPng(uint32_t width, uint32_t height, const std::vector<uint32_t>& argb) {
  PngSpec spec;
  spec.width = width, spec.height = height;
  for (uint32_t p : argb) spec.samples.insert(spec.samples.end(), {uint16_t(p >> 16 & 0xFF), uint16_t(p >> 8 & 0xFF),
                                                                   uint16_t(p & 0xFF), uint16_t(p >> 24)});
  return BuildPng(spec);
}

/// An 8-bit RGB picture from 0xRRGGBB pixels.
inline std::vector<uint8_t> BuildRgbPng(uint32_t width, uint32_t height, const std::vector<uint32_t>& rgb) {
  PngSpec spec;
  spec.width = width, spec.height = height, spec.colourType = PNG_COLOR_TYPE_RGB;
  for (uint32_t p : rgb)
    spec.samples.insert(spec.samples.end(), {uint16_t(p >> 16 & 0xFF), uint16_t(p >> 8 & 0xFF), uint16_t(p & 0xFF)});
  return BuildPng(spec);
}

}  // namespace SkinTest
