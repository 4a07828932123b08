// Windows bodies of the shell services.
#include <windows.h>

#include <aclapi.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include "Engine/InstallLog.h"
#include "Engine/InstallerFile.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"

namespace {

// Gives the installer its Windows answers (folders, version, language, administrator rights,
// drives) and makes its lasting changes: shortcuts, uninstall entries, file associations, folder
// permissions. Paths and text come in and go out as UTF-8 and become UTF-16 at the Windows calls.
// Shell folders are asked for through one function looked up at run time, and that pointer is the
// only state kept between calls. A folder Windows cannot give starts out as an empty string, so
// code that has a fallback tests for it before adding a backslash. The uninstall entry's writers
// finish by dropping its cached copy.
constexpr WCHAR kUninstallKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
constexpr WCHAR kARPCacheKey[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache";
// Users read the entry; only administrators and the system change it: its
// UninstallString is what an administrator later runs.
constexpr WCHAR kUninstallKeyAccess[] =
    L"D:(A;OICI;KR;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)";

// The pointer belongs to the string passed in. A temporary lives to the end of the full
// expression, so Wide(WideFromUtf8(x)) works as a call argument but must not be stored.
const WCHAR* Wide(const WideString& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }
ByteString Utf8(const WCHAR* text) {
  return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(text));
}

// Windows reads the structure's size field first, so it is set before the call. If the call fails,
// the machine counts as the NT family.
OSVERSIONINFOW GetVersionInfo() {
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) info.dwPlatformId = VER_PLATFORM_WIN32_NT;
  return info;
}

using SHGetSpecialFolderPathFn = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);

// Looked up once: shell32 first, then the Unicode layer of the older family.
// Two threads may both look it up; they find the same function.
SHGetSpecialFolderPathFn FindSHGetSpecialFolderPath() {
  // A failed lookup leaves this null, so the next call searches again.
  static SHGetSpecialFolderPathFn function = nullptr;
  if (function) return function;
  static const WCHAR* const kLibraries[] = {L"shell32.dll", L"unicows.dll"};
  for (const WCHAR* library : kLibraries) {
    // The library stays loaded once the function is found, because the pointer handed out must
    // remain valid for the rest of the process.
    HMODULE module = LoadLibraryW(library);
    if (!module) continue;
    auto found = reinterpret_cast<SHGetSpecialFolderPathFn>(
        reinterpret_cast<void*>(GetProcAddress(module, "SHGetSpecialFolderPathW")));
    if (found) return function = found;
  }
  return nullptr;
}

// The buffer must hold MAX_PATH characters. It is emptied first, so a caller still finds a
// terminated string when the function itself could not be found.
bool GetSpecialFolderPath(HWND owner, WCHAR* buffer, int csidl, bool create) {
  SHGetSpecialFolderPathFn function = FindSHGetSpecialFolderPath();
  buffer[0] = 0;
  return function && function(owner, buffer, csidl, create ? TRUE : FALSE);
}

// The special folder as UTF-8, or "" when Windows cannot give it.
ByteString SpecialFolder(int csidl, bool create = false) {
  WCHAR buffer[MAX_PATH];
  return GetSpecialFolderPath(nullptr, buffer, csidl, create) ? Utf8(buffer) : ByteString();
}

// Adds a backslash without looking at how the folder ends: "C:\Games" becomes "C:\Games\", and an
// empty string becomes a lone "\". That is why GetProgramFilesFolder and GetCommonFilesFolder test
// for an empty folder first.
ByteString WithBackslash(const ByteString& folder) { return folder + "\\"; }

void SetStringValue(HKEY key, const WCHAR* name, const ByteString& text) {
  const WideString wide = WideFromUtf8(text);
  // The text without its terminator, as the entry has always been written.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                 static_cast<DWORD>(wide.size() * 2));
}

// The file name of a path: its part after the last '\' or '/'.
ByteString FileNamePart(const ByteString& path) {
  // For "C:\Games/a.exe" the last separator is at index 8, which leaves "a.exe". A path that ends
  // in a separator gives an empty name.
  const size_t slash = path.find_last_of("\\/");
  return slash == ByteString::npos ? path : path.substr(slash + 1);
}

