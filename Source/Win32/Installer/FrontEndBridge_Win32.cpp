// The Windows front end's bodies of the front-end bridge
// (Controller/FrontEndBridge.h) and of the user-interface calls the engine
// makes (Engine/ControllerServices.h): threads, quitting, the single
// instance, the sheets, the discs and the page runtime's entries.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <new>

#include "Controller/FrontEndBridge.h"
#include "Controller/InstallerEngine.h"
#include "Controller/ProgressDisplay.h"
#include "DirectXDialog.h"
#include "Engine/InstallerStatus.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "LicenceDialog.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "ProgressCoalescer.h"
#include "Replacement_Win32.h"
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

/// The error sheet as a message box, where the error dialog cannot be made:
/// OK alone, or OK and Cancel for two buttons; 1 for the
/// first, 2 for the second, and closing counts as the second when there is one.
int32_t ShowMessageSheet(const ByteString& text, const char* title, const char* secondButton) {
  const bool two = secondButton && secondButton[0];
  const WideString wideText = WideFromUtf8(text);
  const WideString wideTitle = WideFromUtf8(LocalizedFormat(title ? title : ""));
  const UINT style = (two ? MB_OKCANCEL : MB_OK) | MB_ICONERROR | MB_SETFOREGROUND;
  const int result = MessageBoxW(GetInstallerWindow().GetDialogParent(), Wide(wideText), Wide(wideTitle), style);
  if (result == IDOK) return 1;
  return two ? 2 : 1;
}

