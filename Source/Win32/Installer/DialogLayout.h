// The dialog anchor layout's Windows half: the resizable dialogs hand it
// every message, and it measures the controls on WM_INITDIALOG, moves and
// stretches them on WM_SIZE and keeps the dialog's size limits on
// WM_GETMINMAXINFO (the arithmetic is DialogAnchors.h's).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "DialogAnchors.h"

namespace DialogLayout {

/// One message for the layout, with the dialog's limits (pixels; INT32_MAX
/// for no maximum) and its table of anchors, in the order they are placed
/// (a reference control before the controls that follow it).
struct LayoutMessage {
  HWND dialog;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  int32_t minWidth;
  int32_t minHeight;
  int32_t maxWidth;
  int32_t maxHeight;
  DialogAnchor* anchors;
  size_t count;
};

void HandleDialogLayoutMessage(const LayoutMessage& message);
void CaptureDialogLayout(HWND dialog, DialogAnchor* anchors, size_t count);
void LayoutDialogControls(HWND dialog, DialogAnchor* anchors, size_t count);

}  // namespace DialogLayout
