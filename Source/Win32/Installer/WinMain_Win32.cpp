// The Windows program's entry point: the process-wide services, the front
// end, the page runtime and its host, then the program's life
// (Controller/Program.h) around the message loop (modeless dialogs first).
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <vector>

#include "Controller/FrontEnd.h"
#include "Controller/Program.h"
#include "Controller/Startup.h"
#include "Controller/TestHooks.h"
#include "InstallerWindow.h"
#include "Pages/PageManager.h"
#include "Sound/InstallerSound.h"
#include "Tessaril/URL/Browser.h"
#include "Replacement_Win32.h"
#include "TextEntry_Win32.h"
#include "WindowsText.h"

namespace {

/// Cursors from files, one per resolved path; a file that does not load
/// keeps a null handle, which hides the cursor as it did when it was asked for.
HCURSOR CursorFromFile(const ByteString& path) {
  static std::map<ByteString, HCURSOR> cursors;
  auto found = cursors.find(path);
  if (found != cursors.end()) return found->second;
  const WideString wide = WideFromUtf8(path);
  HCURSOR cursor = LoadCursorFromFileW(Wide(wide));
  cursors.emplace(path, cursor);
  return cursor;
}

/// The page runtime's view of the main window.
class WindowPageHost : public Pages::PageHost {
 public:
  Pages::Surface GetBackBuffer() override {
    DIBSurface* surface = GetInstallerWindow().GetBackBuffer();
    if (!surface) return Pages::Surface{};
    return Pages::Surface{static_cast<uint8_t*>(surface->pixels), surface->stride, surface->width, surface->height};
  }
  void BlitToScreen(const Pages::Rect& r) override {
    GetInstallerWindow().BlitToScreen(RECT{r.left, r.top, r.right, r.bottom});
    if (const DIBSurface* surface = GetInstallerWindow().GetBackBuffer())
      TestHooks::DumpBackBuffer(static_cast<const uint8_t*>(surface->pixels), surface->stride, surface->width,
                                surface->height, Pages::GetPageManager().GetCurrentPage());
  }
  bool HasWindow() override { return GetInstallerWindow().GetHwnd() != nullptr; }
  void SetWindowSize(int32_t width, int32_t height) override { GetInstallerWindow().Resize(width, height); }
  void SetWindowTitle(const ByteString& title) override { GetInstallerWindow().SetTitle(title.c_str()); }
  void SetEventAllowedTime() override {
    HWND window = GetInstallerWindow().GetHwnd();
    if (!window) return;
    MSG message;
    while (PeekMessageW(&message, window, WM_MOUSEMOVE, WM_LBUTTONUP, PM_REMOVE)) {
    }
  }
  void MinimizeWindow() override {
    HWND window = GetInstallerWindow().GetHwnd();
    if (window) ShowWindow(window, SW_MINIMIZE);
  }
  void ToggleSound() override { Tessaril::Sound::InstallerToggleSound(); }
  bool IsSoundMuted() override { return Tessaril::Sound::InstallerIsSoundMuted(); }
  void RunSoundCommand(const Pages::SoundCommand& c) override { Pages::RunInstallerSoundCommand(c); }
  void SetCursor(const ByteString& file, bool wait) override {
    if (wait)
      ::SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
    else if (file.empty())
      ::SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
    else
      ::SetCursor(CursorFromFile(file));
  }
  bool OpenURL(const char* url) override { return Tessaril::URL::OpenURLInBrowser(url); }
  bool OpenDocument(const ByteString& path) override { return InstallerOpenDocument(path); }
  bool CreateTextEntryField(Pages::PageWidget& widget) override { return InstallerCreateTextEntryField(widget); }
  bool ReadTextEntryField(const Pages::PageWidget& widget, ByteString& text) override {
    return InstallerReadTextEntryField(widget, text);
  }
  void DestroyTextEntryField(Pages::PageWidget& widget) override { InstallerDestroyTextEntryField(widget); }
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
  // The rich edit library is loaded by the dialogs that need it.
  InitCommonControls();
  (void)CoInitialize(nullptr);
  InstallerWindow& window = GetInstallerWindow();
  window.SetInstance(instance);
  window.SetShowCommand(show);
  TestHooks::Load();
  SetFrontEnd(&GetWindowsFrontEnd());
  Pages::StartPageRuntime();
  static WindowPageHost host;
  Pages::GetPageManager().SetHost(&host);
  SetReplacementSwitch(&SwitchToWindowsReplacement);

  if (ProgramStart()) InstallerMessageLoop();
  const int exitCode = ProgramEnd();
  Pages::GetPageManager().SetHost(nullptr);
  CoUninitialize();
  return exitCode;
}
