// The macOS application's front end (Controller/FrontEnd.h): the thread
// trampolines over performSelectorOnMainThread: with the call packed by
// value, quitting, the sheets' entry points, the discs and the fonts. The
// single-instance check is Installer.mm's.
#import "Installer.h"

#include <mutex>

#import "DiscSheet.h"
#import "InstallerView.h"
#include "MacOSFont.h"
#include "Controller/FrontEnd.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "PlatformServices.h"

namespace {

/// The modes in which the main thread serves workers' calls: also under a
/// sheet's modal loop and while a control tracks the mouse.
NSArray* CallModes() {
  return [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode, nil];
}

NSData* PackCall(InstallerThreadFunction function, void* argument) {
  const MainThreadCallRecord record{function, argument};
  return [[NSData alloc] initWithBytes:&record length:sizeof record];
}

}  // namespace

@implementation Installer (Trampolines)

- (void)beginThread:(NSData*)data {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  MainThreadCallRecord record{};
  [data getBytes:&record length:sizeof record];
  record.function(record.argument);
  [pool release];
}

- (void)doCallback:(NSData*)data {
  MainThreadCallRecord record{};
  [data getBytes:&record length:sizeof record];
  [data release];  // the call's record is this call's to free
  record.function(record.argument);
  InstallerView* view = InstallerGetView();
  if (view) [view flushDirtyRects];
}

@end

namespace {

class MacFrontEnd final : public FrontEnd {
 public:
  void RunOnUIThread(InstallerThreadFunction function, void* argument, bool wait) override {
    if (!function) return;
    Installer* installer = [Installer sharedInstaller];
    if (!installer) return;
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSData* call = PackCall(function, argument);
    [installer performSelectorOnMainThread:@selector(doCallback:) withObject:call waitUntilDone:wait ? YES : NO
                                     modes:CallModes()];
    [pool release];
  }
  // The page view's 60 Hz timer looks at the waiting progress.
  bool HasTick() override { return true; }

  void BeginThread(InstallerThreadFunction function, void* argument) override {
    if (!function) return;
    Installer* installer = [Installer sharedInstaller];
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSData* call = PackCall(function, argument);
    // The thread retains its target and argument for its life.
    [NSThread detachNewThreadSelector:@selector(beginThread:) toTarget:installer withObject:call];
    [call release];
    [pool release];
  }

  void Quit() override {
    Installer* installer = [Installer sharedInstaller];
    if (installer)
      [installer performSelectorOnMainThread:@selector(quitSequence) withObject:nil waitUntilDone:NO
                                       modes:CallModes()];
  }

  bool CheckSingleInstance() override { return InstallerCheckSingleInstance(); }

  // The window was built with the controller (awakeFromNib).
  void ShowMainWindow() override { [[Installer sharedInstaller] showMainWindow]; }
  void StartSound() override { [[Installer sharedInstaller] startSound]; }
  // No replacement installer is armed on macOS (SwitchToReplacementInstaller).
  void EndMessageLoop() override { [NSApp terminate:nil]; }
  void RefuseQuit() override {
    NSLog(@"Quit refused: the installer is busy");
    NSBeep();
  }
  void PumpEvents() override {
    [[NSRunLoop currentRunLoop] runMode:NSDefaultRunLoopMode beforeDate:[NSDate dateWithTimeIntervalSinceNow:0.01]];
  }

  // The Dock's request and the completion notice come only while another
  // application is active.
  void ShowCompletionNotice(const char* title, const char* text) override { InstallerPostNotification(title, text); }

  // The pages' texts through AppKit: the font file activated for this process.
  Font* LoadPageFont(const ByteString& path) override { return MacOSFont::Load(path); }

  void ShowTextSheet(const char* file, const char*, const char* firstButton, const char* secondButton,
                     TextSheetCallback callback, bool scrollToEnd) override {
    Installer* installer = [Installer sharedInstaller];
    if (!installer) {
      if (callback) callback(0);
      return;
    }
    const ByteString path = ReplaceChar(file ? file : "", '\\', '/');
    const ByteString first = InstallerStripAccelerator(LocalizedFormat(firstButton ? firstButton : "").c_str());
    const ByteString second = InstallerStripAccelerator(LocalizedFormat(secondButton ? secondButton : "").c_str());
    [installer doRtfSheet:path.c_str() button1:first.c_str() button2:second.c_str() callback:callback
              scrollToEnd:scrollToEnd ? YES : NO];
  }

