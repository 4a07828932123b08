// The install-flow controller: the one object that owns the parsed install
// script and the flags every part of the program reads to know whether an
// install runs, may be cancelled or is committing.
//
// It lives on the UI thread; the install thread, the phase runners and the
// job workers read its flags from their own threads, so every flag is
// atomic. The busy flag is the only guard against a second install flow:
// the operation list needs no lock of its own.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Engine/ControllerServices.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/ThreadSafeQueue.h"

class InstallerEngine {
 public:
  /// The user-interface-data unpacker's states.
  enum : int32_t { kUnpackNotStarted = 0, kUnpacking = 1, kUnpackFinished = 2 };

  InstallerEngine() = default;
  InstallerEngine(const InstallerEngine&) = delete;
  InstallerEngine& operator=(const InstallerEngine&) = delete;

  /// The parsed install script.
  FileOperationList& GetOperations() { return operations_; }

  /// The install flow of the UI thread: the conditions, the script (loaded
  /// again when "OptionsChanged" is set or "FileListFirstTimeLoaded" is
  /// not), the licence, the install folder, the conflict phase with the
  /// placeholders, then the install thread. Refused while busy; busy stays
  /// set from here to the end of the install thread. Every failure is shown
  /// and ends with OnInstallComplete(false).
  void StartInstall(const char* conditions);

  /// Reloads the install script and runs the validating and disk-space
  /// phases on it; reports its own failures (the failure sound and the
  /// sheet) and closes the flow (OnInstallComplete(false)). A failed phase
  /// or a declined warning gives a stopped status without a message.
  [[nodiscard]] InstallerStatus LoadInstallScript();
  /// LoadInstallScript's steps after the parse, for a script parsed from
  /// elsewhere: `parsed` is the parse's status.
  [[nodiscard]] InstallerStatus CheckInstallScript(const InstallerStatus& parsed);

  /// Unless the install commits: takes the progress sheet's stop button
  /// away (posted, not waited for) and sets the cancel request.
  void RequestCancel();
  bool IsCancelRequested() const { return cancelRequested_.load(); }
  bool IsBusy() const { return busy_.load(); }
  bool IsInstalling() const { return installing_.load(); }
  bool IsCommitting() const { return committing_.load(); }
  bool IsInstallStarted() const { return installStarted_.load(); }
  bool IsEulaAccepted() const { return eulaAccepted_.load(); }
  bool HasInstallSucceeded() const { return installSucceeded_.load(); }
  /// After an install that went through: a cancel came once the commit had
  /// begun (RequestCancel ignored it), or while it began, and was not taken.
  bool WasCancelTooLate() const { return cancelIgnored_.load() || cancelRequested_.load(); }
  int32_t GetUIDataUnpackState() const { return uiDataUnpackState_.load(); }

  /// The install flow's own steps set these.
  void SetBusy(bool busy) { busy_.store(busy); }
  void SetInstalling(bool installing) { installing_.store(installing); }
  void SetCommitting(bool committing) { committing_.store(committing); }
  void SetInstallStarted(bool started) { installStarted_.store(started); }
  void SetInstallSucceeded(bool succeeded) { installSucceeded_.store(succeeded); }
  void SetEulaAccepted(bool accepted) { eulaAccepted_.store(accepted); }
  /// Written by the unpacker thread only.
  void SetUIDataUnpackState(int32_t state) { uiDataUnpackState_.store(state); }
  /// Sets the cancel request without the progress sheet (the folder chooser
  /// closed without a folder, the end of a non-destructive run).
  void MarkCancelRequested() { cancelRequested_.store(true); }
  /// Clears the cancel request alone (a test's or a tool's fresh run).
  void ClearCancelRequest() {
    cancelRequested_.store(false);
    cancelIgnored_.store(false);
  }

  // ---- The install thread and the completion (InstallThread.cpp) ----------

