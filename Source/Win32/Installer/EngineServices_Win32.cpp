// The controller's answers to the engine's services (the start-up's
// folders, the cancel request, the requirement checks and the job wait),
// as the program needs them until the controller carries its own.
#include "Controller/InstallerEngine.h"
#include "Controller/Requirements.h"
#include "Controller/Startup.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"

// Answers the engine's global service calls by passing them on to the start-up state, the
// installer engine and the installer state. The two wait functions do more: they drive the job
// controller and drain the status queue.
const char* GetBootstrapPath() { return GetStartupState().bootstrapPath.c_str(); }
ByteString GetModulePath() { return GetStartupState().modulePath; }
int32_t GetDataOpenMode() { return GetInstallerEngine().GetUIDataUnpackState(); }
bool IsCancelRequested() { return GetInstallerEngine().IsCancelRequested(); }
void RequestCancel() { GetInstallerEngine().RequestCancel(); }
bool IsSupportedOS() { return IsSupportedOSVersion(GetRunningOSVersion()); }
bool IsRecommendedOS() { return IsRecommendedOSVersion(GetRunningOSVersion()); }
ByteString GetProductInstallFolder() { return GetInstallerState().GetPath(InstallerState::kInstallFolder); }

// Merges the jobs' statuses into one until no job is busy, the merged status is fatal or, if
// asked, the jobs fall below the low-water mark.
InstallerStatus WaitForJobs(bool returnAtLowMark) {
  InstallerState& state = GetInstallerState();
  InstallerJobController& jobs = state.GetJobController();
  InstallerStatus kept;
  for (;;) {
    // Asked before the queue is drained, so that what the last jobs posted up to here is still
    // merged before the return on !busy.
    const bool busy = jobs.Update();
    InstallerStatus status;
    while (state.GetStatusQueue().TryPop(status)) kept.Merge(status);
    if (IsCancelRequested()) kept.Merge(InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}")));
    if (kept.IsFatal()) {
      // Statuses posted during this wait stay in the queue and are not part of the returned one.
      jobs.CancelAndWait();
      return kept;
    }
    if (!busy) return kept;
    if (returnAtLowMark && jobs.IsBelowLowWaterMark()) return kept;
    (void)jobs.WaitForActivity(20);
  }
}

void WaitForJobsAndClearStatusQueue() {
  InstallerState& state = GetInstallerState();
  // The jobs must end before the queue is emptied, or one still running could add a status after
  // the loop.
  state.GetJobController().CancelAndWait();
  InstallerStatus discarded;
  while (state.GetStatusQueue().TryPop(discarded)) {
  }
}
