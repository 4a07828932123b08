// The front end's error and progress dialogs on their own, in their plain or
// skinned look (the switch forced on here), for skinned_dialogs_test.py to
// drive with real input. The skin pictures are the sample set, written to
// FOLDER/enUS and read through FOLDER opened as an archive.
//
//   SkinnedDialogsProbe FOLDER plain|skinned error FIRST SECOND
//   SkinnedDialogsProbe FOLDER plain|skinned progress
//
// Labels are localisation keys ("{OK}") or "-" for none. Lines on standard
// output: "control ID X Y W H OWNERDRAWN" (screen rectangles of the dialog,
// id 0, and its visible children) then "ready"; the error dialog says
// "objects N" before "ready" (the OLE objects in its message area: the
// severity pictures) and ends with "result N"; while it is open it takes
// the commands "size DW DH" and "quit" (closes it) on standard input. The progress dialog takes commands on standard input, one a
// line, each answered once the dialog has been repainted: "pos PERCENT",
// "message TEXT", "enable 0|1", "ok" (the button becomes OK; its press
// prints "signalled"), "cancelled?" ("cancelled 0|1"), "rects", "quit",
// and "size DW DH" (the window's size changed by DW, DH pixels, as a
// resizing frame would).
#include <windows.h>
#include <richedit.h>
#include <richole.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "Controller/InstallerEngine.h"
#include "InstallDialogIds.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "ScratchFolder.h"
#include "SkinSampleSet.h"
#include "SkinWin32/SkinDialogs.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "WindowsText.h"

namespace {

constexpr UINT kCommand = WM_APP + 1;  // lParam: a heap std::string
constexpr UINT kSignalled = WM_APP + 2;

void Say(const std::string& line) {
  const std::string text = line + "\n";
  DWORD written = 0;
  (void)WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
}

BOOL CALLBACK SayChild(HWND child, LPARAM) {
  if (!IsWindowVisible(child)) return TRUE;
  RECT r{};
  GetWindowRect(child, &r);
  // The last field: whether the control draws itself (a skinned button).
  const bool ownerDrawn = (GetWindowLongPtrW(child, GWL_STYLE) & BS_TYPEMASK) == BS_OWNERDRAW;
  char line[128];
  std::snprintf(line, sizeof line, "control %d %d %d %d %d %d", GetDlgCtrlID(child), int(r.left), int(r.top),
                int(r.right - r.left), int(r.bottom - r.top), ownerDrawn ? 1 : 0);
  Say(line);
  return TRUE;
}

void SayObjects(HWND dialog) {
  IRichEditOle* ole = nullptr;
  SendDlgItemMessageW(dialog, IDC_ERROR_MESSAGES, EM_GETOLEINTERFACE, 0, LPARAM(&ole));
  Say("objects " + std::to_string(ole ? long(ole->GetObjectCount()) : -1L));
  if (ole) ole->Release();
}

void SayRects(HWND dialog) {
  RECT r{};
  GetWindowRect(dialog, &r);
  char line[128];
  std::snprintf(line, sizeof line, "control 0 %d %d %d %d", int(r.left), int(r.top), int(r.right - r.left),
                int(r.bottom - r.top));
  Say(line);
  EnumChildWindows(dialog, &SayChild, 0);
  Say("ready");
}

void Repaint(HWND dialog) { RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ALLCHILDREN | RDW_UPDATENOW); }

void Resize(HWND dialog, const std::string& deltas) {
  int dw = 0, dh = 0;
  (void)std::sscanf(deltas.c_str(), "%d %d", &dw, &dh);
  RECT r{};
  GetWindowRect(dialog, &r);
  SetWindowPos(dialog, nullptr, 0, 0, r.right - r.left + dw, r.bottom - r.top + dh, SWP_NOMOVE | SWP_NOZORDER);
}

// The error dialog is modal: its rectangles are told once it is shown and
// painted, from the first idle message of its own loop.
HHOOK g_hook = nullptr;
bool g_told = false;
HWND g_dialog = nullptr;  // once told

