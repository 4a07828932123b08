// Launch Services and the Carbon application events for the macOS layer's
// application road: open an application (LSOpenApplication from 10.5 on,
// LSOpenFromRefSpec before), learn its serial number from the launch
// notification and its end from the application-terminated event; also the
// File Manager's FSPathMakeRef and the bundle function lookup through which
// LSOpenApplication is found at run time.
//
// On Darwin these are the system's frameworks. Elsewhere
// LaunchServices_Linux.cpp stands in: an application is started with
// posix_spawn (kLSLaunchDefaults reuses a process already running that
// executable); a watcher thread sends the launch notification, waits for
// the process's end and sends the terminated event. The events go to the
// installed handlers one at a time, on the watcher's thread, as if from the
// main event loop. The bundle "com.apple.ApplicationServices" is known to
// the lookup and holds "LSOpenApplication".
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#else
#include "Compat/CoreFoundation.h"
#include "Compat/CoreServices.h"
#include "Compat/Processes.h"

typedef UInt32 OptionBits;
typedef OptionBits LSLaunchFlags;
typedef struct OpaqueEventRef* EventRef;
typedef struct OpaqueEventHandlerRef* EventHandlerRef;
typedef struct OpaqueEventHandlerCallRef* EventHandlerCallRef;
typedef struct OpaqueEventTargetRef* EventTargetRef;
typedef OSStatus (*EventHandlerProcPtr)(EventHandlerCallRef next, EventRef event, void* userData);
typedef EventHandlerProcPtr EventHandlerUPP;
typedef UInt32 EventParamName;
typedef UInt32 EventParamType;
typedef struct AEDesc AppleEvent;

enum : LSLaunchFlags {
  kLSLaunchDefaults = 0x00000001,
  kLSLaunchNewInstance = 0x00080000,
};

// Four-character codes, spelled out: multi-character literals draw warnings.
enum : UInt32 {
  kEventClassApplication = 0x6170706Cu,      // 'appl'
  kEventAppLaunchNotification = 4,
  kEventAppTerminated = 6,
  kEventParamLaunchRefCon = 0x6C726566u,     // 'lref'
  kEventParamProcessID = 0x70736E20u,        // 'psn '
  typeRefCon = 0x72656663u,                  // 'refc'
  typeProcessSerialNumber = 0x70736E20u,     // 'psn '
};

enum : OSStatus {
  eventNotHandledErr = -9874,
  eventParameterNotFoundErr = -9870,
  kLSApplicationNotFoundErr = -10814,
  kLSLaunchInProgressErr = -10818,
};

struct EventTypeSpec {
  UInt32 eventClass;  // kEventClassApplication
  UInt32 eventKind;   // kEventApp... value
};

struct LSApplicationParameters {
  CFIndex version;              // 0
  LSLaunchFlags flags;          // kLSLaunch... bits
  const FSRef* application;     // the application to open
  void* asyncLaunchRefCon;      // handed back as the launch notification's 'lref'
  CFDictionaryRef environment;  // null: the launcher's
  CFArrayRef argv;              // CFString arguments, or null
  AppleEvent* initialEvent;     // null
};

struct LSLaunchFSRefSpec {
  const FSRef* appRef;           // the application to open
  UInt32 numDocs;                // documents to open with it: 0 here
  const FSRef* itemRefs;         // null
  const void* passThruParams;    // null
  LSLaunchFlags launchFlags;     // kLSLaunch... bits
  void* asyncRefCon;             // handed back as the launch notification's 'lref'
};

typedef OSStatus (*LSOpenApplicationFunction)(const LSApplicationParameters* parameters,
                                              ProcessSerialNumber* outPSN);

extern "C" {
/// An FSRef of an existing file or folder; fnfErr when nothing is there.
OSStatus FSPathMakeRef(const UInt8* path, FSRef* ref, Boolean* isDirectory);

OSStatus LSOpenApplication(const LSApplicationParameters* parameters, ProcessSerialNumber* outPSN);
OSStatus LSOpenFromRefSpec(const LSLaunchFSRefSpec* spec, FSRef* outLaunchedRef);

/// Not to be released; null for an identifier the stand-in does not know.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
void* CFBundleGetFunctionPointerForName(CFBundleRef bundle, CFStringRef name);

EventTargetRef GetApplicationEventTarget(void);
EventHandlerUPP NewEventHandlerUPP(EventHandlerProcPtr handler);
void DisposeEventHandlerUPP(EventHandlerUPP handler);
OSStatus InstallEventHandler(EventTargetRef target, EventHandlerUPP handler, UInt32 numTypes,
                             const EventTypeSpec* list, void* userData, EventHandlerRef* outRef);
/// May be called by the handler while it runs.
OSStatus RemoveEventHandler(EventHandlerRef handler);
UInt32 GetEventClass(EventRef event);
UInt32 GetEventKind(EventRef event);
OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
                           EventParamType* actualType, UInt32 bufferSize, UInt32* actualSize, void* data);
}
#endif
