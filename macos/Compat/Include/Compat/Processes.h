// The Process Manager for the macOS layer: process serial numbers, the
// process list and what it tells of each process.
//
// On Darwin this is part of the system's ApplicationServices. Elsewhere
// Processes_Linux.cpp stands in with the process list of /proc: a serial
// number is {1, pid} (kCurrentProcess and kNoProcess keep their values);
// a process's bundle location is the nearest folder ending in ".app" that
// holds its executable, else the executable itself; its launcher is its
// parent process.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <ApplicationServices/ApplicationServices.h>
#else
#include <sys/types.h>

#include "Compat/CoreServices.h"

struct ProcessSerialNumber {
  UInt32 highLongOfPSN;  // 1 for a process of the list (0 for the constants below)
  UInt32 lowLongOfPSN;   // its process id
};

enum : UInt32 {
  kNoProcess = 0,       // low word of the serial number that starts GetNextProcess
  kSystemProcess = 1,
  kCurrentProcess = 2,  // low word of the calling process's alias
};

enum : OSErr {
  procNotFound = -600,  // the end of the list, or a process that is gone
};

/// The subset of the process information the layer reads.
struct ProcessInfoRec {
  UInt32 processInfoLength;           // sizeof(ProcessInfoRec), set by the caller
  char* processName;                  // may be null; otherwise 32 bytes for the name
  ProcessSerialNumber processNumber;  // the process itself
  ProcessSerialNumber processLauncher;  // the process that started it ({0, 0} when none)
  FSRef* processAppRef;               // may be null; otherwise its bundle location
};

extern "C" {
/// The next process after *psn ({0, kNoProcess} starts the list); procNotFound at the end.
OSErr GetNextProcess(ProcessSerialNumber* psn);
OSErr GetCurrentProcess(ProcessSerialNumber* psn);
OSStatus GetProcessPID(const ProcessSerialNumber* psn, pid_t* pid);
OSStatus GetProcessBundleLocation(const ProcessSerialNumber* psn, FSRef* location);
OSErr GetProcessInformation(const ProcessSerialNumber* psn, ProcessInfoRec* info);
OSErr SameProcess(const ProcessSerialNumber* a, const ProcessSerialNumber* b, Boolean* result);
}
#endif
