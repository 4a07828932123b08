// The one place that decides which platform a file is compiled for.
//
// Exactly one of TESSARIL_OS_WIN32 and TESSARIL_OS_POSIX is 1. Windows is
// tested first: Wine's winelib compilers define _WIN32 and also __linux__.
#pragma once

#if defined(_WIN32)
#define TESSARIL_OS_WIN32 1
#define TESSARIL_OS_POSIX 0
#else
#define TESSARIL_OS_WIN32 0
#define TESSARIL_OS_POSIX 1
#endif

// Darwin proper, as opposed to the macOS layer's bodies running on Linux.
#if defined(__APPLE__) && defined(__MACH__)
#define TESSARIL_OS_DARWIN 1
#else
#define TESSARIL_OS_DARWIN 0
#endif
