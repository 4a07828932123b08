// Mach absolute time for the macOS layer.
//
// On Darwin this is the system's <mach/mach_time.h>. Elsewhere Mach_Linux.cpp
// supplies the two calls the clock uses: mach_absolute_time reads
// CLOCK_MONOTONIC in nanoseconds (ticks since boot), so the timebase is 1/1.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <mach/mach_time.h>
#else
#include <stdint.h>

typedef int kern_return_t;
typedef uint32_t mach_port_t;

#define KERN_SUCCESS 0
#define KERN_FAILURE 5

/// Ticks × numer / denom = nanoseconds.
struct mach_timebase_info {
  uint32_t numer;
  uint32_t denom;
};
typedef struct mach_timebase_info mach_timebase_info_data_t;
typedef struct mach_timebase_info* mach_timebase_info_t;

extern "C" {
/// Monotonic ticks since boot.
uint64_t mach_absolute_time(void);
/// Fills the tick-to-nanosecond ratio; KERN_FAILURE for a null pointer.
kern_return_t mach_timebase_info(mach_timebase_info_t info);
}
#endif
