// The older installation: the reader of its uninstall log, its detection and
// the import of the log into an Uninstall.xml. The registry key removal has
// a body per platform (OldInstallation_Win32.cpp, OldInstallation_Posix.cpp).
#include "Engine/OldInstallation.h"

#include "Engine/Conditions.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ZReg.h"

namespace {

// ---------------------------------------------------------------------------
// The log's records

enum : uint32_t {
  kRecordFile = 1,
  kRecordFolder = 2,
  kRecordKeptFile = 3,
  kRecordSkipped16 = 16,
  kRecordRegistry = 32,
  kRecordSkipped256 = 256,
};

// The older installer's own logs, which a type-1 record does not list.
const char* const kDebugFiles[] = {"G2Debug.txt",  "G2Debug1.txt", "G2Debug2.txt", "G2Debug3.txt",
                                   "G2Debug4.txt", "G2Debug5.txt", "tos.txt"};

// Registry values under this key are the older Add/Remove Programs entry,
// which the tail of the document and the install's own entry take care of.
constexpr char kWindowsUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Reads the log front to back, counting the bytes it consumed.
class RecordReader {
 public:
  RecordReader(OldLogInput& input, const ByteString& path) : input_(input), path_(path) {}

  uint32_t Position() const { return position_; }

  InstallerStatus Byte(uint8_t& value) { return Bytes(1, &value); }

  InstallerStatus Int32(uint32_t& value) {
    uint8_t bytes[4];
    const InstallerStatus status = Bytes(4, bytes);
    value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    return status;
  }

  // The string's text: its bytes up to the first NUL among them.
  InstallerStatus String(ByteString& text) {
    text.clear();
    uint32_t length = 0;
    InstallerStatus status = Int32(length);
    if (status.IsFatal()) return status;
    if (length > kOldLogMaxString)
      return InstallerStatus::ErrorWithAction(FormatLocalized("{File%sIsCorrupt} (ReadOldLogString)", path_.c_str()),
                                              Action());
    char bytes[kOldLogMaxString];
    status = Bytes(length, bytes);
    if (status.IsFatal()) return status;
    size_t end = 0;
    while (end < length && bytes[end] != 0) ++end;
    text.assign(bytes, end);
    return status;
  }

 private:
  InstallerStatus Bytes(uint32_t count, void* buffer) {
    const InstallerStatus status = input_.Read(count, buffer);
    if (!status.IsFatal()) position_ += count;
    return status;
  }

