// How the run ended, for the program's exit code: the start-up, the licence
// step and the end of each install flow record it, and the front end
// returns GetProgramExitCode() when it exits. The last record stands: an
// install that fails and then succeeds on a second try ends the run with 0.
#pragma once

#include <cstdint>

/// The exit codes of the programs.
enum ProgramExitCode : int32_t {
  kExitSucceeded = 0,           // installed; also a run that installed nothing and failed at nothing
  kExitFailed = 1,              // the install failed (and was undone as far as it could be)
  kExitCancelled = 2,           // the user (or a parent process) stopped the install
  kExitLicenceDeclined = 3,     // the licence was declined
  kExitStartupFailed = 4,       // the installer could not start up (no data, a damaged document, ...)
  kExitInstalledWithErrors = 5  // installed, but a step after the commit failed (postflight, log, clean-up)
};

/// Records how the run ended so far; any thread.
void SetProgramExitCode(ProgramExitCode code);
/// The code the program exits with: the last one recorded, 0 when none was.
int32_t GetProgramExitCode();
