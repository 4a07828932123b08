// The registry operations.
#include "Engine/RegistryOperations.h"

#include <cstdlib>

#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "OperationAttributes.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ZReg.h"

namespace {

// A decimal number as atol reads it: sign, digits up to the first other
// character, 0 when there are none.
int32_t DecimalOf(const char* value) { return static_cast<int32_t>(std::atol(ExpandedAttribute(value).c_str())); }

#if TESSARIL_OS_WIN32
constexpr char kSeparator = '\\';
constexpr char kTargetAliasTag[] = "";
#else
// The preference files keep paths in their POSIX form.
constexpr char kSeparator = '/';
constexpr char kTargetAliasTag[] = "/ZRegSaveString/targetAlias";
#endif

}  // namespace

// ---------------------------------------------------------------------------
// CreateRegistryKey

InstallerStatus CreateRegistryKey::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // The table is built on the first call and shared by later ones. The rows string, target_path,
  // target_alias and dword each set valueType_, so when several are given the one applied last
  // decides what Postflight writes.
  static const AttributeParser<CreateRegistryKey> table({
      {"key_name",
       [](CreateRegistryKey& op, const char* value) {
         op.keyName_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
      {"value_name",
       [](CreateRegistryKey& op, const char* value) {
         op.valueName_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
      {"where", [](CreateRegistryKey& op, const char* value) { return op.SetRegistryDestination(value); }},
      {"string",
       [](CreateRegistryKey& op, const char* value) {
         op.SetText(kTypeString, value);
         return InstallerStatus();
       }},
      {"target_path",
       [](CreateRegistryKey& op, const char* value) {
         op.SetText(kTypeTargetPath, value);
         return InstallerStatus();
       }},
      {"target_alias",
       [](CreateRegistryKey& op, const char* value) {
         op.SetText(kTypeTargetAlias, value);
         return InstallerStatus();
       }},
      {"dword",
       [](CreateRegistryKey& op, const char* value) {
         op.valueType_ = kTypeNumber;
         op.number_ = DecimalOf(value);
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<CreateRegistryKey>(new CreateRegistryKey()), out, attributes);
}

// The text is kept without the target path; Postflight puts that in front for the two path types,
// when the value is written.
void CreateRegistryKey::SetText(int32_t type, const char* value) {
  valueType_ = type;
  text_ = ExpandedAttribute(value);
}

// The keyword selects the flag that tells the ZReg calls where the value lives. An unknown word
// returns before flags_ is assigned, so the earlier flags stay as they were.
InstallerStatus CreateRegistryKey::SetRegistryDestination(const char* value) {
  static const KeywordTable destinations(
      {{"user", int32_t(kZRegUserOnly)}, {"veltornet", int32_t(kZRegServiceRoot)}, {"machine", int32_t(kZRegMachine)}});
  const ByteString text = ExpandedAttribute(value);
  int32_t flags = 0;
  if (!destinations.Find(text.c_str(), &flags))
    return InstallerStatus::Error(FormatLocalized(
        "Unknown registry key destination \"%s\"! {ContactTechSupport} (CreateRegistryKey::SetRegistryDestination)",
        text.c_str()));
  flags_ = static_cast<uint32_t>(flags);
  return InstallerStatus();
}

// Reports only the first thing missing, in the order destination, type, key name, value name. An
// empty text or a number of 0 passes, since both are values that can be written.
InstallerStatus CreateRegistryKey::Validate() {
  const char* missing = nullptr;
  if (flags_ == 0)
    missing = "Registry key flags left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
  else if (valueType_ == kTypeNone)
    missing = "Registry key type left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
  else if (keyName_.empty())
    missing = "Registry key name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
  else if (valueName_.empty())
    missing = "Registry value name left unspecified. {ContactTechSupport} (CreateRegistryKey::Validate)";
  // Leaving here, before the uninstall line is queued, keeps an incomplete operation from adding a
  // removal with an empty key or no flags.
  if (missing) return InstallerStatus::Error(FormatLocalized(missing));
  // Queued now, so that the uninstaller removes the value even when the
  // write fails later.
  GetInstallerState().GetUninstallLines().push_back(
      FormatString("<remove_registry_key key=\"%s\" value=\"%s\" flags=\"%u\" />", EscapeXml(keyName_).c_str(),
                   EscapeXml(valueName_).c_str(), flags_));
  return InstallerStatus();
}

// A flat estimate, the same for each value whatever the length of its text.
InstallerStatus CreateRegistryKey::CalculateDiskSpaceAndInstallDuration() {
  SetDiskSize(256);
  SetDurationWeight(1024.0f);
  return InstallerStatus();
}

// Nothing is written in this phase; the value is saved in Postflight.
InstallerStatus CreateRegistryKey::Execute() { return DefaultPhase(); }

// Writes the value in the form its type asks for. A failed save gives a warning that names the key
// and the value, not an error.
InstallerStatus CreateRegistryKey::Postflight() {
  bool saved = true;
  switch (valueType_) {
    case kTypeNone:
      return InstallerStatus();
    case kTypeNumber:
      // The cast keeps the bits of a negative number: a dword of -1 is saved as 4294967295.
      saved = ZRegSaveValue(keyName_.c_str(), valueName_.c_str(), flags_, static_cast<uint32_t>(number_), true);
      break;
    // The three text types end here. For target_path and target_alias the target path is joined
    // directly to the text, with no separator added, so one of the two must bring it. All slashes
    // are then turned to the platform's kind: "C:/Games/" and "bin/app.exe" become
    // "C:\Games\bin\app.exe" on Windows.
    default: {
      ByteString text = text_;
      if (valueType_ == kTypeTargetPath || valueType_ == kTypeTargetAlias)
        text = ReplaceChar(GetInstallerState().GetPath(InstallerState::kTargetPath) + text_,
                           kSeparator == '\\' ? '/' : '\\', kSeparator);
      saved = ZRegSaveString(keyName_.c_str(), valueName_.c_str(), flags_, text.c_str(), true);
      break;
    }
  }
  if (saved) return InstallerStatus();
  // The tag becomes part of the format string handed to FormatLocalized, so it must contain no
  // percent sign or brace.
  const char* tag = valueType_ == kTypeTargetAlias && kTargetAliasTag[0] ? kTargetAliasTag : "";
  return InstallerStatus::Warning(FormatLocalized(
      (ByteString("{CouldntCreateRegistryKey%s%s} (CreateRegistryKey::Postflight") + tag + ")").c_str(),
      keyName_.c_str(), valueName_.c_str()));
}

// ---------------------------------------------------------------------------
// RemoveRegistryKey

InstallerStatus RemoveRegistryKey::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // The names key, value and flags are the ones CreateRegistryKey::Validate writes into its
  // uninstall line. Renaming one here without changing that line would break the removal.
  static const AttributeParser<RemoveRegistryKey> table({
      {"key",
       [](RemoveRegistryKey& op, const char* value) {
         op.keyName_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
      {"value",
       [](RemoveRegistryKey& op, const char* value) {
         op.valueName_ = ExpandedAttribute(value);
         return InstallerStatus();
       }},
      {"flags",
       [](RemoveRegistryKey& op, const char* value) {
         // Flags come as a number, not as a keyword like "where", because the uninstall line
         // prints them with %u.
         op.flags_ = static_cast<uint32_t>(DecimalOf(value));
         return InstallerStatus();
       }},
      {"optional",
       [](RemoveRegistryKey& op, const char* value) {
         // The value is read as a number, so "1" makes the removal optional while a word such as
         // "true" reads as 0 and does not.
         op.optional_ = DecimalOf(value) != 0;
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<RemoveRegistryKey>(new RemoveRegistryKey()), out, attributes);
}

// Checks in the order flags, key name, value name and reports the first one missing, so Postflight
// is not asked to delete with an empty name.
InstallerStatus RemoveRegistryKey::Validate() {
  const char* missing = nullptr;
  if (flags_ == 0)
    missing = "Registry key flags left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
  else if (keyName_.empty())
    missing = "Registry key name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
  else if (valueName_.empty())
    missing = "Registry value name left unspecified. {ContactTechSupport} (RemoveRegistryKey::Validate)";
  return missing ? InstallerStatus::Error(FormatLocalized(missing)) : InstallerStatus();
}

InstallerStatus RemoveRegistryKey::Execute() { return DefaultPhase(); }

InstallerStatus RemoveRegistryKey::Postflight() {
  // The delete is tried even for an optional value; optional_ only silences the warning when it
  // fails.
  if (ZRegDeleteValue(keyName_.c_str(), valueName_.c_str(), flags_) || optional_) return InstallerStatus();
  return InstallerStatus::Warning(
      FormatLocalized("{ErrorRemovingRegistryKey%s%s}", keyName_.c_str(), valueName_.c_str()));
}