// Fills a COM shell link object and has it write itself to the shortcut's path. The result is
// false when the object cannot be created or the file cannot be saved; the property setters do not
// affect it.
bool CreateShellLink(const ByteString& target, const ByteString& shortcut, const ByteString& description) {
  CoInitialize(nullptr);  // the thread's owner balances it
  IShellLinkW* link = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&link))))
    return false;
  const WideString wideTarget = WideFromUtf8(target);
  link->SetPath(Wide(wideTarget));
  link->SetDescription(Wide(WideFromUtf8(description)));
  // The working folder: the target's drive and folder, without its name.
  const size_t slash = target.find_last_of("\\/");
  // The separator is kept: "C:\Games\a.exe" gives "C:\Games\", and "C:\a.exe" gives the root "C:\"
  // rather than "C:", which would mean the drive's current folder.
  link->SetWorkingDirectory(Wide(WideFromUtf8(slash == ByteString::npos ? ByteString() : target.substr(0, slash + 1))));
  IPersistFile* file = nullptr;
  bool saved = false;
  if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
    saved = SUCCEEDED(file->Save(Wide(WideFromUtf8(shortcut)), TRUE));
    file->Release();
  }
  link->Release();
  return saved;
}

}  // namespace

// ---------------------------------------------------------------------------
// Folders

ByteString GetStartMenuName() {
  // A product that defines StartMenuFolderName gets that name; otherwise its product name serves.
  // Expand fills in the braces.
  const InstallerProductData& product = GetInstallerProductData();
  return product.Expand(product.IsDefined("StartMenuFolderName") ? "{StartMenuFolderName}" : "{ProductName}");
}

ByteString InstallerGetDesktopFolder() {
  // The NT family gets the desktop shared by all users, with the user's own as the fallback when
  // Windows does not give the shared one.
  WCHAR buffer[MAX_PATH];
  if (!GetSpecialFolderPath(nullptr, buffer, IsWindowsNT() ? CSIDL_COMMON_DESKTOPDIRECTORY : CSIDL_DESKTOP, false))
    GetSpecialFolderPath(nullptr, buffer, CSIDL_DESKTOP, false);
  return WithBackslash(Utf8(buffer));
}

// Programs folder plus the product's name, closed with a backslash. The NT family uses the folder
// of all users; InstallerGetUserStartMenuFolder uses the current user's on either family.
ByteString InstallerGetStartMenuFolder() {
  return WithBackslash(SpecialFolder(IsWindowsNT() ? CSIDL_COMMON_PROGRAMS : CSIDL_PROGRAMS)) + GetStartMenuName() +
         "\\";
}

ByteString InstallerGetUserStartMenuFolder() {
  return WithBackslash(SpecialFolder(CSIDL_PROGRAMS)) + GetStartMenuName() + "\\";
}

// Returned as Windows gives it, without the closing backslash its neighbours add and without the
// product's name; empty on failure.
ByteString InstallerGetUserStartMenuRootFolder() { return SpecialFolder(CSIDL_PROGRAMS); }
ByteString InstallerGetUserDocumentsFolder() { return WithBackslash(SpecialFolder(CSIDL_PERSONAL)); }
// The local, not the roaming, application data folder.
ByteString InstallerGetUserAppDataFolder() { return WithBackslash(SpecialFolder(CSIDL_LOCAL_APPDATA)); }
ByteString InstallerGetCommonAppDataFolder() { return WithBackslash(SpecialFolder(CSIDL_COMMON_APPDATA)); }

ByteString GetProgramFilesFolder() {
  // The NT family asks the shell, which creates the folder if it is missing; the fixed path stands
  // in when the shell gives nothing.
  if (IsWindowsNT()) {
    const ByteString folder = SpecialFolder(CSIDL_PROGRAM_FILES, true);
    return folder.empty() ? ByteString("C:\\Program Files\\") : WithBackslash(folder);
  }
  ByteString folder = "C:\\Program Files\\";
  // The older family is searched drive by drive, changing only the first character. With the
  // folder on D: alone, C: fails and "D:\Program Files\" is returned.
  for (char drive = 'C'; drive <= 'Z'; ++drive) {
    folder[0] = drive;
    if (Tessaril::File::IsDirectory(folder.c_str())) return folder;
  }
  // The loop ends with 'Z' in the path, so the default drive is put back.
  folder[0] = 'C';
  return folder;
}

