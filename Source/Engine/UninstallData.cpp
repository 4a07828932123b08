// Uninstall.xml: the uninstall attribute, the object lines, the document
// and the operation that writes it.
#include "Engine/UninstallData.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerFile.h"
#include "Engine/KeywordTable.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Sys/Platform.h"

namespace {

// The path as the uninstaller of this platform reads it, escaped.
ByteString DocumentPath(const ByteString& path) {
#if TESSARIL_OS_WIN32
  return EscapeXml(ToWindowsPath(path));
#else
  return EscapeXml(ReplaceChar(ToWindowsPath(path), '\\', '/'));
#endif
}

InstallerStatus WriteObjectLines(LineWriter& writer, const char* element, const UninstallObjects& objects) {
  InstallerStatus result;
  for (const auto& object : objects) {
    const UninstallInfo* info = object.second;
    if (info && !info->IsListed()) continue;
    ByteString line = "<";
    line += element;
    line += " path=\"";
    line += DocumentPath(object.first);
    line += "\" ";
    if (info) line += info->FormatAttributes();
    line += " />";
    result.Merge(writer.WriteLine(line));
  }
  return result;
}

}  // namespace

InstallerStatus WriteUninstallObjects(LineWriter& writer, const UninstallObjects& files,
                                      const UninstallObjects& folders) {
  InstallerStatus result = WriteObjectLines(writer, "uninstall_file", files);
  result.Merge(WriteObjectLines(writer, "uninstall_folder", folders));
  return result;
}

InstallerStatus WriteUninstallDocument(LineWriter& writer, const UninstallObjects& files,
                                       const UninstallObjects& folders, const InstallerState::LineList& lines) {
  InstallerStatus result = writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  result.Merge(writer.WriteLine("<uninstall product=\"" +
                                EscapeXml(GetInstallerProductData().Expand("{ProductName}")) + "\">"));
  result.Merge(writer.WriteLine("<localization>"));
  result.Merge(GetInstallerLocalization().Dump(writer));
  result.Merge(writer.WriteLine("</localization>"));
  result.Merge(WriteUninstallObjects(writer, files, folders));
  for (const ByteString& line : lines) result.Merge(writer.WriteLine(line));
  result.Merge(writer.WriteLine("</uninstall>"));
  return result;
}

// ---------------------------------------------------------------------------
// UninstallInfo: the attribute

InstallerStatus UninstallInfo::SetUninstallType(const char* text) {
  static const KeywordTable types({
      {"normal", kNormal},
      {"skip", kSkip},
      {"defer", kDefer},
      {"recursive", kRecursive},
      {"force_recursive", kForceRecursive},
  });
  int32_t value = kNormal;
  const bool known = types.Find(text, &value);
  type = known ? value : kNormal;
  if (known) return InstallerStatus();
  return InstallerStatus::Error(FormatLocalized(
      "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)", text ? text : ""));
}

ByteString UninstallInfo::FormatAttributes() const {
  switch (type) {
    case kSkip:
      return "type=\"skip\"";
    case kDefer:
      return "type=\"defer\"";
    case kRecursive:
      // Joined rather than formatted: a long message is never cut inside an entity.
      if (optionMessage.empty()) return "type=\"recursive\"";
      return "type=\"recursive\" option_message=\"" + EscapeXml(optionMessage) + "\"";
    case kForceRecursive:
      return "type=\"force_recursive\"";
    default:
      return ByteString();
  }
}

InstallerStatus UninstallInfo::ValidateForFile() const {
  if (IsRecursive())
    return InstallerStatus::Error(FormatLocalized(
        "You can only use recursive uninstallation on folders. {ContactTechSupport} (UninstallInfo::ValidateForFile)"));
  if (!optionMessage.empty())
    return InstallerStatus::Error(
        FormatLocalized("You can only assign a message (such as \"%s\") to a recursively uninstalled folder. "
                        "{ContactTechSupport} (UninstallInfo::ValidateForFile)",
                        optionMessage.c_str()));
  return InstallerStatus();
}

InstallerStatus UninstallInfo::ValidateForFolder() const {
  if (!optionMessage.empty() && !IsRecursive())
    return InstallerStatus::Error(
        FormatLocalized("You can only assign a message (such as \"%s\") to a recursively uninstalled folder. "
                        "{ContactTechSupport} (UninstallInfo::ValidateForFolder)",
                        optionMessage.c_str()));
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// The operations on the document

UninstallDocumentOperation::UninstallDocumentOperation() { uninstall_.type = UninstallInfo::kDefer; }

InstallerStatus UninstallDocumentOperation::SetPathAttribute(const char* value) {
  path_ = GetSymbols().Expand(value ? value : "");
  return InstallerStatus();
}

InstallerStatus UninstallDocumentOperation::ValidatePath(const char* tag) const {
  if (path_.empty())
    return InstallerStatus::Error(FormatLocalized("Path not specified. {ContactTechSupport} (%s)", tag));
  return InstallerStatus();
}

InstallerStatus UninstallDocumentOperation::CalculateDiskSpaceAndInstallDuration() {
  constexpr uint64_t kDocumentSize = 65536;
  SetDiskSize(kDocumentSize);
  SetDurationWeight(float(kDocumentSize) * 4.0f);
  return InstallerStatus();
}

ByteString UninstallDocumentOperation::FullPath() const {
  return GetInstallerState().GetPath(InstallerState::kTargetPath) + path_;
}

InstallerStatus UninstallDocumentOperation::RegisterDocument() {
  return GetConflictManager().AddFile(static_cast<uint32_t>(GetInstallerState().GetPass()), FullPath(), &uninstall_,
                                      ConflictResolution::SharedReplace(), false);
}

// ---------------------------------------------------------------------------
// CreateUninstallData

InstallerStatus CreateUninstallData::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<CreateUninstallData> table(
      {{"path", [](CreateUninstallData& op, const char* value) { return op.SetPathAttribute(value); }}});
  return CreateWithAttributes<CreateUninstallData>(out, attributes, table);
}

InstallerStatus CreateUninstallData::Validate() { return ValidatePath("CreateUninstallData::Validate"); }

InstallerStatus CreateUninstallData::ConflictCheck() { return RegisterDocument(); }

InstallerStatus CreateUninstallData::Execute() {
  ConflictManager& manager = GetConflictManager();
  // The temporary name: the conflict manager made the empty placeholder there
  // before the install began, and moves it into place at the commit.
  const ByteString diskPath = manager.GetDiskPath(static_cast<uint32_t>(GetInstallerState().GetPass()), FullPath());
  LineWriter writer;
  InstallerStatus result = writer.OpenForAppend(diskPath);
  if (result.IsFatal()) return result;
  ConflictManager::Collections collections;
  manager.CollectObjects(collections);
  UninstallObjects files = collections.installedFiles;
  files.insert(collections.replacedFiles.begin(), collections.replacedFiles.end());
  UninstallObjects folders = collections.installedFolders;
  folders.insert(collections.replacedFolders.begin(), collections.replacedFolders.end());
  result.Merge(WriteUninstallDocument(writer, files, folders, GetInstallerState().GetUninstallLines()));
  result.Merge(writer.Close());
  return result;
}
