// The install-script parser's element tables and its load entry points.
#include "Engine/FileListParser.h"

#include "Engine/ArchiveOperations.h"
#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/Repack.h"
#include "Engine/RepackTargets.h"
#include "Engine/FolderOperations.h"
#include "Engine/InstallStructure.h"
#include "Engine/MessageOperations.h"
#include "Engine/RegistryOperations.h"
#include "Engine/ShortcutOperations.h"
#include "Engine/WindowsIntegration.h"
#include "Engine/SymbolTable.h"
#include "Engine/UninstallData.h"
#include "Engine/UninstallUpdate.h"

namespace {

using ElementTable = AttributeParser<FileListParser, const char**>;

}  // namespace

// A parser is made for one load: StartElement and EndElement turn the script's tags into
// operations, which are added to the caller's list in the order they are made. The list is not
// owned here and must outlive the parser.
FileListParser::FileListParser(FileOperationList& operations) : operations_(operations) {}

// The result comes in two parts: the status tells how the parse went, and operations receives what
// it made. The list is not emptied first, and nothing here takes back operations added before an
// error, so on failure it may hold the beginning of a script.
InstallerStatus FileListParser::LoadFromFile(const ByteString& path, FileOperationList& operations) {
  // The symbol table is shared beyond this parser, so it goes back to its loaded state before the
  // parse. Without this, symbols left by an earlier script could change how this one is read.
  GetSymbols().ResetToLoaded();
  FileListParser parser(operations);
  return parser.LoadXMLFromFile(path);
}

// Works as LoadFromFile does, symbol reset included, but finds the script by name in an archive.
// The handle is only passed on: this function does not close it.
InstallerStatus FileListParser::LoadFromArchive(HZArchive archive, const ByteString& name,
                                                FileOperationList& operations) {
  GetSymbols().ResetToLoaded();
  FileListParser parser(operations);
  return parser.LoadXMLFromArchive(archive, name);
}

InstallerStatus FileListParser::BeginDocument() { return InstallerStatus(); }
// Text between tags is dropped without an error, so line breaks and indentation in a script do no
// harm, and an element's data has to come from its attributes.
InstallerStatus FileListParser::CharacterData(const char*, int) { return InstallerStatus(); }
InstallerStatus FileListParser::EndDocument() { return InstallerStatus(); }
// The handler of a tag that is accepted but makes no operation. It ignores its argument, so it
// serves start tags with attributes and end tags with null alike.
InstallerStatus FileListParser::Nothing(const char**) { return InstallerStatus(); }

// The operation rows join these tables as their classes are built.
InstallerStatus FileListParser::StartElement(const char* name, const char** attributes) {
  // The table is built once and shared by later parsers, so the parser is handed over with each
  // Parse call and no row may hold the state of one load. Some rows make a single operation,
  // install is given two operation types, the rows of if and dataset lead to ComparisonParser and
  // DatasetParser, and rows such as replace do their work while the script is still being read.
  static const ElementTable starts({
      {"repack", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<Repack>>},
      {"if", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::BeginIf>},
      {"then", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::Then>},
      {"else", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::ToggleElse>},
      {"install", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateInstallOps<BeginInstall, OpenPass>>},
      {"multipass_install", &CreateRow<BeginInstall>},
      {"pass", &CreateRow<OpenPass>},
      {"base", &CreateRow<OpenBasePath>},
      {"target", &CreateRow<OpenTargetPath>},
      {"source", &CreateRow<OpenSourcePath>},
      {"nonfatal", &CreateRow<BeginNonfatal>},
      {"create_folder", &CreateRow<CreateFolder>},
      {"delete", &CreateRow<DeleteFile>},
      {"create_uninstall_data", &CreateRow<CreateUninstallData>},
      {"dataset", ElementHandler<FileListParser, DatasetParser, &DatasetParser::BeginDataset>},
      {"preallocate", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"archive", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<OpenArchive>>},
      {"disc", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<RequestCD>>},
      {"repack_into", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<OpenRepackTarget>>},
      {"flunk", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<Flunk>>},
      {"warn", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<Warn>>},
      {"log", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<Installer::Log>>},
      {"progress", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<ProgressMessage>>},
      {"must_exist", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<MustExist>>},
      {"pad_install_size", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<PadInstallSize>>},
      {"launch_on_shutdown",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<LaunchOnShutdown>>},
      {"registry_key", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CreateRegistryKey>>},
      {"remove_registry_key",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<RemoveRegistryKey>>},
      // The shell and Windows integration elements.
      {"create_shortcut", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CreateShortcut>>},
      {"add_remove_programs",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CreateAddRemoveProgramsEntry>>},
      {"update_add_remove_programs_version",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<UpdateAddRemoveProgramsVersion>>},
      {"install_directx", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<InstallDirectX>>},
      {"register_file_association",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<RegisterFileAssociation>>},
      {"windows_firewall_add_app",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<WindowsFirewallAddApp>>},
      {"register_games_explorer",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<RegisterInGamesExplorer>>},
      {"play_task", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<GamesExplorerPlayTask>>},
      {"support_task",
       ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<GamesExplorerSupportTask>>},
      // Parse-time elements and the uninstall data update.
      {"replace", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateSymbol>},
      {"patch_archive", ElementHandler<FileListParser, FileListParser, &FileListParser::PatchArchive>},
      {"reuse_archive", ElementHandler<FileListParser, FileListParser, &FileListParser::ReuseArchive>},
      {"copy", ElementHandler<FileListParser, FileListParser, &FileListParser::SynthesizeCopyOp>},
      {"extract", ElementHandler<FileListParser, FileListParser, &FileListParser::SynthesizeCopyOp>},
      {"move", ElementHandler<FileListParser, FileListParser, &FileListParser::SynthesizeMoveOp>},
      {"update_uninstall_data", &CreateRow<UpdateUninstallData>},
  });
  return starts.Parse(*this, name, attributes);
}

