// Four-part versions, four-character codes and the file-version entry point:
// platform-neutral code only (the version readers are the _Win32 and _Posix
// bodies of ReadFileVersionNumbers).
#include "Version/Version.h"

#include <cstring>

#include "Tessaril/Debug.h"
#include "Tessaril/Format.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"

namespace Version {

// Holds four-part version numbers and four-character codes and converts both to and from text. A
// version gets its parts from FromParts, from Parse, or from a file through ReadFileVersion and
// SetNumbers; Compare then orders two versions by those parts. The optional text_ belongs to one
// object alone and plays no role in copying, comparing or ToString.
const ComponentVersion ComponentVersion::Unset;

ComponentVersion::ComponentVersion(const ComponentVersion& other) { CopyFrom(other); }

ComponentVersion& ComponentVersion::operator=(const ComponentVersion& other) {
  CopyFrom(other);
  return *this;
}

ComponentVersion::~ComponentVersion() { delete text_; }

ComponentVersion ComponentVersion::FromParts(int32_t a, int32_t b, int32_t c, int32_t d) {
  ComponentVersion version;
  version.parts_[0] = a;
  version.parts_[1] = b;
  version.parts_[2] = c;
  version.parts_[3] = d;
  return version;
}

ComponentVersion ComponentVersion::Parse(const char* text) {
  ComponentVersion version;
  int32_t parts[4];
  // Anything but exactly four numbers, or a negative one, gives a default-constructed version
  // instead of a partly filled one.
  if (Tessaril::String::ScanDottedNumbers(text, parts, 4) != 4) return version;
  for (int32_t part : parts)
    if (part < 0) return version;
  return FromParts(parts[0], parts[1], parts[2], parts[3]);
}

int ComponentVersion::Compare(const ComponentVersion& a, const ComponentVersion& b) {
  for (int i = 0; i < 4; ++i)
    if (a.parts_[i] != b.parts_[i]) return a.parts_[i] < b.parts_[i] ? -1 : 1;
  return 0;
}

bool ComponentVersion::IsGreater(const ComponentVersion& a, const ComponentVersion& b) { return Compare(a, b) == 1; }

// Copies the parts only. Copying the text_ pointer too would make two destructors delete the same
// string; an assigned version keeps the text it had.
void ComponentVersion::CopyFrom(const ComponentVersion& other) {
  std::memcpy(parts_, other.parts_, sizeof parts_);
}

void ComponentVersion::SetNumbers(const VersionNumbers& numbers) {
  std::memcpy(parts_, numbers.parts, sizeof parts_);
}

String ComponentVersion::ToString() const {
  String text;
  char buffer[kFormatToBufferSize];
  for (int i = 0; i < 4; ++i) {
    if (i > 0) text += '.';
    text += FormatToBuffer(buffer, "%d", parts_[i]);
  }
  return text;
}

bool ComponentVersion::IsValid() const {
  for (int32_t part : parts_)
    if (part < 0) return false;
  return true;
}

int32_t ComponentVersion::GetPart(int index) const {
  if (index < 0 || index >= Size()) {
#if TESSARIL_OS_POSIX
    Tessaril::Debug::OutputString(index < 0 ? "Assertion failed: index >= 0\n" : "Assertion failed: index < Size()\n");
#endif
    return -1;
  }
  return parts_[index];
}

void ComponentVersion::SetText(const char* text) {
  // The new string is made before the old one is deleted, so the argument may point into the
  // current text. Null just drops the text.
  String* replacement = text ? new String(text) : nullptr;
  delete text_;
  text_ = replacement;
}

bool ReadFileVersion(const char* path, ComponentVersion* version) {
  if (!version || !path || !*path) return false;
  // Read into a local first, so a failed read leaves the caller's version as it was.
  VersionNumbers numbers;
  if (!ReadFileVersionNumbers(path, &numbers)) return false;
  version->SetNumbers(numbers);
  return true;
}

// ---------------------------------------------------------------------------

FourCharCode::FourCharCode(const char* text) {
  if (!text) return;
  // Stops after four characters or at the terminator. "Game" fills all four bytes, so bytes_
  // cannot be used as a C string.
  for (int i = 0; i < 4 && text[i]; ++i) bytes_[i] = text[i];
}

String FourCharCode::ToString() const {
  String text;
  for (int i = 0; i < 4; ++i)
    if (bytes_[i]) text += bytes_[i];
  return text;
}

uint32_t FourCharCode::ToNumber() const {
  // Read as unsigned, because a signed char above 0x7F would spread its sign over the higher
  // bytes. The first character lands highest: "Game" gives 0x47616D65.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes_);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// Compares only up to the code's first zero byte: the code "F2" accepts "F2" and also "F2X", but
// refuses "F". Null or more than four characters never match.
bool FourCharCode::Matches(const char* text) const {
  if (!text || std::strlen(text) > 4) return false;
  // The text's terminator ends the comparison as a mismatch before anything
  // past it is read.
  for (int i = 0; i < 4 && bytes_[i]; ++i)
    if (text[i] != bytes_[i]) return false;
  return true;
}

}  // namespace Version
