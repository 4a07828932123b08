// The application controller (see Installer.h): the command-line step, the
// window, page view and menus built in code, the launch, the quit and
// termination sequences, the menus' titles and the single instance.
//
// Layout: the single-instance object; the controller's set-up; the
// application's and window's delegate methods; the menus; the C helpers.
#import "Installer.h"


#include <sys/resource.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#import "CustomWindow.h"
#import "InstallerView.h"
#include "Compat/CarbonEvents.h"
#include "Controller/InstallerEngine.h"
#include "Controller/Program.h"
#include "Controller/Startup.h"
#include "Controller/TestHooks.h"
#include "Engine/CommandLine.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Shell/ShellServices.h"
#include "Sound/InstallerSound.h"
#include "Sound/MacOSSoundOutput.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"

// GNUstep's object counts (NSDebug.h declares them only without NDEBUG).
extern "C" int GSDebugAllocationCount(Class c);

namespace {

Installer* gInstaller = nil;

/// The name the running instance registers: the product's, from its data.
NSString* InstanceName() { return InstallerNSString(GetInstallerApplicationName().c_str()); }

/// For the tests: the objects of the classes the page view and the sheets
/// make over and over that are still alive, one "class count" line each,
/// into the file the test names (GNUstep counts them from the start then).
void WriteObjectCounts() {
  const ByteString& path = TestHooks::Get().objectCounts;
  if (path.empty()) return;
  FILE* file = std::fopen(path.c_str(), "w");
  if (!file) return;
  for (NSString* name : {@"NSBitmapImageRep", @"NSImage", @"NSTimer", @"NSThread"}) {
    Class type = NSClassFromString(name);
    if (type) std::fprintf(file, "%s %d\n", [name UTF8String], GSDebugAllocationCount(type));
  }
  std::fclose(file);
}

/// The sound core over the Sound Manager's channels, before the first page
/// (which may play its sounds). Without a device the run goes on silent,
/// and movies follow the clock. A test may have what the sound asks of its
/// output and what the channels do recorded.
void StartSound() {
  const TestHooks::Settings& hooks = TestHooks::Get();
  std::unique_ptr<Tessaril::Sound::SoundOutput> device = Tessaril::Sound::OpenMacOSDeviceOutput(
      hooks.soundChannels.empty() ? nullptr : hooks.soundChannels.c_str());
  if (!device) NSLog(@"No sound device: the installer goes on without sound");
  const bool sound = Tessaril::Sound::InstallerInitSoundOver(
      std::move(device), hooks.soundLog.empty() ? nullptr : hooks.soundLog.c_str());
  Pages::AttachInstallerSound(sound);
}

}  // namespace

// ---------------------------------------------------------------------------
// The single-instance object

/// What the running instance vends under its name: an object that answers
/// the wake-up request and nothing else, so that no other process can reach
/// the controller (or any method of its own) through the connection.
@interface InstanceWaker : NSObject
- (oneway void)wakeUp;
@end

@implementation InstanceWaker

- (oneway void)wakeUp {
  NSLog(@"wakeUp");
  [NSApp activateIgnoringOtherApps:YES];
  InstallerView* view = InstallerGetView();
  if (view) [[view window] makeKeyAndOrderFront:nil];
}

// Remote requests are built from the vended object's signatures: every
// selector but the wake-up (and the question for a signature itself, which
// a caller asks first) has none, so the connection refuses it.
- (NSMethodSignature*)methodSignatureForSelector:(SEL)selector {
  if (sel_isEqual(selector, @selector(wakeUp)) || sel_isEqual(selector, @selector(methodSignatureForSelector:)))
    return [super methodSignatureForSelector:selector];
  return nil;
}

@end

/// The connection's delegate: requests arrive only for the waker.
@interface InstanceConnectionDelegate : NSObject
@end

@implementation InstanceConnectionDelegate
- (BOOL)connection:(NSConnection*)parent shouldMakeNewConnection:(NSConnection*)connection {
  (void)parent;
  [connection setDelegate:self];
  return YES;
}
@end

