// The arithmetic of the skinned controls, kept apart from GDI so that it is
// the same on every build: the scroll bar's parts, the progress bar's fill
// edge, the window shapes, the caption's places and the static's text format.
#pragma once

#include <cstdint>

namespace Tessaril::Skin {

struct SkinRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t Width() const { return right - left; }
  int32_t Height() const { return bottom - top; }
  bool IsEmpty() const { return right <= left || bottom <= top; }
  bool Contains(int32_t x, int32_t y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const SkinRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

struct SkinPoint {
  int32_t x = 0, y = 0;
  bool operator==(const SkinPoint& o) const { return x == o.x && y == o.y; }
};

/// GDI's MulDiv: a × b / c rounded half away from zero in 64 bits; -1 when c is 0.
int32_t SkinMulDiv(int32_t a, int32_t b, int32_t c);

// ---- Scroll bar ----

/// The scroll bar's hit-test parts.
enum ScrollPart : int32_t {
  kScrollNone = 0, kScrollUpArrow = 1, kScrollDownArrow = 2, kScrollThumb = 3, kScrollPageUp = 4,
  kScrollPageDown = 5,
};

/// The scroll bar's parts for a client rectangle, an arrow height, a range, a
/// position (clamped into the range) and a page size (0 or less: no page).
struct ScrollBarGeometry {
  int32_t minimum = 0, maximum = 0, position = 0, page = -1;
  SkinRect upArrow, downArrow, pageUp, pageDown, thumb;
  int32_t trackTop = 0;     // U: the up arrow's bottom
  int32_t trackBottom = 0;  // D: the down arrow's top
  int32_t thumbHeight = 0;  // T

  void Layout(const SkinRect& client, int32_t arrowHeight, int32_t minimum, int32_t maximum, int32_t position,
              int32_t page);
  /// Rebuilds the thumb and page areas for a thumb at `top` (the drag's).
  void PlaceThumb(int32_t top);
  /// The position a thumb at `top` stands for.
  int32_t PositionFromThumbTop(int32_t top) const;
  /// The thumb top a drag of dy from a thumb at `startTop` gives, kept on the track.
  int32_t DraggedThumbTop(int32_t startTop, int32_t dy) const;
  ScrollPart HitTest(int32_t x, int32_t y) const;

 private:
  SkinRect client_;
};

// ---- Progress bar ----

/// The x up to which the fill shows: fill left + fill width × (position −
/// minimum) / (maximum − minimum), truncating; the fill's left for an empty range.
int32_t ProgressFillEdge(const SkinRect& fill, int32_t minimum, int32_t maximum, int32_t position);

// ---- Window shapes ----

/// The octagon of a button of w × h whose corners are cut by n pixels.
void ButtonCornerPolygon(int32_t w, int32_t h, int32_t n, SkinPoint points[8]);
/// The dialog's shape over a background of W × H: rounded top corners,
/// square bottom corners.
constexpr int kRoundedTopPoints = 17;
void RoundedTopPolygon(int32_t w, int32_t h, SkinPoint points[kRoundedTopPoints]);

// ---- Caption ----

/// The caption band's height: a press in it drags the window.
constexpr int32_t kCaptionBandHeight = 27;
/// Where the Close and Minimize caption buttons go (their top-left corners).
SkinPoint CloseButtonPosition(const SkinRect& client);
SkinPoint MinimizeButtonPosition(const SkinRect& client);
/// The rectangle the caption text is drawn in.
SkinRect CaptionTextRect(int32_t clientWidth, bool hasTitleIcon);
/// The caption font's height from the stock GUI font's: one point larger at
/// the given vertical dots per inch.
int32_t CaptionFontHeight(int32_t guiFontHeight, int32_t dotsPerInch);

// ---- Static text ----

// DrawText's format bits (the values are Windows' own).
constexpr uint32_t kDtCenter = 0x1, kDtRight = 0x2, kDtVCenter = 0x4, kDtBottom = 0x8, kDtWordBreak = 0x10,
                   kDtSingleLine = 0x20, kDtNoPrefix = 0x800, kDtPathEllipsis = 0x4000, kDtEndEllipsis = 0x8000,
                   kDtWordEllipsis = 0x40000;

/// The static's DrawText format from its extra format and its window style.
uint32_t StaticTextFormat(uint32_t extraFormat, uint32_t style);
/// How far the text moves down in a client of the height for a text of the
/// measured height: only a format without an ellipsis that asks for
/// vertical centring or the bottom.
int32_t StaticTextOffset(uint32_t format, int32_t clientHeight, int32_t textHeight);

}  // namespace Tessaril::Skin
