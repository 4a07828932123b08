// The install-folder dialog: an edit field validated on every change, the
// shell's folders under My Computer in a tree filled one level at a time,
// the free and required space and the desktop-shortcut box.
#include <windows.h>
#include <commctrl.h>
#include <shlobj.h>

#include <vector>

#include "Controller/Requirements.h"
#include "Controller/TestHooks.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "InstallDialogIds.h"
#include "InstallDialogs.h"
#include "InstallerWindow.h"
#include "Shell/ShellServices.h"
#include "WindowsText.h"

namespace {

// One shared instance carries the call's arguments into the dialog and the result out again:
// ShowInstallFolderDialog fills it before the modal loop, the handlers read it, and chosenPath is
// collected after the loop ends. Two of these dialogs can't be open at once.
struct FolderDialogState {
  ByteString defaultPath;
  ByteString productName;
  ByteString chosenPath;  // the last path that passed, without trailing '\'
  ByteString initialPath;
  ByteString appendFolder;
  uint64_t requiredSpace = 0;
  HINSTANCE instance = nullptr;
  bool offerShortcut = false;
  int32_t folderRule = 0;
  HWND dialog = nullptr;
};

FolderDialogState gFolder;
// Outlives the dialog, so the next opening shows the last value. Restore Default sets it at once,
// while a click on the box counts only when OK reads it.
bool gDesktopShortcut = true;

/// One tree item's shell objects, kept as its lParam.
struct FolderItem {
  IShellFolder* parent;   // one reference held
  LPITEMIDLIST relative;  // a copy of the item's relative list
  LPITEMIDLIST absolute;  // parent's absolute list and the relative one
};

void SetText(HWND dialog, int id, const WideString& text) { SetDlgItemTextW(dialog, id, Wide(text)); }

// Runs for every change of the edit field and once more at the end of OnInitDialog. It alone
// decides whether OK is enabled, so a path can be accepted only after both checks have passed.
void UpdateFolderStatus(HWND dialog, const ByteString& typed) {
  const ByteString path = AppendCharIfMissing(typed, '\\');
  // The uninstall data's room is checked before the path itself.
  int32_t code = CheckUninstallDataSpace();
  // Stays 0 when the uninstall data check fails, because the folder check that measures the space
  // is then skipped.
  uint64_t freeBytes = 0;
  if (code == kInstallFolderValid) {
    const InstallFolderCheck check(path, gFolder.requiredSpace, gFolder.folderRule);
    code = check.GetResult();
    freeBytes = check.GetFreeBytes();
  }
  const bool ok = code == kInstallFolderValid;
  // The prompt line doubles as the error line: it names the path when it passes and gives the
  // reason when it does not.
  const ByteString message =
      ok ? FormatLocalized("{Win32_PleaseChooseDirectory}", path.c_str()) : InstallFolderErrorText(code);
  SetText(dialog, IDC_FOLDER_PROMPT, WideFromUtf8(message));
  EnableWindow(GetDlgItem(dialog, IDC_DIALOG_OK), ok);
  SetText(dialog, IDC_FOLDER_SPACE_AVAILABLE, WideFromUtf8(FormatByteSize(freeBytes, true)));
  // A refused path leaves the previous good one here. That one can't be returned by mistake, since
  // OK is disabled until the field passes again. "C:\Games" is checked as "C:\Games\" and stored
  // as "C:\Games".
  if (ok) gFolder.chosenPath = StripTrailingChar(path, '\\');
  TestHooks::LogFolderCheck(code, path);
}

// With SHGFI_PIDL the first argument is an item list and not a path, hence the cast. The indices
// point into the system image list, which OnInitDialog attaches to the tree.
void GetFolderItemIcons(LPCITEMIDLIST absolute, TVITEMW& item) {
  SHFILEINFOW info{};
  SHGetFileInfoW(reinterpret_cast<LPCWSTR>(absolute), 0, &info, sizeof info,
                 SHGFI_SYSICONINDEX | SHGFI_PIDL | SHGFI_SMALLICON);
  item.iImage = info.iIcon;
  SHGetFileInfoW(reinterpret_cast<LPCWSTR>(absolute), 0, &info, sizeof info,
                 SHGFI_SYSICONINDEX | SHGFI_PIDL | SHGFI_SMALLICON | SHGFI_OPENICON);
  item.iSelectedImage = info.iIcon;
}

// Sort callback for the children of one item. Siblings were listed by the same shell folder, so
// the first one's parent can compare both relative lists; a failed comparison counts as equal.
int CALLBACK CompareFolderItems(LPARAM first, LPARAM second, LPARAM) {
  const FolderItem* a = reinterpret_cast<const FolderItem*>(first);
  const FolderItem* b = reinterpret_cast<const FolderItem*>(second);
  if (!a || !b || !a->parent) return 0;
  const HRESULT result = a->parent->CompareIDs(0, a->relative, b->relative);
  if (FAILED(result)) return 0;
  // CompareIDs puts a signed order in the low 16 bits. The cast to short restores the sign: 0xFFFF
  // becomes -1, where a plain int would read 65535 and sort the wrong way.
  return short(HRESULT_CODE(result));
}

// The caller owns the list and frees it with the shell's task allocator, reached through IMalloc
// or CoTaskMemFree. Null when the shell can't supply it.
LPITEMIDLIST MyComputerList() {
  LPITEMIDLIST list = nullptr;
  if (FAILED(SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &list))) return nullptr;
  return list;
}

