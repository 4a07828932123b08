// macOS body of the process services: the launch by its three roads (a
// privileged launch through Authorization Services, a task, an application
// through Launch Services whose end comes from the Carbon application
// events), the monitor thread, the running-program test on the Process
// Manager's list, the command line and the temporary folder. Only macOS (and
// POSIX) code lives here; the Foundation calls are in Process_MacOSX.mm
// (target tessaril_base_foundation, with stand-ins in
// ProcessStandIns_MacOSX.cpp for programs that do not link it), the rules
// shared with Windows in core/Source/System/Process/Process.cpp.
//
// The application road's termination event and the monitor share one
// watcher record, counted: whichever of the two lets go last frees it, so a
// monitor that stops early (cancel, time-out) leaves the event alive for
// the handler that will still signal it.
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "Tessaril/Format.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "Tessaril/Time.h"
#include "ProcessInternal_MacOSX.h"

#include "Compat/Authorization.h"
#include "Compat/CoreServices.h"
#include "Compat/LaunchServices.h"
#include "Compat/Processes.h"

namespace {

using namespace Tessaril;
using Tessaril::Process::ArgumentList;
using Tessaril::Process::LaunchOptions;
using Tessaril::Process::LaunchStatus;

// The privileged road takes at most this many arguments, terminator included.
constexpr size_t kPrivilegedArgumentSlots = 50;

bool RealIsUserAnAdmin() { return geteuid() == 0; }
bool NoWindowsVersion(uint32_t*, uint32_t*, uint32_t*) { return false; }
bool NoShellExecute(void*) { return false; }

System_Process::SystemCalls g_calls = {RealIsUserAnAdmin, NoWindowsVersion, NoShellExecute,
                                       System_Process::ResolveLSOpenApplication()};

// ---------------------------------------------------------------------------
// The application road's watcher

struct LaunchWatcher {
  Lock::Event ended;                   // signalled when the application has terminated
  EventHandlerRef launchHandler;       // answers the launch notification; removed when it has
  EventHandlerRef terminationHandler;  // answers the end of the application; removed when it has
  ProcessSerialNumber psn;             // the launched application, once the notification told it
  std::atomic<int32_t> references;     // the termination handler and the monitor
};

void DropWatcher(LaunchWatcher* watcher) {
  if (watcher->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Lock::EventDestroy(&watcher->ended);
  delete watcher;
}

OSStatus OnLaunchNotification(EventHandlerCallRef, EventRef event, void* userData) {
  LaunchWatcher* watcher = static_cast<LaunchWatcher*>(userData);
  void* reference = nullptr;
  if (GetEventParameter(event, kEventParamLaunchRefCon, typeRefCon, nullptr, sizeof(reference), nullptr,
                        &reference) != noErr ||
      reference != watcher) {
    return eventNotHandledErr;  // another launch's
  }
  GetEventParameter(event, kEventParamProcessID, typeProcessSerialNumber, nullptr, sizeof(watcher->psn), nullptr,
                    &watcher->psn);
  RemoveEventHandler(watcher->launchHandler);
  watcher->launchHandler = nullptr;
  return noErr;
}

OSStatus OnApplicationTerminated(EventHandlerCallRef, EventRef event, void* userData) {
  LaunchWatcher* watcher = static_cast<LaunchWatcher*>(userData);
  ProcessSerialNumber ended = {0, kNoProcess};
  Boolean same = false;
  if (GetEventParameter(event, kEventParamProcessID, typeProcessSerialNumber, nullptr, sizeof(ended), nullptr,
                        &ended) != noErr ||
      SameProcess(&ended, &watcher->psn, &same) != noErr || !same) {
    return eventNotHandledErr;
  }
  RemoveEventHandler(watcher->terminationHandler);
  watcher->terminationHandler = nullptr;
  Lock::EventSignal(&watcher->ended);
  DropWatcher(watcher);
  return eventNotHandledErr;  // other watchers of the same application may want it too
}

// A watcher with both handlers installed, or null.
LaunchWatcher* WatchLaunch() {
  LaunchWatcher* watcher = new (std::nothrow) LaunchWatcher;
  if (!watcher) return nullptr;
  Lock::EventCreate(&watcher->ended);
  watcher->psn = {0, kNoProcess};
  watcher->references.store(2, std::memory_order_relaxed);
  const EventTypeSpec launched = {kEventClassApplication, kEventAppLaunchNotification};
  const EventTypeSpec terminated = {kEventClassApplication, kEventAppTerminated};
  // The termination handler first: the launch notification always precedes the end.
  if (InstallEventHandler(GetApplicationEventTarget(), NewEventHandlerUPP(OnApplicationTerminated), 1, &terminated,
                          watcher, &watcher->terminationHandler) != noErr) {
    Lock::EventDestroy(&watcher->ended);
    delete watcher;
    return nullptr;
  }
  if (InstallEventHandler(GetApplicationEventTarget(), NewEventHandlerUPP(OnLaunchNotification), 1, &launched,
                          watcher, &watcher->launchHandler) != noErr) {
    RemoveEventHandler(watcher->terminationHandler);
    Lock::EventDestroy(&watcher->ended);
    delete watcher;
    return nullptr;
  }
  return watcher;
}

// A launch that failed: nothing will be signalled.
void AbandonWatcher(LaunchWatcher* watcher) {
  if (watcher->launchHandler) RemoveEventHandler(watcher->launchHandler);
  if (watcher->terminationHandler) RemoveEventHandler(watcher->terminationHandler);
  Lock::EventDestroy(&watcher->ended);
  delete watcher;
}

// ---------------------------------------------------------------------------
// Monitor

// Owned by the monitor thread; exactly one of pipe, task and watcher is set.
struct MonitorRecord {
  FILE* pipe;                          // output of a privileged launch
  void* task;                          // the NSTask of the task road (retained)
  LaunchWatcher* watcher;              // the application road's watcher (one reference)
  Process::ExitCallback exitCallback;  // may be null
  uint32_t timeout;                    // milliseconds; 0 = none
  void* callbackArgument;              // passed to the exit callback
  LaunchStatus* status;                // the status the monitor writes
};

void FreeMonitorRecord(MonitorRecord* record) {
  if (record->pipe) fclose(record->pipe);
  if (record->task) System_Process::ReleaseTask(record->task);
  if (record->watcher) DropWatcher(record->watcher);
  delete record;
}

// Whether the program still runs, waiting at most about 100 ms.
bool StillRunning(MonitorRecord* record) {
  if (record->watcher) return Lock::EventWait(&record->watcher->ended, 100) == nullptr;
  if (record->task) {
    if (!System_Process::TaskIsRunning(record->task)) return false;
    Thread::Sleep(100);
    return true;
  }
  // The tool's output ends when the tool does; its lines are dropped.
  pollfd ready = {fileno(record->pipe), POLLIN, 0};
  if (poll(&ready, 1, 100) <= 0) return true;
  char line[1024];
  return fgets(line, sizeof(line), record->pipe) != nullptr;
}

int32_t MonitorThreadProc(void* argument) {
  MonitorRecord* record = static_cast<MonitorRecord*>(argument);
  LaunchStatus* status = record->status;
  System_Process::ForeignThreadScope objectiveC;
  const uint64_t start = Time::GetTickMilliseconds();
  int32_t result = 1;
  while (StillRunning(record)) {
    if (System_Process::MonitorShouldStop(status, start, record->timeout)) {
      result = 0;
      break;
    }
  }
  if (result) {
    if (record->task) status->exitCode.store(System_Process::TaskTerminationStatus(record->task));
    if (record->exitCallback) record->exitCallback(record->callbackArgument);
    status->state.store(Process::kStateEnded, std::memory_order_release);
  }
  FreeMonitorRecord(record);
  System_Process::FinishMonitor(status);
  return result;
}

// Takes over the record's pipe, task or watcher: started when there is a
// status (joined when the options ask to wait), else freed at once.
void StartMonitor(MonitorRecord inputs, const LaunchOptions* options, LaunchStatus* status) {
  MonitorRecord* record = status ? new (std::nothrow) MonitorRecord(inputs) : nullptr;
  if (!record) {
    FreeMonitorRecord(new MonitorRecord(inputs));
    return;
  }
  record->status = status;
  if (options) {
    record->exitCallback = options->exitCallback;
    record->callbackArgument = options->callbackArgument;
    record->timeout = options->timeout;
  }
  char name[64];
  String::Format(name, sizeof(name), "Process Monitor Thread (PID: %d)", static_cast<int32_t>(status->processId));
  // Create stores the record in status->monitor before the thread starts.
  if (!Thread::Create(MonitorThreadProc, record, &status->monitor, name, 0, 0)) {
    FreeMonitorRecord(record);
    return;
  }
  if (options && options->wait) Thread::Join(status->monitor);
}

void SetError(LaunchStatus* status, int32_t error) {
  if (status) status->error.store(error, std::memory_order_release);
}

void MarkStarted(LaunchStatus* status, int32_t road, uint32_t processId) {
  if (!status) return;
  status->road = road;
  status->processId = processId;
  status->state.store(Process::kStateRunning, std::memory_order_release);
}

// ---------------------------------------------------------------------------
// Roads

bool LaunchPrivileged(const char* executable, const LaunchOptions* options, LaunchStatus* status) {
  if (status) status->road = Process::kRoadPrivileged;
  AuthorizationRef authorization = nullptr;
  if (AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &authorization) != errAuthorizationSuccess) {
    SetError(status, Process::kErrorLaunchFailed);
    return false;
  }
  AuthorizationItem right = {kAuthorizationRightExecute, 0, nullptr, 0};
  AuthorizationRights rights = {1, &right};
  const OSStatus granted = AuthorizationCopyRights(
      authorization, &rights, nullptr,
      kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize, nullptr);
  if (granted != errAuthorizationSuccess) {
    SetError(status, granted == errAuthorizationCanceled || granted == errAuthorizationDenied
                         ? Process::kErrorRefused
                         : Process::kErrorLaunchFailed);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return false;
  }
  ArgumentList words;
  if (options) Process::SplitArgumentWords(options->arguments, &words);
  if (words.size() >= kPrivilegedArgumentSlots) {
    SetError(status, Process::kErrorArguments);
    AuthorizationFree(authorization, kAuthorizationFlagDefaults);
    return false;
  }
  char* arguments[kPrivilegedArgumentSlots] = {};
  for (size_t i = 0; i < words.size(); ++i) arguments[i] = &words[i][0];
  FILE* pipe = nullptr;
  const bool started = AuthorizationExecuteWithPrivileges(authorization, executable, kAuthorizationFlagDefaults,
                                                          arguments, &pipe) == errAuthorizationSuccess;
  AuthorizationFree(authorization, kAuthorizationFlagDefaults);
  if (!started) {
    SetError(status, Process::kErrorLaunchFailed);
    return false;
  }
  // The call tells no process id.
  MarkStarted(status, Process::kRoadPrivileged, 0);
  StartMonitor(MonitorRecord{pipe, nullptr, nullptr, nullptr, 0, nullptr, nullptr}, options, status);
  return true;
}

bool LaunchAsTask(const char* executable, const LaunchOptions* options, LaunchStatus* status) {
  if (status) status->road = Process::kRoadTask;
  ArgumentList words;
  Process::SplitArgumentWords(options->arguments, &words);
  int32_t processId = 0;
  void* task = System_Process::LaunchTask(executable, words, options->workingFolder, &processId);
  if (!task) {
    SetError(status, Process::kErrorLaunchFailed);
    return false;
  }
  MarkStarted(status, Process::kRoadTask, static_cast<uint32_t>(processId));
  StartMonitor(MonitorRecord{nullptr, task, nullptr, nullptr, 0, nullptr, nullptr}, options, status);
  return true;
}

// Arguments for applications on systems without LSOpenApplication, by
// bundle path; process-wide, as launches come from one thread at a time.
System_Process::ArgumentDictionary* g_handedArguments = nullptr;

bool LaunchApplication(const char* path, const char* executable, const LaunchOptions* options,
                       LaunchStatus* status) {
  if (status) status->road = Process::kRoadApplication;
  FSRef application;
  if (FSPathMakeRef(reinterpret_cast<const UInt8*>(executable), &application, nullptr) != noErr) {
    SetError(status, Process::kErrorLaunchFailed);
    return false;
  }
  LaunchWatcher* watcher = WatchLaunch();
  if (!watcher) {
    SetError(status, Process::kErrorLaunchFailed);
    return false;
  }
  ArgumentList words;
  if (options) Process::SplitArgumentWords(options->arguments, &words);
  OSStatus opened = noErr;
  ProcessSerialNumber psn = {0, kNoProcess};
  LSOpenApplicationFunction openApplication = reinterpret_cast<LSOpenApplicationFunction>(g_calls.openApplication);
  if (openApplication) {
    const CFIndex count = static_cast<CFIndex>(words.size());
    const void** strings = count ? new const void*[count] : nullptr;
    for (CFIndex i = 0; i < count; ++i) {
      strings[i] = CFStringCreateWithCString(kCFAllocatorDefault, words[i].c_str(), kCFStringEncodingUTF8);
    }
    CFArrayRef argv = CFArrayCreate(kCFAllocatorDefault, strings, count, &kCFTypeArrayCallBacks);
    for (CFIndex i = 0; i < count; ++i) CFRelease(strings[i]);
    delete[] strings;
    LSApplicationParameters parameters = {
        0, options && options->reuseInstance ? kLSLaunchDefaults : kLSLaunchNewInstance, &application, watcher,
        nullptr, argv, nullptr};
    opened = openApplication(&parameters, &psn);
    if (argv) CFRelease(argv);
  } else {
    // The launched program reads its arguments from our plist.
    if (!g_handedArguments) g_handedArguments = new System_Process::ArgumentDictionary();
    Sys::String joined;
    for (const Sys::String& word : words) joined.append(joined.empty() ? "" : "\n").append(word);
    if (joined.empty()) {
      g_handedArguments->erase(Sys::String(path));
    } else {
      (*g_handedArguments)[Sys::String(path)] = joined;
    }
    ProcessSerialNumber self = {0, kNoProcess};
    if (GetCurrentProcess(&self) == noErr) {
      System_Process::WriteArgumentPlist(*g_handedArguments, self.highLongOfPSN, self.lowLongOfPSN);
    }
    LSLaunchFSRefSpec spec = {&application, 0, nullptr, nullptr, kLSLaunchDefaults, watcher};
    opened = LSOpenFromRefSpec(&spec, nullptr);
  }
  if (opened != noErr) {
    AbandonWatcher(watcher);
    SetError(status, Process::kErrorLaunchFailed);
    return false;
  }
  pid_t processId = 0;
  if (psn.lowLongOfPSN != kNoProcess) GetProcessPID(&psn, &processId);
  MarkStarted(status, Process::kRoadApplication, static_cast<uint32_t>(processId));
  StartMonitor(MonitorRecord{nullptr, nullptr, watcher, nullptr, 0, nullptr, nullptr}, options, status);
  return true;
}

}  // namespace

