// The status record, its combination rules and the plain message formatters.
#include "Engine/InstallerStatus.h"

#include <cstdarg>

#include "Tessaril/Format.h"

namespace {

constexpr size_t kMessageBufferSize = 4096;

// The one shared action of plain errors, built on first use.
const Action& SharedErrorAction() {
  static const Action action(kActionError, "");
  return action;
}

}  // namespace

InstallerStatus InstallerStatus::Notice(const ByteString& message) {
  return InstallerStatus(kNotice, message, Action());
}
InstallerStatus InstallerStatus::Warning(const ByteString& message) {
  return InstallerStatus(kWarning, message, Action());
}
InstallerStatus InstallerStatus::Error(const ByteString& message) {
  return InstallerStatus(kError, message, SharedErrorAction());
}
InstallerStatus InstallerStatus::Error(const char* message) {
  return Error(ByteString(message ? message : ""));
}
InstallerStatus InstallerStatus::ErrorWithAction(const ByteString& message, const Action& action) {
  return InstallerStatus(kError, message, action);
}
InstallerStatus InstallerStatus::ErrorWithAction(const char* message, const Action& action) {
  return ErrorWithAction(ByteString(message ? message : ""), action);
}
InstallerStatus InstallerStatus::Stopped(const ByteString& message) {
  return InstallerStatus(kStopped, message, Action());
}
InstallerStatus InstallerStatus::Stopped(const char* message) {
  return Stopped(ByteString(message ? message : ""));
}

void InstallerStatus::Assign(const InstallerStatus& other) {
  level = other.level;
  // Most merges are of successes, whose texts are empty on both sides: the
  // string assignments are skipped for them.
  if (!message.empty() || !other.message.empty()) message = other.message;
  if (action.code == kActionNone) {
    action.code = other.action.code;
    if (!action.text.empty() || !other.action.text.empty()) action.text = other.action.text;
  }
}

void InstallerStatus::DowngradeToWarning() {
  if (level < kError) return;
  level = kWarning;
  action = Action();
}

void InstallerStatus::Merge(const InstallerStatus& other) {
  if (other.level < level) return;
  Assign(other);
}

// The formatter's own scan, so the check can never drift from what it reads.
ByteString FormatSignature(const char* format) {
  char kinds[Tessaril::String::kFormatMaxConversions + 1];
  if (!Tessaril::String::FormatArgumentKinds(format, kinds)) return "?";
  return ByteString(kinds);
}

ByteString FormatString(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ByteString result = FormatStringV(format, arguments);
  va_end(arguments);
  return result;
}

ByteString FormatStringV(const char* format, va_list arguments) {
  char buffer[kMessageBufferSize];
  Tessaril::String::FormatV(buffer, sizeof(buffer), format, arguments);
  return ByteString(buffer);
}
