// The progress display (see ProgressDisplay.h): the choice of page or
// sheet, the hand-over to the UI thread and what each kind of post shows.
#include "Controller/ProgressDisplay.h"

#include "Controller/FrontEnd.h"
#include "Controller/PageRuntime.h"
#include "Controller/TestHooks.h"
#include "Engine/Conditions.h"
#include "Engine/SymbolTable.h"

namespace {

void OpenOnUIThread(void*) {
  FrontEnd& frontEnd = GetFrontEnd();
  if (!ProgressDisplay::InMainWindow()) {
    frontEnd.OpenProgressSheet(ProgressDisplay::SheetPage());
    return;
  }
  const InstallerStatus loaded = InstallerLoadPage("Installing.xml");
  if (loaded.level >= InstallerStatus::kWarning)
    (void)frontEnd.ReportStatus(loaded, FormatLocalized("{UnableToLoadData}").c_str(),
                                FormatLocalized("{OK}").c_str(), nullptr);
  GetConditions().SetOneTime("InstallProgress", true);
}

void DisableStopOnUIThread(void*) {
  if (!ProgressDisplay::InMainWindow()) {
    GetFrontEnd().DisableProgressSheetStop();
    return;
  }
  if (PageRuntime* pages = GetPageRuntime()) pages->HideCancelWidget();
}

// The wake-up: everything waiting is shown before the call that follows it
// on the UI thread, so that a later call (the completion page) comes after
// the progress posted before it.
void ShowWaitingOnUIThread(void*) { GetProgressDisplay().ShowWaiting(!GetFrontEnd().HasTick()); }

}  // namespace

bool ProgressDisplay::InMainWindow() { return GetInstallerProductData().IsDefined("ProgressBarInMainWindow"); }

ByteString ProgressDisplay::SheetPage() { return TestHooks::Get().progressPage; }

void ProgressDisplay::Open() {
  shownValue_ = 0;
  InstallerRunOnMainThread(&OpenOnUIThread, nullptr, true);
}

void ProgressDisplay::PostValue(float value) {
  GetFrontEnd().NoteProgressValue(value);
  if (waiting_.StoreValue(value)) Wake();
}

void ProgressDisplay::PostText(const char* text, const char* format, bool force) {
  GetFrontEnd().NoteProgressText(text, format);
  if (waiting_.StoreText(text, format, force)) Wake();
  TestHooks::PassInstallGate(format);
}

void ProgressDisplay::Wake() { InstallerRunOnMainThread(&ShowWaitingOnUIThread, nullptr, false); }

void ProgressDisplay::ShowWaiting(bool rearm) {
  const ProgressCoalescer::Pending pending = waiting_.Take(rearm);
  if (pending.hasValue) ApplyValue(pending.value);
  if (pending.hasText) ApplyText(pending.text, pending.format, pending.force);
}

void ProgressDisplay::ApplyValue(float value) {
  if (!InMainWindow()) {
    if (value > 0) GetFrontEnd().SetProgressSheetValue(value);
    return;
  }
  PageRuntime* pages = GetPageRuntime();
  if (!pages) return;
  if (value > 0) shownValue_ = value;
  int32_t percent = int32_t(shownValue_ * 100.0f + 0.499999f);
  if (percent < 1) percent = 1;
  const bool force = percent == 100 || percent != lastPercent_;
  lastPercent_ = percent;
  pages->ShowProgress(value, FormatString("%d%%", int(percent)), force);
}

void ProgressDisplay::ApplyText(const ByteString& text, const ByteString& format, bool force) {
  if (!InMainWindow()) {
    GetFrontEnd().SetProgressSheetMessage(format.empty() ? text : FormatLocalized(format.c_str(), text.c_str()));
    return;
  }
  if (PageRuntime* pages = GetPageRuntime()) pages->ShowProgressText(text, format, force);
}

void ProgressDisplay::DisableStop() { InstallerRunOnMainThread(&DisableStopOnUIThread, nullptr, false); }

void ProgressDisplay::Close() {
  ShowWaiting(true);
  if (!InMainWindow()) GetFrontEnd().CloseProgressSheet();
}

ProgressDisplay& GetProgressDisplay() {
  static ProgressDisplay* const display = new ProgressDisplay;
  return *display;
}
