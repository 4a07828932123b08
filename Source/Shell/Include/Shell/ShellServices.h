// The platform shell services the engine and the front ends call: the
// special folders of the install locations, shortcuts, the install-path
// check, the language, files removed at exit, the check of the programs
// the installer starts, and on Windows the Add/Remove Programs entry, the
// access rights of install folders and the disc lookup.
//
// Texts are UTF-8; the Windows bodies convert to UTF-16 at each wide call.
// Folders end in a backslash unless said otherwise and are never created.
// Bodies: Source/Win32/ShellServices_Win32.cpp (Windows) and
// macos/Shell/ShellServices_MacOSX.cpp (macOS, and POSIX in this build).
#pragma once

#include <cstdint>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"

// ---------------------------------------------------------------------------
// What the engine asks of the shell (through the controller's services,
// Engine/ControllerServices.h)

/// True when the process token belongs to the Administrators group.
bool InstallerIsAdmin();
/// True when the major system version is 6 or more.
bool IsWindowsVistaOrLater();
/// The Program Files folder, ending with '\'.
ByteString GetProgramFilesFolder();
/// The Windows folder.
ByteString GetWindowsFolder();
/// The folders of the script's locations desktop, start_menu,
/// start_menu_user, start_menu_user_root, my_documents_user, appdata_user and
/// appdata_common, each ending with '\' but the user's programs folder
/// (start_menu_user_root); start_menu and start_menu_user are the programs
/// folders followed by the start-menu name. The macOS shell answers only the
/// desktop and the documents location (its Application Support folder, ""
/// when there is none); the others are the install folder there.
ByteString InstallerGetDesktopFolder();
ByteString InstallerGetStartMenuFolder();
ByteString InstallerGetUserStartMenuFolder();
ByteString InstallerGetUserStartMenuRootFolder();
ByteString InstallerGetUserDocumentsFolder();
ByteString InstallerGetUserAppDataFolder();
ByteString InstallerGetCommonAppDataFolder();
/// "{StartMenuFolderName}" expanded when the product data defines it, else
/// "{ProductName}".
ByteString GetStartMenuName();

/// The shortcut file's name for a name: "name.lnk" on Windows, the name
/// itself on macOS (an alias has no extension).
ByteString ShortcutFileName(const ByteString& name);
/// A notice "{CreatedShortcut%s}" on success, a warning
/// "{CouldntCreateShortcut%s}" with the target's file name on failure.
InstallerStatus InstallerCreateShortcut(const ByteString& target, const ByteString& shortcut,
                                        const ByteString& description);
/// Writes the product's Add/Remove Programs entry; a warning
/// "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" when it cannot. Nothing
/// on macOS.
InstallerStatus InstallerCreateAddRemoveProgramsEntry(const ByteString& product, const ByteString& iconPath,
                                                      const ByteString& uninstallerPath,
                                                      const ByteString& installLocation, const ByteString& version);
/// Changes the version the entry shows; always success (a failure is a line
/// of the install log).
InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const ByteString& product, const ByteString& version);
/// Writes the association's keys below HKEY_CLASSES_ROOT and tells the shell;
/// false when a key could not be written. Nothing (true) on macOS.
bool InstallerRegisterFileAssociation(const FileAssociation& association);
#ifndef _WIN32
/// No DirectX on macOS: success, no restart.
InstallerStatus InstallerPromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                              bool& restart);
#endif

/// Text in the Windows ANSI code page as UTF-8: the system's code page on
/// Windows; Windows-1252 elsewhere, where such text only comes from files
/// that Windows programs wrote. "" when it cannot be converted.
ByteString AnsiToUtf8(const ByteString& text);
/// UTF-8 text in the Windows ANSI code page; a character the code page lacks
/// becomes its default character ('?'). "" when it cannot be converted.
ByteString Utf8ToAnsi(const ByteString& text);

// ---------------------------------------------------------------------------
// Install paths and files in use

/// An error "{CannotInstallInSystemDirectory}" for a path inside the system
/// folder (macOS also refuses a case-sensitive volume); else success.
InstallerStatus InstallerCanInstallToPath(const ByteString& path);
/// Queues the path for removal: at the next restart of Windows, when the
/// application ends on macOS. An error "{ErrorDeletingFile%s}" when it
/// cannot be queued.
InstallerStatus InstallerRemoveAtExit(const ByteString& path);

// ---------------------------------------------------------------------------
// Discs and removable drives

