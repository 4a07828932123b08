// Path helpers: platform-neutral code only. Slash and backslash are both
// separators everywhere. A path that does not fit its buffer is refused, never
// cut: a cut path names another file or folder.
#include <cstring>

#include "StringInternal.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace String {

using Internal::IsSeparator;

const char* FindFileName(const char* path) {
  if (!path) return "";
  const char* name = path;
  for (const char* p = path; *p; ++p)
    if (IsSeparator(*p)) name = p + 1;
  return name;
}

char* FindFileName(char* path) {
  return path ? const_cast<char*>(FindFileName(static_cast<const char*>(path))) : nullptr;
}

const char* FindExtensionAt(const char* path, size_t offset) {
  if (!path) return "";
  const char* name = FindFileName(path);
  const char* dot = std::strrchr(name, '.');
  if (!dot) return name + std::strlen(name);
  const size_t rest = std::strlen(dot);
  return dot + (offset < rest ? offset : rest);
}

const char* FindExtensionDot(const char* path) { return FindExtensionAt(path, 0); }

const char* FindExtension(const char* path) { return FindExtensionAt(path, 1); }

char DetectPathSeparator(const char* path) {
  if (path)
    for (; *path; ++path)
      if (IsSeparator(*path)) return *path;
  return '\\';
}

bool StripTrailingSeparator(char* path) {
  if (!path) return false;
  const size_t length = std::strlen(path);
  if (length == 0 || !IsSeparator(path[length - 1])) return false;
  path[length - 1] = 0;
  return true;
}

bool AppendTrailingSeparator(char* path, size_t size, char separator) {
  if (!path || size < 2) return false;
  const size_t length = strnlen(path, size);
  if (length == size) return false;
  if (separator == 0) separator = DetectPathSeparator(path);
  if (length > 0 && IsSeparator(path[length - 1])) {
    path[length - 1] = separator;
    return true;
  }
  // A full buffer fails: overwriting the last character would name another folder.
  if (length + 2 > size) return false;
  path[length] = separator;
  path[length + 1] = 0;
  return true;
}

// Copies length bytes and a terminator when they fit; else "" (when there is
// room for that) and false.
static bool CopyPart(char* destination, size_t size, const char* part, size_t length) {
  if (!destination) return true;
  if (length + 1 > size) {
    if (size > 0) destination[0] = 0;
    return false;
  }
  std::memmove(destination, part, length);
  destination[length] = 0;
  return true;
}

bool SplitPath(const char* path, char* folder, size_t folderSize, char* name, size_t nameSize) {
  if (!path) path = "";
  const char* fileName = FindFileName(path);
  // The name first: the folder may be written over the path itself.
  const bool nameFits = CopyPart(name, nameSize, fileName, std::strlen(fileName));
  const bool folderFits = CopyPart(folder, folderSize, path, static_cast<size_t>(fileName - path));
  return nameFits && folderFits;
}

char* JoinPath(char* destination, size_t size, const char* base, const char* name) {
  if (!destination || size == 0) return nullptr;
  if (!base) base = "";
  if (!name) name = "";
  while (IsSeparator(*name)) ++name;
  size_t baseLength = std::strlen(base);
  const size_t nameLength = std::strlen(name);
  // A trailing separator of the other kind is replaced, not added to.
  const bool addSeparator = baseLength > 0 && !IsSeparator(base[baseLength - 1]);
  if (baseLength + addSeparator + nameLength + 1 > size) {
    if (destination != base) destination[0] = 0;
    return nullptr;
  }
  const char separator = DetectPathSeparator(base);
  std::memmove(destination, base, baseLength);
  if (addSeparator)
    destination[baseLength++] = separator;
  else if (baseLength > 0)
    destination[baseLength - 1] = separator;
  std::memcpy(destination + baseLength, name, nameLength);
  destination[baseLength + nameLength] = 0;
  return NormalizeSeparators(destination, destination, size);
}

bool HasInvalidFileNameChars(const char* name) {
  return name && std::strpbrk(name, "*/:><|?\"") != nullptr;
}

bool IsContainedRelativePath(const char* name) {
  if (!name || !*name || *name == '/' || *name == '\\' || std::strchr(name, ':')) return false;
  for (const char* part = name; *part;) {
    const char* end = part;
    while (*end && *end != '/' && *end != '\\') ++end;
    // ".." itself, and the names of dots and spaces that Windows shortens to
    // it by stripping their trailing dots and spaces ("...", ".. ", ". .");
    // "." stays where it is.
    bool dotsAndSpaces = end - part != 1 || part[0] != '.';
    for (const char* c = part; dotsAndSpaces && c < end; ++c) dotsAndSpaces = *c == '.' || *c == ' ';
    if (dotsAndSpaces && end > part) return false;
    part = *end ? end + 1 : end;
  }
  return true;
}

}  // namespace String
}  // namespace Tessaril
