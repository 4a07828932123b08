// The sheets' picture button: a normal, a rollover, a clicked and a disabled
// picture. Its enabled state is its own (the cell stays enabled, so that the
// disabled picture shows and clicks are refused here); the rollover picture
// shows while the mouse is over an enabled, active button.
#pragma once

#import <AppKit/NSButton.h>

@class NSImage;

@interface RolloverImageButton : NSButton {
  NSImage* m_normalImage;  // the four pictures, retained by the button
  NSImage* m_clickedImage;
  NSImage* m_rolloverImage;
  NSImage* m_disabledImage;
  BOOL m_enabled;
  BOOL m_active;
  BOOL m_autoRelease;
  int m_trackingRectTag;  // 0 when none
}
/// The set-up of a button made in code: enabled, active, no tracking rectangle.
- (id)initWithFrame:(NSRect)frame;
- (void)setNormalImage:(NSImage*)normal
              rollover:(NSImage*)rollover
               clicked:(NSImage*)clicked
              disabled:(NSImage*)disabled;
/// "base_off.png" (else "base_normal.png"), "base_over.png", "base_down.png"
/// and "base_disabled.png" from the installer data.
- (void)setImageswithFilename:(NSString*)base;
- (void)setEnabledImage:(BOOL)flag;
- (void)setEnabled:(BOOL)flag;
- (BOOL)isEnabled;
- (void)setActive:(BOOL)flag;
- (BOOL)isActive;
- (void)setAutoRelease:(BOOL)flag;
/// The frame takes the normal picture's size (origin kept).
- (void)fitToContent;
- (void)resetTrackingInside:(BOOL)inside;
- (NSImage*)normalImage;
- (NSImage*)rolloverImage;
- (NSImage*)clickedImage;
- (NSImage*)disabledImage;
@end
