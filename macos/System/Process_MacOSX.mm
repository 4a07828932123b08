// macOS body of the process services, Foundation half: bundle executables
// (NSBundle), the task road (NSTask), the program's arguments
// (NSProcessInfo), the argument property list of systems without
// LSOpenApplication, and the temporary folder (NSTemporaryDirectory).
// Classic retain/release with autorelease pools: the runtime the layer is
// also built with has neither automatic reference counting nor
// @autoreleasepool blocks.
#import <Foundation/Foundation.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "ProcessInternal_MacOSX.h"

#include "Compat/Processes.h"

namespace System_Process {

namespace {

NSString* ToNSString(const char* text) { return [NSString stringWithUTF8String:text ? text : ""]; }

// The plist that a launcher with serial number {high, low} writes.
NSString* ArgumentPlistPath(uint32_t high, uint32_t low) {
  return [NSString stringWithFormat:@"%@/com.tessaril.core.arguments-%08X%08X.plist", NSTemporaryDirectory(),
                                    static_cast<unsigned>(high), static_cast<unsigned>(low)];
}

}  // namespace

ForeignThreadScope::ForeignThreadScope() : registered_(false) {
#if defined(GNUSTEP)
  registered_ = GSRegisterCurrentThread();
#endif
}

ForeignThreadScope::~ForeignThreadScope() {
#if defined(GNUSTEP)
  if (registered_) GSUnregisterCurrentThread();
#endif
}

int32_t ResolveExecutable(const char* path, String* executable) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  int32_t kind = kPathNothing;
  BOOL folder = NO;
  NSString* target = ToNSString(path);
  if ([[NSFileManager defaultManager] fileExistsAtPath:target isDirectory:&folder]) {
    if (!folder) {
      executable->assign(path);
      kind = kPathFile;
    } else {
      NSString* inside = [[NSBundle bundleWithPath:target] executablePath];
      if (inside) {
        executable->assign([inside fileSystemRepresentation]);
        kind = kPathBundle;
      }
    }
  }
  [pool release];
  return kind;
}

void* LaunchTask(const char* executable, const ArgumentList& words, const char* folder, int32_t* processId) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSTask* task = [[NSTask alloc] init];
  [task setLaunchPath:ToNSString(executable)];
  if (folder) [task setCurrentDirectoryPath:ToNSString(folder)];
  if (!words.empty()) {
    NSMutableArray* arguments = [NSMutableArray arrayWithCapacity:words.size()];
    for (const String& word : words) [arguments addObject:ToNSString(word.c_str())];
    [task setArguments:arguments];
  }
  *processId = 0;
  NS_DURING
    [task launch];
    *processId = [task processIdentifier];
  NS_HANDLER
    *processId = 0;
  NS_ENDHANDLER
  [pool release];
  if (*processId <= 0) {
    [task release];
    return nullptr;
  }
  return task;
}

bool TaskIsRunning(void* task) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const bool running = [static_cast<NSTask*>(task) isRunning];
  [pool release];
  return running;
}

int32_t TaskTerminationStatus(void* task) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  int32_t status = -1;
  NS_DURING
    status = [static_cast<NSTask*>(task) terminationStatus];
  NS_HANDLER
    status = -1;
  NS_ENDHANDLER
  [pool release];
  return status;
}

void ReleaseTask(void* task) { [static_cast<NSTask*>(task) release]; }

bool WriteArgumentPlist(const ArgumentDictionary& dictionary, uint32_t high, uint32_t low) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSMutableDictionary* plist = [NSMutableDictionary dictionaryWithCapacity:10];
  for (const auto& entry : dictionary) [plist setObject:ToNSString(entry.second.c_str()) forKey:ToNSString(entry.first.c_str())];
  const bool written = [plist writeToFile:ArgumentPlistPath(high, low) atomically:YES];
  [pool release];
  return written;
}

String ReadArgumentPlist(uint32_t high, uint32_t low) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  String arguments;
  NSDictionary* plist = [NSDictionary dictionaryWithContentsOfFile:ArgumentPlistPath(high, low)];
  if ([plist isKindOfClass:[NSDictionary class]]) {
    NSString* bundle = [[NSBundle mainBundle] bundlePath];
    id value = bundle ? [plist objectForKey:bundle] : nil;
    if (!value && bundle) {
      char resolved[PATH_MAX];
      if (realpath([bundle fileSystemRepresentation], resolved)) value = [plist objectForKey:ToNSString(resolved)];
    }
    if ([value isKindOfClass:[NSString class]]) arguments.assign([value UTF8String]);
  }
  [pool release];
  return arguments;
}

void GetProcessArguments(ArgumentList* arguments) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSArray* all = [[NSProcessInfo processInfo] arguments];
  for (NSUInteger i = 0; i < [all count]; ++i) {
    arguments->emplace_back([[all objectAtIndex:i] fileSystemRepresentation]);
  }
  [pool release];
}

}  // namespace System_Process

namespace Tessaril {
namespace System {

bool GetTempPath(char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  buffer[0] = '\0';
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* folder = NSTemporaryDirectory();
  const char* path = folder ? [folder fileSystemRepresentation] : nullptr;
  bool fits = false;
  if (path && *path) {
    const size_t length = std::strlen(path);
    const bool slash = path[length - 1] == '/';
    fits = length + (slash ? 0 : 1) < size;
    if (fits) {
      std::memcpy(buffer, path, length + 1);
      if (!slash) std::strcat(buffer, "/");
    }
  }
  [pool release];
  return fits;
}

}  // namespace System
}  // namespace Tessaril
