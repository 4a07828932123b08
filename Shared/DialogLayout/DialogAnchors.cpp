// The dialog anchor layout's arithmetic (see DialogAnchors.h).
#include "DialogLayout/DialogAnchors.h"

#include <algorithm>
#include <cstdint>

namespace DialogLayout {

namespace {

/// One direction: the captured leading margin, size and trailing margin,
/// and whether each takes a share.
struct Span {
  // The captured values are 16-bit, and a float holds each of them exactly.
  float lead;
  float size;
  float trail;
  bool leadStretches;
  bool sizeStretches;
  bool trailStretches;
};

/// The new leading margin and size for the reference's extent.
void Share(const Span& span, int32_t extent, float& lead, float& size) {
  // The captured values are set first, so that the early return below leaves a usable result.
  lead = span.lead;
  size = span.size;
  // The change of the reference since the capture, negative when it has shrunk.
  const float spare = float(extent) - span.lead - span.size - span.trail;
  const float sum = (span.sizeStretches ? span.size : 0.0f) + (span.trailStretches ? span.trail : 0.0f) +
                    (span.leadStretches ? span.lead : 0.0f);
  // Nothing to share in: every flagged part is 0 pixels (or none is flagged).
  if (sum <= 0.0f) return;
  // A control with margins 20 and 80 and width 100 in a reference grown from 200 to 260 has 60 to
  // spare. With width and right flagged the sum is 180, so the width gains 100 / 180 * 60 and
  // becomes 133.3. The trailing margin's share is not computed: it is what remains.
  if (span.leadStretches) lead += span.lead / sum * spare;
  if (span.sizeStretches) size += span.size / sum * spare;
}

int32_t ClampedSum(int32_t a, int32_t b) {
  // Added in 64 bits, since INT32_MAX plus an allowance would overflow 32; such a sum comes back
  // as INT32_MAX.
  const int64_t sum = int64_t(a) + int64_t(b);
  return sum > INT32_MAX ? INT32_MAX : int32_t(sum);
}

}  // namespace

void CaptureAnchor(DialogAnchor& anchor, const Box& reference, const Box& control) {
  // The fields are unsigned 16-bit, so the distances are kept exactly only while the control lies
  // inside the reference and none exceeds 65535.
  anchor.leftMargin = uint16_t(control.left - reference.left);
  anchor.width = uint16_t(control.right - control.left);
  anchor.rightMargin = uint16_t(reference.right - control.right);
  anchor.topMargin = uint16_t(control.top - reference.top);
  anchor.height = uint16_t(control.bottom - control.top);
  anchor.bottomMargin = uint16_t(reference.bottom - control.bottom);
}

// Runs Share once for each direction with the margins and sizes from CaptureAnchor, then moves the
// result by the reference's origin.
Box PlaceAnchor(const DialogAnchor& anchor, const Box& reference) {
  const uint16_t flags = anchor.flags & 0xFF;
  float left = 0, width = 0, top = 0, height = 0;
  Share(Span{float(anchor.leftMargin), float(anchor.width), float(anchor.rightMargin), (flags & kStretchLeft) != 0,
             (flags & kStretchWidth) != 0, (flags & kStretchRight) != 0},
        reference.right - reference.left, left, width);
  Share(Span{float(anchor.topMargin), float(anchor.height), float(anchor.bottomMargin), (flags & kStretchTop) != 0,
             (flags & kStretchHeight) != 0, (flags & kStretchBottom) != 0},
        reference.bottom - reference.top, top, height);
  Box placed;
  // Margin and size are truncated separately: 20.7 and 133.9 give a left of 20 and a right of 153,
  // not 154.
  placed.left = reference.left + int32_t(left);
  placed.right = placed.left + int32_t(width);
  placed.top = reference.top + int32_t(top);
  placed.bottom = placed.top + int32_t(height);
  return placed;
}

TrackingLimits LimitTracking(const TrackingLimits& proposed, int32_t maximisedWidth, int32_t maximisedHeight,
                             const TrackingLimits& dialog, int32_t allowance) {
  TrackingLimits result;
  result.minWidth = std::max(proposed.minWidth, dialog.minWidth);
  // With an allowance of 30, a dialog minimum of 300 and a proposal of 200, the result is 330.
  result.minHeight = std::max(proposed.minHeight, ClampedSum(allowance, dialog.minHeight));
  result.maxWidth = std::min(dialog.maxWidth, maximisedWidth);
  result.maxHeight = std::min(ClampedSum(allowance, dialog.maxHeight), maximisedHeight);
  return result;
}

}  // namespace DialogLayout
