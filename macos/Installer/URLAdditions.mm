// The links of a message's text (see URLAdditions.h).
#import "URLAdditions.h"

#include <vector>

#include "SheetTexts.h"

@implementation NSMutableAttributedString (URLAdditions)

- (NSMutableAttributedString*)detectURLs {
  NSString* text = [self string];
  const NSUInteger length = [text length];
  if (length == 0) return self;
  std::vector<unichar> characters(length);
  [text getCharacters:characters.data() range:NSMakeRange(0, length)];
  static_assert(sizeof(unichar) == sizeof(char16_t), "UTF-16 units");
  const std::vector<TextLink> links =
      InstallerFindLinks(reinterpret_cast<const char16_t*>(characters.data()), characters.size());
  if (links.empty()) return self;
  [self beginEditing];
  for (const TextLink& link : links) {
    NSURL* url = [NSURL URLWithString:[NSString stringWithUTF8String:link.url.c_str()]];
    if (!url) continue;
    NSDictionary* attributes = [NSDictionary dictionaryWithObjectsAndKeys:url, NSLinkAttributeName,
                                                                          [NSNumber numberWithInt:NSUnderlineStyleSingle],
                                                                          NSUnderlineStyleAttributeName,
                                                                          [NSColor blueColor],
                                                                          NSForegroundColorAttributeName, nil];
    [self addAttributes:attributes range:NSMakeRange(link.start, link.length)];
  }
  [self endEditing];
  return self;
}

@end
