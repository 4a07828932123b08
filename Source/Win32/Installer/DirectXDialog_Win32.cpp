// The DirectX dialog: tells the user that the game needs a newer DirectX,
// offers to install it from the install media and runs the DirectX setup
// library found there. The library is loaded around each single call and
// only from the "DirectX" folder of the media itself: the folder beside the
// installer data or on the product's first disc, resolved, so that a link
// cannot make the installer load a library from somewhere else.
#include <windows.h>

#include "DirectXDialog.h"
#include "Engine/ControllerServices.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "InstallDialogIds.h"
#include "InstallerWindow.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "WindowsText.h"

namespace {

struct DirectXDialogState {
  WideString message;
  WideString installLabel;
  WideString continueLabel;
  WideString cancelLabel;
};

DirectXDialogState gDirectX;

// The product's disc labels; the first disc carries the DirectX folder.
const char* const kDiscLabels[] = {"Garnox II Disc 1", "Garnox II Disc 2", "Garnox II Disc 3",
                                   "Garnox II Disc 4", "Garnox II Disc 5", "Garnox II Disc 6"};
constexpr const char kDirectXMarker[] = "DirectX\\dxsetup.exe";

constexpr DWORD kDirectXFlags = 0x10018;        // core, display and sound drivers
constexpr uint64_t kDirectXSpace = 78643200;    // 75 MiB on the Windows volume
constexpr DWORD kUnknownVersion = 0x7FFFFFFF;  // no version export: up to date
constexpr int kNoSetupExport = -9;

// The dialog's results.
constexpr INT_PTR kInstallDirectX = 0;
constexpr INT_PTR kContinueWithout = IDOK;
constexpr INT_PTR kCancelInstall = IDCANCEL;

using GetVersionFunction = INT(WINAPI*)(DWORD*, DWORD*);
using ShowEulaFunction = INT(WINAPI*)(HWND);
using SetupFunction = INT(WINAPI*)(HWND, LPWSTR, DWORD);

/// Where the DirectX folder was found: the media's root (the installer
/// data's folder or the disc's root) and the folder below it.
struct DirectXMedia {
  ByteString root;    // ends in '\'
  ByteString folder;  // root + "DirectX\"; empty: no media
};

bool IsFile(const ByteString& path) { return Tessaril::File::IsFile(path.c_str()); }

DirectXMedia FindDirectXMedia() {
  DirectXMedia media;
  const ByteString bootstrap = AppendCharIfMissing(ToWindowsPath(GetBootstrapPath()), '\\');
  if (!bootstrap.empty() && bootstrap != "\\" && IsFile(bootstrap + kDirectXMarker)) {
    media.root = bootstrap;
  } else {
    const ByteString disc = InstallerFindDisc(kDiscLabels[0], kDirectXMarker);
    if (disc.empty()) return media;
    media.root = AppendCharIfMissing(disc, '\\');
  }
  media.folder = media.root + "DirectX\\";
  return media;
}

/// Whether the library's path, links resolved, still lies in the DirectX
/// folder of the media's resolved root.
bool LiesInsideMedia(const DirectXMedia& media, const ByteString& library) {
  ByteString root, resolved;
  if (!ResolvePathLinks(media.root, root) || !ResolvePathLinks(library, resolved)) return false;
  while (!root.empty() && root.back() == '\\') root.pop_back();
  return IsPathUnderFolder(resolved, root + "\\DirectX", true);
}

/// The setup library of the media's DirectX folder, loaded for one call.
class SetupLibrary {
 public:
  explicit SetupLibrary(const DirectXMedia& media) {
    if (media.folder.empty()) return;
    const ByteString path = media.folder + "dsetup.dll";
    if (!IsFile(path) || !LiesInsideMedia(media, path)) return;
    module_ = LoadLibraryW(Wide(WideFromUtf8(path)));
  }
  ~SetupLibrary() {
    if (module_) FreeLibrary(module_);
  }
  SetupLibrary(const SetupLibrary&) = delete;
  SetupLibrary& operator=(const SetupLibrary&) = delete;

