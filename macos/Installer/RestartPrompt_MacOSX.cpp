// The restart prompt of the front-end bridge on macOS: an install never
// needs the Mac restarted, so nothing is asked.
#include "Controller/FrontEndBridge.h"

void InstallerPromptForRestart(const char* text) { (void)text; }
