// The main window: its class record, the back buffer, the window procedure
// that turns Windows messages into page-manager calls, the close sequence,
// the private messages of worker threads, the tray balloon and the restart.
#include "InstallerWindow.h"

#include <shellapi.h>

#include <cstdarg>
#include <cstdio>
#include <set>

#include "Controller/FrontEnd.h"
#include "Controller/InstallerEngine.h"
#include "Controller/Program.h"
#include "Controller/ProgressDisplay.h"
#include "Controller/Startup.h"
#include "Controller/TestHooks.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerStatus.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Sound/InstallerSound.h"
#include "Sound/SoundLog.h"
#include "Tessaril/File.h"
#include "WindowsText.h"
#include "DiscDialog.h"
#include "InstallDialogs.h"

namespace {

constexpr DWORD kWindowStyle = WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;

Pages::Rect PageRect(const RECT& r) { return Pages::Rect{int32_t(r.top), int32_t(r.left), int32_t(r.bottom), int32_t(r.right)}; }

Pages::Point PagePoint(LPARAM lParam) {
  return Pages::Point{int32_t(int16_t(LOWORD(lParam))), int32_t(int16_t(HIWORD(lParam)))};
}

ExitWindowsHook& ExitHook() {
  static ExitWindowsHook hook = &ExitWindowsEx;
  return hook;
}

}  // namespace

// ---------------------------------------------------------------------------
// DIBSurface

void DIBSurface::Destroy() {
  if (dc) {
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    DeleteDC(dc);
  }
  if (bitmap) DeleteObject(bitmap);
  dc = nullptr;
  bitmap = nullptr;
  pixels = nullptr;
}

DIBSurface* CreateDIBSurface(int32_t width, int32_t height, int32_t bitsPerPixel) {
  if (width <= 0 || height <= 0) return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // rows top-down
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = WORD(bitsPerPixel);
  info.bmiHeader.biCompression = BI_RGB;
  HDC screen = GetDC(nullptr);
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &pixels, nullptr, 0);
  HDC dc = bitmap ? CreateCompatibleDC(screen) : nullptr;
  ReleaseDC(nullptr, screen);
  if (!bitmap || !dc || !pixels) {
    if (dc) DeleteDC(dc);
    if (bitmap) DeleteObject(bitmap);
    return nullptr;
  }
  SelectObject(dc, bitmap);
  DIBSurface* surface = new DIBSurface;
  surface->dc = dc;
  surface->bitmap = bitmap;
  surface->pixels = pixels;
  surface->stride = width * bitsPerPixel / 8;
  surface->width = width;
  surface->height = height;
  return surface;
}

// ---------------------------------------------------------------------------
// InstallerWindow

InstallerWindow& GetInstallerWindow() {
  static InstallerWindow window;
  return window;
}

InstallerWindow::InstallerWindow() {
  windowClass_.cbSize = sizeof(WNDCLASSEXW);
  windowClass_.style = CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW;
  windowClass_.lpfnWndProc = &InstallerWindow::StaticWindowProc;
  windowClass_.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  windowClass_.hIconSm = windowClass_.hIcon;
  windowClass_.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  windowClass_.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
}

// The one window is a static object: its destructor runs among the C
// library's exit handlers, after the process's DLLs have been detached, so
// it must not call GDI. The back buffer's DC and bitmap go with the window
// (CloseSequence); what is left then belongs to the ended process.
InstallerWindow::~InstallerWindow() { delete backBuffer_; }

namespace {

/// The frame of the client size in the middle of the work area.
RECT CentredFrame(int32_t width, int32_t height) {
  RECT frame{0, 0, width, height};
  AdjustWindowRect(&frame, kWindowStyle, FALSE);
  RECT work{};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  const int32_t frameWidth = frame.right - frame.left;
  const int32_t frameHeight = frame.bottom - frame.top;
  const int32_t left = work.left + ((work.right - work.left) - frameWidth) / 2;
  const int32_t top = work.top + ((work.bottom - work.top) - frameHeight) / 2;
  return RECT{left, top, left + frameWidth, top + frameHeight};
}

}  // namespace

