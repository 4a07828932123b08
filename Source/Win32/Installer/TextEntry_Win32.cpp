// The page's text fields on Windows: a popup edit window owned by the main
// window, placed once over the widget's native rectangle, with the page's
// font; and the opening of a document of the installer data.
#include <windows.h>
#include <shellapi.h>

#include "TextEntry_Win32.h"

#include <map>
#include <vector>

#include "Engine/StringHelpers.h"
#include "InstallerWindow.h"
#include "Pages/PageFont.h"
#include "WindowsText.h"

namespace {

/// The font each field was given (deleted with the field).
std::map<HWND, HFONT>& FieldFonts() {
  static std::map<HWND, HFONT> fonts;
  return fonts;
}

}  // namespace

bool InstallerCreateTextEntryField(Pages::PageWidget& widget) {
  HWND window = GetInstallerWindow().GetHwnd();
  if (widget.type != Pages::kTextEntry || widget.nativeControl || !window) return false;
  // Placed over the page, which starts at the client area (a captioned
  // window's outer rectangle would put the field above its widget).
  POINT origin{0, 0};
  ClientToScreen(window, &origin);
  const Pages::Rect& r = widget.nativeRect;
  DWORD style = WS_POPUP | WS_VISIBLE;
  if (widget.passwordField) style |= ES_PASSWORD;
  // Not a layered window: at full opacity it looks the same, and Wine
  // leaves a layered popup unpainted.
  HWND field = CreateWindowExW(0, L"EDIT", L"", style, origin.x + r.left, origin.y + r.top,
                               r.right - r.left, r.bottom - r.top, window, nullptr,
                               reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window, GWLP_HINSTANCE)), nullptr);
  if (!field) return false;
  widget.nativeControl = field;
  Pages::PageFont* font = static_cast<Pages::PageFont*>(widget.font ? widget.font : Pages::GetDefaultPageFont());
  if (font) {
    HFONT handle = CreateFontByName(font->GetFaceName().c_str(), widget.size, NONANTIALIASED_QUALITY);
    if (handle) {
      FieldFonts()[field] = handle;
      SendMessageW(field, WM_SETFONT, WPARAM(handle), TRUE);
    }
  }
  // Made during the main window's paint: drawn now, not left to a paint
  // message that the page's own paint may have consumed.
  RedrawWindow(field, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  Pages::GetPageManager().InvalidateWidget(&widget);
  return true;
}

bool InstallerReadTextEntryField(const Pages::PageWidget& widget, ByteString& text) {
  HWND field = static_cast<HWND>(widget.nativeControl);
  if (!field) return false;
  const LRESULT length = SendMessageW(field, WM_GETTEXTLENGTH, 0, 0);
  text.clear();
  if (length <= 0) return true;
  std::vector<WCHAR> buffer(size_t(length) + 1, 0);
  const LRESULT read = SendMessageW(field, WM_GETTEXT, WPARAM(buffer.size()), LPARAM(buffer.data()));
  text = Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(buffer.data()), size_t(read)));
  return true;
}

void InstallerDestroyTextEntryField(Pages::PageWidget& widget) {
  HWND field = static_cast<HWND>(widget.nativeControl);
  widget.nativeControl = nullptr;
  if (!field) return;
  DestroyWindow(field);
  auto font = FieldFonts().find(field);
  if (font != FieldFonts().end()) {
    DeleteObject(font->second);
    FieldFonts().erase(font);
  }
}

bool InstallerOpenDocument(const ByteString& path) {
  const WideString wide = WideFromUtf8(ReplaceChar(path, '/', '\\'));
  const DWORD attributes = GetFileAttributesW(Wide(wide));
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  const HINSTANCE result = ShellExecuteW(GetInstallerWindow().GetHwnd(), L"open", Wide(wide), nullptr, nullptr,
                                         SW_SHOWNORMAL);
  return INT_PTR(result) > 32;
}
