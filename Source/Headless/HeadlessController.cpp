// The headless controller's bodies of the engine's calls on a user interface.
#include "Headless/HeadlessController.h"

#include <cstring>

#include "Controller/InstallerEngine.h"
#include "Controller/Startup.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"

namespace Headless {

// Stands in for the user interface: one shared Controller holds the answers to give and records
// what the engine asked or reported. A test sets the answers, runs the engine and then reads lists
// such as progress, sheets or disc requests; Reset prepares the next run. Where the test describes
// no language, removable drives or discs, the question goes on to the system or the base front
// end. Recording a progress text takes a lock because two threads post them; the other records and
// Reset take none, so they must not overlap with such calls.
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
  // 1 stands for the first button, the affirmative one, so an unattended run goes ahead unless the
  // test says otherwise.
  sheetAnswer = 1;
  sheetCancels = 0;
  reports.clear();
  reportAnswer = 1;
  reportHandler = nullptr;
  directX = DirectXSetup();
  // The cancel request lives in the engine, not in this object; left set, it would cancel the next
  // run too.
  GetInstallerEngine().ClearCancelRequest();
}

// The two folder paths get a closing separator, the symbol does not: for "C:\Game" the state holds
// "C:\Game\" and InstallTargetPath is "C:\Game".
void Controller::ApplyInstallFolder(const ByteString& folder) {
  const ByteString windows = ToWindowsPath(folder);
  const ByteString withSeparator = AppendCharIfMissing(windows, '\\');
  InstallerState& state = GetInstallerState();
  state.SetPath(InstallerState::kInstallFolder, withSeparator);
  state.SetPath(InstallerState::kUninstallFolder, withSeparator);
  GetSymbols().DefineSymbol("InstallTargetPath", windows);
}

// The leading :: is needed here and below. Without it the name would find the member itself, and
// the call would recurse without end.
void Controller::RequestCancel() { ::RequestCancel(); }
bool Controller::IsCancelRequested() { return ::IsCancelRequested(); }

}  // namespace Headless

// ---------------------------------------------------------------------------
// The answers

namespace Headless {

// The user's language as the system reports it, unless the test names one.
ByteString Answers::GetLanguageName() {
  const ByteString& chosen = Controller::Get().languageName;
  return chosen.empty() ? GetSystemLanguageName() : chosen;
}

Image* Answers::DecodePageImage(const ByteString& name) {
  const Controller& controller = Controller::Get();
  // Without a decoder set by the test, the page gets a null image.
  return controller.imageDecoder ? controller.imageDecoder(name) : nullptr;
}

Font* Answers::LoadPageFont(const ByteString& path) {
  const Controller& controller = Controller::Get();
  return controller.fontLoader ? controller.fontLoader(path) : nullptr;
}

void Answers::NoteProgressValue(float value) {
  Controller& controller = Controller::Get();
  controller.progress.push_back(value);
  // Called after the value is recorded, so the hook already finds it at the end of the list.
  if (controller.progressHook) controller.progressHook(value);
}

void Answers::NoteProgressText(const char* text, const char* format) {
  // Posted by the write worker as well as by the install thread.
  static Tessaril::Lock::OwnedMutex lock;
  // The record is the format, a colon and the text, with null read as empty: "{Copying%s}" and
  // "a.dat" give "{Copying%s}: a.dat". It is built before the lock is taken, which keeps the
  // locked part to the append.
  ByteString record = format ? format : "";
  record += ": ";
  record += text ? text : "";
  Tessaril::Lock::ScopedMutex hold(lock.Get());
  Controller::Get().progressTexts.push_back(record);
}

int32_t Answers::ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                const char* secondButton) {
  Controller& controller = Controller::Get();
  Sheet sheet;
  sheet.title = title ? title : "";
  sheet.statuses = statuses;
  // Messages leave out the empty ones while statuses keeps them all, so the lists need not match
  // by index: three statuses, one without text, give two messages.
  for (const InstallerStatus& status : statuses)
    if (!status.message.empty()) sheet.messages.push_back(status.message);
  sheet.firstButton = firstButton ? firstButton : "";
  sheet.secondButton = secondButton ? secondButton : "";
  controller.sheets.push_back(sheet);
  return controller.sheetAnswer;
}

