// POSIX bodies of the link queries of the path helpers: lstat sees a link
// itself, realpath resolves every link on a path. Paths arrive in either
// form; the system wants slashes.
#include "Engine/PathHelpers.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

namespace {

ByteString ToSlashes(const ByteString& path) { return ReplaceChar(path, '\\', '/'); }

}  // namespace

bool PathEntryExists(const ByteString& path) {
  struct stat info;
  return !path.empty() && ::lstat(ToSlashes(path).c_str(), &info) == 0;
}

bool ResolvePathLinks(const ByteString& path, ByteString& resolved) {
  resolved.clear();
  if (path.empty()) return false;
  char* real = ::realpath(ToSlashes(path).c_str(), nullptr);
  if (!real) return false;
  resolved = ToWindowsPath(real);
  std::free(real);
  return true;
}
