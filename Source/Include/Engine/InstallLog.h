// The two records of what happened: the install log, written into
// "{LogFileName}.html" in the install folder after a successful install
// ahead of what earlier runs left there, and the message log, the one door
// through which a list of statuses is shown to the user (or, with the
// `errors` option, appended to a file instead).
//
// The log is called from the user-interface thread, the install thread and
// the job pools' threads: every operation takes its lock.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerStatus.h"
#include "Tessaril/Lock.h"

class InstallLog {
 public:
  /// Earlier logs of this size or more are not kept.
  static constexpr uint32_t kEarlierContentLimit = 0x40000;

  InstallLog() = default;
  InstallLog(const InstallLog&) = delete;
  InstallLog& operator=(const InstallLog&) = delete;

  /// Keeps the file's content to follow this run's lines; a missing, empty,
  /// unreadable or too large file starts a new log. Fails only when the
  /// read of a file that opened fails.
  InstallerStatus Open(const ByteString& path);
  /// Appends the XML-escaped text and "\r\n".
  void AddLine(const ByteString& text);
  /// Warnings as "{Warning}: message", errors as "{Error}: message", other
  /// levels as the message; an empty message adds nothing.
  void AddResult(const InstallerStatus& status);
  bool IsEmpty();
  /// Writes the display product name (escaped), the lines and the earlier content;
  /// every write is tried and the worst result returned. A file that could
  /// not be written whole is deleted again.
  InstallerStatus Save(const ByteString& path);
  /// Forgets the lines and the earlier content.
  void Clear();
  /// Forgets the earlier content.
  void StartNew();

 private:
  Tessaril::Lock::OwnedMutex mutex_;
  ByteString lines_;       // this run's lines, escaped, each ending in CR LF
  ByteBuffer earlier_;     // the file's content at Open
  bool hasLines_ = false;  // a line was added since the last Clear
};

/// The one log of the process.
InstallLog& GetInstallLog();

/// The log file: "{LogFileName}.html" in the install folder, '\' turned
/// into '/'; "" when the product data has no LogFileName or the path would be
/// too long (rather than a log under a cut name).
ByteString GetInstallLogPath();

/// The path of "InstallerErrors.log" in the common application data folder,
/// where failures that reach no status (graph building) go; computed once.
const char* GetInstallerErrorsLogPath();

/// Shows the statuses with the title and one or two buttons (secondButton
/// null: one) and returns the pressed button, 1 for the first. With the
/// `errors` option the block goes to that file instead and the default
/// button is returned; a lone stopped status without a message and without a
/// second button returns 1 at once.
int32_t AppendMessageLog(const StatusList& statuses, const char* title, const char* firstButton,
                         const char* secondButton, int32_t defaultButton);
/// True while AppendMessageLog shows its sheet.
bool IsErrorSheetOpen();