int32_t Answers::ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                              const char* secondButton) {
  Controller& controller = Controller::Get();
  Sheet sheet;
  sheet.title = title ? title : "";
  sheet.messages.push_back(status.message);
  sheet.firstButton = firstButton ? firstButton : "";
  sheet.secondButton = secondButton ? secondButton : "";
  controller.reports.push_back(sheet);
  // The report is recorded first, then a handler, if set, decides from the same sheet; otherwise
  // the fixed answer counts.
  return controller.reportHandler ? controller.reportHandler(sheet) : controller.reportAnswer;
}

InstallerStatus Answers::PromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                              bool& restart) {
#ifdef _WIN32
  (void)versionText;
  DirectXSetup& setup = Controller::Get().directX;
  // Set first, so that each early return below leaves no restart pending.
  restart = false;
  // The setup program is looked for but not run; its outcome comes from the test's DirectXSetup.
  // It must exist even when the installed version would do.
  const ByteString program = ByteString(GetBootstrapPath()) + "DirectX\\dxsetup.exe";
  if (!Tessaril::File::IsFile(program.c_str()))
    return InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
  // The minor version counts when the majors are equal: 9.12 satisfies 9.10, and 10.0 satisfies
  // 9.12. No prompt is counted then.
  if (setup.installedMajor > major || (setup.installedMajor == major && setup.installedMinor >= minor))
    return InstallerStatus();
  ++setup.prompts;
  // Choice 2 goes on without the setup. Choice 1 runs it if the licence is accepted, and anything
  // else stops the installation.
  if (setup.choice == 2) return InstallerStatus();
  if (setup.choice != 1 || !setup.licenceAccepted)
    return InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}"));
  ++setup.setupRuns;
  // Results 0 and 1 are both success, and 1 also asks for a restart.
  if (setup.setupResult != 0 && setup.setupResult != 1)
    return InstallerStatus::Error(FormatLocalized("{ErrorInstallingDirectX}"));
  restart = setup.setupResult == 1;
  return InstallerStatus();
#else
  return ::FrontEnd::PromptInstallDirectX(major, minor, versionText, restart);
#endif
}

void Answers::CancelErrorSheet() { ++Controller::Get().sheetCancels; }

// A test that describes the machine's discs or removable drives gets them;
// otherwise the shell asks the system.
bool Answers::IsOnRemovableMedia(const char* path) {
  if (!path) return false;
  const std::vector<ByteString>& roots = Controller::Get().machine.removableRoots;
  if (roots.empty()) return ::FrontEnd::IsOnRemovableMedia(path);
  // A plain prefix test that minds case: "D:\" matches "D:\setup.exe" but not "d:\setup.exe".
  // Empty roots are passed over, as a prefix of length zero would match any path.
  for (const ByteString& root : roots)
    if (!root.empty() && std::strncmp(path, root.c_str(), root.size()) == 0) return true;
  return false;
}

ByteString Answers::FindDisc(const char* volumeLabel, const char* checkFile) {
  Controller::Get().discSearches.push_back(volumeLabel ? volumeLabel : "");
  const auto& discs = Controller::Get().machine.discs;
  if (discs.empty()) return ::FrontEnd::FindDisc(volumeLabel, checkFile);
  // The first disc whose label matches, ignoring case, wins. The check file plays no part for
  // described discs, and a null label finds none.
  for (const auto& disc : discs)
    if (volumeLabel && Tessaril::String::EqualsNoCase(disc.first.c_str(), volumeLabel)) return disc.second;
  return ByteString();
}

void Answers::PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) {
  Controller& controller = Controller::Get();
  // The three lists grow together, so the same index in each belongs to one sound.
  controller.sounds.push_back(name ? name : "");
  controller.soundVolumes.push_back(volume);
  controller.soundsGlobal.push_back(playGlobal);
}

ByteString Answers::RequestDisc(const char* volumeLabel, const char*, const char*) {
  Controller& controller = Controller::Get();
  controller.discRequests.push_back(volumeLabel ? volumeLabel : "");
  // Answers are used up in order; once none is left, a request gets an empty path.
  if (controller.discAnswers.empty()) return ByteString();
  ByteString answer = controller.discAnswers.front();
  controller.discAnswers.pop_front();
  return answer;
}

}  // namespace Headless