// Without an answer from the shell the path is built on Program Files, for example "C:\Program
// Files\Common Files\".
ByteString GetCommonFilesFolder() {
  const ByteString folder = SpecialFolder(CSIDL_PROGRAM_FILES_COMMON, true);
  return folder.empty() ? GetProgramFilesFolder() + "Common Files\\" : WithBackslash(folder);
}

ByteString GetWindowsFolder() {
  WCHAR buffer[MAX_PATH];
  // When the buffer is too small Windows returns the size it needs instead of a copied length, so
  // a value of MAX_PATH or more means the buffer holds no usable path.
  const UINT length = GetWindowsDirectoryW(buffer, MAX_PATH);
  return WithBackslash(length && length < MAX_PATH ? Utf8(buffer) : ByteString());
}

// Names the per-user place to which Windows Vista and later can redirect writes below Program
// Files. The text from "Program Files" on is kept and the drive dropped: "C:\Program
// Files\Foo\a.txt" becomes "VirtualStore\Program Files\Foo\a.txt" below the local application data
// folder. Empty on version 5 and lower, and for paths without that folder name.
ByteString GetVirtualStorePath(const ByteString& path) {
  if (GetVersionInfo().dwMajorVersion <= 5) return ByteString();
  const char* found = Tessaril::String::FindNoCase(path.c_str(), "Program Files", path.size());
  if (!found) return ByteString();
  return FormatString("%s\\VirtualStore\\%s", SpecialFolder(CSIDL_LOCAL_APPDATA, true).c_str(), found);
}

// ---------------------------------------------------------------------------
// Shortcuts

ByteString ShortcutFileName(const ByteString& name) { return name + ".lnk"; }

InstallerStatus InstallerCreateShortcut(const ByteString& target, const ByteString& shortcut,
                                        const ByteString& description) {
  // Success is a notice that names the shortcut; failure is a warning that names the target's file
  // name only.
  if (CreateShellLink(target, shortcut, description))
    return InstallerStatus::Notice(FormatLocalized("{CreatedShortcut%s}", ReplaceChar(shortcut, '/', '\\').c_str()));
  return InstallerStatus::Warning(FormatLocalized("{CouldntCreateShortcut%s}", FileNamePart(target).c_str()));
}

InstallerStatus InstallerCreateAddRemoveProgramsEntry(const ByteString& product, const ByteString& iconPath,
                                                      const ByteString& uninstallerPath,
                                                      const ByteString& installLocation, const ByteString& version) {
  if (WriteUninstallRegistryEntry(product, iconPath, uninstallerPath, installLocation, version))
    return InstallerStatus();
  return InstallerStatus::Warning(FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", product.c_str()));
}

InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const ByteString& product, const ByteString& version) {
  // A failure goes to the install log only; the caller gets an empty status either way.
  if (!SetUninstallDisplayVersion(product, version))
    GetInstallLog().AddLine(FormatLocalized("{Win32_CouldNotCreateAddRemoveProgramsEntry%s}", product.c_str()));
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// File associations

namespace {

// The default value of a key below HKEY_CLASSES_ROOT, the key created when
// missing; false when it cannot be opened or written.
bool SetClassDefault(const ByteString& key, const ByteString& text) {
  // RegCreateKeyExW also creates the missing keys along the path, so "type\shell\open\command"
  // needs one call.
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CLASSES_ROOT, Wide(WideFromUtf8(key)), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &handle, nullptr) != ERROR_SUCCESS)
    return false;
  const WideString wide = WideFromUtf8(text);
  // A null name addresses the key's default value. The size is in bytes and counts the terminator:
  // four characters take (4 + 1) * 2 = 10.
  const LONG written = RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                      static_cast<DWORD>((wide.size() + 1) * 2));
  RegCloseKey(handle);
  return written == ERROR_SUCCESS;
}

}  // namespace

