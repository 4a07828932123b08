// The install-script parser's element tables and its load entry points.
#include "Engine/FileListParser.h"

#include "Engine/ArchiveOperations.h"
#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/Repack.h"
#include "Engine/RepackTargets.h"
#include "Engine/SymbolTable.h"

namespace {

using ElementTable = AttributeParser<FileListParser, const char**>;

}  // namespace

FileListParser::FileListParser(FileOperationList& operations) : operations_(operations) {}

InstallerStatus FileListParser::LoadFromFile(const ByteString& path, FileOperationList& operations) {
  GetSymbols().ResetToLoaded();
  FileListParser parser(operations);
  return parser.LoadXMLFromFile(path);
}

InstallerStatus FileListParser::LoadFromArchive(HZArchive archive, const ByteString& name,
                                                FileOperationList& operations) {
  GetSymbols().ResetToLoaded();
  FileListParser parser(operations);
  return parser.LoadXMLFromArchive(archive, name);
}

InstallerStatus FileListParser::BeginDocument() { return InstallerStatus(); }
InstallerStatus FileListParser::CharacterData(const char*, int) { return InstallerStatus(); }
InstallerStatus FileListParser::EndDocument() { return InstallerStatus(); }
InstallerStatus FileListParser::Nothing(const char**) { return InstallerStatus(); }

// The operation rows join these tables as their classes are built.
InstallerStatus FileListParser::StartElement(const char* name, const char** attributes) {
  static const ElementTable starts({
      {"repack", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<Repack>>},
      {"if", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::BeginIf>},
      {"then", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::Then>},
      {"else", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::ToggleElse>},
      {"dataset", ElementHandler<FileListParser, DatasetParser, &DatasetParser::BeginDataset>},
      {"preallocate", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"archive", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<OpenArchive>>},
      {"disc", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<RequestCD>>},
      {"repack_into", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<OpenRepackTarget>>},
  });
  return starts.Parse(*this, name, attributes);
}

InstallerStatus FileListParser::EndElement(const char* name) {
  static const ElementTable ends({
      {"repack", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"if", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::EndIf>},
      {"then", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::Then>},
      {"else", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::ToggleElse>},
      {"dataset", ElementHandler<FileListParser, DatasetParser, &DatasetParser::EndDataset>},
      {"preallocate", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"uninstall_entire_folder", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"create_streaming_manifest", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"archive", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CloseArchive>>},
      {"disc", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CloseCD>>},
      {"repack_into", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CloseRepackTarget>>},
  });
  return ends.Parse(*this, name, nullptr);
}

InstallerStatus FileListParser::CreateOp(FileOperationFactory factory, const char** attributes) {
  if (ComparisonParser::IsSkipping() || DatasetParser::IsSkipping()) return InstallerStatus();
  std::unique_ptr<FileOperation> operation;
  InstallerStatus status = factory(operation, attributes);
  if (operation) {
    operations_.Add(std::move(operation));
    return status;
  }
  if (status.level < InstallerStatus::kWarning)
    status.Assign(InstallerStatus::Error(FormatLocalized(
        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", GetCurrentLine())));
  return status;
}

bool FileListParser::WritesUninstallData() { return GetConditions().IsSet("Win32"); }

bool FileListParser::UpdatesUninstallData() { return GetInstallerProductData().IsDefined("BaseUninstallRegistryKey"); }
