// The links of a message's text made clickable: the error sheet's list.
#pragma once

#import <AppKit/AppKit.h>

@interface NSMutableAttributedString (URLAdditions)
/// Gives the text's web and mail addresses (InstallerFindLinks) the link
/// attribute with their address, a single underline and blue; other words
/// are left alone. Returns the receiver.
- (NSMutableAttributedString*)detectURLs;
@end

/// Opens a clicked link when it is a web or mail address (never a file or
/// script address the text brought); whether it was opened.
BOOL InstallerOpenLink(id link);