// Adds one level under parent. A null absolute means folder is the desktop, from which only My
// Computer is taken; otherwise each visible file-system folder is.
void FillFolderChildren(HWND dialog, HWND tree, IShellFolder* folder, LPCITEMIDLIST absolute, HTREEITEM parent) {
  IMalloc* allocator = nullptr;
  if (FAILED(SHGetMalloc(&allocator))) return;
  // While the mouse is captured Windows sends no WM_SETCURSOR, so the wait cursor stays up during
  // a slow enumeration.
  SetCapture(dialog);
  HCURSOR previous = SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_WAIT)));
  LPITEMIDLIST drives = absolute ? nullptr : MyComputerList();
  IEnumIDList* children = nullptr;
  // EnumObjects may succeed with S_FALSE and no enumerator, so the pointer is tested as well as
  // the result.
  if (SUCCEEDED(folder->EnumObjects(dialog, SHCONTF_FOLDERS | SHCONTF_NONFOLDERS | SHCONTF_STORAGE, &children)) &&
      children) {
    LPITEMIDLIST child = nullptr;
    ULONG fetched = 0;
    while (children->Next(1, &child, &fetched) == S_OK && fetched == 1) {
      // Goes in as the set of attributes asked about and comes back as those the item has. A flag
      // tested below must be part of this mask.
      ULONG attributes = 0xF2080001;
      LPCITEMIDLIST one = child;
      bool take = false;
      if (SUCCEEDED(folder->GetAttributesOf(1, &one, &attributes))) {
        if (!absolute) {
          // Both lists are relative to the desktop, so the desktop folder itself can compare them;
          // a zero code means the same item.
          take = drives && HRESULT_CODE(folder->CompareIDs(0, child, drives)) == 0;
        } else {
          const bool isFolder = attributes & SFGAO_FOLDER;
          // An ancestor counts too: it has no path of its own but leads to folders that do.
          const bool fileSystem = attributes & (SFGAO_FILESYSTEM | SFGAO_FILESYSANCESTOR);
          const bool hidden = attributes & SFGAO_HIDDEN;
          const bool removableUncopyable = (attributes & SFGAO_REMOVABLE) && !(attributes & SFGAO_CANCOPY);
          take = isFolder && fileSystem && !hidden && !removableUncopyable;
        }
      }
      if (take) {
        const ByteString name = GetShellDisplayName(folder, child, SHGDN_NORMAL);
        if (name.empty()) {
          // The break skips the Free at the end of the loop, so the list is released here.
          allocator->Free(child);
          break;
        }
        // Raw memory from the shell's allocator, with no constructor run: all three fields must be
        // set by hand, and FreeFolderItem must return it to the same allocator.
        FolderItem* record = static_cast<FolderItem*>(allocator->Alloc(sizeof(FolderItem)));
        if (record) {
          record->parent = folder;
          // OnExpanding and OnInitDialog release their own reference after the fill, so each
          // record needs one to keep the folder alive.
          folder->AddRef();
          record->relative = reinterpret_cast<LPITEMIDLIST>(CopySingleItemIdList(allocator, child));
          record->absolute = reinterpret_cast<LPITEMIDLIST>(ConcatItemIdLists(absolute, child));
          const WideString wide = WideFromUtf8(name);
          TVINSERTSTRUCTW insert{};
          insert.hParent = parent;
          insert.hInsertAfter = TVI_LAST;
          insert.item.mask = TVIF_TEXT | TVIF_IMAGE | TVIF_SELECTEDIMAGE | TVIF_PARAM;
          // Claiming a child draws the expand button without listing anything yet; the real
          // children are added when the item is first expanded.
          if (attributes & SFGAO_HASSUBFOLDER) {
            insert.item.mask |= TVIF_CHILDREN;
            insert.item.cChildren = 1;
          }
          insert.item.pszText = const_cast<WCHAR*>(Wide(wide));
          insert.item.lParam = LPARAM(record);
          GetFolderItemIcons(record->absolute, insert.item);
          HTREEITEM inserted = reinterpret_cast<HTREEITEM>(SendMessageW(tree, TVM_INSERTITEMW, 0, LPARAM(&insert)));
          // My Computer opens at once. The first TVM_EXPAND raises the expanding notification, so
          // OnExpanding runs inside this call and fills in the drives.
          if (inserted && !absolute) SendMessageW(tree, TVM_EXPAND, TVE_EXPAND, LPARAM(inserted));
        }
      }
      allocator->Free(child);
      child = nullptr;
    }
    children->Release();
  }
  if (drives) allocator->Free(drives);
  ReleaseCapture();
  (void)previous;
  SetCursor(LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)));
  allocator->Release();
}

