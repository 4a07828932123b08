// The progress display's records: what the install thread asks of the
// display crosses to the UI thread through the bridge.
#include "Controller/ProgressDisplay.h"

#include "Controller/FrontEndBridge.h"
#include "Engine/Conditions.h"
#include "Engine/SymbolTable.h"

namespace {

void OpenOnUIThread(void*) {
  if (!IsProgressBarInMainWindow()) {
    InstallerActivateProgressSheet();
    return;
  }
  const InstallerStatus loaded = InstallerLoadPage("Installing.xml");
  if (loaded.level >= InstallerStatus::kWarning)
    (void)ReportStatus(loaded, FormatLocalized("{UnableToLoadData}").c_str(), FormatLocalized("{OK}").c_str(),
                       nullptr, false);
  GetConditions().SetOneTime("InstallProgress", true);
}

void DisableStopOnUIThread(void*) { InstallerDisableProgressSheetStop(); }

}  // namespace

bool IsProgressBarInMainWindow() { return GetInstallerProductData().IsDefined("ProgressBarInMainWindow"); }

// The sheet has one page of its own: the page text is not passed on.
void ShowInstallProgress(const char*) { InstallerRunOnMainThread(&OpenOnUIThread, nullptr, true); }

void DisableProgressStop() { InstallerRunOnMainThread(&DisableStopOnUIThread, nullptr, false); }
