// The front end's small Windows helpers: UTF-16 strings as Windows takes
// them, and the dialog helpers every window and dialog uses.
#pragma once

#include <windows.h>

#include "Engine/StringHelpers.h"

inline const WCHAR* Wide(const WideString& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }

/// Moves the window (no resize) to the middle of the parent's window
/// rectangle, or of the work area when the parent is null or minimised, and
/// to the top of the z-order.
void CenterWindow(HWND window, HWND parent = nullptr);
/// On WM_INITDIALOG: the Korean dialog font on the older Windows family for
/// a Korean page set, and the installer's icons.
void ApplyDialogFontAndIcon(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam);
/// A font of the face (UTF-8, cut to 32 characters), character height in
/// pixels and quality (ANTIALIASED_QUALITY is 4); null when GDI refuses it.
HFONT CreateFontByName(const char* face, int32_t height, BYTE quality);