/// The statuses in the error dialog; a message box when the dialog cannot
/// be made.
int32_t ShowStatuses(const StatusList& statuses, const char* title, const char* firstButton,
                     const char* secondButton) {
  const bool two = secondButton && secondButton[0];
  gErrorSheetThread = GetCurrentThreadId();
  InstallerWindow& window = GetInstallerWindow();
  int32_t result = ShowErrorDialog(
      window.GetInstance(), window.GetDialogParent(), WideFromUtf8(LocalizedFormat(title ? title : "")), statuses,
      WideFromUtf8(LocalizedFormat(firstButton && firstButton[0] ? firstButton : "{OK}")),
      two ? WideFromUtf8(LocalizedFormat(secondButton)) : WideString());
  if (result < 0) {
    ByteString text;
    for (const InstallerStatus& status : statuses) {
      if (status.message.empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += status.message;
    }
    result = ShowMessageSheet(text, title, secondButton);
  }
  gErrorSheetThread = 0;
  return result;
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
  (void)LaunchReplacementInstaller();  // nothing unless one was armed
  return true;
}

namespace {

/// A window of the first instance to the foreground; a minimised one is
/// restored first (the foreground alone leaves it an icon). Asynchronously,
/// so that a first instance that does not answer cannot hold this one.
void ComeForward(HWND window) {
  if (IsIconic(window)) ShowWindowAsync(window, SW_RESTORE);
  SetForegroundWindow(window);
}

BOOL CALLBACK BringForward(HWND window, LPARAM process) {
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  if (owner != DWORD(process) || GetParent(window)) return TRUE;
  if (IsWindowVisible(window)) {
    ComeForward(window);
    return FALSE;
  }
  for (HWND child = GetWindow(window, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (IsWindowVisible(child)) {
      ComeForward(child);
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

// UpdateWindowsDefender: Defender_Win32.cpp.

void InstallerPromptForRestart(const char* text) {
  const WideString wide = WideFromUtf8CStr(text ? text : "");
  if (MessageBoxW(GetInstallerWindow().GetDialogParent(), Wide(wide), Wide(FormatLocalizedWide("{Win32_RestartRequired}")),
                  MB_YESNO) == IDYES)
    (void)RestartWindows();
}

// The balloon shows only while another program is in front.
void InstallerShowCompletionNotice(const char* title, const char* text) { ShowTrayBalloon(title, text); }

// ---------------------------------------------------------------------------
// Sheets

void InstallerShowTextSheet(const char* file, const char* title, const char* firstButton, const char* secondButton,
                            TextSheetCallback callback, bool scrollToEnd) {
  InstallerWindow& window = GetInstallerWindow();
  ShowEulaDialog(window.GetInstance(), window.GetDialogParent(), file, title, firstButton, secondButton, callback,
                 scrollToEnd);
}

void InstallerShowPathSheet(const char* initialPath, const char* productName, const char* appendFolder,
                            const char* defaultPath, uint64_t requiredSpace, bool offerDesktopShortcut,
                            int32_t folderRule, PathSheetCallback callback) {
  InstallerWindow& window = GetInstallerWindow();
  ShowInstallFolderDialog(window.GetInstance(), window.GetDialogParent(), initialPath, productName, appendFolder,
                          defaultPath, requiredSpace, offerDesktopShortcut, folderRule, callback);
}

// The progress display opens the sheet through this call: it is made on
// the first.
void InstallerActivateProgressSheet() { CreateProgressDialog(""); }

void InstallerDisableProgressSheetStop() {
  if (IsProgressBarInMainWindow()) {
    Pages::PageManager& pages = Pages::GetPageManager();
    if (Pages::PageWidget* cancel = pages.GetCancelWidget()) pages.HideWidget(cancel);
    return;
  }
  EnableProgressDialogButton(false);
}

int32_t InstallerShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                const char* secondButton) {
  return ShowStatuses(statuses, title, firstButton, secondButton);
}

void InstallerCancelErrorSheet() {
  CancelErrorDialog();
  const DWORD thread = gErrorSheetThread;
  if (thread) EnumThreadWindows(thread, &CloseDialog, 0);
}

int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                     const char* secondButton, bool) {
  return ShowStatuses(StatusList(1, status), title, firstButton, secondButton);
}

InstallerStatus InstallerPromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                              bool& restart) {
  InstallerStatus status;
  const InstallerWindow& window = GetInstallerWindow();
  return RunDirectXSetup(status, window.GetInstance(), window.GetDialogParent(), major, minor, versionText, restart);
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

/// The progress waiting for the UI thread. Never destroyed: a worker's
/// late post during the exit still finds it.
ProgressCoalescer& WaitingProgress() {
  static ProgressCoalescer* waiting = new ProgressCoalescer;
  return *waiting;
}

/// The percentage last written into the page's percent text.
int32_t gLastPercent = 0;

void ApplyProgressValue(float value) {
  if (!IsProgressBarInMainWindow()) {
    if (value > 0) SetProgressDialogPosition(value, "");
    return;
  }
  Pages::PageManager& pages = Pages::GetPageManager();
  if (value > 0) pages.SetProgress(value, 0);
  if (Pages::PageWidget* percent = pages.GetSlot(Pages::PageManager::kSlotPercentText)) {
    if (value > 0) percent->progress = value;
    int32_t shown = int32_t(percent->progress * 100.0f + 0.499999f);
    if (shown < 1) shown = 1;
    const bool force = shown == 100 || shown != gLastPercent;
    pages.SetWidgetText(percent, FormatString("%d%%", int(shown)), ByteString(), force);
    gLastPercent = shown;
  }
  pages.SetInstallingState(false);
}

void ApplyProgressStatus(const ByteString& text, const ByteString& format, bool force) {
  if (!IsProgressBarInMainWindow()) {
    const ByteString message = format.empty() ? text : FormatLocalized(format.c_str(), text.c_str());
    SetProgressDialogMessage(WideFromUtf8(message));
    return;
  }
  Pages::PageManager& pages = Pages::GetPageManager();
  if (Pages::PageWidget* line = pages.GetSlot(Pages::PageManager::kSlotProgressText))
    pages.SetWidgetText(line, text, format, force);
}

/// The one wake-up of the UI thread for what waits: a call message without
/// a call. It queues behind the calls posted before it, and the window shows
/// what waits before each call, so that a later call (the completion page)
/// comes after the progress stored before it.
void WakeForProgress() {
  HWND window = GetInstallerWindow().GetHwnd();
  if (!window || !PostMessageW(window, WM_INSTALLER_RUN_ON_MAIN_THREAD, 0, 0))
    (void)WaitingProgress().Take(true);  // nobody will show it; the next store posts again
}

}  // namespace

void ShowWaitingProgress(bool rearm) {
  const ProgressCoalescer::Pending pending = WaitingProgress().Take(rearm);
  if (pending.hasValue) ApplyProgressValue(pending.value);
  if (pending.hasText) ApplyProgressStatus(pending.text, pending.format, pending.force);
}

void PostProgressValue(float value, int32_t, const char*) {
  if (WaitingProgress().StoreValue(value)) WakeForProgress();
}

namespace {

/// A test's gate in the middle of the copying: with TESSARIL_INSTALL_GATE
/// naming a path, the first file's progress text makes "PATH.reached" and
/// holds its job until "PATH.open" exists, so that a test can act while the
/// install is surely executing. Nothing when the variable is unset.
void PassInstallGate(const char* format) {
  static std::atomic<bool> passed{false};
  if (!format || std::strcmp(format, "{Installing%s}") != 0 || passed.exchange(true)) return;
  WCHAR path[MAX_PATH];
  const DWORD length = GetEnvironmentVariableW(L"TESSARIL_INSTALL_GATE", path, MAX_PATH - 8);
  if (length == 0 || length >= MAX_PATH - 8) return;
  WCHAR reached[MAX_PATH], open[MAX_PATH];
  lstrcpyW(reached, path);
  lstrcatW(reached, L".reached");
  lstrcpyW(open, path);
  lstrcatW(open, L".open");
  HANDLE mark = CreateFileW(reached, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  while (GetFileAttributesW(open) == INVALID_FILE_ATTRIBUTES) Sleep(20);
}

}  // namespace

void PostProgressStatus(const char* text, const char* format, bool force) {
  if (WaitingProgress().StoreText(text, format, force)) WakeForProgress();
  PassInstallGate(format);
}

void InstallerPlaySound(const char* name, bool playGlobal, int32_t volume) {
  Pages::PlayInstallerSound(name, playGlobal, volume);
}
void InstallerPauseSounds() { Tessaril::Sound::InstallerPauseSounds(); }
void InstallerShutdownSound() { Tessaril::Sound::InstallerShutdownSound(); }

// ---------------------------------------------------------------------------
// The page runtime

InstallerStatus InstallerLoadPage(const char* page) {
  const ByteString name = page ? page : "";
  // The install has ended: the progress dialog's button reads OK and puts
  // the dialog away.
  if (GetProgressDialog() && Tessaril::String::EqualsNoCase(name.c_str(), "InstallCompletePage.xml"))
    ProgressDialogWaitForOK(nullptr);
  return Pages::LoadPage(name);
}
void InstallerReleasePageRequests() { (void)Pages::GetPageManager().ProcessPageRequests(true); }
void InstallerStopSlideshowPicture() {
  Pages::PageWidget* show = Pages::GetPageManager().GetSlideshow();
  if (show && show->imageText) show->imageText->Stop();
}
void InstallerClearPage() { Pages::GetPageManager().ClearPage(); }
void InstallerEndPageCommand() { Pages::GetPageManager().EndDialogCommand(); }
