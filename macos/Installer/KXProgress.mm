// The skinned progress bar (see KXProgress.h).
#import "KXProgress.h"

#import <AppKit/AppKit.h>

#include <cmath>

@implementation KXProgress

- (id)initWithFrame:(NSRect)frame {
  self = [super initWithFrame:frame];
  if (self) {
    m_min = 0;
    m_max = 100;
    m_pos = 0;
    m_leftspace = 0;
    m_rightspace = 0;
  }
  return self;
}

- (void)dealloc {
  [barFull release];
  [barEmpty release];
  [super dealloc];
}

- (void)SetProgressImage:(NSImage*)full empty:(NSImage*)empty {
  [full retain];
  [empty retain];
  [barFull release];
  [barEmpty release];
  barFull = full;
  barEmpty = empty;
  [self drawBar];
}

- (void)SetSpace:(float)left right:(float)right {
  m_leftspace = left;
  m_rightspace = right;
  [self drawBar];
}

- (void)SetRange:(double)min max:(double)max {
  m_min = min;
  m_max = max;
  [self drawBar];
}

- (void)SetProgress:(double)value {
  [self setDoubleValue:value];
}

- (void)setDoubleValue:(double)value {
  m_pos = value;
  [self setNeedsDisplay:YES];
}

- (double)doubleValue {
  return m_pos;
}

- (void)drawBar {
  if (![self isHidden]) [self setNeedsDisplay:YES];
}

- (int)fillEnd {
  const double width = barFull ? [barFull size].width : 0;
  const double bar = width - m_leftspace - m_rightspace;
  double filled = 0;
  // An empty range (or a position outside it) must not push the fill past
  // the pictures or divide by zero.
  if (m_max > m_min && bar > 0) {
    double pos = m_pos < m_min ? m_min : (m_pos > m_max ? m_max : m_pos);
    filled = (pos - m_min) * bar / (m_max - m_min);
  }
  double end = std::floor(filled + m_leftspace);
  if (end < 0) end = 0;
  if (end > width) end = width;
  return int(end);
}

- (void)drawRect:(NSRect)dirty {
  (void)dirty;
  if (!barFull) return;
  const NSSize size = [barFull size];
  const NSPoint origin = [self bounds].origin;
  const CGFloat end = [self fillEnd];
  if (end > 0)
    [barFull drawInRect:NSMakeRect(origin.x, origin.y, end, size.height)
               fromRect:NSMakeRect(0, 0, end, size.height)
              operation:NSCompositeSourceOver
               fraction:1.0];
  if (barEmpty && end < size.width)
    [barEmpty drawInRect:NSMakeRect(origin.x + end, origin.y, size.width - end, size.height)
                fromRect:NSMakeRect(end, 0, size.width - end, size.height)
               operation:NSCompositeSourceOver
                fraction:1.0];
}

@end
