// The main window and the sheets' panels (see CustomWindow.h).
#import "CustomWindow.h"

#include "Compat/CarbonEvents.h"

@implementation CustomWindow

- (id)initWithContentRect:(NSRect)contentRect
                styleMask:(NSUInteger)style
                  backing:(NSBackingStoreType)backing
                    defer:(BOOL)defer {
  self = [super initWithContentRect:contentRect styleMask:style backing:backing defer:defer];
  if (self) captionHit = NO;
  return self;
}

- (BOOL)canBecomeKeyWindow {
  return YES;
}

- (BOOL)canBecomeMainWindow {
  return YES;
}

- (void)sendEvent:(NSEvent*)event {
  CompatNoteEventTime([event timestamp]);
  [super sendEvent:event];
}

@end

@implementation SheetPanel

- (BOOL)canBecomeKeyWindow {
  return YES;
}

- (void)sendEvent:(NSEvent*)event {
  CompatNoteEventTime([event timestamp]);
  [super sendEvent:event];
}

@end

