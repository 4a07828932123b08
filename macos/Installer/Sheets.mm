// The controller's sheets: the error sheet, the licence (text) sheet, the
// install-path sheet and the plain and HTML progress sheets, built in code
// (the insert-disc sheet is DiscSheet.mm's).
//
// A sheet is a panel of its own over the main window. The error, text and
// path sheets run a modal loop that their closing ends, so that the caller
// (the engine's licence and folder steps on the main thread, a worker's
// error report) gets its answer when the call returns; the progress sheet
// runs none, so that the main thread keeps serving the install. Workers
// reach the error sheet through the main thread and wait on its lock,
// which the main thread holds while the sheet is open.
#import "Installer.h"

#include <cmath>
#include <cstring>

#import "CustomWindow.h"
#import "InstallerDataAdditions.h"
#import "KXProgress.h"
#import "LicenceView.h"
#import "PathView.h"
#import "RolloverImageButton.h"
#include "SheetTexts.h"
#import "URLAdditions.h"
#include "Controller/InstallerEngine.h"
#include "Controller/Requirements.h"
#include "Controller/TestHooks.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"
#include "Tessaril/URL/Browser.h"

namespace {

/// The pressed button of the last error sheet (1 or 2).
int32_t gErrorResult = 1;

/// The path sheet's state: the chosen folder ('/' form), the folder to
/// append, the required size and the folder rule.
struct PathSheetState {
  ByteString chosen;
  ByteString append;
  uint64_t size = 0;
  int32_t requirement = 0;
};
PathSheetState gPath;

/// The worker waiting for the progress sheet's OK button, or null.
Tessaril::Lock::Event* gProgressOKEvent = nullptr;

/// A progress sheet's widgets: the plain sheet's, or the HTML sheet's (made
/// on first use), whichever the controller's progress outlets show now.
struct ProgressSheetSet {
  NSPanel* panel = nil;
  NSProgressIndicator* bar = nil;
  NSButton* stop = nil;
  NSTextField* text = nil;
  // The skin's widgets, made when its pictures first load; the plain ones
  // hide while they show.
  NSImageView* background = nil;
  KXProgress* skinBar = nil;
  RolloverImageButton* skinStop = nil;
  NSRect plainFrames[3];  // text, bar and Stop as built
  NSSize plainSize{0, 0};
};
ProgressSheetSet gPlainProgress;
ProgressSheetSet gHtmlProgress;
/// The HTML progress sheet's page, in the HTML view the licence uses.
LicenceView* gHtmlProgressView = nil;

/// A drawn stand-in for a severity picture the bundle lacks: a red disc
/// with "!" (error), an amber triangle with "!" (warning), a blue disc with
/// "i" (message), 16 points square.
NSImage* DrawnStatusIcon(const char* name) {
  const bool error = std::strcmp(name, "Error") == 0;
  const bool warning = std::strcmp(name, "Warning") == 0;
  NSImage* image = [[[NSImage alloc] initWithSize:NSMakeSize(16, 16)] autorelease];
  [image lockFocus];
  NSBezierPath* shape = [NSBezierPath bezierPath];
  if (warning) {
    [shape moveToPoint:NSMakePoint(8, 15.5)];
    [shape lineToPoint:NSMakePoint(15.5, 1)];
    [shape lineToPoint:NSMakePoint(0.5, 1)];
    [shape closePath];
    [[NSColor colorWithDeviceRed:0.93 green:0.68 blue:0.05 alpha:1] set];
  } else {
    [shape appendBezierPathWithOvalInRect:NSMakeRect(0.5, 0.5, 15, 15)];
    if (error) [[NSColor colorWithDeviceRed:0.82 green:0.12 blue:0.1 alpha:1] set];
    else [[NSColor colorWithDeviceRed:0.15 green:0.4 blue:0.85 alpha:1] set];
  }
  [shape fill];
  [[NSColor whiteColor] set];
  if (error || warning) {
    NSRectFill(NSMakeRect(7, warning ? 6 : 6, 2, warning ? 6 : 7));
    NSRectFill(NSMakeRect(7, warning ? 2.5 : 3, 2, 2));
  } else {
    NSRectFill(NSMakeRect(7, 3, 2, 7));
    NSRectFill(NSMakeRect(7, 11, 2, 2));
  }
  [image unlockFocus];
  return image;
}

/// The severity picture of a status level as a text attachment, each made
/// once per process: the bundle's "Error", "Warning" or "Message" picture,
/// else the drawn stand-in.
NSTextAttachment* StatusIconAttachment(int32_t level) {
  static NSMutableDictionary* attachments = [[NSMutableDictionary alloc] init];
  NSString* name = [NSString stringWithUTF8String:InstallerStatusIconName(level)];
  NSTextAttachment* attachment = [attachments objectForKey:name];
  if (attachment) return attachment;
  NSImage* image = nil;
  NSString* path = [[NSBundle mainBundle] pathForResource:name ofType:@"png"];
  if (path) image = [[[NSImage alloc] initWithContentsOfFile:path] autorelease];
  if (!image) image = DrawnStatusIcon([name UTF8String]);
  NSTextAttachmentCell* cell = [[[NSTextAttachmentCell alloc] initImageCell:image] autorelease];
  attachment = [[[NSTextAttachment alloc] init] autorelease];
  [attachment setAttachmentCell:cell];
  [attachments setObject:attachment forKey:name];
  return attachment;
}

NSTextField* MakeLabel(NSView* parent, NSRect frame, NSString* text) {
  NSTextField* label = [[NSTextField alloc] initWithFrame:frame];
  [label setStringValue:text];
  [label setEditable:NO];
  [label setSelectable:NO];
  [label setBezeled:NO];
  [label setDrawsBackground:NO];
  [parent addSubview:label];
  [label release];
  return label;
}

NSButton* MakeButton(NSView* parent, NSRect frame, NSString* title, id target, SEL action) {
  NSButton* button = [[NSButton alloc] initWithFrame:frame];
  [button setTitle:title];
  [button setBezelStyle:NSRoundedBezelStyle];
  [button setTarget:target];
  [button setAction:action];
  [parent addSubview:button];
  [button release];
  return button;
}

SheetPanel* MakePanel(NSString* title, NSSize size, id delegate) {
  SheetPanel* panel = [[SheetPanel alloc] initWithContentRect:NSMakeRect(0, 0, size.width, size.height)
                                                    styleMask:NSTitledWindowMask | NSClosableWindowMask
                                                      backing:NSBackingStoreBuffered
                                                        defer:NO];
  [panel setTitle:title];
  [panel setReleasedWhenClosed:NO];
  [panel setDelegate:delegate];
  return panel;
}

// Opens a clicked link when it is a web or mail address (never a file or
// script address a message brought); whether it was opened.
bool OpenLink(id link) {
  NSString* address = [link isKindOfClass:[NSURL class]] ? [link absoluteString]
                      : [link isKindOfClass:[NSString class]] ? link
                                                              : nil;
  const char* text = [address UTF8String];
  if (!InstallerIsOpenableLink(text)) return false;
  if (Tessaril::String::EqualsNoCaseN(text, "mailto:", 7)) {
    NSURL* url = [NSURL URLWithString:address];
    return url && [[NSWorkspace sharedWorkspace] openURL:url];
  }
  return Tessaril::URL::OpenURLInBrowser(text);
}

ByteString JoinedFolder() {
  if (gPath.append.empty()) return gPath.chosen;
  char joined[1025];
  if (!Tessaril::String::JoinPath(joined, sizeof joined, gPath.chosen.c_str(), gPath.append.c_str()))
    return ByteString();
  return ByteString(joined);
}

}  // namespace