// The extension's key names the file type, and the file type's keys hold the open command and the
// icon. The command is also stored under the program's own name below "Applications".
bool InstallerRegisterFileAssociation(const FileAssociation& association) {
  // For C:\G\a.exe this is "C:\G\a.exe" "%1". The quotes keep paths with spaces in one piece, and
  // the shell puts the document's path in place of %1.
  const ByteString command = "\"" + association.executablePath + "\" \"%1\"";
  const ByteString icon = "\"" + association.executablePath + "\"," + association.iconIndex;
  // Every key is tried: one that cannot be written leaves the others.
  bool written = SetClassDefault(association.extension, association.fileType);
  // The call stands to the left of && so that it runs even after an earlier failure; with the
  // operands swapped, a false result would skip the remaining keys.
  written = SetClassDefault(association.fileType + "\\shell\\open\\command", command) && written;
  written = SetClassDefault(association.fileType + "\\DefaultIcon", icon) && written;
  written = SetClassDefault("Applications\\" + association.executableName + "\\shell\\open\\command", command) &&
            written;
  // Makes the shell reread its associations. Sent after a partial failure too, since some keys may
  // have changed.
  SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr);
  return written;
}

// ---------------------------------------------------------------------------
// Install paths and files in use

InstallerStatus InstallerCanInstallToPath(const ByteString& path) {
  if (IsPathUnderWindowsFolder(path))
    return InstallerStatus(InstallerStatus::kError, FormatLocalized("{CannotInstallInSystemDirectory}"), Action());
  return InstallerStatus();
}

InstallerStatus InstallerRemoveAtExit(const ByteString& path) {
  bool queued;
  const WideString widePath = WideFromUtf8(path);
  if (IsWindowsNT()) {
    // A null destination with MOVEFILE_DELAY_UNTIL_REBOOT means deletion at the next restart, not
    // when the installer exits. Only a path that exists is queued.
    queued = Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing &&
             MoveFileExW(Wide(widePath), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
  } else {
    // The older family deletes through WinInit.ini, which this build does
    // not write: a file that is not there needs nothing.
    queued = !Tessaril::File::IsFile(path.c_str());
  }
  if (queued) return InstallerStatus();
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{ErrorDeletingFile%s}", ReplaceChar(path, '/', '\\').c_str()), Action(kActionAccess, ""));
}

// ---------------------------------------------------------------------------
// Programs the installer starts

ByteString ResolveLaunchPath(const ByteString& program) {
  // Turns a program name into the full path of an existing ordinary file, or into "". Relative
  // names are resolved against the current directory.
  if (program.empty()) return ByteString();
  const WideString wide = WideFromUtf8(ReplaceChar(program, '/', '\\'));
  WCHAR full[4 * MAX_PATH];
  const DWORD length = GetFullPathNameW(Wide(wide), DWORD(sizeof full / sizeof full[0]), full, nullptr);
  // Zero is a failure. A length that reaches the buffer's size (4 * 260 = 1040 characters) is the
  // space Windows would have needed, so the buffer cannot be used.
  if (length == 0 || length >= sizeof full / sizeof full[0]) return ByteString();
  // "\\.\" and "\\?\" name devices ("CON" becomes "\\.\CON"), pipes and raw volumes.
  if (length >= 4 && full[0] == '\\' && full[1] == '\\' && (full[2] == '.' || full[2] == '?') && full[3] == '\\')
    return ByteString();
  // GetFullPathNameW works on the text alone, so this is where existence is checked. Folders,
  // devices and reparse points such as symbolic links are refused as well.
  const DWORD attributes = GetFileAttributesW(full);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)))
    return ByteString();
  // Callers get the resolved path that was checked, not the spelling they passed in.
  return Utf8(full);
}

// ---------------------------------------------------------------------------
// System questions

bool IsWindowsNT() { return GetVersionInfo().dwPlatformId >= VER_PLATFORM_WIN32_NT; }
// Windows 95, 98, Me and NT 4 all report major version 4; Windows 2000 is 5.0.
bool IsWindows2000OrLater() { return GetVersionInfo().dwMajorVersion > 4; }
// Windows XP is 5.1 and Vista 6.0.
bool IsWindowsVistaOrLater() { return GetVersionInfo().dwMajorVersion > 5; }

