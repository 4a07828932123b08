// The headless controller's answers to the front-end bridge: no windows, no
// pages and no sounds. The calling thread stands in for the UI thread, the
// sheets take their first (affirmative) answer as an unattended run would,
// and the folder chooser keeps the folder it was opened with.
#include <new>

#include "Controller/FrontEndBridge.h"
#include "Tessaril/Thread.h"

namespace {

struct ThreadStart {
  InstallerThreadFunction function;
  void* argument;
};

int32_t RunThread(void* argument) {
  ThreadStart* start = static_cast<ThreadStart*>(argument);
  start->function(start->argument);
  delete start;
  return 0;
}

}  // namespace

void InstallerRunOnMainThread(InstallerThreadFunction function, void* argument, bool) {
  if (function) function(argument);
}

void InstallerBeginThread(InstallerThreadFunction function, void* argument) {
  if (!function) return;
  ThreadStart* start = new (std::nothrow) ThreadStart{function, argument};
  if (start && !Tessaril::Thread::StartDetached(&RunThread, start, "Controller")) delete start;
}

bool InstallerQuit() { return true; }
bool CheckSingleInstance() { return false; }
bool UpdateWindowsDefender(bool) { return false; }
void InstallerPromptForRestart(const char*) {}

void InstallerShowTextSheet(const char*, const char*, const char*, const char*, TextSheetCallback callback, bool) {
  if (callback) callback(1);
}

void InstallerShowPathSheet(const char* initialPath, const char*, const char*, const char*, uint64_t, bool, int32_t,
                            PathSheetCallback callback) {
  if (callback) (void)callback(initialPath, nullptr, true);
}

void InstallerActivateProgressSheet() {}
void InstallerDisableProgressSheetStop() {}
InstallerStatus InstallerLoadPage(const char*) { return InstallerStatus(); }
void InstallerReleasePageRequests() {}
void InstallerStopSlideshowPicture() {}
void InstallerClearPage() {}
void InstallerEndPageCommand() {}
void InstallerPauseSounds() {}
void InstallerShutdownSound() {}