@implementation Installer (Sheets)

// ---------------------------------------------------------------------------
// Sheets in general

- (void)beginSheet:(NSWindow*)sheet withParentWindow:(NSWindow*)parent modal:(BOOL)modal {
  if ([parent isVisible]) {
    const NSRect outer = [parent frame];
    const NSRect inner = [sheet frame];
    [sheet setFrameOrigin:NSMakePoint(NSMidX(outer) - inner.size.width / 2, NSMaxY(outer) - inner.size.height - 24)];
  } else {
    [sheet center];
  }
  [_openSheets addObject:sheet];
  [sheet makeKeyAndOrderFront:nil];
  if (modal) [NSApp runModalForWindow:sheet];
}

- (void)endSheet:(NSWindow*)sheet {
  [sheet orderOut:nil];
  [_openSheets removeObjectIdenticalTo:sheet];
  if ([_openSheets count] == 0 && [_window isVisible]) [_window makeKeyAndOrderFront:nil];
}

- (void)buildSheets {
  // Error sheet: the fixed geometry of the classic sheet.
  _errorSheet = MakePanel(@"Installer", NSMakeSize(575, 203), self);
  NSView* content = [_errorSheet contentView];
  _errorSheetMessage = MakeLabel(content, NSMakeRect(17, 160, 541, 37), @"");
  _errorSheetScrollView = [[NSScrollView alloc] initWithFrame:NSMakeRect(20, 60, 535, 93)];
  [_errorSheetScrollView setHasVerticalScroller:YES];
  [_errorSheetScrollView setBorderType:NSBezelBorder];
  _errorSheetErrorList = [[NSTextView alloc] initWithFrame:NSMakeRect(0, 0, 520, 93)];
  [_errorSheetErrorList setEditable:NO];
  [_errorSheetErrorList setBackgroundColor:[NSColor colorWithDeviceRed:1 green:1 blue:1 alpha:1]];
  [_errorSheetErrorList setDelegate:(id)self];  // its links' clicks
  [_errorSheetScrollView setDocumentView:_errorSheetErrorList];
  [content addSubview:_errorSheetScrollView];
  _errorSheetButton1 = MakeButton(content, NSMakeRect(434, 12, 127, 32), @"OK", self, @selector(clickedErrorSheetButton1:));
  [_errorSheetButton1 setKeyEquivalent:@"\r"];
  _errorSheetButton2 = MakeButton(content, NSMakeRect(301, 12, 127, 32), @"Cancel", self,
                                  @selector(clickedErrorSheetButton2:));

  // Text (licence) sheet.
  _rtfSheet = MakePanel(@"Licence", NSMakeSize(560, 420), self);
  content = [_rtfSheet contentView];
  _agreementView = [[LicenceView alloc] initWithFrame:NSMakeRect(20, 90, 520, 310)];
  [content addSubview:_agreementView];
  _rtfSheetScrollToEndText = MakeLabel(content, NSMakeRect(20, 56, 520, 24), @"");
  _rtfSheetButton1 = MakeButton(content, NSMakeRect(413, 12, 127, 32), @"Agree", self,
                                @selector(clickedRtfSheetButton1:));
  _rtfSheetButton2 = MakeButton(content, NSMakeRect(280, 12, 127, 32), @"Disagree", self,
                                @selector(clickedRtfSheetButton2:));

  // Install-path sheet: the folder column grows the sheet downwards; the
  // texts above it keep to the top, the sizes and buttons to the bottom.
  _installSheet = MakePanel(@"Install", NSMakeSize(600, 220), self);
  content = [_installSheet contentView];
  _installSheetWillBeInstalledToText = MakeLabel(content, NSMakeRect(20, 184, 560, 24), @"");
  [_installSheetWillBeInstalledToText setAutoresizingMask:NSViewMinYMargin | NSViewWidthSizable];
  _installSheetPathView = [[PathView alloc] initWithFrame:NSMakeRect(20, 146, 560, 30)];
  [_installSheetPathView setAutoresizingMask:NSViewHeightSizable | NSViewWidthSizable];
  [_installSheetPathView setBaseHeight:220];
  [content addSubview:_installSheetPathView];
  [_installSheetPathView release];
  _installSheetInstallationSizeText = MakeLabel(content, NSMakeRect(20, 110, 260, 20), @"");
  _installSheetInstallationSizeNumber = MakeLabel(content, NSMakeRect(290, 110, 290, 20), @"");
  _installSheetDiskSpaceText = MakeLabel(content, NSMakeRect(20, 84, 260, 20), @"");
  _installSheetDiskSpaceNumber = MakeLabel(content, NSMakeRect(290, 84, 290, 20), @"");
  for (NSView* view : {static_cast<NSView*>(_installSheetInstallationSizeText), static_cast<NSView*>(_installSheetInstallationSizeNumber),
                       static_cast<NSView*>(_installSheetDiskSpaceText), static_cast<NSView*>(_installSheetDiskSpaceNumber)})
    [view setAutoresizingMask:NSViewMaxYMargin];
  _installSheetSelectFolderButton = MakeButton(content, NSMakeRect(20, 12, 150, 32), @"Select Folder", self,
                                               @selector(clickedInstallSheetSelectFolder:));
  _installSheetCancelButton = MakeButton(content, NSMakeRect(320, 12, 127, 32), @"Cancel", self,
                                         @selector(clickedInstallSheetCancel:));
  _installSheetInstallButton = MakeButton(content, NSMakeRect(453, 12, 127, 32), @"Install", self,
                                          @selector(clickedInstallSheetInstall:));

  // Plain progress sheet.
  _progressSheet = MakePanel(@"Installing", NSMakeSize(480, 130), self);
  content = [_progressSheet contentView];
  _progressSheetText = MakeLabel(content, NSMakeRect(20, 90, 440, 24), @"");
  _progressSheetBar = [[NSProgressIndicator alloc] initWithFrame:NSMakeRect(20, 60, 440, 20)];
  [_progressSheetBar setIndeterminate:NO];
  [_progressSheetBar setMinValue:0];
  [_progressSheetBar setMaxValue:1];
  [content addSubview:_progressSheetBar];
  [_progressSheetBar release];
  _progressSheetStopButton = MakeButton(content, NSMakeRect(333, 12, 127, 32), @"Stop", self,
                                        @selector(clickedProgressSheetStopButton:));
  gPlainProgress.panel = _progressSheet;
  gPlainProgress.bar = _progressSheetBar;
  gPlainProgress.stop = _progressSheetStopButton;
  gPlainProgress.text = _progressSheetText;
}

