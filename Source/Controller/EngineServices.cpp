// The controller's answers to what the engine asks (Engine/ControllerServices.h):
// its own state (the start-up's folders, the cancel request, the requirement
// checks, the one job wait of every phase), the front end's (sheets, discs,
// sounds, pictures, fonts, the language), the progress display's and the
// shell's. Set as the engine's services when the program starts, by this
// layer's static initialisation: every program that links the controller has
// them.
#include "Controller/FrontEnd.h"
#include "Controller/InstallerEngine.h"
#include "Controller/ProgressDisplay.h"
#include "Controller/Requirements.h"
#include "Controller/Startup.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Shell/ShellServices.h"

namespace {

// Answers the engine's questions by passing each one to the part of the controller that knows: the
// start-up state, the installer engine, the front end, the progress display or the shell. The
// object holds no data of its own, so an answer reflects the state at the moment of the call. Most
// methods only forward; the cancel test, the job wait and the folder choice add logic. One
// instance is registered during static initialisation, before the entry point runs.
class EngineServicesOfController final : public ControllerServices {
 public:
  // The pointer leads into the start-up state's own string, so it holds only until that path is
  // changed. GetModulePath returns a text by value and has no such limit.
  const char* GetBootstrapPath() override { return GetStartupState().bootstrapPath.c_str(); }
  ByteString GetModulePath() override { return GetStartupState().modulePath; }
  // The main data once the unpacker of the main user-interface data started.
  int32_t GetDataOpenMode() override { return GetInstallerEngine().GetUIDataUnpackState(); }
  bool IsSupportedOS() override { return IsSupportedOSVersion(GetRunningOSVersion()); }
  bool IsRecommendedOS() override { return IsRecommendedOSVersion(GetRunningOSVersion()); }
  ByteString GetProductInstallFolder() override {
    return GetInstallerState().GetPath(InstallerState::kInstallFolder);
  }
  // From the commit on a cancel would be no undo: the install finishes, also
  // when a request slipped in as the commit began.
  bool IsCancelRequested() override {
    // The request is read before the commit flag, so a commit that begins between the two reads
    // still turns the answer to false. A request made during the commit is likewise hidden here,
    // not in RequestCancel.
    const InstallerEngine& engine = GetInstallerEngine();
    return engine.IsCancelRequested() && !engine.IsCommitting();
  }
  void RequestCancel() override { GetInstallerEngine().RequestCancel(); }
  InstallerStatus WaitForJobs(bool returnAtLowMark) override {
    InstallerState& state = GetInstallerState();
    InstallerJobController& jobs = state.GetJobController();
    // No extra condition is handed on here, so the third argument stays null.
    if (!returnAtLowMark) return InstallerEngine::WaitForJobs(jobs, state.GetStatusQueue(), nullptr);
    // The wait gets the low-water test as its early way out, so a caller that passes true must not
    // take its return as proof that the jobs are done. The lambda captures a local by reference
    // and must not be kept beyond this call.
    return InstallerEngine::WaitForJobs(jobs, state.GetStatusQueue(),
                                        [&jobs] { return jobs.IsBelowLowWaterMark(); });
  }
  void WaitForJobsAndClearStatusQueue() override { CancelJobsAndClearStatusQueue(); }

