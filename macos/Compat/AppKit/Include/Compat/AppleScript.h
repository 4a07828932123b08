// Running an AppleScript text for MacInstaller (the completion notice).
//
// On Darwin the text is compiled and run by NSAppleScript. GNUstep's
// NSAppleScript runs nothing, so elsewhere AppleScript_Linux.mm stands in
// with a recorder: every text is kept, in order, for the process's tests,
// and appended with a line "-- end of script" to the file named by
// TESSARIL_APPLESCRIPT_LOG when that is set.
#pragma once

#include "Tessaril/Sys/Platform.h"

#include <string>
#include <vector>

/// Compiles and runs the text; false when it could not be run. Errors of the
/// script itself are not reported.
bool CompatRunAppleScript(const char* source);

#if !TESSARIL_OS_DARWIN
/// The texts run so far, in order.
std::vector<std::string> CompatRecordedAppleScripts();
void CompatClearRecordedAppleScripts();
#endif
