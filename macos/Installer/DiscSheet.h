// The insert-disc sheet: asks for the volume that holds the next archive and
// looks at the mounted volumes every half second until it is there or the
// user cancels. A worker asks through InstallerRequestDisc (the bridge),
// which shows the sheet on the main thread and waits for its answer.
#pragma once

#import "Installer.h"

/// What a disc request carries, by value inside an NSData; the texts belong
/// to the requesting thread, which waits until the sheet ends.
struct DiscRequestRecord {
  const char* volumeLabel;  // empty: any volume
  const char* checkFile;    // relative to the volume's root, '\' or '/' form
  const char* displayName;  // the disc's name in the prompt
};

@interface Installer (DiscSheet)
/// Shows the sheet for the request and runs its modal loop until the disc is
/// found or the user cancels (main thread).
- (void)doCDRequestDialog:(NSData*)data;
/// One look at the volumes: the requested disc ends the sheet; other discs
/// of this product are ejected, once each.
- (void)checkForRequestedCD:(NSTimer*)timer;
- (void)closeCDRequestDialog;
- (void)clickedCDRequestDialogCancel:(id)sender;
/// Waits while the sheet is open; the found volume's root ('\' form with a
/// trailing '\'), or "" when the user cancelled.
- (ByteString)blockUntilCDRequestCompletesAndGetResponse;
@end
