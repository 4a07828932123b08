// The runtime-library installer is a Windows package: nothing to start here.
#include "Controller/BackgroundThreads.h"

bool ClaimVCRuntimeInstall() { return false; }
void InstallVCRuntimeThread(void*) {}
