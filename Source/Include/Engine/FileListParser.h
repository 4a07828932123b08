// The install-script parser: InstallerFileList.xml becomes the operation
// list that the phases run. Each start and end tag is looked up in an element
// table; most rows create one operation through its class's factory and
// append it (CreateOp), if/then/else and dataset steer the skipping. A row
// comes with its operation class: an element whose class is not built is
// refused like any unknown element, and its content is still parsed.
#pragma once

#include <initializer_list>
#include <memory>
#include <utility>

#include "Engine/ConditionalBlocks.h"
#include "Engine/FileOperation.h"
#include "Engine/XMLParser.h"

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser {
 public:
  explicit FileListParser(FileOperationList& operations);

  /// Drops the overrides of an earlier parse (Symbols::ResetToLoaded), then
  /// parses the script into the list; the parse's worst status.
  static InstallerStatus LoadFromFile(const ByteString& path, FileOperationList& operations);
  static InstallerStatus LoadFromArchive(HZArchive archive, const ByteString& name, FileOperationList& operations);

 protected:
  InstallerStatus BeginDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* bytes, int length) override;
  bool ReadsCharacterData() const override { return false; }
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;

  /// Nothing while a block is skipped; else the factory's operation is
  /// appended whatever its status. A factory that creates nothing and
  /// reports nothing worse than a notice gives "Unknown XML parse error".
  InstallerStatus CreateOp(FileOperationFactory factory, const char** attributes);
  template <class T>
  InstallerStatus CreateOp(const char** attributes) {
    return CreateOp(&T::Create, attributes);
  }

  /// The start of `install`: its install and its first pass, both with the
  /// element's attributes (so `install` takes none).
  template <class BeginInstallOp, class OpenPassOp>
  InstallerStatus CreateInstallOps(const char** attributes) {
    InstallerStatus status = CreateOp<BeginInstallOp>(attributes);
    status.Merge(CreateOp<OpenPassOp>(attributes));
    return status;
  }

  /// The end of `install`: on Windows the uninstall data is written into the
  /// uninstall folder (updated when the product keeps its uninstall data
  /// under BaseUninstallRegistryKey); then the install finishes.
  template <class OpenTargetPathOp, class CreateUninstallDataOp, class UpdateUninstallDataOp,
            class CloseTargetPathOp, class FinishInstallOp>
  InstallerStatus EndInstall(const char**) {
    InstallerStatus status;
    if (WritesUninstallData()) {
      static const char* const kUninstallTarget[] = {"location", "uninstall", nullptr};
      static const char* const kUninstallFile[] = {"path", "Uninstall.xml", nullptr};
      status.Merge(CreateOp<OpenTargetPathOp>(const_cast<const char**>(kUninstallTarget)));
      if (UpdatesUninstallData())
        status.Merge(CreateOp<UpdateUninstallDataOp>(const_cast<const char**>(kUninstallFile)));
      else
        status.Merge(CreateOp<CreateUninstallDataOp>(const_cast<const char**>(kUninstallFile)));
      status.Merge(CreateOp<CloseTargetPathOp>(nullptr));
    }
    status.Merge(CreateOp<FinishInstallOp>(nullptr));
    return status;
  }

 private:
  InstallerStatus Nothing(const char** attributes);
  /// The row of an element that creates one operation of class T.
  template <class T>
  static InstallerStatus CreateRow(FileListParser& parser, const char** attributes) {
    return parser.CreateOp<T>(attributes);
  }
  // Elements that act while the script is parsed (ParseTimeElements.cpp):
  // each does nothing inside a skipped block.
  /// `replace`: a runtime value of a symbol for the rest of the parse.
  InstallerStatus CreateSymbol(const char** attributes);
  /// `patch_archive`: opens an archive beside the installer and enters its
  /// patch list; an archive that cannot be opened is passed over.
  InstallerStatus PatchArchive(const char** attributes);
  /// `reuse_archive`: opens an archive of the earlier installation (or a
  /// view, "archive#view", of one already open) whose files may be reused.
  InstallerStatus ReuseArchive(const char** attributes);
  /// The deprecated `copy` and `extract`: a file repack target around one
  /// repack, with a deprecation warning.
  InstallerStatus SynthesizeCopyOp(const char** attributes);
  /// The deprecated `move`: the source's deletion and its copy.
  InstallerStatus SynthesizeMoveOp(const char** attributes);
  /// Creates an operation from (name, value) pairs, leaving out the pairs
  /// whose value is empty.
  InstallerStatus CreateOpFromPairs(FileOperationFactory factory,
                                    std::initializer_list<std::pair<const char*, ByteString>> pairs);
  bool IsSkippingBlock() const { return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping(); }

  /// The condition "Win32" is set.
  static bool WritesUninstallData();
  /// The product data defines BaseUninstallRegistryKey.
  static bool UpdatesUninstallData();

  FileOperationList& operations_;  // receives the operations; not owned
};
