// install_directx, register_file_association, windows_firewall_add_app and
// the Games Explorer elements.
#include "Engine/WindowsIntegration.h"

#include <cstdio>
#include <cstdlib>

#include "Engine/Conditions.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/FolderOperations.h"
#include "Engine/SymbolTable.h"
#include "OperationAttributes.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"

namespace {

// Turns script elements into Windows integration work: DirectX setup, file associations, firewall
// entries and Games Explorer tasks. Each Create fills its operation from a table of attributes,
// mostly storing the expanded text, and the Validate methods reject unusable values. On Windows,
// the association and firewall operations queue the line that undoes them in Preflight, and the
// association itself is made in Postflight through the controller services. The Games Explorer
// elements share one id in the installer state: the registration element stores it while its
// attributes are read, and a task takes it from there in its constructor, so the registration
// belongs ahead of the tasks.
bool IsNonZero(const char* value) { return IsNonZeroDecimal(ExpandedAttribute(value).c_str()); }

// The joined text is itself the format, so the caller's part needs exactly one %s, which takes the
// rejected value.
InstallerStatus AssociationError(const char* format, const ByteString& text) {
  return InstallerStatus::Error(FormatLocalized(
      (ByteString(format) + " {ContactTechSupport} (RegisterFileAssociation::Validate)").c_str(), text.c_str()));
}

bool HasAnyOf(const ByteString& text, const char* characters) {
  return text.find_first_of(characters) != ByteString::npos;
}

// Control characters and blanks never belong in a key name.
bool HasControlOrBlank(const ByteString& text) {
  // The unsigned type matters: where char is signed, a UTF-8 byte such as 0xE9 would read as -23
  // and pass for a control character.
  for (unsigned char c : text)
    if (c <= ' ' || c == 0x7F) return true;
  return false;
}

// The branches of HKEY_CLASSES_ROOT that are not file types: an association
// written there would rewire every object of that kind.
bool IsReservedFileType(const ByteString& type) {
  // Compared without case, as registry key names are. Whole names count: "folder" is refused,
  // "FolderView" is not.
  static const char* const kReserved[] = {"*",      "AllFilesystemObjects", "AppID",   "Applications",
                                          "CLSID",  "Directory",            "Drive",   "Folder",
                                          "Interface", "SystemFileAssociations", "TypeLib", "Unknown"};
  for (const char* reserved : kReserved)
    if (Tessaril::String::EqualsNoCase(type.c_str(), reserved)) return true;
  return false;
}

}  // namespace

// The first bad value decides the message, in the order extension, file type, executable, icon
// index. An executable such as "bin\" fails because no file name follows its last separator.
InstallerStatus ValidateFileAssociation(const ByteString& extension, const ByteString& fileType,
                                        const ByteString& executable, const ByteString& iconIndex) {
  // A dot and a name: "" or "." would write HKEY_CLASSES_ROOT's own default
  // value, a separator another key's.
  if (extension.size() < 2 || extension[0] != '.' || HasAnyOf(extension, "\\/\"") || HasControlOrBlank(extension))
    return AssociationError("File extension \"%s\" is not valid.", extension);
  // A leading dot is refused because keys of that form under HKEY_CLASSES_ROOT stand for
  // extensions, not file types.
  if (fileType.empty() || fileType[0] == '.' || HasAnyOf(fileType, "\\/\"") || HasControlOrBlank(fileType) ||
      IsReservedFileType(fileType))
    return AssociationError("File type \"%s\" is not valid.", fileType);
  // A file, whose name goes between double quotes in the open command.
  if (*Tessaril::String::FindFileName(executable.c_str()) == 0 || HasAnyOf(executable, "\""))
    return AssociationError("Executable \"%s\" is not valid.", executable);
  // A minus sign is skipped when something follows it: "-101", the Windows form for a resource id,
  // passes, while "-" alone is tested as a digit and fails. An empty index passes too; Postflight
  // puts "0" in its place.
  size_t digit = iconIndex.size() > 1 && iconIndex[0] == '-' ? 1 : 0;
  for (; digit < iconIndex.size(); ++digit)
    if (iconIndex[digit] < '0' || iconIndex[digit] > '9') return AssociationError("Icon index \"%s\" is not valid.", iconIndex);
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// InstallDirectX

InstallerStatus InstallDirectX::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<InstallDirectX> table({
      {"minimum_version",
       [](InstallDirectX& op, const char* value) {
         op.SetMinimumVersion(value);
         return InstallerStatus();
       }},
      {"version_string", &StoreExpanded<InstallDirectX, InstallDirectX, &InstallDirectX::versionText_>},
      {"using_cd_title", &StoreExpanded<InstallDirectX, InstallDirectX, &InstallDirectX::discTitle_>},
      {"cd_file", &StoreExpanded<InstallDirectX, InstallDirectX, &InstallDirectX::discCheckFile_>},
      {"cd_name", &StoreExpanded<InstallDirectX, InstallDirectX, &InstallDirectX::discName_>},
  });
  return CreateFromAttributes(table, std::unique_ptr<InstallDirectX>(new InstallDirectX()), out, attributes);
}

