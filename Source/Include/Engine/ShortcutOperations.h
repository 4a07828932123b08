// The shell elements of an install script: `create_shortcut`
// (CreateShortcut) makes a shortcut to an installed or installer file,
// `add_remove_programs` (CreateAddRemoveProgramsEntry) writes the product's
// Add/Remove Programs entry and `update_add_remove_programs_version`
// (UpdateAddRemoveProgramsVersion) changes the version shown there.
//
// The shell work happens in postflighting, after the file commit. The
// shortcut file is also planned with the conflict manager, so it is backed
// up, committed, undone and listed in Uninstall.xml like any installed file;
// a shortcut that cannot be made leaves neither its empty placeholder nor its
// Uninstall.xml line behind.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/ConflictResolution.h"
#include "Engine/FileOperation.h"
#include "Engine/UninstallInfo.h"

class CreateShortcut : public FileOperation {
 public:
  /// Which folder `path` is relative to.
  enum : int32_t { kOriginSource = 0, kOriginUser = 1, kOriginUninstall = 2 };

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  /// `origin`: "source", "user" or "uninstall"; any other text keeps the
  /// origin and fails.
  InstallerStatus SetOrigin(const char* value);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return DefaultPhase(); }
  InstallerStatus Postflight() override;

 private:
  ByteString SourcePath() const;
  ByteString ShortcutPath() const;
  /// Removes what a shortcut that could not be made leaves: its empty
  /// placeholder and its Uninstall.xml line.
  void WithdrawShortcut(uint32_t pass, const ByteString& shortcut) const;

  ByteString path_;
  ByteString shortcutName_;
  ByteString tooltip_;
  bool desktop_ = false;  // accepted and kept; no phase reads it
  bool optional_ = false;
  int32_t origin_ = kOriginSource;
  UninstallInfo uninstall_;
  ConflictResolution conflict_;
};

class CreateAddRemoveProgramsEntry : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override { return DefaultPhase(); }
  InstallerStatus Postflight() override;

 private:
  ByteString product_;
  ByteString iconPath_;         // relative to the target path
  ByteString uninstallerPath_;  // relative to the location "uninstall"
};

class UpdateAddRemoveProgramsVersion : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return DefaultPhase(); }
  InstallerStatus Postflight() override;

 private:
  ByteString product_;
  ByteString version_;
};
