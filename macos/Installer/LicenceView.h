// The licence sheet's document view: the HTML view's pixels (a litehtml
// layout drawn into a 32-bit surface) shown in an NSView, scrolled by the
// wheel and the keys. GNUstep has no web view: this stands in for it.
#pragma once

#import <AppKit/AppKit.h>

#include <cstdint>

@interface LicenceView : NSView {
  struct LicenceViewState* state;
}
/// Loads the HTML file and shows it from its top; NO when it cannot be
/// shown (the view then shows an empty page).
- (BOOL)loadFile:(const char*)path;
/// Scrolled to the document's end (also when the document fits).
- (BOOL)isScrolledToEnd;
- (int32_t)scrollTop;
- (int32_t)maxScrollTop;
@end