// Called for each deleted tree item, including those removed when the tree is destroyed. The
// record goes last, because its fields are read until then.
void FreeFolderItem(FolderItem* record) {
  if (!record) return;
  IMalloc* allocator = nullptr;
  if (FAILED(SHGetMalloc(&allocator))) return;
  if (record->parent) record->parent->Release();
  if (record->relative) allocator->Free(record->relative);
  if (record->absolute) allocator->Free(record->absolute);
  allocator->Free(record);
  allocator->Release();
}

void OnExpanding(HWND dialog, HWND tree, const TVITEMW& item) {
  // The tree sets this state at the first expansion and keeps it after a collapse, so the children
  // are not added twice.
  if (item.state & TVIS_EXPANDEDONCE) return;
  FolderItem* record = reinterpret_cast<FolderItem*>(item.lParam);
  if (!record || !record->parent) return;
  IShellFolder* folder = nullptr;
  if (FAILED(record->parent->BindToObject(record->relative, nullptr, IID_IShellFolder,
                                          reinterpret_cast<void**>(&folder))) ||
      !folder)
    return;
  FillFolderChildren(dialog, tree, folder, record->absolute, item.hItem);
  folder->Release();
  TVSORTCB sort{item.hItem, &CompareFolderItems, 0};
  // Children were appended in the order the shell listed them, so they are sorted once the level
  // is complete.
  SendMessageW(tree, TVM_SORTCHILDRENCB, 0, LPARAM(&sort));
}

// Copies the selected folder into the edit field; the field's change notification then validates
// it like typed text.
void OnSelected(HWND dialog, const TVITEMW& item) {
  FolderItem* record = reinterpret_cast<FolderItem*>(item.lParam);
  if (!record || !record->parent) return;
  LPITEMIDLIST drives = MyComputerList();
  const bool myComputer = drives && ItemIdListsEqual(record->absolute, drives);
  if (drives) CoTaskMemFree(drives);
  // My Computer is no install folder, so selecting it leaves the field as it was.
  if (myComputer) return;
  ByteString name = GetShellDisplayName(record->parent, record->relative, SHGDN_FORPARSING);
  // A parsing name that begins with "::" is a class identifier of the shell namespace and not a
  // path, so the display name is used.
  if (name.compare(0, 2, "::") == 0) name = GetShellDisplayName(record->parent, record->relative, SHGDN_NORMAL);
  if (name.empty()) return;
  // With "Foo" to append, "D:\Games" gives "D:\Games\Foo", and "C:\" gives "C:\Foo" without a
  // doubled backslash.
  const ByteString path = AppendCharIfMissing(name, '\\') + gFolder.appendFolder;
  SetText(dialog, IDC_FOLDER_PATH, WideFromUtf8(path));
}

