// The operations through which an install script speaks and checks:
// `flunk`, `warn` and `log` (a fixed result of the validation phase),
// `progress` (a status line), `must_exist` (a required file or folder),
// `pad_install_size` (extra disk space) and `launch_on_shutdown` (a program
// started when the installer quits).
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/FileOperation.h"

/// A text that becomes a validation result of the subclass's level. Without
/// a message the result stays success.
class Message : public FileOperation {
 public:
  /// Expands the text with the symbols and makes it the result.
  InstallerStatus SetMessage(const char* text);
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

 protected:
  Message(int32_t level, int32_t actionCode) : level_(level), actionCode_(actionCode) {}
  static InstallerStatus Create(std::unique_ptr<Message> op, std::unique_ptr<FileOperation>& out,
                                const char** attributes);

 private:
  int32_t level_;       // of the result a message gives
  int32_t actionCode_;  // of that result
  InstallerStatus result_;
};

/// An error that stops the install.
class Flunk : public Message {
 public:
  Flunk() : Message(InstallerStatus::kError, kActionError) {}
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
};

/// A listed warning.
class Warn : public Message {
 public:
  Warn() : Message(InstallerStatus::kWarning, kActionNone) {}
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
};

namespace Installer {
/// A line of the install log.
class Log : public Message {
 public:
  Log() : Message(InstallerStatus::kNotice, kActionNone) {}
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
};
}  // namespace Installer

/// Shows its text as the progress display's status line when it executes.
class ProgressMessage : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;

 private:
  ByteString message_;  // expanded when parsed
};

/// Requires a file or folder below the current target, or a file in the
/// open archives; its result (a default error, or the script's own warning
/// or error) when it is missing.
class MustExist : public FileOperation {
 public:
  enum : int32_t { kTypeNone = 0, kTypeFile = 1, kTypeFolder = 2 };

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus SetItemType(const char* value);
  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override;

 private:
  ByteString path_;
  int32_t itemType_ = kTypeNone;
  InstallerStatus result_;
};

/// Adds megabytes to the install's disk space.
class PadInstallSize : public FileOperation {
 public:
  static constexpr uint32_t kLimitMegabytes = 4000;

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus Execute() override;

 private:
  int32_t megabytes_ = -1;  // -1: not given, refused as too large
};

/// Names a program below the current target that the installer starts when
/// it quits, unless the command line says `skippostlaunch`.
class LaunchOnShutdown : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  ByteString path_;
  bool skip_ = false;  // read from the command line at every validation
};
