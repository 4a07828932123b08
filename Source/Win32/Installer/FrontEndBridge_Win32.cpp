// The Windows front end's bodies of the front-end bridge
// (Controller/FrontEndBridge.h) and of the user-interface calls the engine
// makes (Engine/ControllerServices.h): threads, quitting, the single
// instance, the sheets, the discs and the page runtime's entries.
//
// The install-folder, progress and DirectX dialogs come with the install
// dialogs. Until then their calls say so to the user and answer as a
// refusal (cancelled, an error status), never as a silent success.
#include <windows.h>

#include <atomic>
#include <new>

#include "Controller/FrontEndBridge.h"
#include "Controller/InstallerEngine.h"
#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "InstallerWindow.h"
#include "LicenceDialog.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "Shell/ShellServices.h"
#include "Sound/InstallerSound.h"
#include "Tessaril/Thread.h"
#include "Win32Font.h"
#include "WindowsText.h"

namespace {

struct ThreadStart {
  InstallerThreadFunction function;
  void* argument;
};

int32_t RunThread(void* argument) {
  ThreadStart* start = static_cast<ThreadStart*>(argument);
  start->function(start->argument);
  delete start;
  return 0;
}

/// The thread showing an error sheet (0: none), for InstallerCancelErrorSheet.
std::atomic<DWORD> gErrorSheetThread{0};

/// Tells the user that a dialog this program does not have yet was asked for.
void ShowNotAvailable(const char* what) {
  const WideString text =
      WideFromUtf8("The " + ByteString(what) + " is not available in this version of the installer.");
  MessageBoxW(GetInstallerWindow().GetDialogParent(), Wide(text), Wide(FormatLocalizedWide("{Installer}")),
              MB_OK | MB_ICONERROR);
}

/// The error sheet as a message box (the skinned error dialog comes with the
/// install dialogs): OK alone, or OK and Cancel for two buttons; 1 for the
/// first, 2 for the second, and closing counts as the second when there is one.
int32_t ShowMessageSheet(const ByteString& text, const char* title, const char* secondButton) {
  const bool two = secondButton && secondButton[0];
  const WideString wideText = WideFromUtf8(text);
  const WideString wideTitle = WideFromUtf8(LocalizedFormat(title ? title : ""));
  const UINT style = (two ? MB_OKCANCEL : MB_OK) | MB_ICONERROR | MB_SETFOREGROUND;
  gErrorSheetThread = GetCurrentThreadId();
  const int result = MessageBoxW(GetInstallerWindow().GetDialogParent(), Wide(wideText), Wide(wideTitle), style);
  gErrorSheetThread = 0;
  if (result == IDOK) return 1;
  return two ? 2 : 1;
}

BOOL CALLBACK CloseDialog(HWND window, LPARAM) {
  WCHAR name[16] = {};
  if (GetClassNameW(window, name, 16) && lstrcmpW(name, L"#32770") == 0) PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Threads

void InstallerRunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) {
  if (!function) return;
  HWND window = GetInstallerWindow().GetHwnd();
  if (!window) return;
  MainThreadCall* call = new (std::nothrow) MainThreadCall{function, argument};
  if (!call) return;
  if (wait) {
    // Sent from the UI thread itself the call runs inside SendMessageW.
    (void)SendMessageW(window, WM_INSTALLER_RUN_ON_MAIN_THREAD, WPARAM(call), 0);
  } else if (!PostMessageW(window, WM_INSTALLER_RUN_ON_MAIN_THREAD, WPARAM(call), 0)) {
    delete call;  // never delivered: nobody else frees it
  }
}

void InstallerBeginThread(InstallerThreadFunction function, void* argument) {
  if (!function) return;
  ThreadStart* start = new (std::nothrow) ThreadStart{function, argument};
  if (start && !Tessaril::Thread::StartDetached(&RunThread, start)) delete start;
}

// ---------------------------------------------------------------------------
// The program

bool InstallerQuit() {
  HWND window = GetInstallerWindow().GetHwnd();
  if (window) PostMessageW(window, WM_CLOSE, 0, 0);
  // No replacement installer is ever armed (SwitchToReplacementInstaller).
  return true;
}

namespace {

BOOL CALLBACK BringForward(HWND window, LPARAM process) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != DWORD(process) || GetParent(window)) return TRUE;
  if (IsWindowVisible(window)) {
    SetForegroundWindow(window);
    return FALSE;
  }
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (IsWindowVisible(child)) {
      SetForegroundWindow(child);
      return FALSE;
    }
  }
  return TRUE;
}

}  // namespace

bool CheckSingleInstance() {
  static bool checked = false;
  if (checked) return false;
  checked = true;
  const WideString name = InstallerGetApplicationName();
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, Wide(name));
  const DWORD error = GetLastError();
  GetInstallerWindow().SetInstanceEvent(event);
  if (error != ERROR_ALREADY_EXISTS) return false;
  for (int attempt = 0; attempt < 40; ++attempt) {
    HWND other = FindWindowW(Wide(name), nullptr);
    if (other) {
      DWORD process = 0;
      GetWindowThreadProcessId(other, &process);
      EnumWindows(&BringForward, LPARAM(process));
      break;
    }
    Sleep(250);
  }
  return true;
}

