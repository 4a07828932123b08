// The insert-disc sheet (see DiscSheet.h). The sheet's lock is held by the
// main thread while the sheet is open, so that the worker that asked can
// wait on it; the timer runs only in the sheet's modal loop.
#import "DiscSheet.h"

#include <set>
#include <string>
#include <vector>

#import "CustomWindow.h"
#include "Compat/Volumes.h"
#include "Engine/ControllerServices.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "MacOS/Volumes.h"
#include "SheetTexts.h"
#include "Tessaril/File.h"

namespace {

struct DiscSheetState {
  SheetPanel* panel = nil;
  NSTextField* prompt = nil;
  NSButton* cancel = nil;
  NSTimer* timer = nil;
  NSRecursiveLock* lock = nil;
  BOOL shown = NO;
  ByteString label;
  ByteString file;  // '/' form
  ByteString found;
  std::set<std::string> ejected;  // mount points ejected during this request
};
DiscSheetState gDisc;

struct MountedVolume {
  int16_t reference;
  ByteString name;
};

bool CollectVolume(int16_t volume, const char* name, void* user) {
  static_cast<std::vector<MountedVolume>*>(user)->push_back(MountedVolume{volume, ByteString(name ? name : "")});
  return false;
}

// The labels that mark a disc of this product: the one asked for and the
// installer data's disc ("title:label:file").
std::vector<ByteString> ProductDiscLabels() {
  std::vector<ByteString> labels{gDisc.label};
  if (GetSymbols().IsDefined("Win32_InstallerData"))
    labels.push_back(GetDelimitedField(GetSymbols().Expand("{Win32_InstallerData}"), ':', 1));
  return labels;
}

// Paths whose volume must stay: the running application, the bootstrap's
// folder and the install folder.
std::vector<ByteString> KeptPaths() {
  std::vector<ByteString> kept;
  NSString* bundle = [[NSBundle mainBundle] bundlePath];
  if (bundle) kept.push_back([bundle fileSystemRepresentation]);
  const char* bootstrap = GetBootstrapPath();
  if (bootstrap && bootstrap[0]) kept.push_back(ReplaceChar(bootstrap, '\\', '/'));
  const ByteString install = GetProductInstallFolder();
  if (!install.empty()) kept.push_back(ReplaceChar(install, '\\', '/'));
  return kept;
}

void BuildPanel(id controller) {
  if (gDisc.panel) return;
  gDisc.lock = [[NSRecursiveLock alloc] init];
  gDisc.panel = [[SheetPanel alloc] initWithContentRect:NSMakeRect(0, 0, 420, 120)
                                              styleMask:NSTitledWindowMask
                                                backing:NSBackingStoreBuffered
                                                  defer:NO];
  [gDisc.panel setReleasedWhenClosed:NO];
  [gDisc.panel setDelegate:controller];
  NSView* content = [gDisc.panel contentView];
  gDisc.prompt = [[NSTextField alloc] initWithFrame:NSMakeRect(20, 56, 380, 48)];
  [gDisc.prompt setEditable:NO];
  [gDisc.prompt setSelectable:NO];
  [gDisc.prompt setBezeled:NO];
  [gDisc.prompt setDrawsBackground:NO];
  [content addSubview:gDisc.prompt];
  [gDisc.prompt release];
  gDisc.cancel = [[NSButton alloc] initWithFrame:NSMakeRect(273, 12, 127, 32)];
  [gDisc.cancel setBezelStyle:NSRoundedBezelStyle];
  [gDisc.cancel setTarget:controller];
  [gDisc.cancel setAction:@selector(clickedCDRequestDialogCancel:)];
  [gDisc.cancel setKeyEquivalent:@"\33"];
  [content addSubview:gDisc.cancel];
  [gDisc.cancel release];
}

}  // namespace

@implementation Installer (DiscSheet)