/// The root of the first mounted disc or removable volume labelled `label`
/// (case ignored; any labelled one for ""), that holds the file; "" when none.
ByteString FindDiscVolume(const ByteString& label, const ByteString& file);
/// True when the path lies on a disc or a removable drive.
bool IsOnRemovableDrive(const ByteString& path);

// ---------------------------------------------------------------------------
// Programs the installer starts

/// The path to start for a program that a launch widget, a page's pending
/// launch or the game launch names ('\\' or '/' form); "" when it must not
/// be started. macOS (POSIX): the real path (links resolved) of a file or
/// application bundle that no other user could have put or changed there:
/// it and every folder above it up to "/" owned by this user or root, the
/// program writable by neither its group nor others, each folder writable
/// by them only when it is sticky (like /tmp: none of them can rename or
/// remove what lies in it) and, on macOS, by the administrators' group
/// (like /Applications). Windows: the full path of an existing file that is
/// no folder, device or reparse point.
ByteString ResolveLaunchPath(const ByteString& program);

// ---------------------------------------------------------------------------
// System questions

/// The user's language as the system reports it, named as the resources'
/// language folders are ("English", "UK", "German", ...): what the front
/// ends answer the engine's language question with. macOS: the first of the
/// preferred languages that has a folder, else the locale (LC_ALL,
/// LC_MESSAGES, LANG, the first one set), else "English".
ByteString GetSystemLanguageName();

// ---------------------------------------------------------------------------
// The install-folder check, both platforms

/// The results of an install-folder check (6, the uninstall data's, comes
/// from the controller's check).
enum : int32_t {
  kInstallFolderValid = 0,
  kInstallFolderInvalidCharacters = 1,
  kInstallFolderNotEnoughSpace = 2,
  kInstallFolderMissing = 3,
  kInstallFolderExists = 4,
  kInstallFolderInsidePreviousInstall = 5,
  kInstallFolderNotWritable = 7,  // or locked
};
/// What an install folder must be besides valid, writable and large enough.
enum : int32_t {
  kFolderMayExist = 0,
  kFolderMustExist = 1,
  kFolderMustNotExist = 2,
  kFolderOutsidePreviousInstall = 3,  // not inside {OriginalInstallPath}
  kFolderNewAndOutsidePreviousInstall = 4,
};
/// The folder rule's result for a valid, writable folder of enough room
/// that exists or not and lies inside the previous installation or not.
inline int32_t ApplyFolderRule(int32_t requirement, bool exists, bool insidePreviousInstall) {
  switch (requirement) {
    case kFolderMustExist:
      return exists ? kInstallFolderValid : kInstallFolderMissing;
    case kFolderMustNotExist:
      return exists ? kInstallFolderExists : kInstallFolderValid;
    case kFolderNewAndOutsidePreviousInstall:
      if (exists) return kInstallFolderExists;
      [[fallthrough]];
    case kFolderOutsidePreviousInstall:
      return insidePreviousInstall ? kInstallFolderInsidePreviousInstall : kInstallFolderValid;
    default:
      return kInstallFolderValid;
  }
}
/// Checks a path ('\\' or '/' form) for an install of `required` bytes; the
/// result code, the free bytes of its volume (of its nearest existing parent
/// when it is missing) in `freeBytes` (0 when the check stopped before).
int32_t ValidateInstallFolder(const ByteString& path, uint64_t required, int32_t requirement, uint64_t& freeBytes);

/// ValidateInstallFolder's answer, kept.
class InstallFolderCheck {
 public:
  InstallFolderCheck(const ByteString& path, uint64_t required, int32_t requirement)
      : result_(ValidateInstallFolder(path, required, requirement, freeBytes_)) {}
  bool IsOk() const { return result_ == kInstallFolderValid; }
  int32_t GetResult() const { return result_; }
  uint64_t GetFreeBytes() const { return freeBytes_; }

 private:
  uint64_t freeBytes_ = 0;
  int32_t result_;
};

#ifdef _WIN32
// ---------------------------------------------------------------------------
// Windows only

struct _ACL;
struct _ITEMIDLIST;
struct IMalloc;
struct IShellFolder;