  OldLogInput& input_;
  const ByteString& path_;
  uint32_t position_ = 0;
};

// A text the document can carry: not empty, no control characters (no
// Windows path or registry name holds one, and XML 1.0 refuses them).
bool IsUsableText(const ByteString& text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (static_cast<uint8_t>(c) < 0x20) return false;
  return true;
}

ByteString LastComponent(const ByteString& path) {
  const size_t separator = path.find_last_of("\\/");
  return separator == ByteString::npos ? path : path.substr(separator + 1);
}

bool IsDebugFile(const ByteString& path) {
  const ByteString name = LastComponent(path);
  for (const char* debug : kDebugFiles)
    if (Tessaril::String::EqualsNoCase(name.c_str(), debug)) return true;
  return false;
}

InstallerStatus ReadRecord(RecordReader& reader, OldUninstallLog& log) {
  uint32_t type = 0;
  InstallerStatus status = reader.Int32(type);
  if (status.IsFatal()) return status;
  ByteString text, key, valueName;
  uint32_t number = 0;
  switch (type) {
    case kRecordFile:
    case kRecordKeptFile:
      status = reader.String(text);
      if (!status.IsFatal() && IsUsableText(text) && (type == kRecordKeptFile || !IsDebugFile(text)))
        log.files.insert(text);
      return status;
    case kRecordFolder:
      status = reader.String(text);
      if (!status.IsFatal() && IsUsableText(text)) log.folders.insert(text);
      return status;
    case kRecordSkipped16:
      status = reader.Int32(number);
      if (!status.IsFatal()) status = reader.String(text);
      if (!status.IsFatal()) status = reader.Int32(number);
      return status;
    case kRecordRegistry:
      status = reader.Int32(number);
      if (!status.IsFatal()) status = reader.String(key);
      if (!status.IsFatal()) status = reader.String(valueName);
      if (!status.IsFatal()) status = reader.Int32(number);
      if (!status.IsFatal()) status = reader.String(text);
      if (!status.IsFatal() && IsUsableText(key) && IsUsableText(valueName) &&
          key.find(kWindowsUninstallKey) == ByteString::npos)
        log.registry.insert(OldLogRegistryValue(key, valueName));
      return status;
    case kRecordSkipped256:
      return reader.Int32(number);
    default:
      return status;  // a type without a body
  }
}

// ---------------------------------------------------------------------------
// The import

ByteString ProductName() { return GetInstallerProductData().Expand("{ProductName}"); }

// The log's text in the document: UTF-8, escaped.
ByteString DocumentText(const ByteString& ansi) { return EscapeXml(GetControllerServices().AnsiToUtf8(ansi)); }

// The folder part of a path, without its trailing separator.
ByteString FolderOf(const ByteString& path) {
  ByteString folder = GetParentFolder(path);
  while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
  return folder;
}

// The folder is the anchor or lies below it (letter case ignored); an unset
// anchor holds nothing. A sibling sharing the anchor's prefix is not below it.
bool IsInAnchor(const ByteString& folder, const ByteString& anchor) {
  if (anchor.empty()) return false;
  ByteString trimmed = ToWindowsPath(folder);
  while (!trimmed.empty() && trimmed.back() == '\\') trimmed.pop_back();
  return Tessaril::String::EqualsNoCase(trimmed.c_str(), anchor.c_str()) || IsPathUnderFolder(trimmed, anchor, true);
}

// Writes lines until one fails; the status is the first failure's.
class ImportWriter {
 public:
  explicit ImportWriter(LineWriter& writer) : writer_(writer) {}

  bool Ok() const { return !status_.IsFatal(); }
  const InstallerStatus& Status() const { return status_; }
  void Merge(const InstallerStatus& status) { status_.Merge(status); }

  void Line(const ByteString& line) {
    if (Ok()) status_.Merge(writer_.WriteLine(line));
  }
  void File(const ByteString& escapedPath, const char* attributes = "") {
    Line("<uninstall_file path=\"" + escapedPath + "\"" + attributes + " />");
  }
  void Folder(const ByteString& escapedPath, const char* attributes = "") {
    Line("<uninstall_folder path=\"" + escapedPath + "\"" + attributes + " />");
  }
  void RegistryValue(const ByteString& escapedKey, const ByteString& escapedValue, int32_t flags) {
    // Joined, not formatted into a bounded buffer: a long name is never cut.
    Line("<remove_registry_key key=\"" + escapedKey + "\" value=\"" + escapedValue + "\" flags=\"" +
         FormatString("%d", flags) + "\" />");
  }

