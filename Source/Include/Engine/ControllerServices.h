// What the engine asks of the program it runs in: the controller's state
// (the start-up's folders, the cancel request, the job wait), the user
// interface (progress, sheets, discs, sounds, pictures and fonts) and the
// platform shell (folders, shortcuts, Add/Remove Programs, file
// associations). The engine only declares it: the program sets one object
// (SetControllerServices, the controller does it for every program that
// links it) and the engine reaches the layers above it through that object
// alone, so that it links nothing of theirs.
//
// The free functions below are the engine's one way to each service: every
// caller, above or inside the engine, goes through them. Without an object
// they give the answers of a run without a program around it (no folders, no
// cancel, nothing shown, the first button).
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/InstallerStatus.h"

class Font;
class Image;

/// A list of statuses shown together.
using StatusList = std::vector<InstallerStatus, Tessaril::Memory::AllocSTL<InstallerStatus>>;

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

class ControllerServices {
 public:
  virtual ~ControllerServices() = default;

  // ---- The controller -------------------------------------------------------

  /// The bootstrap folder (the `path` option, else the program's folder),
  /// ending in a separator.
  virtual const char* GetBootstrapPath() = 0;
  /// The running program's folder, ending in a separator.
  virtual ByteString GetModulePath() = 0;
  /// Which user-interface data the controller reads first: 0 the preload
  /// data, anything else the main data.
  virtual int32_t GetDataOpenMode() = 0;
  /// Whether the running system is at least the product's supported
  /// ("{WinNT_SupportedOS}") or recommended ("{WinNT_RecommendedOS}") version.
  virtual bool IsSupportedOS() = 0;
  virtual bool IsRecommendedOS() = 0;
  /// The install folder the user chose (UTF-8); the install log's folder.
  virtual ByteString GetProductInstallFolder() = 0;
  /// True once the user or a parent process cancelled the install; any
  /// thread (worker jobs read it).
  virtual bool IsCancelRequested() = 0;
  /// Sets the cancel request (unless the install is committing).
  virtual void RequestCancel() = 0;
  /// On the thread running the phase: pumps the job controller and drains the
  /// installer state's status queue, keeping the worst status; a cancel adds a
  /// stopped status, and a kept status above level 2 cancels the jobs and is
  /// returned. Returns when no work remains, or with returnAtLowMark as soon as
  /// the queues are below their low mark.
  virtual InstallerStatus WaitForJobs(bool returnAtLowMark) = 0;
  /// Cancels every pool, waits until no dispatched job is unfinished and
  /// discards every queued status.
  virtual void WaitForJobsAndClearStatusQueue() = 0;

  // ---- The user interface ---------------------------------------------------

  /// A new instance of the picture, decoded by the page runtime's decoder for
  /// the name's extension; null when it cannot be loaded.
  virtual Image* DecodePageImage(const ByteString& name) = 0;
  /// The font of the file, loaded by the platform's font body; null when it
  /// cannot be.
  virtual Font* LoadPageFont(const ByteString& path) = 0;
  /// A progress value (0 to 1) for the progress display; any thread.
  virtual void PostProgressValue(float value) = 0;
  /// A status text for the progress display: the format (a localisation key
  /// with one "%s", shown with the text) or, when the format is empty, the
  /// text itself; forced, it shows at once. Any thread.
  virtual void PostProgressStatus(const char* text, const char* format, bool force) = 0;
  /// Plays an interface sound of the installer data ("Audio\DiscSwap.wav") at
  /// a volume of 0 to 100; playGlobal keeps it audible without the focus.
  virtual void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) = 0;
  /// Shows one status in the status dialog with the title and the two buttons
  /// (second null: one); 1 when the first button was pressed.
  virtual int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                               const char* secondButton) = 0;
  /// Shows the non-empty messages in the error dialog with the title and one
  /// or two buttons (second null: one); the pressed button, 1 for the first.
  virtual int32_t ShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                 const char* secondButton) = 0;
  /// Closes the error dialog when one is open.
  virtual void CancelErrorSheet() = 0;
  /// The user's language as the installer data names its folders: "Korean",
  /// "Japanese", "French", "German", "Spanish", "Italian", "SimplifiedChinese",
  /// "TraditionalChinese" or "English".
  virtual ByteString GetLanguageName() = 0;
  /// The root of the first mounted volume labelled `volumeLabel` (case
  /// ignored) that holds `checkFile`; "" when none.
  virtual ByteString FindDisc(const char* volumeLabel, const char* checkFile) = 0;
  /// Asks for a disc by volume label and check file; its root, or "" when the
  /// user gives up.
  virtual ByteString RequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) = 0;
  /// True when the path's drive is a CD-ROM or removable drive.
  virtual bool IsOnRemovableMedia(const char* path) = 0;
  /// Makes sure DirectX major.minor is installed: compares the installed
  /// version, asks the user and runs the setup from the install media. Sets
  /// restart when the setup asks for a restart of the system. Nothing on macOS.
  virtual InstallerStatus PromptInstallDirectX(uint32_t major, uint32_t minor, const ByteString& versionText,
                                               bool& restart) = 0;

  // ---- The platform shell ---------------------------------------------------

  /// True when the process token belongs to the Administrators group.
  virtual bool IsAdmin() = 0;
  /// True when the major system version is 6 or more.
  virtual bool IsWindowsVistaOrLater() = 0;
  /// The Program Files folder, ending with '\'.
  virtual ByteString GetProgramFilesFolder() = 0;
  /// The Windows folder.
  virtual ByteString GetWindowsFolder() = 0;
  /// The folders of the script's locations: see the shell's
  /// InstallerGet...Folder services (Shell/ShellServices.h).
  enum class Folder : int32_t {
    kDesktop,
    kStartMenu,
    kUserStartMenu,
    kUserStartMenuRoot,
    kUserDocuments,
    kUserAppData,
    kCommonAppData,
  };
  virtual ByteString GetFolder(Folder folder) = 0;
  /// The shortcut file's name for a name: "name.lnk" on Windows, the name
  /// itself on macOS (an alias has no extension).
  virtual ByteString ShortcutFileName(const ByteString& name) = 0;
  /// A notice "{CreatedShortcut%s}" on success, a warning
  /// "{CouldntCreateShortcut%s}" with the target's file name on failure.
  virtual InstallerStatus CreateShortcut(const ByteString& target, const ByteString& shortcut,
                                         const ByteString& description) = 0;
  /// Writes the product's Add/Remove Programs entry; a warning
  /// "{Win32_CouldNotCreateAddRemoveProgramsEntry%s}" when it cannot. Nothing
  /// on macOS.
  virtual InstallerStatus CreateAddRemoveProgramsEntry(const ByteString& product, const ByteString& iconPath,
                                                       const ByteString& uninstallerPath,
                                                       const ByteString& installLocation,
                                                       const ByteString& version) = 0;
  /// Changes the version the entry shows; always success (a failure is a line
  /// of the install log).
  virtual InstallerStatus UpdateAddRemoveProgramsVersion(const ByteString& product, const ByteString& version) = 0;
  /// Writes the association's keys below HKEY_CLASSES_ROOT and tells the shell;
  /// false when a key could not be written. Nothing (true) on macOS.
  virtual bool RegisterFileAssociation(const FileAssociation& association) = 0;
  /// Text in the Windows ANSI code page as UTF-8 (see the shell's AnsiToUtf8).
  virtual ByteString AnsiToUtf8(const ByteString& text) = 0;
};

