// The install structure operations: install start and end, passes, nonfatal
// blocks and the base, source and target paths.
#include "Engine/InstallStructure.h"

#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "PlatformText.h"
#include "Tessaril/Sys/Platform.h"

// ---------------------------------------------------------------------------
// Install start and end

InstallerStatus BeginInstall::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<BeginInstall>(out, attributes, "BeginInstall::Create");
}

// Writes the heading line of this install into the log: product title, target folder and local
// time.
InstallerStatus BeginInstall::Preflight() {
  // The order is the precedence, since the loop stops at the first condition that is set. With
  // both MigrationInstallQM and FullInstallQM set, a product Foo is logged as "Foo - 2.x.x
  // Migration Installer". With none set the title stays bare.
  static const struct {
    const char* condition;
    const char* suffix;
  } kSuffixes[] = {
      {"MigrationInstallQM", " - 2.x.x Migration Installer"},
      {"24xMigrationInstallQM", " - 2.4.x Migration Installer"},
      {"FullInstallQM", " - Full Installer"},
  };
  ByteString title = GetInstallerProductData().Expand("{DisplayProductName}");
  for (const auto& entry : kSuffixes) {
    if (GetConditions().IsSet(entry.condition)) {
      title += entry.suffix;
      break;
    }
  }
  const ByteString folder = ToWindowsPath(GetInstallerState().GetPath(InstallerState::kInstallFolder));
  GetInstallLog().AddLine(
      FormatLocalized("{Installing%sTo%sOn%s}", title.c_str(), folder.c_str(), LocalTimeText().c_str()));
  return InstallerStatus();
}

InstallerStatus FinishInstall::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<FinishInstall>(out, attributes, "FinishInstall::Create");
}

// Registers the log with the conflict manager before the install, using the same path rule as
// GetInstallLogPath. A product without a usable log path plans nothing.
InstallerStatus FinishInstall::ConflictCheck() {
  const ByteString path = GetInstallLogPath();
  if (path.empty()) return InstallerStatus();
  // Optional: a log that cannot be planned lowers to a warning and never
  // keeps the install from starting.
  (void)GetConflictManager().AddFile(1, path, &UninstallInfo::SharedDefault(), ConflictResolution::SharedReplace(),
                                     true);
  return InstallerStatus();
}

// Returned as a notice, which InstallLog::AddResult writes without the warning or error prefix.
InstallerStatus FinishInstall::Postflight() {
  return InstallerStatus::Notice(FormatLocalized("{InstallSuccessful}"));
}

// ---------------------------------------------------------------------------
// Passes and nonfatal blocks

InstallerStatus OpenPass::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<OpenPass>(out, attributes, "OpenPass::Create");
}

// The shared state moves to the next pass before the default work of the phase, so that work
// already sees the new pass.
InstallerStatus OpenPass::Advance() {
  GetInstallerState().AdvancePass();
  return DefaultPhase();
}

InstallerStatus BeginNonfatal::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<BeginNonfatal>(out, attributes, "BeginNonfatal::Create");
}

// Enters the block in the shared state when the operation executes, so it covers the operations
// executed after it until EndNonfatal. Nothing here ties the two together: the order of the
// operations has to keep them balanced.
InstallerStatus BeginNonfatal::Execute() {
  GetInstallerState().EnterNonfatal();
  return DefaultPhase();
}

InstallerStatus EndNonfatal::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<EndNonfatal>(out, attributes, "EndNonfatal::Create");
}

InstallerStatus EndNonfatal::Execute() {
  GetInstallerState().LeaveNonfatal();
  return DefaultPhase();
}

// ---------------------------------------------------------------------------
// The base path

InstallerStatus OpenBasePath::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // Built on the first call and shared by all later ones, so it holds setters and no data of a
  // single operation.
  static const AttributeParser<OpenBasePath> table({{"path", &OpenBasePath::SetPath}});
  return CreateWithAttributes<OpenBasePath>(out, attributes, table);
}