  /// Preflight, execute, commit, postflight and the clean-up of the
  /// install's scratch names, on the install thread, with the progress
  /// ranges of the bar; the warnings and errors go to results. True when the
  /// install stands.
  [[nodiscard]] bool Install(StatusList& results);
  /// The job wait of every phase: pumps the jobs, blocking on their activity
  /// between passes, and drains the statuses, keeping the worst one (a later
  /// one of equal level replaces the message; its action is taken only when
  /// none was set). A cancel adds a stopped status "{InstallCanceled}"; a
  /// kept status above level 2 cancels the jobs (CancelAndWait) and is
  /// returned. Returns when no work remains, or as soon as lowMark (when
  /// given) holds.
  [[nodiscard]] static InstallerStatus WaitForJobs(Tessaril::Jobs::JobController& jobs,
                                                   Tessaril::Util::ThreadSafeQueue<InstallerStatus>& statuses,
                                                   const std::function<bool()>& lowMark);
  /// Closes an install flow on the UI thread: after a success the older
  /// installer's uninstall key goes, after a failure RollBackInstall; the
  /// one-time conditions start again with "InstallComplete"; the restart
  /// prompt, the completion page (unless keepPage), the installer state's
  /// reset, and the quit of an automatic install.
  static void OnInstallComplete(bool keepPage);
  /// Undoes every pass's creations once more (what a failing call kept the
  /// install thread's undo from removing) and shows what went wrong.
  static void RollBackInstall();
  /// After a successful install (or one whose commit stands): writes the
  /// install log to its file and empties it. The path written; "" when
  /// nothing was. A log that could not be written is an error in results.
  ByteString SaveInstallLog(StatusList& results);

  /// Called with each step's name as the flow reaches it ("validating",
  /// "calculating", "checking", "placeholders", "preflighting", "executing",
  /// "committing", "postflighting"), on the thread that runs the step: the
  /// progress of tools and the tests' cancel points. Set it before a flow.
  using StepObserver = std::function<void(const char* step)>;
  void SetStepObserver(StepObserver observer) { stepObserver_ = std::move(observer); }
  void NoteStep(const char* step) const {
    if (stepObserver_) stepObserver_(step);
  }

  /// What the last install thread left behind it, for tools and tests (the
  /// installer state that held it is reset by the completion).
  struct InstallReport {
    uint64_t fileBytes = 0;     // the bytes of the files written
    uint64_t bytesWritten = 0;  // what they take on disk: whole allocation units
    ByteString logPath;  // the install log written; "" when none
  };
  const InstallReport& GetLastInstallReport() const { return report_; }
  void SetLastInstallReport(const InstallReport& report) { report_ = report; }
  /// Counts the completions (OnInstallComplete) since the process began.
  uint32_t GetCompletedFlows() const { return completedFlows_.load(); }

  /// The hold of an install while the user is asked whether to stop it: the
  /// install thread stops at its next safe point (the job wait of a phase,
  /// the gate before the commit) until every hold is released, so that the
  /// answer finds it where it was. Jobs already running finish.
  void HoldInstall();
  void ReleaseInstall();
  /// The install thread's safe point: returns once no hold is in force.
  void WaitWhileHeld();
  /// True while the install thread waits at a safe point (for tests).
  bool IsWaitingAtHold() const { return waitingAtHold_.load(); }

  /// The "Logging" number of "Tessaril Downloader" under the maker's key of
  /// the user's registry, read once: 0 or 1 (a missing value counts as 0).
  int32_t IsDownloaderLoggingEnabled();

  /// Back to a fresh run: the one-time conditions, the progress model, the
  /// conflict manager, the installer state, the install log and the
  /// operation list; clears cancel, install-started, error-sheet and
  /// succeeded. Busy, installing, committing, the licence answer and the
  /// unpacker's state stay.
  void Reset();
  /// Deletes the operations and resets the installer state (its archives
  /// close).
  void ReleaseOperations();

  /// The licence step: finds "EULA.html", starts the unpacker when it has
  /// not run and shows the licence sheet, whose answer the engine keeps. A
  /// missing or empty licence is an error status and shows no sheet.
  [[nodiscard]] InstallerStatus ShowEula();

