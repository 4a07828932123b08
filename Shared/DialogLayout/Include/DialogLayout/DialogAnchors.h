// The dialog anchor layout's arithmetic: how a resizable dialog's controls
// keep their margins and sizes, and which parts take up a change of the
// reference rectangle. Platform-neutral, so that the arithmetic is tested
// natively; the Windows messages around it are the Windows program's
// (Source/Win32/Installer/DialogLayout_Win32.cpp).
#pragma once

#include <cstdint>

namespace DialogLayout {

/// Which parts of a control take a share of a change of its reference.
enum StretchFlags : uint16_t {
  kStretchWidth = 0x01,
  kStretchHeight = 0x02,
  kStretchTop = 0x04,
  kStretchLeft = 0x08,
  kStretchBottom = 0x10,
  kStretchRight = 0x20,
};

/// One control of a dialog's table: the first three words come from the
/// table, the rest are measured when the dialog opens.
struct DialogAnchor {
  uint16_t control;    // control identifier
  uint16_t reference;  // reference control identifier; 0: the dialog's client area
  uint16_t flags;      // StretchFlags (low byte)
  uint16_t leftMargin;
  uint16_t width;
  uint16_t rightMargin;
  uint16_t topMargin;
  uint16_t height;
  uint16_t bottomMargin;
};

/// Edges in pixels, right and bottom exclusive (a Windows RECT's meaning).
struct Box {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;
  bool operator==(const Box& other) const {
    return left == other.left && top == other.top && right == other.right && bottom == other.bottom;
  }
  bool operator!=(const Box& other) const { return !(*this == other); }
};

/// Stores the six distances and sizes of the control against the reference
/// (both in one coordinate space), each truncated to 16 bits.
void CaptureAnchor(DialogAnchor& anchor, const Box& reference, const Box& control);

/// The control's place in the reference's coordinates for the reference's
/// current rectangle: the flagged parts share the change in proportion to
/// their captured sizes (single precision, truncated). When every flagged
/// part of a direction is 0 pixels the change is not shared there, so the
/// parts keep their captured sizes.
Box PlaceAnchor(const DialogAnchor& anchor, const Box& reference);

/// The minimum and maximum tracking sizes of a dialog, as Windows asks for
/// them; only the heights get the frame and caption allowance.
struct TrackingLimits {
  int32_t minWidth;
  int32_t minHeight;
  int32_t maxWidth;
  int32_t maxHeight;
};

/// Applies the dialog's limits to what Windows proposes: the minimums grow
/// to the dialog's, the maximums shrink to the dialog's but never past the
/// maximised size; `allowance` is the frame plus caption height. Sums are
/// clamped to 2147483647, so INT32_MAX means no maximum.
TrackingLimits LimitTracking(const TrackingLimits& proposed, int32_t maximisedWidth, int32_t maximisedHeight,
                             const TrackingLimits& dialog, int32_t allowance);

}  // namespace DialogLayout
