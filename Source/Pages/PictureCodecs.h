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
struct MngState;

/// A PNG or MNG kept open in libmng for its animation: Update draws the
/// frames whose time the page clock has reached into the canvas (alpha,
/// blue, green, red bytes, premultiplied; zero where nothing was drawn).
class MngAnimation {
 public:
  /// Reads the whole stream (the bytes are not needed afterwards); null
  /// without a usable header. A stream that fails after its header gives an
  /// animation that never draws.
  static MngAnimation* Create(const uint8_t* data, size_t size);
  ~MngAnimation();
  MngAnimation(const MngAnimation&) = delete;
  MngAnimation& operator=(const MngAnimation&) = delete;

  int32_t Width() const;
  int32_t Height() const;
  uint8_t* Canvas() const;
  /// False when libmng could not be started at all.
  bool HasHandle() const;
  /// Draws the frames due now; true when the canvas changed.
  bool Update();
  /// Back to the first frame (a still picture stays as it is).
  void Restart();

 private:
  explicit MngAnimation(MngState* state) : state_(state) {}
  MngState* state_;
};

}  // namespace Pages
