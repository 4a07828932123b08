// The update of an existing Uninstall.xml: the updater that copies the old
// document and the operation that runs it through the conflict manager.
#include "Engine/UninstallUpdate.h"

#include "Engine/AttributeParser.h"
#include "Engine/InstallerState.h"
#include "Engine/KeywordTable.h"
#include "Engine/OldInstallation.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

namespace {

// Copies an existing uninstall document into its new version, bringing its entries up to date on
// the way. ConflictCheck decides whether there is an old document to work on, and Execute collects
// the installed and deleted objects and hands them to the updater. During the copy, entries for
// deleted paths are dropped, and paths already listed are struck from the created sets, so that
// what remains in those sets is added just before the root closes. The parser callbacks share a
// depth counter, a skip depth and a pending-tag flag, which hold good as long as events arrive in
// document order.
enum : int32_t { kFileEntry = 1, kFolderEntry = 2, kRootEntry = 3 };

UpdateUninstallData::ImportStep g_importStep = &ImportOldUninstallLog;

}  // namespace

// ---------------------------------------------------------------------------
// UninstallXMLUpdater

UninstallXMLUpdater::UninstallXMLUpdater(const ConflictManager::Collections& objects)
    : createdFiles_(objects.installedFiles),
      createdFolders_(objects.installedFolders),
      deletedFiles_(objects.deletedFiles),
      deletedFolders_(objects.deletedFolders) {}

// The handlers fill writer_ during the load, and writePath is created afterwards; a fatal parse
// returns before that file is touched.
InstallerStatus UninstallXMLUpdater::Update(const ByteString& readPath, const ByteString& writePath) {
  InstallerStatus result = LoadXMLFromFile(readPath);
  if (result.IsFatal()) return result;
  result.Merge(writer_.Create(writePath));
  if (!result.IsFatal()) result.Merge(writer_.Close());
  return result;
}

// A start tag is written without its final bracket, because whether the element is empty shows
// with the next event. That event passes the ending here: ">" before content, " />" for an
// immediate end.
InstallerStatus UninstallXMLUpdater::ClosePendingTag(const char* text) {
  if (!tagPending_) return InstallerStatus();
  tagPending_ = false;
  return writer_.Write(text);
}

