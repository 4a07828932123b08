// The install-flow controller's state and the steps of the flow that run on
// the UI thread before the install thread: the script load with its first
// two phases, the cancel request, the reset, and the licence step.
#include "Controller/InstallerEngine.h"

#include <cstdlib>

#include "Controller/BackgroundThreads.h"
#include "Controller/FrontEnd.h"
#include "Controller/PageRuntime.h"
#include "Controller/ProgramExit.h"
#include "Controller/ProgressDisplay.h"
#include "Controller/Requirements.h"
#include "Controller/Startup.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerDataArchives.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/ProgressModel.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/ZReg.h"
#include "Tracker/StageTracker.h"

namespace {

constexpr char kScriptName[] = "InstallerFileList.xml";
constexpr char kLicenceName[] = "EULA.html";

/// Shows a phase's results when there are any, after the failure sound.
void ShowFailedPhase(const StatusList& results) {
  if (results.empty()) return;
  PlayInstallFailedSound();
  (void)AppendMessageLog(results, "{InstallerCouldntInitialize}", "{OK}", nullptr, 1);
}

}  // namespace

void PlayInstallFailedSound() { InstallerPlaySound("Audio\\InstallFailed.wav"); }

InstallerStatus InstallerEngine::LoadInstallScript() {
  InstallerState& state = GetInstallerState();
  if (!operations_.IsEmpty()) {
    operations_.Clear();
    (void)state.ClearReuseArchives();
  }
  InstallerStatus parsed;
  const ByteString path = ResolveResourcePath(kScriptName, parsed, true);
  if (parsed.level < InstallerStatus::kStopped) {
    if (!path.empty() && Tessaril::File::IsFile(path.c_str())) {
      parsed = FileListParser::LoadFromFile(path, operations_);
    } else {
      KVXArchive archive;
      parsed = OpenInstallerDataArchive(archive, 2, 0);
      if (!parsed.IsFatal()) {
        parsed = FileListParser::LoadFromArchive(archive.GetHandle(), GetInstallerFileListPath(), operations_);
        (void)archive.Close();
      }
    }
  }
  return CheckInstallScript(parsed);
}

InstallerStatus InstallerEngine::CheckInstallScript(const InstallerStatus& parsed) {
  if (parsed.IsFatal()) {
    PlayInstallFailedSound();
    (void)AppendMessageLog(StatusList(1, parsed), "{InstallerCouldntInitialize}", "{OK}", nullptr, 1);
    OnInstallComplete(false);
    return parsed;
  }
  GetInstallerState().GetUninstallLines().clear();

  FileOperationList::Errors results;
  if (!RunInstallPhase(kPhaseValidate, operations_, results) ||
      !RunInstallPhase(kPhaseDiskSpace, operations_, results)) {
    ShowFailedPhase(results);
    OnInstallComplete(false);
    return InstallerStatus::Stopped("");
  }
  if (parsed.level == InstallerStatus::kWarning) results.push_back(parsed);
  if (!results.empty() && AppendMessageLog(results, "{ConflictWarning}", "{Install}", "{Cancel}", 1) == 2) {
    PlayInstallFailedSound();
    OnInstallComplete(false);
    SetProgramExitCode(kExitCancelled);  // the user's answer, not a failure
    return InstallerStatus::Stopped("");
  }
  return parsed;
}

namespace {

/// Holds busy for StartInstall: cleared whatever way it leaves, unless the
/// install thread took it over.
class BusyGuard {
 public:
  explicit BusyGuard(InstallerEngine& engine) : engine_(engine) {}
  ~BusyGuard() {
    if (held_) engine_.SetBusy(false);
  }
  BusyGuard(const BusyGuard&) = delete;
  BusyGuard& operator=(const BusyGuard&) = delete;
  /// The install thread holds busy from here on.
  void HandOver() { held_ = false; }

 private:
  InstallerEngine& engine_;
  bool held_ = true;
};

bool HasError(const StatusList& results) {
  for (const InstallerStatus& result : results)
    if (result.IsFatal()) return true;
  return false;
}

}  // namespace

bool InstallerEngine::MakeInstallFolder(const ByteString& folder) {
  madeInstallFolder_.clear();
  const ByteString path = StripTrailingChar(folder, '\\');
  if (Tessaril::File::IsDirectory(path.c_str())) return true;
  // The highest folder made here goes again when the install does not stand.
  // The climb ends at the first folder that exists, or where the parent is
  // no shorter than its child (the root), whatever the queries answer.
  ByteString top = path;
  for (;;) {
    const ByteString parent = StripTrailingChar(GetParentFolder(top), '\\');
    if (parent.empty() || parent.size() >= top.size() || Tessaril::File::IsDirectory(parent.c_str())) break;
    top = parent;
  }
  if (!Tessaril::File::CreateDirectory(path.c_str(), true)) return false;
  madeInstallFolder_ = top;
  madeInstallPath_ = path;
  return true;
}

