// Uninstall.xml: the uninstall attribute, the object lines, the document
// and the operation that writes it.
#include "Engine/UninstallData.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerFile.h"
#include "Engine/KeywordTable.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

#include <vector>

namespace {

// The path as the uninstaller of this platform reads it, escaped.
ByteString DocumentPath(const ByteString& path) {
#if TESSARIL_OS_WIN32
  return EscapeXml(ToWindowsPath(path));
#else
  // Going through the Windows form first turns both kinds of separator into '/'.
  return EscapeXml(ReplaceChar(ToWindowsPath(path), '\\', '/'));
#endif
}

// Writes one line for each listed object. A null info does not hide the object: it is written with
// its path and no further attributes. A line that fails does not stop the others, as the statuses
// are merged.
InstallerStatus WriteObjectLines(LineWriter& writer, const char* element, const UninstallObjects& objects) {
  InstallerStatus result;
  for (const auto& object : objects) {
    const UninstallInfo* info = object.second;
    if (info && !info->IsListed()) continue;
    ByteString line = "<";
    line += element;
    line += " path=\"";
    line += DocumentPath(object.first);
    // The space after the closing quote is written even when no attribute follows. DropObjectLine
    // searches for the path together with that quote and space, so a change to this layout must be
    // made there too.
    line += "\" ";
    if (info) line += info->FormatAttributes();
    line += " />";
    result.Merge(writer.WriteLine(line));
  }
  return result;
}

// The documents written, by their own paths; those the conflict manager no
// longer records belong to an earlier install and are forgotten. Written on
// the install thread, read there in postflighting.
std::vector<ByteString>& WrittenDocuments() {
  static std::vector<ByteString> documents;
  return documents;
}

// Reads the whole document; false when it cannot be read.
bool ReadDocument(Tessaril::File::FileHandle* file, ByteString& text) {
  Tessaril::File::FileInfo info;
  // The limit keeps the size within the 32-bit count passed to the read below.
  if (!Tessaril::File::GetHandleInfo(file, &info) || info.size > 0x7FFFFFFF) return false;
  text.assign(static_cast<size_t>(info.size), '\0');
  // An empty document counts as read; there is no first character to read into.
  return text.empty() || Tessaril::File::ReadAtExact(file, &text[0], 0, static_cast<uint32_t>(text.size()));
}

// Drops the line that lists the path from one document.
InstallerStatus DropObjectLine(const ByteString& document, const ByteString& path) {
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  // The document must already exist: withdrawing a path is not meant to create one. A failure here
  // is a warning, so it does not end the install.
  if (!Open(document.c_str(), kOpenRead | kOpenWrite | kOpenExisting, &file))
    return InstallerStatus::Warning(FormatLocalized("{ErrorWriting%s}", ToWindowsPath(document).c_str()));
  ByteString text;
  bool ok = ReadDocument(file, text);
  // Built with the same DocumentPath as the line was, so escaping and separators match. The
  // closing quote ends the match: a search for C:\A\b does not hit the line for C:\A\b.txt.
  const ByteString line = "<uninstall_file path=\"" + DocumentPath(path) + "\" ";
  size_t at = ok ? text.find(line) : ByteString::npos;
  // Only at the start of a line: the document's other lines never begin so.
  while (at != ByteString::npos && at > 0 && text[at - 1] != '\n') at = text.find(line, at + 1);
  if (at != ByteString::npos) {
    // The line break goes with the line, so no empty line stays behind. A last line without a
    // break is erased up to the end of the text.
    const size_t end = text.find('\n', at);
    text.erase(at, end == ByteString::npos ? ByteString::npos : end + 1 - at);
    // The shorter text is written over the old one from offset 0, then the file is cut to the new
    // length. If a 1000-byte document loses a 60-byte line, 940 bytes are written; without the cut
    // the last 60 old bytes would remain after the closing tag.
    ok = (text.empty() || WriteAtCount(file, text.data(), 0, static_cast<uint32_t>(text.size()))) &&
         SetFileSize(file, static_cast<int64_t>(text.size())) && Flush(file);
  }
  // Close stands first so that it runs even when an earlier step has failed. If the path was not
  // found, nothing has been written and the result is success.
  ok = Close(file) && ok;
  if (ok) return InstallerStatus();
  return InstallerStatus::Warning(FormatLocalized("{ErrorWriting%s}", ToWindowsPath(document).c_str()));
}

}  // namespace

