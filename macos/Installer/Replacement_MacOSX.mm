// MacInstaller's part of the replacement installer (the rules are the
// controller's, Controller/Replacement.h): "Installer.app", the bundles'
// versions and identifiers from their Info.plist, the single-instance name
// on the default connection, the command line, and the launch at the quit
// from a thread of its own, which the termination waits for.
#import <Foundation/Foundation.h>

#include "Controller/Replacement.h"
#include "Installer.h"
#include "Tessaril/Process.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Thread.h"

namespace {

/// This program's bundle folder; "" when it has none.
ByteString OwnBundle() {
  char bundle[1024];
  if (!Tessaril::System::GetExecutableDirectory(bundle, sizeof bundle)) return ByteString();
  return bundle;
}

/// The CFBundleIdentifier of the bundle at the path; "" without one.
ByteString BundleIdentifier(const ByteString& bundle) {
  if (bundle.empty()) return ByteString();
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* plist = [NSString stringWithFormat:@"%s/Contents/Info.plist", bundle.c_str()];
  NSDictionary* info = [NSDictionary dictionaryWithContentsOfFile:plist];
  id identifier = [info objectForKey:@"CFBundleIdentifier"];
  ByteString text;
  if ([identifier isKindOfClass:[NSString class]]) text = [identifier UTF8String];
  [pool release];
  return text;
}

class MacReplacementPlatform final : public ReplacementPlatform {
 public:
  const char* InstallerFileName() override { return "Installer.app"; }
  size_t PathLimit() override { return 1023; }

  Version::ComponentVersion RunningVersion() override {
    Version::ComponentVersion version;  // all parts -1 unless read
    const ByteString bundle = OwnBundle();
    if (!bundle.empty()) (void)Version::ReadFileVersion(bundle.c_str(), &version);
    return version;
  }

  ByteString ProductNameOf(const ByteString& path) override { return BundleIdentifier(path); }
  ByteString OwnProductName() override { return BundleIdentifier(OwnBundle()); }

  // The shell's launch check covers the bundle, what lies in it and the
  // folders above it; nothing more to look at here.
  ByteString FindWritableByOthersReason(const ByteString&) override { return ByteString(); }

  void GiveUpSingleInstance() override { InstallerGiveUpSingleInstance(); }

  ByteStringList CommandLineArguments() override {
    const Tessaril::Process::CommandLine& line = Tessaril::Process::GetCommandLine();
    ByteStringList words;
    for (size_t i = 0; i < line.Count(); ++i) words.push_back(line.Get(i));
    return words;
  }
};

Tessaril::Thread::ThreadRecord* gLaunch = nullptr;

int32_t LaunchThread(void*) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  (void)LaunchReplacementInstaller();  // a failure is logged
  [pool release];
  return 0;
}

}  // namespace

ReplacementPlatform& GetMacReplacementPlatform() {
  static MacReplacementPlatform platform;
  return platform;
}

void StartReplacementLaunch() {
  if (!IsReplacementArmed() || gLaunch) return;
  if (!Tessaril::Thread::Create(&LaunchThread, nullptr, &gLaunch, "Replacement launch", 0, 0)) {
    gLaunch = nullptr;
    (void)LaunchReplacementInstaller();  // no thread: started here instead
  }
}

void FinishReplacementLaunch() {
  if (!gLaunch) return;
  (void)Tessaril::Thread::Join(gLaunch);
  (void)Tessaril::Thread::Release(gLaunch);
  gLaunch = nullptr;
}