void InstallDirectX::SetMinimumVersion(const char* value) {
  // Both numbers are read as hexadecimal, so "9,0c" gives 9 and 12, and "10,0" gives 16 and 0.
  // Text that does not parse leaves the zeros, and Validate refuses a major version of 0.
  unsigned major = 0, minor = 0;
  (void)std::sscanf(ExpandedAttribute(value).c_str(), "%x,%x", &major, &minor);
  major_ = major;
  minor_ = minor;
}

// Finds a source for the DirectX setup first and prompts for the installation afterwards. The
// prompt already happens in this phase, not in a later one.
InstallerStatus InstallDirectX::Validate() {
  if (major_ == 0)
    return InstallerStatus::Error(
        FormatLocalized("No minimum version specified. {ContactTechSupport} (InstallDirectX::Validate)"));
  const ByteString folder = FormatString("%sDirectX\\", GetBootstrapPath());
  bool reachable = Tessaril::File::IsDirectory(folder.c_str());
  // A disc is considered when the folder beside the bootstrapper is missing and the script gave
  // both a check file and a disc name. The search runs first; the request for the disc follows if
  // the search comes back empty.
  if (!reachable && !discCheckFile_.empty() && !discName_.empty()) {
    reachable = !InstallerFindDisc(discTitle_.c_str(), discCheckFile_.c_str()).empty() ||
                !InstallerRequestDisc(discTitle_.c_str(), discCheckFile_.c_str(), discName_.c_str()).empty();
  }
  if (!reachable) {
    const ByteString install = FormatLocalized("{Install}");
    const ByteString cancel = FormatLocalized("{Cancel}");
    const int32_t pressed =
        ReportStatus(InstallerStatus::Warning(FormatLocalized("{Folder%sNotFound}", "DirectX")),
                     FormatLocalized("{ConflictWarning}").c_str(), install.c_str(), cancel.c_str());
    // Button 1 is the first one, Install, and means going on without DirectX. Any other answer
    // stops the installation.
    if (pressed != 1) return InstallerStatus::Stopped(ByteString());
    // The notice is kept in saved_ while an empty status is returned, so the missing folder does
    // not make Validate fail after the user chose to go on.
    saved_ = InstallerStatus::Notice(FormatLocalized("{ErrorInstallingDirectX} {Folder%sNotFound}", "DirectX"));
    return InstallerStatus();
  }
  bool restart = false;
  InstallerStatus status = GetControllerServices().PromptInstallDirectX(major_, minor_, versionText_, restart);
  // Handled apart from the status, so a restart asked for by the setup is noted even if the prompt
  // also returned an error.
  if (restart) {
    GetConditions().Set("PromptForRestart", true);
    GetConditions().Set("RestartRequired", true);
  }
  return status;
}

// ---------------------------------------------------------------------------
// RegisterFileAssociation

