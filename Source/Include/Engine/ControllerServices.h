// The services of the application controller and of the platform shell that
// the engine calls. The engine declares them and never defines them: the
// controller and the Windows shell (or the macOS layer) supply the bodies,
// and until they exist the headless controller does (Source/Headless/).
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/InstallerStatus.h"

class Font;
class Image;

/// A list of statuses shown together.
using StatusList = std::vector<InstallerStatus, Tessaril::Memory::AllocSTL<InstallerStatus>>;

// ---------------------------------------------------------------------------
// Controller

/// The bootstrap folder (the `path` option, else the program's folder),
/// ending in a separator.
const char* GetBootstrapPath();
/// The running program's folder, ending in a separator.
ByteString GetModulePath();
/// Which user-interface data the controller reads first: 0 the preload
/// data, anything else the main data.
int32_t GetDataOpenMode();
/// A new instance of the picture, decoded by the page runtime's decoder for
/// the name's extension; null when it cannot be loaded.
Image* DecodePageImage(const ByteString& name);
/// The font of the file, loaded by the page runtime; null when it cannot be.
Font* LoadPageFont(const ByteString& path);
/// Posts a progress value (0 to 1) and a text to the user interface.
void PostProgressValue(float value, int32_t unused, const char* text);
/// Posts a status text to the user interface: the format (a localisation
/// key with one "%s", shown with the text) or, when the format is empty, the
/// text itself.
void PostProgressStatus(const char* text, const char* format, bool flag);
/// Whether the running system is at least the product's supported
/// ("{WinNT_SupportedOS}") or recommended ("{WinNT_RecommendedOS}") version.
bool IsSupportedOS();
bool IsRecommendedOS();
/// The install folder the user chose (UTF-8); the install log's folder.
ByteString GetProductInstallFolder();
/// True once the user or a parent process cancelled the install. Read by
/// worker jobs on any thread: the body keeps the flag atomic.
bool IsCancelRequested();
/// Sets the cancel request (unless the install is committing).
void RequestCancel();
/// On the thread running the phase: pumps the job controller and drains the
/// installer state's status queue, keeping the worst status; a cancel adds a
/// stopped status, and a kept status above level 2 cancels the jobs and is
/// returned. Returns when no work remains, or with returnAtLowMark as soon as
/// the queues are below their low mark.
InstallerStatus WaitForJobs(bool returnAtLowMark);
/// Cancels every pool, waits until no dispatched job is unfinished and
/// discards every queued status.
void WaitForJobsAndClearStatusQueue();
/// Plays an interface sound of the installer data ("Audio\DiscSwap.wav")
/// at a volume of 0 to 100; playGlobal keeps it audible without the focus.
void InstallerPlaySound(const char* name, bool playGlobal = false, int32_t volume = 40);
/// Shows one status in the status dialog with the title and the two buttons
/// (second null: one); 1 when the first button was pressed.
int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                     const char* secondButton, bool flag);

// ---------------------------------------------------------------------------
// Shell

/// True when the process token belongs to the Administrators group.
bool InstallerIsAdmin();
/// True when the major system version is 6 or more.
bool IsWindowsVistaOrLater();
/// The Program Files folder, ending with '\'.
ByteString GetProgramFilesFolder();
/// The Windows folder.
ByteString GetWindowsFolder();
/// The folders of the script's locations desktop, start_menu,
/// start_menu_user, start_menu_user_root, my_documents_user, appdata_user and
/// appdata_common, each ending with '\' but the user's programs folder
/// (start_menu_user_root); start_menu and start_menu_user are the programs
/// folders followed by the start-menu name. The macOS shell answers only the
/// desktop and the documents location (its Application Support folder, ""
/// when there is none); the others are the install folder there.
ByteString InstallerGetDesktopFolder();
ByteString InstallerGetStartMenuFolder();
ByteString InstallerGetUserStartMenuFolder();
ByteString InstallerGetUserStartMenuRootFolder();
ByteString InstallerGetUserDocumentsFolder();
ByteString InstallerGetUserAppDataFolder();
ByteString InstallerGetCommonAppDataFolder();
/// True when the path's drive is a CD-ROM or removable drive.
bool GetDriveTypeOfPath(const char* path);
/// Shows the non-empty messages in the error dialog with the title and one
/// or two buttons (second null: one); the pressed button, 1 for the first.
int32_t InstallerShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                const char* secondButton);
/// Closes the error dialog when one is open.
void InstallerCancelErrorSheet();
/// The user's language as the installer data names its folders: "Korean",
/// "Japanese", "French", "German", "Spanish", "Italian", "SimplifiedChinese",
/// "TraditionalChinese" or "English".
ByteString InstallerGetLanguageName();
/// The root of the first mounted volume labelled `volumeLabel` (case
/// ignored) that holds `checkFile`; "" when none.
ByteString InstallerFindDisc(const char* volumeLabel, const char* checkFile);
/// Asks for a disc by volume label and check file; its root, or "" when the
/// user gives up.
ByteString InstallerRequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle);

/// The shortcut file's name for a name: "name.lnk" on Windows, the name
/// itself on macOS (an alias has no extension).
ByteString ShortcutFileName(const ByteString& name);
/// A notice "{CreatedShortcut%s}" on success, a warning
/// "{CouldntCreateShortcut%s}" with the target's file name on failure.
InstallerStatus InstallerCreateShortcut(const ByteString& target, const ByteString& shortcut,
                                        const ByteString& description);
/// Writes the product's Add/Remove Programs entry; a warning
/// "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" when it cannot. Nothing
/// on macOS.
InstallerStatus InstallerCreateAddRemoveProgramsEntry(const ByteString& product, const ByteString& iconPath,
                                                      const ByteString& uninstallerPath,
                                                      const ByteString& installLocation, const ByteString& version);
/// Changes the version the entry shows; always success (a failure is a line
/// of the install log).
InstallerStatus InstallerUpdateAddRemoveProgramsVersion(const ByteString& product, const ByteString& version);
/// Makes sure DirectX major.minor is installed: compares the installed
/// version, asks the user and runs the setup from the install media. Sets
/// restart when the setup asks for a restart of the system. Nothing on macOS.
InstallerStatus InstallerPromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                              bool& restart);

/// One file association: the extension (".sav") names the file type, whose
/// open command and icon are the executable's; the program is also listed
/// under "Applications\" by its file name.
struct FileAssociation {
  ByteString extension;
  ByteString fileType;
  ByteString executablePath;  // full path
  ByteString executableName;  // its last component
  ByteString iconIndex;
};
/// Writes the association's keys below HKEY_CLASSES_ROOT and tells the shell;
/// false when a key could not be written. Nothing (true) on macOS.
bool InstallerRegisterFileAssociation(const FileAssociation& association);

// ---------------------------------------------------------------------------
// Shell: text in the Windows ANSI code page

/// Text in the Windows ANSI code page as UTF-8: the system's code page on
/// Windows; Windows-1252 elsewhere, where such text only comes from files
/// that Windows programs wrote. "" when it cannot be converted.
ByteString AnsiToUtf8(const ByteString& text);
/// UTF-8 text in the Windows ANSI code page; a character the code page lacks
/// becomes its default character ('?'). "" when it cannot be converted.
ByteString Utf8ToAnsi(const ByteString& text);
