// The replacement installer on Windows: a newer installer of this product,
// language and version, found in the all-users application-data folder at
// start-up, takes over with the user's command line. It runs only when its
// version is newer than this program's, its version resource names the same
// product, and neither it nor a folder above it (up to the replacements
// folder) lets anyone but the system and the administrators write; anything
// else is ignored and logged, so that a file planted there is never run.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstring>
#include <vector>

#include "Controller/FrontEnd.h"
#include "Controller/Startup.h"
#include "Engine/InstallLog.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "InstallerWindow.h"
#include "Replacement_Win32.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"
#include "Version/Version.h"
#include "WindowsText.h"

namespace {

// Two steps that can run at different times share the work. SwitchToWindowsReplacement has
// FindReplacementInstaller build the path from product code, language and running version and put
// the file through FindUntrustedReason; a pass sets gArmed and asks the program to quit.
// LaunchReplacementInstaller later does nothing unless gArmed is set, then builds the path and
// checks the file afresh before starting it. Refusals travel as text: an empty string means the
// file passed, anything else is the reason for the log.
bool gArmed = false;
ReplacementFolderCheck gFolderCheck = nullptr;  // null: FindWritableByOthersReason

/// "...\Tessaril Entertainment\InstallerReplacements"; "" without the folder.
ByteString ReplacementsRoot() {
  char common[MAX_PATH];
  if (!Tessaril::System::GetCommonAppDataPath(common, sizeof common)) return ByteString();
  ByteString root = common;
  if (!root.empty() && root.back() != '\\') root += '\\';
  return root + "Tessaril Entertainment\\InstallerReplacements";
}

/// This program's version resource, from the running module (a file's
/// resources need not be readable as data, as under Wine for a winelib one).
std::vector<uint8_t> OwnVersionBlock() {
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  // The loaded bytes belong to the running module, so nothing here is freed; the caller gets its
  // own copy.
  HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = resource ? SizeofResource(nullptr, resource) : 0;
  if (!bytes || size == 0) return std::vector<uint8_t>();
  // VerQueryValueW may write into the block: a copy with room to spare.
  std::vector<uint8_t> block(size * 2, 0);
  std::memcpy(block.data(), bytes, size);
  return block;
}

Version::ComponentVersion RunningVersion() {
  std::vector<uint8_t> block = OwnVersionBlock();
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The query hands back a pointer into block, so block must outlive every read of fixed.
  if (block.empty() || !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof *fixed)
    return Version::ComponentVersion();  // all parts -1
  // Each 32-bit half packs two parts, high word first: 0x00010002 and 0x00030004 give 1, 2, 3, 4.
  return Version::ComponentVersion::FromParts(int32_t(HIWORD(fixed->dwFileVersionMS)),
                                              int32_t(LOWORD(fixed->dwFileVersionMS)),
                                              int32_t(HIWORD(fixed->dwFileVersionLS)),
                                              int32_t(LOWORD(fixed->dwFileVersionLS)));
}

void LogReplacement(const ByteString& message) {
  const ByteString root = ReplacementsRoot();
  if (root.empty()) return;
  const WideString log = WideFromUtf8(root + "\\InstallerReplacement.log");
  // Append access alone makes the write land at the end of the file, so earlier lines stay.
  // OPEN_ALWAYS creates a missing file but not a missing folder; the open then fails and the
  // message is dropped.
  HANDLE file = CreateFileW(Wide(log), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  const ByteString line = message + "\n";
  DWORD written = 0;
  (void)WriteFile(file, line.data(), DWORD(line.size()), &written, nullptr);
  CloseHandle(file);
}

void LogBoth(const ByteString& message) {
  GetInstallLog().AddLine(message);
  LogReplacement(message);
}

/// A version block's ProductName (its first translation); "" without one.
ByteString ProductNameIn(std::vector<uint8_t>& block) {
  if (block.empty()) return ByteString();
  WORD* translation = nullptr;
  UINT length = 0;
  // The value is an array of word pairs, language then code page, so fewer than four bytes hold no
  // complete pair.
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < 4)
    return ByteString();
  WCHAR query[64];
  // The pair 0x0409, 0x04B0 gives "\StringFileInfo\040904b0\ProductName": 36 characters and the
  // terminator, well within the buffer.
  wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\ProductName", translation[0], translation[1]);
  WCHAR* name = nullptr;
  if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&name), &length) || !name || length == 0)
    return ByteString();
  return Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(name)));
}

