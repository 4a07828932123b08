// The operations of `repack_into`: its start creates a fresh target in every
// phase but the first and makes it current; its end releases it.
#include <cstdlib>

#include "Engine/AttributeParser.h"
#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"
#include "Engine/RepackTargets.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/String.h"

namespace {

// The streaming storage is never active in this installer, so the streamed
// target types never pass validation.
constexpr bool kStreamingActive = false;
constexpr size_t kPathLimit = 260;

// A null value counts as empty text. The setters that use this store or parse the expanded value
// at once, so later phases reuse the result; SetType and SetKvxVersion read their value literally.
ByteString Expanded(const char* value) { return GetSymbols().Expand(value ? value : ""); }

using Attributes = AttributeParser<OpenRepackTarget>;

const Attributes& AttributeTable() {
  // Built on the first call and shared by every operation after it. An entry ties an attribute
  // name to its setter, whose status goes back to the parser.
  static const Attributes table({
      {"type", [](OpenRepackTarget& op, const char* value) { return op.SetType(value); }},
      {"container", [](OpenRepackTarget& op, const char* value) { return op.SetContainer(value); }},
      {"conflict", [](OpenRepackTarget& op, const char* value) { return op.SetConflict(value); }},
      {"uninstall", [](OpenRepackTarget& op, const char* value) { return op.SetUninstall(value); }},
      {"options", [](OpenRepackTarget& op, const char* value) { return op.SetOptions(value); }},
      {"kvxcopy", [](OpenRepackTarget& op, const char* value) { return op.SetKvxCopy(value); }},
      {"size", [](OpenRepackTarget& op, const char* value) { return op.SetSize(value); }},
      {"kvxversion", [](OpenRepackTarget& op, const char* value) { return op.SetKvxVersion(value); }},
  });
  return table;
}

}  // namespace

// ---------------------------------------------------------------------------
// OpenRepackTarget

InstallerStatus OpenRepackTarget::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  std::unique_ptr<OpenRepackTarget> op(new OpenRepackTarget());
  InstallerStatus status = AttributeTable().ParseAttributes(*op, attributes);
  // The operation is handed over even when an attribute failed to parse, so a non-null `out`
  // proves nothing: the caller has to look at the status.
  out = std::move(op);
  return status;
}