InstallerStatus RegisterFileAssociation::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<RegisterFileAssociation> table({
      {"extension", &StoreExpanded<RegisterFileAssociation, RegisterFileAssociation, &RegisterFileAssociation::extension_>},
      {"file_type", &StoreExpanded<RegisterFileAssociation, RegisterFileAssociation, &RegisterFileAssociation::fileType_>},
      {"executable", &StoreExpanded<RegisterFileAssociation, RegisterFileAssociation, &RegisterFileAssociation::executable_>},
      {"icon_index", &StoreExpanded<RegisterFileAssociation, RegisterFileAssociation, &RegisterFileAssociation::iconIndex_>},
  });
  return CreateFromAttributes(table, std::unique_ptr<RegisterFileAssociation>(new RegisterFileAssociation()), out,
                              attributes);
}

InstallerStatus RegisterFileAssociation::Validate() {
  return ValidateFileAssociation(extension_, fileType_, executable_, iconIndex_);
}

// Queues the file name alone, without its folder: "bin\game.exe" is listed as "game.exe". The
// values are escaped because they land inside quoted XML attributes, where a quote or an ampersand
// would break the document.
InstallerStatus RegisterFileAssociation::Preflight() {
#if TESSARIL_OS_WIN32
  // Queued before the executing phase writes Uninstall.xml.
  GetInstallerState().GetUninstallLines().push_back(FormatString(
      "<remove_file_association extension=\"%s\" file_type=\"%s\" executable=\"%s\" />", EscapeXml(extension_).c_str(),
      EscapeXml(fileType_).c_str(), EscapeXml(Tessaril::String::FindFileName(executable_.c_str())).c_str()));
#endif
  return InstallerStatus();
}

InstallerStatus RegisterFileAssociation::Postflight() {
#if TESSARIL_OS_WIN32
  FileAssociation association;
  association.extension = extension_;
  association.fileType = fileType_;
  // The two parts are joined as they stand, so the target path has to end in a separator:
  // "C:\Game\" and "bin\game.exe" give "C:\Game\bin\game.exe".
  association.executablePath = GetInstallerState().GetPath(InstallerState::kTargetPath) + executable_;
  association.executableName = Tessaril::String::FindFileName(association.executablePath.c_str());
  association.iconIndex = iconIndex_.empty() ? ByteString("0") : iconIndex_;
  // A failed registration is reported as a warning, since the files are in place by then and
  // remain usable without the association.
  if (!GetControllerServices().RegisterFileAssociation(association))
    return InstallerStatus::Warning(
        FormatLocalized("{CouldntCreateRegistryKey%s%s} (RegisterFileAssociation::Postflight)",
                        ("HKEY_CLASSES_ROOT\\" + extension_).c_str(), fileType_.c_str()));
#endif
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// WindowsFirewallAddApp

InstallerStatus WindowsFirewallAddApp::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<WindowsFirewallAddApp> table({
      {"display_name", &StoreExpanded<WindowsFirewallAddApp, WindowsFirewallAddApp, &WindowsFirewallAddApp::displayName_>},
      {"executable", &StoreExpanded<WindowsFirewallAddApp, WindowsFirewallAddApp, &WindowsFirewallAddApp::executable_>},
  });
  return CreateFromAttributes(table, std::unique_ptr<WindowsFirewallAddApp>(new WindowsFirewallAddApp()), out,
                              attributes);
}

