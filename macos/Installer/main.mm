// MacInstaller's entry point: the application object, the controller (the
// set-up a main nib would do, built in code) as its delegate, and the run
// loop. The controller lives for the whole process.
#import <AppKit/AppKit.h>


#include <csignal>
#include <cstdlib>

#import "Installer.h"
#include "Controller/FrontEnd.h"
#include "Controller/TestHooks.h"
#include "Pages/PageManager.h"

// GNUstep's object counts (NSDebug.h declares them only without NDEBUG).
extern "C" BOOL GSDebugAllocationActive(BOOL active);

int main(int argc, const char** argv) {
  (void)argc;
  (void)argv;
  std::signal(SIGPIPE, SIG_IGN);
  TestHooks::Load();
  // The tests' count of objects still alive at termination (Installer.mm).
  if (!TestHooks::Get().objectCounts.empty()) GSDebugAllocationActive(YES);
  SetFrontEnd(&GetMacFrontEnd());
  Pages::StartPageRuntime();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [NSApplication sharedApplication];
  Installer* installer = [[Installer alloc] init];
  [installer awakeFromNib];
  [NSApp setDelegate:installer];
  [pool release];
  [NSApp run];
  return 0;
}
