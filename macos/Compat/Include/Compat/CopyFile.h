// Darwin's fcopyfile for the macOS file layer's Copy slot.
//
// On Darwin this is the system's <copyfile.h>. Elsewhere (the posix build on
// Linux) CopyFile_Linux.cpp answers the one use the layer makes of it,
// fcopyfile(from, to, NULL, COPYFILE_DATA): the data from the source's
// current offset to its end, written from the target's current offset on,
// both offsets advanced; nothing else of the file (modes, times, extended
// attributes) is touched. It copies inside the kernel with copy_file_range
// and falls back, from where that stopped, to sendfile and then to read and
// write when a file system refuses the faster way (EXDEV, ENOSYS, EINVAL,
// EOPNOTSUPP, ...). A state or any other flag fails with ENOTSUP.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <copyfile.h>
#else
#include <stdint.h>

typedef struct _copyfile_state* copyfile_state_t;
typedef uint32_t copyfile_flags_t;

#define COPYFILE_DATA (1 << 3)

extern "C" {
/// 0 when the data was copied; -1 with errno set otherwise (the bytes copied
/// so far stay in the target, the offsets stand where the copy stopped).
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags);
}

/// The ways of CopyFile_Linux.cpp in the order fcopyfile tries them.
enum CompatCopyWay : int {
  kCompatCopyKernel = 0,     // copy_file_range
  kCompatCopySendfile = 1,   // sendfile
  kCompatCopyReadWrite = 2,  // read and write through a buffer
};

/// fcopyfile's data copy, starting with `first` (fcopyfile starts with
/// kCompatCopyKernel); the tests reach each fallback through it.
int CompatCopyFileData(int from, int to, CompatCopyWay first);
#endif
