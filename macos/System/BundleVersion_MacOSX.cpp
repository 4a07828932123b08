// macOS body of the bundle version: the information dictionary of a bundle
// ("Contents/Info.plist", or "Info.plist" in a flat bundle) or of a
// property-list file, read with expat, and its version keys. Only the
// top-level dictionary's string values count. Only POSIX code lives here.
#include <expat.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "Tessaril/Debug.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace {

constexpr size_t kPathSize = 1024;

using Tessaril::Sys::String;

// The two version strings of a property list's top-level dictionary.
struct VersionKeys {
  String fileVersion;    // "TessarilFileVersion"
  String bundleVersion;  // "CFBundleVersion"
  bool hasFileVersion = false;
  bool hasBundleVersion = false;
};

// Parse state. Depth 1 is <plist>, 2 the top-level <dict>, 3 its entries.
struct PlistReader {
  XML_Parser parser = nullptr;
  VersionKeys* keys = nullptr;
  int depth = 0;
  bool notPlist = false;  // the root is not <plist> holding a <dict>
  bool capturing = false;  // inside a <key> or <string> at depth 3
  String text;             // its character data
  String pendingKey;       // the key whose value comes next
  bool hasPendingKey = false;
};

void XMLCALL OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto* reader = static_cast<PlistReader*>(data);
  ++reader->depth;
  if ((reader->depth == 1 && strcmp(name, "plist") != 0) || (reader->depth == 2 && strcmp(name, "dict") != 0)) {
    reader->notPlist = true;
    XML_StopParser(reader->parser, XML_FALSE);
    return;
  }
  if (reader->depth != 3) return;
  const bool isKey = strcmp(name, "key") == 0;
  // A key's value is the element that follows it, whatever its type.
  if (!isKey && strcmp(name, "string") != 0) reader->hasPendingKey = false;
  reader->capturing = isKey || reader->hasPendingKey;
  reader->text.clear();
}

void XMLCALL OnEnd(void* data, const XML_Char* name) {
  auto* reader = static_cast<PlistReader*>(data);
  if (reader->depth-- != 3 || !reader->capturing) return;
  reader->capturing = false;
  if (strcmp(name, "key") == 0) {
    reader->pendingKey = reader->text;
    reader->hasPendingKey = true;
    return;
  }
  reader->hasPendingKey = false;
  VersionKeys* keys = reader->keys;
  if (reader->pendingKey == "TessarilFileVersion") {
    keys->fileVersion = reader->text;
    keys->hasFileVersion = true;
  } else if (reader->pendingKey == "CFBundleVersion") {
    keys->bundleVersion = reader->text;
    keys->hasBundleVersion = true;
  }
}

void XMLCALL OnText(void* data, const XML_Char* text, int length) {
  auto* reader = static_cast<PlistReader*>(data);
  if (reader->capturing) reader->text.append(text, static_cast<size_t>(length));
}

void ReportBadList(const char* path, const char* reason, unsigned long line) {
  char message[kPathSize + 160];
  snprintf(message, sizeof message, "GetBundleVersion: %s: %s (line %lu)\n", path, reason, line);
  Tessaril::Debug::OutputString(message);
}

// Reads the file's version keys; false (with a message) when it is not a
// readable XML property list.
bool ReadVersionKeys(const char* path, VersionKeys* keys) {
  FILE* file = fopen(path, "rb");
  if (!file) return false;
  PlistReader reader;
  reader.keys = keys;
  reader.parser = XML_ParserCreate("UTF-8");
  if (!reader.parser) {
    fclose(file);
    return false;
  }
  XML_SetUserData(reader.parser, &reader);
  XML_SetElementHandler(reader.parser, OnStart, OnEnd);
  XML_SetCharacterDataHandler(reader.parser, OnText);
  bool parsed = true;
  char chunk[16384];
  for (bool last = false; parsed && !last;) {
    const size_t count = fread(chunk, 1, sizeof chunk, file);
    last = count < sizeof chunk;
    parsed = XML_Parse(reader.parser, chunk, static_cast<int>(count), last ? XML_TRUE : XML_FALSE) ==
             XML_STATUS_OK;
  }
  const bool readError = ferror(file) != 0;
  fclose(file);
  if (!parsed || readError) {
    const char* reason = reader.notPlist ? "not a property list"
                         : readError     ? "read error"
                                         : XML_ErrorString(XML_GetErrorCode(reader.parser));
    ReportBadList(path, reason, XML_GetCurrentLineNumber(reader.parser));
  }
  XML_ParserFree(reader.parser);
  return parsed && !readError;
}

bool IsDirectory(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsFile(const char* path) {
  struct stat status;
  return stat(path, &status) == 0 && S_ISREG(status.st_mode);
}

// The information dictionary's file for the path; false when there is none
// or its name does not fit.
bool FindInfoList(const char* path, char* list, size_t size) {
  if (!IsDirectory(path)) return IsFile(path) && snprintf(list, size, "%s", path) < static_cast<int>(size);
  static const char* const kPlaces[] = {"Contents/Info.plist", "Info.plist"};
  const size_t length = strlen(path);
  const char* separator = length && path[length - 1] == '/' ? "" : "/";
  for (const char* place : kPlaces)
    if (snprintf(list, size, "%s%s%s", path, separator, place) < static_cast<int>(size) && IsFile(list)) return true;
  return false;
}

}  // namespace

bool GetBundleVersion(const char* path, int32_t version[4]) {
  for (int i = 0; i < 4; ++i) version[i] = 0;
  if (!path) return false;
  // Engine paths use backslashes; a path that does not fit is refused, not cut.
  char posixPath[kPathSize];
  const size_t length = strlen(path);
  if (length >= sizeof posixPath) return false;
  for (size_t i = 0; i <= length; ++i) posixPath[i] = path[i] == '\\' ? '/' : path[i];

  char list[kPathSize];
  VersionKeys keys;
  if (!FindInfoList(posixPath, list, sizeof list) || !ReadVersionKeys(list, &keys)) return false;
  using Tessaril::String::ScanDottedNumbers;
  if (keys.hasFileVersion && ScanDottedNumbers(keys.fileVersion.c_str(), version, 4) == 4) return true;
  for (int i = 0; i < 4; ++i) version[i] = 0;
  if (keys.hasBundleVersion && ScanDottedNumbers(keys.bundleVersion.c_str(), version, 4) >= 1) return true;
  for (int i = 0; i < 4; ++i) version[i] = 0;
  return false;
}
