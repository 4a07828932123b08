// The status record, its combination rules and the message formatters.
#include "Engine/InstallerStatus.h"

#include <cstdarg>

#include "Engine/SymbolTable.h"
#include "Tessaril/Format.h"

namespace {

constexpr size_t kMessageBufferSize = 4096;

ByteString FormatIntoBuffer(const char* format, va_list arguments) {
  char buffer[kMessageBufferSize];
  Tessaril::String::FormatV(buffer, sizeof(buffer), format, arguments);
  return ByteString(buffer);
}

// The one shared action of plain errors, built on first use.
const Action& SharedErrorAction() {
  static const Action action(kActionError, "");
  return action;
}

inline bool IsOneOf(char c, const char* set) {
  for (; *set; ++set)
    if (*set == c) return true;
  return false;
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
  message = other.message;
  if (action.code == kActionNone) action = other.action;
}

void InstallerStatus::Merge(const InstallerStatus& other) {
  if (other.level < level) return;
  Assign(other);
}

// Follows the formatter's own reading of a format (Tessaril/Format.h): the
// same conversions, the same positional rules, the same refusals.
ByteString FormatSignature(const char* format) {
  ByteString kinds;  // by argument index; '-' for an index no conversion names
  if (!format) return kinds;
  size_t current = 0;
  int conversions = 0;
  for (const char* p = format; *p; ++p) {
    if (*p != '%') continue;
    if (++conversions > Tessaril::String::kFormatMaxConversions) return "?";
    char kind = 'i';
    int accumulator = 0;
    size_t index = current;
    bool positional = false;
    bool sized = false;
    const char* q = p + 1;
    for (;; ++q) {
      const char c = *q;
      if (c >= '0' && c <= '9') {
        if (accumulator < 100000) accumulator = accumulator * 10 + (c - '0');
      } else if (c == '$') {
        if (positional || accumulator <= 0 || accumulator > Tessaril::String::kFormatMaxConversions)
          return "?";
        index = static_cast<size_t>(accumulator - 1);
        positional = true;
      } else if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '.') {
        accumulator = 0;
      } else if (c == 'l') {
        if (sized || q[1] != 'l') return "?";
        sized = true;
        kind = 'l';
        ++q;
      } else if (c == 'I') {
        if (sized || q[1] != '6' || q[2] != '4') return "?";
        sized = true;
        kind = 'l';
        q += 2;
      } else if (IsOneOf(c, "CDOUXcdioux")) {
        if (sized && (c == 'c' || c == 'C')) return "?";
        break;
      } else if (IsOneOf(c, "EFGefg")) {
        if (sized) return "?";
        kind = 'f';
        break;
      } else if (c == 's' || c == 'S') {
        if (sized) return "?";
        kind = c;
        break;
      } else if (c == 'p' || c == 'P') {
        if (sized) return "?";
        kind = 'p';
        break;
      } else if (c == '%') {
        if (sized) return "?";
        kind = 0;
        break;
      } else {
        return "?";
      }
    }
    p = q;
    if (kind == 0) continue;  // "%%" takes no argument
    if (index >= static_cast<size_t>(Tessaril::String::kFormatMaxConversions)) return "?";
    if (kinds.size() <= index) kinds.resize(index + 1, '-');
    if (kinds[index] != '-' && kinds[index] != kind) return "?";
    kinds[index] = kind;
    current = index + 1;
  }
  return kinds;
}

ByteString FormatLocalized(const char* format, ...) {
  const SymbolTable& table = GetInstallerLocalization();
  const ByteString text(format ? format : "");
  ByteString expanded;  // the keys' localised texts where they fit
  ByteString contract;  // every key in its "<key>" form: the code's own placeholders
  size_t position = 0;
  for (;;) {
    const size_t open = text.find('{', position);
    const size_t close = open == ByteString::npos ? open : text.find('}', open + 1);
    if (close == ByteString::npos) {
      expanded.append(text, position, ByteString::npos);
      contract.append(text, position, ByteString::npos);
      break;
    }
    expanded.append(text, position, open - position);
    contract.append(text, position, open - position);
    const ByteString name = text.substr(open + 1, close - open - 1);
    const ByteString unknown = table.GetUnknownSymbolText(name);
    const ByteString* localised = table.Find(name);
    const ByteString signature = FormatSignature(name.c_str());
    if (localised && signature != "?" && FormatSignature(localised->c_str()) == signature)
      expanded += *localised;
    else
      expanded += unknown;
    contract += unknown;
    position = close + 1;
  }
  // A translation may name its arguments by position; that counts from the
  // start of the whole message, so the whole message must still read the
  // arguments as the code passes them.
  const char* chosen = expanded.c_str();
  const ByteString wanted = FormatSignature(contract.c_str());
  if (FormatSignature(expanded.c_str()) != wanted) chosen = contract.c_str();

  va_list arguments;
  va_start(arguments, format);
  ByteString result = FormatIntoBuffer(chosen, arguments);
  va_end(arguments);
  return result;
}

ByteString FormatString(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  ByteString result = FormatIntoBuffer(format, arguments);
  va_end(arguments);
  return result;
}
