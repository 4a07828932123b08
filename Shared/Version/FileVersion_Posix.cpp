// POSIX body of the file-version reader: a bundle's information dictionary,
// through the macOS layer's bundle version.
#include "Tessaril/SystemInfo.h"
#include "Version/Version.h"

namespace Version {

bool ReadFileVersionNumbers(const char* path, VersionNumbers* numbers) {
  return GetBundleVersion(path, numbers->parts);
}

}  // namespace Version
