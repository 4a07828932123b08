// The Windows program's front end (Controller/FrontEnd.h): the UI thread's
// private message, quitting, the single instance, the restart, the tray
// balloon, the dialogs (licence, folder, error, progress, insert disc,
// DirectX) and the GDI fonts.
#include <windows.h>

#include <atomic>
#include <new>

#include "Controller/FrontEnd.h"
#include "Controller/Program.h"
#include "Controller/TestHooks.h"
#include "DirectXDialog.h"
#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "LicenceDialog.h"
#include "Replacement_Win32.h"
#include "Shell/ShellServices.h"
#include "Win32Font.h"
#include "WindowsText.h"

namespace {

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


class WindowsFrontEnd final : public FrontEnd {
 public:
  void RunOnUIThread(InstallerThreadFunction function, void* argument, bool wait) override {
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
  bool HasTick() override { return true; }

  void Quit() override {
    HWND window = GetInstallerWindow().GetHwnd();
    if (window) PostMessageW(window, WM_CLOSE, 0, 0);
    (void)LaunchReplacementInstaller();  // nothing unless one was armed
  }

  bool PreparesMainWindow() override { return true; }
  void PrepareMainWindow() override { (void)GetInstallerWindow().Prepare(); }
  bool CreateMainWindow() override { return GetInstallerWindow().Create(); }
  void ShowMainWindow() override {
    InstallerWindow& window = GetInstallerWindow();
    window.Show(window.GetShowCommand());
    window.Update();
  }
  void StartSound() override { GetInstallerWindow().StartSound(); }
  void EndMessageLoop() override { GetInstallerWindow().CloseSequence(); }
  void RefuseQuit() override { MessageBeep(MB_OK); }
  void PumpEvents() override {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(10);
  }

  bool CheckSingleInstance() override {
    static bool checked = false;
    if (checked) return false;
    checked = true;
    const WideString name = WideFromUtf8(GetInstallerApplicationName());
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, Wide(name));
    const DWORD error = GetLastError();
    GetInstallerWindow().SetInstanceEvent(event);
    if (error != ERROR_ALREADY_EXISTS) return false;
    for (int attempt = 0; attempt < 40; ++attempt) {
      // A window still hidden is one being made ahead of its page: not there yet.
      HWND other = FindWindowW(Wide(name), nullptr);
      if (other && IsWindowVisible(other)) {
        DWORD process = 0;
        GetWindowThreadProcessId(other, &process);
        EnumWindows(&BringForward, LPARAM(process));
        break;
      }
      Sleep(250);
    }
    return true;
  }

  bool UpdateWindowsDefender(bool restoring) override { return ::UpdateWindowsDefender(restoring); }

  void PromptForRestart(const char* text) override {
    const WideString wide = WideFromUtf8CStr(text ? text : "");
    TestHooks::LogDialogShown("restart");
    const bool yes = MessageBoxW(GetInstallerWindow().GetDialogParent(), Wide(wide),
                                 Wide(FormatLocalizedWide("{Win32_RestartRequired}")), MB_YESNO) == IDYES;
    TestHooks::LogDialogEnded("restart", yes ? 1 : 2);
    if (yes) (void)RestartWindows();
  }

  // The balloon shows only while another program is in front.
  void ShowCompletionNotice(const char* title, const char* text) override { ShowTrayBalloon(title, text); }

  Font* LoadPageFont(const ByteString& path) override { return Win32Font::Load(path); }

  void ShowTextSheet(const char* file, const char* title, const char* firstButton, const char* secondButton,
                     TextSheetCallback callback, bool scrollToEnd) override {
    InstallerWindow& window = GetInstallerWindow();
    ShowEulaDialog(window.GetInstance(), window.GetDialogParent(), file, title, firstButton, secondButton, callback,
                   scrollToEnd);
  }

  void ShowPathSheet(const char* initialPath, const char* productName, const char* appendFolder,
                     const char* defaultPath, uint64_t requiredSpace, bool offerDesktopShortcut, int32_t folderRule,
                     PathSheetCallback callback) override {
    InstallerWindow& window = GetInstallerWindow();
    ShowInstallFolderDialog(window.GetInstance(), window.GetDialogParent(), initialPath, productName, appendFolder,
                            defaultPath, requiredSpace, offerDesktopShortcut, folderRule, callback);
  }

  int32_t ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                         const char* secondButton) override {
    return ShowStatuses(statuses, title, firstButton, secondButton);
  }

  void CancelErrorSheet() override {
    CancelErrorDialog();
    const DWORD thread = gErrorSheetThread;
    if (thread) EnumThreadWindows(thread, &CloseDialog, 0);
  }

  ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) override {
    HWND window = GetInstallerWindow().GetHwnd();
    if (!window) return FindDisc(volumeLabel, checkFile);
    DiscRequest request{volumeLabel, checkFile, discTitle, {}};
    (void)SendMessageW(window, WM_INSTALLER_REQUEST_DISC, 0, LPARAM(&request));
    return ByteString(request.answer);
  }

  InstallerStatus PromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                       bool& restart) override {
    InstallerStatus status;
    const InstallerWindow& window = GetInstallerWindow();
    return RunDirectXSetup(status, window.GetInstance(), window.GetDialogParent(), major, minor, versionText,
                           restart);
  }

  // The progress display opens the dialog through this call: it is made on the first.
  void OpenProgressSheet(const ByteString& page) override { CreateProgressDialog(page.c_str()); }
  void SetProgressSheetValue(float value) override { SetProgressDialogPosition(value, ""); }
  void SetProgressSheetMessage(const ByteString& message) override {
    SetProgressDialogMessage(WideFromUtf8(message));
  }
  void DisableProgressSheetStop() override { EnableProgressDialogButton(false); }
  // The install has ended: the dialog's button reads OK and puts the dialog away.
  void CloseProgressSheet() override {
    if (GetProgressDialog()) ProgressDialogWaitForOK(nullptr);
  }
};

}  // namespace

FrontEnd& GetWindowsFrontEnd() {
  static WindowsFrontEnd* const frontEnd = new WindowsFrontEnd;
  return *frontEnd;
}
