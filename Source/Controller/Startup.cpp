// Start-up, the after-window step's decision and the shutdown, in the order
// of their steps. Every failure of the start-up either shows one report and
// ends it, or ends it silently (another instance, a replacement installer);
// nothing it leaves half done outlives the shutdown that follows.
#include "Controller/Startup.h"

#include <cstdio>
#include <cstdlib>

#include "Controller/FrontEnd.h"
#include "Controller/PageRuntime.h"
#include "Controller/Replacement.h"
#include "Controller/InstallerEngine.h"
#include "Controller/ProgramExit.h"
#include "Controller/Requirements.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Log.h"
#include "Tessaril/Process.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ZReg.h"
#include "Tracker/ReportV2.h"
#include "Tracker/StageTracker.h"

const char kBootstrapTitlePrefix[] = "Tessaril Installer Bootstrap - ";

const char* const kTomeNames[14] = {
    "{BootstrapPath}Installer Tome.kvx",   "{BootstrapPath}Installer Tome 1.kvx", "{BootstrapPath}Installer Tome 2.kvx",
    "{BootstrapPath}Installer Tome 3.kvx", "{BootstrapPath}Installer Tome 4.kvx", "{BootstrapPath}Installer Tome 5.kvx",
    "{BootstrapPath}Installer Tome 6.kvx", "{CD0}Installer Tome.kvx",             "{CD0}Installer Tome 1.kvx",
    "{CD1}Installer Tome 2.kvx",           "{CD2}Installer Tome 3.kvx",           "{CD3}Installer Tome 4.kvx",
    "{CD4}Installer Tome 5.kvx",           "{CD5}Installer Tome 6.kvx",
};

namespace {

constexpr char kStartupTitle[] = "Sorry, the installer was unable to start up.";
constexpr char kNoDataMessage[] =
    "No installer data could be found. If this problem persists, please contact Tessaril Technical Support.";
constexpr uint32_t kTomePriority = 1000;
constexpr uint32_t kTomeFlags = 0x1000;

/// Held while the first page loads (and by later page loads).
Tessaril::Lock::OwnedMutex& PageLoadLock() {
  static Tessaril::Lock::OwnedMutex lock;
  return lock;
}

/// One status through the status-list reporter (the error sheet, or the
/// `errors` file).
void Report(const InstallerStatus& status, const char* title, const char* button) {
  (void)AppendMessageLog(StatusList(1, status), title, button, nullptr, 1);
}

bool HasOption(int32_t index) { return GetCommandLineOption(index)[0] != '\0'; }

/// One table document: the external file when named, else the archive's.
InstallerStatus LoadTable(SymbolTable& table, const char* element, bool clear, HZArchive archive, const char* name,
                          bool optional, int32_t externalOption = 0) {
  SymbolTableParser parser(table, element, clear);
  if (externalOption && HasOption(externalOption)) return parser.LoadXMLFromFile(GetCommandLineOption(externalOption));
  // An optional document the install media lack may still lie at the
  // archive's root, as the required ones may.
  if (optional && ResolveInstallMediaPath(archive, name).empty()) {
    KVXFile probe;
    optional = probe.AttachIfFileExists(name, nullptr, archive).IsFatal();
  }
  return parser.LoadXMLResource(archive, name, optional);
}

/// A load result of level 2 or more, reported as the notice "{ErrorReading%s}"
/// and the result. True when the start-up goes on.
bool ReportReadResult(const InstallerStatus& result, const char* document) {
  if (result.level < InstallerStatus::kWarning) return true;
  StatusList list;
  list.push_back(InstallerStatus::Notice(FormatLocalized("{ErrorReading%s}", document)));
  list.push_back(result);
  (void)AppendMessageLog(list, "{UnableToStartUp}", "{OK}", nullptr, 1);
  return !result.IsFatal();
}

/// A page-table result of level 2 or more, reported alone. True when the
/// start-up goes on.
bool ReportPageResult(const InstallerStatus& result) {
  if (result.level < InstallerStatus::kWarning) return true;
  Report(result, "{UnableToStartUp}", "{OK}");
  return !result.IsFatal();
}

/// Hands the tree's contents, deepest first, and then the tree itself to the
/// removal at exit; failures are ignored.
void RemoveTreeAtExit(const ByteString& path, bool isFolder) {
  if (isFolder) {
    ByteStringList files;
    ByteStringList folders;
    ListFolderTree(path, 64, files, folders);
    for (const ByteString& file : files) (void)InstallerRemoveAtExit(file);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) (void)InstallerRemoveAtExit(*folder);
  }
  (void)InstallerRemoveAtExit(path);
}