ByteString ProductNameOf(const ByteString& path) {
  const WideString wide = WideFromUtf8(path);
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(Wide(wide), &handle);
  // A file without a version resource and one that cannot be read both end as "", which
  // FindUntrustedReason refuses.
  if (size == 0) return ByteString();
  std::vector<uint8_t> block(size);
  if (!GetFileVersionInfoW(Wide(wide), 0, size, block.data())) return ByteString();
  return ProductNameIn(block);
}

ByteString OwnProductName() {
  std::vector<uint8_t> block = OwnVersionBlock();
  return ProductNameIn(block);
}

}  // namespace

bool IsWritableByOthers(const ACL* dacl) {
  // No access list at all lets everyone in.
  if (!dacl) return true;
  static const char* const kTrusted[] = {"S-1-5-18", "S-1-5-32-544",
                                         "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  // Deleting, changing the access list and taking ownership count as writing, because each lets
  // its holder replace the file or grant itself the rest. The generic bits are listed because an
  // entry may carry them unmapped.
  const DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                       FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  // A list with no entries skips the loop and gives false: it grants nobody anything, the opposite
  // of a missing list.
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) return true;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    // Deny entries are passed over, so an allow for another account counts even where an earlier
    // deny would cancel it.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    // One bit of kWrite is enough to go on; an entry that only reads or executes is skipped here.
    if (!(allowed->Mask & kWrite)) continue;
    // An inherit-only entry gives nothing on this object itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    LPSTR text = nullptr;
    // An account that cannot be turned into text cannot be compared, so it counts as someone else.
    // The text is allocated by the call and must be freed before either way out below.
    if (!ConvertSidToStringSidA(const_cast<DWORD*>(&allowed->SidStart), &text)) return true;
    bool trusted = false;
    for (const char* sid : kTrusted) trusted = trusted || lstrcmpiA(text, sid) == 0;
    LocalFree(text);
    if (!trusted) return true;
  }
  return false;
}

ByteString GetReplacementProductCode() {
  // The symbol table wins over the product definitions; with neither defined the result is "", on
  // which the callers stop.
  if (GetSymbols().IsDefined("ProductCode")) return GetSymbols().Expand("{ProductCode}");
  if (GetInstallerProductDefs().IsDefined("ProductTypeCode"))
    return GetInstallerProductDefs().Expand("{ProductTypeCode}");
  return ByteString();
}

ByteString GetReplacementInstallerPath(const ByteString& code) {
  const ByteString root = ReplacementsRoot();
  if (root.empty() || code.empty()) return ByteString();
  ByteString path = root + "\\" + code;
  const ByteString language = GetInstallerProductDefs().Expand("{LocCode}");
  if (!language.empty()) path += "\\" + language;
  // The folder carries the running program's version, not the replacement's own: the file inside
  // must have a higher version to pass FindUntrustedReason.
  path += "\\" + ByteString(RunningVersion().ToString().c_str()) + "\\Installer.exe";
  if (path.size() >= MAX_PATH) path.resize(MAX_PATH - 1);
  return Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing ? path : ByteString();
}

ByteString FindWritableByOthersReason(const ByteString& path) {
  // The file and every folder up to the replacements folder.
  const ByteString root = ReplacementsRoot();
  ByteString current = path;
  // For root\code\language\version\Installer.exe this looks at five objects: the file, its three
  // folders and the root.
  for (;;) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const WideString wide = WideFromUtf8(current);
    const DWORD result = GetNamedSecurityInfoW(const_cast<WCHAR*>(Wide(wide)), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                               &descriptor);
    // An access list that cannot be read counts as writable, so a failed query refuses the file.
    const bool writable = result != ERROR_SUCCESS || IsWritableByOthers(dacl);
    // dacl points into descriptor, so this may only be freed once IsWritableByOthers has finished.
    if (descriptor) LocalFree(descriptor);
    if (writable) return "'" + current + "' can be written by other users";
    // Tested after the check, so the replacements folder itself is examined before the walk ends.
    if (current.size() <= root.size()) break;
    const size_t slash = current.find_last_of('\\');
    if (slash == ByteString::npos) break;
    current = current.substr(0, slash);
  }
  return ByteString();
}