// The HTML progress sheet: the page above the plain sheet's widgets.
- (void)buildHtmlProgressSheet {
  if (gHtmlProgress.panel) return;
  ProgressSheetSet& set = gHtmlProgress;
  set.panel = MakePanel(@"Installing", NSMakeSize(560, 420), self);
  NSView* content = [set.panel contentView];
  gHtmlProgressView = [[LicenceView alloc] initWithFrame:NSMakeRect(20, 120, 520, 280)];
  [content addSubview:gHtmlProgressView];
  [gHtmlProgressView release];
  set.text = MakeLabel(content, NSMakeRect(20, 84, 520, 24), @"");
  set.bar = [[NSProgressIndicator alloc] initWithFrame:NSMakeRect(20, 56, 520, 20)];
  [set.bar setIndeterminate:NO];
  [set.bar setMinValue:0];
  [set.bar setMaxValue:1];
  [content addSubview:set.bar];
  [set.bar release];
  set.stop = MakeButton(content, NSMakeRect(413, 12, 127, 32), @"Stop", self, @selector(clickedProgressSheetStopButton:));
}

- (BOOL)windowShouldCloseSheet:(NSWindow*)window {
  if (window == _errorSheet) {
    // Closing counts as the second button when there is one.
    if (_errorSheetShown) {
      if ([_errorSheetButton2 isHidden]) [self clickedErrorSheetButton1:nil];
      else [self clickedErrorSheetButton2:nil];
    }
  } else if (window == _rtfSheet) {
    [self finishRtfSheet:0];
  } else if (window == _installSheet) {
    [self clickedInstallSheetCancel:nil];
  } else if (window == _progressSheet) {
    [self clickedProgressSheetStopButton:nil];
  }
  return NO;
}

