// The main window: a plain window that takes the keyboard focus even without
// a title bar, and reports every event's time to the event clock.
#pragma once

#import <AppKit/AppKit.h>

@interface CustomWindow : NSWindow {
 @public
  NSPoint initialLocation;
  BOOL captionHit;
}
@end

/// A sheet's panel: reports its events' time to the event clock too.
@interface SheetPanel : NSPanel
@end

