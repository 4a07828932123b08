// The Windows integration elements of an install script: `install_directx`
// (InstallDirectX) makes sure a recent enough DirectX is installed,
// `register_file_association` (RegisterFileAssociation) lets an installed
// program open a file type, `windows_firewall_add_app` (WindowsFirewallAddApp)
// queues the firewall-removal line for the uninstaller, and the Games
// Explorer elements `register_games_explorer`, `play_task` and
// `support_task` are accepted without effect.
//
// On macOS every element is parsed and validated as on Windows; the file
// association and the firewall element do nothing there, and the DirectX
// setup step succeeds at once (the folder, disc and prompt checks still run).
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/FileOperation.h"

class InstallDirectX : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  /// `minimum_version`: two hexadecimal numbers separated by a comma; a part
  /// that cannot be read stays 0.
  void SetMinimumVersion(const char* value);

  /// The DirectX check; runs when the script is validated, before the
  /// install begins, and keeps its outcome for the executing phase.
  InstallerStatus Validate() override;
  /// The outcome kept by the check (a notice when the user went on without
  /// DirectX).
  InstallerStatus Execute() override { return saved_; }

  uint32_t GetRequiredMajor() const { return major_; }
  uint32_t GetRequiredMinor() const { return minor_; }

 private:
  uint32_t major_ = 0;
  uint32_t minor_ = 0;
  ByteString versionText_;
  ByteString discTitle_;      // the volume label of the disc with the setup
  ByteString discCheckFile_;  // a file that must be on that disc
  ByteString discName_;       // the disc's name in the insert-disc prompt
  InstallerStatus saved_;
};

class RegisterFileAssociation : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  /// Refuses an extension, file type or executable that would write outside
  /// the association's own keys (an empty extension is HKEY_CLASSES_ROOT's
  /// own default value) or break the quoted command.
  InstallerStatus Validate() override;
  /// Queues the removal line for the uninstaller (Windows).
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override { return DefaultPhase(); }
  /// Writes the association once every file is committed, so that a failed
  /// install never leaves one pointing at a missing program; a failure is a
  /// warning.
  InstallerStatus Postflight() override;

 private:
  ByteString extension_;
  ByteString fileType_;
  ByteString executable_;  // relative to the target path
  ByteString iconIndex_;
};

class WindowsFirewallAddApp : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  /// Queues `<windows_firewall_remove_app executable="..." />` (Windows); no
  /// firewall rule is ever made.
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override { return DefaultPhase(); }

 private:
  ByteString displayName_;
  ByteString executable_;  // relative to the install folder
};

/// `register_games_explorer`: its guid becomes the installer state's Games
/// Explorer identifier when it is parsed; nothing is registered.
class RegisterInGamesExplorer : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return DefaultPhase(); }

 private:
  ByteString executable_;
};

/// A Games Explorer task; it takes the identifier of the last
/// register_games_explorer parsed before it.
class GamesExplorerTask : public FileOperation {
 public:
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return DefaultPhase(); }
  /// PrepareTask on Windows Vista or later.
  InstallerStatus Postflight() override;
  /// Makes no task folder, shortcut or file.
  virtual InstallerStatus PrepareTask() { return DefaultPhase(); }

  const ByteString& GetGamesExplorerId() const { return gamesExplorerId_; }

 protected:
  GamesExplorerTask();

  ByteString name_;
  ByteString file_;
  bool allUsers_ = true;
  ByteString gamesExplorerId_;
};

class GamesExplorerPlayTask : public GamesExplorerTask {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

 private:
  ByteString arguments_;
  ByteString workingFolder_;
};

class GamesExplorerSupportTask : public GamesExplorerTask {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
};

/// Why an association's extension, file type, executable or icon index
/// cannot be written (a level-3 error), or success.
InstallerStatus ValidateFileAssociation(const ByteString& extension, const ByteString& fileType,
                                        const ByteString& executable, const ByteString& iconIndex);
