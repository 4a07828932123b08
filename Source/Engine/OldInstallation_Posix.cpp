// POSIX bodies of the older installation's key removal and log import: the
// older installer never ran on the Mac, so there is no key and no log.
#include "Engine/OldInstallation.h"

InstallerStatus DeleteOldUninstallRegistryKey() { return InstallerStatus(); }

InstallerStatus ImportOldUninstallLog() { return InstallerStatus(); }