 private:
  LineWriter& writer_;
  InstallerStatus status_;
};

InstallerStatus ReadLogFile(const ByteString& oldLogPath, OldUninstallLog& log) {
  InstallerFile file;
  InstallerStatus status = file.Open(oldLogPath);
  if (status.IsFatal()) return status;
  uint32_t size = 0;
  status.Merge(file.GetFileSize(&size));
  if (status.IsFatal()) return status;
  struct FileInput : OldLogInput {
    explicit FileInput(InstallerFile& opened) : file(opened) {}
    InstallerStatus Read(uint32_t count, void* buffer) override { return file.Read(count, buffer); }
    InstallerFile& file;
  } input(file);
  status.Merge(ReadOldUninstallLog(input, size, oldLogPath, log));
  return status;
}

// The log's files, the folders below the game or start-menu folder and the
// registry values of the product.
void WriteConvertedLog(ImportWriter& out, const OldUninstallLog& log) {
  ByteString gameFolder, startMenuFolder;
  for (const ByteString& path : log.files) {
    const ByteString name = LastComponent(path);
    if (Tessaril::String::EqualsNoCase(name.c_str(), "Garnox II.exe")) gameFolder = FolderOf(path);
    if (Tessaril::String::EqualsNoCase(name.c_str(), "Uninstall Garnox II.lnk")) startMenuFolder = FolderOf(path);
    const ByteString converted = DocumentText(path);
    if (!converted.empty()) out.File(converted);
  }
  for (const ByteString& path : log.folders) {
    if (!IsInAnchor(path, gameFolder) && !IsInAnchor(path, startMenuFolder)) continue;
    const ByteString converted = DocumentText(path);
    if (!converted.empty()) out.Folder(converted);
  }
  // The key below the maker's registry root is the part from the product
  // name on; a key without the product name names nothing there and is left.
  const ByteString product = ProductName();
  for (const OldLogRegistryValue& value : log.registry) {
    const size_t start = product.empty() ? ByteString::npos : value.first.find(product);
    if (start == ByteString::npos) continue;
    const ByteString key = DocumentText(value.first.substr(start));
    const ByteString name = DocumentText(value.second);
    if (key.empty() || name.empty()) continue;
    out.RegistryValue(key, name, value.second.find("VidTestRequired") != ByteString::npos ? 4 : 1);
  }
}

void WriteTail(ImportWriter& out, const ByteString& oldLogPath, const ByteString& uninstallFolder,
               const ByteString& documentPath) {
  const ByteString product = EscapeXml(ProductName());
  out.RegistryValue(product, "GamePath", 1);
  out.RegistryValue(product, "GamePath", 4);
  out.RegistryValue(product, "InstallPath", 4);
  out.RegistryValue(product, "UninstallPath", 4);
  out.File(EscapeXml(documentPath), " type=\"defer\"");
  out.Folder(EscapeXml(uninstallFolder), " type=\"defer\"");
  // The older installer's own files go with the uninstall: the log (read
  // just now, so it exists), and its uninstaller beside it.
  out.File(EscapeXml(oldLogPath));
  for (const char* extension : {"exe", "pif"}) {
    ByteString program = oldLogPath;
    ReplaceExtension(program, "dat", extension);
    out.File(EscapeXml(program));
  }
  out.Line("<uninstall_add_remove_programs product=\"" + product + "\" />");
  out.Line("</uninstall>");
}

InstallerStatus WriteDocument(LineWriter& writer, const ByteString& oldLogPath, const ByteString& uninstallFolder,
                              const ByteString& documentPath) {
  ImportWriter out(writer);
  out.Line("<?xml version=\"1.0\" encoding=\"utf-8\"?>");
  out.Line("<uninstall product=\"" + EscapeXml(ProductName()) + "\">");
  out.Line("<localization>");
  if (out.Ok()) out.Merge(GetInstallerLocalization().Dump(writer));
  out.Line("</localization>");
  if (!out.Ok()) return out.Status();
  OldUninstallLog log;
  out.Merge(ReadLogFile(oldLogPath, log));
  if (!out.Ok()) return out.Status();
  WriteConvertedLog(out, log);
  WriteTail(out, oldLogPath, uninstallFolder, documentPath);
  return out.Status();
}

}  // namespace

InstallerStatus ReadOldUninstallLog(OldLogInput& input, uint32_t size, const ByteString& path,
                                    OldUninstallLog& log) {
  RecordReader reader(input, path);
  InstallerStatus status;
  for (uint8_t byte = 1; byte != 0;) {
    status = reader.Byte(byte);
    if (status.IsFatal()) return status;
  }
  while (reader.Position() < size) {
    status = ReadRecord(reader, log);
    if (status.IsFatal()) return status;
  }
  return status;
}

// ---------------------------------------------------------------------------
// Detection

