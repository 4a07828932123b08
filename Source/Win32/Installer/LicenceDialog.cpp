// The licence dialog (see LicenceDialog.h): dialog 101 over the hosted
// browser. Timer 1 waits for the document to be complete (every second),
// timer 2 then looks every 100 ms whether the reader has reached its end;
// a resize looks at once. Agree, once enabled, stays enabled.
#include "LicenceDialog.h"

#include "BrowserHost.h"
#include "DialogLayout.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "InstallerWindow.h"
#include "LicenceDialogIds.h"
#include "WindowsText.h"

namespace {

constexpr UINT_PTR kReadyTimer = 1;
constexpr UINT_PTR kScrollTimer = 2;
constexpr UINT kReadyPeriod = 1000;
constexpr UINT kScrollPeriod = 100;
constexpr int32_t kMinWidth = 500;
constexpr int32_t kMinHeight = 400;

/// The dialog's state: the texts of the last call, kept for the process.
struct LicenceDialogState {
  ByteString documentPath;
  WideString firstLabel;
  WideString secondLabel;
  WideString title;
  bool scrollToEnd = false;
  bool agreeEnabled = false;
  bool loaded = false;
  HWND dialog = nullptr;  // the open dialog, once WM_INITDIALOG has measured it
};

LicenceDialogState& State() {
  static LicenceDialogState state;
  return state;
}

/// The layout: the button group stays centred and follows the bottom, the
/// hint line follows it across the width, the browser takes the rest.
DialogLayout::DialogAnchor gAnchors[] = {
    {IDC_LICENCE_BUTTONS, 0, DialogLayout::kStretchLeft | DialogLayout::kStretchRight | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
    {IDC_LICENCE_AGREE, IDC_LICENCE_BUTTONS, 0, 0, 0, 0, 0, 0, 0},
    {IDC_LICENCE_DISAGREE, IDC_LICENCE_BUTTONS, 0, 0, 0, 0, 0, 0, 0},
    {IDC_LICENCE_HINT, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
    {IDC_LICENCE_BROWSER, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchHeight, 0, 0, 0, 0, 0, 0},
};

void CheckEulaScrolledToEnd(HWND dialog) {
  LicenceDialogState& state = State();
  if (!state.loaded || !state.scrollToEnd || state.agreeEnabled) return;
  int32_t offsetHeight = -1, scrollHeight = -1, scrollTop = -1;
  if (BrowserHost::GetScrollMetrics(GetDlgItem(dialog, IDC_LICENCE_BROWSER), &offsetHeight, &scrollHeight,
                                    &scrollTop) != 0)
    return;
  if (offsetHeight < scrollHeight - scrollTop) return;
  state.agreeEnabled = true;
  KillTimer(dialog, kScrollTimer);
  EnableWindow(GetDlgItem(dialog, IDC_LICENCE_AGREE), TRUE);
  SetDlgItemTextW(dialog, IDC_LICENCE_HINT, Wide(FormatLocalizedWide("{ConfirmAgreement}")));
  // The focus moves to Agree, and with it the default: Enter now agrees.
  SendMessageW(dialog, WM_NEXTDLGCTL, WPARAM(GetDlgItem(dialog, IDC_LICENCE_AGREE)), TRUE);
}

void CloseEulaDialog(HWND dialog, INT_PTR result) {
  HWND host = GetDlgItem(dialog, IDC_LICENCE_BROWSER);
  if (host) BrowserHost::Unembed(host);
  KillTimer(dialog, kReadyTimer);
  KillTimer(dialog, kScrollTimer);
  EndDialog(dialog, result);
}

void ResizeBrowser(HWND dialog) {
  HWND host = GetDlgItem(dialog, IDC_LICENCE_BROWSER);
  RECT r{};
  GetWindowRect(host, &r);
  BrowserHost::Resize(host, r.right - r.left + 1, r.bottom - r.top + 1);
}

void OnInitDialog(HWND dialog) {
  LicenceDialogState& state = State();
  state.dialog = dialog;
  CenterWindow(dialog, GetWindow(dialog, GW_OWNER));
  HWND host = GetDlgItem(dialog, IDC_LICENCE_BROWSER);
  if (BrowserHost::Embed(host) == 0) {
    const WideString address = WideFromUtf8(state.documentPath);
    (void)BrowserHost::Navigate(host, Wide(address));  // a failed navigation shows why
  }
  SetDlgItemTextW(dialog, IDC_LICENCE_AGREE, Wide(state.firstLabel));
  SetDlgItemTextW(dialog, IDC_LICENCE_DISAGREE, Wide(state.secondLabel));
  SetWindowTextW(dialog, Wide(state.title));
  HWND agree = GetDlgItem(dialog, IDC_LICENCE_AGREE);
  HWND hint = GetDlgItem(dialog, IDC_LICENCE_HINT);
  if (state.scrollToEnd) {
    state.agreeEnabled = false;
    EnableWindow(agree, FALSE);
    SetWindowTextW(hint, Wide(FormatLocalizedWide("{ScrollToEnd}")));
    ShowWindow(hint, SW_SHOW);
    SetTimer(dialog, kReadyTimer, kReadyPeriod, nullptr);
    state.loaded = false;
  } else {
    EnableWindow(agree, TRUE);
    ShowWindow(hint, SW_HIDE);
  }
}

INT_PTR CALLBACK EulaDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  LicenceDialogState& state = State();
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  // A size change before WM_INITDIALOG would place controls by a table not
  // yet measured.
  if (message != WM_SIZE || state.dialog == dialog)
    HandleDialogLayoutMessage(DialogLayoutMessage{dialog, message, wParam, lParam, kMinWidth, kMinHeight, INT32_MAX,
                                                  INT32_MAX, gAnchors, uint32_t(sizeof gAnchors / sizeof gAnchors[0])});
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      return 1;
    case WM_SIZE:
      ResizeBrowser(dialog);
      CheckEulaScrolledToEnd(dialog);
      return 0;
    case WM_TIMER:
      if (wParam == kReadyTimer) {
        int32_t ready = 0;
        BrowserHost::GetReadyState(GetDlgItem(dialog, IDC_LICENCE_BROWSER), &ready);
        if (ready == BrowserHost::kReadyComplete) {
          state.loaded = true;
          KillTimer(dialog, kReadyTimer);
          SetTimer(dialog, kScrollTimer, kScrollPeriod, nullptr);
        }
      } else if (wParam == kScrollTimer) {
        CheckEulaScrolledToEnd(dialog);
      }
      return 0;
    case WM_MOUSEWHEEL:
      // The wheel reaches the focus window (a button) and climbs to here.
      BrowserHost::ForwardMouseWheel(GetDlgItem(dialog, IDC_LICENCE_BROWSER), wParam, lParam);
      return 1;
    case WM_COMMAND:
      if (HIWORD(wParam) != 0) return 0;
      switch (LOWORD(wParam)) {
        case IDC_LICENCE_AGREE:
          // Enter reaches a disabled default button too: only an enabled Agree agrees.
          if (!IsWindowEnabled(GetDlgItem(dialog, IDC_LICENCE_AGREE))) return 1;
          CloseEulaDialog(dialog, 1);
          return 1;
        case IDC_LICENCE_DISAGREE:
          CloseEulaDialog(dialog, 2);
          return 1;
        case IDCANCEL:
          CloseEulaDialog(dialog, 0);
          return 1;
        default:
          return 0;
      }
    case WM_CLOSE:
      CloseEulaDialog(dialog, 0);
      return 1;
    case WM_DESTROY:
      state.dialog = nullptr;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void ShowEulaDialog(HINSTANCE instance, HWND parent, const char* documentPath, const char* title,
                    const char* firstLabel, const char* secondLabel, EulaDialogCallback callback, bool scrollToEnd) {
  LicenceDialogState& state = State();
  state.documentPath = documentPath ? documentPath : "";
  state.title = WideFromUtf8(LocalizedFormat(title ? title : ""));
  state.firstLabel = WideFromUtf8(LocalizedFormat(firstLabel ? firstLabel : ""));
  state.secondLabel = WideFromUtf8(LocalizedFormat(secondLabel ? secondLabel : ""));
  state.scrollToEnd = scrollToEnd;
  state.agreeEnabled = false;
  state.loaded = false;
  const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_LICENCE), parent, &EulaDialogProc, 0);
  state.dialog = nullptr;
  if (callback) callback(result == 1 || result == 2 ? int32_t(result) : result == -1 ? -1 : 0);
}
