// The user's preferred languages as Foundation keeps them, for the language
// folder of the installer data (GetSystemLanguageName). Only the programs
// that link AppKit anyway have this body: the others answer from the locale
// and never load Foundation for it.
#import <Foundation/Foundation.h>

#include "Shell/ShellServices.h"

namespace {

void AppendLanguages(id value, ByteStringList& languages) {
  // A list, or one language where a command line gave "-AppleLanguages fr".
  NSArray* list = [value isKindOfClass:[NSArray class]]    ? (NSArray*)value
                  : [value isKindOfClass:[NSString class]] ? [NSArray arrayWithObject:value]
                                                            : nil;
  for (NSUInteger i = 0; i < [list count]; ++i) {
    id language = [list objectAtIndex:i];
    const char* text = [language isKindOfClass:[NSString class]] ? [(NSString*)language UTF8String] : nullptr;
    if (text && *text) languages.push_back(text);
  }
}

}  // namespace

ByteStringList GetPreferredLanguages() {
  ByteStringList languages;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSUserDefaults* defaults = [NSUserDefaults standardUserDefaults];
  // The Mac's own setting (codes: "fr-FR", "zh-Hant"), GNUstep's (names:
  // "French"), then the locale's view of them.
  AppendLanguages([defaults objectForKey:@"AppleLanguages"], languages);
  AppendLanguages([defaults objectForKey:@"NSLanguages"], languages);
  AppendLanguages([NSLocale preferredLanguages], languages);
  [pool release];
  return languages;
}
