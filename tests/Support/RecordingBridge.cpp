// The recording front end and page runtime (see RecordingBridge.h).
#include "RecordingBridge.h"

#include <algorithm>

#include "Controller/PageRuntime.h"
#include "Headless/HeadlessController.h"

namespace TestSupport {

// Records front-end and page-runtime calls in one shared bridge and answers them from values the
// test has set there. Two recorder classes, installed during static initialization, turn most
// calls into text entries in one ordered list, while progress values and messages go to lists of
// their own. Callbacks and UI-thread functions run before the recording call returns, so whatever
// they trigger is recorded after it. Background threads run the same way, or wait in the bridge
// until the test starts them.
RecordingBridge& RecordingBridge::Get() {
  static RecordingBridge bridge;
  return bridge;
}

// Assigning a fresh object also drops kept threads without running them, and turns
// runThreadsAtOnce back on.
void RecordingBridge::Reset() { *this = RecordingBridge(); }

// An empty prefix matches every call; a call shorter than the prefix never matches.
std::vector<std::string> RecordingBridge::CallsStartingWith(const std::string& prefix) const {
  std::vector<std::string> found;
  for (const std::string& call : calls)
    if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(call);
  return found;
}

// Compares the whole entry, text included: after a waiting RunOnUIThread,
// "InstallerRunOnMainThread: wait" is found but "InstallerRunOnMainThread" alone is not.
bool RecordingBridge::Called(const std::string& call) const {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

void RecordingBridge::RunKeptThreads() {
  std::vector<Thread> threads;
  // Emptying the list first lets a running thread begin another: the new one is kept for the next
  // RunKeptThreads call and cannot invalidate this loop.
  threads.swap(keptThreads);
  for (const Thread& thread : threads) thread.function(thread.argument);
}

}  // namespace TestSupport

namespace {

TestSupport::RecordingBridge& Bridge() { return TestSupport::RecordingBridge::Get(); }
void Record(const char* name, const char* text = nullptr) {
  std::string call = name;
  // Null text leaves the bare name, while an empty string still adds the separator, giving "Name:
  // ".
  if (text) call += std::string(": ") + text;
  Bridge().calls.push_back(call);
}

class RecordingFrontEnd final : public Headless::Answers {
 public:
  void RunOnUIThread(InstallerThreadFunction function, void* argument, bool wait) override {
    Record("InstallerRunOnMainThread", wait ? "wait" : "post");
    if (function) function(argument);
  }

  void BeginThread(InstallerThreadFunction function, void* argument) override {
    Record("InstallerBeginThread");
    // A null function is recorded but never kept, so RunKeptThreads can call its entries
    // unchecked.
    if (!function) return;
    if (Bridge().runThreadsAtOnce) {
      function(argument);
    } else {
      Bridge().keptThreads.push_back({function, argument});
    }
  }

  void Quit() override { Record("InstallerQuit"); }

  bool CheckSingleInstance() override {
    Record("CheckSingleInstance");
    return Bridge().otherInstance;
  }

  bool UpdateWindowsDefender(bool restoring) override {
    Record("UpdateWindowsDefender", restoring ? "restore" : "start");
    return Bridge().defenderPresent;
  }

  void PromptForRestart(const char* text) override { Record("InstallerPromptForRestart", text); }
  void ShowCompletionNotice(const char* title, const char* text) override {
    // The joined temporary lives until Record returns, and Record copies it.
    Record("InstallerShowCompletionNotice", (std::string(title) + "|" + text).c_str());
  }

  void ShowTextSheet(const char* file, const char*, const char*, const char*, TextSheetCallback callback,
                     bool) override {
    Record("InstallerShowTextSheet", file);
    if (callback) callback(Bridge().textSheetButton);
  }

  void ShowPathSheet(const char* initialPath, const char*, const char*, const char*, uint64_t, bool, int32_t rule,
                     PathSheetCallback callback) override {
    Record("InstallerShowPathSheet", std::to_string(rule).c_str());
    // Null is itself an answer (cancelled), so a separate flag tells whether the test set one.
    if (callback) (void)callback(Bridge().pathAnswerGiven ? Bridge().pathAnswer : initialPath, nullptr, true);
  }

  void OpenProgressSheet(const ByteString& page) override {
    Record("InstallerActivateProgressSheet", page.empty() ? nullptr : page.c_str());
  }
  // Kept outside calls, so its order relative to the recorded calls is not known.
  void SetProgressSheetValue(float value) override { Bridge().sheetValues.push_back(value); }
  void SetProgressSheetMessage(const ByteString& message) override { Bridge().sheetMessages.push_back(message.c_str()); }
  void DisableProgressSheetStop() override { Record("InstallerDisableProgressSheetStop"); }
  void CloseProgressSheet() override { Record("InstallerCloseProgressSheet"); }
};

class RecordingPageRuntime final : public PageRuntime {
 public:
  InstallerStatus LoadPage(const ByteString& page) override {
    Record("InstallerLoadPage", page.c_str());
    return Bridge().pageResult;
  }
  void ClearPage() override { Record("InstallerClearPage"); }
  void ReleasePageRequests() override { Record("InstallerReleasePageRequests"); }
  void EndPageCommand() override { Record("InstallerEndPageCommand"); }
  void StopSlideshowPicture() override { Record("InstallerStopSlideshowPicture"); }
  // Pictures and sounds stay the headless controller's.
  Image* DecodeImage(const ByteString&) override { return nullptr; }
  // Leaves no entry, unlike PauseSounds and ShutdownSound.
  void PlayInterfaceSound(const char*, bool, int32_t) override {}
  void PauseSounds() override { Record("InstallerPauseSounds"); }
  void ShutdownSound() override { Record("InstallerShutdownSound"); }
  void ShowProgress(float value, const ByteString& percentText, bool) override {
    Bridge().pageValues.push_back(value);
    Bridge().percentTexts.push_back(percentText.c_str());
  }
  void ShowProgressText(const ByteString& text, const ByteString& format, bool) override {
    Bridge().pageTexts.push_back(std::string(format.c_str()) + ": " + text.c_str());
  }
  void HideCancelWidget() override { Record("HideCancelWidget"); }
};

// The comma expression runs both setters while this constant is initialized, and its value is
// always true.
[[maybe_unused]] const bool kRecordingSet = (SetFrontEnd(new RecordingFrontEnd), SetPageRuntime(new RecordingPageRuntime), true);

}  // namespace