bool InstallerCheckSingleInstance() {
  static bool checked = false;
  if (checked) return false;
  checked = true;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* name = InstanceName();
  bool running = false;
  NSConnection* other = [NSConnection connectionWithRegisteredName:name host:nil];
  if (other) {
    running = true;
    // The running instance comes to the front; the request is one-way.
    @try {
      id waker = [other rootProxy];
      [waker wakeUp];
    } @catch (NSException* exception) {
      NSLog(@"The running installer did not answer: %@", [exception reason]);
    }
  } else {
    static InstanceConnectionDelegate* delegate = [[InstanceConnectionDelegate alloc] init];
    static InstanceWaker* waker = [[InstanceWaker alloc] init];
    NSConnection* connection = [NSConnection defaultConnection];
    [connection setRootObject:waker];
    [connection setDelegate:delegate];
    // A failed registration is ignored: the installer runs as a single copy.
    if (![connection registerName:name]) NSLog(@"The installer's name could not be registered");
  }
  [pool release];
  return running;
}

// ---------------------------------------------------------------------------
// The controller

@implementation Installer

+ (Installer*)sharedInstaller {
  return gInstaller;
}

+ (void)initialize {
  if (self != [Installer class]) return;
  const Tessaril::Process::CommandLine& arguments = Tessaril::Process::GetCommandLine();
  ParseCommandLine(int(arguments.Count()), arguments.Count() ? arguments.Arguments() : nullptr);
  const int hidden = std::atoi(GetCommandLineOption(kOptionHiddenProcessing));
  const int agentPort = std::atoi(GetCommandLineOption(kOptionHiddenAgentCommPort));
  if (hidden == 0 && agentPort == 0) {
    const ProcessSerialNumber current{0, kCurrentProcess};
    (void)TransformProcessType(&current, kProcessTransformToForegroundApplication);
    (void)SetFrontProcess(&current);
  }
}

- (NSMenuItem*)addItem:(NSString*)title
                action:(SEL)action
                   key:(NSString*)key
                toMenu:(NSMenu*)menu {
  NSMenuItem* item = [menu addItemWithTitle:title action:action keyEquivalent:key];
  [item setTarget:self];
  return item;
}

- (void)buildMenus {
  NSMenu* main = [[NSMenu alloc] initWithTitle:@"Installer"];
  _applicationMenu = [[NSMenu alloc] initWithTitle:@"Installer"];
  menuAbout = [self addItem:@"About *" action:@selector(orderFrontStandardAboutPanel:) key:@"" toMenu:_applicationMenu];
  [menuAbout setTarget:NSApp];
  menuHide = [self addItem:@"Hide *" action:@selector(hide:) key:@"h" toMenu:_applicationMenu];
  [menuHide setTarget:NSApp];
  menuHideOthers = [self addItem:@"Hide Others" action:@selector(hideOtherApplications:) key:@"" toMenu:_applicationMenu];
  [menuHideOthers setTarget:NSApp];
  menuShowAll = [self addItem:@"Show All" action:@selector(unhideAllApplications:) key:@"" toMenu:_applicationMenu];
  [menuShowAll setTarget:NSApp];
  menuQuit = [self addItem:@"Quit *" action:@selector(quit:) key:@"q" toMenu:_applicationMenu];
  NSMenuItem* applicationItem = [main addItemWithTitle:@"Installer" action:NULL keyEquivalent:@""];
  [main setSubmenu:_applicationMenu forItem:applicationItem];

  menuEdit = [[NSMenu alloc] initWithTitle:@"Edit"];
  menuUndo = [menuEdit addItemWithTitle:@"Undo" action:@selector(undo:) keyEquivalent:@"z"];
  menuRedo = [menuEdit addItemWithTitle:@"Redo" action:@selector(redo:) keyEquivalent:@"Z"];
  menuCut = [menuEdit addItemWithTitle:@"Cut" action:@selector(cut:) keyEquivalent:@"x"];
  menuCopy = [menuEdit addItemWithTitle:@"Copy" action:@selector(copy:) keyEquivalent:@"c"];
  menuPaste = [menuEdit addItemWithTitle:@"Paste" action:@selector(paste:) keyEquivalent:@"v"];
  menuDelete = [menuEdit addItemWithTitle:@"Delete" action:@selector(delete:) keyEquivalent:@""];
  menuSelectAll = [menuEdit addItemWithTitle:@"Select All" action:@selector(selectAll:) keyEquivalent:@"a"];
  NSMenuItem* editItem = [main addItemWithTitle:@"Edit" action:NULL keyEquivalent:@""];
  [main setSubmenu:menuEdit forItem:editItem];

  menuWindow = [[NSMenu alloc] initWithTitle:@"Window"];
  menuMinimize = [self addItem:@"Minimize" action:@selector(miniaturizeWindow) key:@"m" toMenu:menuWindow];
  menuClose = [self addItem:@"Close" action:@selector(closeMainWindow:) key:@"w" toMenu:menuWindow];
  menuBringAllToFront = [menuWindow addItemWithTitle:@"Bring All to Front"
                                              action:@selector(arrangeInFront:)
                                       keyEquivalent:@""];
  NSMenuItem* windowItem = [main addItemWithTitle:@"Window" action:NULL keyEquivalent:@""];
  [main setSubmenu:menuWindow forItem:windowItem];
  [NSApp setWindowsMenu:menuWindow];
  [NSApp setMainMenu:main];
  [main release];

  // "*" in an application-menu title stands for the bundle's name.
  NSString* bundleName = [[[NSBundle mainBundle] infoDictionary] objectForKey:@"CFBundleName"];
  if (!bundleName) bundleName = @"Installer";
  NSArray* items = [_applicationMenu itemArray];
  for (NSUInteger i = 0; i < [items count]; ++i) {
    NSMenuItem* item = [items objectAtIndex:i];
    NSArray* pieces = [[item title] componentsSeparatedByString:@"*"];
    if ([pieces count] < 2) continue;
    [item setTitle:[NSString stringWithFormat:@"%@%@%@", [pieces objectAtIndex:0], bundleName,
                                              [pieces objectAtIndex:1]]];
  }
}