InstallerStatus UninstallXMLUpdater::BeginDocument() {
  return writer_.WriteLine("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
}

InstallerStatus UninstallXMLUpdater::StartElement(const char* name, const char** attributes) {
  InstallerStatus result = ClosePendingTag(">");
  static const KeywordTable kinds(
      {{"uninstall_file", kFileEntry}, {"uninstall_folder", kFolderEntry}, {"uninstall", kRootEntry}});
  int32_t kind = 0;
  if (!kinds.Find(name, &kind)) kind = 0;

  if (kind == kFileEntry || kind == kFolderEntry) {
    ByteString key;
    for (const char** p = attributes; p && p[0]; p += 2) {
      if (ByteString(p[0]) == "path") {
        key = ToWindowsPath(p[1]);
        break;
      }
    }
    // A listed path leaves the created set even when its entry is dropped, otherwise the root's
    // end would list it a second time. Without a path, the entry touches no set and starts no
    // drop.
    if (!key.empty()) {
      const ConflictManager::PathSet& deleted = kind == kFileEntry ? deletedFiles_ : deletedFolders_;
      // Inside an element already dropped the outer drop stays: its end, not
      // the inner one's, resumes the copy.
      if (deleted.count(key) && depth_ < skipDepth_) skipDepth_ = depth_;
      (kind == kFileEntry ? createdFiles_ : createdFolders_).erase(key);
    }
  }

  // A deleted entry at depth 1 sets skipDepth_ to 1, so neither it nor its children at depth 2 are
  // written. depth_ counts them all the same, which lets EndElement recognise the entry's own end.
  if (depth_ < skipDepth_) {
    ByteString tag = "<";
    tag += name;
    for (const char** p = attributes; p && p[0]; p += 2) {
      // Only the root's product name changes; its other attributes are kept.
      const bool product = kind == kRootEntry && ByteString(p[0]) == "product";
      tag += " ";
      tag += p[0];
      tag += "=\"";
      // expat delivers attribute values with their entities decoded, so they are escaped again on
      // the way out.
      tag += EscapeXml(product ? GetInstallerProductData().Expand("{ProductName}") : ByteString(p[1]));
      tag += "\"";
    }
    result.Merge(writer_.Write(tag));
    tagPending_ = true;
  }
  ++depth_;
  return result;
}

InstallerStatus UninstallXMLUpdater::CharacterData(const char* bytes, int length) {
  // Text arrives with depth_ one above its element: inside an entry dropped at depth 1 it sees 2
  // and is skipped, while the line break after that entry is copied.
  if (depth_ >= skipDepth_) return InstallerStatus();
  InstallerStatus result = ClosePendingTag(">");
  result.Merge(writer_.Write(EscapeXml(ByteString(bytes, static_cast<size_t>(length)))));
  return result;
}

InstallerStatus UninstallXMLUpdater::EndElement(const char* name) {
  // Lowered first, so that depth_ has the value StartElement saw for this element.
  --depth_;
  if (depth_ >= skipDepth_) {
    if (depth_ == skipDepth_) skipDepth_ = kNoSkip;
    return InstallerStatus();
  }
  // The root is not closed with " />" even when it was empty, since the remaining created objects
  // go in before its end tag.
  if (depth_ == 0) {
    InstallerStatus result = ClosePendingTag(">\r\n");
    result.Merge(WriteUninstallObjects(writer_, createdFiles_, createdFolders_));
    result.Merge(writer_.Write(ByteString("</") + name + ">"));
    return result;
  }
  if (tagPending_) return ClosePendingTag(" />");
  return writer_.Write(ByteString("</") + name + ">");
}

InstallerStatus UninstallXMLUpdater::EndDocument() { return InstallerStatus(); }

// ---------------------------------------------------------------------------
// UpdateUninstallData

UpdateUninstallData::ImportStep UpdateUninstallData::SetImportStep(ImportStep step) {
  // Hands back the replaced step so that the caller can restore it; a null step makes Create skip
  // the import.
  const ImportStep previous = g_importStep;
  g_importStep = step;
  return previous;
}

InstallerStatus UpdateUninstallData::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  if (g_importStep) {
    // A lower level (such as no old log to import) does not concern the script.
    const InstallerStatus imported = g_importStep();
    if (imported.IsFatal()) return imported;
  }
  static const AttributeParser<UpdateUninstallData> table(
      {{"path", [](UpdateUninstallData& op, const char* value) { return op.SetPathAttribute(value); }}});
  return CreateWithAttributes<UpdateUninstallData>(out, attributes, table);
}

InstallerStatus UpdateUninstallData::Validate() { return ValidatePath("UpdateUninstallData::Validate"); }

InstallerStatus UpdateUninstallData::ConflictCheck() {
  const ByteString& target = GetInstallerState().GetPath(InstallerState::kTargetPath);
  const uint32_t pass = static_cast<uint32_t>(GetInstallerState().GetPass());
  ConflictManager& manager = GetConflictManager();
  ByteString path;
  if (!target.empty()) {
    const InstallerStatus resolved = ResolveFullPath(path);
    if (resolved.IsFatal()) return resolved;
  }
  // Asked before RegisterDocument. With no target path or no original file there is nothing to
  // update, and idle_ makes Execute return at once.
  if (target.empty() || manager.GetOriginalKind(pass, path) != ObjectKind::File) {
    idle_ = true;
    return InstallerStatus();
  }
  return RegisterDocument();
}

InstallerStatus UpdateUninstallData::Execute() {
  if (idle_) return InstallerStatus();
  ConflictManager& manager = GetConflictManager();
  const uint32_t pass = static_cast<uint32_t>(GetInstallerState().GetPass());
  const ByteString path = FullPath();
  const ByteString readPath = manager.GetPreviousDiskPath(pass, path);
  const ByteString writePath = manager.GetDiskPath(pass, path);

  ConflictManager::Collections collections;
  manager.CollectObjects(collections);
  InstallerStatus result;
  {
    UninstallXMLUpdater updater(collections);
    result = updater.Update(readPath, writePath);
  }
  if (!result.IsFatal()) {
    // A shortcut that cannot be made after the commit drops its line here too.
    RememberUninstallDocument(path);
    return result;
  }
  // The old document must survive: the pass gives its version up, so the
  // commit leaves the old one where it is instead of an empty placeholder.
  (void)manager.WithdrawCreation(pass, path);
  result.DowngradeToWarning();
  return result;
}
