// The uninstall data's folder on macOS: the registry's (the preference
// files), else "Uninstall" inside the install folder.
#include "Controller/Requirements.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

ByteString InstallerGetBaseUninstallKey() {
  InstallerProductData& productData = GetInstallerProductData();
  if (productData.IsDefined("BaseUninstallRegistryKey")) {
    const ByteString folder =
        GetParentFolder(ReadRegistryPathWithFlags(productData.Expand("{BaseUninstallRegistryKey}"), 4));
    if (!folder.empty()) return folder;
  }
  const ByteString& install = GetInstallerState().GetPath(InstallerState::kInstallFolder);
  return install.empty() ? ByteString("Uninstall\\") : AppendCharIfMissing(install, '\\') + "Uninstall\\";
}