struct StaleWalk {
  ByteString parent;
  ByteString modulePath;
};

bool OnStaleEntry(const Tessaril::File::WalkEntry* entry) {
  const StaleWalk& walk = *static_cast<const StaleWalk*>(entry->user);
  if (!entry->name || !Tessaril::String::Find(entry->name, kBootstrapTitlePrefix, uint32_t(-1))) return true;
  const ByteString path = ToWindowsPath(AppendCharIfMissing(walk.parent, '\\') + entry->name);
  if (Tessaril::String::FindNoCase(ToWindowsPath(walk.modulePath).c_str(), path.c_str(), uint32_t(-1))) return true;
  RemoveTreeAtExit(path, entry->isFolder != 0);
  return true;
}

/// Earlier bootstrap copies beside the running one go at exit.
void RemoveStaleBootstrapFolders(const ByteString& modulePath) {
  if (!Tessaril::String::Find(modulePath.c_str(), kBootstrapTitlePrefix, uint32_t(-1))) return;
  StaleWalk walk;
  walk.modulePath = modulePath;
  walk.parent = GetParentFolder(StripTrailingSeparators(ToWindowsPath(modulePath)));
  if (walk.parent.empty()) return;
  (void)Tessaril::File::ProcessDirFast(ReplaceChar(walk.parent, '\\', '/').c_str(), &walk, &OnStaleEntry, 0);
}

/// Defines the root of the disc that a "{CDn}" tome name asks for, when a
/// disc of that label holds the name's file. Asked just before the name is
/// tried: a disc is looked for only when no tome before it opened, since
/// each search queries every drive.
void FindDiscOf(const char* name, InstallerTomeSymbolTable& tomes) {
  int disc = -1;
  char file[256] = "";
  if (std::sscanf(name, "{CD%d}%255[^?]", &disc, file) != 2 || disc < 0 || disc > 5) return;
  const ByteString label = FormatString("Garnox II Disc %d", disc + 1);
  const ByteString root = InstallerFindDisc(label.c_str(), file);
  if (!root.empty()) tomes.DefineSymbol(FormatString("CD%d", disc), root);
}

}  // namespace

void StartupState::Clear() {
  modulePath.clear();
  bootstrapExe.clear();
  bootstrapPath.clear();
  destinationPath.clear();
  firstPage.clear();
  localeCodes.clear();
  autostart = false;
  defenderChanged = false;
  (void)dataArchive.Close();
}

const ByteString& GetBootstrapExe() { return GetStartupState().bootstrapExe; }
const ByteString& GetDestinationPath() { return GetStartupState().destinationPath; }
void SetDestinationPath(const ByteString& path) {
  GetStartupState().destinationPath = path.empty() ? ByteString() : AppendCharIfMissing(path, '\\');
}
bool IsAutostartInstall() { return GetStartupState().autostart; }
ByteString GetPassthroughParams() { return RemoveChar(GetCommandLineOption(kOptionPassthroughParams), '"'); }

void ReadLocaleCodeList() {
  const InstallerProductDefs& defs = GetInstallerProductDefs();
  if (!defs.IsDefined("LocCodeList")) return;
  ByteStringList pieces;
  (void)SplitString(defs.Expand("{LocCodeList}"), '/', pieces);
  for (const ByteString& piece : pieces) GetStartupState().localeCodes.push_back(piece);
}

void OpenInstallerTomes(KVXArchive& archive, ByteString& lastPath, InstallerTomeSymbolTable& tomes) {
  if (HasOption(kOptionOptOut)) {
    lastPath = tomes.Expand("{BootstrapPath}") + GetCommandLineOption(kOptionOptOut);
    if (archive.OpenWithOptions(lastPath, kTomePriority, 0).IsFatal()) return;
    if (ResolveInstallMediaPath(archive.GetHandle(), "Localization.xml").empty()) (void)archive.Close();
    return;
  }
  if (HasOption(kOptionPatchList) || !GetPatchList().empty()) {
    if (GetPatchList().empty()) return;
    lastPath = tomes.Expand("{BootstrapPath}") + GetPatchList().front();
    (void)archive.OpenWithOptions(lastPath, kTomePriority, 0);
    return;
  }
  for (const char* name : kTomeNames) {
    FindDiscOf(name, tomes);
    const ByteString path = tomes.Expand(name);
    if (path.find('?') != ByteString::npos) continue;
    lastPath = path;
    if (!archive.Open(path, nullptr, 0, kTomePriority, kTomeFlags).IsFatal()) return;
  }
}

