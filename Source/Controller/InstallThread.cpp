// The install thread and the completion of an install flow: the phases from
// preflight to postflight with their progress ranges, the commit or the undo
// of the install's transaction, the job wait every phase uses, the outcome
// the user sees, and the hand-back to the UI thread.
#include <cstdlib>

#include "Controller/FrontEnd.h"
#include "Controller/PageRuntime.h"
#include "Controller/InstallerEngine.h"
#include "Controller/ProgramExit.h"
#include "Controller/ProgressDisplay.h"
#include "Controller/Startup.h"
#include "Controller/TestHooks.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FolderOperations.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/PathHelpers.h"
#include "Engine/ProgressModel.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Process.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

// The free space a failed install must leave on the install folder's volume
// before a "disk is too full" note joins its results.
constexpr uint64_t kFailureFreeSpace = 41943040;
// The wait between two job passes: a cancel from outside (the UI thread)
// wakes nothing, so it is seen at the latest after this.
constexpr uint32_t kJobWaitMilliseconds = 20;

/// One range of the progress bar for the life of a scope.
class ProgressRangeGuard {
 public:
  ProgressRangeGuard(float start, float size) { GetProgressModel().PushRange(start, size); }
  ~ProgressRangeGuard() { Pop(); }
  ProgressRangeGuard(const ProgressRangeGuard&) = delete;
  ProgressRangeGuard& operator=(const ProgressRangeGuard&) = delete;
  void Pop() {
    if (!pushed_) return;
    pushed_ = false;
    GetProgressModel().PopRange();
  }

 private:
  bool pushed_ = true;
};

// Audible while the installer is in the background: the user may be
// looking elsewhere while the install runs.
void PlayFailedSoundOnUIThread(void*) { InstallerPlaySound("Audio\\InstallFailed.wav", true, 40); }
void CompleteOnUIThread(void*) { InstallerEngine::OnInstallComplete(false); }

/// The post-install clean-up of the scratch names the install gave out, in
/// the install folder only: a folder that is not set is never walked (its
/// empty text would be the working folder).
void DeleteLeftoversInInstallFolder() {
  const ByteString folder = GetInstallerState().GetPath(InstallerState::kInstallFolder);
  if (!folder.empty()) DeleteInstallLeftovers(folder);
}

bool HasError(const StatusList& results) {
  for (const InstallerStatus& result : results)
    if (result.IsFatal()) return true;
  return false;
}

}  // namespace

const InstallPhase kInstallPhases[6] = {
    {"validating", &FileOperationList::Validate},
    {"calculating", &FileOperationList::CalculateDiskSpaceAndInstallDuration},
    {"checking", &FileOperationList::ConflictCheck},
    {"preflighting", &FileOperationList::Preflight},
    {"executing", &FileOperationList::Execute},
    {"postflighting", &FileOperationList::Postflight},
};

bool RunInstallPhase(int32_t phase, FileOperationList& operations, FileOperationList::Errors& errors) {
  GetInstallerEngine().NoteStep(kInstallPhases[phase].step);
  return (operations.*kInstallPhases[phase].run)(errors);
}