// Closing tags matter for elements that enclose others. The operation list is flat, so a range is
// marked by its two ends: an archive element around a delete gives OpenArchive, DeleteFile,
// CloseArchive, in that order. An element that opens something in the start table therefore needs
// its closing operation here, while one that is complete at its start tag gets a Nothing row.
InstallerStatus FileListParser::EndElement(const char* name) {
  // The then and else rows name the same handlers as in the start table, so ToggleElse is called
  // on entering an else and again on leaving it; removing one of the two rows would break the
  // pair. The end of install has a handler of its own that is given five operation types, whereas
  // multipass_install ends with a FinishInstall row alone.
  static const ElementTable ends({
      {"repack", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"if", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::EndIf>},
      {"then", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::Then>},
      {"else", ElementHandler<FileListParser, ComparisonParser, &ComparisonParser::ToggleElse>},
      {"install", ElementHandler<FileListParser, FileListParser,
                                 &FileListParser::EndInstall<OpenTargetPath, CreateUninstallData, UpdateUninstallData,
                                                             CloseTargetPath, FinishInstall>>},
      {"multipass_install", &CreateRow<FinishInstall>},
      {"pass", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"base", &CreateRow<CloseBasePath>},
      {"target", &CreateRow<CloseTargetPath>},
      {"source", &CreateRow<CloseSourcePath>},
      {"nonfatal", &CreateRow<EndNonfatal>},
      {"create_folder", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"delete", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"create_uninstall_data", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"dataset", ElementHandler<FileListParser, DatasetParser, &DatasetParser::EndDataset>},
      {"preallocate", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"uninstall_entire_folder", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"create_streaming_manifest", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"archive", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CloseArchive>>},
      {"disc", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CloseCD>>},
      {"repack_into", ElementHandler<FileListParser, FileListParser, &FileListParser::CreateOp<CloseRepackTarget>>},
      {"flunk", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"warn", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"log", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"progress", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"must_exist", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"pad_install_size", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"launch_on_shutdown", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"registry_key", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"remove_registry_key", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      // The shell and Windows integration elements.
      {"create_shortcut", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"add_remove_programs", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"update_add_remove_programs_version", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"install_directx", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"register_file_association", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"windows_firewall_add_app", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"register_games_explorer", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"play_task", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"support_task", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      // Parse-time elements and the uninstall data update.
      {"replace", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"patch_archive", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"reuse_archive", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"copy", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"extract", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"move", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
      {"update_uninstall_data", ElementHandler<FileListParser, FileListParser, &FileListParser::Nothing>},
  });
  // A closing tag has no attributes, so null is passed on; a handler or factory used in this table
  // must not count on having any.
  return ends.Parse(*this, name, nullptr);
}

// The factory gives back two things, an operation and a status, and both count. With an operation,
// it is queued and the status returned as it is, so a warning about an attribute does not lose the
// operation. Without one, the status has to explain why, or it is replaced by an error.
InstallerStatus FileListParser::CreateOp(FileOperationFactory factory, const char** attributes) {
  // Inside a block being skipped the factory is not even called, so attributes there are not
  // checked and cannot fail the load. The test applies to closing operations as well: an archive
  // element inside such a block adds neither its opening nor its closing operation, and the list
  // stays balanced.
  if (IsSkippingBlock()) return InstallerStatus();
  std::unique_ptr<FileOperation> operation;
  InstallerStatus status = factory(operation, attributes);
  if (operation) {
    // The line must be set before the move below, which leaves operation empty. It is the parser's
    // current line, so it has to be taken now, while the element is being handled.
    operation->SetScriptLine(GetCurrentLine());
    operations_.Add(std::move(operation));
    return status;
  }
  if (status.level < InstallerStatus::kWarning)
    status.Assign(InstallerStatus::Error(FormatLocalized(
        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)", GetCurrentLine())));
  return status;
}

// The condition is looked up at each call and not remembered, so the answer follows the conditions
// as they stand at that moment.
bool FileListParser::WritesUninstallData() { return GetConditions().IsSet("Win32"); }

// Only the presence of the product value counts: its content is not looked at here, so a key that
// is defined but unusable still gives true.
bool FileListParser::UpdatesUninstallData() { return GetInstallerProductData().IsDefined("BaseUninstallRegistryKey"); }