  template <typename Function>
  Function Find(const char* name) const {
    if (!module_) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_ = nullptr;
};

int GetVersionFrom(const DirectXMedia& media, DWORD& version, DWORD& revision) {
  SetupLibrary library(media);
  const GetVersionFunction function = library.Find<GetVersionFunction>("DirectXSetupGetVersion");
  if (!function) {
    version = revision = kUnknownVersion;
    return 1;
  }
  return function(&version, &revision);
}

int ShowEulaFrom(const DirectXMedia& media, HWND parent) {
  SetupLibrary library(media);
  const ShowEulaFunction function = library.Find<ShowEulaFunction>("DirectXSetupShowEULA");
  return function ? function(parent) : 0;
}

int SetupFrom(const DirectXMedia& media, HWND parent, const WideString& folder, DWORD flags) {
  SetupLibrary library(media);
  const SetupFunction function = library.Find<SetupFunction>("DirectXSetupW");
  if (!function) return kNoSetupExport;
  // The export takes a writable string.
  WideString path = folder;
  return function(parent, reinterpret_cast<LPWSTR>(&path[0]), flags);
}

INT_PTR CALLBACK DirectXDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  switch (message) {
    case WM_INITDIALOG:
      CenterWindow(dialog, GetWindow(dialog, GW_OWNER));
      SetWindowTextW(dialog, Wide(WideFromUtf8(GetInstallerProductData().Expand("{DisplayProductName}"))));
      SetDlgItemTextW(dialog, IDC_DIALOG_OK, Wide(gDirectX.installLabel));
      SetDlgItemTextW(dialog, IDC_DIALOG_CANCEL, Wide(gDirectX.continueLabel));
      SetDlgItemTextW(dialog, IDC_DIRECTX_CANCEL, Wide(gDirectX.cancelLabel));
      SetDlgItemTextW(dialog, IDC_DIRECTX_MESSAGE, Wide(gDirectX.message));
      return 1;
    case WM_COMMAND:
      if (HIWORD(wParam) != 0) return 0;
      switch (LOWORD(wParam)) {
        case IDC_DIALOG_OK:
          EndDialog(dialog, kInstallDirectX);
          return 1;
        case IDC_DIALOG_CANCEL:
          EndDialog(dialog, kContinueWithout);
          return 1;
        case IDC_DIRECTX_CANCEL:
          EndDialog(dialog, kCancelInstall);
          return 1;
        default:
          return 0;
      }
    case WM_CLOSE:
      // The close box counts as the default button; the setup's own
      // licence still asks before anything is installed.
      EndDialog(dialog, kInstallDirectX);
      return 1;
    default:
      return 0;
  }
}

}  // namespace

ByteString GetDirectXFolder() { return FindDirectXMedia().folder; }

int DirectXSetupGetVersionFromDisc(DWORD& version, DWORD& revision) {
  return GetVersionFrom(FindDirectXMedia(), version, revision);
}

int DirectXSetupShowEulaFromDisc(HWND parent) { return ShowEulaFrom(FindDirectXMedia(), parent); }

int DirectXSetupFromDisc(HWND parent, const WideString& folder, DWORD flags) {
  return SetupFrom(FindDirectXMedia(), parent, folder, flags);
}

InstallerStatus RunDirectXSetup(InstallerStatus& status, HINSTANCE instance, HWND parent, uint32_t major,
                                uint32_t minor, const ByteString& versionText, bool& restart) {
  restart = false;
  const InstallerStatus failed = InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
  const InstallerStatus cancelled = InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}"));
  // One lookup for the whole offer: every call goes to the same library.
  const DirectXMedia media = FindDirectXMedia();
  if (media.folder.empty()) return status = failed;
  DWORD version = 0, revision = 0;
  (void)GetVersionFrom(media, version, revision);
  if (version > major || (version == major && revision >= minor)) return status = InstallerStatus();

  const ByteString product = GetInstallerProductData().Expand("{DisplayProductName}");
  gDirectX.message = FormatLocalizedWide("{Win32_DirectX%sRequiredFor%s}", versionText.c_str(), product.c_str());
  gDirectX.installLabel = FormatLocalizedWide("{Win32_YesInstallDirectX}");
  gDirectX.continueLabel = FormatLocalizedWide("{Win32_NoButContinueInstall}");
  gDirectX.cancelLabel = FormatLocalizedWide("{Win32_CancelInstall}");
  const INT_PTR answer = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_DIRECTX), parent, &DirectXDialogProc, 0);
  if (answer == kContinueWithout) return status = InstallerStatus();
  if (answer == kCancelInstall) return status = cancelled;
  // A dialog that could not be shown asked nobody: that is no consent.
  if (answer != kInstallDirectX) return status = failed;

  const InstallerStatus space =
      CheckFreeSpaceForPath(GetWindowsFolder(), "DirectX", "{CertainDiskHas%sButNeeds%sToInstall%s}", kDirectXSpace);
  if (space.level >= InstallerStatus::kWarning) return status = space;
  if (ShowEulaFrom(media, parent) != IDYES) return status = cancelled;
  const int result = SetupFrom(media, parent, WideFromUtf8(media.folder), kDirectXFlags);
  if (result != 0 && result != 1) return status = failed;
  restart = result == 1;
  return status = InstallerStatus();
}