bool InstallerEngine::Install(StatusList& results) {
  InstallerState& state = GetInstallerState();
  ProgressModel& progress = GetProgressModel();
  {
    ProgressRangeGuard range(0.0f, 0.02f);
    if (!RunInstallPhase(kPhasePreflight, operations_, results)) return false;
  }
  {
    ProgressRangeGuard range(0.02f, 0.96f);
    progress.StartTimedRange();
    // Without its marks the install thread would wait for the pools after
    // every file, and the pipeline would hold one file at a time.
    InstallerJobController& jobs = state.GetJobController();
    if (!(jobs.Initialize() && jobs.SetQueueLimits(InstallerJobController::kInstallLowWaterMark,
                                                   InstallerJobController::kInstallHighWaterMark))) {
      results.push_back(InstallerStatus::Error("The job pools could not be started."));
      return false;
    }
    installing_.store(true);
    const InstallerProductData& productData = GetInstallerProductData();
    if (productData.IsDefined("SizeLimitForJob"))
      state.SetJobSizeLimit(uint32_t(std::strtoul(productData.Expand("{SizeLimitForJob}").c_str(), nullptr, 10)));
    const bool executed = RunInstallPhase(kPhaseExecute, operations_, results);
    installing_.store(false);
    if (!executed) return false;
  }
  if (GetCommandLineOption(kOptionNondestructive)[0]) {
    cancelRequested_.store(true);
    results.push_back(InstallerStatus::Stopped(
        "Installation completed successfully in non-destructive mode. All changes have been undone."));
    return false;
  }
  // The last safe point: a question about stopping holds the install here,
  // before anything it does cannot be undone.
  WaitWhileHeld();
  GetProgressDisplay().DisableStop();
  committing_.store(true);
  // A cancel that came before the commit began still stops the install;
  // from here on RequestCancel ignores it.
  if (cancelRequested_.load()) {
    committing_.store(false);
    return false;
  }
  ConflictManager& conflicts = GetConflictManager();
  {
    ProgressRangeGuard range(0.98f, 0.01f);
    NoteStep("committing");
    if (!conflicts.CommitTransaction(results)) {
      committing_.store(false);
      return false;
    }
    progress.SetPosition(0.5f);
    conflicts.LogInstalledObjects();
    progress.SetPosition(1.0f);
  }
  bool postflight = false;
  {
    ProgressRangeGuard range(0.99f, 0.01f);
    postflight = RunInstallPhase(kPhasePostflight, operations_, results);
    // What the commit replaced goes now; a failed postflight cannot undo it.
    conflicts.RemoveCommittedObjects(results);
    if (!postflight) {
      const InstallerStatus left =
          InstallerStatus::Warning(FormatLocalized("{FilesMayBeLeftBehind} (InstallerEngine::Install)"));
      GetInstallLog().AddResult(left);
      results.push_back(left);
      committing_.store(false);
      return false;
    }
    // Placeholders of optional objects the commit left out (a failed flush
    // or rename) and trash names a failed removal kept are the install's own.
    DeleteLeftoversInInstallFolder();
  }
  progress.SetPosition(1.0f);
  committing_.store(false);
  return true;
}

InstallerStatus InstallerEngine::WaitForJobs(Tessaril::Jobs::JobController& jobs,
                                             Tessaril::Util::ThreadSafeQueue<InstallerStatus>& statuses,
                                             const std::function<bool()>& lowMark) {
  InstallerStatus kept;
  for (;;) {
    GetInstallerEngine().WaitWhileHeld();
    const bool busy = jobs.Update();
    InstallerStatus status;
    while (statuses.TryPop(status)) kept.Merge(status);
    if (::IsCancelRequested()) kept.Merge(InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}")));
    if (kept.IsFatal()) {
      jobs.CancelAndWait();
      return kept;
    }
    if (!busy) return kept;
    if (lowMark && lowMark()) return kept;
    // Until a job ends or is submitted: a pass with nothing new to do would
    // only spin.
    (void)jobs.WaitForActivity(kJobWaitMilliseconds);
  }
}

void InstallerEngine::HoldInstall() {
  std::lock_guard<std::mutex> hold(holdLock_);
  ++holds_;
}

void InstallerEngine::ReleaseInstall() {
  {
    std::lock_guard<std::mutex> hold(holdLock_);
    if (holds_ > 0) --holds_;
  }
  holdReleased_.notify_all();
}

void InstallerEngine::WaitWhileHeld() {
  std::unique_lock<std::mutex> hold(holdLock_);
  if (holds_ == 0) return;
  waitingAtHold_.store(true);
  TestHooks::LogLine("install held");
  holdReleased_.wait(hold, [this] { return holds_ == 0; });
  waitingAtHold_.store(false);
}

