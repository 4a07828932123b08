// create_shortcut, add_remove_programs and update_add_remove_programs_version.
#include "Engine/ShortcutOperations.h"

#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"
#include "Engine/KeywordTable.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/UninstallData.h"
#include "Engine/FolderOperations.h"
#include "OperationAttributes.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"

namespace {

// Carries out three script operations: making a shortcut, registering an add/remove programs entry
// and changing the version of such an entry. Each Create fills a new object from the script's
// attributes through a table of handlers. A shortcut is handled in two stages: ConflictCheck plans
// its file with the ConflictManager, and Postflight looks that plan up for the same pass and has
// the controller services make the real shortcut, withdrawing the placeholder when this goes
// wrong. The other two operations do their work in Postflight, through the same services.
uint32_t CurrentPass() { return static_cast<uint32_t>(GetInstallerState().GetPass()); }

// The test is made on the expanded text, not on the raw attribute, so a flag may come from a
// definition.
bool IsNonZero(const char* value) { return IsNonZeroDecimal(ExpandedAttribute(value).c_str()); }

// The last component of a path, trailing separators removed first.
ByteString LastComponent(ByteString path) {
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // "C:\Apps\Tool\" has been cut to "C:\Apps\Tool" by now and gives "Tool"; with its last
  // separator still there, nothing would follow it to return. A path made only of separators gives
  // "".
  return Tessaril::String::FindFileName(path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// CreateShortcut

InstallerStatus CreateShortcut::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // Built on the first call and shared by later ones, so the handlers keep no state of their own
  // and write only to the operation they are given.
  static const AttributeParser<CreateShortcut> table({
      {"path", &StoreExpanded<CreateShortcut, CreateShortcut, &CreateShortcut::path_>},
      {"shortcut_name", &StoreExpanded<CreateShortcut, CreateShortcut, &CreateShortcut::shortcutName_>},
      {"tooltip", &StoreExpanded<CreateShortcut, CreateShortcut, &CreateShortcut::tooltip_>},
      {"is_desktop_shortcut",
       [](CreateShortcut& op, const char* value) {
         op.desktop_ = IsNonZero(value);
         return InstallerStatus();
       }},
      {"optional",
       [](CreateShortcut& op, const char* value) {
         op.optional_ = IsNonZero(value);
         return InstallerStatus();
       }},
      {"origin", [](CreateShortcut& op, const char* value) { return op.SetOrigin(value); }},
      {"uninstall",
       [](CreateShortcut& op, const char* value) {
         return op.uninstall_.SetUninstallType(ExpandedAttribute(value).c_str());
       }},
      {"conflict",
       [](CreateShortcut& op, const char* value) { return op.conflict_.Parse(ExpandedAttribute(value).c_str()); }},
  });
  return CreateFromAttributes(table, std::unique_ptr<CreateShortcut>(new CreateShortcut()), out, attributes);
}

// Find stores the matching constant straight into origin_, which SourcePath later switches on. Any
// other word is an error, and its message quotes the expanded text because that is what was
// compared.
InstallerStatus CreateShortcut::SetOrigin(const char* value) {
  static const KeywordTable origins({{"source", kOriginSource}, {"user", kOriginUser}, {"uninstall", kOriginUninstall}});
  const ByteString text = ExpandedAttribute(value);
  if (origins.Find(text.c_str(), &origin_)) return InstallerStatus();
  return InstallerStatus::Error(FormatLocalized(
      "Unrecognized shortcut origin \"%s\". {ContactTechSupport} (CreateShortcut::SetOrigin)", text.c_str()));
}

// Each message names the shortcut by the other field, as the empty one cannot identify it. With
// both fields empty the source path is reported first, with an empty name.
InstallerStatus CreateShortcut::Validate() {
  if (path_.empty())
    return InstallerStatus::Error(
        FormatLocalized("Shortcut source path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                        ToWindowsPath(shortcutName_).c_str()));
  if (shortcutName_.empty())
    return InstallerStatus::Error(
        FormatLocalized("Shortcut path for \"%s\" not specified. {ContactTechSupport} (CreateShortcut::Validate)",
                        ToWindowsPath(path_).c_str()));
  return uninstall_.ValidateForFile();
}

// Both figures are fixed estimates; neither the source nor the finished shortcut is measured.
InstallerStatus CreateShortcut::CalculateDiskSpaceAndInstallDuration() {
  SetDiskSize(2048);
  SetDurationWeight(32768.0f);
  return InstallerStatus();
}

// Folder and path_ are joined as they stand, so the separator between them must already be part of
// one of the two. ConflictCheck and Postflight both get the source from here, so the plan and the
// real shortcut mean the same file.
ByteString CreateShortcut::SourcePath() const {
  const InstallerState& state = GetInstallerState();
  switch (origin_) {
    case kOriginUser:
      return state.GetPath(InstallerState::kInstallFolder) + path_;
    case kOriginUninstall:
      return state.GetPath(InstallerState::kUninstallFolder) + path_;
    default:
      return state.GetPath(InstallerState::kSourcePath) + path_;
  }
}

// Uses the same ShortcutFileName mapping as ConflictCheck, because Postflight finds the planned
// file by this path.
ByteString CreateShortcut::ShortcutPath() const {
  return GetInstallerState().GetPath(InstallerState::kTargetPath) + GetControllerServices().ShortcutFileName(shortcutName_);
}

InstallerStatus CreateShortcut::ConflictCheck() {
  const ByteString source = SourcePath();
  ByteString shortcut;
  // The shortcut is a file the install writes: inside the target's folder,
  // whatever `optional` says.
  const InstallerStatus resolved =
      ResolveDataPath(GetInstallerState().GetScope(InstallerState::kTargetPath), GetControllerServices().ShortcutFileName(shortcutName_),
                      GetScriptLine(), PathUse::kWrite, shortcut);
  // This return comes before the downgrade for optional shortcuts below, so a shortcut path that
  // fails to resolve stops even an optional one.
  if (resolved.IsFatal()) return resolved;
  ConflictManager& manager = GetConflictManager();
  const uint32_t pass = CurrentPass();
  InstallerStatus result;
  // What stands at the target once this pass's earlier plans are applied:
  // a file an earlier operation installs counts before it is on disk.
  if (manager.GetObjectKind(pass, source) != ObjectKind::None) {
    result.Merge(manager.AddFile(pass, shortcut, &uninstall_, conflict_, optional_));
  } else {
    result.Merge(InstallerStatus::Error(FormatLocalized("{CouldntCreateShortcut%s}", ToWindowsPath(shortcut).c_str()) +
                                        " " + FormatLocalized("{File%sNotFound}", LastComponent(source).c_str())));
  }
  // Only the level and the action are reset; the message text stays. An optional shortcut whose
  // source is missing thus counts as a success although no file was planned, and Postflight,
  // finding no created file for the path, leaves it alone.
  if (optional_ && result.level >= InstallerStatus::kWarning) {
    result.level = InstallerStatus::kSuccess;
    result.action = Action();
  }
  return result;
}

InstallerStatus CreateShortcut::Postflight() {
  const ByteString source = SourcePath();
  const ByteString shortcut = ShortcutPath();
  ConflictManager& manager = GetConflictManager();
  const uint32_t pass = CurrentPass();
  // An optional shortcut goes on only if its file was really created in this pass; a required one
  // goes on either way. A path that a later pass changes is left to that pass: if pass 1 and pass
  // 2 both plan it, pass 1 does nothing here.
  if ((optional_ && !manager.HasCreatedFile(pass, shortcut)) || manager.IsChangedInLaterPass(pass, shortcut))
    return InstallerStatus();
  InstallerStatus result;
  // ConflictCheck asked the plan whether the source would exist; this asks the disk, now that the
  // files should be in place. A missing source is only a warning here, so the install can go on
  // without the shortcut.
  if (Tessaril::File::GetPathKind(ReplaceChar(source, '\\', '/').c_str()) == Tessaril::File::kPathMissing) {
    result.Merge(InstallerStatus::Warning(
        FormatLocalized("{CouldntCreateShortcut%s} ", shortcutName_.c_str()) +
        FormatLocalized("{File%sNotFound} {ContactTechSupport} (CreateShortcut::Postflight)",
                        ToWindowsPath(source).c_str())));
  } else {
    result.Merge(GetControllerServices().CreateShortcut(source, shortcut, tooltip_));
    // A failed shell call must not be fatal at this point either, so its status is lowered to a
    // warning like the one for a missing source.
    result.DowngradeToWarning();
  }
  // The status was lowered to a warning above, so the test has to start at that level to catch
  // failures.
  if (result.level >= InstallerStatus::kWarning) WithdrawShortcut(pass, shortcut);
  return result;
}

void CreateShortcut::WithdrawShortcut(uint32_t pass, const ByteString& shortcut) const {
  ConflictManager& manager = GetConflictManager();
  // A file that this pass did not create belongs to someone else, so neither it nor its uninstall
  // record is touched.
  if (!manager.HasCreatedFile(pass, shortcut)) return;
  // Only the empty placeholder this install committed: never a file that a
  // failed shell call may have left half written, nor anything else.
  const ByteString path = ReplaceChar(shortcut, '\\', '/');
  Tessaril::File::FileInfo info;
  if (Tessaril::File::GetPathInfo(path.c_str(), &info) && info.kind == Tessaril::File::kPathFile && info.size == 0)
    (void)Tessaril::File::Delete(path.c_str());
  const ConflictObject* record = manager.FindObject(shortcut);
  // The uninstall record goes only when nothing is left at the path. An empty placeholder is
  // deleted above and its record follows; a file of 300 bytes, or one whose deletion failed, stays
  // and keeps its record, so the uninstaller still knows of it.
  if (record && record->key && Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathMissing)
    (void)WithdrawUninstallFile(*record->key);
}

// ---------------------------------------------------------------------------
// CreateAddRemoveProgramsEntry

InstallerStatus CreateAddRemoveProgramsEntry::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<CreateAddRemoveProgramsEntry> table({
      {"product", &StoreExpanded<CreateAddRemoveProgramsEntry, CreateAddRemoveProgramsEntry, &CreateAddRemoveProgramsEntry::product_>},
      {"icon_path", &StoreExpanded<CreateAddRemoveProgramsEntry, CreateAddRemoveProgramsEntry, &CreateAddRemoveProgramsEntry::iconPath_>},
      {"uninstaller_path", &StoreExpanded<CreateAddRemoveProgramsEntry, CreateAddRemoveProgramsEntry, &CreateAddRemoveProgramsEntry::uninstallerPath_>},
  });
  return CreateFromAttributes(table, std::unique_ptr<CreateAddRemoveProgramsEntry>(new CreateAddRemoveProgramsEntry()),
                              out, attributes);
}

InstallerStatus CreateAddRemoveProgramsEntry::Validate() {
  // Only the first missing attribute is reported, in the order product, icon, uninstaller.
  const char* missing = nullptr;
  if (product_.empty())
    missing = "Product name left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
  else if (iconPath_.empty())
    missing = "Path to icon file left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
  else if (uninstallerPath_.empty())
    missing = "Path to uninstaller left unspecified. {ContactTechSupport} (CreateAddRemoveProgramsEntry::Validate)";
  if (missing) return InstallerStatus::Error(FormatLocalized(missing));
  // The uninstall line is added only after all three attributes have passed, and each successful
  // call adds one. The product name is escaped because it lands inside a quoted XML attribute: "A
  // & B" must not put a bare ampersand there.
  GetInstallerState().GetUninstallLines().push_back(
      FormatString("<uninstall_add_remove_programs product=\"%s\" />", EscapeXml(product_).c_str()));
  return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::CalculateDiskSpaceAndInstallDuration() {
  SetDiskSize(1024);
  SetDurationWeight(32768.0f);
  return InstallerStatus();
}

InstallerStatus CreateAddRemoveProgramsEntry::Postflight() {
  const InstallerState& state = GetInstallerState();
  const ByteString& target = state.GetPath(InstallerState::kTargetPath);
  const PageLocalization& page = GetPageLocalization();
  // The name is expanded only when the page defines it; otherwise the entry is registered with an
  // empty version.
  const ByteString version =
      page.IsDefined("DisplayedInstallerVersion") ? page.Expand("{DisplayedInstallerVersion}") : ByteString();
  // The icon is looked for under the target folder but the uninstaller under the uninstall folder.
  // Both paths are joined without adding a separator.
  return GetControllerServices().CreateAddRemoveProgramsEntry(product_, target + iconPath_,
                                               state.GetPath(InstallerState::kUninstallFolder) + uninstallerPath_,
                                               target, version);
}

// ---------------------------------------------------------------------------
// UpdateAddRemoveProgramsVersion

InstallerStatus UpdateAddRemoveProgramsVersion::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<UpdateAddRemoveProgramsVersion> table({
      {"product", &StoreExpanded<UpdateAddRemoveProgramsVersion, UpdateAddRemoveProgramsVersion, &UpdateAddRemoveProgramsVersion::product_>},
      {"version", &StoreExpanded<UpdateAddRemoveProgramsVersion, UpdateAddRemoveProgramsVersion, &UpdateAddRemoveProgramsVersion::version_>},
  });
  return CreateFromAttributes(
      table, std::unique_ptr<UpdateAddRemoveProgramsVersion>(new UpdateAddRemoveProgramsVersion()), out, attributes);
}

// The services' status is returned as it is: unlike in CreateShortcut::Postflight, a failure is
// not lowered to a warning.
InstallerStatus UpdateAddRemoveProgramsVersion::Postflight() {
  return GetControllerServices().UpdateAddRemoveProgramsVersion(product_, version_);
}