namespace Tessaril {
namespace Process {

CommandLine::CommandLine() {
  System_Process::ArgumentList arguments;
  System_Process::GetProcessArguments(&arguments);
  for (const Sys::String& argument : arguments) {
    if (!System_Process::IsProcessSerialNumberArgument(argument.c_str())) Add(argument.c_str());
  }
  if (System_Process::GetSystemCalls()->openApplication) return;
  // Before 10.5 the launching installer hands the arguments over in a plist.
  ProcessSerialNumber self = {0, kCurrentProcess};
  ProcessInfoRec info;
  std::memset(&info, 0, sizeof(info));
  info.processInfoLength = sizeof(info);
  if (GetProcessInformation(&self, &info) != noErr) return;
  const Sys::String handed = System_Process::ReadArgumentPlist(info.processLauncher.highLongOfPSN,
                                                              info.processLauncher.lowLongOfPSN);
  ArgumentList pieces, words;
  pieces.push_back(handed);
  if (handed.empty()) return;
  SplitArgumentWords(pieces, &words);
  for (const Sys::String& word : words) Add(word.c_str());
}

bool Launch(const char* path, const LaunchOptions* options, LaunchStatus* status) {
  if (status) {
    status->state.store(kStateStarting, std::memory_order_release);
    status->error.store(kErrorNone, std::memory_order_release);
    status->road = kRoadNone;
  }
  Sys::String slashed(path ? path : "");
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  Sys::String executable;
  if (slashed.empty() || System_Process::ResolveExecutable(slashed.c_str(), &executable) == System_Process::kPathNothing) {
    SetError(status, kErrorNotAFile);
    return false;
  }
  if (options && (options->elevation == kElevationAdmin ||
                  (options->elevation == kElevationAsIs && g_calls.isUserAnAdmin()))) {
    return LaunchPrivileged(executable.c_str(), options, status);
  }
  if (options && (options->flags & kFlagTask)) return LaunchAsTask(executable.c_str(), options, status);
  return LaunchApplication(slashed.c_str(), executable.c_str(), options, status);
}

namespace {

// The path with '/' separators.
Sys::String Slashed(const char* path) {
  Sys::String slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  return slashed;
}

// Whether a program at `bundle` (a bundle, or an executable outside one) is
// the program of `wanted`: the same path or a path inside it, or with
// `byName` a bundle whose name starts with the text.
bool IsProgramOf(const char* bundle, const Sys::String& wanted, bool byName) {
  if (byName && String::EqualsNoCaseN(String::FindFileName(bundle), wanted.c_str(), wanted.size())) return true;
  const size_t length = std::strlen(bundle);
  return length <= wanted.size() && String::EqualsNoCaseN(wanted.c_str(), bundle, length) &&
         (wanted[length] == '\0' || wanted[length] == '/');
}

// Calls visit(bundle, psn) for each process whose bundle location is known,
// until it returns true; true when it did.
template <typename Visit>
bool ForEachProgram(Visit visit) {
  ProcessSerialNumber psn = {0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    FSRef location;
    char bundle[1024];
    if (GetProcessBundleLocation(&psn, &location) != noErr ||
        FSRefMakePath(&location, reinterpret_cast<UInt8*>(bundle), sizeof(bundle)) != noErr) {
      continue;
    }
    if (visit(static_cast<const char*>(bundle), psn)) return true;
  }
  return false;
}

uint32_t ProcessIdOf(const ProcessSerialNumber& psn) {
  pid_t found = 0;
  return GetProcessPID(&psn, &found) == noErr ? static_cast<uint32_t>(found) : 0;
}

}  // namespace

bool IsProgramRunning(const char* path, uint32_t* processId, bool byName) {
  if (!path || !*path) return false;
  const Sys::String wanted = Slashed(path);
  return ForEachProgram([&](const char* bundle, const ProcessSerialNumber& psn) {
    if (!IsProgramOf(bundle, wanted, byName)) return false;
    if (processId) *processId = ProcessIdOf(psn);
    return true;
  });
}

RunningPrograms::RunningPrograms() {
  (void)ForEachProgram([this](const char* bundle, const ProcessSerialNumber& psn) {
    programs_.push_back(Program{Sys::String(bundle), ProcessIdOf(psn)});
    return false;
  });
}

bool RunningPrograms::MayHaveBelow(const char* prefix) const {
  const Sys::String wanted = Slashed(prefix ? prefix : "");
  for (const Program& program : programs_) {
    const Sys::String& location = program.location;
    // A program inside (or at) a path that begins with the prefix, or one
    // whose folder the prefix already goes into.
    const bool related = location.size() >= wanted.size()
                             ? String::EqualsNoCaseN(location.c_str(), wanted.c_str(), wanted.size())
                             : String::EqualsNoCaseN(wanted.c_str(), location.c_str(), location.size()) &&
                                   wanted[location.size()] == '/';
    if (related) return true;
  }
  return false;
}

bool RunningPrograms::Has(const char* path, uint32_t* processId, bool byName) const {
  if (!path || !*path) return false;
  const Sys::String wanted = Slashed(path);
  for (const Program& program : programs_) {
    if (!IsProgramOf(program.location.c_str(), wanted, byName)) continue;
    if (processId) *processId = program.processId;
    return true;
  }
  return false;
}

}  // namespace Process

namespace System {

bool CreateTempFolder(const char* prefix, char* buffer, size_t size) {
  char temp[kTempPathSize];
  if (!GetTempPath(temp, sizeof(temp))) return false;
  Sys::String name(prefix ? prefix : "Temp");
  for (char& c : name) {
    if (c == '/' || c == '\\') c = '_';  // one folder, right below the temporary folder
  }
  // mkdtemp picks an unpredictable name, creates it only if it did not
  // exist and gives it to the current user alone.
  Sys::String folder = Sys::String(temp) + "Tessaril_" + name + "_XXXXXX";
  if (!mkdtemp(&folder[0])) return false;
  if (buffer && size) String::Copy(buffer, folder.c_str(), size);
  return true;
}

}  // namespace System
}  // namespace Tessaril

namespace System_Process {

void* ResolveLSOpenApplication() {
  SInt32 major = 0, minor = 0;
  if (Gestalt(gestaltSystemVersionMajor, &major) != noErr || Gestalt(gestaltSystemVersionMinor, &minor) != noErr) {
    return nullptr;
  }
  if (major < 10 || (major == 10 && minor <= 4)) return nullptr;
  CFBundleRef services = CFBundleGetBundleWithIdentifier(CFSTR("com.apple.ApplicationServices"));
  return services ? CFBundleGetFunctionPointerForName(services, CFSTR("LSOpenApplication")) : nullptr;
}

SystemCalls* GetSystemCalls() { return &g_calls; }

void ResetSystemCalls() {
  g_calls = {RealIsUserAnAdmin, NoWindowsVersion, NoShellExecute, ResolveLSOpenApplication()};
}

}  // namespace System_Process
