// Darwin's file-control requests for the macOS file layer.
//
// On Darwin CompatFileControl is fcntl itself. Elsewhere (the posix build on
// Linux) FileControl_Linux.cpp answers the Darwin-only requests from what
// Linux has and hands every other request to fcntl:
//   F_NOCACHE      posix_fadvise (drop cached pages when switched on)
//   F_FULLFSYNC    fsync (Linux's fsync already reaches the device)
//   F_PREALLOCATE  fallocate, keeping the size, from the end of the file
//   F_SETSIZE      ftruncate
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <sys/types.h>

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
inline int CompatFileControl(int fd, int request, intptr_t argument) {
  return fcntl(fd, request, argument);
}
#else

#define F_PREALLOCATE 42
#define F_SETSIZE 43
#define F_NOCACHE 48
#define F_FULLFSYNC 51

// fst_flags of F_PREALLOCATE.
#define F_ALLOCATECONTIG 0x00000002
#define F_ALLOCATEALL 0x00000004
// fst_posmode of F_PREALLOCATE.
#define F_PEOFPOSMODE 3
#define F_VOLPOSMODE 4

typedef struct fstore {
  unsigned int fst_flags;  // F_ALLOCATECONTIG, F_ALLOCATEALL
  int fst_posmode;         // F_PEOFPOSMODE: offset from the end of the file
  off_t fst_offset;        // start of the region
  off_t fst_length;        // size of the region
  off_t fst_bytesalloc;    // out: bytes allocated
} fstore_t;

/// fcntl with Darwin's requests; F_PREALLOCATE takes an fstore_t*, F_SETSIZE
/// an off_t*, F_NOCACHE an int. -1 with errno set on failure.
int CompatFileControl(int fd, int request, intptr_t argument);

#endif
