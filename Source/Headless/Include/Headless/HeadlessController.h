// The headless controller: the answers a user interface would give to the
// engine's calls (the sheets, the disc requests, the sounds, the progress
// posts, the pictures and fonts), without a user interface, for the engine's
// tests and the demo's install tool. Every answer is set by the program that
// runs it (Controller::Get()); Answers gives them as a front end
// (Controller/FrontEnd.h), which the headless front end
// (Headless/HeadlessBridge.h) and the tests' recording one build on.
#pragma once

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "Controller/FrontEnd.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"

namespace Headless {

/// The discs and drives of the machine as a test describes them. The shell's
/// own questions (administrator, system version and folders) are answered
/// by the shell layer, the system's version by the controller's requirement
/// checks, and the disc and drive questions by the shell unless the test
/// describes the discs or drives itself.
struct Machine {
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

/// One error sheet shown.
struct Sheet {
  ByteString title;
  std::vector<ByteString> messages;  // the non-empty messages shown
  StatusList statuses;               // every status of the list, as given
  ByteString firstButton;
  ByteString secondButton;  // "" for none
};

/// The controller's state. One object per process (Get); tests reset it.
class Controller {
 public:
  static Controller& Get();

  /// Back to the defaults: no progress, no disc answers, not cancelled, the
  /// start-up's folders ".\\".
  void Reset();

  Machine machine;
  /// The controller's start-up folders (GetBootstrapPath, GetModulePath),
  /// for a run without a start-up: the installer data's folder and the
  /// program's, each ending in a separator.
  ByteString& bootstrapPath;
  ByteString& modulePath;
  /// InstallerGetLanguageName; "" for the system's (the shell's answer).
  ByteString languageName;
  /// The page runtime's loaders (pictures and fonts); null: nothing loads.
  std::function<Image*(const ByteString&)> imageDecoder;
  std::function<Font*(const ByteString&)> fontLoader;
  /// Every progress value posted, in order.
  std::vector<float> progress;
  /// Called with every progress value posted (on the posting thread) when set.
  std::function<void(float)> progressHook;
  /// Every progress text posted as its format and text ("{Installing%s}: name").
  std::vector<ByteString> progressTexts;
  /// Answers of InstallerRequestDisc in order; "" (give up) once they run out.
  std::deque<ByteString> discAnswers;
  /// The disc requests received: their volume labels.
  std::vector<ByteString> discRequests;
  /// The disc searches (InstallerFindDisc): their volume labels.
  std::vector<ByteString> discSearches;
  /// Every InstallerPlaySound, in order, its volume and its play-global flag.
  std::vector<ByteString> sounds;
  std::vector<int32_t> soundVolumes;
  std::vector<bool> soundsGlobal;
  /// The install folder as the folder dialog applies it: the installer
  /// state's install and uninstall folders (the script's locations `user`
  /// and `uninstall`, ending in a separator; GetProductInstallFolder) and the
  /// symbol InstallTargetPath (Windows form, no separator), which the engine
  /// keeps equal to it.
  static void ApplyInstallFolder(const ByteString& folder);
  /// Every error dialog shown, and the button each one answers with.
  std::vector<Sheet> sheets;
  int32_t sheetAnswer = 1;
  /// Calls of InstallerCancelErrorSheet.
  int32_t sheetCancels = 0;
  /// Every ReportStatus (its one message), and the button it answers with:
  /// the handler's answer when one is set, else reportAnswer.
  std::vector<Sheet> reports;
  int32_t reportAnswer = 1;
  std::function<int32_t(const Sheet&)> reportHandler;
  /// The DirectX step (Windows builds; the Mac has no DirectX).
  DirectXSetup directX;

  /// The engine's cancel request (as the progress sheet's stop button sets it).
  static void RequestCancel();
  static bool IsCancelRequested();

 private:
  Controller();
};

/// The controller's answers as a front end: what it records and answers for
/// the engine. The UI thread is that of the front end built on it.
class Answers : public ::FrontEnd {
 public:
  ByteString GetLanguageName() override;
  Font* LoadPageFont(const ByteString& path) override;
  Image* DecodePageImage(const ByteString& name) override;
  void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) override;
  int32_t ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                         const char* secondButton) override;
  int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                       const char* secondButton) override;
  void CancelErrorSheet() override;
  ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) override;
  ByteString FindDisc(const char* volumeLabel, const char* checkFile) override;
  bool IsOnRemovableMedia(const char* path) override;
  InstallerStatus PromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                       bool& restart) override;
  void NoteProgressValue(float value) override;
  void NoteProgressText(const char* text, const char* format) override;
};

}  // namespace Headless
