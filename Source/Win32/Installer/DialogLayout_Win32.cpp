// The dialog anchor layout's Windows half (see DialogLayout.h).
#include "DialogLayout.h"

#include <algorithm>

namespace DialogLayout {

namespace {

// Keeps the controls of a resizable dialog in place by measuring them once and placing them again
// on each size change. CaptureDialogLayout must run first, since LayoutDialogControls works from
// what was stored in the anchor table. ReferenceBox serves both, in screen coordinates for
// measuring and in client coordinates for moving.
Box BoxOf(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }

/// The reference's rectangle in screen coordinates (capture) or in the
/// dialog's client coordinates (layout).
bool ReferenceBox(HWND dialog, uint16_t reference, bool screen, Box& box) {
  RECT r{};
  // Reference 0 means the dialog's own client area; other values are control ids.
  if (reference == 0) {
    GetClientRect(dialog, &r);
    // The RECT is passed as two points, so both corners are converted in one call. GetClientRect
    // starts at 0,0 and would not match the control's screen rectangle without this.
    if (screen) MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&r), 2);
  } else {
    HWND control = GetDlgItem(dialog, reference);
    if (!control) return false;
    GetWindowRect(control, &r);
    if (!screen) MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
  }
  box = BoxOf(r);
  return true;
}

}  // namespace

void CaptureDialogLayout(HWND dialog, DialogAnchor* anchors, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    DialogAnchor& anchor = anchors[i];
    HWND control = GetDlgItem(dialog, anchor.control);
    Box reference;
    if (!control || !ReferenceBox(dialog, anchor.reference, true, reference)) continue;
    RECT r{};
    GetWindowRect(control, &r);
    CaptureAnchor(anchor, reference, BoxOf(r));
  }
}

void LayoutDialogControls(HWND dialog, DialogAnchor* anchors, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const DialogAnchor& anchor = anchors[i];
    HWND control = GetDlgItem(dialog, anchor.control);
    Box reference;
    if (!control || !ReferenceBox(dialog, anchor.reference, false, reference)) continue;
    RECT r{};
    GetWindowRect(control, &r);
    // MoveWindow takes a child's position in its parent's client coordinates, so the screen
    // rectangle is converted before it is compared.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    const Box current = BoxOf(r);
    const Box placed = PlaceAnchor(anchor, reference);
    if (placed == current) continue;
    MoveWindow(control, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top, FALSE);
    // MoveWindow was told not to repaint, so the old and new places are invalidated together: a
    // move from 10..110 to 60..160 redraws 10..160.
    RECT both{std::min(current.left, placed.left), std::min(current.top, placed.top),
              std::max(current.right, placed.right), std::max(current.bottom, placed.bottom)};
    InvalidateRect(dialog, &both, TRUE);
  }
}

void HandleDialogLayoutMessage(const LayoutMessage& m) {
  switch (m.message) {
    case WM_INITDIALOG:
      CaptureDialogLayout(m.dialog, m.anchors, m.count);
      break;
    case WM_SIZE:
      LayoutDialogControls(m.dialog, m.anchors, m.count);
      break;
    case WM_GETMINMAXINFO: {
      MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(m.lParam);
      if (!info) break;
      const int32_t allowance = GetSystemMetrics(SM_CYFRAME) + GetSystemMetrics(SM_CYSIZE);
      // Windows fills in its own limits before it sends the message; they go in as the starting
      // point, and the results are written back to the same structure.
      const TrackingLimits proposed{info->ptMinTrackSize.x, info->ptMinTrackSize.y, info->ptMaxTrackSize.x,
                                    info->ptMaxTrackSize.y};
      const TrackingLimits limits = LimitTracking(proposed, info->ptMaxSize.x, info->ptMaxSize.y,
                                                  TrackingLimits{m.minWidth, m.minHeight, m.maxWidth, m.maxHeight},
                                                  allowance);
      info->ptMinTrackSize.x = limits.minWidth;
      info->ptMinTrackSize.y = limits.minHeight;
      info->ptMaxTrackSize.x = limits.maxWidth;
      info->ptMaxTrackSize.y = limits.maxHeight;
      break;
    }
    default:
      break;
  }
}

}  // namespace DialogLayout
