// Darwin's named forks for the macOS file layer.
//
// On Darwin "path/..namedfork/rsrc" names the resource fork of the file at
// path, and the kernel resolves it. Elsewhere a resource fork is kept in a
// sidecar file beside its file, "path.rsrc-fork": the file layer turns the
// fork's name into the sidecar's on every call, and its moves and deletions
// of a file carry the sidecar along, so that a fork follows its file through
// the install's temporary and trash names.
#pragma once

#include <stddef.h>

#include "Tessaril/Sys/Platform.h"

/// The suffix that names a file's resource fork.
#define COMPAT_RESOURCE_FORK_SUFFIX "/..namedfork/rsrc"

#if TESSARIL_OS_DARWIN
inline size_t CompatMapNamedFork(char*, size_t length) { return length; }
inline bool CompatForkSidecar(const char*, char*, size_t) { return false; }
#else
/// Rewrites a POSIX path of `length` characters that names a resource fork
/// into its sidecar's path, in place (the sidecar's name is shorter); the new
/// length. The sidecar of an existing file is created empty when missing, as
/// every Mac file has a resource fork. Any other path stays as it is.
size_t CompatMapNamedFork(char* path, size_t length);
/// The sidecar's path of the file at path into out; false when it does not
/// fit.
bool CompatForkSidecar(const char* path, char* out, size_t size);
#endif
