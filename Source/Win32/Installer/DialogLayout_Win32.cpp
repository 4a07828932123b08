// The dialog anchor layout's Windows messages (see DialogLayout.h).
#include "DialogLayout.h"

using DialogLayout::Box;
using DialogLayout::DialogAnchor;

namespace {

Box ToBox(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }

/// The reference rectangle in screen coordinates (client coordinates when
/// `client`): the reference control's window rectangle, or the dialog's
/// client area for identifier 0. False when the control does not exist.
bool ReferenceRect(HWND dialog, uint16_t reference, bool client, RECT& out) {
  if (reference == 0) {
    if (!GetClientRect(dialog, &out)) return false;
    if (!client) MapWindowPoints(dialog, nullptr, reinterpret_cast<POINT*>(&out), 2);
    return true;
  }
  HWND control = GetDlgItem(dialog, reference);
  if (!control || !GetWindowRect(control, &out)) return false;
  if (client) MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&out), 2);
  return true;
}

}  // namespace

void CaptureDialogLayout(HWND dialog, DialogAnchor* anchors, uint32_t count) {
  if (!dialog || !anchors) return;
  for (uint32_t i = 0; i < count; ++i) {
    RECT reference, control;
    HWND item = GetDlgItem(dialog, anchors[i].control);
    if (!item || !ReferenceRect(dialog, anchors[i].reference, false, reference) || !GetWindowRect(item, &control))
      continue;
    DialogLayout::CaptureAnchor(anchors[i], ToBox(reference), ToBox(control));
  }
}

void LayoutDialogControls(HWND dialog, DialogAnchor* anchors, uint32_t count) {
  if (!dialog || !anchors) return;
  for (uint32_t i = 0; i < count; ++i) {
    RECT reference, current;
    HWND item = GetDlgItem(dialog, anchors[i].control);
    if (!item || !ReferenceRect(dialog, anchors[i].reference, true, reference) || !GetWindowRect(item, &current))
      continue;
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&current), 2);
    const Box placed = DialogLayout::PlaceAnchor(anchors[i], ToBox(reference));
    if (placed == ToBox(current)) continue;
    MoveWindow(item, placed.left, placed.top, placed.right - placed.left, placed.bottom - placed.top, FALSE);
    RECT moved{placed.left, placed.top, placed.right, placed.bottom}, both;
    UnionRect(&both, &current, &moved);
    InvalidateRect(dialog, &both, TRUE);
  }
}

void HandleDialogLayoutMessage(const DialogLayoutMessage& m) {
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
      const DialogLayout::TrackingLimits proposed{info->ptMinTrackSize.x, info->ptMinTrackSize.y,
                                                  info->ptMaxTrackSize.x, info->ptMaxTrackSize.y};
      const DialogLayout::TrackingLimits limits = DialogLayout::LimitTracking(
          proposed, info->ptMaxSize.x, info->ptMaxSize.y,
          DialogLayout::TrackingLimits{m.minWidth, m.minHeight, m.maxWidth, m.maxHeight}, allowance);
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
