// The arithmetic of the skinned controls (see SkinGeometry.h).
#include "Skin/SkinGeometry.h"

#include <algorithm>

namespace Tessaril::Skin {

int32_t SkinMulDiv(int32_t a, int32_t b, int32_t c) {
  if (c == 0) return -1;
  int64_t product = int64_t(a) * b;
  // Half the divisor is added to the magnitude and the sign put back afterwards, which rounds
  // halves away from zero on both sides: -7 × 1 / 2 gives (7 + 1) / 2 = 4, hence -4.
  int64_t half = (c < 0 ? -int64_t(c) : int64_t(c)) / 2;
  bool negative = (product < 0) != (c < 0);
  int64_t magnitude = (product < 0 ? -product : product) + half;
  int64_t result = magnitude / (c < 0 ? -int64_t(c) : int64_t(c));
  result = negative ? -result : result;
  // A result that does not fit in 32 bits also gives -1, so a caller cannot tell it from a true
  // -1.
  if (result > INT32_MAX || result < INT32_MIN) return -1;
  return int32_t(result);
}

void ScrollBarGeometry::Layout(const SkinRect& client, int32_t arrowHeight, int32_t min, int32_t max, int32_t pos,
                               int32_t pageSize) {
  client_ = client;
  minimum = min, maximum = max, page = pageSize;
  // The inner max keeps the bounds in order for clamp when max is below min; the position is then
  // min.
  position = std::clamp(pos, min, std::max(min, max));
  upArrow = {client.left + 1, client.top + 1, client.right - 1, client.top + arrowHeight};
  downArrow = {client.left + 1, client.bottom - arrowHeight, client.right - 1, client.bottom - 1};
  trackTop = upArrow.bottom;
  trackBottom = downArrow.top;
  const int32_t length = trackBottom - trackTop;
  const int32_t range = maximum - minimum;
  int32_t top = trackTop;
  // Without a page, or with one that covers the range, the thumb fills the whole track.
  thumbHeight = length;
  // A positive page below the range also proves that both divisors below are above zero. For a
  // track of 100, a range of 0 to 200, page 50 and position 75, the thumb is 25 high and sits 75 ×
  // 75 / 150 = 37 below the track's top.
  if (page > 0 && range != 0 && page < range) {
    // 64-bit products: a large range must not overflow before the division.
    thumbHeight = int32_t(int64_t(page) * length / range);
    // The last page starts at maximum - page, so later positions draw the thumb at the bottom
    // while the position field keeps its value.
    top = trackTop + int32_t(int64_t(length - thumbHeight) * (std::min(position, maximum - page) - minimum) /
                             (maximum - page - minimum));
  }
  PlaceThumb(top);
}

// Uses the client, track and thumb height that Layout stored, so Layout must have run. The
// position field is not changed. An area without height becomes the empty rectangle, which
// contains no point.
void ScrollBarGeometry::PlaceThumb(int32_t top) {
  const int32_t l = client_.left + 1, r = client_.right - 1;
  thumb = {l, top, r, top + thumbHeight};
  pageUp = trackTop < top ? SkinRect{l, trackTop, r, top} : SkinRect{};
  pageDown = top + thumbHeight < trackBottom ? SkinRect{l, top + thumbHeight, r, trackBottom} : SkinRect{};
}

int32_t ScrollBarGeometry::PositionFromThumbTop(int32_t top) const {
  const int32_t free = trackBottom - trackTop - thumbHeight;
  if (free == 0) return 0;
  const int32_t range = maximum - minimum;
  // The inverse of the placing in Layout, over the same span. Both divisions truncate, so a round
  // trip can lose a step: the offset of 37 from position 75 gives 37 × 150 / 75 = 74.
  const int32_t r = (page > 0 && page < range) ? range - page : range;
  return minimum + int32_t(int64_t(top - trackTop) * r / free);
}

// Computes the top only; PlaceThumb applies it. The inner max keeps the clamp's bounds in order if
// the thumb is taller than the track. dy counts from the start of the drag, not from the last
// move.
int32_t ScrollBarGeometry::DraggedThumbTop(int32_t startTop, int32_t dy) const {
  return std::clamp(startTop + dy, trackTop, std::max(trackTop, trackBottom - thumbHeight));
}

ScrollPart ScrollBarGeometry::HitTest(int32_t x, int32_t y) const {
  if (upArrow.Contains(x, y)) return kScrollUpArrow;
  if (downArrow.Contains(x, y)) return kScrollDownArrow;
  if (thumb.Contains(x, y)) return kScrollThumb;
  if (pageUp.Contains(x, y)) return kScrollPageUp;
  if (pageDown.Contains(x, y)) return kScrollPageDown;
  return kScrollNone;
}

// The position is not clamped, so one outside the range gives an edge outside the fill. A fill 200
// wide from x 10 at position 1 of 0 to 3 ends at 10 + 66 = 76.
int32_t ProgressFillEdge(const SkinRect& fill, int32_t minimum, int32_t maximum, int32_t position) {
  if (maximum == minimum) return fill.left;
  return fill.left + int32_t(int64_t(fill.Width()) * (int64_t(position) - minimum) / (int64_t(maximum) - minimum));
}

void ButtonCornerPolygon(int32_t w, int32_t h, int32_t n, SkinPoint p[8]) {
  // Runs clockwise from the left edge. For 40 × 20 and n = 3: (0,3), (3,0), (37,0), (40,3),
  // (40,16), (37,19), (3,19), (0,16).
  p[0] = {0, n}, p[1] = {n, 0}, p[2] = {w - n, 0}, p[3] = {w, n};
  p[4] = {w, h - n - 1}, p[5] = {w - n, h - 1}, p[6] = {n, h - 1}, p[7] = {0, h - n - 1};
}

void RoundedTopPolygon(int32_t w, int32_t h, SkinPoint p[kRoundedTopPoints]) {
  // The last point repeats the first, closing the outline.
  const SkinPoint points[kRoundedTopPoints] = {
      {0, 5},     {1, 4},     {1, 3},     {2, 2},     {3, 1},     {4, 1}, {5, 0}, {w - 6, 0}, {w - 5, 1},
      {w - 4, 1}, {w - 3, 2}, {w - 1, 3}, {w - 1, 4}, {w, 5},     {w, h}, {0, h}, {0, 5}};
  std::copy(points, points + kRoundedTopPoints, p);
}

SkinPoint CloseButtonPosition(const SkinRect& client) { return {client.right - 27, client.top + 4}; }
SkinPoint MinimizeButtonPosition(const SkinRect& client) { return {client.right - 50, client.top + 4}; }

SkinRect CaptionTextRect(int32_t clientWidth, bool hasTitleIcon) {
  return hasTitleIcon ? SkinRect{30, 5, clientWidth + 30, 27} : SkinRect{10, 5, clientWidth + 10, 27};
}

int32_t CaptionFontHeight(int32_t guiFontHeight, int32_t dotsPerInch) {
  // Font heights are negative when they mean character height, hence the two sign changes. At 96
  // dots per inch, -13 is 9.75, rounded to 10 points; 11 points are 14.67 pixels, giving -15.
  int32_t points = -SkinMulDiv(guiFontHeight, 72, dotsPerInch);
  return -SkinMulDiv(points + 1, dotsPerInch, 72);
}

uint32_t StaticTextFormat(uint32_t extra, uint32_t style) {
  uint32_t format = extra | kDtNoPrefix | kDtWordBreak;
  if (style & 0x1) format |= kDtCenter;
  if (style & 0x2) format |= kDtRight;
  // The order of these steps matters, as later ones undo earlier ones. Either bit of 0xC000 first
  // selects the word ellipsis; a bit of 0xC then removes all ellipses and the word break; 0x8000
  // last adds the path ellipsis, so it survives even beside 0xC.
  if (style & 0xC000) format = (format & ~(kDtEndEllipsis | kDtPathEllipsis)) | kDtWordEllipsis;
  if (style & 0xC)
    format = (format & ~(kDtWordEllipsis | kDtEndEllipsis | kDtPathEllipsis | kDtWordBreak)) | kDtSingleLine;
  if (style & 0x8000) format |= kDtPathEllipsis | kDtSingleLine;
  return format;
}

int32_t StaticTextOffset(uint32_t format, int32_t clientHeight, int32_t textHeight) {
  if (format & (kDtEndEllipsis | kDtPathEllipsis | kDtWordEllipsis)) return 0;
  // Text taller than the client gives a negative offset and moves up: heights 10 and 15 give -2.
  if (format & kDtVCenter) return (clientHeight - textHeight) / 2;
  if (format & kDtBottom) return clientHeight - textHeight;
  return 0;
}

}  // namespace Tessaril::Skin
