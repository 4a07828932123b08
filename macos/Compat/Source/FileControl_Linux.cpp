// Linux stand-in for Darwin's file-control requests (see Compat/FileControl.h).
#include "Compat/FileControl.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

int CompatFileControl(int fd, int request, intptr_t argument) {
  switch (request) {
    case F_NOCACHE:
      // Linux cannot switch the cache off for a descriptor without O_DIRECT's
      // alignment rules; dropping the cached pages is the nearest hint.
      if (argument) return posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 ? 0 : -1;
      return 0;
    case F_FULLFSYNC:
      return fsync(fd);
    case F_PREALLOCATE: {
      auto* store = reinterpret_cast<fstore_t*>(argument);
      if (!store || store->fst_length < 0) {
        errno = EINVAL;
        return -1;
      }
      off_t start = store->fst_offset;
      if (store->fst_posmode == F_PEOFPOSMODE) {
        struct stat status;
        if (fstat(fd, &status) != 0) return -1;
        start += status.st_size;
      }
      int result = fallocate(fd, FALLOC_FL_KEEP_SIZE, start, store->fst_length);
      if (result != 0) return -1;
      store->fst_bytesalloc = store->fst_length;
      return 0;
    }
    case F_SETSIZE: {
      auto* size = reinterpret_cast<off_t*>(argument);
      if (!size) {
        errno = EINVAL;
        return -1;
      }
      return ftruncate(fd, *size);
    }
    default:
      return fcntl(fd, request, argument);
  }
}
