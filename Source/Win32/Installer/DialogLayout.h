// The Windows messages of the dialog anchor layout: a resizable dialog's
// procedure hands every message here, and its table of anchors keeps the
// controls' margins and sizes (the arithmetic is DialogAnchors.h's).
#pragma once

#include <windows.h>

#include <cstdint>

#include "DialogLayout/DialogAnchors.h"

struct DialogLayoutMessage {
  HWND dialog;
  UINT message;
  WPARAM wParam;  // not read
  LPARAM lParam;
  int32_t minWidth;
  int32_t minHeight;
  int32_t maxWidth;  // INT32_MAX: no maximum
  int32_t maxHeight;
  DialogLayout::DialogAnchor* anchors;
  uint32_t count;
};

/// WM_INITDIALOG captures the table, WM_SIZE lays the controls out,
/// WM_GETMINMAXINFO applies the size limits; other messages do nothing.
void HandleDialogLayoutMessage(const DialogLayoutMessage& message);

/// Measures each anchor's control against its reference, in screen
/// coordinates; a control or reference the dialog lacks keeps its words.
void CaptureDialogLayout(HWND dialog, DialogLayout::DialogAnchor* anchors, uint32_t count);
/// Moves each control that the current reference rectangles place elsewhere,
/// in table order (a control moved earlier is the reference of later ones).
void LayoutDialogControls(HWND dialog, DialogLayout::DialogAnchor* anchors, uint32_t count);
