// The Foundation module's entries: the Foundation halves of the process
// services (Process_MacOSX.mm) and of the HTTP client (HttpClient_MacOSX.mm),
// built into libTessarilFoundation.so with every other name hidden, and
// called by the stand-ins of programs that do not link the halves. The
// module finds the rest of the system (memory, locks, the request parts) in
// the program that loads it.
#import <Foundation/Foundation.h>

#include "HttpClient_MacOSX.h"
#include "ProcessInternal_MacOSX.h"
#include "Tessaril/Process.h"
#include "Tessaril/URL/HttpClient.h"

#define TESSARIL_ENTRY extern "C" __attribute__((visibility("default")))

using Tessaril::Sys::String;

// Each entry has the type its stand-in calls it by.
extern "C" {
__attribute__((visibility("default"))) TessarilFoundationResolveExecutable TessarilFoundation_ResolveExecutable;
__attribute__((visibility("default"))) TessarilFoundationLaunchTask TessarilFoundation_LaunchTask;
__attribute__((visibility("default"))) TessarilFoundationTaskIsRunning TessarilFoundation_TaskIsRunning;
__attribute__((visibility("default"))) TessarilFoundationTaskTerminationStatus TessarilFoundation_TaskTerminationStatus;
__attribute__((visibility("default"))) TessarilFoundationReleaseTask TessarilFoundation_ReleaseTask;
__attribute__((visibility("default"))) TessarilFoundationRegisterThread TessarilFoundation_RegisterThread;
__attribute__((visibility("default"))) TessarilFoundationUnregisterThread TessarilFoundation_UnregisterThread;
__attribute__((visibility("default"))) TessarilFoundationWriteArgumentPlist TessarilFoundation_WriteArgumentPlist;
__attribute__((visibility("default"))) TessarilFoundationReadArgumentPlist TessarilFoundation_ReadArgumentPlist;
__attribute__((visibility("default"))) TessarilFoundationGetTempPath TessarilFoundation_GetTempPath;
__attribute__((visibility("default"))) TessarilFoundationSendHttpRequest TessarilFoundation_SendHttpRequest;
}

TESSARIL_ENTRY int32_t TessarilFoundation_ResolveExecutable(const char* path, String* executable) {
  return System_Process::ResolveExecutable(path, executable);
}

TESSARIL_ENTRY void* TessarilFoundation_LaunchTask(const char* executable, const Tessaril::Process::ArgumentList* words,
                                                   const char* folder, int32_t* processId) {
  return System_Process::LaunchTask(executable, *words, folder, processId);
}

TESSARIL_ENTRY bool TessarilFoundation_TaskIsRunning(void* task) { return System_Process::TaskIsRunning(task); }

TESSARIL_ENTRY int32_t TessarilFoundation_TaskTerminationStatus(void* task) {
  return System_Process::TaskTerminationStatus(task);
}

TESSARIL_ENTRY void TessarilFoundation_ReleaseTask(void* task) { System_Process::ReleaseTask(task); }

TESSARIL_ENTRY bool TessarilFoundation_RegisterThread() {
#if defined(GNUSTEP)
  return GSRegisterCurrentThread();
#else
  return false;
#endif
}

TESSARIL_ENTRY void TessarilFoundation_UnregisterThread() {
#if defined(GNUSTEP)
  GSUnregisterCurrentThread();
#endif
}

TESSARIL_ENTRY bool TessarilFoundation_WriteArgumentPlist(const System_Process::ArgumentDictionary* dictionary,
                                                          uint32_t high, uint32_t low) {
  return System_Process::WriteArgumentPlist(*dictionary, high, low);
}

TESSARIL_ENTRY void TessarilFoundation_ReadArgumentPlist(uint32_t high, uint32_t low, String* arguments) {
  *arguments = System_Process::ReadArgumentPlist(high, low);
}

TESSARIL_ENTRY bool TessarilFoundation_GetTempPath(char* buffer, size_t size) {
  return Tessaril::System::GetTempPath(buffer, size);
}

TESSARIL_ENTRY bool TessarilFoundation_SendHttpRequest(const char* url, Tessaril::URL::DownloadCallback* callback) {
  return Tessaril::URL::SendHttpRequest(url, callback);
}
