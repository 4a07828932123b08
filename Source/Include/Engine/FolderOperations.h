// The two operations that only shape the file system: `create_folder` makes
// a folder, `delete` removes a file, an empty folder or a whole folder tree.
// All their work is planning: in the conflict phase they register the change
// with the conflict manager, which makes the folder with the other
// placeholders and carries out the deletion when the install commits. Their
// Execute and Postflight do nothing.
//
// Include this header after <windows.h>: it removes the Win32 macro that
// would rename the class DeleteFile.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/ConflictResolution.h"
#include "Engine/FileOperation.h"
#include "Engine/UninstallInfo.h"

#ifdef DeleteFile
#undef DeleteFile
#endif

/// `create_folder`: the folder at the current target path followed directly
/// by `path` (empty: the target folder itself).
class CreateFolder : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return DefaultPhase(); }

  // Attribute handlers; values arrive unexpanded.
  static InstallerStatus SetPath(CreateFolder& op, const char* value);
  static InstallerStatus SetConflict(CreateFolder& op, const char* value);
  static InstallerStatus SetUninstall(CreateFolder& op, const char* value);
  static InstallerStatus SetOptionMessage(CreateFolder& op, const char* value);
  static InstallerStatus SetGrantEveryone(CreateFolder& op, const char* value);
  static InstallerStatus SetOptional(CreateFolder& op, const char* value);

 private:
  ConflictResolution conflict_;  // warn unless the element says otherwise
  ByteString path_;
  UninstallInfo uninstall_;
  bool grantEveryone_ = true;  // made with the access descriptor that gives the users full access
  bool optional_ = false;      // failures of level 2 or more become level 0
};

/// `delete`: a file, an empty folder or a folder tree at the current target
/// path (or source path) followed directly by `path`.
class DeleteFile : public FileOperation {
 public:
  enum : int32_t {
    kFile = 0,
    kFolder = 1,           // only when nothing remains in it
    kRecursiveFolder = 2,  // with everything in it
  };

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return DefaultPhase(); }

  // Attribute handlers; all but SetType expand their value.
  static InstallerStatus SetType(DeleteFile& op, const char* value);
  static InstallerStatus SetPath(DeleteFile& op, const char* value);
  static InstallerStatus SetWarning(DeleteFile& op, const char* value);
  static InstallerStatus SetOptional(DeleteFile& op, const char* value);
  static InstallerStatus SetUseSourcePath(DeleteFile& op, const char* value);

 private:
  InstallerStatus CheckFolder(uint32_t pass, const ByteString& path, InstallerStatus status) const;
  InstallerStatus CheckRecursiveFolder(uint32_t pass, const ByteString& path, InstallerStatus status) const;

  ByteString path_;
  InstallerStatus warning_;     // every registration reports it unless something worse comes
  bool optional_ = false;       // a missing object is no failure
  bool useSourcePath_ = false;  // relative to the source path instead of the target path
  int32_t type_ = kFile;
};

/// The clean-up after a successful install: below the folder, six levels
/// deep, the leftover temporary ("temp", "Temporary") and trash ("Trash")
/// names that this install's conflict manager gave out; nothing a user owns
/// there, whatever its name. Failures are ignored.
void DeleteInstallLeftovers(const ByteString& folder);

/// A decimal integer attribute as the script writes it: blanks, a sign and
/// digits from its start; a text that does not start that way reads as 0.
bool IsNonZeroDecimal(const char* value);