HWND InstallerWindow::MakeHidden() {
  if (!registered_) {
    className_ = WideFromUtf8(GetInstallerApplicationName());
    windowClass_.lpszClassName = Wide(className_);
    const InstallerIcons& icons = GetInstallerIcons();
    windowClass_.hIcon = icons.largeIcon;
    windowClass_.hIconSm = icons.smallIcon;
    if (!RegisterClassExW(&windowClass_)) return nullptr;
    registered_ = true;
  }
  if (title_.empty()) title_ = FormatLocalizedWide("{Installer}");
  // Made at its frame's size in the middle of the work area, hidden until
  // Show: each move of a window costs a round trip to the display.
  const RECT frame = CentredFrame(width_, height_);
  return CreateWindowExW(0, windowClass_.lpszClassName, Wide(title_), kWindowStyle, frame.left, frame.top,
                         frame.right - frame.left, frame.bottom - frame.top, nullptr, nullptr, windowClass_.hInstance,
                         nullptr);
}

bool InstallerWindow::Prepare() {
  if (prepared_ || window_) return prepared_ != nullptr;
  prepared_ = MakeHidden();
  if (prepared_) {
    preparedTitle_ = title_;
    preparedWidth_ = width_;
    preparedHeight_ = height_;
  }
  return prepared_ != nullptr;
}