// Keeps one entry per document. The comparison ignores case, so a second write under another
// spelling of the same path does not add it again, and WithdrawUninstallFile edits the file once.
void RememberUninstallDocument(const ByteString& path) {
  std::vector<ByteString>& documents = WrittenDocuments();
  for (const ByteString& document : documents)
    if (Tessaril::String::EqualsNoCase(document.c_str(), path.c_str())) return;
  documents.push_back(path);
}

// Removes a file's line from every remembered document, pruning the list on the way. A document
// that could not be changed adds a warning but stays in the list, and the remaining ones are still
// handled.
InstallerStatus WithdrawUninstallFile(const ByteString& path) {
  std::vector<ByteString>& documents = WrittenDocuments();
  const ConflictManager& manager = GetConflictManager();
  InstallerStatus result;
  for (auto at = documents.begin(); at != documents.end();) {
    if (!manager.FindObject(*at)) {
      // erase returns the position of the next element, so at must not be advanced again in this
      // branch.
      at = documents.erase(at);
      continue;
    }
    result.Merge(DropObjectLine(*at, path));
    ++at;
  }
  return result;
}

// A ProductName that is missing or expands to nothing gives way to DisplayProductName. If that is
// undefined as well, the table answers "Installer", so the document still names a product.
ByteString GetUninstallProductName() {
  const InstallerProductData& data = GetInstallerProductData();
  const ByteString name = data.IsDefined("ProductName") ? data.Expand("{ProductName}") : ByteString();
  return name.empty() ? data.Expand("{DisplayProductName}") : name;
}

InstallerStatus WriteUninstallObjects(LineWriter& writer, const UninstallObjects& files,
                                      const UninstallObjects& folders) {
  InstallerStatus result = WriteObjectLines(writer, "uninstall_file", files);
  result.Merge(WriteObjectLines(writer, "uninstall_folder", folders));
  return result;
}

// Writes the parts in document order and merges the statuses, so one failed line does not keep the
// closing tag from being written. The product name, the symbols and the paths are escaped on the
// way. The extra lines go in exactly as they are, so whoever adds them must supply finished,
// escaped XML.
InstallerStatus WriteUninstallDocument(LineWriter& writer, const UninstallObjects& files,
                                       const UninstallObjects& folders, const InstallerState::LineList& lines) {
  InstallerStatus result = writer.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  result.Merge(writer.WriteLine("<uninstall product=\"" + EscapeXml(GetUninstallProductName()) + "\">"));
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
  // An unknown word sets kNormal, so type holds a valid value even though an error is returned.
  type = known ? value : kNormal;
  if (known) return InstallerStatus();
  return InstallerStatus::Error(FormatLocalized(
      "Unrecognized uninstall type \"%s\". {ContactTechSupport} (UninstallInfo::SetUninstallType)", text ? text : ""));
}

// The normal type is expressed by writing no attribute at all. A message is written for kRecursive
// alone; with any other type it does not reach the document.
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

// The recursive test comes first, so a file that has both a recursive type and a message is
// reported for its type.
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

// Unlike a file, a folder may be recursive, and a message is accepted in that case alone.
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

// Symbols are expanded when the attribute is set, so later changes to a symbol do not affect the
// path. A null or empty value is accepted here and reported by ValidatePath.
InstallerStatus UninstallDocumentOperation::SetPathAttribute(const char* value) {
  path_ = GetSymbols().Expand(value ? value : "");
  return InstallerStatus();
}

// The tag goes into the error text only, to show which operation made the check.
InstallerStatus UninstallDocumentOperation::ValidatePath(const char* tag) const {
  if (path_.empty())
    return InstallerStatus::Error(FormatLocalized("Path not specified. {ContactTechSupport} (%s)", tag));
  return InstallerStatus();
}

