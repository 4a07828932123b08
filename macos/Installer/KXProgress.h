// The sheets' skinned progress bar: a full and an empty picture of the same
// size, the full one drawn up to the fill end and the empty one after it.
// The insets say where the bar itself lies inside the pictures.
#pragma once

#import <AppKit/NSView.h>

@class NSImage;

@interface KXProgress : NSView {
  NSImage* barFull;   // retained; no picture: nothing is drawn
  NSImage* barEmpty;  // retained; may be nil
  double m_min;       // 0
  double m_max;       // 100
  double m_pos;       // 0
  float m_leftspace;  // insets of the bar inside the pictures, 0 each
  float m_rightspace;
}
- (id)initWithFrame:(NSRect)frame;
/// Retains both pictures (a nil empty picture clears it), then drawBar.
- (void)SetProgressImage:(NSImage*)full empty:(NSImage*)empty;
- (void)SetSpace:(float)left right:(float)right;
- (void)SetRange:(double)min max:(double)max;
- (void)SetProgress:(double)value;
- (void)setDoubleValue:(double)value;
- (double)doubleValue;
/// Marks the view for display unless it is hidden.
- (void)drawBar;
/// The column where the full picture ends: the left inset plus the filled
/// part of the bar (whole points), the position held inside the range; the
/// left inset for an empty range.
- (int)fillEnd;
@end
