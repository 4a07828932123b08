// macOS body of the registry helpers: the values live in one process-wide map
// in memory, filled on demand from plain-text preference files (format and
// escaping in ZReg.h) and written back by ZRegFlush.
//
// Roots and folders: the user root "Current User" keeps its files in the
// user's Preferences folder; the machine root "Local Machine" in
// "<Users>/Shared/Tessaril"; the service root "Veltornet" in
// "<Users>/Shared/Veltornet".
//
// A flush writes each file to a temporary name beside it through the file
// layer, syncs it and renames it over the old one, so that a crash or a full
// disk leaves the old file whole; the values of a file that could not be
// written stay in memory for the next flush. A file that exists but could
// not be read is not replaced until a later call has read it. Files get mode
// 0644 and the folders the flush creates 0755, whatever the umask:
// machine-wide values are read by every user's installer and must not be
// writable by all of them.
//
// Layout: state; folders and paths; escaping; reading a file; the map calls;
// the flush; the public calls; the service registration.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "Compat/CoreServices.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Allocator_STL.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Using.h"
#include "Tessaril/ZReg.h"

namespace ZRegCompat {
namespace {

using Tessaril::Sys::String;

constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;
const char kUserRoot[] = "Current User";
const char kMachineRoot[] = "Local Machine";
const char kServiceRoot[] = "Veltornet";

struct NoCaseLess {
  bool operator()(const String& a, const String& b) const {
    return Tessaril::String::CompareNoCase(a.c_str(), b.c_str()) < 0;
  }
};

template <class Key, class Mapped>
using Map = std::map<Key, Mapped, NoCaseLess, Tessaril::Memory::AllocSTL<std::pair<const Key, Mapped>>>;
using NameSet = std::set<String, NoCaseLess, Tessaril::Memory::AllocSTL<String>>;

struct State {
  std::recursive_mutex lock;  // the engine calls from one thread at a time; tests and tools need not
  Map<String, Value> values;  // by map key
  NameSet loadedFiles;        // file paths read in this run
  NameSet unreadableFiles;    // files that exist but could not be read: never replaced before they are
  bool haveUserFolder = false;
  bool haveSharedFolder = false;
  char userFolder[kPathSize] = {};
  char sharedFolder[kPathSize] = {};
};

std::atomic<State*> g_state{nullptr};

// Made on first use; never freed (a flush may come late in the exit).
State& TheState() {
  static State* state = [] {
    State* made = new State;
    g_state.store(made);
    return made;
  }();
  return *state;
}

// ---- folders and paths ------------------------------------------------------

// mkdir -p; the folders it makes get `mode` whatever the umask, folders that
// exist keep theirs. True when the folder exists afterwards.
bool MakeFolders(const char* path, mode_t mode) {
  char text[kPathSize];
  if (Tessaril::String::Copy(text, path, sizeof text) != strlen(path) || !text[0]) return false;
  for (size_t i = 1;; ++i) {
    const char saved = text[i];
    if (saved != '/' && saved != '\0') continue;
    text[i] = '\0';
    if (mkdir(text, mode) == 0) {
      (void)chmod(text, mode);
    } else if (errno != EEXIST) {
      return false;
    }
    text[i] = saved;
    if (saved == '\0') break;
  }
  struct stat status;
  return stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

bool FolderPath(FSVolumeRefNum domain, OSType type, char* out) {
  FSRef ref;
  out[0] = '\0';
  if (FSFindFolder(domain, type, kCreateFolder, &ref) != noErr) return false;
  if (FSRefMakePath(&ref, reinterpret_cast<UInt8*>(out), kPathSize) != noErr) {
    out[0] = '\0';
    return false;
  }
  return true;
}

const char* UserFolder() {
  State& state = TheState();
  if (!state.haveUserFolder) {
    (void)FolderPath(kUserDomain, kPreferencesFolderType, state.userFolder);
    state.haveUserFolder = true;
  }
  return state.userFolder;
}

const char* SharedFolderLocked() {
  State& state = TheState();
  if (!state.haveSharedFolder) {
    char users[kPathSize];
    if (FolderPath(kLocalDomain, kUsersFolderType, users) &&
        snprintf(state.sharedFolder, sizeof state.sharedFolder, "%s/Shared", users) < int(kPathSize)) {
      (void)MakeFolders(state.sharedFolder, kFolderMode);
    } else {
      state.sharedFolder[0] = '\0';
    }
    state.haveSharedFolder = true;
  }
  return state.sharedFolder;
}

// The folder of a root and the suffix below it; false for an unknown root.
bool RootFolder(const char* rootName, size_t rootLength, const char** folder, const char** suffix) {
  if (rootLength == strlen(kServiceRoot) && Tessaril::String::EqualsNoCaseN(rootName, kServiceRoot, rootLength)) {
    *folder = SharedFolderLocked();
    *suffix = "/Veltornet";
  } else if (rootLength == strlen(kMachineRoot) &&
             Tessaril::String::EqualsNoCaseN(rootName, kMachineRoot, rootLength)) {
    *folder = SharedFolderLocked();
    *suffix = "/Tessaril";
  } else if (rootLength == strlen(kUserRoot) && Tessaril::String::EqualsNoCaseN(rootName, kUserRoot, rootLength)) {
    *folder = UserFolder();
    *suffix = "";
  } else {
    return false;
  }
  return true;
}

const char* RootName(uint32_t flags) {
  if (flags & kZRegServiceRoot) return kServiceRoot;
  if (flags & kZRegMachine) return kMachineRoot;
  return kUserRoot;
}

// The length of the key's top-level part: up to its first '\'.
size_t TopLevelLength(const char* key) {
  const char* separator = strchr(key, '\\');
  return separator ? size_t(separator - key) : strlen(key);
}

// Whether a top-level key can stand in a file name. Keys come from install
// scripts: a '/' would name a sub-folder, and "..", "." or nothing would
// make the name a path of its own or walk out of the root's folder.
bool NamesAFile(const char* top, size_t length) {
  if (length == 0 || memchr(top, '/', length) || memchr(top, '\0', length)) return false;
  return !(top[0] == '.' && (length == 1 || (length == 2 && top[1] == '.')));
}

void MakeValuePathLocked(const char* key, const char* valueName, uint32_t flags, char* mapKey, char* filePath) {
  const char* root = RootName(flags);
  snprintf(mapKey, kPathSize, "%s\\%s\\%s", root, key, valueName);
  const size_t topLength = TopLevelLength(key);
  const char* folder = "";
  const char* suffix = "";
  // A key that names no file has none to read (the public calls refuse it).
  if (!NamesAFile(key, topLength)) {
    filePath[0] = '\0';
    return;
  }
  (void)RootFolder(root, strlen(root), &folder, &suffix);
  // Without its folder a root has no files: nothing is read from, or
  // written to, the file system's root or the working folder instead.
  if (!*folder) {
    filePath[0] = '\0';
    return;
  }
  snprintf(filePath, kPathSize, "%s%s/com.tessaril.%.*s.prefs", folder, suffix, int(topLength), key);
}

// ---- escaping ---------------------------------------------------------------

bool IsPlain(uint8_t byte) { return byte >= 0x20 && byte <= 0x7F && byte != '%'; }

int HexValue(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  if (digit >= 'A' && digit <= 'F') return digit - 'A' + 10;
  if (digit >= 'a' && digit <= 'f') return digit - 'a' + 10;
  return 0;
}

// ---- reading a file ---------------------------------------------------------

// The whole file through the file layer; false when it cannot be read.
bool ReadWholeFile(const char* path, String* text) {
  Tessaril::File::FileHandle* handle = nullptr;
  if (!Tessaril::File::Open(path, Tessaril::File::kOpenRead | Tessaril::File::kOpenShareRead |
                                      Tessaril::File::kOpenExisting,
                            &handle))
    return false;
  char chunk[16384];
  bool ok = true;
  for (;;) {
    uint32_t count = sizeof chunk;
    if (!Tessaril::File::Read(handle, chunk, &count)) {
      ok = false;
      break;
    }
    if (count == 0) break;
    text->append(chunk, count);
  }
  (void)Tessaril::File::Close(handle);
  return ok;
}

// The rest of the line from *position, which moves past its "\n"; false at
// the end of the text without a line end.
bool ReadLine(const String& text, size_t* position, String* line) {
  const size_t end = text.find('\n', *position);
  if (end == String::npos) return false;
  line->assign(text, *position, end - *position);
  *position = end + 1;
  return true;
}

void SkipLine(const String& text, size_t* position) {
  const size_t end = text.find('\n', *position);
  *position = end == String::npos ? text.size() : end + 1;
}

// The file as the folder spells it. The Mac's usual volumes ignore letter
// case, as the value map does; on one that does not, a key written in
// another case must still reach (and a flush replace) the file of its
// values, never a second file beside it.
String ResolveFileCase(const String& path) {
  if (path.empty() || Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing) return path;
  const size_t slash = path.rfind('/');
  if (slash == String::npos) return path;
  struct Search {
    const char* name;  // the file name wanted
    String found;      // the entry that matches it
  } search{path.c_str() + slash + 1, String()};
  (void)Tessaril::File::ProcessDirFast(String(path, 0, slash).c_str(), &search,
                                       [](const Tessaril::File::WalkEntry* entry) {
                                         Search* wanted = static_cast<Search*>(entry->user);
                                         if (entry->isFolder || !Tessaril::String::EqualsNoCase(entry->name, wanted->name))
                                           return true;
                                         wanted->found = entry->name;
                                         return false;
                                       });
  if (search.found.empty()) return path;
  return String(path, 0, slash + 1) + search.found;
}

// Adds the file's records that the map does not hold yet. A record whose key
// the map holds is skipped whole, its value line included, so that the line
// is never taken for a record of its own. False when the file exists but
// could not be read: a flush would otherwise replace it with this run's
// values alone.
bool LoadFile(const char* filePath) {
  State& state = TheState();
  String text;
  const String path = ResolveFileCase(String(filePath));
  if (!ReadWholeFile(path.c_str(), &text)) {
    if (Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathFile) return true;
    state.unreadableFiles.insert(String(filePath));
    return false;
  }
  state.unreadableFiles.erase(String(filePath));
  size_t position = 0;
  String mapKey;
  while (position < text.size()) {
    const char mark = text[position++];
    if (!ReadLine(text, &position, &mapKey)) break;
    const bool known = mark == '#' || mark == '$' || mark == '@';
    if (state.values.count(mapKey)) {
      if (known) SkipLine(text, &position);
      continue;
    }
    Value& value = state.values[mapKey];
    if (mark == '#') {
      // The number ends at its line end or at the end of the file.
      value.type = kValueInteger;
      value.number = int32_t(strtol(text.c_str() + position, nullptr, 10));
      SkipLine(text, &position);
    } else if (mark == '$' || mark == '@') {
      ReadEscaped(text.data(), text.size(), &position, &value.bytes);
      value.type = mark == '$' ? kValueString : kValueBinary;
    }
  }
  return true;
}

Value* FindValueLocked(const char* mapKey, const char* filePath) {
  State& state = TheState();
  const String key(mapKey);
  auto found = state.values.find(key);
  if (found != state.values.end()) return &found->second;
  // A file that could not be read is tried again at the next miss.
  if (state.loadedFiles.insert(String(filePath)).second && !LoadFile(filePath))
    state.loadedFiles.erase(String(filePath));
  found = state.values.find(key);
  return found != state.values.end() ? &found->second : nullptr;
}

Value* GetOrAddValueLocked(const char* mapKey, const char* filePath) {
  Value* value = FindValueLocked(mapKey, filePath);
  if (!value) return &TheState().values[String(mapKey)];
  value->type = kValueEmpty;
  value->number = 0;
  value->bytes.clear();
  return value;
}

// ---- the flush --------------------------------------------------------------

// One preference file being written.
struct Group {
  String path;          // the file
  String folder;        // its folder
  String text;          // the records
  bool written = false; // at least one record
  bool failed = false;  // the file could not be replaced: its values stay
};

// Writes the text to a temporary file beside the path and renames it over
// the path. The old file stays as it was unless everything succeeded.
bool ReplaceFile(const String& path, const String& text) {
  char temporary[kPathSize + 32];
  if (snprintf(temporary, sizeof temporary, "%s.%ld.tmp", path.c_str(), long(getpid())) >= int(sizeof temporary))
    return false;
  Tessaril::File::FileHandle* handle = nullptr;
  if (!Tessaril::File::Open(temporary, Tessaril::File::kOpenWrite | Tessaril::File::kOpenTruncate, &handle))
    return false;
  bool ok = text.empty() || Tessaril::File::WriteCount(handle, text.data(), uint32_t(text.size()));
  ok = ok && Tessaril::File::Flush(handle);
  ok = Tessaril::File::Close(handle) && ok;
  ok = ok && chmod(temporary, kFileMode) == 0;
  // The file layer's Move refuses an existing target; replacing in one step
  // is rename's.
  ok = ok && rename(temporary, path.c_str()) == 0;
  if (!ok) (void)Tessaril::File::Delete(temporary);
  return ok;
}

// The group of a map key: the text before its second '\'; false without one.
bool GroupOf(const String& mapKey, size_t* length) {
  const size_t first = mapKey.find('\\');
  if (first == String::npos) return false;
  const size_t second = mapKey.find('\\', first + 1);
  if (second == String::npos) return false;
  *length = second;
  return true;
}

void AppendRecord(String* text, const String& mapKey, const Value& value) {
  if (value.type == kValueInteger) {
    char number[16];
    snprintf(number, sizeof number, "%d", int(value.number));
    text->append("#").append(mapKey).append("\n").append(number).append("\n");
  } else {
    text->append(value.type == kValueString ? "$" : "@").append(mapKey).append("\n");
    WriteEscaped(text, value.bytes.data(), value.bytes.size());
  }
}

void FlushLocked() {
  State& state = TheState();
  Map<String, Group> groups;
  for (const auto& entry : state.values) {
    size_t length = 0;
    if (!GroupOf(entry.first, &length)) continue;
    const String name(entry.first, 0, length);
    auto found = groups.find(name);
    if (found == groups.end()) {
      const size_t rootLength = name.find('\\');
      const char* folder = "";
      const char* suffix = "";
      if (!NamesAFile(name.c_str() + rootLength + 1, name.size() - rootLength - 1) ||
          !RootFolder(name.c_str(), rootLength, &folder, &suffix))
        continue;
      Group group;
      group.failed = !*folder;
      group.folder.append(folder).append(suffix);
      group.path.append(group.folder).append("/com.tessaril.").append(name, rootLength + 1, String::npos);
      group.path.append(".prefs");
      if (state.unreadableFiles.count(group.path)) group.failed = true;
      found = groups.emplace(name, std::move(group)).first;
    }
    if (entry.second.type == kValueEmpty) continue;
    AppendRecord(&found->second.text, entry.first, entry.second);
    found->second.written = true;
  }
  for (auto& entry : groups) {
    Group& group = entry.second;
    if (group.failed) continue;
    group.path = ResolveFileCase(group.path);
    if (!group.written) {
      // Every value of the file was deleted: so is the file.
      if (Tessaril::File::GetPathKind(group.path.c_str()) == Tessaril::File::kPathFile)
        group.failed = !Tessaril::File::Delete(group.path.c_str());
      continue;
    }
    group.failed = !MakeFolders(group.folder.c_str(), kFolderMode) || !ReplaceFile(group.path, group.text);
  }
  // Forget everything but the values of files that could not be replaced.
  for (auto value = state.values.begin(); value != state.values.end();) {
    size_t length = 0;
    auto group = GroupOf(value->first, &length) ? groups.find(String(value->first, 0, length)) : groups.end();
    if (group != groups.end() && group->second.failed) {
      ++value;
    } else {
      value = state.values.erase(value);
    }
  }
  NameSet kept;
  for (const auto& group : groups) {
    if (group.second.failed && state.loadedFiles.count(group.second.path)) kept.insert(group.second.path);
  }
  state.loadedFiles.swap(kept);
}

void ForgetAll() {
  State& state = TheState();
  state.values.clear();
  state.loadedFiles.clear();
  state.unreadableFiles.clear();
  state.haveUserFolder = state.haveSharedFolder = false;
  state.userFolder[0] = state.sharedFolder[0] = '\0';
}

// False for a missing key or value name, an empty value name, or a key that
// names no file; only the last is reported. Called before anything looks at
// the file system.
bool Usable(const char* key, const char* valueName) {
  if (!key || !valueName || !*valueName) return false;
  if (NamesAFile(key, TopLevelLength(key))) return true;
  SetLastOSError(EINVAL);
  SetLastErrorCode(Tessaril::File::kErrorInvalid);
  char message[kPathSize + 64];
  snprintf(message, sizeof message, "ZReg - the key's first part cannot name a preference file - %s", key);
  ReportError(Tessaril::File::kErrorInvalid, message, kFacilityFile);
  return false;
}

}  // namespace

void MakeValuePath(const char* key, const char* valueName, uint32_t flags, char mapKey[kPathSize],
                   char filePath[kPathSize]) {
  std::lock_guard<std::recursive_mutex> hold(TheState().lock);
  MakeValuePathLocked(key ? key : "", valueName ? valueName : "", flags, mapKey, filePath);
}

Value* FindValue(const char* mapKey, const char* filePath) {
  std::lock_guard<std::recursive_mutex> hold(TheState().lock);
  return FindValueLocked(mapKey, filePath);
}

Value* GetOrAddValue(const char* mapKey, const char* filePath) {
  std::lock_guard<std::recursive_mutex> hold(TheState().lock);
  return GetOrAddValueLocked(mapKey, filePath);
}

const char* GetSharedFolder() {
  std::lock_guard<std::recursive_mutex> hold(TheState().lock);
  return SharedFolderLocked();
}

void WriteEscaped(String* line, const void* bytes, size_t count) {
  static const char kDigits[] = "0123456789ABCDEF";
  const uint8_t* data = static_cast<const uint8_t*>(bytes);
  bool inRun = false;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t byte = data[i];
    if (!inRun) {
      if (IsPlain(byte)) {
        line->push_back(char(byte));
        continue;
      }
      if (byte == '%') {
        line->append("%%");
        continue;
      }
      line->push_back('%');
      inRun = true;
    } else if (IsPlain(byte) && (i + 1 == count || IsPlain(data[i + 1]))) {
      line->push_back('%');
      line->push_back(char(byte));
      inRun = false;
      continue;
    }
    line->push_back(kDigits[byte >> 4]);
    line->push_back(kDigits[byte & 15]);
  }
  if (inRun) line->push_back('%');
  line->push_back('\n');
}

void ReadEscaped(const char* text, size_t length, size_t* position, String* bytes) {
  size_t at = *position;
  bool inRun = false;
  bool justOpened = false;
  while (at < length && text[at] != '\n') {
    const char c = text[at++];
    if (!inRun) {
      if (c == '%') {
        inRun = true;
        justOpened = true;
      } else {
        bytes->push_back(c);
      }
      continue;
    }
    if (c == '%') {
      if (justOpened) bytes->push_back('%');
      inRun = false;
      continue;
    }
    justOpened = false;
    if (at >= length || text[at] == '\n') break;  // half a pair: the writer never leaves one
    bytes->push_back(char(HexValue(c) << 4 | HexValue(text[at++])));
  }
  if (at < length) ++at;  // the line end
  *position = at;
}

void ResetForTests() {
  std::lock_guard<std::recursive_mutex> hold(TheState().lock);
  ForgetAll();
}

}  // namespace ZRegCompat