  /// Opens the install-folder chooser (modal) with the product's defaults
  /// and rule; its answer goes to ApplyInstallFolder.
  void ShowInstallFolderDialog();
  /// Checks and stores an install folder (the chooser's answer, or a folder
  /// given from outside): space, the platform's refusals, then the installer
  /// state's install and uninstall folders; in find-install mode an existing
  /// folder also becomes the original install. No path: the chooser was
  /// cancelled (the cancel request is set). True when accepted.
  static bool ApplyInstallFolder(const char* path, const char* subfolder, bool fromChooser);
  /// Shows the errors (level 3 or more) of the list after the failure sound.
  static void OnInstallFailed(const StatusList& results);

  /// "{RequiredSpace}" of the product data when defined (bare decimal
  /// digits), else the disk size of the disk-space phase.
  uint64_t GetRequiredSpace() const;

  /// Makes a missing install folder (with its missing parents) before the
  /// conflict phase; false when it cannot be made.
  bool MakeInstallFolder(const ByteString& folder);
  /// After an install that does not stand: removes what MakeInstallFolder
  /// made, as far as it is empty.
  void RemoveMadeInstallFolder();

 private:
  FileOperationList operations_;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> cancelIgnored_{false};  // a cancel RequestCancel ignored: the commit had begun
  std::atomic<bool> eulaAccepted_{false};
  std::atomic<bool> installStarted_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> installing_{false};
  std::atomic<bool> installSucceeded_{false};
  std::atomic<bool> committing_{false};
  std::atomic<int32_t> uiDataUnpackState_{kUnpackNotStarted};
  std::atomic<int32_t> downloaderLogging_{-1};  // -1: not read yet
  std::atomic<uint32_t> completedFlows_{0};
  std::mutex holdLock_;  // guards holds_ for the wait
  std::condition_variable holdReleased_;
  int32_t holds_ = 0;
  std::atomic<bool> waitingAtHold_{false};
  StepObserver stepObserver_;
  InstallReport report_;  // written by the install thread before it hands back
  ByteString madeInstallFolder_;  // the highest folder MakeInstallFolder made
  ByteString madeInstallPath_;    // the install folder it made
};

/// The one engine of the process.
InstallerEngine& GetInstallerEngine();

/// Sets each comma-separated name as a one-time condition, in order, up to
/// the first empty field.
void ApplyConditionList(const char* conditions);
/// The install script inside the installer data:
/// "InstallCD\InstallerFileList\InstallerFileList.xml", or the expansion of
/// "{InstallerFileListPath}" when the runtime symbols define it at the first
/// call (kept for the process).
const ByteString& GetInstallerFileListPath();
/// The licence sheet's answer: accepted exactly for the first button.
void EulaResultCallback(int32_t button);
/// The failure sound of the install flow, played before a failure is shown.
void PlayInstallFailedSound();

/// The install thread (started by StartInstall through InstallerBeginThread):
/// waits for a running unpacker, opens the progress display, runs Install,
/// undoes a failure, saves the log, shows the results, then clears busy and
/// posts OnInstallComplete to the UI thread. The argument is ignored.
void InstallThread(void* argument);
/// Cancels every queued job, waits for the running ones and empties the
/// installer state's status queue.
void CancelJobsAndClearStatusQueue();
/// Loads "InstallCompletePage.xml" (the slideshow's picture stopped first);
/// a failure is reported under "{UnableToLoadData}".
void ShowCompletionPage();

/// The six phases of an install script, in their order, with the names the
/// flow reports them under.
struct InstallPhase {
  const char* step;
  bool (FileOperationList::*run)(FileOperationList::Errors& errors);
};
extern const InstallPhase kInstallPhases[6];
enum : int32_t { kPhaseValidate, kPhaseDiskSpace, kPhaseConflictCheck, kPhasePreflight, kPhaseExecute, kPhasePostflight };
/// Runs the phase of the table on the list after reporting its step.
[[nodiscard]] bool RunInstallPhase(int32_t phase, FileOperationList& operations, FileOperationList::Errors& errors);
