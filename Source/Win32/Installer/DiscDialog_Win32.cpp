// The insert-disc dialog: asks for the volume that holds the next archive
// and waits until a volume with the label and the file is present, then
// reloads the product data from that volume.
#include <windows.h>
#include <dbt.h>
#include <shellapi.h>

#include <cstdio>

#include "DiscDialog.h"
#include "Engine/ControllerServices.h"
#include "Engine/KVXArchive.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "InstallDialogIds.h"
#include "InstallerWindow.h"
#include "Shell/ShellServices.h"
#include "WindowsText.h"

namespace {

// Finds the volume that holds a wanted file and asks the user for it when it is not there yet.
// ShowInsertDiscDialog puts the request into gDisc and searches once; only if that fails does the
// dialog open, where the OK button, arriving media and a timer repeat the search through
// LookForVolume. The root stays in gDisc.foundRoot, from which the caller's buffer is filled after
// the dialog ends with IDOK. As gDisc holds a single request, two such dialogs must not run at
// once.
struct DiscDialogState {
  ByteString volumeLabel;
  ByteString file;
  ByteString foundRoot;
  WideString prompt;
  WideString okLabel;
  WideString cancelLabel;
};

DiscDialogState gDisc;

// Not every volume that appears announces itself (mapped and network
// drives, Wine's drives): the dialog also looks at the drives now and then.
constexpr UINT_PTR kDiscPollTimer = 0x44697363;  // "Disc"
constexpr UINT kDiscPollMilliseconds = 1000;

// Overwrites foundRoot on each try, so a failed search leaves no earlier root behind.
bool LookForVolume() {
  gDisc.foundRoot = FindVolumeWithFile(gDisc.volumeLabel, gDisc.file);
  return !gDisc.foundRoot.empty();
}

void OnInitDialog(HWND dialog) {
  CenterWindow(dialog, GetWindow(dialog, GW_OWNER));
  gDisc.okLabel = FormatLocalizedWide("{OK}");
  gDisc.cancelLabel = FormatLocalizedWide("{Cancel}");
  SetDlgItemTextW(dialog, IDC_DIALOG_OK, Wide(gDisc.okLabel));
  SetDlgItemTextW(dialog, IDC_DIALOG_CANCEL, Wide(gDisc.cancelLabel));
  HICON icon = ExtractIconW(GetModuleHandleW(nullptr), L"shell32.dll", 11);
  // ExtractIconW gives null when it finds no icon and 1 when the file is no icon source; both fall
  // back to the stock application icon.
  if (icon == nullptr || icon == HICON(1)) icon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
  SendDlgItemMessageW(dialog, IDC_DISC_ICON, STM_SETICON, WPARAM(icon), 0);
  SetDlgItemTextW(dialog, IDC_DISC_PROMPT, Wide(gDisc.prompt));
  SetTimer(dialog, kDiscPollTimer, kDiscPollMilliseconds, nullptr);
}

void EndDiscDialog(HWND dialog, INT_PTR result) {
  KillTimer(dialog, kDiscPollTimer);
  EndDialog(dialog, result);
}

INT_PTR CALLBACK InsertDiscDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      return 1;
    case WM_COMMAND: {
      const WORD id = LOWORD(wParam), notification = HIWORD(wParam);
      if ((id == IDC_DIALOG_OK && notification == 0) || GetAsyncKeyState(VK_RETURN)) {
        // The dialog is hidden while the drives are searched, and WM_TIMER skips its own search as
        // long as it is hidden.
        ShowWindow(dialog, SW_HIDE);
        if (LookForVolume()) {
          EndDiscDialog(dialog, IDOK);
          return 1;
        }
        ShowWindow(dialog, SW_SHOW);
      }
      if ((id == IDC_DIALOG_CANCEL && notification == 0) || GetAsyncKeyState(VK_ESCAPE)) {
        EndDiscDialog(dialog, IDCANCEL);
        return 1;
      }
      return 0;
    }
    case WM_DEVICECHANGE: {
      const DEV_BROADCAST_HDR* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(lParam);
      // The order of the tests matters: the header must be known to describe a volume before it is
      // read as DEV_BROADCAST_VOLUME, and the drives are searched only for arriving media.
      if (wParam == DBT_DEVICEARRIVAL && header && header->dbch_devicetype == DBT_DEVTYP_VOLUME &&
          (reinterpret_cast<const DEV_BROADCAST_VOLUME*>(header)->dbcv_flags & DBTF_MEDIA) && LookForVolume())
        EndDiscDialog(dialog, IDOK);
      return 1;
    }
    case WM_TIMER:
      if (wParam != kDiscPollTimer) return 0;
      if (IsWindowVisible(dialog) && LookForVolume()) EndDiscDialog(dialog, IDOK);
      return 1;
    case WM_CLOSE:
      // 0 is not IDOK, so closing the window counts as a cancel.
      EndDiscDialog(dialog, 0);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

void ShowInsertDiscDialog(HINSTANCE instance, HWND parent, const char* volumeLabel, const char* file,
                          const char* displayName, char* answer, size_t answerSize) {
  // Emptied first, so that a web install or a cancel leaves an empty string; with a size of zero
  // the buffer is not touched.
  if (answerSize) answer[0] = '\0';
  if (GetInstallerProductData().IsDefined("Web_Install")) return;
  gDisc.volumeLabel = volumeLabel ? volumeLabel : "";
  gDisc.file = file ? file : "";
  if (LookForVolume()) {
    std::snprintf(answer, answerSize, "%s", gDisc.foundRoot.c_str());
    return;
  }
  const char* name = displayName ? displayName : "";
  gDisc.prompt = GetInstallerLocalization().IsDefined("PleaseInsertUSB%s")
                     ? FormatLocalizedWide("{PleaseInsertUSB%s}", name)
                     : FormatLocalizedWide("{PleaseInsertCD%s}", name);
  const INT_PTR result =
      DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INSERT_DISC), parent, &InsertDiscDialogProc, 0);
  // Also covers a dialog that could not be created, for which DialogBoxParamW returns 0 or -1.
  if (result != IDOK) return;
  std::snprintf(answer, answerSize, "%s", gDisc.foundRoot.c_str());
  (void)LoadProductDataFromDisc(answer);
}

bool LoadProductDataFromDisc(const char* root) {
  ByteString path = root ? root : "";
  // Both "D:" and "D:\" lead to "D:\Installer Tome.kvx"; an empty root leaves a name relative to
  // the current folder.
  if (!path.empty() && path.back() != '\\') path += '\\';
  path += "Installer Tome.kvx";
  if (path.size() > MAX_PATH) return true;
  KVXArchive archive;
  if (archive.OpenWithOptions(path, 1000, 0).IsFatal()) return true;
  // The table is replaced only by a document that reads whole: a damaged
  // disc must not empty the product data in the middle of an install.
  InstallerProductData trial;
  SymbolTableParser probe(trial, "product_data", true);
  // The document is read twice: first into trial, which is then dropped, and into the live table
  // only when that pass was not fatal.
  if (!probe.LoadXMLResource(archive.GetHandle(), "ProductData.xml", false).IsFatal()) {
    SymbolTableParser parser(GetInstallerProductData(), "product_data", true);
    (void)parser.LoadXMLResource(archive.GetHandle(), "ProductData.xml", false);
  }
  (void)archive.Close();
  return true;
}