// ---------------------------------------------------------------------------
// Error sheet

- (void)doErrorSheet:(NSData*)data {
  ErrorSheetRecord record{};
  [data getBytes:&record length:sizeof record];
  [_errorSheetLock lock];
  _errorSheetShown = YES;
  [_errorSheet setTitle:InstallerNSString(GetDisplayTitle().c_str())];
  [_errorSheetButton1 setTitle:InstallerNSString(InstallerStripAccelerator(record.firstButton).c_str())];
  if (record.secondButton) {
    [_errorSheetButton2 setHidden:NO];
    [_errorSheetButton2 setTitle:InstallerNSString(InstallerStripAccelerator(record.secondButton).c_str())];
    [_errorSheetButton2 setKeyEquivalent:@"\33"];
  } else {
    [_errorSheetButton2 setHidden:YES];
    [_errorSheetButton2 setKeyEquivalent:@""];
  }
  [_errorSheetMessage setStringValue:InstallerNSString(record.message)];
  // Each message after its severity picture, the messages apart by a
  // small blank line.
  NSMutableAttributedString* list = [[[NSMutableAttributedString alloc] init] autorelease];
  NSDictionary* text = [NSDictionary dictionaryWithObjectsAndKeys:[NSFont systemFontOfSize:12], NSFontAttributeName,
                                                                  [NSColor colorWithDeviceWhite:0.3 alpha:1],
                                                                  NSForegroundColorAttributeName, nil];
  NSDictionary* gap = [NSDictionary dictionaryWithObject:[NSFont systemFontOfSize:7] forKey:NSFontAttributeName];
  for (const InstallerStatus& status : *record.statuses) {
    if (status.message.empty()) continue;
    if ([list length]) {
      [list appendAttributedString:[[[NSAttributedString alloc] initWithString:@"\n" attributes:text] autorelease]];
      [list appendAttributedString:[[[NSAttributedString alloc] initWithString:@"\n" attributes:gap] autorelease]];
    }
    [list appendAttributedString:[NSAttributedString attributedStringWithAttachment:StatusIconAttachment(status.level)]];
    NSString* line = [@" " stringByAppendingString:InstallerNSString(status.message.c_str())];
    [list appendAttributedString:[[[NSAttributedString alloc] initWithString:line attributes:text] autorelease]];
  }
  [[_errorSheetErrorList textStorage] setAttributedString:list];
  (void)[[_errorSheetErrorList textStorage] detectURLs];
  [self resizeErrorSheet];
  [_errorSheetErrorList scrollRangeToVisible:NSMakeRange(0, 0)];
  [self beginSheet:_errorSheet withParentWindow:_window modal:YES];
}

