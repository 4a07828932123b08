// The licence sheet's document view: the HTML view's pixels (a litehtml
// layout drawn into a 32-bit surface) shown in an NSView, scrolled by the
// wheel and the keys. GNUstep has no web view: this stands in for it. The
// layout is made on a thread of its own, looked for by a timer while it is
// under way; a clicked web or mail link opens in the user's browser or mail
// program, never in the view.
#pragma once

#import <AppKit/AppKit.h>

#include <cstdint>

@interface LicenceView : NSView {
  struct LicenceViewState* state;
  NSTimer* layoutTimer;  // while a layout is under way
}
/// Loads the HTML file and shows it from its top; NO when it cannot be
/// shown (the view then shows why, and never counts as read).
- (BOOL)loadFile:(const char*)path;
/// Scrolled to the document's end (also when the document fits).
- (BOOL)isScrolledToEnd;
- (int32_t)scrollTop;
- (int32_t)maxScrollTop;
@end
