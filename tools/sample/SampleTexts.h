// The sample product's installer localisation beyond the engine's own texts
// (tests/Support/SampleInstaller.h, kEngineTexts): every dialog, step and
// message text the programs ask for, in "Key text" lines, for the Windows
// sample (MakeSampleInstaller) and, with the macOS application's own texts
// first, for MacInstaller's (tests/ui/MakeMacInstallerTome.cpp).
// SampleLocalization_PosixTest checks that the two tables hold every key
// the sources ask for, each key once and each text with its key's
// conversions.
#pragma once

#include <set>
#include <string>

namespace SampleTexts {

/// The texts of both programs.
constexpr const char kInstaller[] =
    "Installer Tessaril Installer\n"
    "OK OK\n"
    "Cancel Cancel\n"
    "Agree I Agree\n"
    "Disagree I Disagree\n"
    "EndUserLicenseAgreement End User License Agreement\n"
    "ScrollToEnd (To enable the Agree button, scroll to the end of the licence.)\n"
    "ConfirmAgreement Press Agree to accept the licence.\n"
    "Install Install\n"
    "ConflictWarning These files are already there and will be replaced:\n"
    "File%sWillBeOverwritten The file %s will be overwritten.\n"
    "Stop Stop\n"
    "Resume Resume\n"
    "CancelInstall Cancel the installation\n"
    "CancelWarning Do you want to stop the installation? Everything installed so far is removed.\n"
    "CancelCameTooLate The cancel came too late: the files were already being put in place, so the installation "
    "was finished. The game is installed.\n"
    "UnableToStartUp The installer was unable to start up.\n"
    "UnableToLoadData Unable to load data\n"
    "UnableToOpenURL Unable to open the address\n"
    "InstallerCouldntInitialize The installation cannot begin:\n"
    "CouldntOpenFile The file could not be opened.\n"
    "CouldntOpenFile%s The file %s could not be opened.\n"
    "CouldntOpenURL%s The address %s could not be opened.\n"
    "PreparingToInstall Preparing to install...\n"
    "WaitingForFileClose Waiting for the game's files to be closed...\n"
    "FilesMustBeClosed The game's files must be closed before the installation can go on.\n"
    "CleaningUp Cleaning up...\n"
    "InstallStopped The installation was stopped.\n"
    "InstalledWithWarnings The installation finished with warnings.\n"
    "InstalledWithErrors The game is installed, but the installation did not finish cleanly.\n"
    "InstallLogNotWritten%s The install log %s could not be written.\n"
    "FilesMayBeLeftBehind Some of the installer's files may be left behind.\n"
    "RepairButton Repair\n"
    "DiskIsTooFullFor%s The disk is too full for %s.\n"
    "CertainDiskHas%sButNeeds%sToInstall%s The disk has %s free but needs %s to install %s.\n"
    "CannotWriteToDestination The folder cannot be written to.\n"
    "CannotInstallInSystemDirectory The game cannot be installed in a folder of the system.\n"
    "CantInstallUnderRoRFolder The game cannot be installed inside its earlier installation.\n"
    "%sAlreadyInstalled %s is already installed.\n"
    "PleaseInsertCD%s Please insert %s to go on.\n"
    "PleaseInsertUSB%s Please connect %s to go on.\n"
    // The files, folders and the registry.
    "File%sNotFound The file %s was not found.\n"
    "File%sAlreadyExists A file named %s is already there.\n"
    "File%sAlreadyOpenedAs%s The file %s cannot be opened: it is open as %s already.\n"
    "File%sIsCorrupt The file %s is damaged.\n"
    "File%sIsOver4GB The file %s is larger than 4 GB.\n"
    "TryDownloadingAgain Please download it again.\n"
    "BadFileName%s The name %s cannot be used for a file.\n"
    "Folder%sNotFound The folder %s was not found.\n"
    "Folder%sAlreadyExists A folder named %s is already there.\n"
    "FolderContentsWillBeErased Everything in it will be erased.\n"
    "Path%sLeavesFolder%s The path %s leads outside the folder %s.\n"
    "CouldntCreateFile%s The file %s could not be created.\n"
    "CouldntCreateFolder%s The folder %s could not be created.\n"
    "CouldntRename%sTo%s %s could not be renamed to %s.\n"
    "CouldntCreateShortcut%s The shortcut to %s could not be created.\n"
    "CreatedShortcut%s Created the shortcut %s\n"
    "CouldntCreateRegistryKey%s%s The registry key %s could not be written (value %s).\n"
    "ErrorRemovingRegistryKey%s%s The registry key %s could not be removed (value %s).\n"
    "DeletedFile%s Deleted file %s\n"
    "DeletedFolder%s Deleted folder %s\n"
    "ErrorReading%s Error reading %s\n"
    "ErrorWriting%s Error writing %s\n"
    "ErrorDeletingFile%s The file %s could not be deleted.\n"
    "ErrorDeletingFolder%s The folder %s could not be deleted.\n"
    "Error%dOpening%s Error %d opening %s\n"
    "Error%dOpening%sInArchive%s Error %d opening %s in the archive %s\n"
    "Error%dReading%s Error %d reading %s\n"
    "Error%dWriting%s Error %d writing %s\n"
    "Error%dClosing%s Error %d closing %s\n"
    "Error%dGettingSizeOf%s Error %d getting the size of %s\n"
    "Error%dCreating%sWith%dBytes Error %d creating %s with %d bytes\n"
    "ErrorVerifying%sonDisk%s Error verifying %s on the disk %s\n"
    "MediaError%dReading%sonDisk%s Error %d reading %s from the disk %s.\n"
    "MediaError%dReading%sin%sonDisk%s Error %d reading %s in %s from the disk %s.\n"
    "ErrorApplyingPatch%s The patch %s could not be applied.\n"
    "RequiredFile%sMissing The file %s is needed and missing.\n"
    "RequiredFolder%sMissing The folder %s is needed and missing.\n"
    // The folder dialog and the install-folder rules.
    "Win32_InstallationDestinationDirectory Installation Folder\n"
    "Win32_PleaseChooseDirectory Please choose the folder to install into:\n"
    "Win32_SpaceAvailable Space available:\n"
    "Win32_SpaceRequired Space required:\n"
    "Win32_CreateShortcutOnDesktop Create a shortcut on the desktop\n"
    "Win32_RestoreDefault Restore Default\n"
    "Win32_InvalidDirectory The folder name is not valid.\n"
    "Win32_NotEnoughSpace There is not enough free space on this disk.\n"
    "Win32_DirectoryDoesNotExist The folder does not exist.\n"
    "Win32_DirectoryExists The folder exists already.\n"
    "Win32_UninstallDataNotEnoughSpace%d%s The uninstall data need %d MB on %s.\n"
    "Win32_CouldNotCreateAddRemoveProgramsEntry%s %s could not be added to the installed programs.\n"
    // DirectX and the restart.
    "Win32_DirectX%sRequiredFor%s DirectX %s is needed for %s and is not installed on this computer. "
    "Would you like to install it now?\n"
    "Win32_YesInstallDirectX Yes, install DirectX\n"
    "Win32_NoButContinueInstall No, but go on installing\n"
    "Win32_CancelInstall Cancel the installation\n"
    "ErrorInstallingDirectX DirectX could not be installed.\n"
    "Win32_RestartRequired Restart Required\n"
    "Win32_SuccessfulInstall%sRestartMessage %s is installed. Windows must restart to finish. Restart now?\n"
    "Win32_GenericRestartMessage Windows must restart to finish. Restart now?\n";

/// The macOS application's own texts: its sheets, menus and volume check;
/// they take the place of kInstaller's lines of the same keys.
constexpr const char kMacOS[] =
    "Agree Agree\n"
    "Disagree Disagree\n"
    "OK OK\n"
    "Cancel Cancel(&amp;C)\n"
    "SelectFolder Select Folder\n"
    "Choose Choose\n"
    "ScrollToEnd Please read the licence to its end.\n"
    "ConfirmAgreement Do you accept the licence?\n"
    "MacOS_InstallationSize Installation size:\n"
    "MacOS_AvailableDiskSpace Available disk space:\n"
    "MacOS_%sWillBeInstalledInto %s will be installed into:\n"
    "Win32_PleaseChooseDirectory Please choose the folder to install into.\n"
    "PreparingToInstall Preparing to install...\n"
    "CantInstall%sOnCaseSensitiveVolume %s cannot be installed on a case-sensitive volume.\n"
    "Mac_MenuAboutInstaller About Installer\n"
    "Mac_MenuHideInstaller Hide Installer\n"
    "Mac_MenuHideOthers Hide Others\n"
    "Mac_MenuShowAll Show All\n"
    "Mac_MenuQuitInstaller Quit Installer\n"
    "Mac_MenuEdit Edit\n"
    "Mac_MenuUndo Undo\n"
    "Mac_MenuRedo Redo\n"
    "Mac_MenuCut Cut\n"
    "Mac_MenuCopy Copy\n"
    "Mac_MenuPaste Paste\n"
    "Mac_MenuDelete Delete\n"
    "Mac_MenuSelectAll Select All\n"
    "Mac_MenuWindow Window\n"
    "Mac_MenuMinimize Minimize\n"
    "Mac_MenuClose Close\n"
    "Mac_MenuBringAllToFront Bring All to Front\n";

/// A line's key: its first word.
inline std::string KeyOf(const std::string& line) { return line.substr(0, line.find_first_of(" \t")); }

/// The lines of `own`, then those of `shared` whose key `own` lacks: a table
/// defines each key once (a second line of a key is a warning when it loads).
inline std::string Merge(const std::string& own, const std::string& shared) {
  // Holds the keys of `own` alone. The second loop only asks it and adds nothing, so the merge
  // settles clashes between the two tables but not a key that stands twice inside one of them.
  std::set<std::string> keys;
  // The loop has no step of its own: `at` is the start of the current line and the last statement
  // of the body moves it on. An empty `own` skips the loop, leaves the set empty and lets every
  // line of `shared` that is not blank through.
  for (size_t at = 0; at < own.size();) {
    // Points at the newline, which is left out of the line: for "OK OK" at the start of a table,
    // `end` is 5 and five characters are taken. In a last line without a newline `end` is npos;
    // the count is then far too large, and substr cuts it to what is left.
    const size_t end = own.find('\n', at);
    // KeyOf cuts at the first space or tab, and a line with neither is all key. Conversions belong
    // to the key, as in "File%sNotFound". Keys are compared whole and with their case, so "Cancel"
    // in one table does not hide "CancelInstall" in the other.
    keys.insert(KeyOf(own.substr(at, end - at)));
    // The end of the table needs its own case. npos is the largest size_t, so adding 1 would wrap
    // to 0 and the loop would begin again at the first line without end.
    at = end == std::string::npos ? own.size() : end + 1;
  }
  // `own` is taken over unchanged, with its order and any blank lines. It should end with a
  // newline, as kMacOS does, because the first line added from `shared` is joined straight to its
  // last character.
  std::string merged = own;
  // The same walk over `shared`, which must come second: the set has to hold all the keys of `own`
  // before the first shared line is judged. Lines that pass keep their order.
  for (size_t at = 0; at < shared.size();) {
    size_t end = shared.find('\n', at);
    // Turns a missing last newline into the end of the text, so the length and the step below need
    // no special case. With "A 1\nB 2" the second line starts at 4, finds no newline and gets
    // `end` = 7, which gives the three characters of "B 2".
    if (end == std::string::npos) end = shared.size();
    const std::string line = shared.substr(at, end - at);
    // Blank lines are dropped before their key is asked for. With kMacOS as `own`, "Agree I Agree"
    // is passed over because the table has an "Agree" line already, while "Stop Stop" is added.
    // The newline is put back here, so an added line is complete even where `shared` ended without
    // one.
    if (!line.empty() && !keys.count(KeyOf(line))) merged += line + "\n";
    // `end` is at most the size of the text here, so adding 1 cannot wrap. After a last line
    // without a newline `at` stands one past the size, which the less-than test of the loop takes
    // as the end too.
    at = end + 1;
  }
  // Own lines come first, then the shared ones that were missing. From "OK Fine" and "Stop Halt"
  // as `own`, and "OK OK", "Stop Stop" and "Resume Resume" as `shared`, the result is "OK Fine",
  // "Stop Halt" and "Resume Resume". Neither argument is changed.
  return merged;
}

/// MacInstaller's table beyond the engine's texts: its own, then the rest.
inline std::string MacOS(const std::string& own = kMacOS) { return Merge(own, kInstaller); }

}  // namespace SampleTexts