/// The object the engine asks; null puts the defaults back.
void SetControllerServices(ControllerServices* services);
/// The object set, else the defaults.
ControllerServices& GetControllerServices();

// ---------------------------------------------------------------------------
// The engine's one way to each service of the controller and the interface.

inline const char* GetBootstrapPath() { return GetControllerServices().GetBootstrapPath(); }
inline ByteString GetModulePath() { return GetControllerServices().GetModulePath(); }
inline int32_t GetDataOpenMode() { return GetControllerServices().GetDataOpenMode(); }
inline bool IsSupportedOS() { return GetControllerServices().IsSupportedOS(); }
inline bool IsRecommendedOS() { return GetControllerServices().IsRecommendedOS(); }
inline ByteString GetProductInstallFolder() { return GetControllerServices().GetProductInstallFolder(); }
inline bool IsCancelRequested() { return GetControllerServices().IsCancelRequested(); }
inline void RequestCancel() { GetControllerServices().RequestCancel(); }
inline InstallerStatus WaitForJobs(bool returnAtLowMark) {
  return GetControllerServices().WaitForJobs(returnAtLowMark);
}
inline void WaitForJobsAndClearStatusQueue() { GetControllerServices().WaitForJobsAndClearStatusQueue(); }
inline Image* DecodePageImage(const ByteString& name) { return GetControllerServices().DecodePageImage(name); }
inline Font* LoadPageFont(const ByteString& path) { return GetControllerServices().LoadPageFont(path); }
inline void PostProgressValue(float value) { GetControllerServices().PostProgressValue(value); }
inline void PostProgressStatus(const char* text, const char* format, bool force) {
  GetControllerServices().PostProgressStatus(text, format, force);
}
inline void InstallerPlaySound(const char* name, bool playGlobal = false, int32_t volume = 40) {
  GetControllerServices().PlayInterfaceSound(name, playGlobal, volume);
}
inline int32_t ReportStatus(const InstallerStatus& status, const char* title, const char* firstButton,
                            const char* secondButton) {
  return GetControllerServices().ReportStatus(status, title, firstButton, secondButton);
}
inline int32_t InstallerShowErrorSheet(const StatusList& statuses, const char* title, const char* firstButton,
                                       const char* secondButton) {
  return GetControllerServices().ShowErrorSheet(statuses, title, firstButton, secondButton);
}
inline void InstallerCancelErrorSheet() { GetControllerServices().CancelErrorSheet(); }
inline ByteString InstallerGetLanguageName() { return GetControllerServices().GetLanguageName(); }
inline ByteString InstallerFindDisc(const char* volumeLabel, const char* checkFile) {
  return GetControllerServices().FindDisc(volumeLabel, checkFile);
}
inline ByteString InstallerRequestDisc(const char* volumeLabel, const char* checkFile, const char* discTitle) {
  return GetControllerServices().RequestDisc(volumeLabel, checkFile, discTitle);
}
inline bool GetDriveTypeOfPath(const char* path) { return GetControllerServices().IsOnRemovableMedia(path); }