void SetReplacementFolderCheckForTests(ReplacementFolderCheck check) { gFolderCheck = check; }

ByteString FindUntrustedReason(const ByteString& path) {
  Version::ComponentVersion version;
  if (!Version::ReadFileVersion(path.c_str(), &version)) return "it has no version";
  // An equal version is refused too.
  if (!Version::ComponentVersion::IsGreater(version, RunningVersion())) return "it is not newer than this installer";
  const ByteString name = ProductNameOf(path);
  // The empty name is refused on its own; otherwise two programs that both lack a name would
  // match.
  if (name.empty() || name != OwnProductName()) return "it does not name this product";
  return gFolderCheck ? gFolderCheck(path) : FindWritableByOthersReason(path);
}

bool FindReplacementInstaller() {
  const ByteString code = GetReplacementProductCode();
  if (code.empty()) return false;
  const ByteString path = GetReplacementInstallerPath(code);
  if (path.empty()) {
    // Finding nothing is noted in the replacement log only, whereas a refusal or a launch goes to
    // the install log as well.
    LogReplacement("No local replacement installer.");
    return false;
  }
  Version::ComponentVersion version;
  if (!Version::ReadFileVersion(path.c_str(), &version)) return false;
  const ByteString reason = FindUntrustedReason(path);
  if (!reason.empty()) {
    // The reason completes this sentence, which is why those texts begin with "it" or a quoted
    // path and have no full stop.
    LogBoth(FormatString("Ignored replacement installer at '%s': %s.", path.c_str(), reason.c_str()));
    return false;
  }
  LogBoth(FormatString("Launching replacement installer version '%s' at '%s'.", version.ToString().c_str(),
                       path.c_str()));
  GetInstallerWindow().CloseInstanceEvent();
  return true;
}

void ArmReplacementInstaller() { gArmed = true; }

// Nothing is started here. False means no replacement was accepted and gArmed was left as it was,
// so the caller can carry on with its own installation.
bool SwitchToWindowsReplacement() {
  if (!FindReplacementInstaller()) return false;
  ArmReplacementInstaller();
  InstallerQuit();
  return true;
}

ByteString BuildReplacementArguments(const WCHAR* commandLine, const ByteString& bootstrap) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(commandLine, &count);
  ByteStringList kept;
  bool hasPath = false;
  // Argument 0 is the program's own name and is left out. If the split failed, arguments is null
  // and the loop does not run, but the bootstrap path can still be added below.
  for (int i = 1; arguments && i < count; ++i) {
    kept.push_back(
        RemoveChar(Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(arguments[i]))), '"'));
    // Only the first seven characters, the length of "--path=", are compared, and case is ignored,
    // so "--PATH=D:\x" counts as well.
    hasPath = hasPath || Tessaril::String::EqualsNoCaseN(kept.back().c_str(), "--path=", 7);
  }
  if (arguments) LocalFree(arguments);
  // A path given by the user is kept; the bootstrap is added only when there was none.
  if (!hasPath && !bootstrap.empty()) kept.push_back("--path=" + bootstrap);
  // A line feed between every two, an empty argument included.
  ByteString joined;
  // The arguments "a", "" and "b" become "a\n\nb", so the empty one keeps its place.
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
  return joined;
}

ByteString BuildReplacementArguments() { return BuildReplacementArguments(GetCommandLineW(), GetBootstrapExe()); }

bool LaunchReplacementInstaller(uint32_t* processId) {
  if (!gArmed) return false;
  const ByteString code = GetReplacementProductCode();
  const ByteString path = code.empty() ? ByteString() : GetReplacementInstallerPath(code);
  // An armed launch whose file has since gone ends here without a log line.
  if (path.empty()) return false;
  // Looked at again: what lies there now must still pass.
  if (FindUntrustedReason(path).empty()) {
    const ByteString arguments = BuildReplacementArguments();
    if (Tessaril::Process::LaunchWithArguments(path.c_str(), arguments.c_str(), nullptr, nullptr, true, processId,
                                               false))
      return true;
  }
  // Reached both when the second check refuses the file and when the process does not start; the
  // message does not tell the two apart.
  LogBoth(FormatString("Failed to launch replacement installer from '%s'.", path.c_str()));
  return false;
}