- (void)awakeFromNib {
  gInstaller = self;
  _errorSheetLock = [[NSRecursiveLock alloc] init];
  _openSheets = [[NSMutableArray alloc] init];
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &files);
  }
  [self buildMenus];

  // The main window at the default page size until the first page names one.
  const NSRect frame = NSMakeRect(0, 0, 640, 480);
  _window = [[CustomWindow alloc] initWithContentRect:frame
                                            styleMask:NSTitledWindowMask | NSClosableWindowMask |
                                                      NSMiniaturizableWindowMask
                                              backing:NSBackingStoreBuffered
                                                defer:NO];
  [_window setReleasedWhenClosed:NO];
  [_window setDelegate:self];
  [_window setTitle:@"Installer"];
  _view = [[InstallerView alloc] initWithFrame:frame];
  [_window setContentView:_view];
  [_view awakeFromNib];
  [self buildSheets];
}

- (BOOL)application:(NSApplication*)application openFile:(NSString*)file {
  (void)application;
  SetCommandLineOption([file fileSystemRepresentation], kOptionPath);
  return YES;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
  (void)notification;
  InstallerInstallPageHost();
  if (!ProgramStart()) [NSApp terminate:self];
}

- (void)showMainWindow {
  [self localizeMenus];
  [_window makeKeyAndOrderFront:nil];
  [_window makeFirstResponder:_view];
}

- (void)startSound {
  StartSound();
}

- (BOOL)applicationShouldHandleReopen:(NSApplication*)application hasVisibleWindows:(BOOL)visible {
  (void)application;
  (void)visible;
  NSLog(@"applicationShouldHandleReopen");
  return YES;
}

// A quit during an install asks whether to stop it, as a close of the
// window does; the application ends only once no install runs.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
  (void)sender;
  return ProgramMayEnd() ? NSTerminateNow : NSTerminateCancel;
}

- (void)applicationWillTerminate:(NSNotification*)notification {
  (void)notification;
  [_view stopTimer];
  // The shutdown stops the sounds (3000 ms at most) and the page's movies;
  // then the device closes.
  const int exitCode = ProgramEnd();
  Tessaril::Sound::CloseMacOSDeviceOutput();
  Pages::GetPageManager().SetHost(nullptr);
  // The text runs' pictures are the page runtime's cache: gone with it.
  Pages::FlushTextRuns();
  WriteObjectCounts();
  // The removals at exit in two passes: the files, then the folders they
  // emptied (a folder that is not empty stays).
  const ByteStringList& removals = GetRemovalsAtExit();
  for (const ByteString& path : removals) {
    const ByteString posix = ReplaceChar(path, '\\', '/');
    if (Tessaril::File::GetPathKind(posix.c_str()) == Tessaril::File::kPathFile)
      (void)Tessaril::File::Delete(posix.c_str());
  }
  for (const ByteString& path : removals) {
    const ByteString posix = ReplaceChar(path, '\\', '/');
    if (Tessaril::File::GetPathKind(posix.c_str()) == Tessaril::File::kPathDirectory)
      (void)Tessaril::File::RemoveDirectory(posix.c_str());
  }
  // NSApp's terminate ends the process with 0 after this method; the run's
  // own code is the truth about how it ended.
  exit(exitCode);
}

