// The macOS application's bodies of the front-end bridge
// (Controller/FrontEndBridge.h) and of the user-interface calls the engine
// makes (Engine/ControllerServices.h): the thread trampolines over
// performSelectorOnMainThread: with the call packed by value, quitting, the
// sheets' entry points, the discs, the progress posts and the page
// runtime's entries. The single-instance check is Installer.mm's.
#import "Installer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#import "DiscSheet.h"
#import "InstallerView.h"
#include "MacOSFont.h"
#include "Controller/InstallerEngine.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "MacOS/Volumes.h"
#include "Pages/PageFont.h"
#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "PlatformServices.h"
#include "Shell/ShellServices.h"
#include "Sound/InstallerSound.h"
#include "Tessaril/Lock.h"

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

// ---------------------------------------------------------------------------
// Threads

void InstallerRunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) {
  if (!function) return;
  Installer* installer = [Installer sharedInstaller];
  if (!installer) return;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSData* call = PackCall(function, argument);
  [installer performSelectorOnMainThread:@selector(doCallback:) withObject:call waitUntilDone:wait ? YES : NO
                                   modes:CallModes()];
  [pool release];
}

void InstallerBeginThread(InstallerThreadFunction function, void* argument) {
  if (!function) return;
  Installer* installer = [Installer sharedInstaller];
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSData* call = PackCall(function, argument);
  // The thread retains its target and argument for its life.
  [NSThread detachNewThreadSelector:@selector(beginThread:) toTarget:installer withObject:call];
  [call release];
  [pool release];
}

// ---------------------------------------------------------------------------
// The program

bool InstallerQuit() {
  Installer* installer = [Installer sharedInstaller];
  if (installer) [installer performSelectorOnMainThread:@selector(quitSequence) withObject:nil waitUntilDone:NO
                                                  modes:CallModes()];
  return true;
}

// No Windows Defender on macOS.
bool UpdateWindowsDefender(bool) { return false; }

// Nothing restarts on macOS.
void InstallerPromptForRestart(const char*) {}

// The Dock's request and the completion notice come only while another
// application is active.
void InstallerShowCompletionNotice(const char* title, const char* text) { InstallerPostNotification(title, text); }

void InstallerMinimizeWindow() { [[Installer sharedInstaller] miniaturizeWindow]; }

// ---------------------------------------------------------------------------
// Sheets

