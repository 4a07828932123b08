// The macOS body of FileTarget::Postflight: the Finder caches what it knows
// of an application bundle by the bundle folder's modification time, so a
// written Info.plist touches the bundle that holds it.
#include <sys/time.h>

#include "Engine/RepackTargets.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/String.h"

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

InstallerStatus FileTarget::Postflight(const char* name) {
  // Where the name has a folder of its own, or the target folder ends in a
  // separator, the path's last component is the name's: the usual file is
  // told apart without building its path.
  const char* text = name ? name : "";
  const char* leaf = Tessaril::String::FindFileName(text);
  const ByteString& folder = GetInstallerState().GetPath(InstallerState::kTargetPath);
  if ((leaf != text || (*leaf && !folder.empty() && IsSeparator(folder.back()))) &&
      !Tessaril::String::EqualsNoCase(leaf, "Info.plist"))
    return InstallerStatus();
  const ByteString path = ToWindowsPath(GetOutputPath(name));
  if (!Tessaril::String::EqualsNoCase(Tessaril::String::FindFileName(path.c_str()), "Info.plist"))
    return InstallerStatus();
  // Bundle\Contents\Info.plist: the folder two levels up.
  const ByteString contents = StripTrailingSeparators(GetParentFolder(path));
  const ByteString bundle = ReplaceChar(StripTrailingSeparators(GetParentFolder(contents)), '\\', '/');
  if (!bundle.empty()) (void)utimes(bundle.c_str(), nullptr);
  return InstallerStatus();
}
