// The engine's global objects put back to their first state, for the
// fixtures of engine tests that run operations, jobs and targets on them.
// Header-only; include it after <windows.h> (ScratchFolder.h), which the
// conflict manager's header expects first.
#pragma once

#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "Engine/SymbolTable.h"
#include "Headless/HeadlessController.h"

namespace TestSupport {

/// No answers or cancel in the headless controller, an empty installer state
/// (archives closed, target released), no conflict records, an empty install
/// log and progress model, no runtime symbols.
inline void ResetEngineGlobals() {
  Headless::Controller::Get().Reset();
  GetInstallerState().Reset();
  GetConflictManager().Clear();
  GetInstallLog().Clear();
  GetProgressModel().Reset();
  GetSymbols().Clear();
}

}  // namespace TestSupport