void InstallerEngine::RemoveMadeInstallFolder() {
  if (madeInstallFolder_.empty()) return;
  // Only empty folders go: whatever is left in them is kept.
  for (ByteString folder = madeInstallPath_;;) {
    if (!Tessaril::File::RemoveDirectory(folder.c_str()) || folder.size() <= madeInstallFolder_.size()) break;
    const ByteString parent = StripTrailingChar(GetParentFolder(folder), '\\');
    if (parent.empty() || parent.size() >= folder.size()) break;
    folder = parent;
  }
  madeInstallFolder_.clear();
  madeInstallPath_.clear();
}

void InstallerEngine::StartInstall(const char* conditions) {
  if (ClaimVCRuntimeInstall()) InstallerBeginThread(&InstallVCRuntimeThread, nullptr);
  // Set and tested in one step: two activations in a row start one flow.
  if (busy_.exchange(true)) return;
  BusyGuard busy(*this);
  ApplyConditionList(conditions);

  Conditions& set = GetConditions();
  // After a reset the operations are gone though the script was loaded once:
  // a flow over an empty list would report an install that did nothing.
  if (set.IsSet("OptionsChanged") || !set.IsSet("FileListFirstTimeLoaded") || operations_.IsEmpty()) {
    if (LoadInstallScript().IsFatal()) return;
    set.Set("OptionsChanged", false);
    set.Set("FileListFirstTimeLoaded", true);
  }
  const InstallerStatus licence = ShowEula();
  if (!eulaAccepted_.load()) {
    // A licence that cannot be shown is an error the user sees, not a
    // silent end of the flow.
    if (licence.IsFatal()) {
      OnInstallFailed(StatusList(1, licence));
      SetProgramExitCode(kExitFailed);
    }
    return;
  }
  if (cancelRequested_.load()) {
    SetProgramExitCode(kExitCancelled);
    return;
  }
  ShowInstallFolderDialog();
  if (cancelRequested_.load()) {
    SetProgramExitCode(kExitCancelled);
    return;
  }
  const ByteString destination = GetDestinationPath();
  if (!destination.empty() && !ApplyInstallFolder(destination.c_str(), nullptr, true)) {
    SetProgramExitCode(kExitFailed);
    return;
  }
  InstallerState& state = GetInstallerState();
  if (IsAutostartInstall() && destination.empty()) {
    ShowInstallFolderDialog();
    if (state.GetPath(InstallerState::kInstallFolder).empty()) {
      OnInstallComplete(false);
      return;
    }
  }
  const InstallerProductData& productData = GetInstallerProductData();
  if (set.IsSet("SetInstallPathToBaseReg") && productData.IsDefined("BaseInstallRegistryKey")) {
    const ByteString stored =
        AppendCharIfMissing(ReadRegistryPathWithFlags(productData.Expand("{BaseInstallRegistryKey}"), 4), '\\');
    if (!ApplyInstallFolder(stored.c_str(), nullptr, false)) {
      PlayInstallFailedSound();
      SetProgramExitCode(kExitFailed);
      return;
    }
  }

  state.SetOptionFlag(InstallerState::kOptionDesktopShortcut, state.shortcutChoice);

  // An install that a kill or power loss interrupted in this folder is
  // finished or undone first: planning must see one consistent tree.
  StatusList results;
  const ByteString installFolder = state.GetPath(InstallerState::kInstallFolder);
  ConflictManager& conflicts = GetConflictManager();
  if (!installFolder.empty()) {
    const InstallerStatus recovery = ConflictManager::RecoverInterruptedCommit(installFolder, results);
    if (recovery.IsFatal()) {
      results.push_back(recovery);
      OnInstallFailed(results);
      OnInstallComplete(false);
      return;
    }
    conflicts.SetJournalFolder(installFolder);
  }

  // The conflict phase and the placeholders: the transaction begins. The
  // journal lives in the install folder, so a missing one is made first
  // (and planned as there).
  if (!installFolder.empty() && !MakeInstallFolder(installFolder)) {
    results.push_back(InstallerStatus::Error(FormatLocalized("{CannotWriteToDestination}")));
    OnInstallFailed(results);
    OnInstallComplete(false);
    return;
  }
  bool checked = RunInstallPhase(kPhaseConflictCheck, operations_, results);
  if (checked) {
    // Before anything is written: each target volume must hold its share.
    const InstallerStatus space = CheckFreeSpaceForTargets(operations_.GetTargetSpace());
    if (space.level >= InstallerStatus::kWarning) results.push_back(space);
    checked = !space.IsFatal();
  }
  if (checked) {
    PreparePlatformInstallFolder();
    NoteStep("placeholders");
    (void)conflicts.BeginTransaction(results);
  }
  if (HasError(results)) {
    OnInstallFailed(results);
    OnInstallComplete(false);
    return;
  }
  // A phase stopped without an error (a cancel): nothing to show.
  if (!checked) {
    OnInstallComplete(false);
    return;
  }
  if (!results.empty() && AppendMessageLog(results, "{ConflictWarning}", "{Install}", "{Cancel}", 1) != 1) {
    OnInstallComplete(false);
    SetProgramExitCode(kExitCancelled);  // the user's answer, not a failure
    return;
  }
  const ByteString logPath = GetInstallLogPath();
  if (!logPath.empty()) (void)GetInstallLog().Open(logPath);
  busy.HandOver();
  cancelIgnored_.store(false);
  installStarted_.store(true);
  InstallerBeginThread(&InstallThread, nullptr);
}

