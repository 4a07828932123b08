// Linux stand-in for the Launch Services, File Manager path and Carbon
// application-event subset of the macOS layer (see Compat/LaunchServices.h).
#include "Compat/LaunchServices.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

extern char** environ;

struct OpaqueEventHandlerRef {
  EventHandlerUPP handler;            // the installed procedure
  std::vector<EventTypeSpec> types;   // the events it asked for
  void* userData;                     // passed back to it
  bool removed;                       // removed while a dispatch runs; erased afterwards
};

struct OpaqueEventRef {
  UInt32 eventClass;        // kEventClassApplication
  UInt32 eventKind;         // kEventAppLaunchNotification or kEventAppTerminated
  ProcessSerialNumber psn;  // 'psn '
  void* launchRefCon;       // 'lref' (launch notification only)
};

namespace {

// The one bundle the lookup knows; a token, never dereferenced.
char g_applicationServices;

// Installed handlers; dispatches run one at a time, as on the main event loop.
std::recursive_mutex g_eventLock;
std::vector<OpaqueEventHandlerRef*>* g_handlers = new std::vector<OpaqueEventHandlerRef*>();  // lives as long as the process
int g_dispatchDepth = 0;
// Set once the process has begun to exit. A watched application may end
// after that (the game launched at shutdown), when the handlers' owners and
// the allocator chain are being torn down; as on macOS, where the event loop
// is gone by then, nothing is delivered any more.
bool g_exiting = false;

void StopDispatching() {
  std::lock_guard<std::recursive_mutex> hold(g_eventLock);  // waits for a dispatch under way
  g_exiting = true;
}

// Registered at the first launch, so that it runs before the static objects
// made earlier, the allocator chain among them, are destroyed.
void StopDispatchingAtExit() {
  static const bool registered = atexit(StopDispatching) == 0;
  (void)registered;
}

void Dispatch(OpaqueEventRef* event) {
  std::lock_guard<std::recursive_mutex> hold(g_eventLock);
  if (g_exiting) return;
  ++g_dispatchDepth;
  const std::vector<OpaqueEventHandlerRef*> handlers(*g_handlers);
  for (OpaqueEventHandlerRef* handler : handlers) {
    if (handler->removed) continue;
    const bool wanted = std::any_of(handler->types.begin(), handler->types.end(), [&](const EventTypeSpec& type) {
      return type.eventClass == event->eventClass && type.eventKind == event->eventKind;
    });
    if (wanted && handler->handler(nullptr, event, handler->userData) != eventNotHandledErr) break;
  }
  if (--g_dispatchDepth == 0) {
    auto& list = *g_handlers;
    std::vector<OpaqueEventHandlerRef*> kept;
    for (OpaqueEventHandlerRef* handler : list) {
      if (handler->removed) {
        delete handler;
      } else {
        kept.push_back(handler);
      }
    }
    list.swap(kept);
  }
}

bool Exists(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

// The process already running this executable, or 0.
pid_t FindRunning(const char* path) {
  char wanted[PATH_MAX];
  if (!realpath(path, wanted)) return 0;
  ProcessSerialNumber psn = {0, kNoProcess};
  while (GetNextProcess(&psn) == noErr) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/%u/exe", psn.lowLongOfPSN);
    const ssize_t length = readlink(link, target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (strcmp(target, wanted) == 0) return static_cast<pid_t>(psn.lowLongOfPSN);
  }
  return 0;
}

struct Watch {
  pid_t pid;           // the application's process
  bool child;          // started here (waited for) or reused (polled)
  void* launchRefCon;  // handed back with the launch notification
};

void* WatchApplication(void* argument) {
  Watch* watch = static_cast<Watch*>(argument);
  OpaqueEventRef launched = {kEventClassApplication, kEventAppLaunchNotification,
                             {1, static_cast<UInt32>(watch->pid)}, watch->launchRefCon};
  Dispatch(&launched);
  if (watch->child) {
    while (waitpid(watch->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else {
    const timespec pause = {0, 100 * 1000 * 1000};
    while (Exists(watch->pid)) nanosleep(&pause, nullptr);
  }
  OpaqueEventRef terminated = {kEventClassApplication, kEventAppTerminated, {1, static_cast<UInt32>(watch->pid)},
                               nullptr};
  Dispatch(&terminated);
  delete watch;
  return nullptr;
}

OSStatus Open(const FSRef* application, LSLaunchFlags flags, CFArrayRef arguments, void* refCon,
              ProcessSerialNumber* outPSN) {
  if (!application || access(application->path, X_OK) != 0) return kLSApplicationNotFoundErr;
  StopDispatchingAtExit();
  pid_t pid = (flags & kLSLaunchNewInstance) ? 0 : FindRunning(application->path);
  const bool child = pid == 0;
  if (child) {
    std::vector<std::string> words(1, application->path);
    for (CFIndex i = 0; i < CFArrayGetCount(arguments); ++i) {
      char word[4096];
      if (!CFStringGetCString(static_cast<CFStringRef>(CFArrayGetValueAtIndex(arguments, i)), word, sizeof word,
                              kCFStringEncodingUTF8))
        return paramErr;
      words.push_back(word);
    }
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(&word[0]);
    argv.push_back(nullptr);
    if (posix_spawn(&pid, application->path, nullptr, nullptr, argv.data(), environ) != 0) return kLSApplicationNotFoundErr;
  }
  if (outPSN) *outPSN = {1, static_cast<UInt32>(pid)};
  pthread_t thread;
  Watch* watch = new Watch{pid, child, refCon};
  if (pthread_create(&thread, nullptr, WatchApplication, watch) != 0) {
    delete watch;
    return kLSLaunchInProgressErr;
  }
  pthread_detach(thread);
  return noErr;
}

}  // namespace

extern "C" {

OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory) {
  struct stat info;
  if (!path || !ref) return paramErr;
  if (stat(reinterpret_cast<const char*>(path), &info) != 0) return fnfErr;
  if (strlen(reinterpret_cast<const char*>(path)) + 1 > sizeof ref->path) return paramErr;
  strcpy(ref->path, reinterpret_cast<const char*>(path));
  if (isDirectory) *isDirectory = S_ISDIR(info.st_mode);
  return noErr;
}

OSStatus LSOpenApplication(const LSApplicationParameters* parameters, ProcessSerialNumber* outPSN) {
  if (!parameters) return paramErr;
  return Open(parameters->application, parameters->flags, parameters->argv, parameters->asyncLaunchRefCon, outPSN);
}

OSStatus LSOpenFromRefSpec(const LSLaunchFSRefSpec* spec, FSRef* outLaunchedRef) {
  if (!spec) return paramErr;
  const OSStatus result = Open(spec->appRef, spec->launchFlags, nullptr, spec->asyncRefCon, nullptr);
  if (result == noErr && outLaunchedRef) *outLaunchedRef = *spec->appRef;
  return result;
}

CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier) {
  char text[64];
  if (!CFStringGetCString(identifier, text, sizeof text, kCFStringEncodingUTF8)) return nullptr;
  return strcmp(text, "com.apple.ApplicationServices") == 0 ? reinterpret_cast<CFBundleRef>(&g_applicationServices)
                                                              : nullptr;
}

void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef name) {
  char text[64];
  if (bundle != reinterpret_cast<CFBundleRef>(&g_applicationServices) ||
      !CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8))
    return nullptr;
  return strcmp(text, "LSOpenApplication") == 0 ? reinterpret_cast<void*>(&LSOpenApplication) : nullptr;
}

EventTargetRef GetApplicationEventTarget(void) {
  static char target;  // one target: the application
  return reinterpret_cast<EventTargetRef>(&target);
}

EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr handler) { return handler; }

