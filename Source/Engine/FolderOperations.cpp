// create_folder and delete, planning with the conflict manager, and the
// clean-up of an install's leftover names.
#include "Engine/FolderOperations.h"

#include <cstdlib>

#include "Engine/AttributeParser.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerState.h"
#include "Engine/KeywordTable.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

namespace {

uint32_t CurrentPass() { return static_cast<uint32_t>(GetInstallerState().GetPass()); }

// A null value expands as the empty string, so the setters that go through here need no null test.
ByteString Expanded(const char* value) { return GetSymbols().Expand(value ? value : ""); }

}  // namespace

// Base 10 and leading digits only: "1", "-1" and "12abc" are true; null, "", "0", "yes" and "0x10"
// are false, the last because parsing stops at the x.
bool IsNonZeroDecimal(const char* value) { return value && std::strtol(value, nullptr, 10) != 0; }

// The result of the deletion is discarded, so a clean-up that fails does not reach the caller.
void DeleteInstallLeftovers(const ByteString& folder) {
  constexpr int32_t kDepth = 6;
  const PathSet& recorded = GetConflictManager().GetScratchPaths();
  // Walked in the form the recorded names have, so that the two compare.
  const ByteString root = ConflictManager::NormalizePath(folder);
  (void)DeleteNamedInTree(root, {"temp", "Temporary", "Trash"}, kDepth, recorded);
}

// ---------------------------------------------------------------------------
// CreateFolder

InstallerStatus CreateFolder::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // Built on the first call and shared by all later ones; it holds only names and setters, and
  // each setter gets the operation to fill as its argument.
  static const AttributeParser<CreateFolder> table({
      {"path", &CreateFolder::SetPath},
      {"conflict", &CreateFolder::SetConflict},
      {"uninstall", &CreateFolder::SetUninstall},
      {"option_message", &CreateFolder::SetOptionMessage},
      {"grant_everyone", &CreateFolder::SetGrantEveryone},
      {"optional", &CreateFolder::SetOptional},
  });
  return CreateWithAttributes<CreateFolder>(out, attributes, table);
}

InstallerStatus CreateFolder::SetPath(CreateFolder& op, const char* value) {
  op.path_ = Expanded(value);
  return InstallerStatus();
}

// The parser's status is passed on, so a bad value is reported by the setter itself and not later
// in ConflictCheck.
InstallerStatus CreateFolder::SetConflict(CreateFolder& op, const char* value) {
  return op.conflict_.Parse(Expanded(value).c_str());
}

InstallerStatus CreateFolder::SetUninstall(CreateFolder& op, const char* value) {
  return op.uninstall_.SetUninstallType(Expanded(value).c_str());
}

InstallerStatus CreateFolder::SetOptionMessage(CreateFolder& op, const char* value) {
  op.uninstall_.optionMessage = Expanded(value);
  return InstallerStatus();
}

InstallerStatus CreateFolder::SetGrantEveryone(CreateFolder& op, const char* value) {
  op.grantEveryone_ = IsNonZeroDecimal(Expanded(value).c_str());
  return InstallerStatus();
}

InstallerStatus CreateFolder::SetOptional(CreateFolder& op, const char* value) {
  op.optional_ = IsNonZeroDecimal(Expanded(value).c_str());
  return InstallerStatus();
}

// Only the uninstall settings are checked here; the path is first looked at when ConflictCheck
// resolves it.
InstallerStatus CreateFolder::Validate() { return uninstall_.ValidateForFolder(); }

InstallerStatus CreateFolder::ConflictCheck() {
  ByteString path;
  // A path that leaves its folder is a fault of the script, which
  // `optional` does not excuse.
  const InstallerStatus resolved = ResolveDataPath(GetInstallerState().GetScope(InstallerState::kTargetPath), path_,
                                                   GetScriptLine(), PathUse::kWrite, path);
  if (resolved.IsFatal()) return resolved;
  // The registration itself is never optional: the folder and its parents
  // are required for the commit whatever the attribute says.
  InstallerStatus status =
      GetConflictManager().AddFolder(CurrentPass(), path, &uninstall_, conflict_, false, grantEveryone_);
  // Optional: the install goes on, and the message still reaches the log.
  if (optional_ && status.level >= InstallerStatus::kWarning) {
    // Only the level and the action are replaced, the rest of the status stays. A status below
    // kWarning is returned as it came.
    status.level = InstallerStatus::kSuccess;
    status.action = Action();
  }
  return status;
}

// ---------------------------------------------------------------------------
// DeleteFile

InstallerStatus DeleteFile::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<DeleteFile> table({
      {"type", &DeleteFile::SetType},
      {"path", &DeleteFile::SetPath},
      {"warning", &DeleteFile::SetWarning},
      {"optional", &DeleteFile::SetOptional},
      {"__use_source_path__", &DeleteFile::SetUseSourcePath},
  });
  return CreateWithAttributes<DeleteFile>(out, attributes, table);
}

