// The headless install run: the install-flow controller's order of steps
// without pages and threads of its own (everything runs on the caller's
// thread, which is also the thread that pumps the job pools).
#include "Headless/HeadlessInstall.h"

#include <cstdlib>

#include "Engine/ConflictManager.h"
#include "Engine/FolderOperations.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/PathHelpers.h"
#include "Engine/ProgressModel.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"

namespace Headless {
namespace {

constexpr char kTomeName[] = "Installer Tome.kvx";
constexpr char kScriptName[] = "InstallerFileList.xml";

/// Loads one symbol-table document of the tome.
InstallerStatus LoadTable(HZArchive tome, const char* name, SymbolTable& table, const char* element, bool clear) {
  SymbolTableParser parser(table, element, clear);
  return parser.LoadXMLFromArchive(tome, name);
}

struct Run {
  InstallResult result;
  const InstallRequest& request;

  void Note(const InstallerStatus& status) {
    result.worst.Merge(status);
    if (status.level >= InstallerStatus::kWarning) result.results.push_back(status);
  }
  void Phase(const char* name) {
    if (request.onPhase) request.onPhase(name);
  }
  void Notes(const StatusList& statuses) {
    for (const InstallerStatus& status : statuses) Note(status);
  }
};

}  // namespace

InstallResult RunInstall(const InstallRequest& request) {
  Run run{InstallResult(), request};
  Controller& controller = Controller::Get();
  controller.Reset();
  controller.progressHook = request.onProgress;
  const ByteString data = ToWindowsPath(request.dataFolder);
  const ByteString target = ToWindowsPath(request.installFolder) + "\\";
  controller.bootstrapPath = data + "\\";
  InstallerState& state = GetInstallerState();
  state.Reset();
  controller.ApplyInstallFolder(request.installFolder);
  ConflictManager& conflicts = GetConflictManager();
  conflicts.Clear();
  GetInstallLog().Clear();
  GetProgressModel().Reset();

  if (!Tessaril::File::CreateDirectory(request.installFolder.c_str(), true)) {
    run.Note(InstallerStatus::Error(FormatString("Cannot create the install folder \"%s\".", target.c_str())));
    return run.result;
  }

  // The product's documents, in the start-up's order.
  HZArchive tome;
  const ByteString tomePath = data + "\\" + kTomeName;
  if (!ZFileOpenArchive(tomePath.c_str(), 0, 0, &tome) || tome.IsNull()) {
    run.Note(InstallerStatus::Error(FormatString("Cannot open \"%s\" (error %d).", tomePath.c_str(),
                                                 int(ZFileGetLastError()))));
    return run.result;
  }
  run.Note(LoadTable(tome, "ProductDefs.xml", GetInstallerProductDefs(), "product_defs", true));
  run.Note(LoadTable(tome, "Localization.xml", GetInstallerLocalization(), "localization", true));
  run.Note(LoadTable(tome, "ProductVariant.xml", GetInstallerProductData(), "product_data", true));
  run.Note(LoadTable(tome, "ProductData.xml", GetInstallerProductData(), "product_data", false));
  if (const ByteString* limit = GetInstallerProductData().Find("SizeLimitForJob"))
    state.SetJobSizeLimit(uint32_t(std::strtoul(limit->c_str(), nullptr, 10)));

  FileOperationList operations;
  if (!run.result.worst.IsFatal()) run.Note(FileListParser::LoadFromArchive(tome, kScriptName, operations));
  (void)ZFileCloseArchive(tome);
  run.result.operations = operations.GetCount();
  if (run.result.worst.IsFatal()) return run.result;

  // The phases; a failed or stopped one ends the run, undoing what exists.
  FileOperationList::Errors errors;
  bool ok = true;
  bool placeholders = false;
  auto phase = [&](const char* name, bool (FileOperationList::*method)(FileOperationList::Errors&)) {
    if (!ok) return;
    run.Phase(name);
    ok = (operations.*method)(errors);
  };
  phase("validating", &FileOperationList::Validate);
  phase("calculating", &FileOperationList::CalculateDiskSpaceAndInstallDuration);
  phase("checking", &FileOperationList::ConflictCheck);
  StatusList results;
  if (ok) {
    // Before anything is written: each target volume must hold its share.
    const InstallerStatus space = CheckFreeSpaceForTargets(operations.GetTargetSpace());
    if (space.level >= InstallerStatus::kWarning) results.push_back(space);
    ok = !space.IsFatal();
  }
  if (ok) {
    run.Phase("placeholders");
    conflicts.CreateAllPasses(results);
    placeholders = true;
    for (const InstallerStatus& status : results) ok = ok && !status.IsFatal();
  }
  phase("preflighting", &FileOperationList::Preflight);
  // Without its marks the install thread would wait for the pools after
  // every file, and the pipeline would hold one file at a time.
  if (ok && !(state.GetJobController().Initialize() &&
              state.GetJobController().SetQueueLimits(InstallerJobController::kInstallLowWaterMark,
                                                      InstallerJobController::kInstallHighWaterMark))) {
    results.push_back(InstallerStatus::Error("The job pools could not be started."));
    ok = false;
  }
  phase("executing", &FileOperationList::Execute);
  if (ok && IsCancelRequested()) ok = false;
  bool committed = false;
  if (ok) {
    run.Phase("committing");
    ok = committed = conflicts.ResolveConflicts(results);
    if (committed) conflicts.LogInstalledObjects();
  }
  phase("postflighting", &FileOperationList::Postflight);
  if (committed) {
    // What the commit replaced goes now; a failed postflight cannot undo it.
    for (uint32_t pass = 1; pass <= conflicts.GetLastPass(); ++pass) conflicts.RemoveObjects(pass, results);
  } else {
    WaitForJobsAndClearStatusQueue();
    // The install thread undoes, and the completion step once more for what
    // a failing call kept the first undo from removing.
    if (placeholders) {
      conflicts.UncreateAllPasses(results);
      conflicts.UncreateAllPasses(results);
    }
  }
  // Placeholders of optional objects the commit left out (a failed flush or
  // rename) and trash names a failed removal kept are the install's own.
  DeleteInstallLeftovers(ToWindowsPath(request.installFolder));
  for (const InstallerStatus& status : errors) run.Note(status);
  run.Notes(results);
  if (!ok && !run.result.worst.IsFatal())
    run.Note(IsCancelRequested() ? InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}"))
                                 : InstallerStatus::Error(FormatLocalized("{InstallFailed}")));
  run.result.installed = committed;
  run.result.bytesWritten = state.GetBytesWritten();
  run.result.fileBytes = state.GetFileBytes();
  // The older installation is taken over now: its Add/Remove Programs entry goes.
  if (ok && committed) (void)DeleteOldUninstallRegistryKey();
  if (ok && committed) {
    const ByteString logPath = GetInstallLogPath();
    if (!logPath.empty()) {
      const InstallerStatus saved = GetInstallLog().Save(logPath);
      run.Note(saved);
      if (!saved.IsFatal()) run.result.logPath = logPath;
    }
  }
  operations.Clear();
  state.Reset();
  controller.progressHook = nullptr;
  return run.result;
}

}  // namespace Headless
