// MacInstaller's entry point: the application object, the controller (the
// set-up a main nib would do, built in code) as its delegate, and the run
// loop. The controller lives for the whole process.
#import <AppKit/AppKit.h>

#include <csignal>

#import "Installer.h"

int main(int argc, const char** argv) {
  (void)argc;
  (void)argv;
  std::signal(SIGPIPE, SIG_IGN);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [NSApplication sharedApplication];
  Installer* installer = [[Installer alloc] init];
  [installer awakeFromNib];
  [NSApp setDelegate:installer];
  [pool release];
  [NSApp run];
  return 0;
}