InstallerStatus OpenRepackTarget::SetType(const char* value) {
  static const KeywordTable types({{"kvx", kTypeKvx},
                                   {"file", kTypeFile},
                                   {"fork", kTypeFork},
                                   {"streamkvx", kTypeStreamKvx},
                                   {"migratekvx", kTypeMigrateKvx}});
  int32_t type = kTypeNone;
  // The lookup fills a local, and type_ changes only on a match: an unknown word leaves the
  // earlier type in place.
  if (!types.Find(value, &type))
    return InstallerStatus::Error(FormatLocalized(
        "Unrecognized repack type \"%s\". {ContactTechSupport} (OpenRepackTarget::SetRepackType)", value ? value : ""));
  type_ = type;
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetContainer(const char* value) {
  container_ = Expanded(value);
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetConflict(const char* value) { return conflict_.Parse(Expanded(value).c_str()); }

InstallerStatus OpenRepackTarget::SetUninstall(const char* value) {
  return uninstall_.SetUninstallType(Expanded(value).c_str());
}

InstallerStatus OpenRepackTarget::SetOptions(const char* value) {
  options_ = Expanded(value);
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetKvxCopy(const char* value) {
  kvxCopy_ = Expanded(value);
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetSize(const char* value) {
  // Digits up to the first other character ("1000?" is 1000).
  size_ = static_cast<int32_t>(std::strtol(Expanded(value).c_str(), nullptr, 10));
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::SetKvxVersion(const char* value) {
  // Text without leading digits gives 0. Only the value 3 makes a difference to a new archive,
  // where it selects a chunk size.
  version_ = static_cast<uint32_t>(std::strtoul(value ? value : "", nullptr, 10));
  return InstallerStatus();
}

InstallerStatus OpenRepackTarget::Validate() {
  // type_ is still kTypeNone when no `type` attribute was given, since SetType alone changes it.
  // This comes first because the checks below depend on the type.
  if (type_ == kTypeNone)
    return InstallerStatus::Error(
        FormatLocalized("Repack type left unspecified. {ContactTechSupport} (OpenRepackTarget::Validate)"));
  if (type_ == kTypeStreamKvx || type_ == kTypeMigrateKvx) {
    const ByteString path = ToWindowsPath(container_);
    if (size_ < 0)
      return InstallerStatus::Warning(
          FormatString("No size was given for \"%s\". (OpenRepackTarget::Validate)", path.c_str()));
    if (!kStreamingActive)
      return InstallerStatus::Error(FormatString(
          "Stream tag for \"%s\" encountered and Installer is not streaming ready. (OpenRepackTarget::Validate)",
          path.c_str()));
  }
  // The target's files (an archive target's archive among them) are files:
  // a folder's uninstall type on them is a script error.
  return uninstall_.ValidateForFile();
}

// Shared by all phases that open a target: the previous target is released, a new one is built for
// type_, and the installer state takes it over. A failed release does not stop the new target from
// being made; its status is returned at the end.
InstallerStatus OpenRepackTarget::InternalExecute() {
  InstallerState& state = GetInstallerState();
  // Scopes do not nest: a target still current lost its end tag.
  InstallerStatus status = state.ReleaseRepackTarget();
  std::unique_ptr<RepackTarget> target;
  switch (type_) {
    case kTypeKvx: {
      // The archive file is written like any other: inside its folder.
      ByteString checked;
      const InstallerStatus resolved = ResolveDataPath(state.GetScope(InstallerState::kTargetPath), container_,
                                                       GetScriptLine(), PathUse::kWrite, checked);
      // Only a fatal result matters here: `checked` is not used further, and the path below is
      // joined from the base folder and the container again.
      if (resolved.IsFatal()) {
        status.Merge(resolved);
        return status;
      }
      const ByteString& base = state.GetPath(InstallerState::kTargetPath);
      ByteString path = container_;
      // Without a base folder the container's own text is the path. When the join fails the path
      // becomes empty, so a half-filled buffer is never used.
      if (!base.empty()) {
        char joined[kPathLimit];
        path = Tessaril::String::JoinPath(joined, sizeof(joined), base.c_str(), container_.c_str()) ? joined : "";
      }
      target = KVXTarget::Create(path, version_, conflict_, &uninstall_, options_.c_str());
      // KVXTarget opens its archive at the path GetDiskPath gives for the same pass and path, so
      // the backup's name is derived from that one and not from the logical path. It is recorded
      // before the archive is opened, which happens only on first use.
      const ByteString disk =
          GetConflictManager().GetDiskPath(static_cast<uint32_t>(state.GetPass()), path);
      char backup[kPathLimit + 32];
      state.SetWriteCacheBackupName(
          ZFileMakeWriteCacheBackupName(backup, sizeof(backup), disk.c_str()) ? ByteString(backup) : ByteString());
      break;
    }
    case kTypeFile:
      target = FileTarget::Create(conflict_, &uninstall_, options_.c_str());
      break;
    case kTypeFork:
      target = ForkTarget::Create(conflict_, &uninstall_, options_.c_str());
      break;
    default:
      // Reached by an unset type and by both stream types, for which no target class is created
      // here.
      return InstallerStatus::Error(
          FormatLocalized("Unable to create a RepackTarget! {ContactTechSupport} (OpenRepackTarget::InternalExecute)"));
  }
  // Ownership passes to the installer state; from here on the target is reached through
  // GetRepackTarget.
  state.AdoptRepackTarget(std::move(target));
  return status;
}

InstallerStatus OpenRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  // Opening a target claims no space itself, yet the target must exist in this phase too, so that
  // the operations between start and end find one.
  SetDiskSize(0);
  return InternalExecute();
}

InstallerStatus OpenRepackTarget::ConflictCheck() {
  InstallerStatus status = InternalExecute();
  // The stream types have no container to register, and after a fatal error the current target
  // cannot be relied on.
  if (type_ == kTypeStreamKvx || type_ == kTypeMigrateKvx || status.IsFatal()) return status;
  RepackTarget* target = GetInstallerState().GetRepackTarget();
  // An archive target registers its archive file here; file and fork targets keep the default,
  // which succeeds without registering anything.
  return target ? target->ConflictCheckContainer() : status;
}

InstallerStatus OpenRepackTarget::Preflight() { return InternalExecute(); }
void OpenRepackTarget::BeginProgress(bool&) {}
InstallerStatus OpenRepackTarget::Execute() { return InternalExecute(); }
InstallerStatus OpenRepackTarget::Postflight() { return InternalExecute(); }

// ---------------------------------------------------------------------------
// CloseRepackTarget

InstallerStatus CloseRepackTarget::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  return CreateWithoutAttributes<CloseRepackTarget>(out, attributes, "CloseRepackTarget");
}

InstallerStatus CloseRepackTarget::Release() {
  InstallerState& state = GetInstallerState();
  // The release comes before the backup is touched, because an archive target flushes and closes
  // its archive there and the backup must last until that is over.
  const InstallerStatus status = state.ReleaseRepackTarget();
  // An archive whose release failed or was cancelled keeps its write-cache
  // backup on disk: the name stays for the undo to delete it.
  if (!status.IsFatal() && !IsCancelRequested()) {
    // The archive deletes its backup as it closes, without a second try: a
    // failed deletion there must not leave the backup in the game's folder.
    const ByteString backup = state.GetWriteCacheBackupName();
    // The name is empty when no archive target recorded one. The result is dropped: a backup that
    // cannot be deleted does not fail the installation.
    if (!backup.empty()) (void)GetConflictManager().DeleteWithRetries(backup);
    // Forgotten after the deletion, so that the release of a later file or fork target does not
    // act on it again.
    state.SetWriteCacheBackupName(ByteString());
  }
  return status;
}

InstallerStatus CloseRepackTarget::Validate() { return InstallerStatus(); }

InstallerStatus CloseRepackTarget::CalculateDiskSpaceAndInstallDuration() {
  SetDiskSize(0);
  SetDurationWeight(0);
  return Release();
}

// Each phase that opened a target has to release it again, so these phases share one body.
InstallerStatus CloseRepackTarget::ConflictCheck() { return Release(); }
InstallerStatus CloseRepackTarget::Preflight() { return Release(); }
InstallerStatus CloseRepackTarget::Execute() { return Release(); }
InstallerStatus CloseRepackTarget::Postflight() { return Release(); }
