// Win32 bodies of the older installation's key removal (its Add/Remove
// Programs entry below the user's Uninstall key) and of the import of its
// uninstall log.
#include <windows.h>

#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"

InstallerStatus DeleteOldUninstallRegistryKey() {
  HKEY uninstall = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0, KEY_READ,
                    &uninstall) == ERROR_SUCCESS) {
    (void)RegDeleteKeyW(uninstall, L"Garnox II");
    RegCloseKey(uninstall);
  }
  return InstallerStatus();
}

InstallerStatus ImportOldUninstallLog() {
  return ImportOldUninstallLogFrom(GetOldUninstallLogPath(), GetInstallerState().GetPath(InstallerState::kUninstallFolder));
}
