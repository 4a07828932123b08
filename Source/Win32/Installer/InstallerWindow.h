// The Windows program's main window: one captioned top-level window that
// shows the pages, its 32-bit back buffer, the 16 ms animation timer, the
// private messages by which worker threads reach the UI thread, and the
// single-instance event. Everything here runs on the UI thread unless a
// function says otherwise.
#pragma once

#include <windows.h>

#include <cstdint>

#include "Engine/StringHelpers.h"

/// A top-down device-independent section selected into a memory context.
struct DIBSurface {
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  void* pixels = nullptr;
  int32_t stride = 0;  // bytes per row: width * bits per pixel / 8
  int32_t width = 0;
  int32_t height = 0;

  /// Deselects and deletes the bitmap and the context; the owner frees the record.
  void Destroy();
};

/// A surface of the size and depth; null when GDI refuses it.
DIBSurface* CreateDIBSurface(int32_t width, int32_t height, int32_t bitsPerPixel);

// The main window's private messages.
constexpr UINT WM_INSTALLER_REQUEST_DISC = 0x8001;
constexpr UINT WM_INSTALLER_RUN_ON_MAIN_THREAD = 0x8003;
constexpr UINT WM_INSTALLER_TRAY_NOTIFY = 0x8004;
/// The animation timer's identifier, the four characters "Anim".
constexpr UINT_PTR kAnimationTimer = 0x416E696D;
/// The client size before a page names one (a page without backdrop).
constexpr int32_t kDefaultClientWidth = 640;
constexpr int32_t kDefaultClientHeight = 480;

/// A call queued for the UI thread; freed by the window procedure after the call.
struct MainThreadCall {
  void (*function)(void*);
  void* argument;
};

class FrontEnd;
/// The program's front end (FrontEnd_Win32.cpp).
FrontEnd& GetWindowsFrontEnd();

/// A disc request of a worker thread; lives on that thread's stack.
struct DiscRequest {
  const char* volumeLabel;
  const char* checkFile;
  const char* displayName;
  char answer[MAX_PATH];  // the found volume's root ("D:\"), or empty
};

class InstallerWindow {
 public:
  InstallerWindow();
  ~InstallerWindow();
  InstallerWindow(const InstallerWindow&) = delete;
  InstallerWindow& operator=(const InstallerWindow&) = delete;

  void SetInstance(HINSTANCE instance) { windowClass_.hInstance = instance; }
  /// How the window is first shown (wWinMain's show command).
  void SetShowCommand(int command) { showCommand_ = command; }
  int GetShowCommand() const { return showCommand_; }
  HINSTANCE GetInstance() const { return windowClass_.hInstance; }
  /// Registers the class and creates the window, hidden, at the stored
  /// client size in the middle of the work area; false when either fails.
  [[nodiscard]] bool Create();
  /// Makes the window, hidden, ahead of Create (the first window of a thread
  /// is slow under Wine): until Create adopts it, the program sees no window,
  /// so the first page's load sizes and titles it as before. False when it
  /// cannot be made; Create then makes it itself.
  bool Prepare();
  /// Starts the sound on the window (silent without a device). Once the
  /// first page is on screen: the device's start-up is not the user's wait.
  /// Before the message loop, whose first tick runs the page's sounds.
  void StartSound();
  void Show(int command);
  void Update();
  void Resize(int32_t width, int32_t height);
  void SetTitle(const char* utf8);
  HWND GetHwnd() const { return window_; }
  SIZE GetClientSize() const { return SIZE{width_, height_}; }
  /// The 32-bit back buffer of the client size, made on first use; null
  /// when GDI refuses it.
  DIBSurface* GetBackBuffer();
  /// Copies the rectangle of the back buffer to the paint in progress.
  void BlitToScreen(const RECT& update);
  void CloseInstanceEvent();
  HWND GetDialogParent() const;
  void InvalidateDirtyRects();

  void SetInstanceEvent(HANDLE event) { instanceEvent_ = event; }
  /// The restart the install asked for is the program's (Program.h); the
  /// window goes, the timer and the tray icon with it, and the loop ends.
  void CloseSequence();

  static LRESULT CALLBACK StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 private:
  /// Registers the class once and makes the window, hidden; null on failure.
  HWND MakeHidden();
  LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void OnPaint(HWND window);
  void OnMouse(UINT message, WPARAM wParam, LPARAM lParam);
  void OnKey(WPARAM wParam);
  void LeaveClient();
  /// The cursor's place in client coordinates.
  POINT CursorPoint() const;

  WNDCLASSEXW windowClass_{};
  HWND window_ = nullptr;
  HWND prepared_ = nullptr;  // made by Prepare, not yet adopted by Create
  bool registered_ = false;
  WideString preparedTitle_;  // what the prepared window was made with
  int32_t preparedWidth_ = 0;
  int32_t preparedHeight_ = 0;
  HANDLE instanceEvent_ = nullptr;
  WideString title_;
  WideString className_;
  int32_t width_ = kDefaultClientWidth;
  int32_t height_ = kDefaultClientHeight;
  DIBSurface* backBuffer_ = nullptr;
  bool closed_ = false;  // CloseSequence ran: no new back buffer
  UINT_PTR timer_ = 0;
  int showCommand_ = SW_SHOWNORMAL;
  HDC paintDc_ = nullptr;  // the context of the paint in progress
};

/// The process's one main window.
InstallerWindow& GetInstallerWindow();

/// Expands the installer localisation's "{Name}" symbols in the format,
/// formats the arguments (at most 4096 bytes) and gives UTF-16.
WideString FormatLocalizedWide(const char* format, ...);

/// The installer's icons: the bootstrap program's first icon, else the
/// program's own, else the system's application icon.
struct InstallerIcons {
  HICON largeIcon;
  HICON smallIcon;
};
const InstallerIcons& GetInstallerIcons();

void ShowTrayBalloon(const char* title, const char* text);
void RemoveTrayIcon();

/// Asks Windows to restart; tests replace it (SetExitWindowsHook) so that
/// nothing restarts the machine under them.
using ExitWindowsHook = BOOL(WINAPI*)(UINT flags, DWORD reason);
void SetExitWindowsHook(ExitWindowsHook hook);
/// Enables the shutdown privilege and restarts through the hook; false when
/// the privilege could not be had.
bool RestartWindows();

/// The modeless dialogs that see every message first.
void RegisterModelessDialog(HWND dialog);
void UnregisterModelessDialog(HWND dialog);
/// Pumps messages until the quit message.
void InstallerMessageLoop();

/// The Windows Defender client library: "Windows Defender\mpclient.dll" in
/// the Program Files folder; "" when that folder is unknown.
ByteString GetDefenderClientPath();
/// Calls the library (WDStatus, WDEnable): at start-up with restoring false,
/// at shutdown with restoring true when the start-up call answered true.
/// False when the library is absent.
bool UpdateWindowsDefender(bool restoring);
