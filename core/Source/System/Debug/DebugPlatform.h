// The platform bodies under the debug services: Debug_Win32.cpp and
// DbgHelp_Win32.cpp on Windows, macos/System/Debug_MacOSX.cpp and
// StackCrawl_MacOSX.cpp elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/Debug.h"

namespace System_Debug {

/// The debugger's half of OutputString.
void PlatformOutput(const char* text);
/// True when `size` bytes at `address` can be read without a fault.
bool IsReadable(const void* address, size_t size);
/// Copies `size` bytes from a foreign address (another thread's stack, code)
/// into `out`; false, without a fault, when they cannot be read. The copy
/// bypasses the sanitizers' view of the memory, which is not ours.
bool ReadMemory(const void* address, void* out, size_t size);
/// Program path, folder (with its separator) and name without extension;
/// on macOS the folder is the one that holds the application bundle.
void GetProgramPaths(Tessaril::Debug::ReportTexts* texts);

struct LocalTime {
  int32_t year, month, day, hour, minute, second, millisecond;
};
void GetLocalTime(LocalTime* time);

/// Creates the folder; true when it exists afterwards.
bool CreateReportFolder(const char* path);
/// A new report file (replacing one of that name); -1 on failure.
intptr_t CreateReportFile(const char* path);
bool WriteReportFile(intptr_t file, const void* bytes, size_t size);
void CloseReportFile(intptr_t file);
/// The user's name, or "<unknown>".
void GetLoginName(char* out, size_t size);
/// Ends the process at once with the status (no clean-up).
[[noreturn]] void TerminateNow(int32_t status);
/// Starts the reporter with the report's path as its one argument; nothing
/// waits for it.
bool StartReporter(const char* reporter, const char* report);
/// Breaks into an attached debugger; nothing without one.
void BreakIntoDebugger();
/// The stack sections of a crash report (flags as for WriteCrashReport).
void WriteStackSections(uint32_t flags, Tessaril::Debug::ILogWriter* writer, int32_t skip,
                        const Tessaril::Debug::CrashContext* context);
/// Fills the list with the process's modules.
void CollectModules(Tessaril::Debug::ModuleList* list);
/// The debug service's shutdown: unloads the debug-help library (Windows).
void ShutdownDebugHelp();

}  // namespace System_Debug
