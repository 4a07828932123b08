// The modeless progress dialog: a bar, a status line and one button that
// cancels the install, is disabled once the install commits, and at the
// end reads OK and lets a waiting worker go on. Above them the product's
// HTML page, in the browser host the licence dialog uses; without a page
// (or a browser) the dialog is the compact one.
#include <windows.h>
#include <commctrl.h>

#include <cstdio>

#include "BrowserHost.h"
#include "Controller/InstallerEngine.h"
#include "DialogLayout.h"
#include "Engine/SymbolTable.h"
#include "InstallDialogIds.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "SkinWin32/SkinDialogs.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "WindowsText.h"

namespace {

struct ProgressDialogState {
  HWND dialog = nullptr;
  bool buttonEnabled = true;
  void (*action)(ProgressDialogState& state) = nullptr;
  HANDLE event = nullptr;
  ByteString htmlPath;
  bool hasHtml = false;
};

ProgressDialogState gProgress;

// Resizing: the page takes the change, the line and the bar follow the
// bottom across the width, the button stays in the bottom-right corner.
// Without the page only the width can change.
constexpr int32_t kMinWidth = 400;
constexpr int32_t kMinHeightWithPage = 300;
constexpr int32_t kHeightWithoutPage = 76;
DialogLayout::DialogAnchor gAnchors[] = {
    {IDC_PROGRESS_HTML, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchHeight, 0, 0, 0, 0, 0, 0},
    {IDC_DIALOG_OK, 0, DialogLayout::kStretchLeft | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
    {IDC_PROGRESS_STATUS, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
    {IDC_PROGRESS_BAR, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
};

void LayOut(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  // The skinned look places its controls itself and keeps its size; a size
  // change before WM_INITDIALOG would place controls by an unmeasured table.
  if (Tessaril::Skin::SkinnedDialogsEnabled || (message == WM_SIZE && gProgress.dialog != dialog)) return;
  const bool page = gProgress.hasHtml;
  HandleDialogLayoutMessage(DialogLayoutMessage{dialog, message, wParam, lParam, kMinWidth,
                                                page ? kMinHeightWithPage : kHeightWithoutPage, INT32_MAX,
                                                page ? INT32_MAX : kHeightWithoutPage, gAnchors,
                                                uint32_t(sizeof gAnchors / sizeof gAnchors[0])});
}

void CancelInstall(ProgressDialogState&) { GetInstallerEngine().RequestCancel(); }

void SignalEvent(ProgressDialogState& state) {
  HANDLE event = state.event;
  state.event = nullptr;
  state.action = nullptr;  // once
  if (event) {
    SetEvent(event);
  } else if (state.dialog) {
    // Nobody waits: OK puts the finished dialog away.
    ShowWindow(state.dialog, SW_HIDE);
  }
}

/// Pressing the button and closing the dialog do the same.
INT_PTR PressButton() {
  if (!gProgress.buttonEnabled || !gProgress.action) return FALSE;
  gProgress.action(gProgress);
  return TRUE;
}

void ShrinkWithoutPage(HWND dialog) {
  // Without the page the bar, the line and the button are all there is:
  // the dialog keeps their band and loses the page's place above it.
  RECT page{}, status{}, window{};
  GetWindowRect(GetDlgItem(dialog, IDC_PROGRESS_HTML), &page);
  GetWindowRect(GetDlgItem(dialog, IDC_PROGRESS_STATUS), &status);
  GetWindowRect(dialog, &window);
  const int lift = status.top - page.top;
  ShowWindow(GetDlgItem(dialog, IDC_PROGRESS_HTML), SW_HIDE);
  for (int id : {IDC_PROGRESS_STATUS, IDC_PROGRESS_BAR, IDC_DIALOG_OK}) {
    HWND control = GetDlgItem(dialog, id);
    RECT r{};
    GetWindowRect(control, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    SetWindowPos(control, nullptr, r.left, r.top - lift, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  SetWindowPos(dialog, nullptr, 0, 0, window.right - window.left, window.bottom - window.top - lift,
               SWP_NOMOVE | SWP_NOZORDER);
}

/// The browser in the page's frame, at the page; false when there is none.
bool EmbedPage(HWND dialog) {
  HWND host = GetDlgItem(dialog, IDC_PROGRESS_HTML);
  if (!host || BrowserHost::Embed(host) != 0) return false;
  // The page may read the product's language from the query.
  const ByteString address = gProgress.htmlPath + "?" + GetInstallerProductData().Expand("{ProductLocaleCode}");
  (void)BrowserHost::Navigate(host, Wide(WideFromUtf8(address)));  // a page that cannot be read shows nothing
  return true;
}

/// The browser takes the frame's client area, wherever the layout put it.
void FitPage(HWND dialog) {
  HWND host = GetDlgItem(dialog, IDC_PROGRESS_HTML);
  RECT client{};
  if (!host || !GetClientRect(host, &client)) return;
  BrowserHost::Resize(host, client.right - client.left, client.bottom - client.top);
}

INT_PTR CALLBACK ProgressDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  LayOut(dialog, message, wParam, lParam);
  switch (message) {
    case WM_INITDIALOG:
      gProgress.dialog = dialog;
      SetDlgItemTextW(dialog, IDC_DIALOG_OK, Wide(FormatLocalizedWide("{Cancel}")));
      if (gProgress.hasHtml && !EmbedPage(dialog)) gProgress.hasHtml = false;
      // The skinned look places the controls on its background itself, so
      // it keeps the page's place; its bar answers the same messages.
      if (!Tessaril::Skin::AttachProgressDialogSkin(dialog, gProgress.hasHtml) && !gProgress.hasHtml)
        ShrinkWithoutPage(dialog);
      if (gProgress.hasHtml) FitPage(dialog);
      SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETRANGE, 0, MAKELPARAM(0, 10000));
      SetProgressDialogPosition(0, "");
      CenterWindow(dialog, nullptr);
      return FALSE;
    case WM_SIZE:
      if (gProgress.hasHtml && gProgress.dialog == dialog) FitPage(dialog);
      return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_DIALOG_OK && HIWORD(wParam) == 0) return PressButton();
      return FALSE;
    case WM_CLOSE:
      return PressButton();
    case WM_DESTROY:
      BrowserHost::Unembed(GetDlgItem(dialog, IDC_PROGRESS_HTML));
      (void)Tessaril::Skin::DetachProgressDialogSkin();
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

HWND GetProgressDialog() { return gProgress.dialog; }

void CreateProgressDialog(const char* htmlPath) {
  if (gProgress.dialog) {
    // Still this install's: it comes forward.
    if (gProgress.action == &CancelInstall) {
      ActivateProgressDialog();
      return;
    }
    // A finished install's dialog reads OK and no longer cancels: the next
    // install gets a new one.
    HWND finished = gProgress.dialog;
    gProgress.dialog = nullptr;
    if (gProgress.event) SetEvent(gProgress.event);  // nobody can press its OK any more
    UnregisterModelessDialog(finished);
    DestroyWindow(finished);
  }
  gProgress.event = nullptr;
  gProgress.htmlPath = htmlPath ? htmlPath : "";
  gProgress.hasHtml = !gProgress.htmlPath.empty() &&
                      Tessaril::File::GetPathKind(gProgress.htmlPath.c_str()) == Tessaril::File::kPathFile;
  gProgress.buttonEnabled = true;
  gProgress.action = &CancelInstall;
  InstallerWindow& window = GetInstallerWindow();
  HWND dialog = CreateDialogParamW(window.GetInstance(), MAKEINTRESOURCEW(IDD_PROGRESS), window.GetHwnd(),
                                   &ProgressDialogProc, 0);
  if (!dialog) return;
  ActivateProgressDialog();
  RegisterModelessDialog(dialog);
}

void SetProgressDialogPosition(float fraction, const char* name) {
  HWND dialog = gProgress.dialog;
  if (!dialog) return;
  SendDlgItemMessageW(dialog, IDC_PROGRESS_BAR, PBM_SETPOS, WPARAM(int32_t(fraction * 10000)), 0);
  const int32_t percent = int32_t(fraction * 100.0f + 0.499999f);
  const ByteString title = GetDisplayTitle();
  char caption[1024];
  if (name && name[0])
    std::snprintf(caption, sizeof caption, "%d%% - %s - %s", int(percent), title.c_str(), name);
  else
    std::snprintf(caption, sizeof caption, "%d%% - %s", int(percent), title.c_str());
  SetWindowTextW(dialog, Wide(WideFromUtf8(caption)));
}

void SetProgressDialogMessage(const WideString& text) {
  if (gProgress.dialog) SetDlgItemTextW(gProgress.dialog, IDC_PROGRESS_STATUS, Wide(text));
}

void ProgressDialogWaitForOK(HANDLE event) {
  HWND dialog = gProgress.dialog;
  gProgress.event = event;
  gProgress.action = &SignalEvent;
  if (!dialog) {
    if (event) SetEvent(event);  // nobody could press it
    gProgress.event = nullptr;
    return;
  }
  HWND button = GetDlgItem(dialog, IDC_DIALOG_OK);
  SetWindowTextW(button, Wide(FormatLocalizedWide("{OK}")));
  const bool skinned = Tessaril::Skin::SetProgressDialogSkinOk();
  EnableWindow(button, TRUE);
  gProgress.buttonEnabled = true;
  // The skinned button draws its pictures itself: a new button style would
  // take that away and show the system's button instead.
  if (!skinned) SendMessageW(button, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  SetFocus(button);
}

void EnableProgressDialogButton(bool enabled) {
  gProgress.buttonEnabled = enabled;
  if (gProgress.dialog) EnableWindow(GetDlgItem(gProgress.dialog, IDC_DIALOG_OK), enabled);
}

void ActivateProgressDialog() {
  HWND dialog = gProgress.dialog;
  if (!dialog) return;
  ShowWindow(dialog, SW_SHOW);
  SetForegroundWindow(dialog);
  SetFocus(dialog);
}