// The message field and the list grow to their texts, the sheet with them.
- (void)resizeErrorSheet {
  static const double kMinimumHeight = 203;  // the classic sheet
  // From the classic geometry each time: an earlier sheet may have grown it.
  [_errorSheet setContentSize:NSMakeSize(575, kMinimumHeight)];
  [_errorSheetMessage setFrame:NSMakeRect(17, 160, 541, 37)];
  [_errorSheetScrollView setFrame:NSMakeRect(20, 60, 535, 93)];
  const NSRect message = [_errorSheetMessage frame];
  NSTextStorage* storage =
      [[[NSTextStorage alloc] initWithAttributedString:[_errorSheetMessage attributedStringValue]] autorelease];
  NSLayoutManager* layout = [[[NSLayoutManager alloc] init] autorelease];
  NSTextContainer* container =
      [[[NSTextContainer alloc] initWithContainerSize:NSMakeSize(message.size.width, 1e7)] autorelease];
  [container setLineFragmentPadding:0];
  [layout addTextContainer:container];
  [storage addLayoutManager:layout];
  (void)[layout glyphRangeForTextContainer:container];
  const double messageText = [layout usedRectForTextContainer:container].size.height;

  NSLayoutManager* listLayout = [_errorSheetErrorList layoutManager];
  NSTextContainer* listContainer = [_errorSheetErrorList textContainer];
  const NSRange glyphs = [listLayout glyphRangeForTextContainer:listContainer];
  const double listText = [listLayout boundingRectForGlyphRange:glyphs inTextContainer:listContainer].size.height;

  const NSRect scroll = [_errorSheetScrollView frame];
  NSRect frame = [_errorSheet frame];
  const NSRect content = [_errorSheet contentRectForFrameRect:frame];
  const ErrorSheetFrames current{content.size.height, message.origin.y, message.size.height, scroll.origin.y,
                                 scroll.size.height};
  const ErrorSheetFrames sized = InstallerResizeErrorSheet(current, kMinimumHeight, messageText, listText);
  frame.size.height += sized.sheetHeight - current.sheetHeight;
  [_errorSheet setFrame:frame display:YES];
  [_errorSheetMessage setFrame:NSMakeRect(message.origin.x, sized.messageY, message.size.width, sized.messageHeight)];
  [_errorSheetScrollView setFrame:NSMakeRect(scroll.origin.x, sized.listY, scroll.size.width, sized.listHeight)];
  [[_errorSheet contentView] setNeedsDisplay:YES];
}

// A message's link opens only as a web or mail address; the text view
// itself never follows one.
- (BOOL)textView:(NSTextView*)textView clickedOnLink:(id)link atIndex:(NSUInteger)index {
  (void)textView;
  (void)index;
  if (!OpenLink(link)) NSLog(@"The link was not opened: %@", link);
  return YES;
}

- (void)closeErrorDialog {
  _errorSheetShown = NO;
  [NSApp stopModal];
  [self endSheet:_errorSheet];
  [_errorSheetLock unlock];
}

- (void)clickedErrorSheetButton1:(id)sender {
  (void)sender;
  if (!_errorSheetShown) return;
  gErrorResult = 1;
  [self closeErrorDialog];
}

- (void)clickedErrorSheetButton2:(id)sender {
  (void)sender;
  if (!_errorSheetShown) return;
  gErrorResult = 2;
  [self closeErrorDialog];
}

- (void)cancelErrorDialog {
  // With no sheet open there is no loop to end and no lock to give back.
  if (!_errorSheetShown) return;
  _errorSheetShown = NO;
  gErrorResult = 2;
  [NSApp abortModal];
  [self endSheet:_errorSheet];
  [_errorSheetLock unlock];
}

- (int32_t)getErrorResult {
  return gErrorResult;
}

- (void)blockUntilErrorSheetCompletes {
  [_errorSheetLock lock];
  [_errorSheetLock unlock];
}

// ---------------------------------------------------------------------------
// Text (licence) sheet

- (BOOL)agreementScrolledToEnd {
  // A licence that fits needs no scrolling.
  return [_agreementView isScrolledToEnd];
}

- (void)doRtfSheet:(const char*)path
           button1:(const char*)button1
           button2:(const char*)button2
          callback:(TextSheetCallback)callback
       scrollToEnd:(BOOL)scrollToEnd {
  _rtfCallback = callback;
  if (![_agreementView loadFile:path]) NSLog(@"The licence could not be shown: %s", path ? path : "");
  [_rtfSheet setTitle:InstallerNSString(GetDisplayTitle().c_str())];
  [_rtfSheetButton1 setTitle:InstallerNSString(button1)];
  [_rtfSheetButton2 setTitle:InstallerNSString(button2)];
  if (scrollToEnd) {
    [_rtfSheetButton1 setEnabled:NO];
    [_rtfSheetScrollToEndText setStringValue:InstallerFormatLocalizedNSString("{ScrollToEnd}")];
    _rtfSheetScrollTimer = [[NSTimer timerWithTimeInterval:0.1
                                                    target:self
                                                  selector:@selector(checkRtfScrollBar:)
                                                  userInfo:nil
                                                   repeats:YES] retain];
    NSArray* modes = [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode,
                                               NSEventTrackingRunLoopMode, nil];
    for (NSUInteger i = 0; i < [modes count]; ++i)
      [[NSRunLoop currentRunLoop] addTimer:_rtfSheetScrollTimer forMode:[modes objectAtIndex:i]];
    // A licence that fits needs no scrolling: Agree at once.
    [self checkRtfScrollBar:nil];
  } else {
    [_rtfSheetScrollToEndText setStringValue:@""];
    [_rtfSheetButton1 setEnabled:YES];
  }
  [_rtfSheet makeFirstResponder:_agreementView];
  [self beginSheet:_rtfSheet withParentWindow:_window modal:YES];
}

