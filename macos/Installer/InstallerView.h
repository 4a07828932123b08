// The page view: the main window's content. It hosts the page runtime (the
// page manager paints into the view's 32-bit surface, which the view copies
// to the screen), drives it with a 60 Hz timer and feeds it the mouse and
// the keys. Everything here runs on the main thread.
#pragma once

#import <AppKit/AppKit.h>

#include <cstdint>
#include <vector>

#include "Pages/PageTypes.h"

/// A size in points: x the width, y the height.
struct Vector2I {
  int32_t x;
  int32_t y;
};

@interface InstallerView : NSView {
 @public
  NSTimer* timer;
  int32_t windowHeight;
  BOOL mouseIsDown;
  BOOL captionHit;
  NSPoint initialLocation;
  std::vector<Pages::Rect>* rectsToUpdate;
  double eventTimeAllowed;
  // The page's pixels: blue, green, red and a zero byte per pixel, rows top-down.
  uint8_t* surface;
  int32_t surfaceWidth;
  int32_t surfaceHeight;
  BOOL painting;
}

- (void)awakeFromNib;
- (void)setWindowSize:(const Vector2I*)size;
- (void)updateTimer;
- (double)getEventAllowedTime;
- (void)setEventAllowedTime:(double)time;
- (int32_t)windowHeight;
- (Pages::Surface)backBuffer;
/// Copies the rectangle of the surface (page coordinates) to the view;
/// only while the view paints.
- (void)blitToScreen:(const Pages::Rect&)rect;
/// Paints what the page marked dirty now (one display of their union).
- (void)flushDirtyRects;
- (void)stopTimer;
@end

/// The published page view; nil before the window exists.
InstallerView* InstallerGetView();
/// The view's size and, on the first call of the process, the window's
/// centring.
void InstallerSetWindowSize(const Vector2I* size);
void InstallerSetWindowTitle(const char* title);
/// Mouse events older than the newest event taken so far are ignored.
void InstallerSetEventAllowedTime();
/// Installs the view's page host into the page manager.
void InstallerInstallPageHost();
