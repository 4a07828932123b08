// The error dialog: the statuses one line each in a read-only rich edit,
// under a title line, with one or two buttons. Each line starts with a
// plain severity mark; the severity pictures as OLE objects of the rich
// edit are not built.
#include <windows.h>
#include <richedit.h>

#include <atomic>

#include "Engine/ControllerServices.h"
#include "Engine/SymbolTable.h"
#include "InstallDialogIds.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "SkinWin32/SkinDialogs.h"
#include "WindowsText.h"

namespace {

struct ErrorDialogState {
  std::atomic<HWND> dialog{nullptr};  // read by the cancel of another thread
  WideString firstLabel;
  WideString secondLabel;
  WideString title;
  StatusList statuses;
};

ErrorDialogState gError;

bool HasSecondButton() { return !gError.secondLabel.empty(); }

/// The mark standing for the level's picture: error, warning, information.
const char* SeverityMark(int32_t level) {
  if (level == InstallerStatus::kError) return "(x)";
  if (level == InstallerStatus::kWarning) return "(!)";
  return "(i)";
}

void AppendLine(HWND edit, const ByteString& line) {
  const WideString wide = WideFromUtf8(line);
  SETTEXTEX how{ST_SELECTION, 1200};
  SendMessageW(edit, EM_SETTEXTEX, WPARAM(&how), LPARAM(Wide(wide)));
}

void OnInitDialog(HWND dialog) {
  gError.dialog = dialog;
  CenterWindow(dialog, GetParent(dialog));
  // Before the product's documents are loaded (a failed start-up) there is
  // no display title: the title line names the window then.
  const InstallerProductData& product = GetInstallerProductData();
  const bool titled = product.IsDefined("OverrideTitle") || product.IsDefined("DisplayProductName");
  SetWindowTextW(dialog, titled ? Wide(WideFromUtf8(GetDisplayTitle())) : Wide(gError.title));
  SetDlgItemTextW(dialog, IDC_ERROR_TITLE, Wide(gError.title));
  SetDlgItemTextW(dialog, IDC_DIALOG_OK, Wide(gError.firstLabel));
  HWND second = GetDlgItem(dialog, IDC_DIALOG_CANCEL);
  if (HasSecondButton()) {
    SetWindowTextW(second, Wide(gError.secondLabel));
    ShowWindow(second, SW_SHOW);
  } else {
    ShowWindow(second, SW_HIDE);
  }
  HWND edit = GetDlgItem(dialog, IDC_ERROR_MESSAGES);
  for (const InstallerStatus& status : gError.statuses) {
    if (status.message.empty()) continue;
    AppendLine(edit, ByteString(SeverityMark(status.level)) + " " + status.message + "\n");
  }
  SendMessageW(edit, EM_SETSEL, 0, 0);
  SendMessageW(dialog, DM_SETDEFID, IDC_DIALOG_OK, 0);
  SetFocus(GetDlgItem(dialog, IDC_DIALOG_OK));
  const ByteString firstText = Utf8FromWide(gError.firstLabel), secondText = Utf8FromWide(gError.secondLabel);
  (void)Tessaril::Skin::AttachErrorDialogSkin(dialog, std::string(firstText.c_str()),
                                              std::string(secondText.c_str()));
}

INT_PTR CALLBACK ErrorDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      return FALSE;  // the focus is set
    case WM_COMMAND:
      if (LOWORD(wParam) == IDC_DIALOG_OK && HIWORD(wParam) == 0) {
        EndDialog(dialog, 1);
        return TRUE;
      }
      if (LOWORD(wParam) == IDC_DIALOG_CANCEL && HIWORD(wParam) == 0) {
        EndDialog(dialog, 2);
        return TRUE;
      }
      if (LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, HasSecondButton() ? 2 : 1);
        return TRUE;
      }
      return FALSE;
    case WM_CLOSE:
      EndDialog(dialog, HasSecondButton() ? 2 : 1);
      return TRUE;
    case WM_DESTROY:
      (void)Tessaril::Skin::DetachErrorDialogSkin();
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

int32_t ShowErrorDialog(HINSTANCE instance, HWND parent, const WideString& title, const StatusList& statuses,
                        const WideString& firstLabel, const WideString& secondLabel) {
  static HMODULE richEdit = LoadLibraryW(L"riched20.dll");
  if (!richEdit) return -1;
  gError.title = title;
  gError.statuses = statuses;
  gError.firstLabel = firstLabel;
  gError.secondLabel = secondLabel;
  const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_ERROR), parent, &ErrorDialogProc, 0);
  gError.dialog = nullptr;
  if (result <= 0) return -1;
  return int32_t(result);
}

void CancelErrorDialog() {
  HWND dialog = gError.dialog;
  if (dialog) PostMessageW(dialog, WM_CLOSE, 0, 0);
}