- (void)stopRtfTimer {
  [_rtfSheetScrollTimer invalidate];
  [_rtfSheetScrollTimer release];
  _rtfSheetScrollTimer = nil;
}

- (void)checkRtfScrollBar:(NSTimer*)timer {
  (void)timer;
  if (![self agreementScrolledToEnd]) return;
  [_rtfSheetScrollToEndText setStringValue:InstallerFormatLocalizedNSString("{ConfirmAgreement}")];
  [_rtfSheetButton1 setEnabled:YES];
  [self stopRtfTimer];
}

- (void)finishRtfSheet:(int32_t)button {
  if (![_openSheets containsObject:_rtfSheet]) return;
  [self stopRtfTimer];
  [self endSheet:_rtfSheet];
  TextSheetCallback callback = _rtfCallback;
  _rtfCallback = nullptr;
  if (callback) callback(button);
  // The licence step waits for this answer: its modal loop ends here.
  [NSApp stopModal];
}

- (void)clickedRtfSheetButton1:(id)sender {
  (void)sender;
  [self finishRtfSheet:1];
}

- (void)clickedRtfSheetButton2:(id)sender {
  (void)sender;
  [self finishRtfSheet:2];
}

// ---------------------------------------------------------------------------
// Install-path sheet

- (void)showChosenFolder {
  [_installSheetPathView setPath:InstallerNSString(gPath.chosen.c_str())
                   withNewFolder:InstallerNSString(gPath.append.c_str())];
  const uint64_t free = gPath.chosen.empty() ? 0 : Tessaril::File::GetFreeSpace(gPath.chosen.c_str());
  [_installSheetDiskSpaceNumber setStringValue:InstallerNSString(FormatByteSize(free, false).c_str())];
}

