// The `conflict` attribute and the check of a file made over an existing one.
#include "Engine/ConflictResolution.h"

#include "Engine/KeywordTable.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

namespace {

// The table is a local static, built on first use and then shared, so it does not depend on the
// order in which other files' static objects are initialised.
const KeywordTable& ResolutionKeywords() {
  static const KeywordTable table{
      {"warn", ConflictResolution::kWarn},
      {"already_installed", ConflictResolution::kAlreadyInstalled},
      {"replace", ConflictResolution::kReplace},
      {"overlay_folders", ConflictResolution::kOverlayFolders},
  };
  return table;
}

}  // namespace

// The attribute is split at '/': "warn/Close the game first" gives kWarn and the text "Close the
// game first", which ReplaceFile then reports in place of its own message. A null attribute counts
// as an empty one.
InstallerStatus ConflictResolution::Parse(const char* attributeValue) {
  const ByteString whole(attributeValue ? attributeValue : "");
  text = GetDelimitedField(whole, '/', 1);
  int32_t found = kWarn;
  if (ResolutionKeywords().Find(GetDelimitedField(whole, '/', 0).c_str(), &found)) {
    value = found;
    return InstallerStatus();
  }
  // An unknown keyword still leaves a usable strategy beside the error, the one that warns; text
  // has already been set from the field after the slash.
  value = kWarn;
  return InstallerStatus::Error(FormatLocalized(
      "Unrecognized conflict resolution \"%s\". {ContactTechSupport} (ConflictResolution::Parse)", whole.c_str()));
}

// The order of the checks decides the outcome: already-installed and overlay fail whether or not
// the file is read-only, and a read-only file fails even under kReplace, with its own message
// rather than the custom text.
InstallerStatus ConflictResolution::ReplaceFile(const ByteString& path, bool readOnly) const {
  if (value == kAlreadyInstalled) {
    if (!text.empty()) return InstallerStatus::ErrorWithAction(text, Action(kActionFile, ""));
    const ByteString product = GetInstallerProductData().Expand("{DisplayProductName}");
    return InstallerStatus::ErrorWithAction(FormatLocalized("{%sAlreadyInstalled}", product.c_str()),
                                            Action(kActionFile, ""));
  }
  const ByteString windowsPath = ToWindowsPath(path);
  if (value == kOverlayFolders) {
    return InstallerStatus::Error(
        FormatLocalized("Folder-overlay isn't a valid file conflict resolution strategy (the file \"%s\" exists). "
                        "{ContactTechSupport} (ConflictResolution::ReplaceFile)",
                        windowsPath.c_str()));
  }
  if (readOnly) {
    return InstallerStatus::ErrorWithAction(FormatLocalized("{File%sIsReadOnly}", windowsPath.c_str()),
                                            Action(kActionFile, ""));
  }
  // Replacing is silent: a text given with this keyword is not used.
  if (value == kReplace) return InstallerStatus();
  if (!text.empty()) return InstallerStatus::Warning(text);
  return InstallerStatus::Warning(FormatLocalized("{File%sWillBeOverwritten}", windowsPath.c_str()));
}

const ConflictResolution& ConflictResolution::SharedReplace() {
  static const ConflictResolution shared = [] {
    ConflictResolution resolution;
    resolution.value = kReplace;
    return resolution;
  }();
  return shared;
}