const char* LanguageNameFromLangId(uint16_t langId) {
  // The upper six bits are the sublanguage, the lower ten the primary language. 0x0809 splits into
  // 2 and 9, British English, and gives "UK".
  const unsigned sub = langId >> 10;
  switch (langId & 0x3FF) {
    case LANG_CHINESE:
      // 0x0404 has sublanguage 1 and gives Traditional, 0x0804 has 2 and gives Simplified; other
      // Chinese sublanguages get "English".
      return sub == 1 ? "TraditionalChinese" : sub == 2 ? "SimplifiedChinese" : "English";
    case LANG_GERMAN:
      return "German";
    case LANG_ENGLISH:
      return sub == SUBLANG_ENGLISH_UK ? "UK" : "English";
    case LANG_SPANISH:
      return "Spanish";
    case LANG_FRENCH:
      return "French";
    case LANG_ITALIAN:
      return "Italian";
    case LANG_JAPANESE:
      return "Japanese";
    case LANG_KOREAN:
      return "Korean";
    default:
      return "English";
  }
}

// Follows the user's regional format setting, which can differ from the language Windows is
// displayed in.
ByteString GetSystemLanguageName() { return LanguageNameFromLangId(GetUserDefaultLangID()); }

// Builds a security descriptor that admits only the Administrators group and asks Windows whether
// the caller's token passes it. An administrator running without elevation under User Account
// Control does not pass, because the group then counts only for denials. The older family has no
// such accounts, so everyone passes.
bool InstallerIsAdmin() {
  if (!IsWindowsNT()) return true;
  HANDLE token = nullptr;
  // A thread that impersonates someone is judged by its own token. ERROR_NO_TOKEN is the ordinary
  // case of a thread without one, and the process token is used then.
  if (!OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_QUERY, TRUE, &token)) {
    if (GetLastError() != ERROR_NO_TOKEN ||
        !OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token))
      return false;
  }
  HANDLE impersonation = nullptr;
  PSID administrators = nullptr;
  PACL acl = nullptr;
  BOOL granted = FALSE;
  SID_IDENTIFIER_AUTHORITY authority = SECURITY_NT_AUTHORITY;
  // AccessCheck accepts only an impersonation token, hence the duplicate and the TOKEN_DUPLICATE
  // right asked for above.
  if (DuplicateToken(token, SecurityImpersonation, &impersonation) &&
      AllocateAndInitializeSid(&authority, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
                               0, &administrators)) {
    // ACCESS_ALLOWED_ACE already contains the SID's first DWORD, which is subtracted so it is not
    // counted twice. This SID has two subauthorities and takes 16 bytes: 8 + 12 + 16 - 4 = 32.
    const DWORD aclSize = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(administrators) - sizeof(DWORD);
    acl = static_cast<PACL>(LocalAlloc(LPTR, aclSize));
    SECURITY_DESCRIPTOR descriptor;
    // Access bits that mean something only within this check: 1 to read, 2 to write, 3 for both.
    // The list grants kAll and the check asks for kRead.
    constexpr DWORD kRead = 1, kAll = 3;
    GENERIC_MAPPING mapping = {kRead, 2, 0, kAll};
    PRIVILEGE_SET privileges;
    DWORD privilegesSize = sizeof(privileges), grantedAccess = 0;
    BOOL status = FALSE;
    // Each step needs the one before it, and a failure at any of them leaves granted FALSE. Owner
    // and group are set because AccessCheck rejects a descriptor without them, though the access
    // list makes the decision.
    if (acl && InitializeAcl(acl, aclSize, ACL_REVISION2) &&
        AddAccessAllowedAce(acl, ACL_REVISION2, kAll, administrators) &&
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
        SetSecurityDescriptorOwner(&descriptor, administrators, FALSE) &&
        SetSecurityDescriptorGroup(&descriptor, administrators, FALSE) && IsValidSecurityDescriptor(&descriptor) &&
        AccessCheck(&descriptor, impersonation, kRead, &mapping, &privileges, &privilegesSize, &grantedAccess,
                    &status))
      granted = status;
  }
  // Success and failure both arrive here; what was not obtained is still null, while the token is
  // open in either case.
  if (acl) LocalFree(acl);
  if (administrators) FreeSid(administrators);
  if (impersonation) CloseHandle(impersonation);
  CloseHandle(token);
  return granted != FALSE;
}

