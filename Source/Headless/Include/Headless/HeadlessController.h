// The headless controller: the controller and shell services the engine
// calls (Engine/ControllerServices.h), without a user interface, for the
// engine's tests and the demo's install tool. Not part of the engine: every
// answer is set by the program that runs it.
//
// Progress values are recorded, disc requests answered from a script, and
// WaitForJobs drains a status queue as the real controller's wait does.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/ThreadSafeQueue.h"

namespace Headless {

/// What the controller knows of the machine; every field is set by the
/// test. The shell's own questions (administrator, system version and
/// folders) are answered by the shell layer, and so are the disc and drive
/// questions unless the test describes the discs or drives itself.
struct Machine {
  bool supportedOS = true;
  bool recommendedOS = true;
  /// Roots of CD-ROM or removable drives ("D:\"); none: the shell tells.
  std::vector<ByteString> removableRoots;
  /// Mounted discs: volume label and root; a disc holds every check file.
  /// None: the shell looks the discs up.
  std::vector<std::pair<ByteString, ByteString>> discs;
};

/// The DirectX setup of the install media as the Windows front end finds
/// it. No DirectX setup exists here: a test puts a stand-in program at
/// "DirectX\dxsetup.exe" below the bootstrap folder, and these answers stand
/// in for the setup library beside it.
struct DirectXSetup {
  uint32_t installedMajor = 9;  // the installed version the library reports
  uint32_t installedMinor = 0;
  /// The DirectX dialog's answer: 1 install, 2 go on without, 3 cancel.
  int32_t choice = 1;
  bool licenceAccepted = true;
  /// The setup's result: 0 installed, 1 installed and a restart is needed,
  /// anything else failed.
  int32_t setupResult = 0;
  int32_t prompts = 0;    // times the dialog was shown
  int32_t setupRuns = 0;  // times the setup ran
};

/// One call of InstallerShowErrorSheet.
struct Sheet {
  ByteString title;
  std::vector<ByteString> messages;  // the non-empty messages shown
  ByteString firstButton;
  ByteString secondButton;  // "" for none
};

/// The controller's state. One object per process (Get); tests reset it.
class Controller {
 public:
  static Controller& Get();

  /// Back to the defaults: no progress, no disc answers, not cancelled.
  void Reset();

  Machine machine;
  ByteString bootstrapPath = ".\\";
  /// The program's folder (GetModulePath), ending in a separator.
  ByteString modulePath = ".\\";
  /// GetDataOpenMode: 0 preload data first, else main data first.
  int32_t dataOpenMode = 0;
  /// InstallerGetLanguageName; "" for the system's (the shell's answer).
  ByteString languageName;
  /// The page runtime's loaders (DecodePageImage, LoadPageFont); null: nothing loads.
  std::function<Image*(const ByteString&)> imageDecoder;
  std::function<Font*(const ByteString&)> fontLoader;
  /// Every PostProgressValue, in order.
  std::vector<float> progress;
  /// Called with every PostProgressValue (on the posting thread) when set.
  std::function<void(float)> progressHook;
  /// Every PostProgressStatus as its format and text ("{Installing%s}: name").
  std::vector<ByteString> progressTexts;
  /// Answers of InstallerRequestDisc in order; "" (give up) once they run out.
  std::deque<ByteString> discAnswers;
  /// The disc requests received: their volume labels.
  std::vector<ByteString> discRequests;
  /// Every InstallerPlaySound, in order.
  std::vector<ByteString> sounds;
  /// The engine's install folder (GetProductInstallFolder).
  ByteString installFolder;
  /// The install folder as the folder dialog applies it: installFolder (in
  /// Windows form), the installer state's install and uninstall folders
  /// (the script's locations `user` and `uninstall`, ending in a separator)
  /// and the symbol InstallTargetPath, which the engine keeps equal to it.
  void ApplyInstallFolder(const ByteString& folder);
  /// Every error dialog shown, and the button each one answers with.
  std::vector<Sheet> sheets;
  int32_t sheetAnswer = 1;
  /// Calls of InstallerCancelErrorSheet.
  int32_t sheetCancels = 0;
  /// Every ReportStatus (its one message), and the button it answers with.
  std::vector<Sheet> reports;
  int32_t reportAnswer = 1;
  /// InstallerPromptInstallDirectX (Windows builds; the Mac has no DirectX).
  DirectXSetup directX;

  void RequestCancel() { cancelRequested_ = true; }
  /// False once the cancel is closed, whatever was requested.
  bool IsCancelRequested() const { return cancelRequested_ && !cancelClosed_; }
  /// From the commit on a cancel would be no undo: the install finishes
  /// (Reset opens it again).
  void CloseCancel() { cancelClosed_ = true; }

  /// Pumps the job controller (waiting for activity between passes) and drains the
  /// status queue, keeping the worst status (a later one of equal level
  /// replaces the message; its action is taken only when none was set). A
  /// cancel adds a stopped status "{InstallCanceled}"; a kept status above
  /// level 2 cancels the jobs (CancelAndWait) and is returned. Returns when no
  /// work remains, or, when lowMark is given, as soon as it holds.
  InstallerStatus WaitForJobs(Tessaril::Jobs::JobController& jobs,
                              Tessaril::Util::ThreadSafeQueue<InstallerStatus>& statuses,
                              const std::function<bool()>& lowMark = nullptr);

 private:
  std::atomic<bool> cancelRequested_{false};
  std::atomic<bool> cancelClosed_{false};
};

}  // namespace Headless
