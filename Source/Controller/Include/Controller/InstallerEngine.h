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
#include <cstdint>

#include "Engine/ControllerServices.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"

class InstallerEngine {
 public:
  /// The user-interface-data unpacker's states.
  enum : int32_t { kUnpackNotStarted = 0, kUnpacking = 1, kUnpackFinished = 2 };

  InstallerEngine() = default;
  InstallerEngine(const InstallerEngine&) = delete;
  InstallerEngine& operator=(const InstallerEngine&) = delete;

  /// The parsed install script.
  FileOperationList& GetOperations() { return operations_; }

  /// Reloads the install script and runs the validating and disk-space
  /// phases on it; reports its own failures (the failure sound and the
  /// sheet). A failed phase or a declined warning gives a stopped status
  /// without a message.
  [[nodiscard]] InstallerStatus LoadInstallScript();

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
  /// missing licence is an error status and shows no sheet.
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

 private:
  FileOperationList operations_;
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> eulaAccepted_{false};
  std::atomic<bool> installStarted_{false};
  std::atomic<bool> busy_{false};
  std::atomic<bool> installing_{false};
  std::atomic<bool> installSucceeded_{false};
  std::atomic<bool> committing_{false};
  std::atomic<int32_t> uiDataUnpackState_{kUnpackNotStarted};
  std::atomic<int32_t> downloaderLogging_{-1};  // -1: not read yet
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