// A fixed estimate that does not depend on the document's real length: 65536 bytes of disk space
// and a weight of 65536 * 4 = 262144.
InstallerStatus UninstallDocumentOperation::CalculateDiskSpaceAndInstallDuration() {
  constexpr uint64_t kDocumentSize = 65536;
  SetDiskSize(kDocumentSize);
  SetDurationWeight(float(kDocumentSize) * 4.0f);
  return InstallerStatus();
}

// Joins the two parts as they are and adds no separator, so one must already be at the end of the
// target path or at the start of path_.
ByteString UninstallDocumentOperation::FullPath() const {
  return GetInstallerState().GetPath(InstallerState::kTargetPath) + path_;
}

InstallerStatus UninstallDocumentOperation::ResolveFullPath(ByteString& path) const {
  return ResolveDataPath(GetInstallerState().GetScope(InstallerState::kTargetPath), path_, GetScriptLine(),
                         PathUse::kWrite, path);
}

// Stops at a fatal resolve error, before anything is registered. AddFile gets the address of this
// operation's own uninstall_ member, not a copy, so the operation must outlive any use of that
// pointer. The member starts as kDefer, so the document's own line is marked for deferral.
InstallerStatus UninstallDocumentOperation::RegisterDocument() {
  ByteString path;
  const InstallerStatus resolved = ResolveFullPath(path);
  if (resolved.IsFatal()) return resolved;
  return GetConflictManager().AddFile(static_cast<uint32_t>(GetInstallerState().GetPass()), path, &uninstall_,
                                      ConflictResolution::SharedReplace(), false);
}

// ---------------------------------------------------------------------------
// CreateUninstallData

InstallerStatus CreateUninstallData::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // Maps the attribute name to its setter. The table is static and shared by all calls, so the
  // lambda captures nothing and gets the operation as a parameter.
  static const AttributeParser<CreateUninstallData> table(
      {{"path", [](CreateUninstallData& op, const char* value) { return op.SetPathAttribute(value); }}});
  return CreateWithAttributes<CreateUninstallData>(out, attributes, table);
}

InstallerStatus CreateUninstallData::Validate() { return ValidatePath("CreateUninstallData::Validate"); }

// Makes the document known to the conflict manager under the current pass. Execute later asks the
// manager for the disk path with the pass and the full path.
InstallerStatus CreateUninstallData::ConflictCheck() { return RegisterDocument(); }

InstallerStatus CreateUninstallData::Execute() {
  ConflictManager& manager = GetConflictManager();
  // The temporary name: the conflict manager made the empty placeholder there
  // before the install began, and moves it into place at the commit.
  const ByteString diskPath = manager.GetDiskPath(static_cast<uint32_t>(GetInstallerState().GetPass()), FullPath());
  LineWriter writer;
  // If the file cannot be opened, the operation ends here and the document is not remembered.
  InstallerStatus result = writer.OpenForAppend(diskPath);
  if (result.IsFatal()) return result;
  ConflictManager::Collections collections;
  manager.CollectObjects(collections);
  // Installed and replaced files are merged into one set, and the folders likewise, so the
  // document lists both alike. The merge works on copies and leaves the collections as they are.
  UninstallObjects files = collections.installedFiles;
  files.insert(collections.replacedFiles.begin(), collections.replacedFiles.end());
  UninstallObjects folders = collections.installedFolders;
  folders.insert(collections.replacedFolders.begin(), collections.replacedFolders.end());
  result.Merge(WriteUninstallDocument(writer, files, folders, GetInstallerState().GetUninstallLines()));
  // Closed before the test below, so a failure that appears only on closing counts as well.
  result.Merge(writer.Close());
  // Remembers the final path, not diskPath: the temporary name is gone after the commit, and
  // WithdrawUninstallFile looks the document up in the conflict manager by this path.
  if (!result.IsFatal()) RememberUninstallDocument(FullPath());
  return result;
}
