// macOS body of the browser launch: the shared workspace opens the address
// with the user's default browser (a mail address with the mail program).
// AppKit is loaded only by the programs that link this target
// (tessaril_browser), never by everything that links the archive library.
#import <AppKit/NSWorkspace.h>
#import <Foundation/Foundation.h>

#include "Tessaril/URL/Browser.h"

namespace Tessaril {
namespace URL {

namespace {

bool WorkspaceOpen(const char* url) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* text = [NSString stringWithUTF8String:url];
  NSURL* address = text ? [NSURL URLWithString:text] : nil;
  const bool opened = address && [[NSWorkspace sharedWorkspace] openURL:address];
  [pool release];
  return opened;
}

}  // namespace

bool OpenURLInBrowser(const char* url) { return IsBrowserUrl(url) && WorkspaceOpen(url); }

bool OpenMailUrl(const char* url) { return IsMailUrl(url) && WorkspaceOpen(url); }

}  // namespace URL
}  // namespace Tessaril
