// The path sheet's view of the install folder: a column of icons and names
// from the volume down to the deepest folder (the folder the install will
// create, or the chosen one), each row 24 points below and 20 points right of
// the one above. While visible it resizes its window to the column.
#pragma once

#import <AppKit/NSView.h>

struct PathViewInternal;

@interface PathView : NSView {
  PathViewInternal* m_internal;
}
/// The set-up of a view made in code (as awakeFromNib): an empty list, the
/// base height taken from the window's content view once it has one.
- (id)initWithFrame:(NSRect)frame;
/// The path ('/' form) and a folder to append (nil or empty: none).
- (void)setPath:(NSString*)path withNewFolder:(NSString*)folder;
- (void)setVisible:(BOOL)visible;
- (BOOL)isVisible;
/// The base height: the window's content height with one row.
- (void)setBaseHeight:(float)height;
/// The items from the deepest to the volume: their names, and whether each
/// has an icon.
- (NSArray*)itemNames;
- (NSUInteger)itemCount;
- (BOOL)itemHasIcon:(NSUInteger)index;
/// The height the column asks of the window.
- (float)wantedHeight;
@end
