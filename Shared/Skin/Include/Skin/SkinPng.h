// PNG decoding of skin pictures (libpng): 8 bits per sample in blue, green,
// red (and alpha) order, top-down rows, the colour channels of a picture with
// alpha premultiplied by it. The destination is the caller's (a DIB section on
// Windows, a memory bitmap in the tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessaril::Skin {

/// Receives the decoded rows.
class SkinPngTarget {
 public:
  virtual ~SkinPngTarget() = default;
  /// Storage for height rows of `stride` bytes (width × channels rounded up
  /// to 4); channels is 3 or 4. Null when it cannot be made.
  virtual uint8_t* Allocate(uint32_t width, uint32_t height, uint32_t channels, uint32_t stride) = 0;
  /// Gives back what Allocate made: the decode failed after it.
  virtual void Discard() = 0;
};

/// The largest width and height accepted: a larger picture is refused before
/// anything is allocated for it.
constexpr uint32_t kMaxSkinPngSide = 16384;

/// Decodes the PNG bytes into the target. False with the reason in *error
/// (libpng's own message, or "not a PNG file.", "unsupported PNG format.",
/// "DIB creation failed.", "PNG loading failed : out of memory"), the target's
/// storage discarded.
[[nodiscard]] bool DecodeSkinPng(const uint8_t* bytes, size_t size, SkinPngTarget& target, std::string* error);

}  // namespace Tessaril::Skin
