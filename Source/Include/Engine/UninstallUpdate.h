// The update of an existing Uninstall.xml: an install into a place that
// already has uninstall data (the product data defines
// BaseUninstallRegistryKey) rewrites the document so that it also covers
// this install.
//
// UninstallXMLUpdater copies the old document element by element into a
// buffer: entries of files and folders this install deletes are dropped
// with their content, entries of objects it creates stay as they were (the
// paths compared in Windows form, ignoring case), the root's `product`
// attribute takes the current product name, and the created objects that
// had no entry yet are appended just before the root's end tag. Comments
// and processing instructions are not copied; copied attribute values are
// escaped again and an empty element becomes an empty-element tag.
//
// The new document is written only once the old one parsed whole. When the
// old document cannot be read or parsed, or the new one cannot be written,
// the old one stays in place and the operation reports a warning: the
// install goes on, and the pass withdraws its version of the document, so
// that its placeholder never replaces the old one at the commit.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/ConflictManager.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerFile.h"
#include "Engine/UninstallData.h"
#include "Engine/XMLParser.h"

class UninstallXMLUpdater : public XMLParser {
 public:
  /// The created files and folders (installed, not replaced) and the deleted
  /// ones of the collections.
  explicit UninstallXMLUpdater(const ConflictManager::Collections& objects);

  /// Parses the old document at readPath into the buffer; when that went
  /// below level 3, creates (truncates) writePath and writes the buffer into
  /// it. The worst status of the parse, the create and the close.
  InstallerStatus Update(const ByteString& readPath, const ByteString& writePath);

 protected:
  InstallerStatus BeginDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* bytes, int length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;

 private:
  static constexpr uint32_t kNoSkip = 0xFFFFFFFFu;

  /// Writes the text that ends a start tag still open; nothing otherwise.
  InstallerStatus ClosePendingTag(const char* text);

  LineWriter writer_;  // opened only after the parse: until then every byte stays buffered
  uint32_t depth_ = 0;  // elements open in the old document
  uint32_t skipDepth_ = kNoSkip;  // depth of the element being dropped
  bool tagPending_ = false;  // a start tag was written without its ">"
  UninstallObjects createdFiles_;  // those not met in the old document are appended
  UninstallObjects createdFolders_;
  ConflictManager::PathSet deletedFiles_;
  ConflictManager::PathSet deletedFolders_;
};

/// `update_uninstall_data`: rewrites the Uninstall.xml at its path below the
/// current target path when the pass finds one there; otherwise it does
/// nothing.
class UpdateUninstallData : public UninstallDocumentOperation {
 public:
  /// The import of an older installer's uninstall log (ImportOldUninstallLog),
  /// which runs before the operation is created and may make the first
  /// Uninstall.xml. A result of level 3 or more is the creation's result, and
  /// nothing is created.
  using ImportStep = InstallerStatus (*)();

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  /// Replaces the import step (tests; null: no import); the previous one is
  /// returned.
  static ImportStep SetImportStep(ImportStep step);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

  bool IsIdle() const { return idle_; }

 private:
  bool idle_ = false;  // the conflict check found no document to update
};