LRESULT CALLBACK IdleHook(int code, WPARAM wParam, LPARAM lParam) {
  const MSG* msg = reinterpret_cast<const MSG*>(lParam);
  if (code == MSGF_DIALOGBOX && g_told && !msg->hwnd && msg->message == kCommand) {
    std::string* line = reinterpret_cast<std::string*>(msg->lParam);
    if (line->compare(0, 5, "size ") == 0) {
      Resize(g_dialog, line->substr(5));
      Repaint(g_dialog);
      SayRects(g_dialog);
    } else if (*line == "quit") {
      PostMessageW(g_dialog, WM_CLOSE, 0, 0);  // the test has gone: the dialog goes too
    }
    delete line;
    return TRUE;  // the dialog's loop skips it
  }
  if (code == MSGF_DIALOGBOX && !g_told) {
    HWND dialog = GetAncestor(msg->hwnd, GA_ROOT);
    if (dialog && IsWindowVisible(dialog)) {
      g_told = true;
      g_dialog = dialog;
      Repaint(dialog);
      SayObjects(dialog);
      SayRects(dialog);
    }
  }
  return CallNextHookEx(g_hook, code, wParam, lParam);
}

DWORD WINAPI ReadCommands(void* thread);

WideString Label(const char* key) { return std::string(key) == "-" ? WideString() : FormatLocalizedWide(key); }

int RunError(const char* first, const char* second) {
  StatusList statuses;
  // Fourteen lines: a notice first, then errors with every third a warning;
  // a status without a message among them adds nothing.
  for (int i = 1; i <= 14; ++i) {
    InstallerStatus status;
    status.level = i == 1 ? InstallerStatus::kNotice : i % 3 == 0 ? InstallerStatus::kWarning : InstallerStatus::kError;
    char text[128];
    std::snprintf(text, sizeof text, "Line %d: the file \"Data\\Part%02d.kvx\" could not be read.", i, i);
    status.message = text;
    statuses.push_back(status);
    if (i == 2) {
      InstallerStatus silent;
      silent.level = InstallerStatus::kError;
      statuses.push_back(silent);
    }
  }
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, before the reader posts
  // The reader may still block on its pipe at the end: the process ends without it.
  (void)CreateThread(nullptr, 0, &ReadCommands, reinterpret_cast<void*>(uintptr_t(GetCurrentThreadId())), 0, nullptr);
  g_hook = SetWindowsHookExW(WH_MSGFILTER, &IdleHook, nullptr, GetCurrentThreadId());
  const int32_t result = ShowErrorDialog(GetModuleHandleW(nullptr), nullptr, WideFromUtf8CStr("Skin probe error"), statuses,
                                         Label(first), Label(second));
  UnhookWindowsHookEx(g_hook);
  Say("result " + std::to_string(result));
  return 0;
}

DWORD WINAPI ReadCommands(void* thread) {
  std::string pending;
  char buffer[256];
  DWORD count = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &count, nullptr) && count) {
    pending.append(buffer, count);
    for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
      auto* line = new std::string(pending.substr(0, end));
      pending.erase(0, end + 1);
      PostThreadMessageW(DWORD(reinterpret_cast<uintptr_t>(thread)), kCommand, 0, LPARAM(line));
    }
  }
  PostThreadMessageW(DWORD(reinterpret_cast<uintptr_t>(thread)), kCommand, 0, LPARAM(new std::string("quit")));
  return 0;
}

struct Waiter {
  HANDLE event;
  DWORD thread;
};

DWORD WINAPI WaitForOk(void* data) {
  auto* waiter = static_cast<Waiter*>(data);
  WaitForSingleObject(waiter->event, INFINITE);
  PostThreadMessageW(waiter->thread, kSignalled, 0, 0);
  return 0;
}

