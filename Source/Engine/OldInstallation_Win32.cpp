// Win32 body of the older installation's key removal: its Add/Remove
// Programs entry below the user's Uninstall key.
#include <windows.h>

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
