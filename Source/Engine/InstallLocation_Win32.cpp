// Win32 body of the base install location: the product's own place, else
// the Program Files folder.
#include "Engine/ControllerServices.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"

ByteString GetBaseInstallLocation() {
  InstallerProductData& data = GetInstallerProductData();
  if (data.IsDefined("Win32_BaseInstallLocation")) return data.Expand("{Win32_BaseInstallLocation}");
  return GetControllerServices().GetProgramFilesFolder();
}
