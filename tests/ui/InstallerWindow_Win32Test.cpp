// The main window's restart prompt under Wine: Yes restarts through the
// exit hook (never the real ExitWindowsEx), No does not.
#include "InstallerWindow.h"

#include "Controller/FrontEnd.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "WaitUntil.h"

namespace {

// Answers a real message box from a second thread while the test thread is blocked inside the
// prompt. RecordExit stands in for the system call and notes its use in these two globals, which
// the test resets before each button. The helper thread polls for the box, stores its handle in
// the shared Answer and posts the button press.
LONG gExitCalls = 0;
UINT gExitFlags = 0;

BOOL WINAPI RecordExit(UINT flags, DWORD) {
  InterlockedIncrement(&gExitCalls);
  gExitFlags = flags;
  return TRUE;
}

struct Answer {
  DWORD thread;  // the thread whose message box is answered
  WPARAM button;
  HWND box;
};

BOOL CALLBACK FindBox(HWND window, LPARAM found) {
  WCHAR name[16] = {};
  // #32770 is the window class of system dialogs, message boxes included.
  if (GetClassNameW(window, name, 16) && lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    // FALSE ends the enumeration at the first match.
    return FALSE;
  }
  return TRUE;
}

/// Waits for the thread's message box and presses the button.
DWORD WINAPI PressWhenShown(void* argument) {
  Answer* answer = static_cast<Answer*>(argument);
  (void)TestSupport::WaitUntil([answer] {
    EnumThreadWindows(answer->thread, &FindBox, LPARAM(&answer->box));
    return answer->box != nullptr;
  });
  // Posted, not sent, so the helper does not wait for the box to handle the press.
  if (answer->box) PostMessageW(answer->box, WM_COMMAND, answer->button, 0);
  return 0;
}

TEST(InstallerWindowRestart, YesRestartsThroughTheHookAndNoDoesNot) {
  SetExitWindowsHook(&RecordExit);
  GetInstallerLocalization().DefineSymbol("Win32_RestartRequired", "Restart required");
  struct {
    WPARAM button;
    LONG restarts;
  } const cases[] = {{IDYES, 1}, {IDNO, 0}};
  for (const auto& c : cases) {
    gExitCalls = 0;
    gExitFlags = 0;
    Answer answer{GetCurrentThreadId(), c.button, nullptr};
    HANDLE presser = CreateThread(nullptr, 0, &PressWhenShown, &answer, 0, nullptr);
    // Stops here without a helper, since nobody would answer the prompt below.
    ASSERT_NE(nullptr, presser);
    GetWindowsFrontEnd().PromptForRestart("The sample game needs a restart of Windows.");
    // The helper writes to answer on this stack frame, so it must finish before box is read or the
    // loop moves on.
    WaitForSingleObject(presser, INFINITE);
    CloseHandle(presser);
    ASSERT_NE(nullptr, answer.box) << "no message box was shown";
    EXPECT_EQ(c.restarts, gExitCalls) << c.button;
    if (c.restarts) {
      EXPECT_EQ(UINT(EWX_REBOOT), gExitFlags);
    }
  }
  SetExitWindowsHook(nullptr);
}

}  // namespace
