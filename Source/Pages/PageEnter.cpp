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

/// The install folder's problem code: 0 when it can be installed into.
int32_t InstallFolderProblem() {
  const int32_t uninstall = CheckUninstallDataSpace();
  if (uninstall != 0) return uninstall;
  const ByteString folder = GetInstallerState().GetPath(InstallerState::kInstallFolder);
  const InstallFolderCheck check(AppendCharIfMissing(folder, '\\'), GetInstallerEngine().GetRequiredSpace(),
                                 GetInstallFolderRule());
  return check.GetResult();
}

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

}  // namespace Pages