// The Windows Defender calls come with the shell's Defender step.
bool UpdateWindowsDefender(bool) { return false; }

void InstallerPromptForRestart(const char* text) {
  const WideString wide = WideFromUtf8CStr(text ? text : "");
  if (MessageBoxW(GetInstallerWindow().GetDialogParent(), Wide(wide), Wide(FormatLocalizedWide("{Win32_RestartRequired}")),
                  MB_YESNO) == IDYES)
    (void)RestartWindows();
}

// ---------------------------------------------------------------------------
// Sheets

void InstallerShowTextSheet(const char* file, const char* title, const char* firstButton, const char* secondButton,
                            TextSheetCallback callback, bool scrollToEnd) {
  InstallerWindow& window = GetInstallerWindow();
  ShowEulaDialog(window.GetInstance(), window.GetDialogParent(), file, title, firstButton, secondButton, callback,
                 scrollToEnd);
}

void InstallerShowPathSheet(const char*, const char*, const char*, const char*, uint64_t, bool, int32_t,
                            PathSheetCallback callback) {
  ShowNotAvailable("install-folder dialog");
  if (callback) (void)callback(nullptr, nullptr, true);  // cancelled
}

void InstallerActivateProgressSheet() {}
void InstallerDisableProgressSheetStop() {}

int32_t InstallerShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                const char* secondButton) {
  ByteString text;
  for (const InstallerStatus& status : statuses) {
    if (status.message.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += status.message;
  }
  (void)firstButton;  // the message box's own label stands for it
  return ShowMessageSheet(text, title, secondButton);
}

void InstallerCancelErrorSheet() {
  const DWORD thread = gErrorSheetThread;
  if (thread) EnumThreadWindows(thread, &CloseDialog, 0);
}

int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                     const char* secondButton, bool) {
  (void)firstButton;
  return ShowMessageSheet(status.message, title, secondButton);
}

InstallerStatus InstallerPromptInstallDirectX(uint32_t, uint32_t, const ByteString&, bool& restart) {
  restart = false;
  return InstallerStatus::Error("The DirectX setup is not available in this version of the installer.");
}

// ---------------------------------------------------------------------------
// Discs

bool GetDriveTypeOfPath(const char* path) { return path && IsRemovableMediaPath(path); }

ByteString InstallerFindDisc(const char* volumeLabel, const char* checkFile) {
  return FindVolumeWithFile(volumeLabel ? volumeLabel : "", checkFile ? checkFile : "");
}

ByteString InstallerRequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) {
  HWND window = GetInstallerWindow().GetHwnd();
  if (!window) return InstallerFindDisc(volumeLabel, checkFile);
  DiscRequest request{volumeLabel, checkFile, discTitle, {}};
  (void)SendMessageW(window, WM_INSTALLER_REQUEST_DISC, 0, LPARAM(&request));
  return ByteString(request.answer);
}

// ---------------------------------------------------------------------------
// Language, pictures, fonts, progress and sounds

ByteString InstallerGetLanguageName() { return GetSystemLanguageName(); }
Image* DecodePageImage(const ByteString& name) { return Pages::DecodePageImageFile(name); }
Font* LoadPageFont(const ByteString& path) { return Win32Font::Load(path); }

namespace {

struct ProgressPost {
  float value;
};

void ApplyProgress(void* argument) {
  ProgressPost* post = static_cast<ProgressPost*>(argument);
  Pages::GetPageManager().SetProgress(post->value, 0);
  delete post;
}

}  // namespace

void PostProgressValue(float value, int32_t, const char*) {
  ProgressPost* post = new (std::nothrow) ProgressPost{value};
  if (!post) return;
  if (!GetInstallerWindow().GetHwnd()) {
    delete post;
    return;
  }
  InstallerRunOnMainThread(&ApplyProgress, post, false);
}

// The progress texts belong to the progress display, which comes with the
// install dialogs.
void PostProgressStatus(const char*, const char*, bool) {}

// The engine's interface sounds name files of the installer data, which
// the sound core does not resolve yet: they stay silent.
void InstallerPlaySound(const char*) {}
void InstallerPauseSounds() { Tessaril::Sound::InstallerPauseSounds(); }
void InstallerShutdownSound() { Tessaril::Sound::InstallerShutdownSound(); }

// ---------------------------------------------------------------------------
// The page runtime

InstallerStatus InstallerLoadPage(const char* page) { return Pages::LoadPage(page ? page : ""); }
void InstallerReleasePageRequests() { (void)Pages::GetPageManager().ProcessPageRequests(true); }
void InstallerStopSlideshowPicture() {}
void InstallerClearPage() { Pages::GetPageManager().ClearPage(); }
void InstallerEndPageCommand() {}
