// The controller's bodies of the services the engine calls
// (Engine/ControllerServices.h): the start-up's folders, the engine's cancel
// request, the requirement checks and the one job wait of every phase.
#include "Controller/InstallerEngine.h"
#include "Controller/Requirements.h"
#include "Controller/Startup.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"

const char* GetBootstrapPath() { return GetStartupState().bootstrapPath.c_str(); }
ByteString GetModulePath() { return GetStartupState().modulePath; }
// The main data once the unpacker of the main user-interface data started.
int32_t GetDataOpenMode() { return GetInstallerEngine().GetUIDataUnpackState(); }

// From the commit on a cancel would be no undo: the install finishes, also
// when a request slipped in as the commit began.
bool IsCancelRequested() {
  const InstallerEngine& engine = GetInstallerEngine();
  return engine.IsCancelRequested() && !engine.IsCommitting();
}
void RequestCancel() { GetInstallerEngine().RequestCancel(); }

bool IsSupportedOS() { return IsSupportedOSVersion(GetRunningOSVersion()); }
bool IsRecommendedOS() { return IsRecommendedOSVersion(GetRunningOSVersion()); }

ByteString GetProductInstallFolder() { return GetInstallerState().GetPath(InstallerState::kInstallFolder); }

InstallerStatus WaitForJobs(bool returnAtLowMark) {
  InstallerState& state = GetInstallerState();
  InstallerJobController& jobs = state.GetJobController();
  if (!returnAtLowMark) return InstallerEngine::WaitForJobs(jobs, state.GetStatusQueue(), nullptr);
  return InstallerEngine::WaitForJobs(jobs, state.GetStatusQueue(), [&jobs] { return jobs.IsBelowLowWaterMark(); });
}

void WaitForJobsAndClearStatusQueue() { CancelJobsAndClearStatusQueue(); }