void CancelJobsAndClearStatusQueue() {
  InstallerState& state = GetInstallerState();
  state.GetJobController().CancelAndWait();
  InstallerStatus discarded;
  while (state.GetStatusQueue().TryPop(discarded)) {
  }
}

void InstallThread(void*) {
  InstallerEngine& engine = GetInstallerEngine();
  // Held already: StartInstall hands it over without a gap.
  engine.SetBusy(true);
  while (engine.GetUIDataUnpackState() == InstallerEngine::kUnpacking) (void)Tessaril::Thread::Sleep(10);
  GetProgressDisplay().Open();
  PostProgressStatus(FormatLocalized("{PreparingToInstall}").c_str(), "", true);

  StatusList results;
  const bool succeeded = engine.Install(results);
  engine.SetInstallSucceeded(succeeded);
  InstallerState& state = GetInstallerState();
  const ByteString installPath = state.GetPath(InstallerState::kInstallFolder);
  const ByteString repair = FormatString("%sRepair.exe", AppendCharIfMissing(installPath, '\\').c_str());
  ByteString title;
  InstallerEngine::InstallReport report;
  ConflictManager& conflicts = GetConflictManager();
  if (succeeded) {
    title = "{InstalledWithWarnings}";
    // The user pressed cancel and must learn that the game is installed all
    // the same (the completion page tells it too).
    if (engine.WasCancelTooLate())
      GetInstallLog().AddResult(InstallerStatus::Notice(FormatLocalized("{CancelCameTooLate}")));
    GetFrontEnd().ShowCompletionNotice(GetDisplayTitle().c_str(), FormatLocalized("{InstallSuccessful}").c_str());
    report.logPath = engine.SaveInstallLog(results);
    PostProgressStatus(FormatLocalized("{InstallSuccessful}").c_str(), "", true);
  } else {
    const InstallerStatus space = CheckFreeSpaceForPath(
        installPath, GetInstallerProductData().Expand("{DisplayProductName}"), "{DiskIsTooFullFor%s}",
        kFailureFreeSpace);
    if (space.level >= InstallerStatus::kWarning) {
      results.push_back(space);
      GetInstallLog().AddResult(space);
    }
    PostProgressStatus(FormatLocalized("{CleaningUp}").c_str(), "", true);
    // The writers stop before their placeholders go.
    CancelJobsAndClearStatusQueue();
    conflicts.AbortTransaction(results);
    if (!engine.IsCancelRequested()) InstallerRunOnMainThread(&PlayFailedSoundOnUIThread, nullptr, true);
    title = engine.IsCancelRequested() ? "{InstallStopped}" : "{InstallFailed}";
    report.logPath = engine.SaveInstallLog(results);
  }
  // A commit that stands needs no undo: its journal goes here, so that a
  // journal that stays is in the results the user sees.
  if (conflicts.IsTransactionCommitted()) {
    // (After a failed postflight the names are cleared here first: Install
    // left them.)
    if (!succeeded) DeleteLeftoversInInstallFolder();
    const InstallerStatus ended = conflicts.EndJournal();
    if (ended.IsFatal()) results.push_back(ended);
  }
  // What failed after the commit is no warning: the game is there, but not
  // everything the install was to leave.
  const bool errors = HasError(results);
  if (succeeded && errors) title = "{InstalledWithErrors}";
  if (succeeded) SetProgramExitCode(errors ? kExitInstalledWithErrors : kExitSucceeded);
  report.fileBytes = state.GetFileBytes();
  report.bytesWritten = state.GetBytesWritten();

  if (!results.empty()) {
    ErrorRecordList records;
    if (ErrorChainCollectFacility(GetErrorChain(), kFacilityHttp, &records))
      for (const ErrorRecord* record : records)
        results.push_back(InstallerStatus::Error(record->message ? record->message : ""));
    if (AppendMessageLog(results, title.c_str(), "{OK}", nullptr, 1) == 2)
      (void)Tessaril::Process::LaunchSimple(repair.c_str(), nullptr, nullptr, false, nullptr);
  } else if (GetCommandLineOption(kOptionErrors)[0]) {
    (void)ReportStatus(InstallerStatus::Notice(FormatLocalized("{InstallSuccessful}")), "{Installer}", "{OK}",
                       nullptr);
  }
  engine.SetLastInstallReport(report);
  engine.SetBusy(false);
  InstallerRunOnMainThread(&CompleteOnUIThread, nullptr, false);
}

