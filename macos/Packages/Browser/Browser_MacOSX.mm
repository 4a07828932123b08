// macOS body of the browser launch: the shared workspace opens the address
// with the user's default browser (a mail address with the mail program).
// AppKit is loaded only by the programs that link this target
// (tessaril_browser), never by everything that links the archive library.
//
// GNUstep's workspace hands an address that is no file to a pasteboard
// service and, without a program that offers one, holds the caller in a
// modal alert: elsewhere than on Darwin the address goes to the desktop's
// opener, xdg-open (found on the PATH), as GNUstep does with files it has no
// program for.
#import <AppKit/NSWorkspace.h>
#import <Foundation/Foundation.h>

#include "Tessaril/Sys/Platform.h"
#include "Tessaril/URL/Browser.h"

namespace Tessaril {
namespace URL {

namespace {

bool WorkspaceOpen(const char* url) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* text = [NSString stringWithUTF8String:url];
#if TESSARIL_OS_DARWIN
  NSURL* address = text ? [NSURL URLWithString:text] : nil;
  const bool opened = address && [[NSWorkspace sharedWorkspace] openURL:address];
#else
  // The address is one word of the opener's arguments: no shell reads it.
  // (the task is not waited for; Foundation reaps it)
  bool opened = false;
  if (text) {
    NS_DURING
      NSTask* task = [NSTask launchedTaskWithLaunchPath:@"/usr/bin/env"
                                              arguments:[NSArray arrayWithObjects:@"xdg-open", text, nil]];
      opened = task != nil;
    NS_HANDLER
      opened = false;
    NS_ENDHANDLER
  }
#endif
  [pool release];
  return opened;
}

}  // namespace

bool OpenURLInBrowser(const char* url) { return IsBrowserUrl(url) && WorkspaceOpen(url); }

bool OpenMailUrl(const char* url) { return IsMailUrl(url) && WorkspaceOpen(url); }

}  // namespace URL
}  // namespace Tessaril