  void ShowPathSheet(const char* initialPath, const char* productName, const char* appendFolder, const char*,
                     uint64_t requiredSpace, bool, int32_t folderRule, PathSheetCallback callback) override {
    Installer* installer = [Installer sharedInstaller];
    if (!installer) {
      if (callback) (void)callback(nullptr, nullptr, true);
      return;
    }
    const ByteString path = ReplaceChar(initialPath ? initialPath : "", '\\', '/');
    const ByteString append = ReplaceChar(appendFolder ? appendFolder : "", '\\', '/');
    [installer doPathSheet:path.c_str() forProduct:productName appendingToPath:append.c_str()
        withInstallationSize:requiredSpace folderRequirement:folderRule callback:callback];
  }

  int32_t ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                         const char* secondButton) override {
    (void)title;  // the sheet's title is the product's
    Installer* installer = [Installer sharedInstaller];
    if (!installer) return 1;
    // The labels as the user reads them; the caller's texts stay its own.
    const ByteString first = LocalizedFormat(firstButton ? firstButton : "{OK}");
    const ByteString second = secondButton && secondButton[0] ? LocalizedFormat(secondButton) : ByteString();
    const ErrorSheetRecord record{&statuses, "", first.c_str(), second.empty() ? nullptr : second.c_str()};
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSData* data = [NSData dataWithBytes:&record length:sizeof record];
    [installer performSelectorOnMainThread:@selector(doErrorSheet:) withObject:data waitUntilDone:YES
                                     modes:CallModes()];
    [installer blockUntilErrorSheetCompletes];
    [pool release];
    return [installer getErrorResult];
  }

  void CancelErrorSheet() override {
    Installer* installer = [Installer sharedInstaller];
    if (installer)
      [installer performSelectorOnMainThread:@selector(cancelErrorDialog) withObject:nil waitUntilDone:YES
                                       modes:CallModes()];
  }

  // The insert-disc sheet on the main thread; the caller waits for its answer
  // ("" when the user cancelled). A web install has no discs to ask for.
  // Workers ask one at a time: a second one waits for the first sheet's end,
  // then finds its disc already there or asks for it in a sheet of its own.
  ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* displayName) override {
    Installer* installer = [Installer sharedInstaller];
    if (!installer || GetInstallerProductData().IsDefined("Web_Install")) return ByteString();
    static std::mutex requests;
    std::unique_lock<std::mutex> turn(requests, std::defer_lock);
    if (![NSThread isMainThread]) {
      turn.lock();
      const ByteString present = FindDisc(volumeLabel, checkFile);
      if (!present.empty()) return present;
    }
    const DiscRequestRecord record{volumeLabel ? volumeLabel : "", checkFile ? checkFile : "",
                                   displayName ? displayName : ""};
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    NSData* data = [NSData dataWithBytes:&record length:sizeof record];
    [installer performSelectorOnMainThread:@selector(doCDRequestDialog:) withObject:data waitUntilDone:YES
                                     modes:CallModes()];
    [pool release];
    return [installer blockUntilCDRequestCompletesAndGetResponse];
  }

  void OpenProgressSheet(const ByteString& page) override { [[Installer sharedInstaller] progressSheetShow:page.c_str()]; }
  void SetProgressSheetValue(float value) override {
    [[Installer sharedInstaller] progressSheetUpdateBar:value currentPatchApplying:nullptr];
  }
  void SetProgressSheetMessage(const ByteString& message) override {
    [[Installer sharedInstaller] progressSheetSetMessage:message.c_str()];
  }
  void DisableProgressSheetStop() override { [[Installer sharedInstaller] progressSheetDisableStop]; }
  void CloseProgressSheet() override { [[Installer sharedInstaller] progressSheetClose]; }
};

}  // namespace

FrontEnd& GetMacFrontEnd() {
  static MacFrontEnd* const frontEnd = new MacFrontEnd;
  return *frontEnd;
}

