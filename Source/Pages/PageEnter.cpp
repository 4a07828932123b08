// The page-enter steps: a few install pages, known by name, make the engine
// work when they load (a fresh run, the install script, the install folder
// and the disk-space estimate as page symbols).
#include <cstdio>

#include "Controller/InstallerEngine.h"
#include "Controller/Requirements.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "Shell/ShellServices.h"

namespace Pages {

namespace {

void SyncInstallTargetPath() {
  InstallerState& state = GetInstallerState();
  PageLocalization& symbols = GetPageLocalization();
  ByteString path = ToWindowsPath(state.GetPath(InstallerState::kInstallFolder));
  if (symbols.IsDefined("InstallTargetPath")) {
    if (!path.empty()) symbols.SetSymbol("InstallTargetPath", path);
    return;
  }
  if (path.empty()) {
    path = GetDefaultInstallFolder();
    state.SetPath(InstallerState::kInstallFolder, path);
    state.SetPath(InstallerState::kUninstallFolder, InstallerGetBaseUninstallKey());
  }
  symbols.SetSymbol("InstallTargetPath", path);
}

bool gFolderHookChoosing = false;  // the page-load hook's chooser (and the reload after it) runs

}  // namespace

InstallerStatus OnPageEnter(const ByteString& page) {
  Conditions& conditions = GetConditions();
  if (page == "MainPage.xml" || (page == "InstallCompletePage.xml" && !conditions.IsSet("InstallComplete"))) {
    const bool again = conditions.IsSet("InstallAgainButtonClicked");
    // The engine starts afresh, but the completion page still says how the
    // install it follows ended.
    const bool stopped = conditions.IsSet("InstallStopped");
    GetInstallerEngine().Reset();
    if (stopped && page == "InstallCompletePage.xml") conditions.SetOneTime("InstallStopped", true);
    if (again) DetectOriginalInstall(conditions);
    conditions.Set("OptionsChanged", true);
  } else if (page == "FindInstall.xml") {
    SyncInstallTargetPath();
  } else if (page == "InstallerInfo.xml") {
    SyncInstallTargetPath();
    GetInstallerState().SetPath(InstallerState::kUninstallFolder, InstallerGetBaseUninstallKey());
    if (conditions.IsSet("OptionsChanged") || !conditions.IsSet("FileListFirstTimeLoaded")) {
      const InstallerStatus loaded = GetInstallerEngine().LoadInstallScript();
      if (loaded.level >= InstallerStatus::kError) return loaded;
      conditions.Set("OptionsChanged", false);
      conditions.Set("FileListFirstTimeLoaded", true);
    }
    PageLocalization& symbols = GetPageLocalization();
    char estimate[64];
    std::snprintf(estimate, sizeof estimate, "%0.2f", double(GetInstallerEngine().GetRequiredSpace()) / 1000000000.0);
    symbols.SetSymbol("EstimatedDiskSpace", estimate);
    const int32_t code = InstallFolderProblem();
    const ByteString text = code != 0 ? InstallFolderErrorText(code) : symbols.Expand("{InstallEstimatedDiskSpace}");
    symbols.SetSymbol("InstallEstimatedDiskSpaceInfo", symbols.Expand(text));
  } else if (page == "Installed.xml") {
    GetPageLocalization().SetSymbol("OriginalInstallPath",
                                    ReplaceChar(GetSymbols().Expand("{OriginalInstallPath}"), '/', '\\'));
  }
  return InstallerStatus();
}

void PreparePageLoad(const ByteString& page) {
  if (page != "InstallerInfo.xml" && page != "FindInstall.xml") return;
  // The page shown again after the chooser opens no second one: a folder
  // the chooser took that the check still refuses is the page's to explain.
  if (gFolderHookChoosing || InstallFolderProblem() == 0) return;
  gFolderHookChoosing = true;
  GetPageManager().OpenFolderDialogThenPage(page);
  gFolderHookChoosing = false;
}

}  // namespace Pages
