// The sample skin set: generated pictures under the names the skinned dialogs
// ask for, for the tests and the sample installer data. Nothing is copied from
// anywhere: each picture is drawn here (gradients, bands, rounded shapes
// with soft alpha) and written as PNG with libpng.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "SkinPngBuilder.h"

namespace SkinTest {

struct SamplePicture {
  std::string name;
  uint32_t width, height;
  std::vector<uint32_t> argb;  // straight alpha
  bool opaque;                 // written as RGB without alpha
};

inline uint32_t Argb(unsigned a, unsigned r, unsigned g, unsigned b) {
  return (a & 0xFF) << 24 | (r & 0xFF) << 16 | (g & 0xFF) << 8 | (b & 0xFF);
}

// A dark background with a lighter caption band and a thin frame.
inline SamplePicture Background(const std::string& name, uint32_t w, uint32_t h, unsigned tint) {
  SamplePicture p{name, w, h, std::vector<uint32_t>(size_t(w) * h), true};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      unsigned shade = 24 + 40 * y / h;
      if (y < 27) shade = 70 - y;
      if (x == 0 || y == 0 || x == w - 1 || y == h - 1) shade = 110;
      p.argb[size_t(y) * w + x] = Argb(255, shade, shade + tint / 4, shade + tint);
    }
  return p;
}

// A rounded button whose edge fades out; `state` brightens it.
inline SamplePicture Button(const std::string& name, uint32_t w, uint32_t h, unsigned r, unsigned g, unsigned b,
                            int state) {
  SamplePicture p{name, w, h, std::vector<uint32_t>(size_t(w) * h), false};
  const double radius = h / 2.0 - 1;
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      double cx = std::min<double>(std::max<double>(x + 0.5, radius + 1), w - radius - 1);
      double cy = h / 2.0;
      double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy) - radius;
      unsigned alpha = d <= -1 ? 255 : d >= 0 ? 0 : unsigned(255 * -d);
      unsigned lift = unsigned(state * 35 + 40 * (h - y) / h);
      p.argb[size_t(y) * w + x] = Argb(alpha, std::min(255u, r + lift), std::min(255u, g + lift),
                                       std::min(255u, b + lift));
    }
  return p;
}

// The picture buttons carry their label's words, as a skin's pictures do (the
// skinned button draws only its pictures): capitals of a 5 x 7 font, doubled.
inline const char* GlyphRows(char c) {
  switch (c) {
    case 'A': return "01110100011000111111100011000110001";
    case 'C': return "01110100011000010000100001000101110";
    case 'E': return "11111100001000011110100001000011111";
    case 'I': return "01110001000010000100001000010001110";
    case 'K': return "10001100101010011000101001001010001";
    case 'L': return "10000100001000010000100001000011111";
    case 'N': return "10001110011010110011100011000110001";
    case 'O': return "01110100011000110001100011000101110";
    case 'P': return "11110100011000111110100001000010000";
    case 'R': return "11110100011000111110101001001010001";
    default: return nullptr;
  }
}

inline void DrawLabel(SamplePicture& p, const std::string& label, uint32_t rgb) {
  constexpr uint32_t kScale = 2, kAdvance = 6 * kScale;
  const uint32_t width = uint32_t(label.size()) * kAdvance - kScale;
  if (label.empty() || width > p.width || 7 * kScale > p.height) return;
  const uint32_t left = (p.width - width) / 2, top = (p.height - 7 * kScale) / 2;
  for (size_t i = 0; i < label.size(); ++i) {
    const char* rows = GlyphRows(label[i]);
    if (!rows) continue;
    for (uint32_t y = 0; y < 7 * kScale; ++y)
      for (uint32_t x = 0; x < 5 * kScale; ++x)
        if (rows[(y / kScale) * 5 + x / kScale] == '1')
          p.argb[size_t(top + y) * p.width + left + uint32_t(i) * kAdvance + x] = 0xFF000000 | rgb;
  }
}

// A bar: the frame (empty) or the fill (full).
inline SamplePicture Bar(const std::string& name, uint32_t w, uint32_t h, bool fill) {
  SamplePicture p{name, w, h, std::vector<uint32_t>(size_t(w) * h), false};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      bool edge = y < 12 || y >= h - 12 || x < 10 || x >= w - 10;
      uint32_t colour = fill ? Argb(255, 40 + 150 * x / w, 150, 230) : Argb(255, 50, 50, 56);
      if (edge) colour = fill ? 0 : Argb(120, 90, 90, 96);
      p.argb[size_t(y) * w + x] = colour;
    }
  return p;
}

/// Every picture of the set, by its file name.
inline std::vector<SamplePicture> SampleSkinPictures() {
  std::vector<SamplePicture> set;
  set.push_back(Background("pref_backgnd.png", 450, 280, 30));
  set.push_back(Background("main_backgnd.png", 530, 400, 12));
  set.push_back(Background("main_backgnd_patchnote.png", 530, 420, 40));
  const char* states[] = {"_off", "_over", "_down", "_disabled"};
  struct Kind { const char* stem; uint32_t w, h; unsigned r, g, b; const char* label; } kinds[] = {
      {"btn_ok", 111, 33, 30, 110, 40, "OK"}, {"btn_cancel", 111, 33, 120, 40, 40, "CANCEL"},
      {"btn_repair", 111, 33, 40, 70, 130, "REPAIR"},
      {"btn_window_close", 21, 19, 140, 50, 50, ""}, {"btn_window_minimum", 21, 19, 70, 70, 80, ""},
  };
  for (const Kind& k : kinds)
    for (int s = 0; s < 4; ++s) {
      if (s == 3 && std::string(k.stem).rfind("btn_window", 0) == 0) continue;  // the caption buttons have none
      SamplePicture p = Button(std::string(k.stem) + states[s] + ".png", k.w, k.h, k.r, k.g, k.b, s == 3 ? -1 : s);
      if (s == 3)
        for (uint32_t& c : p.argb) c = (c & 0xFF000000) | 0x505050;
      DrawLabel(p, k.label, s == 3 ? 0x9A9A9A : 0xFFFFFF);
      set.push_back(std::move(p));
    }
  set.push_back(Bar("progressbar.png", 511, 40, true));
  set.push_back(Bar("progressbar_empty.png", 511, 40, false));
  return set;
}

inline std::vector<uint8_t> EncodeSamplePicture(const SamplePicture& p) {
  if (!p.opaque) return BuildRgbaPng(p.width, p.height, p.argb);
  std::vector<uint32_t> rgb(p.argb.size());
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = p.argb[i] & 0xFFFFFF;
  return BuildRgbPng(p.width, p.height, rgb);
}

}  // namespace SkinTest
