// The life of a program with windows (see Program.h), in the order of its
// steps.
#include "Controller/Program.h"

#include "Controller/FrontEnd.h"
#include "Controller/InstallerEngine.h"
#include "Controller/ProgramExit.h"
#include "Controller/Startup.h"
#include "Engine/Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"

namespace {

/// The loop has ended while an install flow runs: its thread undoes what it
/// made and ends by itself, but its completion can no longer reach the UI
/// thread's loop, so the end waits for the thread and closes the flow here,
/// before the shutdown releases what the thread uses.
void FinishInstallAfterLoop() {
  InstallerEngine& engine = GetInstallerEngine();
  if (!engine.IsBusy()) return;
  const uint32_t completed = engine.GetCompletedFlows();
  engine.RequestCancel();
  // A sheet the thread shows runs on its own; this thread only serves it.
  while (engine.IsBusy()) GetFrontEnd().PumpEvents();
  if (engine.GetCompletedFlows() == completed) InstallerEngine::OnInstallComplete(true);
}

}  // namespace

bool ProgramStart() {
  if (!InstallerStartup()) return false;
  FrontEnd& frontEnd = GetFrontEnd();
  // Without a window there is nothing to run a loop for.
  if (!frontEnd.CreateMainWindow()) return false;
  frontEnd.ShowMainWindow();
  // Once the first page is on screen: the device's start-up is not the
  // user's wait. Before the loop, whose first tick runs the page's sounds.
  frontEnd.StartSound();
  InstallerStartAfterWindow();
  return true;
}

void ProgramCloseRequested() {
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.IsBusy()) {
    // Before the install's thread, the flow's own sheet (the licence, the
    // folder) waits for its answer.
    if (!engine.IsInstallStarted()) {
      GetFrontEnd().RefuseQuit();
      return;
    }
    // A cancel already asked for, or a commit that no cancel can stop,
    // runs to its end; the install's completion page then tells how it ended.
    if (!engine.IsCancelRequested() && !engine.IsCommitting()) (void)ConfirmCancelInstall();
    return;
  }
  Conditions& conditions = GetConditions();
  if (conditions.IsSet("PromptForRestart")) {
    conditions.Set("PromptForRestart", false);
    GetFrontEnd().PromptForRestart(FormatLocalized("{Win32_GenericRestartMessage}").c_str());
  }
  DestroyResourceSearchPaths();
  GetFrontEnd().EndMessageLoop();
}

bool ProgramMayEnd() {
  if (!GetInstallerEngine().IsBusy()) return true;
  ProgramCloseRequested();
  return false;
}

int ProgramEnd() {
  FinishInstallAfterLoop();
  GetInstallerEngine().Reset();
  InstallerShutdown();
  return GetProgramExitCode();
}

int32_t ConfirmCancelInstall() {
  // One question at a time: an error sheet that is open already is the answer.
  if (IsErrorSheetOpen()) return 0;
  InstallerEngine& engine = GetInstallerEngine();
  // The install holds at its next safe point while the user decides, and a
  // Stop cancels it before it may go on: it cannot finish behind the question.
  engine.HoldInstall();
  const int32_t answer = GetFrontEnd().ReportStatus(
      InstallerStatus::Stopped(FormatLocalized("{CancelWarning}")), FormatLocalized("{CancelInstall}").c_str(),
      FormatLocalized("{Stop}").c_str(), FormatLocalized("{Resume}").c_str());
  if (answer == 1) engine.RequestCancel();
  engine.ReleaseInstall();
  return answer;
}

ByteString GetInstallerApplicationName() {
  const InstallerProductData& data = GetInstallerProductData();
  for (const char* name : {"ApplicationName", "DisplayProductName", "ProductName"}) {
    if (!data.IsDefined(name)) continue;
    return "(Tessaril Entertainment) " + data.Expand(ByteString("{") + name + "}") + " Installer";
  }
  return ByteString();
}