- (void)doCDRequestDialog:(NSData*)data {
  DiscRequestRecord record{};
  [data getBytes:&record length:sizeof record];
  BuildPanel(self);
  // The bridge lets one worker ask at a time; a request the main thread
  // makes while the sheet is open gets no disc.
  gDisc.found.clear();
  if (gDisc.shown) return;
  [gDisc.lock lock];
  gDisc.shown = YES;
  gDisc.label = record.volumeLabel ? record.volumeLabel : "";
  gDisc.file = ReplaceChar(record.checkFile ? record.checkFile : "", '\\', '/');
  while (!gDisc.file.empty() && gDisc.file[0] == '/') gDisc.file.erase(0, 1);
  gDisc.ejected.clear();
  const char* name = record.displayName ? record.displayName : "";
  [gDisc.prompt setStringValue:GetInstallerLocalization().IsDefined("PleaseInsertUSB%s")
                                   ? InstallerFormatLocalizedNSString("{PleaseInsertUSB%s}", name)
                                   : InstallerFormatLocalizedNSString("{PleaseInsertCD%s}", name)];
  [gDisc.cancel setTitle:InstallerNSString(InstallerStripAccelerator(LocalizedFormat("{Cancel}").c_str()).c_str())];
  [gDisc.panel setTitle:InstallerFormatLocalizedNSString("{Installer}")];
  gDisc.timer = [[NSTimer timerWithTimeInterval:0.5
                                         target:self
                                       selector:@selector(checkForRequestedCD:)
                                       userInfo:data
                                        repeats:YES] retain];
  [[NSRunLoop currentRunLoop] addTimer:gDisc.timer forMode:NSModalPanelRunLoopMode];
  [self beginSheet:gDisc.panel withParentWindow:_window modal:YES];
}

- (void)checkForRequestedCD:(NSTimer*)timer {
  (void)timer;
  if (!gDisc.shown) return;
  std::vector<MountedVolume> mounted;
  (void)InstallerEnumerateEjectableVolumes(CollectVolume, &mounted);
  std::vector<DiscVolume> volumes;
  for (const MountedVolume& volume : mounted) {
    const ByteString root = InstallerGetVolumePath(volume.reference);
    const bool holds = !root.empty() && (gDisc.file.empty() || Tessaril::File::GetPathKind((root + gDisc.file).c_str()) !=
                                                                   Tessaril::File::kPathMissing);
    volumes.push_back(DiscVolume{volume.name, root, holds});
  }
  const DiscChoice choice = InstallerChooseDiscs(volumes, gDisc.label, ProductDiscLabels(), KeptPaths());
  if (choice.found >= 0) {
    gDisc.found = AppendCharIfMissing(ToWindowsPath(volumes[size_t(choice.found)].mountPoint), '\\');
    [self closeCDRequestDialog];
    return;
  }
  // A wrong disc of this product leaves the drive, once: the stand-in of
  // other systems never takes it away, and a refused eject is not pressed.
  for (size_t index : choice.eject) {
    const std::string point = volumes[index].mountPoint.c_str();
    if (!gDisc.ejected.insert(point).second) continue;
    pid_t dissenter = 0;
    (void)FSEjectVolumeSync(mounted[index].reference, 0, &dissenter);
  }
}

- (void)closeCDRequestDialog {
  if (!gDisc.shown) return;
  gDisc.shown = NO;
  [gDisc.timer invalidate];
  [gDisc.timer release];
  gDisc.timer = nil;
  [NSApp abortModal];
  // The modal loop looks at its state only when an event comes; a timer's
  // closing brings none.
  [NSApp postEvent:[NSEvent otherEventWithType:NSApplicationDefined
                                      location:NSZeroPoint
                                 modifierFlags:0
                                     timestamp:0
                                  windowNumber:0
                                       context:nil
                                       subtype:0
                                         data1:0
                                         data2:0]
           atStart:NO];
  [self endSheet:gDisc.panel];
  [gDisc.lock unlock];
}

- (void)clickedCDRequestDialogCancel:(id)sender {
  (void)sender;
  gDisc.found.clear();
  [self closeCDRequestDialog];
}

- (ByteString)blockUntilCDRequestCompletesAndGetResponse {
  if (!gDisc.lock) return ByteString();
  [gDisc.lock lock];
  const ByteString found = gDisc.found;
  [gDisc.lock unlock];
  return found;
}

@end
