// The runtime-library installer is a Windows package: nothing to start here.
#include "Controller/BackgroundThreads.h"

void InstallVCRuntimeThread(void*) {}
