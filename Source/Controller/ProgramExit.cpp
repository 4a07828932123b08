// The record of how the run ended.
#include "Controller/ProgramExit.h"

#include <atomic>

namespace {

// Written by the UI thread and the install thread; read once at the exit.
std::atomic<int32_t> gExitCode{kExitSucceeded};

}  // namespace

void SetProgramExitCode(ProgramExitCode code) { gExitCode.store(code); }

int32_t GetProgramExitCode() { return gExitCode.load(); }
