// The macOS body's two halves meet here: Process_MacOSX.cpp (the roads, the
// monitor, the process list) calls the Foundation half in Process_MacOSX.mm
// (NSBundle, NSTask, NSProcessInfo, property lists, the temporary folder).
//
// The Foundation half is its own target (tessaril_base_foundation), so that
// programs which never launch a task or a bundle do not load GNUstep. Every
// call below also has a weak stand-in (ProcessStandIns_MacOSX.cpp) that the
// Foundation half's definition replaces when the program links it. Where
// the half is also a module (Tessaril/FoundationModule.h), a stand-in that
// needs Foundation loads it and calls the entry named below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "Tessaril/Process.h"

namespace System_Process {

using Tessaril::Process::ArgumentList;
using Tessaril::Sys::String;

/// What a launch path names: kPathNothing, kPathFile (the executable is the
/// path) or kPathBundle (the executable its bundle names, when it names one).
enum : int32_t { kPathNothing = 0, kPathFile = 1, kPathBundle = 2 };
int32_t ResolveExecutable(const char* path, String* executable);

/// NSTask: starts `executable` with the words as arguments in the folder
/// (null: unchanged); the task (retained) or null, and its process id.
void* LaunchTask(const char* executable, const ArgumentList& words, const char* folder, int32_t* processId);
bool TaskIsRunning(void* task);
int32_t TaskTerminationStatus(void* task);
void ReleaseTask(void* task);

/// Makes the calling thread known to the Objective-C runtime for the
/// lifetime of the holder (GNUstep needs it for threads it did not start).
class ForeignThreadScope {
 public:
  ForeignThreadScope();
  ~ForeignThreadScope();
  ForeignThreadScope(const ForeignThreadScope&) = delete;
  ForeignThreadScope& operator=(const ForeignThreadScope&) = delete;

 private:
  bool registered_;  // this holder registered the thread
};

/// Bundle paths to "\n"-separated arguments, handed to applications on
/// systems without LSOpenApplication.
typedef std::map<String, String> ArgumentDictionary;
/// Writes the dictionary atomically to the plist named with the serial
/// number {high, low}; false when it cannot be written.
bool WriteArgumentPlist(const ArgumentDictionary& dictionary, uint32_t high, uint32_t low);
/// The arguments stored for this program's bundle path (or its resolved
/// form) in the plist named with {high, low}; "" when there are none.
String ReadArgumentPlist(uint32_t high, uint32_t low);
/// The program's arguments as Foundation gives them.
void GetProcessArguments(ArgumentList* arguments);

/// LSOpenApplication when the system has it, else null.
void* ResolveLSOpenApplication();

}  // namespace System_Process

// The Foundation module's entries for the calls above (FoundationEntries_MacOSX.mm).
extern "C" {
typedef int32_t TessarilFoundationResolveExecutable(const char* path, Tessaril::Sys::String* executable);
typedef void* TessarilFoundationLaunchTask(const char* executable, const Tessaril::Process::ArgumentList* words,
                                           const char* folder, int32_t* processId);
typedef bool TessarilFoundationTaskIsRunning(void* task);
typedef int32_t TessarilFoundationTaskTerminationStatus(void* task);
typedef void TessarilFoundationReleaseTask(void* task);
typedef bool TessarilFoundationRegisterThread();
typedef void TessarilFoundationUnregisterThread();
typedef bool TessarilFoundationWriteArgumentPlist(const System_Process::ArgumentDictionary* dictionary, uint32_t high,
                                                  uint32_t low);
typedef void TessarilFoundationReadArgumentPlist(uint32_t high, uint32_t low, Tessaril::Sys::String* arguments);
typedef bool TessarilFoundationGetTempPath(char* buffer, size_t size);
}
