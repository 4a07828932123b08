// The macOS body of FileTarget::Postflight: the Finder caches what it knows
// of an application bundle by the bundle folder's modification time, so a
// written Info.plist touches the bundle that holds it.
#include <sys/time.h>

#include "Engine/RepackTargets.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/String.h"

InstallerStatus FileTarget::Postflight(const char* name) {
  const ByteString path = ToWindowsPath(GetOutputPath(name));
  if (!Tessaril::String::EqualsNoCase(Tessaril::String::FindFileName(path.c_str()), "Info.plist"))
    return InstallerStatus();
  // Bundle\Contents\Info.plist: the folder two levels up.
  const ByteString contents = StripTrailingSeparators(GetParentFolder(path));
  const ByteString bundle = ReplaceChar(StripTrailingSeparators(GetParentFolder(contents)), '\\', '/');
  if (!bundle.empty()) (void)utimes(bundle.c_str(), nullptr);
  return InstallerStatus();
}