  // The front end is looked up anew on each call, so one installed later through SetFrontEnd
  // answers from then on. The result may be null: without a page runtime the default has no
  // decoder to ask.
  Image* DecodePageImage(const ByteString& name) override { return GetFrontEnd().DecodePageImage(name); }
  // The default front end gives null here, so the engine must cope without a font.
  Font* LoadPageFont(const ByteString& path) override { return GetFrontEnd().LoadPageFont(path); }
  void PostProgressValue(float value) override { GetProgressDisplay().PostValue(value); }
  void PostProgressStatus(const char* text, const char* format, bool force) override {
    GetProgressDisplay().PostText(text, format, force);
  }
  void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) override {
    GetFrontEnd().PlayInterfaceSound(name, playGlobal, volume);
  }
  int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                       const char* secondButton) override {
    // Unless the front end overrides it, this ends in ShowErrorSheet with a list of one status.
    return GetFrontEnd().ReportStatus(status, title, firstButton, secondButton);
  }
  int32_t ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                         const char* secondButton) override {
    return GetFrontEnd().ShowErrorSheet(statuses, title, firstButton, secondButton);
  }
  void CancelErrorSheet() override { GetFrontEnd().CancelErrorSheet(); }
  ByteString GetLanguageName() override { return GetFrontEnd().GetLanguageName(); }
  ByteString FindDisc(const char* volumeLabel, const char* checkFile) override {
    return GetFrontEnd().FindDisc(volumeLabel, checkFile);
  }
  ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) override {
    // An empty text means that no disc was supplied, which is also what the default front end
    // answers at once, without asking.
    return GetFrontEnd().RequestDisc(volumeLabel, checkFile, discTitle);
  }
  bool IsOnRemovableMedia(const char* path) override { return GetFrontEnd().IsOnRemovableMedia(path); }
  InstallerStatus PromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                       bool& restart) override {
    // The outcome comes back in two parts: the status and the restart flag, which the front end
    // writes through the reference.
    return GetFrontEnd().PromptInstallDirectX(major, minor, versionText, restart);
  }

  bool IsAdmin() override { return InstallerIsAdmin(); }
  // The leading :: is needed: without it the name would find this member first and the call would
  // recurse without end. The same holds for the other forwards here that share their name with a
  // shell function.
  bool IsWindowsVistaOrLater() override { return ::IsWindowsVistaOrLater(); }
  ByteString GetProgramFilesFolder() override { return ::GetProgramFilesFolder(); }
  ByteString GetWindowsFolder() override { return ::GetWindowsFolder(); }
  ByteString GetFolder(Folder folder) override {
    // The switch has no default, so a compiler can warn when a new Folder value is left unhandled.
    switch (folder) {
      case Folder::kDesktop: return InstallerGetDesktopFolder();
      case Folder::kStartMenu: return InstallerGetStartMenuFolder();
      case Folder::kUserStartMenu: return InstallerGetUserStartMenuFolder();
      case Folder::kUserStartMenuRoot: return InstallerGetUserStartMenuRootFolder();
      case Folder::kUserDocuments: return InstallerGetUserDocumentsFolder();
      case Folder::kUserAppData: return InstallerGetUserAppDataFolder();
      case Folder::kCommonAppData: return InstallerGetCommonAppDataFolder();
    }
    // Reached only by a value outside the listed ones; the caller then gets an empty path, not an
    // error.
    return ByteString();
  }
  ByteString ShortcutFileName(const ByteString& name) override { return ::ShortcutFileName(name); }
  InstallerStatus CreateShortcut(const ByteString& target, const ByteString& shortcut,
                                 const ByteString& description) override {
    return InstallerCreateShortcut(target, shortcut, description);
  }
  InstallerStatus CreateAddRemoveProgramsEntry(const ByteString& product, const ByteString& iconPath,
                                               const ByteString& uninstallerPath, const ByteString& installLocation,
                                               const ByteString& version) override {
    return InstallerCreateAddRemoveProgramsEntry(product, iconPath, uninstallerPath, installLocation, version);
  }
  InstallerStatus UpdateAddRemoveProgramsVersion(const ByteString& product, const ByteString& version) override {
    return InstallerUpdateAddRemoveProgramsVersion(product, version);
  }
  bool RegisterFileAssociation(const FileAssociation& association) override {
    return InstallerRegisterFileAssociation(association);
  }
  ByteString AnsiToUtf8(const ByteString& text) override { return ::AnsiToUtf8(text); }
};

// Never destroyed: a worker that asks during the exit still finds it.
[[maybe_unused]] const bool kServicesSet = (SetControllerServices(new EngineServicesOfController), true);

}  // namespace
