// The headless controller's bodies of the engine's calls on a user interface.
#include "Headless/HeadlessController.h"

#include <cstring>

#include "Controller/InstallerEngine.h"
#include "Controller/Startup.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#ifndef _WIN32
#include "MacOS/Volumes.h"
#endif
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"

namespace Headless {

Controller::Controller() : bootstrapPath(GetStartupState().bootstrapPath), modulePath(GetStartupState().modulePath) {
  bootstrapPath = ".\\";
  modulePath = ".\\";
}

Controller& Controller::Get() {
  static Controller controller;
  return controller;
}

void Controller::Reset() {
  machine = Machine();
  bootstrapPath = ".\\";
  modulePath = ".\\";
  languageName.clear();
  imageDecoder = nullptr;
  fontLoader = nullptr;
  progress.clear();
  progressTexts.clear();
  discAnswers.clear();
  discRequests.clear();
  discSearches.clear();
  sounds.clear();
  soundVolumes.clear();
  soundsGlobal.clear();
  sheets.clear();
  sheetAnswer = 1;
  sheetCancels = 0;
  reports.clear();
  reportAnswer = 1;
  directX = DirectXSetup();
  GetInstallerEngine().ClearCancelRequest();
}

void Controller::ApplyInstallFolder(const ByteString& folder) {
  const ByteString windows = ToWindowsPath(folder);
  const ByteString withSeparator = AppendCharIfMissing(windows, '\\');
  InstallerState& state = GetInstallerState();
  state.SetPath(InstallerState::kInstallFolder, withSeparator);
  state.SetPath(InstallerState::kUninstallFolder, withSeparator);
  GetSymbols().DefineSymbol("InstallTargetPath", windows);
}

void Controller::RequestCancel() { ::RequestCancel(); }
bool Controller::IsCancelRequested() { return ::IsCancelRequested(); }

}  // namespace Headless

// ---------------------------------------------------------------------------
// The services (Engine/ControllerServices.h)

// The user's language as the system reports it, unless the test names one.
ByteString InstallerGetLanguageName() {
  const ByteString& chosen = Headless::Controller::Get().languageName;
  return chosen.empty() ? GetSystemLanguageName() : chosen;
}

Image* DecodePageImage(const ByteString& name) {
  const Headless::Controller& controller = Headless::Controller::Get();
  return controller.imageDecoder ? controller.imageDecoder(name) : nullptr;
}

Font* LoadPageFont(const ByteString& path) {
  const Headless::Controller& controller = Headless::Controller::Get();
  return controller.fontLoader ? controller.fontLoader(path) : nullptr;
}

void PostProgressValue(float value, int32_t, const char*) {
  Headless::Controller& controller = Headless::Controller::Get();
  controller.progress.push_back(value);
  if (controller.progressHook) controller.progressHook(value);
}

void PostProgressStatus(const char* text, const char* format, bool) {
  // Posted by the write worker as well as by the install thread.
  static Tessaril::Lock::OwnedMutex lock;
  ByteString record = format ? format : "";
  record += ": ";
  record += text ? text : "";
  Tessaril::Lock::ScopedMutex hold(lock.Get());
  Headless::Controller::Get().progressTexts.push_back(record);
}

int32_t InstallerShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                const char* secondButton) {
  Headless::Controller& controller = Headless::Controller::Get();
  Headless::Sheet sheet;
  sheet.title = title ? title : "";
  sheet.statuses = statuses;
  for (const InstallerStatus& status : statuses)
    if (!status.message.empty()) sheet.messages.push_back(status.message);
  sheet.firstButton = firstButton ? firstButton : "";
  sheet.secondButton = secondButton ? secondButton : "";
  controller.sheets.push_back(sheet);
  return controller.sheetAnswer;
}

int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                     const char* secondButton, bool) {
  Headless::Controller& controller = Headless::Controller::Get();
  Headless::Sheet sheet;
  sheet.title = title ? title : "";
  sheet.messages.push_back(status.message);
  sheet.firstButton = firstButton ? firstButton : "";
  sheet.secondButton = secondButton ? secondButton : "";
  controller.reports.push_back(sheet);
  return controller.reportAnswer;
}

#ifdef _WIN32
InstallerStatus InstallerPromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString&, bool& restart) {
  Headless::DirectXSetup& setup = Headless::Controller::Get().directX;
  restart = false;
  const ByteString program = ByteString(GetBootstrapPath()) + "DirectX\\dxsetup.exe";
  if (!Tessaril::File::IsFile(program.c_str()))
    return InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
  if (setup.installedMajor > major || (setup.installedMajor == major && setup.installedMinor >= minor))
    return InstallerStatus();
  ++setup.prompts;
  if (setup.choice == 2) return InstallerStatus();
  if (setup.choice != 1 || !setup.licenceAccepted)
    return InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}"));
  ++setup.setupRuns;
  if (setup.setupResult != 0 && setup.setupResult != 1)
    return InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
  restart = setup.setupResult == 1;
  return InstallerStatus();
}
#endif

void InstallerCancelErrorSheet() { ++Headless::Controller::Get().sheetCancels; }

// A test that describes the machine's discs or removable drives gets them;
// otherwise the shell asks the system.
bool GetDriveTypeOfPath(const char* path) {
  if (!path) return false;
  const std::vector<ByteString>& roots = Headless::Controller::Get().machine.removableRoots;
  if (roots.empty()) {
#ifdef _WIN32
    return IsRemovableMediaPath(path);
#else
    return InstallerIsOnEjectableMedia(ReplaceChar(path, '\\', '/').c_str());
#endif
  }
  for (const ByteString& root : roots)
    if (!root.empty() && std::strncmp(path, root.c_str(), root.size()) == 0) return true;
  return false;
}

ByteString InstallerFindDisc(const char* volumeLabel, const char* checkFile) {
  Headless::Controller::Get().discSearches.push_back(volumeLabel ? volumeLabel : "");
  const auto& discs = Headless::Controller::Get().machine.discs;
  if (discs.empty()) {
#ifdef _WIN32
    return FindVolumeWithFile(volumeLabel ? volumeLabel : "", checkFile ? checkFile : "");
#else
    return FindEjectableVolumeWithFile(volumeLabel ? volumeLabel : "", checkFile ? checkFile : "");
#endif
  }
  for (const auto& disc : discs)
    if (volumeLabel && Tessaril::String::EqualsNoCase(disc.first.c_str(), volumeLabel)) return disc.second;
  return ByteString();
}

void InstallerPlaySound(const char* name, bool playGlobal, int32_t volume) {
  Headless::Controller::Get().sounds.push_back(name ? name : "");
  Headless::Controller::Get().soundVolumes.push_back(volume);
  Headless::Controller::Get().soundsGlobal.push_back(playGlobal);
}

ByteString InstallerRequestDisc(const char* volumeLabel, const char*, const char*) {
  Headless::Controller& controller = Headless::Controller::Get();
  controller.discRequests.push_back(volumeLabel ? volumeLabel : "");
  if (controller.discAnswers.empty()) return ByteString();
  ByteString answer = controller.discAnswers.front();
  controller.discAnswers.pop_front();
  return answer;
}