void InstallerEngine::OnInstallComplete(bool keepPage) {
  InstallerEngine& engine = GetInstallerEngine();
  const bool succeeded = engine.HasInstallSucceeded();
  if (succeeded) {
    (void)DeleteOldUninstallRegistryKey();
  } else {
    RollBackInstall();
    // A commit that stands (a failed postflight) left the game installed.
    SetProgramExitCode(GetConflictManager().IsTransactionCommitted() ? kExitInstalledWithErrors
                       : engine.IsCancelRequested()                 ? kExitCancelled
                                                                     : kExitFailed);
  }
  DeleteLeftoversInInstallFolder();
  // The install's last step, once the commit or the undo and the clean-up
  // of the names are done (after a commit the install thread ended it, and
  // reported a journal that stayed).
  (void)GetConflictManager().EndJournal();
  if (!succeeded) engine.RemoveMadeInstallFolder();
  Conditions& conditions = GetConditions();
  conditions.ClearOneTime();
  DetectOriginalInstall(conditions);
  conditions.SetOneTime("InstallComplete", succeeded);
  conditions.SetOneTime("CancelCameTooLate", succeeded && engine.WasCancelTooLate());
  if (conditions.IsSet("PromptForRestart")) {
    conditions.Set("PromptForRestart", false);
    const ByteString text =
        succeeded ? FormatLocalized("{Win32_SuccessfulInstall%sRestartMessage}",
                                    GetInstallerProductData().Expand("{DisplayProductName}").c_str())
                  : FormatLocalized("{Win32_GenericRestartMessage}");
    GetFrontEnd().PromptForRestart(text.c_str());
  }
  // No page keeps the install's page yet: the completion page follows.
  if (!keepPage) ShowCompletionPage();
  // The shell heard of every file association as it was written.
  GetInstallerState().Reset();
  engine.completedFlows_.fetch_add(1);
  if (!GetDestinationPath().empty() || IsAutostartInstall()) InstallerQuit();
}

void InstallerEngine::RollBackInstall() {
  StatusList results;
  GetConflictManager().AbortTransaction(results);
  if (!results.empty()) (void)AppendMessageLog(results, "{InstallFailed}", "{OK}", nullptr, 1);
}

ByteString InstallerEngine::SaveInstallLog(StatusList& results) {
  InstallLog& log = GetInstallLog();
  // A committed install keeps its log, also when its postflight failed.
  const bool installed = installSucceeded_.load() || GetConflictManager().IsTransactionCommitted();
  if (!installed || log.IsEmpty()) return ByteString();
  const ByteString path = GetInstallLogPath();
  if (path.empty()) return path;
  const InstallerStatus saved = log.Save(path);
  log.Clear();
  if (!saved.IsFatal()) return path;
  results.push_back(InstallerStatus::Error(FormatLocalized(
      "{InstallLogNotWritten%s} %s (InstallerEngine::SaveInstallLog)", ToWindowsPath(path).c_str(),
      saved.message.c_str())));
  return ByteString();
}

void ShowCompletionPage() {
  GetProgressDisplay().Close();
  InstallerStopSlideshowPicture();
  const InstallerStatus loaded = InstallerLoadPage("InstallCompletePage.xml");
  if (loaded.IsFatal()) (void)ReportStatus(loaded, "{UnableToLoadData}", "{OK}", nullptr);
}