InstallerStatus LoadFirstPage() {
  StartupState& state = GetStartupState();
  state.firstPage = HasOption(kOptionXml) ? GetCommandLineOption(kOptionXml) : "InstallerPage.xml";
  Tessaril::Lock::ScopedMutex hold(PageLoadLock().Get());
  // A front end whose first window is slow makes it here, hidden and unseen
  // by the program until CreateMainWindow, while a thread unpacks the page's
  // files and fills the caches with its fonts and pictures.
  FrontEnd& frontEnd = GetFrontEnd();
  PageRuntime* pages = GetPageRuntime();
  if (pages && frontEnd.PreparesMainWindow()) {
    pages->StartPrefetch(state.firstPage);
    frontEnd.PrepareMainWindow();
    pages->FinishPrefetch();
  }
  // The page that loads, by its name (the `xml` option may name another).
  LogReplacement("Loading %s start.\n", state.firstPage.c_str());
  const InstallerStatus loaded = InstallerLoadPage(state.firstPage.c_str());
  LogReplacement("Loading %s done.\n", state.firstPage.c_str());
  return loaded;
}

bool InstallerStartup() {
  // A failure until the start-up has gone through; the two silent ends and
  // a stopped platform step record their own.
  SetProgramExitCode(kExitStartupFailed);
  StageTracker::SetStatus(false, true);
  StageTracker::Start(0);

  PreparePlatformStartup();
  (void)Tessaril::File::SetWorkingDirectory(GetStartupRoot());
  (void)ZFileSetBasePath(GetStartupRoot());
  Symbols& symbols = GetSymbols();
  symbols.DefineSymbol("BootstrapArchive", "<bootstrap archive is deprecated -- use internal archive>");
  symbols.DefineSymbol("SiblingArchive", "<sibling archive is deprecated -- use internal archive>");

  const Tessaril::Process::CommandLine& arguments = Tessaril::Process::GetCommandLine();
  ParseCommandLine(int(arguments.Count()), arguments.Arguments());

  StartupState& state = GetStartupState();
  state.modulePath = QueryModulePath();
  const char* pathOption = GetCommandLineOption(kOptionPath);
  if (pathOption[0] && Tessaril::File::GetPathKind(pathOption) != 0) {
    state.bootstrapExe = pathOption;
  } else {
    char program[1024] = "";
    if (Tessaril::File::GetExecutablePath(program, sizeof program)) state.bootstrapExe = program;
  }
  state.bootstrapPath = GetParentFolder(ToWindowsPath(state.bootstrapExe));
  RemoveStaleBootstrapFolders(state.modulePath);
  if (HasOption(kOptionTomes)) state.bootstrapPath = GetCommandLineOption(kOptionTomes);
  state.bootstrapPath = AppendCharIfMissing(ToWindowsPath(state.bootstrapPath), '\\');

  InstallerTomeSymbolTable tomes;
  FillTomeTable(tomes, state.bootstrapExe, state.bootstrapPath);
  tomes.DefineSymbol("BootstrapPath", state.bootstrapPath);

  KVXArchive& archive = state.dataArchive;
  ByteString lastPath;
  OpenInstallerTomes(archive, lastPath, tomes);
  if (!archive.IsOpen()) {
    Report(InstallerStatus::ErrorWithAction(kNoDataMessage, Action(kActionMediaRead, lastPath.c_str())),
                       kStartupTitle, "&OK");
    return false;
  }
  const HZArchive data = archive.GetHandle();

  // A required document like the localisation: a broken or missing one is
  // reported, never passed off as loaded.
  InstallerStatus result = LoadTable(GetInstallerProductDefs(), "product_defs", true, data, "ProductDefs.xml", false);
  if (result.level >= InstallerStatus::kWarning) {
    Report(result, kStartupTitle, "&OK");
    if (result.IsFatal()) return false;
  }
  if (HasOption(kOptionProductCode)) {
    symbols.DefineSymbol("ProductCode", GetCommandLineOption(kOptionProductCode));
  } else if (GetInstallerProductDefs().IsDefined("ProductCode")) {
    symbols.DefineSymbol("ProductCode", GetInstallerProductDefs().Expand("{ProductCode}"));
  }
  ReadLocaleCodeList();

  result.Assign(LoadTable(GetInstallerLocalization(), "localization", true, data, "Localization.xml", false,
                          kOptionExternalLocalizationXml));
  if (result.level >= InstallerStatus::kWarning) {
    Report(InstallerStatus(result.level, "The file \"Localization.xml\" could not be loaded.", Action()),
                       kStartupTitle, "&OK");
    if (result.IsFatal()) return false;
  }
  InstallerProductData& productData = GetInstallerProductData();
  result.Assign(LoadTable(productData, "product_data", true, data, "ProductVariant.xml", true,
                          kOptionExternalProductVariantXml));
  if (!ReportReadResult(result, "ProductVariant.xml")) return false;
  const InstallerStatus productResult =
      LoadTable(productData, "product_data", false, data, "ProductData.xml", false, kOptionExternalProductDataXml);
  result.Assign(productResult);

  InstallerState& installerState = GetInstallerState();
  installerState.SetPath(InstallerState::kInstallFolder, GetDefaultInstallFolder());
  installerState.SetPath(InstallerState::kUninstallFolder, InstallerGetBaseUninstallKey());
  if (!ReportReadResult(productResult, "ProductData.xml")) return false;

  if (productData.IsDefined("UIRequiredSpace")) {
    const uint64_t required =
        uint32_t(std::strtoul(productData.Expand("{UIRequiredSpace}").c_str(), nullptr, 0));
    const uint64_t free = Tessaril::File::GetFreeSpace(ReplaceChar(GetInstallerTempFolder(), '\\', '/').c_str());
    if (!(free > required)) {
      const ByteString shortfall = FormatString("%lld", static_cast<long long>(required - free));
      Report(
          InstallerStatus::ErrorWithAction(
              FormatLocalized("{DiskIsTooFullFor%s}", productData.Expand("{ProductName}").c_str()),
              Action(kActionDiskSpace, shortfall.c_str())),
          "{UnableToStartUp}", "{OK}");
      return false;
    }
  }
  // Neither end is a failure: the other instance, or the replacement
  // installer, takes over.
  if (GetFrontEnd().CheckSingleInstance() || SwitchToReplacementInstaller()) {
    SetProgramExitCode(kExitSucceeded);
    return false;
  }
  (void)PageLoadLock();
  LogReplacement("TryDownloadableReplacement\n");
  state.defenderChanged = GetFrontEnd().UpdateWindowsDefender(false);

  symbols.DefineSymbol("InternalArchive", archive.GetName());
  if (productData.IsDefined("ProductLocaleCode"))
    symbols.DefineSymbol("ProductLocaleCode", productData.Expand("{ProductLocaleCode}"));
  if (productData.IsDefined("OriginalInstallPathRegistryKey")) {
    const ByteString stored = ReadRegistryPath(productData.Expand("{OriginalInstallPathRegistryKey}"));
    if (!stored.empty()) symbols.DefineSymbol("OriginalInstallPath", GetParentFolder(stored));
  }
  state.autostart = productData.IsDefined("AutostartInstall");

  if (HasOption(kOptionDestination)) {
    ByteString destination = GetCommandLineOption(kOptionDestination);
    if (Tessaril::File::GetRootLength(destination.c_str()) == 0)
      destination = AppendCharIfMissing(state.bootstrapPath, '\\') + destination;
    SetDestinationPath(ToWindowsPath(destination));
  } else if (productData.IsDefined("AutopilotInstall")) {
    if (!symbols.IsDefined("OriginalInstallPath")) {
      Report(result, "{UnableToStartUp}", "{OK}");
      return false;
    }
    SetDestinationPath(symbols.Expand("{OriginalInstallPath}"));
  }

  InstallRequirementChecks();
  Conditions& conditions = GetConditions();
  conditions.SetSystemConditions();

  PageLocalization& pageTexts = GetPageLocalization();
  if (!ReportPageResult(LoadTable(pageTexts, "localization", true, data, "PageLocalization.xml", true))) return false;
  if (!ReportPageResult(LoadTable(pageTexts, "product_data", false, data, "ProductData.xml", false,
                                  kOptionExternalProductDataXml)))
    return false;
  // A code the tables lack names no condition (its expansion would be the
  // placeholder text).
  if (pageTexts.IsDefined("LanguageCode")) conditions.Set(pageTexts.Expand("{LanguageCode}"), true);
  if (productData.IsDefined("ProductLocaleCode")) conditions.Set(productData.Expand("{ProductLocaleCode}"), true);
  if (!ReportPageResult(LoadTable(GetPageVisuals(), "metrics", true, data, "PageVisuals.xml", true))) return false;
  if (!ReportPageResult(LoadFirstPage())) return false;

  if (HasOption(kOptionOptOut)) {
    SetProgramExitCode(kExitSucceeded);
    return true;
  }
  const InstallerStatus closed = archive.Close();
  if (closed.level == InstallerStatus::kStopped) {
    SetProgramExitCode(kExitCancelled);
    return false;
  }
  if (!ReportPageResult(closed)) return false;
  if (state.autostart && symbols.IsDefined("OriginalInstallPath"))
    SetDestinationPath(symbols.Expand("{OriginalInstallPath}"));
  const ByteString locales = GetCommandLineOption(kOptionLocaleList);
  for (uint32_t index = 0;; ++index) {
    const ByteString locale = GetDelimitedField(locales, ',', index);
    if (locale.empty()) break;
    conditions.Set(FormatString("Install-%s", locale.c_str()), true);
  }
  SetProgramExitCode(kExitSucceeded);
  return true;
}