- (void)applicationDidBecomeActive:(NSNotification*)notification {
  (void)notification;
  Tessaril::Sound::InstallerResumeSounds(false);
}

- (void)applicationDidUnhide:(NSNotification*)notification {
  (void)notification;
  Tessaril::Sound::InstallerResumeSounds(false);
}

- (void)windowDidDeminiaturize:(NSNotification*)notification {
  (void)notification;
  Tessaril::Sound::InstallerResumeSounds(false);
}

- (void)applicationDidResignActive:(NSNotification*)notification {
  (void)notification;
  Tessaril::Sound::InstallerPauseSounds();
}

- (void)applicationDidHide:(NSNotification*)notification {
  (void)notification;
  Tessaril::Sound::InstallerPauseSounds();
}

- (void)windowDidMiniaturize:(NSNotification*)notification {
  (void)notification;
  Tessaril::Sound::InstallerPauseSounds();
}

- (BOOL)windowShouldClose:(id)sender {
  if (sender != _window) return [self windowShouldCloseSheet:sender];
  ProgramCloseRequested();
  return NO;
}

- (void)closeMainWindow:(id)sender {
  (void)sender;
  ProgramCloseRequested();
}

- (void)quitSequence {
  ProgramCloseRequested();
}

- (void)quit:(id)sender {
  (void)sender;
  [NSApp terminate:self];
}

- (void)terminateProgram:(id)sender {
  (void)sender;
  [NSApp terminate:self];
}

- (void)miniaturizeWindow {
  [_window miniaturize:nil];
}

// While an install runs the menus' items wait, but for Quit and Close,
// which ask whether to stop it.
- (BOOL)validateMenuItem:(NSMenuItem*)item {
  if (!GetInstallerEngine().IsBusy()) return YES;
  return item == menuQuit || item == menuClose;
}

- (void)localizeMenus {
  struct Title {
    NSMenuItem* item;
    const char* key;
  };
  const Title titles[] = {
      {menuCut, "{Mac_MenuCut}"},
      {menuCopy, "{Mac_MenuCopy}"},
      {menuClose, "{Mac_MenuClose}"},
      {menuHide, "{Mac_MenuHideInstaller}"},
      {menuHideOthers, "{Mac_MenuHideOthers}"},
      {menuMinimize, "{Mac_MenuMinimize}"},
      {menuPaste, "{Mac_MenuPaste}"},
      {menuQuit, "{Mac_MenuQuitInstaller}"},
      {menuRedo, "{Mac_MenuRedo}"},
      {menuSelectAll, "{Mac_MenuSelectAll}"},
      {menuShowAll, "{Mac_MenuShowAll}"},
      {menuAbout, "{Mac_MenuAboutInstaller}"},
      {menuBringAllToFront, "{Mac_MenuBringAllToFront}"},
      {menuUndo, "{Mac_MenuUndo}"},
      {menuDelete, "{Mac_MenuDelete}"},
  };
  // A key the localisation lacks keeps the built title.
  const InstallerLocalization& texts = GetInstallerLocalization();
  for (const Title& title : titles) {
    const ByteString key(title.key + 1, std::strlen(title.key) - 2);
    if (title.item && texts.IsDefined(key)) [title.item setTitle:InstallerFormatLocalizedNSString(title.key)];
  }
  if (texts.IsDefined("Mac_MenuEdit")) [menuEdit setTitle:InstallerFormatLocalizedNSString("{Mac_MenuEdit}")];
  if (texts.IsDefined("Mac_MenuWindow")) [menuWindow setTitle:InstallerFormatLocalizedNSString("{Mac_MenuWindow}")];
}

@end

// ---------------------------------------------------------------------------
// Text helpers

ByteString InstallerFormatLocalized(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ByteString result = FormatLocalizedV(format, arguments);
  va_end(arguments);
  return result;
}

NSString* InstallerFormatLocalizedNSString(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const ByteString result = FormatLocalizedV(format, arguments);
  va_end(arguments);
  return InstallerNSString(result.c_str());
}

ByteString InstallerFormat(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ByteString result = FormatStringV(format ? format : "", arguments);
  va_end(arguments);
  return result;
}

NSString* InstallerNSString(const char* text) {
  NSString* string = text ? [NSString stringWithUTF8String:text] : nil;
  return string ? string : @"";
}