void InstallerShowTextSheet(const char* file, const char*, const char* firstButton, const char* secondButton,
                            TextSheetCallback callback, bool scrollToEnd) {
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

void InstallerShowPathSheet(const char* initialPath, const char* productName, const char* appendFolder,
                            const char*, uint64_t requiredSpace, bool, int32_t folderRule,
                            PathSheetCallback callback) {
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

namespace {

/// The page of the HTML progress sheet. The engine's install names none, so
/// its sheet is the plain one; TESSARIL_PROGRESS_PAGE names a page for the
/// window tests.
const char* ProgressPage() {
  const char* page = std::getenv("TESSARIL_PROGRESS_PAGE");
  return page ? page : "";
}

}  // namespace

void InstallerActivateProgressSheet() { [[Installer sharedInstaller] progressSheetShow:ProgressPage()]; }
void InstallerDisableProgressSheetStop() { [[Installer sharedInstaller] progressSheetDisableStop]; }

int32_t InstallerShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                const char* secondButton) {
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

void InstallerCancelErrorSheet() {
  Installer* installer = [Installer sharedInstaller];
  if (installer) [installer performSelectorOnMainThread:@selector(cancelErrorDialog) withObject:nil waitUntilDone:YES
                                                  modes:CallModes()];
}

int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                     const char* secondButton, bool) {
  return InstallerShowErrorSheet(StatusList(1, status), title, firstButton, secondButton);
}

// ---------------------------------------------------------------------------
// Discs

bool GetDriveTypeOfPath(const char* path) {
  return path && InstallerIsOnEjectableMedia(ReplaceChar(path, '\\', '/').c_str());
}

ByteString InstallerFindDisc(const char* volumeLabel, const char* checkFile) {
  return FindEjectableVolumeWithFile(volumeLabel ? volumeLabel : "", checkFile ? checkFile : "");
}

// The insert-disc sheet on the main thread; the caller waits for its answer
// ("" when the user cancelled). A web install has no discs to ask for.
// Workers ask one at a time: a second one waits for the first sheet's end,
// then finds its disc already there or asks for it in a sheet of its own.
ByteString InstallerRequestDisc(const char* volumeLabel, const char* checkFile, const char* displayName) {
  Installer* installer = [Installer sharedInstaller];
  if (!installer || GetInstallerProductData().IsDefined("Web_Install")) return ByteString();
  static std::mutex requests;
  std::unique_lock<std::mutex> turn(requests, std::defer_lock);
  if (![NSThread isMainThread]) {
    turn.lock();
    const ByteString present = InstallerFindDisc(volumeLabel, checkFile);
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

// ---------------------------------------------------------------------------
// Language, pictures, fonts, progress and sounds

ByteString InstallerGetLanguageName() { return GetSystemLanguageName(); }
Image* DecodePageImage(const ByteString& name) { return Pages::DecodePageImageFile(name); }
// The pages' texts through AppKit: the font file activated for this process.
Font* LoadPageFont(const ByteString& path) { return MacOSFont::Load(path); }

namespace {

struct ProgressPost {
  float value;
  ByteString text;
};

void ApplyProgress(void* argument) {
  ProgressPost* post = static_cast<ProgressPost*>(argument);
  Pages::GetPageManager().SetProgress(post->value, 0);
  [[Installer sharedInstaller] progressSheetUpdateBar:post->value
                                 currentPatchApplying:post->text.empty() ? nullptr : post->text.c_str()];
  delete post;
}

void ApplyProgressText(void* argument) {
  ProgressPost* post = static_cast<ProgressPost*>(argument);
  [[Installer sharedInstaller] progressSheetSetMessage:post->text.c_str()];
  delete post;
}

}  // namespace

void PostProgressValue(float value, int32_t, const char* text) {
  ProgressPost* post = new (std::nothrow) ProgressPost{value, ByteString()};
  if (!post) return;
  (void)text;  // the patch being applied is not named by this engine's posts
  if (![Installer sharedInstaller]) {
    delete post;
    return;
  }
  InstallerRunOnMainThread(&ApplyProgress, post, false);
}

namespace {

/// A test's gate in the middle of the copying: with TESSARIL_INSTALL_GATE
/// naming a path, the first file's progress text makes "PATH.reached" and
/// holds its job until "PATH.open" exists, so that a test can look at the
/// installing page while the install is surely running. Nothing when the
/// variable is unset.
void PassInstallGate(const char* format) {
  static std::atomic<bool> passed{false};
  if (!format || std::strcmp(format, "{Installing%s}") != 0 || passed.exchange(true)) return;
  const char* path = std::getenv("TESSARIL_INSTALL_GATE");
  if (!path || !path[0]) return;
  const std::string reached = std::string(path) + ".reached";
  const std::string open = std::string(path) + ".open";
  if (FILE* mark = std::fopen(reached.c_str(), "w")) std::fclose(mark);
  struct stat info;
  while (stat(open.c_str(), &info) != 0) usleep(20000);
}

}  // namespace

void PostProgressStatus(const char* text, const char* format, bool) {
  ProgressPost* post = new (std::nothrow) ProgressPost{0, ByteString(text ? text : "")};
  if (!post) return;
  if (![Installer sharedInstaller]) {
    delete post;
    return;
  }
  InstallerRunOnMainThread(&ApplyProgressText, post, false);
  PassInstallGate(format);
}

// The Sound Manager has no focus rule: the play-global flag changes nothing.
void InstallerPlaySound(const char* name, bool playGlobal, int32_t volume) {
  Pages::PlayInstallerSound(name, playGlobal, volume);
}
void InstallerPauseSounds() { Tessaril::Sound::InstallerPauseSounds(); }
void InstallerShutdownSound() { Tessaril::Sound::InstallerShutdownSound(); }

// ---------------------------------------------------------------------------
// The page runtime

// A page after the install (the completion page) replaces the progress sheet.
InstallerStatus InstallerLoadPage(const char* page) {
  if (!GetInstallerEngine().IsInstalling()) [[Installer sharedInstaller] progressSheetClose];
  return Pages::LoadPage(page ? page : "");
}
void InstallerReleasePageRequests() { (void)Pages::GetPageManager().ProcessPageRequests(true); }
void InstallerStopSlideshowPicture() {}
void InstallerClearPage() { Pages::GetPageManager().ClearPage(); }
// The folder and licence widgets' command ends once their sheet has
// answered: the page takes clicks again.
void InstallerEndPageCommand() { Pages::GetPageManager().EndDialogCommand(); }
