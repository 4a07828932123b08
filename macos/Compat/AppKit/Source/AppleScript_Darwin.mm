// Running AppleScript on Darwin (see Compat/AppleScript.h).
#import <Foundation/Foundation.h>

#include "Compat/AppleScript.h"

bool CompatRunAppleScript(const char* source) {
  if (!source) return false;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* text = [NSString stringWithUTF8String:source];
  NSAppleScript* script = text ? [[NSAppleScript alloc] initWithSource:text] : nil;
  NSDictionary* error = nil;
  const bool ran = script && [script executeAndReturnError:&error] != nil;
  [script release];
  [pool release];
  return ran;
}