/// One command on the UI thread; false to end.
bool RunCommand(const std::string& line, Waiter& waiter) {
  HWND dialog = GetProgressDialog();
  const size_t space = line.find(' ');
  const std::string verb = line.substr(0, space), rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (verb == "quit") return false;
  if (verb == "pos") {
    SetProgressDialogPosition(float(std::atoi(rest.c_str())) / 100.0f, "Data1.kvx");
  } else if (verb == "message") {
    SetProgressDialogMessage(WideFromUtf8(ByteString(rest.c_str())));
  } else if (verb == "enable") {
    EnableProgressDialogButton(rest == "1");
  } else if (verb == "ok") {
    ProgressDialogWaitForOK(waiter.event);
  } else if (verb == "size") {
    Resize(dialog, rest);
  } else if (verb == "cancelled?") {
    Repaint(dialog);
    Say(std::string("cancelled ") + (GetInstallerEngine().IsCancelRequested() ? "1" : "0"));
    return true;
  } else if (verb == "label?") {
    wchar_t text[64] = {};
    GetDlgItemTextW(dialog, IDC_DIALOG_OK, text, 64);
    Say("label " + std::string(Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(text)).c_str()));
    return true;
  } else if (verb == "again") {
    // The next install of the same run, as the install-again widget starts it.
    GetInstallerEngine().ClearCancelRequest();
    CreateProgressDialog(nullptr);
    dialog = GetProgressDialog();
    if (!dialog) {
      Say("no dialog");
      return true;
    }
  } else if (verb != "rects") {
    Say("unknown " + verb);
    return true;
  }
  Repaint(dialog);
  SayRects(dialog);
  return true;
}

int RunProgress() {
  GetInstallerWindow().SetInstance(GetModuleHandleW(nullptr));
  CreateProgressDialog(nullptr);
  HWND dialog = GetProgressDialog();
  if (!dialog) {
    Say("no dialog");
    return 1;
  }
  Waiter waiter{CreateEventW(nullptr, FALSE, FALSE, nullptr), GetCurrentThreadId()};
  HANDLE waitThread = CreateThread(nullptr, 0, &WaitForOk, &waiter, 0, nullptr);
  MSG msg;
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);  // the thread's queue, before the reader posts
  HANDLE reader = CreateThread(nullptr, 0, &ReadCommands,
                               reinterpret_cast<void*>(uintptr_t(GetCurrentThreadId())), 0, nullptr);
  Repaint(dialog);
  SayRects(dialog);
  bool running = true;
  while (running && GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!msg.hwnd && msg.message == kCommand) {
      std::string* line = reinterpret_cast<std::string*>(msg.lParam);
      running = RunCommand(*line, waiter);
      delete line;
      continue;
    }
    if (!msg.hwnd && msg.message == kSignalled) {
      Say("signalled");
      continue;
    }
    if (IsDialogMessageW(GetProgressDialog(), &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  DestroyWindow(GetProgressDialog());
  Say("closed");
  // The reader may still block on its pipe: the process ends without it.
  (void)reader;
  (void)waitThread;
  ExitProcess(0);
}

std::string Argument(wchar_t* text) {
  return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(text)).c_str();
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 4) return 2;
  const std::string folder = Argument(argv[1]), look = Argument(argv[2]), what = Argument(argv[3]);
  const std::string locale = folder + "/enUS";
  if (!Tessaril::File::CreateDirectory(locale.c_str(), true)) return 3;
  for (const SkinTest::SamplePicture& p : SkinTest::SampleSkinPictures())
    if (!TestSupport::WriteBytes(locale + "/" + p.name, SkinTest::EncodeSamplePicture(p))) return 3;
  HZArchive archive;
  if (!ZFileOpenFolderArchive(folder.c_str(), 0, 0, &archive)) return 4;
  Tessaril::Skin::SkinnedDialogsEnabled = look == "skinned" ? 1 : 0;
  const int code = what == "error" && argc >= 6
                       ? RunError(Argument(argv[4]).c_str(), Argument(argv[5]).c_str())
                       : RunProgress();
  (void)ZFileCloseArchive(archive);
  return code;
}