// The keyword is matched as written, without the symbol expansion the other setters apply. An
// unknown one is an error and leaves type_ unchanged.
InstallerStatus DeleteFile::SetType(DeleteFile& op, const char* value) {
  static const KeywordTable types({{"file", kFile}, {"folder", kFolder}, {"recursive_folder", kRecursiveFolder}});
  int32_t type = kFile;
  if (!types.Find(value, &type))
    return InstallerStatus::Error(FormatString("Unrecognized delete type \"%s\". (DeleteFile::SetType)", value));
  op.type_ = type;
  return InstallerStatus();
}

InstallerStatus DeleteFile::SetPath(DeleteFile& op, const char* value) {
  op.path_ = Expanded(value);
  return InstallerStatus();
}

// Kept as a warning status, not as text: ConflictCheck starts from it and merges the outcome of
// the deletion into it, so the message comes out even when the deletion itself raises nothing.
InstallerStatus DeleteFile::SetWarning(DeleteFile& op, const char* value) {
  op.warning_ = InstallerStatus::Warning(Expanded(value));
  return InstallerStatus();
}

InstallerStatus DeleteFile::SetOptional(DeleteFile& op, const char* value) {
  op.optional_ = IsNonZeroDecimal(Expanded(value).c_str());
  return InstallerStatus();
}

InstallerStatus DeleteFile::SetUseSourcePath(DeleteFile& op, const char* value) {
  op.useSourcePath_ = IsNonZeroDecimal(Expanded(value).c_str());
  return InstallerStatus();
}

// The rule depends on both path_ and type_, so neither setter can check it alone: the attributes
// may come in either order. An empty path is refused for a file only; the folder types take it on
// to ConflictCheck.
InstallerStatus DeleteFile::Validate() {
  if (path_.empty() && type_ == kFile)
    return InstallerStatus::Error(FormatLocalized("Path not specified. {ContactTechSupport} (DeleteFile::Validate)"));
  return InstallerStatus();
}

// A deletion needs no disk space. Its weight is fixed, whatever the size or number of the files
// that go.
InstallerStatus DeleteFile::CalculateDiskSpaceAndInstallDuration() {
  SetDiskSize(0);
  SetDurationWeight(1024.0f);
  return InstallerStatus();
}

// Resolves the path against the source or the target folder, then hands the deletion to the
// conflict manager for the current pass. A fatal resolution is returned even for an optional
// operation, as the test of optional_ comes later.
InstallerStatus DeleteFile::ConflictCheck() {
  const InstallerState& state = GetInstallerState();
  ByteString path;
  const InstallerStatus resolved =
      ResolveDataPath(state.GetScope(useSourcePath_ ? InstallerState::kSourcePath : InstallerState::kTargetPath),
                      path_, GetScriptLine(), PathUse::kWrite, path);
  if (resolved.IsFatal()) return resolved;
  const uint32_t pass = CurrentPass();
  switch (type_) {
    case kFolder:
      return CheckFolder(pass, path, warning_);
    case kRecursiveFolder:
      return CheckRecursiveFolder(pass, path, warning_);
    default: {
      ConflictManager& manager = GetConflictManager();
      // An optional deletion whose path is no file in this pass, be it absent or a folder, ends in
      // plain success, and the configured warning is dropped with it.
      if (optional_ && manager.GetObjectKind(pass, path) != ObjectKind::File) return InstallerStatus();
      InstallerStatus status = warning_;
      status.Merge(manager.DeleteFile(pass, path));
      return status;
    }
  }
}

// Deletes the folder only if it is empty in this pass, through the same step as the recursive
// type. A folder with contents is an error, or plain success when optional. The status comes by
// value and already carries the configured warning.
InstallerStatus DeleteFile::CheckFolder(uint32_t pass, const ByteString& path, InstallerStatus status) const {
  // Starts as true so that a query that fails without setting it is not reported below as a folder
  // with contents.
  bool empty = true;
  status.Merge(GetConflictManager().IsFolderEmpty(pass, path, empty));
  // A folder that does not exist counts as empty.
  if (!status.IsFatal() && empty) return CheckRecursiveFolder(pass, path, status);
  // Reached when the folder has contents or the query failed; optional turns both into success and
  // drops the warning too.
  if (optional_) return InstallerStatus();
  if (!empty)
    status.Assign(InstallerStatus::ErrorWithAction(
        FormatLocalized("{ErrorDeletingFolder%s} {ContactTechSupport} (DeleteFile::ConflictCheck/not empty)",
                        ToWindowsPath(path).c_str()),
        Action(kActionAccess, "")));
  // Without the error above, this is the fatal status of the query.
  return status;
}

InstallerStatus DeleteFile::CheckRecursiveFolder(uint32_t pass, const ByteString& path,
                                                 InstallerStatus status) const {
  ConflictManager& manager = GetConflictManager();
  // Also met by an absent folder coming from CheckFolder, where it counted as empty: optional ends
  // here in success, otherwise DeleteFolder is called and its status decides.
  if (optional_ && manager.GetObjectKind(pass, path) != ObjectKind::Folder) return InstallerStatus();
  status.Merge(manager.DeleteFolder(pass, path));
  return status;
}
