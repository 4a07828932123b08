// The page runtime's picture decoders over libjpeg and libmng, in plain
// types: the unit behind them includes the libraries' headers and nothing
// of the platform (see PictureCodecs.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Pages {

/// RGB pixels (width x height x 3, rows top-down) of a JPEG, allocated with
/// malloc; null for a damaged, truncated or oversized picture, which never
/// waits for more data or ends the process.
uint8_t* DecodeJpegRgb(const uint8_t* data, size_t size, int32_t* width, int32_t* height);
/// The first frame of a PNG or MNG as a 32-bit canvas (alpha, blue, green,
/// red bytes, premultiplied), allocated with malloc and zero where nothing
/// was drawn; null without a usable header.
uint8_t* DecodeMngFirstFrame(const uint8_t* data, size_t size, int32_t* width, int32_t* height);

}  // namespace Pages
