// The front end's defaults (see FrontEnd.h): the answers of a program
// without windows, and the one front end of the process.
#include "Controller/FrontEnd.h"

#include <atomic>
#include <new>

#include "Controller/PageRuntime.h"
#include "Shell/ShellServices.h"
#include "Tessaril/Thread.h"

namespace {

// Supplies the front end's default answers, which let the installer run without windows, and keeps
// the pointer to the current front end. GetFrontEnd returns the one that was set, or a built-in
// windowless one as long as none is. Threads start through a small heap record that carries the
// function and its argument across to the new thread.
struct ThreadStart {
  InstallerThreadFunction function;
  void* argument;
};

int32_t RunThread(void* argument) {
  ThreadStart* start = static_cast<ThreadStart*>(argument);
  start->function(start->argument);
  // The new thread owns the record, as BeginThread may have returned long before.
  delete start;
  return 0;
}

/// No front end: calls for the UI thread run on the caller's.
class Windowless final : public FrontEnd {
 public:
  // The call is finished on return whatever the flag says, so the function must be fit to run on
  // the caller's thread.
  void RunOnUIThread(InstallerThreadFunction function, void* argument, bool) override {
    if (function) function(argument);
  }
};

std::atomic<FrontEnd*> gFrontEnd{nullptr};

}  // namespace

void FrontEnd::BeginThread(InstallerThreadFunction function, void* argument) {
  if (!function) return;
  ThreadStart* start = new (std::nothrow) ThreadStart{function, argument};
  // The record is freed here only if no thread took it over. A failed allocation or start is not
  // reported, and the function then never runs.
  if (start && !Tessaril::Thread::StartDetached(&RunThread, start, "Controller")) delete start;
}

// The short sleep keeps a loop that pumps while it waits from spinning.
void FrontEnd::PumpEvents() { (void)Tessaril::Thread::Sleep(10); }
bool FrontEnd::UpdateWindowsDefender(bool) { return false; }
void FrontEnd::PromptForRestart(const char*) {}
void FrontEnd::ShowCompletionNotice(const char*, const char*) {}
ByteString FrontEnd::GetLanguageName() { return GetSystemLanguageName(); }
Font* FrontEnd::LoadPageFont(const ByteString&) { return nullptr; }

Image* FrontEnd::DecodePageImage(const ByteString& name) {
  PageRuntime* pages = GetPageRuntime();
  return pages ? pages->DecodeImage(name) : nullptr;
}

void FrontEnd::PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) {
  if (PageRuntime* pages = GetPageRuntime()) pages->PlayInterfaceSound(name, playGlobal, volume);
}

void FrontEnd::ShowTextSheet(const char*, const char*, const char*, const char*, TextSheetCallback callback, bool) {
  // The callback runs before ShowTextSheet returns, so callers must be ready for it by then.
  if (callback) callback(1);
}

void FrontEnd::ShowPathSheet(const char*, const char*, const char*, const char*, uint64_t, bool, int32_t,
                             PathSheetCallback) {}

int32_t FrontEnd::ShowErrorSheet(const StatusList&, const char*, const char*, const char*) { return 1; }

int32_t FrontEnd::ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                               const char* secondButton) {
  // The call is virtual, so a front end that overrides only ShowErrorSheet receives single reports
  // too.
  return ShowErrorSheet(StatusList(1, status), title, firstButton, secondButton);
}

ByteString FrontEnd::RequestDisc(const char*, const char*, const char*) { return ByteString(); }

ByteString FrontEnd::FindDisc(const char* volumeLabel, const char* checkFile) {
  return FindDiscVolume(volumeLabel ? volumeLabel : "", checkFile ? checkFile : "");
}

bool FrontEnd::IsOnRemovableMedia(const char* path) { return path && IsOnRemovableDrive(path); }

InstallerStatus FrontEnd::PromptInstallDirectX(uint32_t, uint32_t, const ByteString&, bool& restart) {
  restart = false;
  return InstallerStatus();
}

// The pointer is not owned: the object must outlive its use. Null brings the windowless default
// back.
void SetFrontEnd(FrontEnd* frontEnd) { gFrontEnd.store(frontEnd); }

FrontEnd& GetFrontEnd() {
  if (FrontEnd* frontEnd = gFrontEnd.load(std::memory_order_acquire)) return *frontEnd;
  static Windowless none;
  return none;
}
