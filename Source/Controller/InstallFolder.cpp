// The install folder: the chooser's defaults and the check of the folder it
// (or the command line, or the registry) gives.
#include <cstdlib>

#include "Controller/FrontEnd.h"
#include "Controller/PageRuntime.h"
#include "Controller/InstallerEngine.h"
#include "Controller/Requirements.h"
#include "Engine/Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"

namespace {

// Matches the path sheet's callback, so the folder the user picks passes the same checks as one
// given from elsewhere.
bool ApplyChosenFolder(const char* path, const char* subfolder, bool fromChooser) {
  return InstallerEngine::ApplyInstallFolder(path, subfolder, fromChooser);
}

}  // namespace

void InstallerEngine::ShowInstallFolderDialog() {
  InstallerProductData& productData = GetInstallerProductData();
  const ByteString current = GetInstallerState().GetPath(InstallerState::kInstallFolder);
  const ByteString product = productData.Expand("{DisplayProductName}");
  // Looking for an existing install: the product's folder must not be
  // appended to the folder the user picks.
  const ByteString append =
      GetConditions().IsSet("FindInstall") ? ByteString() : productData.Expand("{AppendToInstallLocation}");
  const ByteString defaultFolder = GetDefaultInstallFolder();
  // Text that is empty or does not start with a number reads as 0, so the shortcut is then not
  // offered.
  const bool shortcut = std::atol(productData.Expand("{CanCreateDesktopShortcut}").c_str()) != 0;
  GetFrontEnd().ShowPathSheet(current.c_str(), product.c_str(), append.c_str(), defaultFolder.c_str(), GetRequiredSpace(),
                         shortcut, GetInstallFolderRule(), &ApplyChosenFolder);
}

// A null path means no folder was chosen and marks the install as cancelled. Otherwise the space
// and permission results are collected first, and the install state is written only when none of
// them is fatal.
bool InstallerEngine::ApplyInstallFolder(const char* path, const char* subfolder, bool fromChooser) {
  Conditions& conditions = GetConditions();
  const bool findInstall = conditions.IsSet("FindInstall");
  // Read above before it is cleared here: the search request holds for one answer, even a
  // cancelled one.
  conditions.Set("FindInstall", false);
  InstallerEngine& engine = GetInstallerEngine();
  if (!path) {
    engine.MarkCancelRequested();
    return false;
  }
  InstallerProductData& productData = GetInstallerProductData();
  StatusList results;
  // The space is checked for the path as given, before the subfolder is joined to it.
  const InstallerStatus space =
      CheckFreeSpaceForPath(path, productData.Expand("{DisplayProductName}"),
                            "{CertainDiskHas%sButNeeds%sToInstall%s}", engine.GetRequiredSpace());
  if (space.level >= InstallerStatus::kWarning) results.push_back(space);
  ByteString folder = path;
  // With "C:\Games" and "Foo" the folder becomes "C:\Games\Foo\"; a separator already there is not
  // doubled.
  if (subfolder && subfolder[0])
    folder = AppendCharIfMissing(AppendCharIfMissing(folder, '\\') + ToWindowsPath(subfolder), '\\');
  const InstallerStatus allowed = InstallerCanInstallToPath(folder);
  if (allowed.level >= InstallerStatus::kWarning) results.push_back(allowed);
  // Warnings alone let the folder through. The first fatal result reports the whole list once and
  // stops.
  for (const InstallerStatus& result : results) {
    if (!result.IsFatal()) continue;
    OnInstallFailed(results);
    if (fromChooser) InstallerEndPageCommand();
    return false;
  }
  if (findInstall) {
    // The call also rewrites the folder into Windows form with a trailing separator, and the
    // symbol and the state below take that form.
    if (!IsExistingInstallFolder(folder)) return true;
    conditions.Set("Find-Install", false);
    conditions.Set("OptionsChanged", true);
    GetSymbols().DefineSymbol("OriginalInstallPath", folder);
    DetectOriginalInstall(conditions);
  }
  InstallerState& state = GetInstallerState();
  state.SetPath(InstallerState::kInstallFolder, folder);
  // Must follow the install folder's SetPath: on macOS the uninstall folder can lie inside the
  // install folder.
  state.SetPath(InstallerState::kUninstallFolder, InstallerGetBaseUninstallKey());
  return true;
}

// Drops the warnings; without a fatal result there is neither sound nor message.
void InstallerEngine::OnInstallFailed(const StatusList& results) {
  StatusList errors;
  for (const InstallerStatus& result : results)
    if (result.IsFatal()) errors.push_back(result);
  if (errors.empty()) return;
  PlayInstallFailedSound();
  (void)AppendMessageLog(errors, "{InstallFailed}", "{OK}", nullptr, 1);
}
