// The dialog helpers: centring, the dialogs' font and icons, fonts by name.
#include <cstring>

#include "Engine/SymbolTable.h"
#include "InstallerWindow.h"
#include "WindowsText.h"

// Places dialogs on the screen, builds fonts by face name and gives a dialog the installer's
// icons. A dialog procedure passes its messages to ApplyDialogFontAndIcon, which acts on
// WM_INITDIALOG only. CenterWindow measures against the parent, or against the desktop's work area
// when the parent is null or minimized.
void CenterWindow(HWND window, HWND parent) {
  RECT reference{};
  if (parent && !IsIconic(parent))
    GetWindowRect(parent, &reference);
  else
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &reference, 0);
  RECT own{};
  GetWindowRect(window, &own);
  // Half the spare width goes to the left: a window 480 wide on an area from 0 to 1920 lands at x
  // = 720. One larger than the area gets a negative offset and sticks out on both sides.
  const LONG x = reference.left + ((reference.right - reference.left) - (own.right - own.left)) / 2;
  const LONG y = reference.top + ((reference.bottom - reference.top) - (own.bottom - own.top)) / 2;
  SetWindowPos(window, HWND_TOP, x, y, 0, 0, SWP_NOSIZE);
}

HFONT CreateFontByName(const char* face, int32_t height, BYTE quality) {
  LOGFONTW font{};
  // A negative value asks for the character height; a positive one would mean the cell height.
  font.lfHeight = -height;
  font.lfCharSet = DEFAULT_CHARSET;
  font.lfOutPrecision = OUT_DEFAULT_PRECIS;
  font.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  font.lfQuality = quality;
  font.lfPitchAndFamily = DEFAULT_PITCH | FF_DONTCARE;
  const WideString wide = WideFromUtf8CStr(face ? face : "");
  // Cuts the name to 31 characters and a terminator, the size of lfFaceName.
  lstrcpynW(font.lfFaceName, Wide(wide), LF_FACESIZE);
  return CreateFontIndirectW(&font);
}

namespace {

BOOL CALLBACK SetChildFont(HWND child, LPARAM font) {
  SendMessageW(child, WM_SETFONT, WPARAM(font), TRUE);
  return TRUE;
}

bool IsWindowsNT() {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!GetVersionExW(&version)) return true;
#pragma GCC diagnostic pop
  return version.dwPlatformId == VER_PLATFORM_WIN32_NT;
}

}  // namespace

void ApplyDialogFontAndIcon(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message != WM_INITDIALOG) return;
  if (GetPageLocalization().Expand("{LanguageCode}") == "Korean" && !IsWindowsNT()) {
    // Made once and shared by later dialogs, so it must stay alive while their controls use it.
    static HFONT korean = CreateFontByName("Gulim", 12, ANTIALIASED_QUALITY);
    if (korean) EnumChildWindows(dialog, &SetChildFont, LPARAM(korean));
  }
  const InstallerIcons& icons = GetInstallerIcons();
  SendMessageW(dialog, WM_SETICON, ICON_BIG, LPARAM(icons.largeIcon));
  SendMessageW(dialog, WM_SETICON, ICON_SMALL, LPARAM(icons.smallIcon));
}
