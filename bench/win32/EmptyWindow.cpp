// A captioned 640 x 480 window named "Empty Window", shown at once, that
// ends when it is closed or Esc is pressed: what Wine takes to start a
// winelib GUI program and put a window on screen, without any work of ours.
// With the argument "services" it first prepares what Installer.exe's entry
// point prepares (common controls, COM), so that the comparison can tell
// Wine's own libraries from our start-up.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

namespace {

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_KEYDOWN:
      if (wParam == VK_ESCAPE) DestroyWindow(window);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int show) {
  if (commandLine && lstrcmpW(commandLine, L"services") == 0) {
    InitCommonControls();
    (void)CoInitialize(nullptr);
  }
  WNDCLASSEXW windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = &WindowProc;
  windowClass.hInstance = instance;
  windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = L"EmptyWindow";
  if (!RegisterClassExW(&windowClass)) return 1;
  const DWORD style = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  RECT frame{0, 0, 640, 480};
  AdjustWindowRect(&frame, style, FALSE);
  HWND window = CreateWindowExW(0, L"EmptyWindow", L"Empty Window", style, CW_USEDEFAULT, 0, frame.right - frame.left,
                                frame.bottom - frame.top, nullptr, nullptr, instance, nullptr);
  if (!window) return 1;
  ShowWindow(window, show);
  UpdateWindow(window);
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return 0;
}
