// The status record every engine step returns, and the formatting of the
// messages it carries.
//
// A status is a plain value: a level (0 success to 4 stopped), a UTF-8
// message and an Action that a controlling program could take. Results are
// combined with Merge (the worst wins) and never thrown. User-visible
// messages are one format string of localisation keys in braces, each with
// the placeholders of its arguments inside it ("{Error%dOpening%s}"), an
// optional "{ContactTechSupport}" and a tag naming the class and method;
// FormatLocalized (SymbolTable.h) expands the keys through the installer
// localisation table and then formats the arguments into at most 4,095 bytes.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <utility>

#include "Tessaril/Sys/Allocator_STL.h"

/// The engine's UTF-8 byte string.
using ByteString = Tessaril::Sys::String;

/// Action codes: what the failure was about, for the error display and a
/// controlling program. The engine itself never branches on them.
enum : int32_t {
  kActionNone = 100,         // the default
  kActionMediaRead = 102,    // reading the install media failed (text: the path)
  kActionAccess = 103,       // access rights, read-only files, undeletable objects
  kActionWrite = 104,        // writing into an existing file failed
  kActionDiskSpace = 105,    // not enough disk space (text: the shortfall)
  kActionFile = 108,         // a file or archive could not be opened, read, written, closed
  kActionError = 111,        // every other error
  kActionUnsupported = 112,  // a feature the platform lacks (resource forks)
};

/// What a controlling program could do about a failure.
struct Action {
  int32_t code = kActionNone;  // one of the kAction codes
  ByteString text;             // a detail for the code, as a rule the path concerned

  Action() = default;
  Action(int32_t actionCode, const char* actionText) : code(actionCode), text(actionText ? actionText : "") {}
};

/// The outcome of one engine step. Returned by value; [[nodiscard]] on the
/// type, so that no caller drops a failure by accident.
class [[nodiscard]] InstallerStatus {
 public:
  enum : int32_t {
    kSuccess = 0,
    kNotice = 1,   // information, not a failure
    kWarning = 2,  // the step went on
    kError = 3,    // the step failed
    kStopped = 4,  // the user cancelled, or the engine ended the run
  };

  int32_t level = kSuccess;  // kSuccess to kStopped
  ByteString message;        // shown and logged; empty for success
  Action action;             // kActionNone unless a failure names one

  InstallerStatus() = default;
  InstallerStatus(int32_t statusLevel, ByteString statusMessage, Action statusAction)
      : level(statusLevel), message(std::move(statusMessage)), action(std::move(statusAction)) {}

  static InstallerStatus Notice(const ByteString& message);
  static InstallerStatus Warning(const ByteString& message);
  /// Level 3 with the shared action {111, ""}.
  static InstallerStatus Error(const ByteString& message);
  static InstallerStatus Error(const char* message);
  static InstallerStatus ErrorWithAction(const ByteString& message, const Action& action);
  static InstallerStatus ErrorWithAction(const char* message, const Action& action);
  static InstallerStatus Stopped(const ByteString& message);
  static InstallerStatus Stopped(const char* message);

  Action GetAction() const { return action; }
  /// Takes the other's level and message; its action only while this one has
  /// none (code 100). Can lower the level.
  void Assign(const InstallerStatus& other);
  /// Keeps the worst: nothing when the other is less severe, else Assign. A
  /// later status of the same level replaces the message, not a set action.
  void Merge(const InstallerStatus& other);
  /// An optional step's failure: a result of level 3 or more becomes a
  /// warning with the action {100, ""}; lower levels stay as they are.
  void DowngradeToWarning();
  /// Level above 2: the step that produced it ends.
  bool IsFatal() const { return level > kWarning; }
};

/// Plain bounded formatting (4,096 bytes at most), no expansion.
ByteString FormatString(const char* format, ...);
ByteString FormatStringV(const char* format, va_list arguments);

/// The conversions a format takes, as the formatter reads them: per argument
/// index, one letter of its kind ('i' int, 'l' 64-bit int, 'f' double, 's'
/// text, 'S' UTF-16 text, 'p' pointer); "" for none, "?" when the format holds
/// a conversion the formatter refuses. Two formats read the same arguments the
/// same way exactly when their signatures are equal.
ByteString FormatSignature(const char* format);
