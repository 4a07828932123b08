// The links of a message's text made clickable: the error sheet's list.
#pragma once

#import <AppKit/AppKit.h>

@interface NSMutableAttributedString (URLAdditions)
/// Gives the text's web and mail addresses (InstallerFindLinks) the link
/// attribute with their address, a single underline and blue; other words
/// are left alone. Returns the receiver.
- (NSMutableAttributedString*)detectURLs;
@end
