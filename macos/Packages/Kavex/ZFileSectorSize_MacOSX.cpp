// POSIX body of the volume sector-size query: only POSIX code lives here.
//
// statvfs's block size is the file system's transfer unit, a multiple of the
// device's logical sector, which is what unbuffered transfers must respect.
#include <sys/statvfs.h>

#include "ZFileIOLayers.h"

uint32_t ZFileQueryVolumeSectorSize(const char* path) {
  if (!path || !*path) return 0;
  struct statvfs info;
  if (statvfs(path, &info) != 0) return 0;
  return info.f_bsize > 0xFFFFFFFFul ? 0 : static_cast<uint32_t>(info.f_bsize);
}
