// The Windows program's part of the replacement installer (the rules are
// the controller's, Controller/Replacement.h): "Installer.exe", its version
// and ProductName from version resources, the single-instance event, the
// command line as the C run time splits it, and the folder check: neither
// the replacement nor a folder above it (up to the replacements folder) may
// let anyone but the system, the administrators and the installer service
// write.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstring>
#include <vector>

#include "Engine/StringHelpers.h"
#include "InstallerWindow.h"
#include "Replacement_Win32.h"
#include "Version/Version.h"
#include "WindowsText.h"

namespace {

ReplacementFolderCheck gFolderCheck = nullptr;  // null: FindWritableByOthersReason

/// This program's version resource, from the running module (a file's
/// resources need not be readable as data, as under Wine for a winelib one).
std::vector<uint8_t> OwnVersionBlock() {
  HRSRC resource = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
  HGLOBAL loaded = resource ? LoadResource(nullptr, resource) : nullptr;
  const void* bytes = loaded ? LockResource(loaded) : nullptr;
  const DWORD size = resource ? SizeofResource(nullptr, resource) : 0;
  if (!bytes || size == 0) return std::vector<uint8_t>();
  // VerQueryValueW may write into the block: a copy with room to spare.
  std::vector<uint8_t> block(size * 2, 0);
  std::memcpy(block.data(), bytes, size);
  return block;
}

/// A version block's ProductName (its first translation); "" without one.
ByteString ProductNameIn(std::vector<uint8_t>& block) {
  if (block.empty()) return ByteString();
  WORD* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &length) ||
      length < 4)
    return ByteString();
  WCHAR query[64];
  wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\ProductName", translation[0], translation[1]);
  WCHAR* name = nullptr;
  if (!VerQueryValueW(block.data(), query, reinterpret_cast<void**>(&name), &length) || !name || length == 0)
    return ByteString();
  return Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(name)));
}

/// The command line's words as the C run time reads them, in UTF-8.
ByteStringList CommandLineWords(const WCHAR* commandLine) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(commandLine, &count);
  ByteStringList words;
  for (int i = 0; arguments && i < count; ++i)
    words.push_back(Utf8FromWide(WideString(reinterpret_cast<const Tessaril::String::WideChar*>(arguments[i]))));
  if (arguments) LocalFree(arguments);
  return words;
}

/// The Windows program's part of the replacement road.
class WindowsReplacementPlatform final : public ReplacementPlatform {
 public:
  const char* InstallerFileName() override { return "Installer.exe"; }
  size_t PathLimit() override { return MAX_PATH - 1; }

  Version::ComponentVersion RunningVersion() override {
    std::vector<uint8_t> block = OwnVersionBlock();
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (block.empty() || !VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
        length < sizeof *fixed)
      return Version::ComponentVersion();  // all parts -1
    return Version::ComponentVersion::FromParts(int32_t(HIWORD(fixed->dwFileVersionMS)),
                                                int32_t(LOWORD(fixed->dwFileVersionMS)),
                                                int32_t(HIWORD(fixed->dwFileVersionLS)),
                                                int32_t(LOWORD(fixed->dwFileVersionLS)));
  }

  ByteString ProductNameOf(const ByteString& path) override {
    const WideString wide = WideFromUtf8(path);
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(Wide(wide), &handle);
    if (size == 0) return ByteString();
    std::vector<uint8_t> block(size);
    if (!GetFileVersionInfoW(Wide(wide), 0, size, block.data())) return ByteString();
    return ProductNameIn(block);
  }

  ByteString OwnProductName() override {
    std::vector<uint8_t> block = OwnVersionBlock();
    return ProductNameIn(block);
  }

  ByteString FindWritableByOthersReason(const ByteString& path) override {
    return gFolderCheck ? gFolderCheck(path) : ::FindWritableByOthersReason(path);
  }

  void GiveUpSingleInstance() override { GetInstallerWindow().CloseInstanceEvent(); }

  ByteStringList CommandLineArguments() override { return CommandLineWords(GetCommandLineW()); }
};

}  // namespace

bool IsWritableByOthers(const ACL* dacl) {
  // No access list at all lets everyone in.
  if (!dacl) return true;
  static const char* const kTrusted[] = {"S-1-5-18", "S-1-5-32-544",
                                         "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"};
  const DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | DELETE |
                       FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(const_cast<ACL*>(dacl), i, &ace)) return true;
    const ACE_HEADER* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    const ACCESS_ALLOWED_ACE* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    if (!(allowed->Mask & kWrite)) continue;
    // An inherit-only entry gives nothing on this object itself.
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    LPSTR text = nullptr;
    if (!ConvertSidToStringSidA(const_cast<DWORD*>(&allowed->SidStart), &text)) return true;
    bool trusted = false;
    for (const char* sid : kTrusted) trusted = trusted || lstrcmpiA(text, sid) == 0;
    LocalFree(text);
    if (!trusted) return true;
  }
  return false;
}

ByteString FindWritableByOthersReason(const ByteString& path) {
  // The file and every folder up to the replacements folder.
  const ByteString root = GetReplacementsFolder();
  ByteString current = path;
  for (;;) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const WideString wide = WideFromUtf8(current);
    const DWORD result = GetNamedSecurityInfoW(const_cast<WCHAR*>(Wide(wide)), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                                               &descriptor);
    const bool writable = result != ERROR_SUCCESS || IsWritableByOthers(dacl);
    if (descriptor) LocalFree(descriptor);
    if (writable) return "'" + current + "' can be written by other users";
    if (current.size() <= root.size()) break;
    const size_t slash = current.find_last_of('\\');
    if (slash == ByteString::npos) break;
    current = current.substr(0, slash);
  }
  return ByteString();
}

void SetReplacementFolderCheckForTests(ReplacementFolderCheck check) { gFolderCheck = check; }

ByteString BuildReplacementArguments(const WCHAR* commandLine, const ByteString& bootstrap) {
  return BuildReplacementArguments(CommandLineWords(commandLine), bootstrap);
}

ReplacementPlatform& GetWindowsReplacementPlatform() {
  static WindowsReplacementPlatform platform;
  return platform;
}
