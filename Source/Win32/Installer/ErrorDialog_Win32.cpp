// The error dialog: the statuses one line each in a read-only rich edit,
// under a title line, with one or two buttons. Each line starts with its
// severity picture, a static OLE object of the rich edit.
#include <windows.h>
#include <richedit.h>

#include <atomic>

#include "DialogLayout.h"
#include "Engine/ControllerServices.h"
#include "Engine/SymbolTable.h"
#include "ImageDataObject.h"
#include "InstallDialogIds.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "SkinWin32/SkinDialogs.h"
#include "WindowsText.h"

namespace {

struct ErrorDialogState {
  std::atomic<HWND> dialog{nullptr};  // read by the cancel of another thread
  HINSTANCE instance = nullptr;       // where the severity pictures come from
  WideString firstLabel;
  WideString secondLabel;
  WideString title;
  StatusList statuses;
  // Error, warning, information; loaded once and kept. Not deleted by a
  // destructor: a static one runs among the exit handlers, after the DLLs
  // have been detached, where GDI must not be called (the process's end
  // frees them).
  HBITMAP severity[3] = {};
};

ErrorDialogState gError;

// Resizing: the title line widens, the message area takes the rest, the
// buttons stay in the bottom-right corner.
constexpr int32_t kMinWidth = 480;
constexpr int32_t kMinHeight = 150;
DialogLayout::DialogAnchor gAnchors[] = {
    {IDC_ERROR_TITLE, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchBottom, 0, 0, 0, 0, 0, 0},
    {IDC_ERROR_MESSAGES, 0, DialogLayout::kStretchWidth | DialogLayout::kStretchHeight, 0, 0, 0, 0, 0, 0},
    {IDC_DIALOG_OK, 0, DialogLayout::kStretchLeft | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
    {IDC_DIALOG_CANCEL, 0, DialogLayout::kStretchLeft | DialogLayout::kStretchTop, 0, 0, 0, 0, 0, 0},
};

bool HasSecondButton() { return !gError.secondLabel.empty(); }

int SeverityIndex(int32_t level) {
  if (level == InstallerStatus::kError) return 0;
  if (level == InstallerStatus::kWarning) return 1;
  return 2;
}

/// The level's picture, null when it cannot be loaded.
HBITMAP SeverityBitmap(int index) {
  static const int kResources[3] = {IDB_SEVERITY_ERROR, IDB_SEVERITY_WARNING, IDB_SEVERITY_INFORMATION};
  HBITMAP& bitmap = gError.severity[index];
  if (!bitmap) bitmap = LoadBitmapW(gError.instance, MAKEINTRESOURCEW(kResources[index]));
  return bitmap;
}

/// The mark that stands in for a picture the line could not get.
const char* SeverityMark(int index) {
  static const char* const kMarks[3] = {"(x)", "(!)", "(i)"};
  return kMarks[index];
}

void AppendLine(HWND edit, const ByteString& line) {
  const WideString wide = WideFromUtf8(line);
  SETTEXTEX how{ST_SELECTION, 1200};
  SendMessageW(edit, EM_SETTEXTEX, WPARAM(&how), LPARAM(Wide(wide)));
}

/// The skinned message area: light text on black, headed by the title line
/// in amber, the caret after it for the statuses.
void DarkenMessageArea(HWND dialog, HWND edit) {
  SendMessageW(edit, EM_SETBKGNDCOLOR, 0, LPARAM(RGB(0, 0, 0)));
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  SendMessageW(edit, EM_GETCHARFORMAT, SCF_DEFAULT, LPARAM(&format));
  format.dwMask = CFM_COLOR;
  format.dwEffects &= ~DWORD(CFE_AUTOCOLOR);
  format.crTextColor = RGB(0xCC, 0xCC, 0xCC);
  SendMessageW(edit, EM_SETCHARFORMAT, SCF_DEFAULT, LPARAM(&format));
  format.crTextColor = RGB(0xFF, 0xC0, 0x00);
  SendMessageW(edit, EM_SETCHARFORMAT, SCF_SELECTION, LPARAM(&format));
  // A long title is cut so that its line break always fits.
  wchar_t line[256] = {};
  const int length = GetDlgItemTextW(dialog, IDC_ERROR_TITLE, line, 254);
  line[length] = L'\n';
  line[length + 1] = 0;
  SETTEXTEX how{ST_SELECTION, 1200};
  SendMessageW(edit, EM_SETTEXTEX, WPARAM(&how), LPARAM(line));
  CHARRANGE after{length + 1, length + 1};
  SendMessageW(edit, EM_EXSETSEL, 0, LPARAM(&after));
}

/// The colour of the text inserted next at the caret. A line inserted after
/// a line break otherwise takes the paragraph's own automatic colour, black
/// on the skinned area's black.
void SetInsertColour(HWND edit, COLORREF colour) {
  CHARFORMAT2W format{};
  format.cbSize = sizeof format;
  format.dwMask = CFM_COLOR;
  format.crTextColor = colour;
  SendMessageW(edit, EM_SETCHARFORMAT, SCF_SELECTION, LPARAM(&format));
}

void OnInitDialog(HWND dialog) {
  gError.dialog = dialog;
  const bool skinned = Tessaril::Skin::SkinnedDialogsEnabled != 0;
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
  IRichEditOle* ole = nullptr;
  SendMessageW(edit, EM_GETOLEINTERFACE, 0, LPARAM(&ole));
  if (skinned) DarkenMessageArea(dialog, edit);
  for (const InstallerStatus& status : gError.statuses) {
    if (status.message.empty()) continue;
    if (skinned) SetInsertColour(edit, RGB(0xCC, 0xCC, 0xCC));
    const int index = SeverityIndex(status.level);
    HBITMAP picture = SeverityBitmap(index);
    const bool placed = ole && picture && CImageDataObject::PlaceBitmap(ole, picture) == S_OK;
    // A line whose picture could not be loaded or inserted keeps its text;
    // the mark then shows its severity instead.
    AppendLine(edit, ByteString(placed ? "" : SeverityMark(index)) + " " + status.message + "\n");
  }
  if (ole) ole->Release();
  SendMessageW(edit, EM_SETSEL, 0, 0);
  SendMessageW(dialog, DM_SETDEFID, IDC_DIALOG_OK, 0);
  SetFocus(GetDlgItem(dialog, IDC_DIALOG_OK));
  const ByteString firstText = Utf8FromWide(gError.firstLabel), secondText = Utf8FromWide(gError.secondLabel);
  if (Tessaril::Skin::AttachErrorDialogSkin(dialog, std::string(firstText.c_str()), std::string(secondText.c_str())))
    ShowWindow(GetDlgItem(dialog, IDC_ERROR_TITLE), SW_HIDE);  // its text heads the message area
}

INT_PTR CALLBACK ErrorDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  // The skinned look places its controls itself and keeps its size; a size
  // change before WM_INITDIALOG would place controls by an unmeasured table.
  if (!Tessaril::Skin::SkinnedDialogsEnabled && (message != WM_SIZE || gError.dialog == dialog))
    HandleDialogLayoutMessage(DialogLayoutMessage{dialog, message, wParam, lParam, kMinWidth, kMinHeight, INT32_MAX,
                                                  INT32_MAX, gAnchors, uint32_t(sizeof gAnchors / sizeof gAnchors[0])});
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
  gError.instance = instance;
  gError.title = title;
  gError.statuses = statuses;
  gError.firstLabel = firstLabel;
  gError.secondLabel = secondLabel;
  // The skinned look needs the borderless template with the scroll bar's place.
  const int templateId = Tessaril::Skin::SkinnedDialogsEnabled ? IDD_ERROR_SKINNED : IDD_ERROR;
  const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(templateId), parent, &ErrorDialogProc, 0);
  gError.dialog = nullptr;
  if (result <= 0) return -1;
  return int32_t(result);
}

void CancelErrorDialog() {
  HWND dialog = gError.dialog;
  if (dialog) PostMessageW(dialog, WM_CLOSE, 0, 0);
}
