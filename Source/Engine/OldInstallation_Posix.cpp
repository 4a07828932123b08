// POSIX body of the older installation's key removal: the older installer
// never ran on the Mac, so there is no key.
#include "Engine/OldInstallation.h"

InstallerStatus DeleteOldUninstallRegistryKey() { return InstallerStatus(); }