- (void)doPathSheet:(const char*)path
              forProduct:(const char*)product
         appendingToPath:(const char*)append
    withInstallationSize:(uint64_t)size
       folderRequirement:(int32_t)requirement
                callback:(PathSheetCallback)callback {
  _installCallback = callback;
  gPath.append = append ? append : "";
  while (!gPath.append.empty() && gPath.append.back() == '/') gPath.append.pop_back();
  gPath.chosen = InstallerCutAppendedFolder(path ? path : "", gPath.append);
  gPath.size = size;
  gPath.requirement = requirement;
  [_installSheet setTitle:InstallerNSString(GetDisplayTitle().c_str())];
  [_installSheetInstallationSizeText setStringValue:InstallerFormatLocalizedNSString("{MacOS_InstallationSize}")];
  [_installSheetInstallationSizeNumber setStringValue:InstallerNSString(FormatByteSize(size, true).c_str())];
  [_installSheetDiskSpaceText setStringValue:InstallerFormatLocalizedNSString("{MacOS_AvailableDiskSpace}")];
  [_installSheetCancelButton setTitle:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{Cancel}").c_str()).c_str())];
  [_installSheetInstallButton setTitle:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{OK}").c_str()).c_str())];
  [_installSheetSelectFolderButton
      setTitle:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{SelectFolder}").c_str()).c_str())];
  [_installSheetWillBeInstalledToText
      setStringValue:InstallerFormatLocalizedNSString("{MacOS_%sWillBeInstalledInto}", product ? product : "")];
  [_installSheetPathView setVisible:YES];
  [self showChosenFolder];
  [self validateFolder];
  [self beginSheet:_installSheet withParentWindow:_window modal:YES];
}

- (void)validateFolder {
  const InstallFolderCheck check(JoinedFolder(), gPath.size, gPath.requirement);
  if (check.IsOk()) {
    [_installSheetWillBeInstalledToText setStringValue:InstallerFormatLocalizedNSString("{Win32_PleaseChooseDirectory}")];
  } else {
    [_installSheetWillBeInstalledToText setStringValue:InstallerNSString(InstallFolderErrorText(check.GetResult()).c_str())];
  }
  [_installSheetInstallButton setEnabled:check.IsOk() ? YES : NO];
  TestHooks::LogFolderCheck(check.GetResult(), JoinedFolder());
}

- (void)clickedInstallSheetSelectFolder:(id)sender {
  (void)sender;
  NSOpenPanel* panel = [NSOpenPanel openPanel];
  [panel setCanChooseFiles:NO];
  [panel setCanChooseDirectories:YES];
  [panel setAllowsMultipleSelection:NO];
  [panel setPrompt:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{Choose}").c_str()).c_str())];
  if ([panel runModalForDirectory:InstallerNSString(gPath.chosen.c_str()) file:nil types:nil] != NSOKButton) return;
  NSArray* names = [panel filenames];
  if ([names count] == 0) return;
  gPath.chosen = [[names objectAtIndex:0] fileSystemRepresentation];
  [self showChosenFolder];
  [self validateFolder];
}

- (void)finishInstallSheet:(const char*)path {
  if (![_openSheets containsObject:_installSheet]) return;
  [self endSheet:_installSheet];
  // The column no longer resizes the sheet.
  [_installSheetPathView setVisible:NO];
  PathSheetCallback callback = _installCallback;
  _installCallback = nullptr;
  if (callback) (void)callback(path, nullptr, true);
  [NSApp stopModal];
}

- (void)clickedInstallSheetInstall:(id)sender {
  (void)sender;
  const ByteString folder = AppendCharIfMissing(ToWindowsPath(JoinedFolder()), '\\');
  [self finishInstallSheet:folder.c_str()];
}

- (void)clickedInstallSheetCancel:(id)sender {
  (void)sender;
  gPath.chosen.clear();
  [self finishInstallSheet:nullptr];
}

// ---------------------------------------------------------------------------
// Plain progress sheet

- (void)progressSheetShow:(const char*)htmlPath {
  if (!_progressSheetShown) {
    // A page to show makes the HTML sheet the current one; a page that
    // cannot be read leaves it empty.
    const bool html = htmlPath && htmlPath[0];
    if (html) {
      [self buildHtmlProgressSheet];
      const ByteString path = ReplaceChar(htmlPath, '\\', '/');
      if (![gHtmlProgressView loadFile:path.c_str()]) NSLog(@"The progress page could not be shown: %s", path.c_str());
    }
    const ProgressSheetSet& set = html ? gHtmlProgress : gPlainProgress;
    _progressSheet = set.panel;
    _progressSheetBar = set.bar;
    _progressSheetStopButton = set.stop;
    _progressSheetText = set.text;
    [self loadSkinprogressSheet:html ? YES : NO];
  }
  [_progressSheet setTitle:InstallerNSString(GetDisplayTitle().c_str())];
  [_progressSheetBar setDoubleValue:0];
  [_progressSheetText setStringValue:InstallerFormatLocalizedNSString("{PreparingToInstall}")];
  if ([_progressSheetStopButton isKindOfClass:[RolloverImageButton class]])
    [static_cast<RolloverImageButton*>(_progressSheetStopButton) setImageswithFilename:@"btn_cancel"];
  else
    [_progressSheetStopButton setTitle:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{Cancel}").c_str()).c_str())];
  [_progressSheetStopButton setKeyEquivalent:@""];
  [_progressSheetStopButton setAction:@selector(clickedProgressSheetStopButton:)];
  [_progressSheetStopButton setEnabled:YES];
  if (!_progressSheetShown) {
    _progressSheetShown = YES;
    [self beginSheet:_progressSheet withParentWindow:_window modal:NO];
  }
}

- (void)loadSkinprogressSheet:(BOOL)patchNotes {
  ProgressSheetSet& set = _progressSheet == gHtmlProgress.panel ? gHtmlProgress : gPlainProgress;
  NSView* content = [set.panel contentView];
  if (set.plainSize.width == 0) {
    set.plainSize = [content frame].size;
    set.plainFrames[0] = [set.text frame];
    set.plainFrames[1] = [set.bar frame];
    set.plainFrames[2] = [set.stop frame];
  }
  NSImage* background = [NSImage imageNamed:patchNotes ? @"main_backgnd_patchnote.png" : @"main_backgnd.png"
                                    fromKVX:YES];
  NSImage* full = [NSImage imageNamed:@"progressbar.png" fromKVX:YES];
  NSImage* empty = [NSImage imageNamed:@"progressbar_empty.png" fromKVX:YES];
  if (!set.skinStop) {
    set.skinStop = [[RolloverImageButton alloc] initWithFrame:NSMakeRect(0, 0, 1, 1)];
    [set.skinStop setTarget:self];
    [set.skinStop setImagePosition:NSImageOnly];
    [set.skinStop setBordered:NO];
    [set.skinStop setHidden:YES];
    [content addSubview:set.skinStop];
    [set.skinStop release];
  }
  [set.skinStop setImageswithFilename:@"btn_cancel"];
  const bool skinnedStop = [set.skinStop normalImage] != nil;
  const bool skinnedBar = full != nil;

  // The background sets the plain sheet's size; the HTML sheet keeps its
  // page's room and shows it behind.
  NSSize size = set.plainSize;
  if (background && set.panel == gPlainProgress.panel) size = [background size];
  [set.panel setContentSize:size];
  if (background && !set.background) {
    set.background = [[NSImageView alloc] initWithFrame:NSMakeRect(0, 0, size.width, size.height)];
    [set.background setImageScaling:NSImageScaleAxesIndependently];
    [set.background setAutoresizingMask:NSViewWidthSizable | NSViewHeightSizable];
    [content addSubview:set.background positioned:NSWindowBelow relativeTo:nil];
    [set.background release];
  }
  [set.background setFrame:NSMakeRect(0, 0, size.width, size.height)];
  [set.background setImage:background];
  [set.background setHidden:background ? NO : YES];

  // Bottom up: Stop at the right, the bar above it, the text above the bar.
  const double margin = 20;
  NSRect stop = set.plainFrames[2];
  if (skinnedStop) {
    const NSSize picture = [[set.skinStop normalImage] size];
    stop = NSMakeRect(size.width - margin - picture.width, 14, picture.width, picture.height);
  } else {
    stop.origin.x = size.width - margin - stop.size.width;
  }
  NSRect bar = NSMakeRect(margin, NSMaxY(stop) + 10, size.width - 2 * margin, set.plainFrames[1].size.height);
  if (skinnedBar) {
    const NSSize picture = [full size];
    const double width = picture.width < size.width - 2 * margin ? picture.width : size.width - 2 * margin;
    bar = NSMakeRect(std::floor((size.width - width) / 2), NSMaxY(stop) + 6, width, picture.height);
  }
  if (set.panel != gPlainProgress.panel) bar.origin.y = set.plainFrames[1].origin.y;
  if (skinnedBar && !set.skinBar) {
    set.skinBar = [[KXProgress alloc] initWithFrame:bar];
    [content addSubview:set.skinBar];
    [set.skinBar release];
  }
  [set.skinBar SetProgressImage:full empty:empty];
  [set.skinBar SetSpace:13 right:11];
  [set.skinBar SetRange:0 max:1];
  [set.skinBar setFrame:bar];
  [set.skinBar setHidden:skinnedBar ? NO : YES];
  [set.bar setFrame:bar];
  [set.bar setHidden:skinnedBar ? YES : NO];
  [set.skinStop setFrame:stop];
  [set.skinStop setHidden:skinnedStop ? NO : YES];
  [set.stop setFrame:stop];
  [set.stop setHidden:skinnedStop ? YES : NO];
  NSRect text = set.plainFrames[0];
  if (set.panel == gPlainProgress.panel)
    text = NSMakeRect(margin, NSMaxY(bar) + 8, size.width - 2 * margin, text.size.height);
  [set.text setFrame:text];
  // The text stands on the (dark) background as it is, without a box.
  [set.text setDrawsBackground:background ? NO : YES];
  [set.text setTextColor:background ? [NSColor whiteColor] : [NSColor controlTextColor]];

  _progressSheetBar = skinnedBar ? static_cast<id>(set.skinBar) : static_cast<id>(set.bar);
  _progressSheetStopButton = skinnedStop ? static_cast<NSButton*>(set.skinStop) : set.stop;
  [content setNeedsDisplay:YES];
}

- (void)progressSheetUpdateBar:(double)fraction currentPatchApplying:(const char*)patch {
  if (!_progressSheetShown || fraction <= [_progressSheetBar doubleValue]) return;
  [_progressSheetBar setDoubleValue:fraction];
  const int percent = int(fraction * 100 + 0.499999);
  const ByteString title = GetDisplayTitle();
  const ByteString text = patch && patch[0] ? InstallerFormat("%d%% - %s - %s", percent, title.c_str(), patch)
                                            : InstallerFormat("%d%% - %s", percent, title.c_str());
  [_progressSheet setTitle:InstallerNSString(text.c_str())];
}

- (void)progressSheetSetMessage:(const char*)text {
  if (_progressSheetShown) [_progressSheetText setStringValue:InstallerNSString(text)];
}

- (void)progressSheetWaitForOK:(void*)event {
  gProgressOKEvent = static_cast<Tessaril::Lock::Event*>(event);
  [_progressSheetStopButton setEnabled:YES];
  [_progressSheetStopButton setKeyEquivalent:@"\r"];
  if ([_progressSheetStopButton isKindOfClass:[RolloverImageButton class]])
    [static_cast<RolloverImageButton*>(_progressSheetStopButton) setImageswithFilename:@"btn_ok"];
  else
    [_progressSheetStopButton setTitle:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{OK}").c_str()).c_str())];
  [_progressSheetStopButton setAction:@selector(clickedProgressSheetOKButton:)];
}

- (void)clickedProgressSheetOKButton:(id)sender {
  (void)sender;
  Tessaril::Lock::Event* event = gProgressOKEvent;
  gProgressOKEvent = nullptr;
  if (event) (void)Tessaril::Lock::EventSignal(event);
}

- (void)progressSheetDisableStop {
  [_progressSheetStopButton setEnabled:NO];
}

- (void)clickedProgressSheetStopButton:(id)sender {
  (void)sender;
  GetInstallerEngine().RequestCancel();
}

- (void)progressSheetClose {
  if (!_progressSheetShown) return;
  _progressSheetShown = NO;
  [self endSheet:_progressSheet];
}

@end
