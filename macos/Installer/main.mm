// MacInstaller's entry point: the application object, the controller (the
// set-up a main nib would do, built in code) as its delegate, and the run
// loop. The controller lives for the whole process.
#import <AppKit/AppKit.h>


#include <csignal>
#include <cstdlib>

#import "Installer.h"

// GNUstep's object counts (NSDebug.h declares them only without NDEBUG).
extern "C" BOOL GSDebugAllocationActive(BOOL active);

int main(int argc, const char** argv) {
  (void)argc;
  (void)argv;
  std::signal(SIGPIPE, SIG_IGN);
  // The tests' count of objects still alive at termination (Installer.mm).
  const char* counts = std::getenv("TESSARIL_OBJECT_COUNTS");
  if (counts && counts[0]) GSDebugAllocationActive(YES);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [NSApplication sharedApplication];
  Installer* installer = [[Installer alloc] init];
  [installer awakeFromNib];
  [NSApp setDelegate:installer];
  [pool release];
  [NSApp run];
  return 0;
}