void InstallerEngine::RequestCancel() {
  // A commit that has begun runs to its end; the completion tells the user
  // that the cancel was not taken.
  if (committing_.load()) {
    cancelIgnored_.store(true);
    return;
  }
  GetProgressDisplay().DisableStop();
  cancelRequested_.store(true);
}

int32_t InstallerEngine::IsDownloaderLoggingEnabled() {
  int32_t cached = downloaderLogging_.load();
  if (cached >= 0) return cached;
  uint32_t value = 0;
  if (!ZRegLoadValue("Tessaril Downloader", "Logging", kZRegUserOnly, &value)) value = 0;
  cached = value ? 1 : 0;
  downloaderLogging_.store(cached);
  return cached;
}

void InstallerEngine::Reset() {
  GetConditions().ClearOneTime();
  GetProgressModel().Reset();
  GetConflictManager().Clear();
  GetInstallerState().Reset();
  GetInstallLog().Clear();
  operations_.Clear();
  cancelRequested_.store(false);
  cancelIgnored_.store(false);
  installStarted_.store(false);
  installSucceeded_.store(false);
}

void InstallerEngine::ReleaseOperations() {
  operations_.Clear();
  GetInstallerState().Reset();
}

InstallerStatus InstallerEngine::ShowEula() {
  StageTracker::SetString("stg", "eula");
  InstallerStatus status;
  const ByteString path = ResolveResourcePath(kLicenceName, status, true);
  if (status.IsFatal()) return status;
  // The lookup falls back to the bare name: a sheet opened on it would show
  // nothing the user could agree to.
  if (path.empty() || !Tessaril::File::IsFile(path.c_str()))
    return InstallerStatus::ErrorWithAction(FormatLocalized("{CouldntOpenFile%s}", kLicenceName),
                                            Action(kActionFile, kLicenceName));
  // An empty file is damaged product data, not a licence to agree to.
  Tessaril::File::FileInfo info{};
  if (Tessaril::File::GetPathInfo(path.c_str(), &info) && info.size == 0)
    return InstallerStatus::ErrorWithAction(FormatLocalized("{ErrorReading%s}", kLicenceName),
                                            Action(kActionFile, kLicenceName));
  if (GetUIDataUnpackState() == kUnpackNotStarted) {
    (void)GetResourceSearchPaths();
    RefreshResourceSearchPaths();
    (void)StartUIDataUnpacker();
  }
  GetFrontEnd().ShowTextSheet(path.c_str(), "{EndUserLicenseAgreement}", "{Agree}", "{Disagree}",
                              &EulaResultCallback, true);
  return status;
}

uint64_t InstallerEngine::GetRequiredSpace() const {
  const InstallerProductData& productData = GetInstallerProductData();
  if (productData.IsDefined("RequiredSpace")) return ParseDecimal64(productData.Expand("{RequiredSpace}").c_str());
  return operations_.GetTotalDiskSpace();
}

void ApplyConditionList(const char* conditions) {
  const ByteString text = conditions ? conditions : "";
  Conditions& set = GetConditions();
  for (uint32_t index = 0;; ++index) {
    const ByteString name = GetDelimitedField(text, ',', index);
    if (name.empty()) return;
    set.SetOneTime(name, true);
  }
}

const ByteString& GetInstallerFileListPath() {
  static const ByteString path = [] {
    Symbols& symbols = GetSymbols();
    if (symbols.IsDefined("InstallerFileListPath")) return symbols.Expand("{InstallerFileListPath}");
    return ByteString("InstallCD\\InstallerFileList\\InstallerFileList.xml");
  }();
  return path;
}

void EulaResultCallback(int32_t button) {
  const bool accepted = button == 1;
  GetInstallerEngine().SetEulaAccepted(accepted);
  // A later answer replaces an earlier decline.
  if (!accepted) {
    SetProgramExitCode(kExitLicenceDeclined);
  } else if (GetProgramExitCode() == kExitLicenceDeclined) {
    SetProgramExitCode(kExitSucceeded);
  }
}
