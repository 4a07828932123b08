// The recording bridge's bodies (see RecordingBridge.h).
#include "RecordingBridge.h"

#include <algorithm>

namespace TestSupport {

RecordingBridge& RecordingBridge::Get() {
  static RecordingBridge bridge;
  return bridge;
}

void RecordingBridge::Reset() { *this = RecordingBridge(); }

std::vector<std::string> RecordingBridge::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
  return found;
}

bool RecordingBridge::Called(const std::string& call) const {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

void RecordingBridge::RunKeptThreads() {
  std::vector<Thread> threads;
  threads.swap(keptThreads);
  for (const Thread& thread : threads) thread.function(thread.argument);
}

}  // namespace TestSupport

namespace {

TestSupport::RecordingBridge& Bridge() { return TestSupport::RecordingBridge::Get(); }
void Record(const char* name, const char* text = nullptr) {
  std::string call = name;
  if (text) call += std::string(": ") + text;
  Bridge().calls.push_back(call);
}

}  // namespace

void InstallerRunOnMainThread(InstallerThreadFunction function, void* argument, bool wait) {
  Record("InstallerRunOnMainThread", wait ? "wait" : "post");
  if (function) function(argument);
}

void InstallerBeginThread(InstallerThreadFunction function, void* argument) {
  Record("InstallerBeginThread");
  if (!function) return;
  if (Bridge().runThreadsAtOnce) {
    function(argument);
  } else {
    Bridge().keptThreads.push_back({function, argument});
  }
}

bool InstallerQuit() {
  Record("InstallerQuit");
  return true;
}

bool CheckSingleInstance() {
  Record("CheckSingleInstance");
  return Bridge().otherInstance;
}

bool UpdateWindowsDefender(bool restoring) {
  Record("UpdateWindowsDefender", restoring ? "restore" : "start");
  return Bridge().defenderPresent;
}

void InstallerPromptForRestart(const char* text) { Record("InstallerPromptForRestart", text); }
void InstallerShowCompletionNotice(const char* title, const char* text) {
  Record("InstallerShowCompletionNotice", (std::string(title) + "|" + text).c_str());
}

void InstallerShowTextSheet(const char* file, const char*, const char*, const char*, TextSheetCallback callback,
                            bool) {
  Record("InstallerShowTextSheet", file);
  if (callback) callback(Bridge().textSheetButton);
}

void InstallerShowPathSheet(const char* initialPath, const char*, const char*, const char*, uint64_t, bool,
                            int32_t rule, PathSheetCallback callback) {
  Record("InstallerShowPathSheet", std::to_string(rule).c_str());
  if (callback) (void)callback(Bridge().pathAnswerGiven ? Bridge().pathAnswer : initialPath, nullptr, true);
}

void InstallerActivateProgressSheet() { Record("InstallerActivateProgressSheet"); }
void InstallerDisableProgressSheetStop() { Record("InstallerDisableProgressSheetStop"); }

InstallerStatus InstallerLoadPage(const char* page) {
  Record("InstallerLoadPage", page);
  return Bridge().pageResult;
}

void InstallerReleasePageRequests() { Record("InstallerReleasePageRequests"); }
void InstallerStopSlideshowPicture() { Record("InstallerStopSlideshowPicture"); }
void InstallerClearPage() { Record("InstallerClearPage"); }
void InstallerEndPageCommand() { Record("InstallerEndPageCommand"); }
void InstallerPauseSounds() { Record("InstallerPauseSounds"); }
void InstallerShutdownSound() { Record("InstallerShutdownSound"); }
