// sysctl by name for the macOS layer.
//
// On Darwin this is the system's <sys/sysctl.h>. Elsewhere Sysctl_Linux.cpp
// answers the names the system information reads, from sysconf, /proc, /sys
// and CPUID:
//   hw.ncpu, hw.physicalcpu, hw.packages          32-bit counts
//   hw.memsize, hw.cpufrequency                   64-bit bytes and Hz
//   hw.optional.mmx, .sse, .sse2, .sse3, .sse4    32-bit 0 or 1 (x86 only)
//   machdep.cpu.family, .extfamily, .model, .extmodel, .stepping, .signature
//                                                 32-bit CPUID leaf-1 fields (x86 only)
// Names it cannot answer (hw.optional.altivec, anything else) fail with
// ENOENT, as an unknown name does on Darwin.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <sys/types.h>
#include <sys/sysctl.h>
#else
#include <stddef.h>

extern "C" {
/// Reads the value of `name` into oldp (*oldlenp bytes; on return the bytes
/// stored). A null oldp asks for the size only. 0 on success; -1 with errno
/// ENOENT (unknown name), ENOMEM (buffer too small) or EPERM (a write).
int sysctlbyname(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen);
}
#endif
