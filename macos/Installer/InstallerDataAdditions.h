// Pictures and files of the installer's skin data for the sheets: looked up
// as the skin resource manager looks them up (the product's locale folder,
// its fallback locale's, then the bare name), through every open archive
// and then plain files.
#pragma once

#import <AppKit/NSImage.h>
#import <Foundation/NSData.h>

@interface NSData (KVXAdditions)
/// The file's bytes, autoreleased; nil when no candidate loads.
+ (NSData*)kxdataWithContentsOfFile:(NSString*)name;
@end

@interface NSImage (KVXAdditions)
/// An autoreleased image of the file's bytes; nil when the file is missing
/// or its bytes are no picture. The flag is not used.
+ (NSImage*)imageNamed:(NSString*)name fromKVX:(BOOL)flag;
@end