// Symbols are expanded when the attribute is set, not when the path is applied; a symbol that
// changes in between does not change path_.
InstallerStatus OpenBasePath::SetPath(OpenBasePath& op, const char* value) {
  op.path_ = GetSymbols().Expand(value);
  return InstallerStatus();
}

// The base path lives in the shared installer state, not in this operation, so it applies to what
// runs afterwards until CloseBasePath clears it or another OpenBasePath replaces it.
InstallerStatus OpenBasePath::Apply() {
  GetInstallerState().SetPath(InstallerState::kBasePath, path_);
  return DefaultPhase();
}

InstallerStatus CloseBasePath::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<CloseBasePath>(out, attributes, "CloseBasePath::Create");
}

// Clears the path and does not bring back an earlier one. Opening A, opening B and closing once
// leaves an empty base path, not A.
InstallerStatus CloseBasePath::Apply() {
  GetInstallerState().SetPath(InstallerState::kBasePath, ByteString());
  return DefaultPhase();
}

// ---------------------------------------------------------------------------
// Source and target paths

namespace {

// The folder of a location when the operation runs; on macOS the shell has
// no start menu and no application data folders, and the install folder
// stands in for them.
ByteString LocationFolder(int32_t location) {
  InstallerState& state = GetInstallerState();
  // A reference into the state; the returns below copy it, so the caller's folder does not change
  // with later SetPath calls.
  const ByteString& installFolder = state.GetPath(InstallerState::kInstallFolder);
  switch (location) {
    case OpenSourceOrTargetPath::kRoot:
      return state.GetPath(InstallerState::kTargetPath);
    // Despite its name this is the install folder on both platforms, not a folder of the user's
    // account.
    case OpenSourceOrTargetPath::kUser:
      return installFolder;
    case OpenSourceOrTargetPath::kUninstall:
      return state.GetPath(InstallerState::kUninstallFolder);
    case OpenSourceOrTargetPath::kDesktop:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kDesktop);
#if TESSARIL_OS_WIN32
    // On Windows the answer of the system is passed on as it is, without falling back to the
    // install folder. An empty answer reaches InternalExecute as an empty, confined scope.
    case OpenSourceOrTargetPath::kStartMenu:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kStartMenu);
    case OpenSourceOrTargetPath::kStartMenuUser:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kUserStartMenu);
    case OpenSourceOrTargetPath::kStartMenuUserRoot:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kUserStartMenuRoot);
    case OpenSourceOrTargetPath::kMyDocumentsUser:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kUserDocuments);
    case OpenSourceOrTargetPath::kAppDataUser:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kUserAppData);
    case OpenSourceOrTargetPath::kAppDataCommon:
      return GetControllerServices().GetFolder(ControllerServices::Folder::kCommonAppData);
#else
    // The one shell folder besides the desktop that is looked up on macOS. Unlike the desktop it
    // falls back to the install folder when the system gives none.
    case OpenSourceOrTargetPath::kMyDocumentsUser: {
      const ByteString folder = GetControllerServices().GetFolder(ControllerServices::Folder::kUserDocuments);
      return folder.empty() ? installFolder : folder;
    }
    // Takes in the start menu and application data locations, whose cases exist only in the
    // Windows branch. A new location added without a case here ends up in the install folder,
    // while on Windows it yields an empty path.
    default:
      return installFolder;
#endif
  }
  return ByteString();
}

}  // namespace

// T has to derive from OpenSourceOrTargetPath, as the setters in the table work on that base; this
// lets the source and the target operation accept the same attributes.
template <class T>
InstallerStatus OpenSourceOrTargetPath::CreateOf(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // Both names share the setter; the later one in the element wins.
  static const AttributeParser<OpenSourceOrTargetPath> table({
      {"location", &OpenSourceOrTargetPath::SetLocation},
      {"destination", &OpenSourceOrTargetPath::SetLocation},
  });
  return CreateWithAttributes<T>(out, attributes, table);
}

