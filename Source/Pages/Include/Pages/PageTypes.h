// The page runtime's plain types: rectangles and points of the page, the
// 32-bit surface a front end hands the runtime to draw into, and the clock
// it reads time from. Nothing here knows a window or a platform, so the
// runtime's tests draw into memory and move time by hand.
#pragma once

#include <cstdint>

namespace Pages {

/// Pictures above this many pixels (either side, or in total) are refused
/// before anything is allocated: page pictures are window-sized.
constexpr int32_t kMaxPictureSide = 16384;
constexpr int64_t kMaxPicturePixels = int64_t(8192) * 8192;

/// A point of the page in pixels.
struct Point {
  int32_t x = 0;
  int32_t y = 0;

  bool operator==(const Point& o) const { return x == o.x && y == o.y; }
  bool operator!=(const Point& o) const { return !(*this == o); }
};

/// Four signed 32-bit integers in the order top, left, bottom, right;
/// bottom and right exclusive. Empty when top >= bottom or left >= right.
struct Rect {
  int32_t top = 0;
  int32_t left = 0;
  int32_t bottom = 0;
  int32_t right = 0;

  bool IsEmpty() const { return top >= bottom || left >= right; }
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool operator==(const Rect& o) const {
    return top == o.top && left == o.left && bottom == o.bottom && right == o.right;
  }
  bool operator!=(const Rect& o) const { return !(*this == o); }
};

/// Largest top and left, smallest bottom and right; emptiness not looked at.
Rect IntersectRects(const Rect& a, const Rect& b);
/// Smallest top and left, largest bottom and right; emptiness not looked at.
Rect UnionRects(const Rect& a, const Rect& b);
/// (bottom - top) x (right - left) in 64 bits, 0 when empty.
int64_t RectArea(const Rect& r);

/// A 32-bit top-down surface: each pixel a word blue | green << 8 | red << 16
/// whose top byte is not opacity (the drawing writes 0 there).
struct Surface {
  uint8_t* pixels = nullptr;  // the top row
  int32_t stride = 0;         // bytes from one row to the next
  int32_t width = 0;
  int32_t height = 0;

  uint32_t* Row(int32_t y) const { return reinterpret_cast<uint32_t*>(pixels + int64_t(y) * stride); }
};

/// The runtime's millisecond clock (32 bits, wrapping). The front end
/// installs the system's; tests install one they move by hand.
class PageClock {
 public:
  virtual ~PageClock() = default;
  virtual uint32_t NowMilliseconds() = 0;
};

/// The clock in force; the system's tick clock until another is installed.
PageClock& GetPageClock();
/// Installs a clock (null: the system's again). The caller keeps it alive.
void SetPageClock(PageClock* clock);
/// GetPageClock().NowMilliseconds().
uint32_t PageNow();

}  // namespace Pages