using ZRegCompat::kPathSize;
using ZRegCompat::Value;

bool ZRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer, size_t size) {
  if (!ZRegCompat::Usable(key, valueName)) return false;
  std::lock_guard<std::recursive_mutex> hold(ZRegCompat::TheState().lock);
  char mapKey[kPathSize], filePath[kPathSize];
  ZRegCompat::MakeValuePathLocked(key, valueName, flags, mapKey, filePath);
  const Value* value = ZRegCompat::FindValueLocked(mapKey, filePath);
  if (!value || value->type != ZRegCompat::kValueString) return false;
  (void)Tessaril::String::Copy(buffer, value->bytes.c_str(), size);
  return true;
}

bool ZRegLoadStringMaxPath(const char* key, const char* valueName, uint32_t flags, char* buffer) {
  return ZRegLoadString(key, valueName, flags, buffer, kZRegMaxPathSize);
}

bool ZRegLoadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* number) {
  if (!ZRegCompat::Usable(key, valueName)) return false;
  std::lock_guard<std::recursive_mutex> hold(ZRegCompat::TheState().lock);
  char mapKey[kPathSize], filePath[kPathSize];
  ZRegCompat::MakeValuePathLocked(key, valueName, flags, mapKey, filePath);
  const Value* value = ZRegCompat::FindValueLocked(mapKey, filePath);
  if (!value || value->type != ZRegCompat::kValueInteger) return false;
  *number = uint32_t(value->number);
  return true;
}