void DisposeEventHandlerUPP(EventHandlerUPP) {}

OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, UInt32 numTypes, const EventTypeSpec* list,
                             void* userData, EventHandlerRef* outRef) {
  if (target != GetApplicationEventTarget() || !handler || (numTypes && !list)) return paramErr;
  auto* installed = new OpaqueEventHandlerRef{handler, std::vector<EventTypeSpec>(list, list + numTypes), userData, false};
  std::lock_guard<std::recursive_mutex> hold(g_eventLock);
  g_handlers->push_back(installed);
  if (outRef) *outRef = installed;
  return noErr;
}

OSStatus RemoveEventHandler(EventHandlerRef handler) {
  std::lock_guard<std::recursive_mutex> hold(g_eventLock);
  auto& list = *g_handlers;
  auto found = std::find(list.begin(), list.end(), handler);
  if (found == list.end() || handler->removed) return paramErr;
  if (g_dispatchDepth > 0) {
    handler->removed = true;  // the running dispatch may still hold it
  } else {
    list.erase(found);
    delete handler;
  }
  return noErr;
}

UInt32 GetEventClass(EventRef event) { return event->eventClass; }

UInt32 GetEventKind(EventRef event) { return event->eventKind; }

OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType, EventParamType* actualType,
                           UInt32 bufferSize, UInt32* actualSize, void* data) {
  const void* value = nullptr;
  UInt32 size = 0;
  if (name == kEventParamProcessID && desiredType == typeProcessSerialNumber) {
    value = &event->psn;
    size = sizeof event->psn;
  } else if (name == kEventParamLaunchRefCon && desiredType == typeRefCon &&
             event->eventKind == kEventAppLaunchNotification) {
    value = &event->launchRefCon;
    size = sizeof event->launchRefCon;
  } else {
    return eventParameterNotFoundErr;
  }
  if (bufferSize < size || !data) return paramErr;
  memcpy(data, value, size);
  if (actualType) *actualType = desiredType;
  if (actualSize) *actualSize = size;
  return noErr;
}

}  // extern "C"
