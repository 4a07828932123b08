// The install-folder check of the Windows shell: a plausible absolute
// path, room on its volume, a folder that can be written, and the
// product's folder rule.
#include <cstring>

#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"

namespace {

bool IsPlausiblePath(const ByteString& path) {
  if (path.size() <= 3 || path.size() > kInstallFolderLongestPath) return false;
  if (path.find_first_of(";#") != ByteString::npos) return false;
  // The drive's colon (or a share's backslashes) come first; the rest is names.
  const ByteString rest = path.substr(2);
  if (rest.find_first_of("*/:<>|?\"") != ByteString::npos) return false;
  if (Tessaril::File::GetRootLength(path.c_str()) == 0) return false;
  return true;
}

bool HasBadSeparators(const ByteString& path) {
  const ByteString w = ReplaceChar(path, '/', '\\');
  if (w.find(" \\") != ByteString::npos || w.find("\\ ") != ByteString::npos) return true;
  // A network share's leading pair is allowed.
  return w.find("\\\\", 1) != ByteString::npos;
}

bool IsInsidePreviousInstall(const ByteString& path) {
  const ByteString previous = GetSymbols().Expand("{OriginalInstallPath}");
  // Without a previous installation nothing is inside it (an empty value
  // would become "\" and hold every network path).
  if (previous.empty()) return false;
  const ByteString folder = AppendCharIfMissing(previous, '\\');
  return Tessaril::String::CompareNoCaseN(path.c_str(), folder.c_str(), folder.size()) == 0;
}

}  // namespace

int32_t ValidateInstallFolder(const ByteString& path, uint64_t required, int32_t requirement, uint64_t& freeBytes) {
  freeBytes = 0;
  if (!IsPlausiblePath(path) || HasBadSeparators(path)) return kInstallFolderInvalidCharacters;
  const ByteString base = AppendCharIfMissing(FindExistingAncestorFolder(path), '\\');
  freeBytes = Tessaril::File::GetFreeSpace(base.c_str());
  if (freeBytes < required) return kInstallFolderNotEnoughSpace;
  const ByteString probe = base + "InstallerTemp\\";
  if (!Tessaril::File::CreateDirectoryEx(probe.c_str(), false, true)) return kInstallFolderInvalidCharacters;
  (void)Tessaril::File::RemoveDirectory(StripTrailingChar(probe, '\\').c_str());
  return ApplyFolderRule(requirement, Tessaril::File::IsDirectory(path.c_str()), IsInsidePreviousInstall(path));
}
