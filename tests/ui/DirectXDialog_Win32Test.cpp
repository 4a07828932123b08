// The DirectX offer under Wine over a setup library of our own in the
// DirectX folder of the installer data: the dialog's three buttons and its
// close box, the setup's answers and its licence, and what the calls into the
// library answer when the media, the library or its exports are missing.
#include <windows.h>

#include <string>
#include <vector>

#include "Controller/Startup.h"
#include "DirectXDialog.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "WaitUntil.h"

namespace {

using Lines = std::vector<std::string>;

/// What the pressing thread saw of the dialog and what it did.
struct Press {
  Press(UINT how, WORD id) : message(how), button(id) {}
  DWORD thread = 0;  // the thread whose dialog is answered
  UINT message;      // WM_COMMAND (with `button`) or WM_CLOSE
  WORD button;
  volatile LONG done = 0;  // the offer has returned: stop waiting
  HWND dialog = nullptr;
  WideString caption;
  WideString text;
};

BOOL CALLBACK FindDialog(HWND window, LPARAM found) {
  WCHAR name[16] = {};
  if (GetClassNameW(window, name, 16) && lstrcmpW(name, L"#32770") == 0 && IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

WideString TextOf(HWND window) {
  WCHAR text[512] = {};
  GetWindowTextW(window, text, 512);
  return WideString(reinterpret_cast<const Tessaril::String::WideChar*>(text));
}

DWORD WINAPI PressWhenShown(void* argument) {
  Press* press = static_cast<Press*>(argument);
  (void)TestSupport::WaitUntil([press] {
    EnumThreadWindows(press->thread, &FindDialog, LPARAM(&press->dialog));
    return press->dialog != nullptr || press->done != 0;
  });
  if (!press->dialog) return 0;
  press->caption = TextOf(press->dialog);
  press->text = TextOf(GetDlgItem(press->dialog, 1025));
  PostMessageW(press->dialog, press->message, press->message == WM_COMMAND ? MAKEWPARAM(press->button, 0) : 0, 0);
  return 0;
}

class DirectXDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, temp), 0u);
    root_ = std::string(temp) + "directx-test-" + std::to_string(GetCurrentProcessId()) + "\\";
    ASSERT_TRUE(CreateDirectoryA(root_.c_str(), nullptr)) << root_;
    log_ = root_ + "dsetup.log";
    SetEnvironmentVariableA("TESSARIL_DSETUP_LOG", log_.c_str());
    savedBootstrap_ = GetStartupState().bootstrapPath;
    GetStartupState().bootstrapPath = root_.c_str();
    GetInstallerProductData().DefineSymbol("DisplayProductName", "Sample Game");
    GetInstallerLocalization().DefineSymbol("Win32_DirectX%sRequiredFor%s", "DirectX %s is required for %s.");
    parent_ = CreateWindowExW(0, L"STATIC", L"owner", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  }
  void TearDown() override {
    if (parent_) DestroyWindow(parent_);
    for (const char* name : {"DirectX\\dsetup.dll", "DirectX\\dxsetup.exe", "dsetup.log"})
      DeleteFileA((root_ + name).c_str());
    RemoveDirectoryA((root_ + "DirectX").c_str());
    RemoveDirectoryA(root_.c_str());
    GetStartupState().bootstrapPath = savedBootstrap_;
    for (const char* name : {"TESSARIL_DSETUP_LOG", "TESSARIL_DSETUP_VERSION", "TESSARIL_DSETUP_EULA",
                             "TESSARIL_DSETUP_RESULT"})
      SetEnvironmentVariableA(name, nullptr);
  }

  void MakeMedia(bool library) {
    ASSERT_TRUE(CreateDirectoryA((root_ + "DirectX").c_str(), nullptr));
    HANDLE marker = CreateFileA((root_ + "DirectX\\dxsetup.exe").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0,
                                nullptr);
    ASSERT_NE(marker, INVALID_HANDLE_VALUE);
    CloseHandle(marker);
    if (library) {
      ASSERT_TRUE(CopyFileA(TESSARIL_DSETUP_STUB, (root_ + "DirectX\\dsetup.dll").c_str(), FALSE))
          << TESSARIL_DSETUP_STUB;
    }
  }

