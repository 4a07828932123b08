// The headless install run: the documents of the installer data loaded as
// the start-up would, then the controller's own install flow (StartInstall,
// its install thread, the completion), the caller's thread standing in for
// the UI thread.
#include "Headless/HeadlessInstall.h"

#include "Controller/InstallerEngine.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "Headless/HeadlessBridge.h"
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
  InstallerEngine& engine = GetInstallerEngine();
  engine.Reset();
  const ByteString data = ToWindowsPath(request.dataFolder);
  const ByteString target = ToWindowsPath(request.installFolder) + "\\";
  controller.bootstrapPath = data + "\\";
  Controller::ApplyInstallFolder(request.installFolder);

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

  FileOperationList& operations = engine.GetOperations();
  InstallerStatus parsed;
  if (!run.result.worst.IsFatal()) parsed = FileListParser::LoadFromArchive(tome, kScriptName, operations);
  (void)ZFileCloseArchive(tome);
  run.result.operations = operations.GetCount();
  if (run.result.worst.IsFatal()) return run.result;

  // The controller's flow from here, this thread standing in for the UI
  // thread: the script's first phases, then StartInstall with its install
  // thread. An unattended run has accepted the licence.
  engine.SetStepObserver(request.onPhase);
  engine.SetEulaAccepted(true);
  const uint32_t completed = engine.GetCompletedFlows();
  {
    MainThreadLoop loop;
    if (!engine.CheckInstallScript(parsed).IsFatal()) {
      Conditions& conditions = GetConditions();
      conditions.Set("OptionsChanged", false);
      conditions.Set("FileListFirstTimeLoaded", true);
      engine.StartInstall("");
      // Until the install thread's completion ran here; a flow StartInstall
      // ended itself has nothing to wait for.
      if (engine.IsInstallStarted())
        loop.RunUntil([&engine, completed] { return engine.GetCompletedFlows() != completed; });
    }
  }
  engine.SetStepObserver(nullptr);
  GetConditions().Set("FileListFirstTimeLoaded", false);

  for (const Sheet& sheet : controller.sheets) run.Notes(sheet.statuses);
  // Installed once the commit stands: a cancel from then on is no undo, and
  // a failed postflight cannot take the files back.
  run.result.installed = GetConflictManager().IsTransactionCommitted();
  if (!run.result.installed && !run.result.worst.IsFatal())
    run.Note(IsCancelRequested() ? InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}"))
                                 : InstallerStatus::Error(FormatLocalized("{InstallFailed}")));
  if (engine.IsInstallStarted()) {
    const InstallerEngine::InstallReport& report = engine.GetLastInstallReport();
    run.result.bytesWritten = report.bytesWritten;
    run.result.fileBytes = report.fileBytes;
    if (run.result.installed) run.result.logPath = report.logPath;
  }
  operations.Clear();
  GetInstallerState().Reset();
  controller.progressHook = nullptr;
  return run.result;
}

}  // namespace Headless