void DetectOriginalInstall(Conditions& conditions) {
  struct Archive {
    const char* file;
    const char* condition;
  };
#if TESSARIL_OS_WIN32
  static const Archive kArchives[] = {{"g2data.kvx", "G2Installed"},
                                      {"g2exp.kvx", "Installed"},
                                      {"G2Music.kvx", "G2MusicInstalled"},
                                      {"g2video.kvx", "G2MoviesInstalled"},
                                      {"g2char.kvx", "G2CharInstalled"}};
#else
  static const Archive kArchives[] = {{"Garnox II Game Data", "G2Installed"},
                                      {"Garnox II Expansion Data", "Installed"},
                                      {"Garnox II Music", "G2MusicInstalled"},
                                      {"Garnox II Movies", "G2MoviesInstalled"},
                                      {"Garnox II Graphics", "G2CharInstalled"}};
#endif
  const Symbols& symbols = GetSymbols();
  const ByteString path = symbols.IsDefined("OriginalInstallPath") ? symbols.Expand("{OriginalInstallPath}")
                                                                    : LoadRegistryFolderAnyRoot("Garnox II", "InstallPath");
  if (path.empty()) {
    conditions.Set("G2Installed", false);
    conditions.Set("Installed", false);
    return;
  }
  const ByteString folder = AppendCharIfMissing(GetParentFolder(path), '\\');
  for (const Archive& archive : kArchives)
    conditions.Set(archive.condition, Tessaril::File::IsFile((folder + archive.file).c_str()));
}

// ---------------------------------------------------------------------------
// Import

ByteString GetOldUninstallLogPath() { return AppendCharIfMissing(GetControllerServices().GetWindowsFolder(), '\\') + "GIIUnin.dat"; }

ByteString GetUninstallDataPath() {
  return AppendCharIfMissing(GetInstallerState().GetPath(InstallerState::kUninstallFolder), '\\') + "Uninstall.xml";
}


InstallerStatus ImportOldUninstallLogFrom(const ByteString& oldLogPath, const ByteString& uninstallFolder) {
  if (uninstallFolder.empty())
    return InstallerStatus::Error(FormatLocalized("{CouldntCreateFolder%s} (ImportOldUninstallLog)", ""));
  const ByteString folder = AppendCharIfMissing(uninstallFolder, '\\');
  const ByteString documentPath = folder + "Uninstall.xml";
  if (Tessaril::File::IsFile(documentPath.c_str())) return InstallerStatus();
  if (!Tessaril::File::IsFile(oldLogPath.c_str()))
    return InstallerStatus::Warning(FormatLocalized("{File%sNotFound} (ImportOldUninstallLog)", oldLogPath.c_str()));
  if (!Tessaril::File::CreateDirectory(folder.c_str(), true) && !Tessaril::File::IsDirectory(folder.c_str()))
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{CouldntCreateFolder%s} (ImportOldUninstallLog)", folder.c_str()), Action());

  // Written under a name of its own and moved into place when complete: an
  // import that fails or is cut short leaves no partial document, which a
  // later import would take for existing uninstall data.
  const ByteString partialPath = documentPath + ".import";
  InstallerStatus status;
  {
    LineWriter writer;
    status = writer.Create(partialPath);
    if (!status.IsFatal()) {
      status.Merge(WriteDocument(writer, oldLogPath, folder, documentPath));
      if (!status.IsFatal()) status.Merge(writer.Close());
    }
  }
  if (!status.IsFatal() && !Tessaril::File::Move(partialPath.c_str(), documentPath.c_str()))
    status.Merge(InstallerStatus::ErrorWithAction(
        FormatLocalized("{ErrorWriting%s} (ImportOldUninstallLog)", documentPath.c_str()), Action(kActionWrite, "")));
  if (status.IsFatal()) {
    (void)Tessaril::File::Delete(partialPath.c_str());
    return status;
  }

  const ByteString product = ProductName();
  if (!ZRegSaveString(product.c_str(), "UninstallPath", kZRegMachine, documentPath.c_str(), false))
    status.Merge(InstallerStatus::Warning(FormatLocalized(
        "{CouldntCreateRegistryKey%s%s} (ImportOldUninstallLog)", product.c_str(), "UninstallPath")));
  return status;
}
