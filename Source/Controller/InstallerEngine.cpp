// The install-flow controller's state and the steps of the flow that run on
// the UI thread before the install thread: the script load with its first
// two phases, the cancel request, the reset, and the licence step.
#include "Controller/InstallerEngine.h"

#include <cstdlib>

#include "Controller/BackgroundThreads.h"
#include "Controller/FrontEndBridge.h"
#include "Controller/Requirements.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerDataArchives.h"
#include "Engine/InstallerState.h"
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

void PostDisableProgressStop(void*) { InstallerDisableProgressSheetStop(); }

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
  if (parsed.IsFatal()) {
    PlayInstallFailedSound();
    (void)AppendMessageLog(StatusList(1, parsed), "{InstallerCouldntInitialize}", "{OK}", nullptr, 1);
    return parsed;
  }
  state.GetUninstallLines().clear();

  FileOperationList::Errors results;
  if (!operations_.Validate(results) || !operations_.CalculateDiskSpaceAndInstallDuration(results)) {
    ShowFailedPhase(results);
    return InstallerStatus::Stopped("");
  }
  if (parsed.level == InstallerStatus::kWarning) results.push_back(parsed);
  if (!results.empty() && AppendMessageLog(results, "{ConflictWarning}", "{Install}", "{Cancel}", 1) == 2) {
    PlayInstallFailedSound();
    return InstallerStatus::Stopped("");
  }
  return parsed;
}

void InstallerEngine::RequestCancel() {
  // A commit that has begun runs to its end.
  if (committing_.load()) return;
  InstallerRunOnMainThread(&PostDisableProgressStop, nullptr, false);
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
  if (GetUIDataUnpackState() == kUnpackNotStarted) {
    (void)GetResourceSearchPaths();
    RefreshResourceSearchPaths();
    (void)StartUIDataUnpacker();
  }
  InstallerShowTextSheet(path.c_str(), "{EndUserLicenseAgreement}", "{Agree}", "{Disagree}", &EulaResultCallback,
                         true);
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

void EulaResultCallback(int32_t button) { GetInstallerEngine().SetEulaAccepted(button == 1); }