bool ZRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text, bool) {
  if (!ZRegCompat::Usable(key, valueName)) return false;
  std::lock_guard<std::recursive_mutex> hold(ZRegCompat::TheState().lock);
  char mapKey[kPathSize], filePath[kPathSize];
  ZRegCompat::MakeValuePathLocked(key, valueName, flags, mapKey, filePath);
  Value* value = ZRegCompat::GetOrAddValueLocked(mapKey, filePath);
  value->type = ZRegCompat::kValueString;
  value->bytes.assign(text ? text : "");
  return true;
}

bool ZRegSaveValue(const char* key, const char* valueName, uint32_t flags, uint32_t number, bool) {
  if (!ZRegCompat::Usable(key, valueName)) return false;
  std::lock_guard<std::recursive_mutex> hold(ZRegCompat::TheState().lock);
  char mapKey[kPathSize], filePath[kPathSize];
  ZRegCompat::MakeValuePathLocked(key, valueName, flags, mapKey, filePath);
  Value* value = ZRegCompat::GetOrAddValueLocked(mapKey, filePath);
  value->type = ZRegCompat::kValueInteger;
  value->number = int32_t(number);
  return true;
}

bool ZRegDeleteValue(const char* key, const char* valueName, uint32_t flags) {
  if (!ZRegCompat::Usable(key, valueName)) return false;
  std::lock_guard<std::recursive_mutex> hold(ZRegCompat::TheState().lock);
  char mapKey[kPathSize], filePath[kPathSize];
  ZRegCompat::MakeValuePathLocked(key, valueName, flags, mapKey, filePath);
  if (Value* value = ZRegCompat::FindValueLocked(mapKey, filePath)) {
    value->type = ZRegCompat::kValueEmpty;
    value->number = 0;
    value->bytes.clear();
  }
  return true;
}

void ZRegFlush() {
  std::lock_guard<std::recursive_mutex> hold(ZRegCompat::TheState().lock);
  ZRegCompat::FlushLocked();
}

namespace {

// The values are freed while the allocator and the file layer still stand;
// nothing is written at exit (only ZRegFlush writes).
void Shutdown() {
  if (ZRegCompat::g_state.load()) ZRegCompat::ForgetAll();
}

struct ZRegRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::ZReg"};
  ZRegRegistration() {
    Tessaril::Using::SetShutdownCallback("Tessaril::ZReg", Shutdown);
    Tessaril::Using::AddDependency("Tessaril::ZReg", "Tessaril::Memory");
    Tessaril::Using::AddDependency("Tessaril::ZReg", "Tessaril::File");
  }
} g_zregRegistration;

}  // namespace
