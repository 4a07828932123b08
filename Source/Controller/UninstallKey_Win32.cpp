// The uninstall data's folder on Windows: the registry's, else a folder of
// the product's own below the Common Files folder that no earlier install
// took.
#include "Controller/Requirements.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/UninstallData.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"

ByteString InstallerGetBaseUninstallKey() {
  InstallerProductData& productData = GetInstallerProductData();
  if (productData.IsDefined("BaseUninstallRegistryKey")) {
    const ByteString folder =
        GetParentFolder(ReadRegistryPathWithFlags(productData.Expand("{BaseUninstallRegistryKey}"), 4));
    if (!folder.empty()) return folder;
  }
  const ByteString base = GetCommonFilesFolder();
  const ByteString product = GetUninstallProductName();
  ByteString candidate;
  for (int n = 1; n <= 999; ++n) {
    const ByteString suffix = n == 1 ? ByteString() : FormatString(" (%d)", n);
    candidate = FormatString("%sTessaril Entertainment\\%s%s\\", base.c_str(), product.c_str(), suffix.c_str());
    if (Tessaril::File::GetPathKind(candidate.c_str()) == 0) break;
  }
  return candidate;
}
