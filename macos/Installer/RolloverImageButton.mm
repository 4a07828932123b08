// The picture button (see RolloverImageButton.h). The button owns its four
// pictures whichever way they were set: each change releases the previous
// ones, and dealloc the last.
#import "RolloverImageButton.h"

#import <AppKit/AppKit.h>

#import "InstallerDataAdditions.h"

@implementation RolloverImageButton

- (id)initWithFrame:(NSRect)frame {
  self = [super initWithFrame:frame];
  if (self) {
    m_enabled = YES;
    m_active = YES;
    m_trackingRectTag = 0;
  }
  return self;
}

- (void)awakeFromNib {
  m_trackingRectTag = 0;
  m_enabled = [super isEnabled];
  m_active = YES;
}

- (void)dealloc {
  if (m_trackingRectTag) [self removeTrackingRect:m_trackingRectTag];
  [m_normalImage release];
  [m_clickedImage release];
  [m_rolloverImage release];
  [m_disabledImage release];
  [super dealloc];
}

- (void)setNormalImage:(NSImage*)normal
              rollover:(NSImage*)rollover
               clicked:(NSImage*)clicked
              disabled:(NSImage*)disabled {
  [normal retain];
  [rollover retain];
  [clicked retain];
  [disabled retain];
  [m_normalImage release];
  [m_rolloverImage release];
  [m_clickedImage release];
  [m_disabledImage release];
  m_normalImage = normal;
  m_rolloverImage = rollover;
  m_clickedImage = clicked;
  m_disabledImage = disabled;
  [self setButtonType:NSMomentaryChangeButton];
  [self setBordered:NO];
  [self setEnabledImage:m_enabled];
  [self fitToContent];
}

- (void)setImageswithFilename:(NSString*)base {
  NSImage* normal = [NSImage imageNamed:[NSString stringWithFormat:@"%@_off.png", base] fromKVX:YES];
  if (!normal) normal = [NSImage imageNamed:[NSString stringWithFormat:@"%@_normal.png", base] fromKVX:YES];
  [self setNormalImage:normal
              rollover:[NSImage imageNamed:[NSString stringWithFormat:@"%@_over.png", base] fromKVX:YES]
               clicked:[NSImage imageNamed:[NSString stringWithFormat:@"%@_down.png", base] fromKVX:YES]
              disabled:[NSImage imageNamed:[NSString stringWithFormat:@"%@_disabled.png", base] fromKVX:YES]];
  m_autoRelease = YES;
}

- (void)setEnabledImage:(BOOL)flag {
  [self setImage:flag ? m_normalImage : m_disabledImage];
  [self setAlternateImage:flag ? m_clickedImage : m_disabledImage];
}

- (void)setEnabled:(BOOL)flag {
  [self setEnabledImage:flag];
  m_enabled = flag;
}

- (BOOL)isEnabled {
  return m_enabled;
}

- (void)setActive:(BOOL)flag {
  m_active = flag;
}

- (BOOL)isActive {
  return m_active;
}

- (void)setAutoRelease:(BOOL)flag {
  m_autoRelease = flag;
}

- (void)fitToContent {
  if (m_normalImage) {
    NSRect frame = [self frame];
    frame.size = [m_normalImage size];
    [self setFrame:frame];
  }
  [self resetTrackingInside:NO];
}

- (void)resetTrackingInside:(BOOL)inside {
  if (m_trackingRectTag) [self removeTrackingRect:m_trackingRectTag];
  m_trackingRectTag = 0;
  // A tracking rectangle belongs to a window; the button gets one when it
  // is placed in a window (viewDidMoveToWindow).
  if ([self window])
    m_trackingRectTag = int([self addTrackingRect:[self bounds] owner:self userData:NULL assumeInside:inside]);
}

- (void)viewDidMoveToWindow {
  [super viewDidMoveToWindow];
  [self resetTrackingInside:NO];
}

- (void)mouseEntered:(NSEvent*)event {
  (void)event;
  if (m_enabled && m_active) [self setImage:m_rolloverImage];
}

- (void)mouseExited:(NSEvent*)event {
  (void)event;
  [self resetTrackingInside:NO];
  if (m_enabled && m_active) [self setImage:m_normalImage];
}

- (void)mouseDown:(NSEvent*)event {
  if (!m_enabled) return;
  [super mouseDown:event];
  [self setImage:m_normalImage];
}

- (NSImage*)normalImage {
  return m_normalImage;
}
- (NSImage*)rolloverImage {
  return m_rolloverImage;
}
- (NSImage*)clickedImage {
  return m_clickedImage;
}
- (NSImage*)disabledImage {
  return m_disabledImage;
}

@end