bool IsRemovableMediaPath(const ByteString& path) {
  // Only paths of the form "D:\..." qualify. "D:", "D:/x" and network paths are answered with
  // false before any drive is asked.
  if (path.size() < 3 || path.compare(1, 2, ":\\") != 0) return false;
  const UINT type = GetDriveTypeW(Wide(WideFromUtf8(path.substr(0, 3))));
  return type == DRIVE_CDROM || type == DRIVE_REMOVABLE;
}

ByteString FindVolumeWithFile(const ByteString& label, const ByteString& file) {
  // The file is given relative to a volume's root, without a leading backslash. Only the drive
  // letter changes from one round to the next, here and in root.
  ByteString candidate = "C:\\" + file;
  WCHAR root[] = L"C:\\";
  for (char drive = 'C'; drive <= 'Z'; ++drive) {
    root[0] = WCHAR(drive);
    WCHAR volumeLabel[MAX_PATH + 1] = {};
    // Drives that are absent or not ready fail here. Volumes without a label are passed over even
    // when the caller gives no label to match.
    if (!GetVolumeInformationW(root, volumeLabel, MAX_PATH + 1, nullptr, nullptr, nullptr, nullptr, 0) ||
        !volumeLabel[0])
      continue;
    if (!label.empty() && !Tessaril::String::EqualsNoCase(Utf8(volumeLabel).c_str(), label.c_str())) continue;
    candidate[0] = drive;
    InstallerFile probe;
    // A level up to kNotice means the file opened. For "D:\data\a.bin" the result is the root
    // "D:\".
    if (probe.Open(candidate).level <= InstallerStatus::kNotice) return candidate.substr(0, 3);
  }
  return ByteString();
}

ByteString FindDiscVolume(const ByteString& label, const ByteString& file) { return FindVolumeWithFile(label, file); }
bool IsOnRemovableDrive(const ByteString& path) { return IsRemovableMediaPath(path); }

// ---------------------------------------------------------------------------
// Add/Remove Programs and access rights

bool WriteUninstallRegistryEntry(const ByteString& entryName, const ByteString& programPath,
                                 const ByteString& uninstallCommand, const ByteString& installFolder,
                                 const ByteString& version) {
  HKEY parent = nullptr;
  // The Uninstall key must already exist and is opened for full access, so a caller without
  // administrator rights normally ends here with false.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_ALL_ACCESS, &parent) != ERROR_SUCCESS) return false;
  SECURITY_ATTRIBUTES attributes = {sizeof(attributes), nullptr, FALSE};
  // If the text cannot be converted, the entry is created with the security it inherits.
  const bool secured = ConvertStringSecurityDescriptorToSecurityDescriptorW(kUninstallKeyAccess, SDDL_REVISION_1,
                                                                            &attributes.lpSecurityDescriptor, nullptr);
  HKEY entry = nullptr;
  // The descriptor applies only when the key is new; an existing entry keeps its permissions and
  // just has its values rewritten.
  const LONG created = RegCreateKeyExW(parent, Wide(WideFromUtf8(entryName)), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                       KEY_ALL_ACCESS, secured ? &attributes : nullptr, &entry, nullptr);
  // The conversion allocated the descriptor for the caller to free, and the registry no longer
  // needs it once the key exists.
  if (secured) LocalFree(attributes.lpSecurityDescriptor);
  if (created != ERROR_SUCCESS) {
    RegCloseKey(parent);
    return false;
  }
  SetStringValue(entry, L"DisplayIcon", programPath);
  SetStringValue(entry, L"DisplayName", entryName);
  SetStringValue(entry, L"UninstallString", uninstallCommand);
  SetStringValue(entry, L"Publisher", "Tessaril Entertainment");
  SetStringValue(entry, L"InstallLocation", installFolder);
  SetStringValue(entry, L"InstallSource", installFolder);
  SetStringValue(entry, L"DisplayVersion", version);
  RegCloseKey(entry);
  RegCloseKey(parent);
  // Done after the values are written, so that no cached copy of the earlier entry remains beside
  // them.
  RemoveARPCacheEntry(entryName);
  return true;
}