// Both values are required, and the executable is tested first, so an element lacking both reports
// the executable.
InstallerStatus WindowsFirewallAddApp::Validate() {
  if (executable_.empty())
    return InstallerStatus::Error(
        FormatLocalized("Executable left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
  if (displayName_.empty())
    return InstallerStatus::Error(
        FormatLocalized("Display name left unspecified. {ContactTechSupport} (WindowsFirewallAddApp::Validate)"));
  return InstallerStatus();
}

InstallerStatus WindowsFirewallAddApp::Preflight() {
#if TESSARIL_OS_WIN32
  char path[260];
  // The path starts from the install folder, not from the target path that the file association
  // uses. When the join fails, the buffer is emptied so that the formatting below reads a
  // terminated string.
  if (!Tessaril::String::JoinPath(path, sizeof(path),
                                  GetInstallerState().GetPath(InstallerState::kInstallFolder).c_str(),
                                  executable_.c_str()))
    path[0] = 0;
  GetInstallerState().GetUninstallLines().push_back(
      FormatString("<windows_firewall_remove_app executable=\"%s\" />", EscapeXml(path).c_str()));
#endif
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// Games Explorer

InstallerStatus RegisterInGamesExplorer::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  static const AttributeParser<RegisterInGamesExplorer> table({
      {"guid",
       [](RegisterInGamesExplorer&, const char* value) {
         // Stored in the installer state instead of the operation, because the task elements are
         // separate operations and have no other link to this one.
         GetInstallerState().gamesExplorerId = ExpandedAttribute(value);
         return InstallerStatus();
       }},
      {"executable", &StoreExpanded<RegisterInGamesExplorer, RegisterInGamesExplorer, &RegisterInGamesExplorer::executable_>},
  });
  return CreateFromAttributes(table, std::unique_ptr<RegisterInGamesExplorer>(new RegisterInGamesExplorer()), out,
                              attributes);
}

// CreateFromAttributes receives a finished task, so the id is taken up before the task's own
// attributes are read.
GamesExplorerTask::GamesExplorerTask() : gamesExplorerId_(GetInstallerState().gamesExplorerId) {}

// Games Explorer arrived with Windows Vista; on older systems the task falls back to the default
// phase.
InstallerStatus GamesExplorerTask::Postflight() { return GetControllerServices().IsWindowsVistaOrLater() ? PrepareTask() : DefaultPhase(); }

InstallerStatus GamesExplorerPlayTask::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // The second template argument names the class that declares the member. name_ and file_ come
  // from GamesExplorerTask, and a pointer to an inherited member has the base class's type even
  // when written through the derived class.
  static const AttributeParser<GamesExplorerPlayTask> table({
      {"name", &StoreExpanded<GamesExplorerPlayTask, GamesExplorerTask, &GamesExplorerPlayTask::name_>},
      {"file", &StoreExpanded<GamesExplorerPlayTask, GamesExplorerTask, &GamesExplorerPlayTask::file_>},
      {"args", &StoreExpanded<GamesExplorerPlayTask, GamesExplorerPlayTask, &GamesExplorerPlayTask::arguments_>},
      {"working_dir", &StoreExpanded<GamesExplorerPlayTask, GamesExplorerPlayTask, &GamesExplorerPlayTask::workingFolder_>},
      {"all_users",
       [](GamesExplorerPlayTask& op, const char* value) {
         // The value is expanded before the test, so a symbol can decide it: one that expands to
         // "0" leaves the task to the current user, "1" gives it to all users.
         op.allUsers_ = IsNonZero(value);
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<GamesExplorerPlayTask>(new GamesExplorerPlayTask()), out,
                              attributes);
}

InstallerStatus GamesExplorerSupportTask::Create(std::unique_ptr<FileOperation>& out, const char** attributes) {
  // A support task takes neither arguments nor a working folder; the attributes it shares with the
  // play task are handled the same way.
  static const AttributeParser<GamesExplorerSupportTask> table({
      {"name", &StoreExpanded<GamesExplorerSupportTask, GamesExplorerTask, &GamesExplorerSupportTask::name_>},
      {"file", &StoreExpanded<GamesExplorerSupportTask, GamesExplorerTask, &GamesExplorerSupportTask::file_>},
      {"all_users",
       [](GamesExplorerSupportTask& op, const char* value) {
         op.allUsers_ = IsNonZero(value);
         return InstallerStatus();
       }},
  });
  return CreateFromAttributes(table, std::unique_ptr<GamesExplorerSupportTask>(new GamesExplorerSupportTask()), out,
                              attributes);
}
