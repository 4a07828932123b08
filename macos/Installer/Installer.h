// The macOS application's controller: the application's and the main
// window's delegate, the target of the menus and of the sheets' buttons,
// and the object through which the front end reaches the main thread. One instance, made by main and never released.
//
// The window, the page view, the menus and the sheets are built in code
// (Installer.mm, Sheets.mm); the sheets' methods are the category in
// Sheets.mm.
#pragma once

#import <AppKit/AppKit.h>

#include <cstdint>

#include "Controller/FrontEnd.h"
#include "SheetTexts.h"

@class InstallerView;
@class LicenceView;
@class PathView;
@class CustomWindow;

/// What a worker's call on the main thread carries: the function and its
/// argument, by value inside an NSData.
struct MainThreadCallRecord {
  InstallerThreadFunction function;
  void* argument;
};

/// The error sheet's request, by value inside an NSData; the list and the
/// texts belong to the blocked caller.
struct ErrorSheetRecord {
  const StatusList* statuses;
  const char* message;
  const char* firstButton;
  const char* secondButton;  // null: one button
};

@interface Installer : NSObject {
 @public
  // Main window and menus.
  InstallerView* _view;
  CustomWindow* _window;
  NSMenu* _applicationMenu;
  NSMenu* menuWindow;
  NSMenu* menuEdit;
  NSMenuItem* menuAbout;
  NSMenuItem* menuHide;
  NSMenuItem* menuHideOthers;
  NSMenuItem* menuShowAll;
  NSMenuItem* menuQuit;
  NSMenuItem* menuUndo;
  NSMenuItem* menuRedo;
  NSMenuItem* menuCut;
  NSMenuItem* menuCopy;
  NSMenuItem* menuPaste;
  NSMenuItem* menuDelete;
  NSMenuItem* menuSelectAll;
  NSMenuItem* menuMinimize;
  NSMenuItem* menuClose;
  NSMenuItem* menuBringAllToFront;

  // Text (licence) sheet.
  NSPanel* _rtfSheet;
  NSButton* _rtfSheetButton1;
  NSButton* _rtfSheetButton2;
  LicenceView* _agreementView;
  NSTextField* _rtfSheetScrollToEndText;
  NSTimer* _rtfSheetScrollTimer;
  TextSheetCallback _rtfCallback;

  // Error sheet.
  NSPanel* _errorSheet;
  NSTextView* _errorSheetErrorList;
  NSScrollView* _errorSheetScrollView;
  NSTextField* _errorSheetMessage;
  NSButton* _errorSheetButton1;
  NSButton* _errorSheetButton2;
  NSRecursiveLock* _errorSheetLock;
  BOOL _errorSheetShown;

  // Plain progress sheet.
  NSPanel* _progressSheet;
  NSProgressIndicator* _progressSheetBar;
  NSButton* _progressSheetStopButton;
  NSTextField* _progressSheetText;
  BOOL _progressSheetShown;

  // Install-path sheet.
  NSPanel* _installSheet;
  NSButton* _installSheetCancelButton;
  NSButton* _installSheetInstallButton;
  NSButton* _installSheetSelectFolderButton;
  NSTextField* _installSheetDiskSpaceNumber;
  NSTextField* _installSheetDiskSpaceText;
  NSTextField* _installSheetInstallationSizeNumber;
  NSTextField* _installSheetInstallationSizeText;
  NSTextField* _installSheetWillBeInstalledToText;
  PathView* _installSheetPathView;
  PathSheetCallback _installCallback;

  // Sheets shown now, innermost last (each runs a modal loop of its own).
  NSMutableArray* _openSheets;
}

/// The one controller; nil before main made it.
+ (Installer*)sharedInstaller;

/// Builds the window, the page view, the menus and the sheets; the
/// set-up that a nib's loading would do.
- (void)awakeFromNib;

// Application and window delegate.
- (void)applicationDidFinishLaunching:(NSNotification*)notification;
- (BOOL)application:(NSApplication*)application openFile:(NSString*)file;
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender;
- (void)applicationWillTerminate:(NSNotification*)notification;
- (BOOL)windowShouldClose:(id)sender;
- (void)quit:(id)sender;
- (void)terminateProgram:(id)sender;
- (BOOL)validateMenuItem:(NSMenuItem*)item;
- (void)localizeMenus;
- (void)miniaturizeWindow;

/// The quit sequence: the program's close request (Controller/Program.h).
- (void)quitSequence;
/// The front end's steps of the program's start.
- (void)showMainWindow;
- (void)startSound;
@end

// Thread trampolines (FrontEnd_MacOSX.mm).
@interface Installer (Trampolines)
- (void)beginThread:(NSData*)data;
- (void)doCallback:(NSData*)data;
@end

// Sheets (Sheets.mm).
@interface Installer (Sheets)
- (void)beginSheet:(NSWindow*)sheet withParentWindow:(NSWindow*)parent modal:(BOOL)modal;
- (void)endSheet:(NSWindow*)sheet;
- (void)buildSheets;
- (void)doErrorSheet:(NSData*)data;
- (void)clickedErrorSheetButton1:(id)sender;
- (void)clickedErrorSheetButton2:(id)sender;
- (void)cancelErrorDialog;
- (int32_t)getErrorResult;
- (void)blockUntilErrorSheetCompletes;
- (void)doRtfSheet:(const char*)path
           button1:(const char*)button1
           button2:(const char*)button2
          callback:(TextSheetCallback)callback
       scrollToEnd:(BOOL)scrollToEnd;
- (void)checkRtfScrollBar:(NSTimer*)timer;
- (void)clickedRtfSheetButton1:(id)sender;
- (void)clickedRtfSheetButton2:(id)sender;
- (void)doPathSheet:(const char*)path
              forProduct:(const char*)product
         appendingToPath:(const char*)append
    withInstallationSize:(uint64_t)size
       folderRequirement:(int32_t)requirement
                callback:(PathSheetCallback)callback;
- (void)validateFolder;
- (void)clickedInstallSheetSelectFolder:(id)sender;
- (void)clickedInstallSheetInstall:(id)sender;
- (void)clickedInstallSheetCancel:(id)sender;
- (void)progressSheetShow:(const char*)htmlPath;
- (void)progressSheetUpdateBar:(double)fraction currentPatchApplying:(const char*)patch;
- (void)progressSheetSetMessage:(const char*)text;
- (void)progressSheetWaitForOK:(void*)event;
- (void)clickedProgressSheetOKButton:(id)sender;
- (void)progressSheetDisableStop;
- (void)clickedProgressSheetStopButton:(id)sender;
- (void)progressSheetClose;
- (void)finishRtfSheet:(int32_t)button;
/// A sheet's close box: the answer its cancelling gives.
- (BOOL)windowShouldCloseSheet:(NSWindow*)window;
@end

/// The application's front end (FrontEnd_MacOSX.mm).
FrontEnd& GetMacFrontEnd();
/// True when another instance of this installer runs (it is asked to come to
/// the front); only the first call checks. Otherwise this one registers its
/// name.
bool InstallerCheckSingleInstance();

/// The localised text of the format ("{Name}" symbols of the installer's
/// localisation) with printf-style arguments, at most 4096 bytes.
ByteString InstallerFormatLocalized(const char* format, ...);
/// The same as an autoreleased string.
NSString* InstallerFormatLocalizedNSString(const char* format, ...);
/// Printf-style formatting without localisation, at most 4096 bytes.
ByteString InstallerFormat(const char* format, ...);
/// An autoreleased string of the UTF-8 text ("" for null or bad UTF-8).
NSString* InstallerNSString(const char* text);