// Stores only the number of the location. The folder is looked up each time InternalExecute runs,
// so it follows the install folder of that moment.
InstallerStatus OpenSourceOrTargetPath::SetLocation(OpenSourceOrTargetPath& op, const char* value) {
  static const KeywordTable locations({
      {"root", kRoot},
      {"user", kUser},
      {"uninstall", kUninstall},
      {"desktop", kDesktop},
      {"start_menu", kStartMenu},
      {"start_menu_user", kStartMenuUser},
      {"start_menu_user_root", kStartMenuUserRoot},
      {"my_documents_user", kMyDocumentsUser},
      {"appdata_user", kAppDataUser},
      {"appdata_common", kAppDataCommon},
  });
  // Searched into a local, so an unknown keyword leaves location_ as it was.
  int32_t location = kNoLocation;
  if (!locations.Find(value, &location))
    return InstallerStatus::Error(
        FormatLocalized("Unrecognized location \"%s\". (OpenSourceOrTargetPath::SetLocation)", value ? value : ""));
  op.location_ = location;
  return InstallerStatus();
}

// An absent attribute gets its own message here, ahead of the general range error. Validation then
// sets the current path just as execution does, so operations validated later find the same source
// or target path they will meet when they run.
InstallerStatus OpenSourceOrTargetPath::Validate() {
  if (location_ == kNoLocation)
    return InstallerStatus::Error(
        FormatLocalized("Location not specified. {ContactTechSupport} (OpenSourceOrTargetPath::Validate)"));
  return InternalExecute();
}

InstallerStatus OpenSourceOrTargetPath::InternalExecute() {
  // Relies on kRoot being the lowest and kAppDataCommon the highest location. A new one has to lie
  // between them, and needs a keyword in SetLocation and a case in LocationFolder.
  if (location_ < kRoot || location_ > kAppDataCommon)
    return InstallerStatus::Error(FormatLocalized("Unknown target location. (OpenSourceOrTargetPath::InternalExecute)"));
  // The scope read below is the target's for both operations. After OpenTargetPath with "desktop",
  // an OpenSourcePath with "root" makes the desktop folder, with its confinement, the source path
  // as well; for OpenTargetPath the same scope is simply written back.
  if (location_ == kRoot) {
    // The location whose purpose is a path as written: the current target
    // path stays, and so does what its paths must stay in (nothing when no
    // other location came before).
    SetCurrentPath(GetInstallerState().GetScope(InstallerState::kTargetPath));
  } else {
    // A location's folder confines what is joined to it, also when the
    // system has none to give ("": nothing lies inside).
    const ByteString folder = LocationFolder(location_);
    // Base and root are the same folder: paths are joined to it and may not leave it.
    SetCurrentPath(PathScope{folder, folder, true});
  }
  return InstallerStatus();
}

InstallerStatus OpenSourcePath::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateOf<OpenSourcePath>(out, attributes);
}

// This override and the one in OpenTargetPath are where the two operations differ: the shared
// InternalExecute works out the scope, and this decides which state entry receives it. Base, root
// and confinement are set together, so no root of an earlier location stays behind.
void OpenSourcePath::SetCurrentPath(const PathScope& scope) {
  GetInstallerState().SetScopedPath(InstallerState::kSourcePath, scope.base, scope.root, scope.confined);
}

InstallerStatus OpenTargetPath::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateOf<OpenTargetPath>(out, attributes);
}

void OpenTargetPath::SetCurrentPath(const PathScope& scope) {
  GetInstallerState().SetScopedPath(InstallerState::kTargetPath, scope.base, scope.root, scope.confined);
}

InstallerStatus CloseSourcePath::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<CloseSourcePath>(out, attributes, "CloseSourcePath::Create");
}

// Leaves an empty path; the source path in force before the matching open is not restored.
void CloseSourcePath::ClearCurrentPath() { GetInstallerState().SetPath(InstallerState::kSourcePath, ByteString()); }

InstallerStatus CloseTargetPath::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<CloseTargetPath>(out, attributes, "CloseTargetPath::Create");
}

// A later "root" location takes its scope from the target path, so after this it starts from the
// cleared path and not from the folder that was open.
void CloseTargetPath::ClearCurrentPath() { GetInstallerState().SetPath(InstallerState::kTargetPath, ByteString()); }