bool SetUninstallDisplayVersion(const ByteString& entryName, const ByteString& version) {
  // No name would open the Uninstall key itself and write beside the entries.
  if (entryName.empty()) return false;
  const WideString path = WideFromUtf8(Utf8(kUninstallKey) + "\\" + entryName);
  HKEY entry = nullptr;
  // Opens without creating: a product that has no entry gives false instead of gaining one that
  // holds nothing but a version.
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(path), 0, KEY_SET_VALUE, &entry) != ERROR_SUCCESS) return false;
  SetStringValue(entry, L"DisplayVersion", version);
  RegCloseKey(entry);
  RemoveARPCacheEntry(entryName);
  return true;
}

void RemoveARPCacheEntry(const ByteString& entryName) {
  const WideString name = WideFromUtf8(entryName);
  // The cache can exist per machine and per user. A hive without it is skipped, and a failed
  // deletion is not reported, because the entry itself does not depend on it.
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    HKEY cache = nullptr;
    if (RegOpenKeyExW(hive, kARPCacheKey, 0, DELETE | KEY_ENUMERATE_SUB_KEYS, &cache) != ERROR_SUCCESS) continue;
    RegDeleteKeyW(cache, Wide(name));
    RegCloseKey(cache);
  }
}

InstallerStatus PrepareInstallFolder() {
  InstallerStatus status;
  // Failures are merged into the status instead of ending the work, so one folder's trouble does
  // not stop the other from being handled.
  const auto grant = [&status](const ByteString& folder) {
    if (!GrantUsersAccess(folder))
      status.Merge(InstallerStatus::ErrorWithAction(FormatString("Could not set permissions for folder %s", folder.c_str()),
                                                    Action(kActionAccess, "")));
  };
  const ByteString programFiles = SpecialFolder(CSIDL_PROGRAM_FILES);
  if (programFiles.empty()) status.Merge(InstallerStatus::Error("Could not find Program Files folder!"));
  if (status.level < InstallerStatus::kError) {
    const ByteString target = GetProductInstallFolder();
    // The closing backslash matters: "C:\Program Files\" does not match "C:\Program Files
    // (x86)\Foo", which the bare folder name would. An install folder such as "D:\Games\Foo" keeps
    // its permissions as they are.
    const ByteString below = WithBackslash(programFiles);
    if (Tessaril::String::FindNoCase(target.c_str(), below.c_str(), target.size())) grant(target);
  }
  const ByteString uninstallData = GetCommonFilesFolder() + "Tessaril Entertainment";
  // Handled even when the Program Files lookup failed, but only if the folder is already there.
  if (Tessaril::File::IsDirectory(uninstallData.c_str())) grant(uninstallData);
  return status;
}

// Stops the build if the constant drifts from the Windows rights it stands for. The set leaves out
// WRITE_DAC and WRITE_OWNER, so it does not let Users change permissions or ownership.
static_assert(kUsersInstallFolderAccess == (FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE),
              "Users may read, write, run and delete");

// Returns a new list made of the given entries plus the grant to Users, or null on failure. The
// caller frees it with LocalFree; the list passed in is not changed.
ACL* MergeUsersAccess(ACL* acl) {
  // The group by its well-known SID: its name is translated on other
  // languages' Windows.
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD usersSize = sizeof users;
  if (!CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &usersSize)) return nullptr;
  EXPLICIT_ACCESSW access = {};
  access.grfAccessPermissions = kUsersInstallFolderAccess;
  access.grfAccessMode = GRANT_ACCESS;
  // Files and folders below the folder inherit the grant as well.
  access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
  access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a name.
  access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(users);
  PACL merged = nullptr;
  return SetEntriesInAclW(1, &access, acl, &merged) == ERROR_SUCCESS ? merged : nullptr;
}

