// Linux stand-in for Darwin's resource forks: a sidecar file per fork.
#include "Compat/NamedFork.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kForkSuffix[] = COMPAT_RESOURCE_FORK_SUFFIX;
const char kSidecarSuffix[] = ".rsrc-fork";

}  // namespace

size_t CompatMapNamedFork(char* path, size_t length) {
  const size_t suffix = sizeof(kForkSuffix) - 1;
  if (length <= suffix || strcmp(path + length - suffix, kForkSuffix) != 0) return length;
  const size_t base = length - suffix;
  // Every file has a resource fork, empty at first: the sidecar of a file
  // that exists is made on first sight, so that the fork opens like the
  // file does.
  path[base] = '\0';
  struct stat status;
  const bool file = stat(path, &status) == 0 && S_ISREG(status.st_mode);
  memcpy(path + base, kSidecarSuffix, sizeof(kSidecarSuffix));
  if (file) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) close(fd);
  }
  return base + sizeof(kSidecarSuffix) - 1;
}

bool CompatForkSidecar(const char* path, char* out, size_t size) {
  const int written = snprintf(out, size, "%s%s", path, kSidecarSuffix);
  return written > 0 && static_cast<size_t>(written) < size;
}
