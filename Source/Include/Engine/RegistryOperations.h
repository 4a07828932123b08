// The registry elements of an install script: `registry_key`
// (CreateRegistryKey) stores a string or a 32-bit number below the maker's
// registry roots and queues its removal for the uninstaller;
// `remove_registry_key` (RemoveRegistryKey) deletes a value. Both write in
// postflighting, after every file is in place, so an install that fails or
// is cancelled before then leaves the registry untouched.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/FileOperation.h"

class CreateRegistryKey : public FileOperation {
 public:
  enum : int32_t { kTypeNone = 0, kTypeString = 1, kTypeNumber = 2, kTypeTargetPath = 3, kTypeTargetAlias = 4 };

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  /// `where`: "user", "veltornet" or "machine".
  InstallerStatus SetRegistryDestination(const char* value);
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  void SetText(int32_t type, const char* value);

  ByteString keyName_;
  ByteString valueName_;
  uint32_t flags_ = 0;
  int32_t valueType_ = kTypeNone;  // the value attribute applied last
  ByteString text_;
  int32_t number_ = 0;
};

class RemoveRegistryKey : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  ByteString keyName_;
  ByteString valueName_;
  uint32_t flags_ = 0;
  bool optional_ = false;  // a value that cannot be removed is no warning
};