bool GrantUsersAccess(const ByteString& folder) {
  WideString path = WideFromUtf8(folder);
  PACL oldAcl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // oldAcl points into descriptor, so it is not freed on its own, and descriptor must stay
  // allocated until the merge is done. The casts are there because the function takes a non-const
  // name.
  if (GetNamedSecurityInfoW(const_cast<WCHAR*>(Wide(path)), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &oldAcl, nullptr, &descriptor) != ERROR_SUCCESS)
    return false;
  PACL newAcl = MergeUsersAccess(oldAcl);
  // Replaces the folder's access list; Windows also passes the inheritable entries on to what the
  // folder already contains.
  const bool granted = newAcl && SetNamedSecurityInfoW(const_cast<WCHAR*>(Wide(path)), SE_FILE_OBJECT,
                                                       DACL_SECURITY_INFORMATION, nullptr, nullptr, newAcl,
                                                       nullptr) == ERROR_SUCCESS;
  if (newAcl) LocalFree(newAcl);
  LocalFree(descriptor);
  return granted;
}

// ---------------------------------------------------------------------------
// Shell namespace helpers

namespace {

// An item list ends with an item whose size field, a USHORT, is zero.
constexpr size_t kTerminatorSize = sizeof(USHORT);

// The list's size with its terminator; 0 for null.
size_t ItemIdListSize(const ITEMIDLIST* list) {
  if (!list) return 0;
  size_t size = 0;
  const BYTE* item = reinterpret_cast<const BYTE*>(list);
  // Each cb counts its own two bytes, so adding it leads to the next item. Items of 20 and 30
  // bytes give 50, and 52 with the terminator.
  for (USHORT cb; (cb = reinterpret_cast<const SHITEMID*>(item + size)->cb) != 0;) size += cb;
  return size + kTerminatorSize;
}

}  // namespace

// Joins two lists into a new one from the shell's allocator, which the caller must free; the
// inputs are not changed. A null list counts as empty, so two nulls give just a terminator.
ITEMIDLIST* ConcatItemIdLists(const ITEMIDLIST* first, const ITEMIDLIST* second) {
  IMalloc* allocator = nullptr;
  if (FAILED(SHGetMalloc(&allocator)) || !allocator) return nullptr;
  // The first list loses its terminator and the second keeps its own: lists of 52 and 12 bytes
  // make 50 + 12 = 62.
  const size_t head = first ? ItemIdListSize(first) - kTerminatorSize : 0;
  const size_t tail = second ? ItemIdListSize(second) : kTerminatorSize;
  auto* list = static_cast<BYTE*>(allocator->Alloc(head + tail));
  allocator->Release();
  if (!list) return nullptr;
  // The zeros supply the terminator when there is no second list to copy one from.
  ZeroMemory(list, head + tail);
  if (first) CopyMemory(list, first, head);
  if (second) CopyMemory(list + head, second, tail);
  return reinterpret_cast<ITEMIDLIST*>(list);
}

ITEMIDLIST* CopySingleItemIdList(IMalloc* allocator, const ITEMIDLIST* list) {
  if (!allocator || !list) return nullptr;
  // Copies the first item only and closes it with a new terminator: an item of 20 bytes takes 22.
  // An empty list has cb 0 and yields another empty list.
  const USHORT size = list->mkid.cb;
  auto* copy = static_cast<BYTE*>(allocator->Alloc(size + kTerminatorSize));
  if (!copy) return nullptr;
  CopyMemory(copy, list, size);
  ZeroMemory(copy + size, kTerminatorSize);
  return reinterpret_cast<ITEMIDLIST*>(copy);
}

bool ItemIdListsEqual(const ITEMIDLIST* a, const ITEMIDLIST* b) {
  // Two nulls are equal, but null and an empty list are not. Otherwise sizes and bytes must match
  // exactly.
  if (!a || !b) return a == b;
  const size_t size = ItemIdListSize(a);
  return size == ItemIdListSize(b) && memcmp(a, b, size) == 0;
}

ByteString GetShellDisplayName(IShellFolder* folder, const ITEMIDLIST* item, uint32_t flags) {
  STRRET name = {};
  if (!folder || FAILED(folder->GetDisplayNameOf(item, flags, &name))) return ByteString();
  // Each of the three forms (wide, ANSI inside the item, ANSI inline) as UTF-16.
  LPWSTR wide = nullptr;
  // StrRetToStrW needs the item because one form gives just an offset into it. It also frees a
  // string the folder allocated, so the new copy is the only one to release here.
  if (FAILED(StrRetToStrW(&name, item, &wide)) || !wide) return ByteString();
  const ByteString text = Utf8(wide);
  CoTaskMemFree(wide);
  return text;
}