void OnInitDialog(HWND dialog) {
  gFolder.dialog = dialog;
  CenterWindow(dialog, GetParent(dialog));
  SetText(dialog, IDC_DIALOG_OK, FormatLocalizedWide("{OK}"));
  SetText(dialog, IDC_DIALOG_CANCEL, FormatLocalizedWide("{Cancel}"));
  SetText(dialog, IDC_FOLDER_SPACE_AVAILABLE_LABEL, FormatLocalizedWide("{Win32_SpaceAvailable}"));
  SetText(dialog, IDC_FOLDER_SPACE_REQUIRED_LABEL, FormatLocalizedWide("{Win32_SpaceRequired}"));
  SetText(dialog, IDC_FOLDER_SHORTCUT, FormatLocalizedWide("{Win32_CreateShortcutOnDesktop}"));
  SetText(dialog, IDC_FOLDER_RESTORE_DEFAULT, FormatLocalizedWide("{Win32_RestoreDefault}"));
  SetText(dialog, IDC_FOLDER_PROMPT, FormatLocalizedWide("{Win32_PleaseChooseDirectory}"));
  SetWindowTextW(dialog, Wide(FormatLocalizedWide("{Win32_InstallationDestinationDirectory}")));
  CheckDlgButton(dialog, IDC_FOLDER_SHORTCUT, gDesktopShortcut ? BST_CHECKED : BST_UNCHECKED);
  // The hidden box keeps its tick, and OK still reads it.
  if (!gFolder.offerShortcut) ShowWindow(GetDlgItem(dialog, IDC_FOLDER_SHORTCUT), SW_HIDE);
  // The field holds whatever is typed or pasted: a path longer than a
  // folder may be is refused by the check with its message, never cut to a
  // folder the user did not choose.
  SendDlgItemMessageW(dialog, IDC_FOLDER_PATH, EM_LIMITTEXT, 0, 0);
  // The initial text raises the edit's change notification, which validates it.
  SetText(dialog, IDC_FOLDER_PATH, WideFromUtf8(gFolder.initialPath));

  HWND tree = GetDlgItem(dialog, IDC_FOLDER_TREE);
  SHFILEINFOW info{};
  // The path serves only to obtain the system image list. The system owns that list, so it is not
  // destroyed here.
  const HIMAGELIST icons = reinterpret_cast<HIMAGELIST>(
      SHGetFileInfoW(L"C:\\", 0, &info, sizeof info, SHGFI_SYSICONINDEX | SHGFI_SMALLICON));
  if (icons) SendMessageW(tree, TVM_SETIMAGELIST, TVSIL_NORMAL, LPARAM(icons));
  SendMessageW(tree, TVM_DELETEITEM, 0, LPARAM(TVI_ROOT));
  IShellFolder* desktop = nullptr;
  if (SUCCEEDED(SHGetDesktopFolder(&desktop)) && desktop) {
    FillFolderChildren(dialog, tree, desktop, nullptr, TVI_ROOT);
    desktop->Release();
  }
  SetText(dialog, IDC_FOLDER_SPACE_REQUIRED, WideFromUtf8(FormatByteSize(gFolder.requiredSpace, true)));
  UpdateFolderStatus(dialog, gFolder.initialPath);
}