bool PrepareAutomaticStart() {
  if (HasOption(kOptionOptOut)) return false;
  const ByteString destination = GetDestinationPath();
  if (!destination.empty()) {
    // The start-up checks the folder again on its own way in: the answer
    // here is not examined.
    (void)InstallerEngine::ApplyInstallFolder(destination.c_str(), nullptr, true);
    return true;
  }
  return IsAutostartInstall();
}

void InstallerStartAfterWindow() {
  if (PrepareAutomaticStart()) GetInstallerEngine().StartInstall(GetCommandLineOption(kOptionConditions));
}

void InstallerShutdown() {
  InstallerPauseSounds();
  InstallerReleasePageRequests();
  StartupState& state = GetStartupState();
  if (state.defenderChanged) (void)GetFrontEnd().UpdateWindowsDefender(true);
  EnableErrorChain(false);
  GetInstallerEngine().ReleaseOperations();
  (void)state.dataArchive.Close();

  InstallerState& installerState = GetInstallerState();
  const ByteString launch = installerState.GetLaunchPath();
  if (!launch.empty()) {
    const ByteString companion = installerState.GetPatchProcessPath();
    while (!companion.empty() && Tessaril::Process::IsProgramRunning(companion.c_str(), nullptr, false))
      (void)Tessaril::Thread::Sleep(500);
    // Only a program that no other user could have put there, started by
    // the path the check resolved.
    const ByteString program = ResolveLaunchPath(launch);
    if (program.empty() ||
        !Tessaril::Process::LaunchWithArguments(program.c_str(), GetPassthroughParams().c_str(), nullptr, nullptr,
                                                false, nullptr, false))
      Report(InstallerStatus::Error(FormatLocalized("{CouldntOpenFile%s}", launch.c_str())),
                         "{UnableToLoadData}", "{OK}");
  }
  InstallerStopSlideshowPicture();
  InstallerShutdownSound();
  InstallerClearPage();
  FlushFontCache();
  FlushImageCache();
  FlushFileCache();
  ZRegFlush();
  // Deleted now; what a program still holds goes at the removal at exit.
  const ByteString temporary = GetInstallerTempFolder();
  if (!temporary.empty() && !DeleteInstallerTempFolder() &&
      Tessaril::File::IsDirectory(ReplaceChar(temporary, '\\', '/').c_str()))
    RemoveTreeAtExit(StripTrailingSeparators(temporary), true);
  StageTracker::RecordRunTime(0);
  ReportV2::Send();
  ReportV2::Shutdown();
  // The logs' flush thread is joined and their files closed here, while the
  // program still runs: at the process's exit Windows ends every thread
  // before the static destructors would, and a log that wrote a line (the
  // installer errors log) then took the process down in its own shutdown.
  Tessaril::Log::Shutdown();
}