bool InstallerWindow::Create() {
  if (prepared_) {
    window_ = prepared_;
    prepared_ = nullptr;
    // What the first page's load set meanwhile, as the window would have
    // been made with it.
    if (title_.empty()) title_ = FormatLocalizedWide("{Installer}");
    if (title_ != preparedTitle_) SetWindowTextW(window_, Wide(title_));
    if (width_ != preparedWidth_ || height_ != preparedHeight_) {
      const RECT frame = CentredFrame(width_, height_);
      SetWindowPos(window_, nullptr, frame.left, frame.top, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
  } else {
    window_ = MakeHidden();
  }
  if (!window_) return false;
  timer_ = SetTimer(window_, kAnimationTimer, 16, nullptr);
  return true;
}

void InstallerWindow::StartSound() {
  if (!window_) return;
  // Without a device the run goes on silent, and movies follow the clock.
  // A test may have the sound's requests of the device recorded.
  const ByteString& log = TestHooks::Get().soundLog;
  const bool sound = Tessaril::Sound::InstallerInitSound(window_, log.empty() ? nullptr : log.c_str());
  Pages::AttachInstallerSound(sound);
}

void InstallerWindow::Show(int command) {
  if (window_) ShowWindow(window_, command);
}

void InstallerWindow::Update() {
  if (window_) UpdateWindow(window_);
}

void InstallerWindow::Resize(int32_t width, int32_t height) {
  width_ = width;
  height_ = height;
  if (window_) {
    RECT frame{0, 0, width, height};
    AdjustWindowRect(&frame, WS_VISIBLE | kWindowStyle, FALSE);
    RECT old{};
    GetWindowRect(window_, &old);
    const int32_t newWidth = frame.right - frame.left;
    const int32_t newHeight = frame.bottom - frame.top;
    const int32_t left = old.left + ((old.right - old.left) - newWidth) / 2;
    const int32_t top = old.top + ((old.bottom - old.top) - newHeight) / 2;
    MoveWindow(window_, left, top, newWidth, newHeight, TRUE);
    ShowWindow(window_, SW_SHOWNORMAL);
  }
  if (backBuffer_) {
    backBuffer_->Destroy();
    delete backBuffer_;
    backBuffer_ = nullptr;
  }
}

void InstallerWindow::SetTitle(const char* utf8) {
  title_ = WideFromUtf8CStr(utf8 ? utf8 : "");
  if (window_) SetWindowTextW(window_, Wide(title_));
}

DIBSurface* InstallerWindow::GetBackBuffer() {
  // None once the window is closed: a paint during the shutdown draws nothing.
  if (!backBuffer_ && !closed_) backBuffer_ = CreateDIBSurface(width_, height_, 32);
  return backBuffer_;
}

void InstallerWindow::BlitToScreen(const RECT& update) {
  DIBSurface* surface = GetBackBuffer();
  if (!surface || !paintDc_) return;
  const int32_t width = update.right - update.left;
  const int32_t height = update.bottom - update.top;
  StretchBlt(paintDc_, update.left, update.top, width, height, surface->dc, update.left, update.top, width, height,
             SRCCOPY);
}

void InstallerWindow::CloseInstanceEvent() {
  if (instanceEvent_) CloseHandle(instanceEvent_);
  instanceEvent_ = nullptr;
}

HWND InstallerWindow::GetDialogParent() const {
  // The progress dialog owns the dialogs while it shows.
  HWND progress = GetProgressDialog();
  if (progress && IsWindowVisible(progress)) return progress;
  return window_;
}

void InstallerWindow::InvalidateDirtyRects() {
  if (!window_) return;
  Pages::PageManager& pages = Pages::GetPageManager();
  // While installing, the page paints at its frame rate: what changes
  // between two frames stays marked for the next tick. A paint asked for
  // sooner would draw nothing and still cost a round of paint messages.
  if (!pages.PaintDue()) return;
  std::vector<Pages::Rect> rects;
  pages.CollectDirtyRects(rects);
  pages.ClearDirtyFlags();
  for (const Pages::Rect& r : rects) {
    const RECT area{r.left, r.top, r.right, r.bottom};
    InvalidateRect(window_, &area, FALSE);
  }
}

LRESULT CALLBACK InstallerWindow::StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return GetInstallerWindow().WindowProc(window, message, wParam, lParam);
}

POINT InstallerWindow::CursorPoint() const {
  POINT point{};
  GetCursorPos(&point);
  if (window_) ScreenToClient(window_, &point);
  return point;
}

void InstallerWindow::OnPaint(HWND window) {
  if (IsIconic(window) || !GetUpdateRect(window, nullptr, FALSE)) return;
  Pages::PageManager& pages = Pages::GetPageManager();
  // The window's own asks come when a frame is due; an uncovered part
  // between two frames would be passed by Paint and validated undrawn, so
  // the next frame draws the page whole.
  if (!pages.PaintDue()) pages.SetFullRepaint();
  PAINTSTRUCT paint;
  paintDc_ = BeginPaint(window, &paint);
  if (paintDc_) pages.Paint(PageRect(paint.rcPaint));
  EndPaint(window, &paint);
  paintDc_ = nullptr;
}

void InstallerWindow::LeaveClient() {
  Pages::GetPageManager().OnPointerLeave();
  InvalidateDirtyRects();
}

void InstallerWindow::OnMouse(UINT message, WPARAM, LPARAM lParam) {
  Pages::PageManager& pages = Pages::GetPageManager();
  TRACKMOUSEEVENT track{sizeof(TRACKMOUSEEVENT), TME_LEAVE, window_, 0};
  (void)TrackMouseEvent(&track);
  if (message == WM_ACTIVATE) {
    // lParam is a window handle here: the cursor's place stands in for it.
    const POINT cursor = CursorPoint();
    pages.OnPointerMove(Pages::Point{int32_t(cursor.x), int32_t(cursor.y)});
  } else if (message == WM_LBUTTONDOWN) {
    pages.OnButtonDown(PagePoint(lParam));
  } else {
    pages.OnPointerMove(PagePoint(lParam));
  }
  InvalidateDirtyRects();
}

void InstallerWindow::OnKey(WPARAM wParam) {
  if (Pages::GetPageManager().OnKey(char(MapVirtualKeyW(UINT(wParam), 2)))) InvalidateDirtyRects();
}

void InstallerWindow::CloseSequence() {
  RemoveTrayIcon();
  if (window_ && timer_) KillTimer(window_, kAnimationTimer);
  timer_ = 0;
  if (window_) {
    HWND window = window_;
    window_ = nullptr;
    DestroyWindow(window);
  }
  if (backBuffer_) {
    backBuffer_->Destroy();
    delete backBuffer_;
    backBuffer_ = nullptr;
  }
  closed_ = true;
  PostQuitMessage(0);
}

LRESULT InstallerWindow::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Pages::PageManager& pages = Pages::GetPageManager();
  switch (message) {
    case WM_CREATE:
    case WM_LBUTTONDBLCLK:
      return 0;
    case WM_ERASEBKGND:
      InvalidateRect(window, nullptr, FALSE);
      return 1;
    case WM_PAINT:
    case WM_WINDOWPOSCHANGED:
      OnPaint(window);
      return 0;
    case WM_GETMINMAXINFO: {
      MINMAXINFO* info = reinterpret_cast<MINMAXINFO*>(lParam);
      info->ptMaxSize.x = width_;
      info->ptMaxSize.y = height_;
      return 0;
    }
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_ACTIVATE:
      OnMouse(message, wParam, lParam);
      return 0;
    case WM_LBUTTONUP:
      pages.OnButtonUp(PagePoint(lParam));
      InvalidateDirtyRects();
      return 0;
    case WM_RBUTTONUP:
    case WM_NCRBUTTONUP:
      return 0;
    case WM_NCMOUSEMOVE:
      LeaveClient();
      return 0;
    case WM_MOUSELEAVE: {
      POINT cursor{};
      GetCursorPos(&cursor);
      if (WindowFromPoint(cursor) != window) LeaveClient();
      return 0;
    }
    case WM_KEYDOWN:
      OnKey(wParam);
      return 0;
    case WM_COMMAND:
      // A page field's edit tells its owner of each change; the page reads
      // the text when it is left.
      if (HIWORD(wParam) == EN_CHANGE && lParam)
        TestHooks::LogFieldChanged(int32_t(GetWindowTextLengthW(reinterpret_cast<HWND>(lParam))));
      return 0;
    case WM_TIMER:
      if (wParam == kAnimationTimer) {
        GetProgressDisplay().ShowWaiting(true);
        // Also what the waiting progress has just changed, and what was
        // left marked between two frames.
        (void)pages.Tick();
        InvalidateDirtyRects();
        Tessaril::Sound::SampleSoundLog();
      }
      return 0;
    case WM_CLOSE:
      ProgramCloseRequested();
      return 0;
    case WM_DESTROY:
      CloseSequence();
      return 0;
    case WM_INSTALLER_REQUEST_DISC: {
      DiscRequest* request = reinterpret_cast<DiscRequest*>(lParam);
      ShowInsertDiscDialog(GetInstance(), GetDialogParent(), request->volumeLabel, request->checkFile,
                           request->displayName, request->answer, sizeof request->answer);
      return 1;
    }
    case WM_INSTALLER_RUN_ON_MAIN_THREAD: {
      MainThreadCall* call = reinterpret_cast<MainThreadCall*>(wParam);
      call->function(call->argument);
      delete call;
      InvalidateDirtyRects();
      return 0;
    }
    case WM_INSTALLER_TRAY_NOTIFY:
      if (lParam == 0x404 || lParam == 0x405) RemoveTrayIcon();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// ---------------------------------------------------------------------------
// Names, texts and icons

WideString FormatLocalizedWide(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const ByteString result = FormatLocalizedV(format, arguments);
  va_end(arguments);
  return WideFromUtf8(result);
}

const InstallerIcons& GetInstallerIcons() {
  static const InstallerIcons icons = [] {
    InstallerIcons found{nullptr, nullptr};
    const ByteString& bootstrap = GetBootstrapExe();
    if (!bootstrap.empty() && Tessaril::File::GetPathKind(bootstrap.c_str()) != 0) {
      const WideString path = WideFromUtf8(bootstrap);
      if (ExtractIconExW(Wide(path), 0, &found.largeIcon, &found.smallIcon, 1) == 0) found = InstallerIcons{nullptr, nullptr};
    }
    HINSTANCE instance = GetInstallerWindow().GetInstance();
    if (!found.largeIcon) found.largeIcon = LoadIconW(instance, MAKEINTRESOURCEW(1));
    if (!found.smallIcon) found.smallIcon = found.largeIcon;
    if (!found.largeIcon) found.largeIcon = found.smallIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    return found;
  }();
  return icons;
}

// ---------------------------------------------------------------------------
// Tray balloon

void ShowTrayBalloon(const char* title, const char* text) {
  HWND window = GetInstallerWindow().GetHwnd();
  if (!window) return;
  HWND foreground = GetForegroundWindow();
  if (foreground) {
    DWORD process = 0;
    GetWindowThreadProcessId(foreground, &process);
    if (process == GetCurrentProcessId()) return;
  }
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 0;
  data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_INFO | NIF_TIP;
  data.uCallbackMessage = WM_INSTALLER_TRAY_NOTIFY;
  data.hIcon = GetInstallerIcons().smallIcon;
  const WideString wideTitle = WideFromUtf8CStr(title ? title : "");
  const WideString wideText = WideFromUtf8CStr(text ? text : "");
  lstrcpynW(data.szTip, Wide(wideTitle), ARRAYSIZE(data.szTip));
  lstrcpynW(data.szInfo, Wide(wideText), ARRAYSIZE(data.szInfo));
  lstrcpynW(data.szInfoTitle, Wide(wideTitle), ARRAYSIZE(data.szInfoTitle));
  data.uTimeout = 30000;
  data.dwInfoFlags = NIIF_INFO;
  (void)Shell_NotifyIconW(NIM_ADD, &data);
  data.uVersion = 3;
  (void)Shell_NotifyIconW(NIM_SETVERSION, &data);
}

void RemoveTrayIcon() {
  HWND window = GetInstallerWindow().GetHwnd();
  if (!window) return;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window;
  data.uID = 0;
  (void)Shell_NotifyIconW(NIM_DELETE, &data);
}

// ---------------------------------------------------------------------------
// Restart

void SetExitWindowsHook(ExitWindowsHook hook) { ExitHook() = hook ? hook : &ExitWindowsEx; }

bool RestartWindows() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES privileges{};
  privileges.PrivilegeCount = 1;
  privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  const bool found = LookupPrivilegeValueW(nullptr, L"SeShutdownPrivilege", &privileges.Privileges[0].Luid) != 0;
  SetLastError(ERROR_SUCCESS);
  if (found) (void)AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr);
  const DWORD error = GetLastError();
  CloseHandle(token);
  if (!found || error != ERROR_SUCCESS) return false;
  return ExitHook()(EWX_REBOOT, 0) != 0;
}

namespace {

/// Ordered by handle value; never pruned (a destroyed dialog's handle is
/// refused by IsDialogMessageW).
std::set<HWND>& ModelessDialogs() {
  static std::set<HWND> dialogs;
  return dialogs;
}

}  // namespace

void RegisterModelessDialog(HWND dialog) { ModelessDialogs().insert(dialog); }
void UnregisterModelessDialog(HWND dialog) { ModelessDialogs().erase(dialog); }

void InstallerMessageLoop() {
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    bool taken = false;
    for (HWND dialog : ModelessDialogs()) {
      if (IsDialogMessageW(dialog, &message)) {
        taken = true;
        break;
      }
    }
    if (taken) continue;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}
