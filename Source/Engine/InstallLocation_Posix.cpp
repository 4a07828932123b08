// The macOS body of the base install location: programs go to the
// Applications folder unless the product names another place, and only
// where the user can write; the home folder is the last resort.
#include <stdlib.h>

#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Process.h"

bool ProbeInstallLocationWritable(const ByteString& candidate) {
  char folder[1024];
  Tessaril::String::Format(folder, sizeof folder, "%sTessaril Installer Temporary - %08x", candidate.c_str(),
                           Tessaril::System::NextRandom());
  if (!Tessaril::File::CreateDirectory(folder, false)) return false;
  (void)Tessaril::File::RemoveDirectory(folder);
  return true;
}

namespace {

ByteString ComputeBaseInstallLocation() {
  InstallerProductData& data = GetInstallerProductData();
  if (data.IsDefined("MacOS_BaseInstallLocation")) {
    const ByteString given = data.Expand("{MacOS_BaseInstallLocation}");
    if (ProbeInstallLocationWritable(given)) return given;
  }
  for (const char* candidate : {"\\Applications\\", "\\"})
    if (ProbeInstallLocationWritable(candidate)) return candidate;
  const char* home = getenv("HOME");
  return AppendCharIfMissing(ToWindowsPath(home ? home : ""), '\\');
}

}  // namespace

ByteString GetBaseInstallLocation() {
  static const ByteString location = ComputeBaseInstallLocation();
  return location;
}