bool IsWindowsNT();
bool IsWindows2000OrLater();
/// The language name for a Windows language identifier.
const char* LanguageNameFromLangId(uint16_t langId);
ByteString GetCommonFilesFolder();
/// Where Windows Vista and later keep a user's copy of a path below Program
/// Files: the local application-data folder, "\\VirtualStore\\" and the path
/// from "Program Files" on; "" for another path or an older Windows.
ByteString GetVirtualStorePath(const ByteString& path);
/// True when the path is "X:\..." on a CD-ROM or removable drive.
bool IsRemovableMediaPath(const ByteString& path);
/// The root ("D:\") of the first drive from C: on whose volume label matches
/// (any labelled volume for an empty label, case ignored) and that holds the
/// file; "" when none.
ByteString FindVolumeWithFile(const ByteString& label, const ByteString& file);

/// The Add/Remove Programs entry under HKEY_LOCAL_MACHINE's Uninstall key;
/// false when the key cannot be opened or created.
bool WriteUninstallRegistryEntry(const ByteString& entryName, const ByteString& programPath,
                                 const ByteString& uninstallCommand, const ByteString& installFolder,
                                 const ByteString& version);
bool SetUninstallDisplayVersion(const ByteString& entryName, const ByteString& version);
/// Deletes the entry's Add/Remove Programs cache in both hives; failures
/// are ignored.
void RemoveARPCacheEntry(const ByteString& entryName);
/// What GrantUsersAccess gives BUILTIN\Users: read, write, run and delete
/// (FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE and DELETE,
/// what Windows calls Modify), not the change of the access list or of the
/// owner.
constexpr uint32_t kUsersInstallFolderAccess = 0x001301BF;
/// The access list with kUsersInstallFolderAccess for BUILTIN\Users merged
/// in, inherited by the files and folders below (LocalFree it); null when it
/// cannot be made.
_ACL* MergeUsersAccess(_ACL* acl);
/// Merges kUsersInstallFolderAccess for BUILTIN\Users into the folder's
/// access list (MergeUsersAccess).
bool GrantUsersAccess(const ByteString& folder);
// The shell namespace helpers of the install-folder dialog, on item
// identifier lists allocated with the shell's allocator (SHGetMalloc); the
// caller frees what they return with it.

/// The items of `first` (without its terminator) followed by `second` (with
/// it), either may be null; null when the shell's allocator cannot be had.
_ITEMIDLIST* ConcatItemIdLists(const _ITEMIDLIST* first, const _ITEMIDLIST* second);
/// A copy of the list's first item and a terminator, from the allocator.
_ITEMIDLIST* CopySingleItemIdList(IMalloc* allocator, const _ITEMIDLIST* list);
/// Both null, or the same size (terminators counted) and bytes.
bool ItemIdListsEqual(const _ITEMIDLIST* a, const _ITEMIDLIST* b);
/// The item's display name in the folder (SHGDN_ flags), as UTF-8; "" when
/// the folder cannot give it.
ByteString GetShellDisplayName(IShellFolder* folder, const _ITEMIDLIST* item, uint32_t flags);

/// Opens the install folder (when it lies below Program Files) and the
/// uninstall data's folder up to Users; each folder that cannot be opened
/// merges an error and the others still are.
InstallerStatus PrepareInstallFolder();
#else
// ---------------------------------------------------------------------------
// macOS only

/// The mount path ('\\' form, ending in '\\') of the first mounted ejectable
/// volume named `label` (any one for an empty label) that holds the file
/// (a path below its root; none given: any); "" when none.
ByteString FindEjectableVolumeWithFile(const ByteString& label, const ByteString& file);

/// ResolveLaunchPath's rule for the given user and administrators' group
/// (-1: none).
ByteString ResolveLaunchPathFor(const ByteString& program, uint32_t user, int64_t administrators);

/// The installer data's language folder ("French", "SimplifiedChinese", ...,
/// as InstallerGetLanguageName names them) for a language as the system
/// names it: a code with or without its region, script and encoding ("fr",
/// "de-AT", "zh-Hant-HK", "ja_JP.UTF-8") or GNUstep's name ("French",
/// "AustriaGerman", "TraditionalChinese"); "" when the data has no folder
/// for it ("C", "nl").
ByteString LanguageFolderOf(const ByteString& language);
/// The user's languages, most wanted first, as Foundation gives them (the
/// defaults' AppleLanguages and NSLanguages, then NSLocale's preferred
/// languages): the body
/// of MacInstaller's platform services. Programs without it have none, so
/// that they never load Foundation for the language.
ByteStringList GetPreferredLanguages();

/// The queued removals, in queuing order.
const ByteStringList& GetRemovalsAtExit();
/// Removes every queued file or folder (a folder with its contents) and
/// empties the queue; the application's termination calls it.
void RunRemovalsAtExit();
#endif
