// The check of the addresses handed to a browser and the command line of
// the program that opens them (see Tessaril/URL/Browser.h).
#include <cstring>

#include "Tessaril/URL/Browser.h"

namespace Tessaril {
namespace URL {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The unreserved and reserved characters of an address ("%" is checked apart).
bool IsAddressCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != '\0' && std::strchr("-._~:/?#[]@!$&'()*+,;=", c) != nullptr;
}

// The length of the scheme and its "://" when it is http or https, else 0.
size_t SchemeLength(const char* url) {
  static const char* const kSchemes[] = {"http://", "https://"};
  for (const char* scheme : kSchemes) {
    size_t n = 0;
    while (scheme[n] && (url[n] | 0x20) == scheme[n]) ++n;
    if (!scheme[n]) return n;
  }
  return 0;
}

// A letter, digit or underscore: "%L" before one is the start of an
// environment variable's name ("%LOCALAPPDATA%"), not the file.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Whether url[from...] holds only address characters and whole escapes.
bool IsAddressText(const char* url, size_t from, size_t length) {
  for (size_t i = from; i < length; ++i) {
    if (url[i] == '%') {
      if (!IsHexDigit(url[i + 1]) || !IsHexDigit(url[i + 2])) return false;
      i += 2;
    } else if (!IsAddressCharacter(url[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsMailUrl(const char* url) {
  if (!url) return false;
  static const char kScheme[] = "mailto:";
  size_t n = 0;
  while (kScheme[n] && (url[n] | 0x20) == kScheme[n]) ++n;
  if (kScheme[n]) return false;
  const size_t length = std::strlen(url);
  // Something to write to (an address, or a query), never a path.
  if (length == n || length > kMaxBrowserUrlLength || url[n] == '/') return false;
  return IsAddressText(url, n, length);
}

bool IsBrowserUrl(const char* url) {
  if (!url) return false;
  const size_t length = std::strlen(url);
  const size_t scheme = SchemeLength(url);
  if (scheme == 0 || length > kMaxBrowserUrlLength) return false;
  // A host: the authority is not empty and does not start a path.
  const char first = url[scheme];
  if (first == '\0' || first == '/' || first == '?' || first == '#' || first == ':' || first == '@') return false;
  return IsAddressText(url, scheme, length);
}

std::string FillOpenCommand(const std::string& command, const char* url) {
  if (!IsBrowserUrl(url)) return std::string();
  // The address holds no quote, backslash or blank (IsBrowserUrl): inside
  // double quotes it cannot end them, and within its own it is one argument
  // even for a command that runs through a command interpreter.
  const std::string quoted = std::string(1, '"') + url + '"';
  std::string line;
  bool inQuotes = false, placed = false;
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == '"') inQuotes = !inQuotes;
    if (c != '%' || i + 1 >= command.size()) {
      line += c;
      continue;
    }
    const char next = command[i + 1];
    const bool file = next == '1' || next == '0' ||
                      ((next == 'L' || next == 'l') && !(i + 2 < command.size() && IsNameCharacter(command[i + 2])));
    if (file) {
      line += inQuotes ? std::string(url) : quoted;
      placed = true;
    } else if (next == '*' || (next >= '2' && next <= '9')) {
      // no other arguments
    } else if (next == '%') {
      line += '%';
    } else {
      line += c;
      continue;
    }
    ++i;
  }
  if (!placed) {
    if (!line.empty() && line.back() != ' ') line += ' ';
    line += quoted;
  }
  return line;
}

}  // namespace URL
}  // namespace Tessaril
