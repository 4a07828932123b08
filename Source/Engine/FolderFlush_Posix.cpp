// POSIX body of the folder flush: fsync of a descriptor on the folder.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "FolderFlush.h"

bool FlushFolder(const ByteString& folder) {
  // The engine's paths are in Windows form; the file layer takes either
  // separator, the system only '/'.
  ByteString path = folder.empty() ? ByteString("/") : folder;
  std::replace(path.begin(), path.end(), '\\', '/');
  int descriptor;
  do {
    descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return false;
  const bool flushed = fsync(descriptor) == 0 || errno == EINVAL;  // EINVAL: a file system without it
  (void)close(descriptor);
  return flushed;
}