INT_PTR CALLBACK InstallFolderDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  ApplyDialogFontAndIcon(dialog, message, wParam, lParam);
  switch (message) {
    case WM_INITDIALOG:
      OnInitDialog(dialog);
      return TRUE;
    case WM_NOTIFY: {
      const NMHDR* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->idFrom != IDC_FOLDER_TREE) return FALSE;
      const NMTREEVIEWW* view = reinterpret_cast<const NMTREEVIEWW*>(lParam);
      switch (header->code) {
        // Both the wide and the ANSI codes are accepted, since the handlers use only the item's
        // handle, state and lParam, never its text.
        case TVN_DELETEITEMW:
        case TVN_DELETEITEMA:
          // A deletion describes its item in itemOld, unlike the other two notifications, which
          // use itemNew.
          FreeFolderItem(reinterpret_cast<FolderItem*>(view->itemOld.lParam));
          return TRUE;
        case TVN_ITEMEXPANDINGW:
        case TVN_ITEMEXPANDINGA:
          OnExpanding(dialog, header->hwndFrom, view->itemNew);
          return TRUE;
        case TVN_SELCHANGEDW:
        case TVN_SELCHANGEDA:
          OnSelected(dialog, view->itemNew);
          return TRUE;
        default:
          return FALSE;
      }
    }
    case WM_COMMAND:
      switch (LOWORD(wParam)) {
        case IDC_FOLDER_RESTORE_DEFAULT:
          if (HIWORD(wParam) != BN_CLICKED) return FALSE;
          SetText(dialog, IDC_FOLDER_PATH, WideFromUtf8(gFolder.defaultPath));
          gDesktopShortcut = true;
          CheckDlgButton(dialog, IDC_FOLDER_SHORTCUT, BST_CHECKED);
          // Clearing the selection lets a click on the same folder count as a change again.
          SendDlgItemMessageW(dialog, IDC_FOLDER_TREE, TVM_SELECTITEM, TVGN_CARET, 0);
          return FALSE;
        case IDC_FOLDER_PATH:
          if (HIWORD(wParam) == EN_CHANGE) {
            HWND field = GetDlgItem(dialog, IDC_FOLDER_PATH);
            // One more than the length for the terminator, so an empty field still gives a valid
            // buffer.
            std::vector<WCHAR> text(size_t(GetWindowTextLengthW(field)) + 1, 0);
            GetWindowTextW(field, text.data(), int(text.size()));
            UpdateFolderStatus(dialog, Utf8FromWideCStr(reinterpret_cast<Tessaril::String::WideChar*>(text.data())));
          }
          return FALSE;
        case IDC_DIALOG_OK:
          // Enter reaches the default button even while it is disabled.
          if (!IsWindowEnabled(GetDlgItem(dialog, IDC_DIALOG_OK))) return TRUE;
          gDesktopShortcut = IsDlgButtonChecked(dialog, IDC_FOLDER_SHORTCUT) == BST_CHECKED;
          {
            // The install takes the choice from its state as it starts.
            InstallerState& state = GetInstallerState();
            state.shortcutChoice = gDesktopShortcut;
            state.SetOptionFlag(InstallerState::kOptionDesktopShortcut, gDesktopShortcut);
          }
          EndDialog(dialog, IDOK);
          return TRUE;
        case IDC_DIALOG_CANCEL:
        case IDCANCEL:
          // BN_CLICKED is 0, and Esc arrives as IDCANCEL with the same zero, so both pass.
          if (HIWORD(wParam) != 0) return FALSE;
          EndDialog(dialog, 0);
          return TRUE;
        default:
          return FALSE;
      }
    case WM_CLOSE:
      EndDialog(dialog, 0);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

bool GetDesktopShortcutChoice() { return gDesktopShortcut; }
// Null unless the dialog is open.
HWND GetInstallFolderDialog() { return gFolder.dialog; }

// Blocks until the dialog closes, then calls the callback once: with the chosen path, or with null
// after a cancel or when the dialog could not be made.
void ShowInstallFolderDialog(HINSTANCE instance, HWND parent, const char* initialPath, const char* productName,
                             const char* appendFolder, const char* defaultPath, uint64_t requiredSpace,
                             bool offerDesktopShortcut, int32_t folderRule, FolderDialogCallback callback) {
  gFolder.instance = instance;
  gFolder.initialPath = initialPath ? initialPath : "";
  gFolder.productName = productName ? productName : "";
  gFolder.appendFolder = appendFolder ? appendFolder : "";
  gFolder.defaultPath = defaultPath ? defaultPath : "";
  gFolder.requiredSpace = requiredSpace;
  gFolder.offerShortcut = offerDesktopShortcut;
  gFolder.folderRule = folderRule;
  // Keeps a path accepted in an earlier opening from being returned by this one.
  gFolder.chosenPath.clear();
  const INT_PTR result =
      DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_INSTALL_FOLDER), parent, &InstallFolderDialogProc, 0);
  gFolder.dialog = nullptr;
  if (!callback) return;
  if (result == IDOK && !gFolder.chosenPath.empty()) {
    // The callback receives the path with its trailing backslash restored; the local copy keeps
    // the pointer valid for the length of the call.
    const ByteString chosen = AppendCharIfMissing(gFolder.chosenPath, '\\');
    (void)callback(chosen.c_str(), nullptr, true);
  } else {
    (void)callback(nullptr, nullptr, true);
  }
}
