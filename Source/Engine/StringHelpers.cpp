// String helpers: generic code only (the code-page step is PlatformText).
#include "Engine/StringHelpers.h"

#include "PlatformText.h"
#include "Tessaril/Buffer.h"
#include "Tessaril/File.h"

namespace {

constexpr size_t kUrlCodePageBuffer = 260;
constexpr uint32_t kStackUnits = 1024;

inline bool IsSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace

// Appends to out without clearing it, so callers can build up a line. For a<b, the loop stops at
// index 1, adds the run "a" and the entity, and sets plain to 2; the final append adds "b". The
// apostrophe is not escaped, so inside an attribute the result needs double quotes around it.
void AppendEscapedXml(ByteString& out, const ByteString& text) {
  // The runs between the characters to escape go in whole.
  size_t plain = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '&': entity = "&amp;"; break;
      case '<': entity = "&lt;"; break;
      case '>': entity = "&gt;"; break;
      case '"': entity = "&quot;"; break;
      // This continue belongs to the for loop: an ordinary character skips the append below and
      // just lengthens the current run.
      default: continue;
    }
    out.append(text, plain, i - plain);
    out += entity;
    plain = i + 1;
  }
  out.append(text, plain, ByteString::npos);
}

ByteString EscapeXml(const ByteString& text) {
  ByteString out;
  // A lower bound, as escaping can lengthen the text but not shorten it.
  out.reserve(text.size());
  AppendEscapedXml(out, text);
  return out;
}

// Works on the bytes of the system code page, not on the UTF-8 input. A space becomes %20 and a
// byte 0xE9 becomes %e9. Characters such as '/', '?' and '&' pass unchanged, so a whole URL keeps
// its structure. '%' is escaped too, so text that is already encoded gets encoded again: %20 turns
// into %2520.
ByteString UrlEncode(const ByteString& text) {
  static const char kHex[] = "0123456789abcdef";
  const ByteString bytes = ToSystemCodePage(text, kUrlCodePageBuffer);
  ByteString out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    // Where char is signed, a byte from 0x80 up would be negative, fail the range test and index
    // outside kHex.
    const uint8_t b = static_cast<uint8_t>(c);
    if (b <= 0x20 || b >= 0x80 || c == '"' || c == '%' || c == '<' || c == '>' || c == '{' || c == '}') {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += c;
    }
  }
  return out;
}

// The index counts from zero and empty fields count. In "a;b;;c" index 1 gives "b", index 2 an
// empty string and index 3 "c". Index 4 also gives an empty string, so the result does not tell a
// missing field from an empty one.
ByteString GetDelimitedField(const ByteString& text, char separator, uint32_t index) {
  size_t start = 0;
  for (uint32_t skipped = 0; skipped < index; ++skipped) {
    const size_t next = text.find(separator, start);
    if (next == ByteString::npos) return ByteString();
    start = next + 1;
  }
  const size_t end = text.find(separator, start);
  return text.substr(start, end == ByteString::npos ? ByteString::npos : end - start);
}

// Adds to the list without clearing it and drops empty parts: "a;;b" adds two entries. The return
// value is the size of the whole list, including entries that were there before the call.
uint32_t SplitString(const ByteString& text, char separator, ByteStringList& list) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(separator, start);
    if (end == ByteString::npos) end = text.size();
    if (end > start) list.push_back(text.substr(start, end - start));
    // After the last part end is text.size(), so start moves one past it and the loop ends.
    start = end + 1;
  }
  return static_cast<uint32_t>(list.size());
}

ByteString ReplaceChar(const ByteString& text, char from, char to) {
  ByteString out = text;
  for (char& c : out)
    if (c == from) c = to;
  return out;
}

ByteString RemoveChar(const ByteString& text, char character) {
  ByteString out;
  out.reserve(text.size());
  for (const char c : text)
    if (c != character) out += c;
  return out;
}

ByteString StripTrailingChar(const ByteString& text, char character) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == character) --end;
  return text.substr(0, end);
}

// Strips every trailing separator, even that of a root: "C:\" becomes "C:" and "/" becomes empty.
ByteString StripTrailingSeparators(const ByteString& path) {
  size_t end = path.size();
  while (end > 0 && IsSeparator(path[end - 1])) --end;
  return path.substr(0, end);
}

ByteString AppendCharIfMissing(const ByteString& text, char character) {
  if (!text.empty() && text.back() == character) return text;
  return text + character;
}

ByteString ToWindowsPath(const ByteString& path) { return ReplaceChar(path, '/', '\\'); }

ByteString ToDisplayText(const ByteString& message) { return ReplaceChar(message, '\\', kDisplaySeparator); }

// The root is measured on the backslash form and cut from that same form, so the result has
// backslashes whatever the input used.
ByteString GetPathRootOrUnknown(const ByteString& path) {
  const ByteString windows = ToWindowsPath(path);
  const int32_t root = Tessaril::File::GetRootLength(windows.c_str());
  if (root <= 0) return "<unknown>";
  return windows.substr(0, static_cast<size_t>(root));
}

// Touches ASCII letters only, independent of the locale; the bytes of multi-byte UTF-8 characters
// lie outside a to z and stay intact.
ByteString ToUpper(const ByteString& text) {
  ByteString out = text;
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

WideString WideFromUtf8(const ByteString& text) {
  Tessaril::Util::Buffer<kStackUnits, Tessaril::String::WideChar> buffer;
  // One unit per byte is enough: UTF-8 takes at least one byte for each UTF-16 unit it yields, and
  // four bytes for a surrogate pair. The extra unit is for the terminator.
  if (!buffer.Resize(static_cast<uint32_t>(text.size() + 1))) return WideString();
  Tessaril::String::ConvertUTF8ToUTF16(buffer.Data(), buffer.Count(), text.c_str(),
                                       static_cast<ptrdiff_t>(text.size()));
  // The string below is built up to the first zero, so a terminator must exist even if the
  // conversion filled the buffer.
  buffer[buffer.Count() - 1] = 0;
  return WideString(buffer.Data());
}

WideString WideFromUtf8CStr(const char* text) { return WideFromUtf8(ByteString(text ? text : "")); }

ByteString Utf8FromWide(const WideString& text) {
  Tessaril::Util::Buffer<kStackUnits, char> buffer;
  // UTF-8 needs at most three bytes per UTF-16 unit, so six leave ample room. A failed Resize
  // gives an empty string, which looks the same as empty input.
  if (!buffer.Resize(static_cast<uint32_t>(text.size() * 6 + 1))) return ByteString();
  Tessaril::String::ConvertUTF16ToUTF8(buffer.Data(), buffer.Count(), text.c_str(),
                                       static_cast<ptrdiff_t>(text.size()));
  buffer[buffer.Count() - 1] = 0;
  return ByteString(buffer.Data());
}

ByteString Utf8FromWideCStr(const Tessaril::String::WideChar* text) {
  return Utf8FromWide(text ? WideString(text) : WideString());
}
