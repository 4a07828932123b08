// Win32 body of FileTarget::Postflight: nothing caches what a written file
// says, so there is nothing to refresh.
#include "Engine/RepackTargets.h"

InstallerStatus FileTarget::Postflight(const char*) { return InstallerStatus(); }