  /// The library's log lines since the last call, the log emptied.
  Lines TakeLog() {
    Lines lines;
    HANDLE file = CreateFileA(log_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return lines;
    char buffer[4096];
    DWORD read = 0;
    std::string text;
    if (ReadFile(file, buffer, sizeof buffer, &read, nullptr)) text.assign(buffer, read);
    CloseHandle(file);
    DeleteFileA(log_.c_str());
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }

  /// The offer of 9.12 with the press answered; the status.
  InstallerStatus Offer(Press& press, bool& restart) {
    press.thread = GetCurrentThreadId();
    HANDLE presser = CreateThread(nullptr, 0, &PressWhenShown, &press, 0, nullptr);
    EXPECT_NE(nullptr, presser);
    InstallerStatus status;
    restart = true;  // the offer must clear it
    (void)RunDirectXSetup(status, GetModuleHandleW(nullptr), parent_, 9, 12, "9.0c", restart);
    InterlockedExchange(&press.done, 1);
    if (presser) {
      WaitForSingleObject(presser, INFINITE);
      CloseHandle(presser);
    }
    return status;
  }

  std::string Folder() const { return root_ + "DirectX\\"; }

  std::string root_;
  std::string log_;
  ByteString savedBootstrap_;
  HWND parent_ = nullptr;
};

TEST_F(DirectXDialogTest, MissingMediaLibraryOrExportsGiveTheDocumentedAnswers) {
  // No DirectX folder at all: nothing to load, and the offer is an error.
  EXPECT_EQ(GetDirectXFolder(), "");
  DWORD version = 0, revision = 0;
  EXPECT_EQ(DirectXSetupGetVersionFromDisc(version, revision), 1);
  EXPECT_EQ(version, 0x7FFFFFFFu);
  EXPECT_EQ(revision, 0x7FFFFFFFu);
  EXPECT_EQ(DirectXSetupShowEulaFromDisc(parent_), 0);
  EXPECT_EQ(DirectXSetupFromDisc(parent_, WideFromUtf8(ByteString(Folder().c_str())), 0x10018), -9);
  Press press(WM_COMMAND, 1004);
  bool restart = false;
  InstallerStatus status = Offer(press, restart);
  EXPECT_EQ(status.level, InstallerStatus::kError);
  EXPECT_EQ(status.message, "<ErrorInstallingDirectX>");
  EXPECT_FALSE(restart);
  EXPECT_EQ(press.dialog, nullptr);

  // The folder without its library: DirectX counts as up to date.
  MakeMedia(false);
  EXPECT_EQ(GetDirectXFolder(), Folder().c_str());
  EXPECT_EQ(DirectXSetupShowEulaFromDisc(parent_), 0);
  EXPECT_EQ(DirectXSetupFromDisc(parent_, WideFromUtf8(ByteString(Folder().c_str())), 0x10018), -9);
  Press unasked(WM_COMMAND, 1004);
  status = Offer(unasked, restart);
  EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message;
  EXPECT_EQ(unasked.dialog, nullptr);
  EXPECT_EQ(TakeLog(), Lines{});

  // The library's calls, each loading it for itself.
  ASSERT_TRUE(CopyFileA(TESSARIL_DSETUP_STUB, (Folder() + "dsetup.dll").c_str(), FALSE));
  SetEnvironmentVariableA("TESSARIL_DSETUP_VERSION", "9.3");
  SetEnvironmentVariableA("TESSARIL_DSETUP_EULA", "7");
  SetEnvironmentVariableA("TESSARIL_DSETUP_RESULT", "-5");
  EXPECT_EQ(DirectXSetupGetVersionFromDisc(version, revision), 1);
  EXPECT_EQ(version, 9u);
  EXPECT_EQ(revision, 3u);
  EXPECT_EQ(DirectXSetupShowEulaFromDisc(parent_), 7);
  EXPECT_EQ(DirectXSetupFromDisc(parent_, WideFromUtf8(ByteString("X:\\Other\\")), 0x18), -5);
  EXPECT_EQ(TakeLog(), (Lines{"version", "eula window", "setup X:\\Other\\ 18"}));
}

TEST_F(DirectXDialogTest, TheUsersAnswerAndTheSetupsDecideTheOutcome) {
  MakeMedia(true);
  const std::string setup = "setup " + Folder() + " 10018";
  const struct Case {
    const char* installed;  // the library's version
    UINT message;           // how the dialog is answered
    WORD button;
    const char* eula;
    const char* result;
    int32_t level;  // the offer's status
    bool restart;
    bool asked;  // the dialog was shown
    Lines log;
  } cases[] = {
      // Recent enough (a higher major, or the same major and revision): no question.
      {"9.12", WM_COMMAND, 1011, "6", "0", InstallerStatus::kSuccess, false, false, {"version"}},
      {"10.0", WM_COMMAND, 1011, "6", "0", InstallerStatus::kSuccess, false, false, {"version"}},
      // The same major with a lower revision asks; "Yes, Install DirectX".
      {"9.11", WM_COMMAND, 1004, "6", "0", InstallerStatus::kSuccess, false, true, {"version", "eula window", setup}},
      {"9.11", WM_COMMAND, 1004, "6", "1", InstallerStatus::kSuccess, true, true, {"version", "eula window", setup}},
      {"8.20", WM_COMMAND, 1004, "6", "-3", InstallerStatus::kError, false, true, {"version", "eula window", setup}},
      // The setup's licence declined: nothing is installed.
      {"8.20", WM_COMMAND, 1004, "7", "0", InstallerStatus::kStopped, false, true, {"version", "eula window"}},
      // The close box counts as the default button.
      {"8.20", WM_CLOSE, 0, "6", "0", InstallerStatus::kSuccess, false, true, {"version", "eula window", setup}},
      // "No, But Continue Installation" and "Cancel Installation".
      {"8.20", WM_COMMAND, 1005, "6", "0", InstallerStatus::kSuccess, false, true, {"version"}},
      {"8.20", WM_COMMAND, 1011, "6", "0", InstallerStatus::kStopped, false, true, {"version"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.installed << " message " << c.message << " button " << c.button
                                      << " eula " << c.eula << " result " << c.result);
    SetEnvironmentVariableA("TESSARIL_DSETUP_VERSION", c.installed);
    SetEnvironmentVariableA("TESSARIL_DSETUP_EULA", c.eula);
    SetEnvironmentVariableA("TESSARIL_DSETUP_RESULT", c.result);
    Press press(c.message, c.button);
    bool restart = false;
    const InstallerStatus status = Offer(press, restart);
    EXPECT_EQ(status.level, c.level) << status.message;
    EXPECT_EQ(restart, c.restart);
    EXPECT_EQ(press.dialog != nullptr, c.asked);
    EXPECT_EQ(TakeLog(), c.log);
    if (c.level == InstallerStatus::kError) {
      EXPECT_EQ(status.message, "<ErrorInstallingDirectX>");
    }
    if (c.level == InstallerStatus::kStopped) {
      EXPECT_EQ(status.message, "<InstallCanceled>");
    }
    if (press.dialog) {
      EXPECT_EQ(Utf8FromWide(press.caption), "Sample Game");
      EXPECT_EQ(Utf8FromWide(press.text), "DirectX 9.0c is required for Sample Game.");
    }
  }
}

}  // namespace
