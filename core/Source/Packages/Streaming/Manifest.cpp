// The streaming manifest: items, their text, the reader, the path registry
// and the lookups (see Tessaril/Streaming/Manifest.h).
#include "Tessaril/Streaming/Manifest.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Streaming/Queue.h"
#include "Tessaril/Streaming/ServerList.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace Streaming {
namespace Manifests {
namespace {

bool KeyIs(const char* key, const char* name) { return String::CompareNoCase(key, name) == 0; }

// Whole-text decimal with an optional sign; false for anything else or a
// value outside [low, high].
bool ParseDecimal(const char* text, int64_t low, int64_t high, int64_t* out) {
  if (!text || !*text) return false;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // At least one digit must follow the sign, so "-" alone is refused.
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  int64_t value = 0;
  for (; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    // Checked before the multiplication, so that value * 10 + 9 still fits in 64 bits and cannot
    // overflow.
    if (value > (INT64_MAX - 9) / 10) return false;
    value = value * 10 + (*p - '0');
  }
  if (negative) value = -value;
  if (value < low || value > high) return false;
  *out = value;
  return true;
}

// Parses into a 32-bit field; a bad number marks the item malformed and
// leaves the field as it was.
void SetNumber(const char* value, int32_t* field, bool* malformed) {
  int64_t v;
  if (ParseDecimal(value, INT32_MIN, INT32_MAX, &v)) *field = int32_t(v);
  else *malformed = true;
}

// Formats one line and appends it, both bounded.
void AppendLine(char* out, size_t size, const char* format, ...) {
  // A line longer than this buffer is cut, and vsnprintf still terminates it.
  char line[kFormatToBufferSize];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  String::Append(out, line, size);
}

// Empties the buffer so that the AppendLine calls that follow add to a valid, empty string.
void StartText(char* out, size_t size) {
  if (out && size > 0) out[0] = 0;
}

// A path part that cannot leave the streaming root: relative, no drive, no
// "." or ".." component, no control bytes.
bool IsContainedPath(const std::string& path, bool allowSeparators) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  size_t start = 0;
  // Runs one step past the end and treats the end as a separator, so the last component is checked
  // like the others. In "a/../b" the separator at index 4 closes the part "..", and the path is
  // refused.
  for (size_t i = 0; i <= path.size(); ++i) {
    char c = i < path.size() ? path[i] : '/';
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F || c == ':') return false;
    if (c == '/' || c == '\\') {
      if (i < path.size() && !allowSeparators) return false;
      std::string part = path.substr(start, i - start);
      if (part == "." || part == "..") return false;
      // An empty part at the very end is let through, so "a/" passes, as does an empty path.
      if (part.empty() && i < path.size()) return false;  // "a//b"
      start = i + 1;
    }
  }
  return true;
}

}  // namespace

// The base item knows no attributes; false makes ReadManifestText report the key as unknown.
bool ManifestItem::SetAttribute(const char*, const char*) { return false; }

void ManifestItem::Write(char* out, size_t size) const { StartText(out, size); }

// Attribute errors are remembered in malformed_ and reported here, because SetAttribute's false
// already means an unknown key. The derived checks call this one first.
bool ManifestItem::Validate(std::string* why) const {
  if (malformed_) {
    *why = "bad number in \"" + name + "\"";
    return false;
  }
  if (name.empty()) {
    *why = "item without a name";
    return false;
  }
  return true;
}

// Starts with one slot of weight 100 from midnight, so a server that names no time slots counts
// fully all day. Load replaces the slot if the server names any.
ServerItem::ServerItem(std::string name) : ManifestItem(std::move(name)) {
  Time::Timestamp midnight = 0;
  (void)ParseTimeOfDay("0:00", &midnight);
  timeSlots.push_back(TimeSlot{midnight, 100});
}

// Repeated timeslotid lines add up. The ids are kept as text and resolved in Load, since the usage
// window may stand later in the manifest.
bool ServerItem::SetAttribute(const char* key, const char* value) {
  if (KeyIs(key, "location")) location = value;
  else if (KeyIs(key, "timeslotid")) timeSlotIds.push_back(value);
  else if (KeyIs(key, "maxretry")) SetNumber(value, &retryLimit, &malformed_);
  else if (KeyIs(key, "candeactivate")) SetNumber(value, &canDeactivate, &malformed_);
  else return false;
  return true;
}

void ServerItem::Write(char* out, size_t size) const {
  StartText(out, size);
  AppendLine(out, size, "server=%s\r\n", name.c_str());
  AppendLine(out, size, "\tlocation=%s\r\n", location.c_str());
}

bool ServerItem::Validate(std::string* why) const {
  if (!ManifestItem::Validate(why)) return false;
  const char* l = location.c_str();
  if (String::CompareNoCaseN(l, "http://", 7) != 0 && String::CompareNoCaseN(l, "https://", 8) != 0 &&
      String::CompareNoCaseN(l, "file://", 7) != 0) {
    *why = "server \"" + name + "\" has no http, https or file location";
    return false;
  }
  if (retryLimit < 0 || retryLimit > 1000) {
    *why = "server \"" + name + "\" has a retry limit outside 0 to 1000";
    return false;
  }
  return true;
}

// Relies on slots in ascending order of start and takes the last one that has begun by t. With
// slots at midnight (100) and 18:00 (20), 17:59 gives 100 and 18:00 gives 20. An inactive server
// weighs 0, which keeps PickServerLocationAt from choosing it.
int32_t ServerItem::GetSlotWeight(Time::Timestamp t) const {
  int32_t weight = 0;
  for (const TimeSlot& slot : timeSlots) {
    if (slot.start > t || !active) break;
    weight = slot.weight;
  }
  return active ? weight : 0;
}

bool TransportItem::SetAttribute(const char* key, const char* value) {
  if (KeyIs(key, "md5size")) SetNumber(value, &md5BlockSize, &malformed_);
  else if (KeyIs(key, "splitsize")) SetNumber(value, &splitSize, &malformed_);
  else return false;
  return true;
}

void TransportItem::Write(char* out, size_t size) const {
  StartText(out, size);
  AppendLine(out, size, "transport=%s\r\n", name.c_str());
  AppendLine(out, size, "\tmd5size=%d\r\n", md5BlockSize);
  AppendLine(out, size, "\tsplitsize=%d\r\n", splitSize);
}

bool TransportItem::Validate(std::string* why) const {
  if (!ManifestItem::Validate(why)) return false;
  // Has to precede the split size check, which divides by this value.
  if (md5BlockSize <= 0) {
    *why = "transport \"" + name + "\" has an MD5 block size of 0 or less";
    return false;
  }
  // With blocks of 1024, a split size of 4096 is four blocks and passes; 5000 leaves a remainder
  // of 904 and is refused.
  if (splitSize < 1 || splitSize % md5BlockSize != 0) {
    *why = "transport \"" + name + "\" has a split size that is not a positive number of blocks";
    return false;
  }
  return true;
}

bool FileItem::SetAttribute(const char* key, const char* value) {
  // Not the item's own name: that one comes from the "file=" line and identifies the entry in
  // messages, while this one becomes the last component of the local path and of the URL.
  if (KeyIs(key, "name")) nameAttribute = value;
  else if (KeyIs(key, "path")) path = value;
  else if (KeyIs(key, "size")) {
    int64_t v;
    if (ParseDecimal(value, INT64_MIN, INT64_MAX, &v)) size = v;
    else malformed_ = true;
  } else if (KeyIs(key, "fileversion")) SetNumber(value, &fileVersion, &malformed_);
  else if (KeyIs(key, "flags")) SetNumber(value, &flags, &malformed_);
  else if (KeyIs(key, "transportitem")) transportName = value;
  else if (KeyIs(key, "validserver")) validServers.push_back(value);
  else if (KeyIs(key, "priority")) SetNumber(value, &priority, &malformed_);
  else if (KeyIs(key, "tag")) tags.push_back(value);
  else return false;
  return true;
}

void FileItem::Write(char* out, size_t size) const {
  StartText(out, size);
  // The parameter hides the member, hence this->size. An entry without content produces empty
  // text.
  if (this->size <= 0) return;
  AppendLine(out, size, "file=%s\r\n", name.c_str());
  AppendLine(out, size, "\tname=%s\r\n", nameAttribute.c_str());
  AppendLine(out, size, "\tsize=%lld\r\n", static_cast<long long>(this->size));
  AppendLine(out, size, "\tfileversion=%d\r\n", fileVersion);
  AppendLine(out, size, "\tflags=%d\r\n", flags);
  AppendLine(out, size, "\tpath=%s\r\n", path.c_str());
  if (!transportName.empty()) AppendLine(out, size, "\ttransportitem=%s\r\n", transportName.c_str());
  if (priority >= 0) AppendLine(out, size, "\tpriority=%d\r\n", priority);
  for (const std::string& tag : tags) AppendLine(out, size, "\ttag=%s\r\n", tag.c_str());
}

// The name must be a single component, and the path may have several or be empty. Load joins both
// to the root without checking again, so these tests are what keep the result inside the streaming
// folder.
bool FileItem::Validate(std::string* why) const {
  if (!ManifestItem::Validate(why)) return false;
  if (size < 0) {
    *why = "file \"" + name + "\" has a negative size";
    return false;
  }
  if (nameAttribute.empty() || !IsContainedPath(nameAttribute, false)) {
    *why = "file \"" + name + "\" has an empty or unsafe name";
    return false;
  }
  if (!IsContainedPath(path, true)) {
    *why = "file \"" + name + "\" has a path that leaves the streaming folder";
    return false;
  }
  return true;
}

bool ParameterItem::SetAttribute(const char* key, const char* v) {
  if (!KeyIs(key, "value")) return false;
  value = v;
  return true;
}

bool ServerPathItem::SetAttribute(const char* key, const char* value) {
  if (!KeyIs(key, "path")) return false;
  path = value;
  return true;
}

void ServerPathItem::Write(char* out, size_t size) const {
  StartText(out, size);
  AppendLine(out, size, "serverpath=%s\r\n", name.c_str());
  AppendLine(out, size, "\tpath=%s\r\n", path.c_str());
}

bool UsageItem::SetAttribute(const char* key, const char* value) {
  if (KeyIs(key, "starttime") || KeyIs(key, "endtime")) {
    Time::Timestamp t;
    if (!ParseTimeOfDay(value, &t)) malformed_ = true;
    else (KeyIs(key, "starttime") ? startTime : endTime) = t;
  } else if (KeyIs(key, "usage")) {
    SetNumber(value, &usage, &malformed_);
  } else {
    return false;
  }
  return true;
}

bool UsageItem::Validate(std::string* why) const {
  if (!ManifestItem::Validate(why)) return false;
  if (usage < 0) {
    *why = "usage window \"" + name + "\" has a negative usage";
    return false;
  }
  return true;
}

// The start belongs to the window and the end does not. Equal times mean the whole day, and a
// start after the end runs across midnight: 22:00 to 06:00 covers 23:00 and 05:59, but not 06:00.
bool UsageItem::Covers(Time::Timestamp t) const {
  if (startTime == endTime) return true;
  if (startTime < endTime) return startTime <= t && t < endTime;
  return t >= startTime || t < endTime;
}

// Turns usage windows into the ascending slots GetSlotWeight needs. One window from 22:00 to 06:00
// with usage 50 yields weight 0 from 06:00 and 50 from 22:00. The fixed edge 0 ensures at least
// one slot, even without windows.
std::vector<TimeSlot> BuildTimeSlots(const std::vector<const UsageItem*>& windows) {
  // The weight can only change where a window starts or ends.
  std::vector<Time::Timestamp> edges = {0};
  for (const UsageItem* w : windows) {
    edges.push_back(w->startTime);
    edges.push_back(w->endTime);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<TimeSlot> slots;
  for (Time::Timestamp edge : edges) {
    int32_t weight = 0;
    for (const UsageItem* w : windows) {
      // Where windows overlap the highest usage counts, not the sum.
      if (w->Covers(edge)) weight = std::max(weight, w->usage);
    }
    // An edge that leaves the weight unchanged adds no slot.
    if (slots.empty() || slots.back().weight != weight) slots.push_back(TimeSlot{edge, weight});
  }
  return slots;
}

}  // namespace Manifests

using namespace Manifests;

namespace {

// Holds one reference while set; read and changed under ManifestGlobalLock.
ManifestInfo* g_manifest = nullptr;

Lock::OwnedMutex& ManifestGlobalLock() {
  static Lock::OwnedMutex lock;
  return lock;
}

// True when `location` begins `url` (without regard to case) and ends there
// at a boundary: the location's own '/', or a '/', '?' or the end in the URL.
bool LocationBeginsURL(const std::string& location, const char* url) {
  size_t n = location.size();
  if (n == 0 || String::CompareNoCaseN(location.c_str(), url, n) != 0) return false;
  char next = url[n];
  return location[n - 1] == '/' || next == 0 || next == '/' || next == '?';
}

// Percent-encodes every byte but the unreserved ones and '/'.
std::string EscapeURLPart(const std::string& text) {
  // A space becomes "%20". Multi-byte UTF-8 characters are encoded byte by byte, and '/' stays so
  // that folders survive.
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The folder with exactly one trailing separator (its first separator's
// kind), backslashed; false when it cannot be made absolute.
bool FolderKey(const char* folder, std::string* key) {
  // The key has the same backslashed form as FileItem::localPath, so the listings can compare
  // prefixes directly. The closing separator keeps "\data\" from matching files under
  // "\database\".
  char absolute[File::kPathBufferSize];
  if (!folder || !File::MakeAbsolutePath(folder, absolute, sizeof absolute)) return false;
  std::string f = absolute;
  while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.pop_back();
  f += '\\';
  for (char& c : f) {
    if (c == '/') c = '\\';
  }
  *key = f.substr(0, File::kPathBufferSize - 1);
  return true;
}

}  // namespace

// Seeds the process-wide generator, the same one PickServerLocationAt draws from.
ManifestRandomNumberGenerator::ManifestRandomNumberGenerator() { std::srand(unsigned(std::time(nullptr))); }

int32_t ManifestRandomNumberGenerator::Next(int32_t n) { return n > 0 ? std::rand() % n : 0; }

ManifestInfo::ManifestInfo() : serverList_(new URL::ServerList) { serverList_->AddRef(); }

// The maps own their items. The server list is released rather than deleted, because others may
// still hold a reference to it.
ManifestInfo::~ManifestInfo() {
  serverList_->Release();
  for (auto& e : servers) delete e.second;
  for (auto& e : usages) delete e.second;
  for (auto& e : parameters) delete e.second;
  for (auto& e : serverPaths) delete e.second;
  for (auto& e : transports) delete e.second;
  for (auto& e : files) delete e.second;
}

int32_t ManifestInfo::GetPathId(const char* path) {
  Lock::ScopedMutex hold(registryLock_.Get());
  return GetPathIdLocked(path);
}

// Maps every spelling of a path to one id, or -1. It tries the text as given, then the spellings
// seen before, and only then builds the absolute, lower-case form, so the costly step runs once
// per spelling. The caller holds registryLock_.
int32_t ManifestInfo::GetPathIdLocked(const char* path) {
  if (!path) return -1;
  PathKey asked(Hash::FNV1a64NoCaseString(path), path);
  auto found = pathIds_.find(asked);
  if (found != pathIds_.end()) return found->second;
  auto alias = pathAliases_.find(asked);
  // The entry exists: an alias is stored only after its normal form has an id.
  if (alias != pathAliases_.end()) return pathIds_[alias->second];

  char absolute[File::kPathBufferSize];
  if (!File::MakeAbsolutePath(path, absolute, sizeof absolute)) return -1;
  size_t n = std::strlen(absolute);
  // One trailing separator is dropped so that a folder has the same id with and without it; the
  // length test leaves a bare root alone.
  if (n > 1 && (absolute[n - 1] == '/' || absolute[n - 1] == '\\')) absolute[n - 1] = 0;
  String::ToLowerInPlace(absolute);
  PathKey normal(Hash::FNV1a64NoCaseString(absolute), absolute);
  auto known = pathIds_.find(normal);
  int32_t id;
  if (known != pathIds_.end()) {
    id = known->second;
  } else {
    // A closed registry still resolves new spellings of paths it knows, and turns away only new
    // paths.
    if (registryClosed_) return -1;
    // The count before the insertion is the next free id, so ids run 0, 1, 2 without gaps.
    id = int32_t(pathIds_.size());
    pathIds_[normal] = id;
  }
  pathAliases_[asked] = normal;
  return id;
}

void ManifestInfo::CloseRegistry() {
  Lock::ScopedMutex hold(registryLock_.Get());
  registryClosed_ = true;
}

// Unknown ids, -1 among them, give null. The item maps are read without a lock here and filled
// without one in Load, so loading must be finished before other threads look files up.
const FileItem* ManifestInfo::FindFile(int32_t id) const {
  auto found = files.find(id);
  return found != files.end() && found->second->registered ? found->second : nullptr;
}

// Asking is not free of effects: while the registry is open, an unknown path receives an id.
const FileItem* ManifestInfo::FindFileByPath(const char* path) { return FindFile(GetPathId(path)); }

const TransportItem* ManifestInfo::GetFileTransport(int32_t id) const {
  const FileItem* file = FindFile(id);
  return file ? file->transport : nullptr;
}

// Empty when the file is unknown or no server carries weight now. Nothing is put between the three
// parts, so the location and the path bring their own slashes; the location is used unescaped.
std::string ManifestInfo::GetFileURL(int32_t id) {
  const FileItem* file = FindFile(id);
  if (!file) return std::string();
  std::string location = PickServerLocation(file->validServers);
  if (location.empty()) return std::string();
  return location + EscapeURLPart(file->path + file->nameAttribute);
}

std::string ManifestInfo::GetFileRelativeURL(int32_t id) const {
  const FileItem* file = FindFile(id);
  return file ? EscapeURLPart(file->path + file->nameAttribute) : std::string();
}

std::string ManifestInfo::PickServerLocation(const std::vector<std::string>& names) {
  return PickServerLocationAt(names, CurrentTimeOfDay());
}

// Draws one server at random, in proportion to its weight at time t. An empty list of names stands
// for all servers, and names that match no server are skipped.
std::string ManifestInfo::PickServerLocationAt(const std::vector<std::string>& names, Time::Timestamp t) {
  std::vector<ServerItem*> candidates;
  if (names.empty()) {
    for (auto& e : servers) candidates.push_back(e.second);
  } else {
    for (const std::string& name : names) {
      auto found = servers.find(name);
      if (found != servers.end()) candidates.push_back(found->second);
    }
  }
  constexpr size_t kMostKept = 5;
  std::vector<std::pair<ServerItem*, int64_t>> kept;  // with the running sum
  int64_t sum = 0;
  for (ServerItem* server : candidates) {
    int32_t w = server->GetSlotWeight(t);
    if (w <= 0) continue;
    sum += w;
    kept.emplace_back(server, sum);
    // Only the first five servers with a weight above 0 take part, in the order of names, or of
    // the server map when no names are given.
    if (kept.size() == kMostKept) break;
  }
  if (sum <= 0) return std::string();
  // Weights 100 and 50 give running sums 100 and 150, so r lies in 0 to 149: 0 to 99 picks the
  // first server, 100 to 149 the second. The last sum is greater than every r, so the loop finds a
  // server.
  int64_t r = std::rand() % sum;
  for (auto& k : kept) {
    if (k.second > r) {
      ++k.first->useCount;
      return k.first->location;
    }
  }
  return std::string();
}

std::vector<const ServerItem*> ManifestInfo::MatchingServers(const char* url) const {
  std::vector<const ServerItem*> matches;
  for (const auto& e : servers) {
    if (url && LocationBeginsURL(e.second->location, url)) matches.push_back(e.second);
  }
  return matches;
}

int32_t ManifestInfo::GetRetryLimit(const char* url, int32_t id) const {
  if (!FindFile(id)) return 10;
  std::vector<const ServerItem*> matches = MatchingServers(url);
  // Several locations can begin one URL; the first in the map's order, by name, decides.
  return matches.empty() ? 10 : matches.front()->retryLimit;
}

// Switches off every matching server that permits it. Its weight is 0 from then on, so new URLs no
// longer use it. The cast is valid because the map holds the items as non-const.
void ManifestInfo::DeactivateServer(const char* url, int32_t id) {
  if (!FindFile(id)) return;
  for (const ServerItem* server : MatchingServers(url)) {
    if (server->canDeactivate > 0) const_cast<ServerItem*>(server)->active = false;
  }
}

// Names the direct subfolders that hold files with content, each with its closing backslash. For
// "\data\", the file "\data\maps\north\a.bin" contributes "maps\". The spelling met first, in
// order of file id, is kept.
std::vector<std::string> ManifestInfo::ListSubfolders(const char* folder) const {
  std::vector<std::string> listed;
  std::string f;
  if (!FolderKey(folder, &f)) return listed;
  for (const auto& e : files) {
    const FileItem* file = e.second;
    if (!file->registered || file->size == 0 || file->localPath.size() <= f.size()) continue;
    if (String::CompareNoCaseN(file->localPath.c_str(), f.c_str(), f.size()) != 0) continue;
    // Only the first component below the folder: deeper folders are the
    // subfolders' own.
    std::string rest = file->localPath.substr(f.size());
    size_t separator = rest.find('\\');
    // No further separator means the file lies directly in the folder, which is for ListFiles to
    // report.
    if (separator == std::string::npos) continue;
    std::string part = rest.substr(0, separator + 1);
    bool seen = false;
    for (const std::string& s : listed) seen = seen || String::CompareNoCase(s.c_str(), part.c_str()) == 0;
    if (!seen) listed.push_back(part);
  }
  return listed;
}

std::vector<std::string> ManifestInfo::ListFiles(const char* folder) const {
  std::vector<std::string> listed;
  std::string f;
  if (!FolderKey(folder, &f)) return listed;
  for (const auto& e : files) {
    const FileItem* file = e.second;
    if (!file->registered || file->size <= 0) continue;
    size_t last = file->localPath.rfind('\\');
    // The last separator must be the folder's own closing one: for "\data\a.bin" it is at 5, and 5
    // + 1 equals the length of "\data\". Deeper files fail this test before any text is compared.
    if (last == std::string::npos || last + 1 != f.size()) continue;
    if (String::CompareNoCaseN(file->localPath.c_str(), f.c_str(), f.size()) != 0) continue;
    listed.push_back(file->localPath.substr(last + 1));
  }
  return listed;
}

// Takes a whole manifest text or none of it. It parses, checks names and references against copies
// of the maps, registers the paths, and only then hands the items over. Until that point this call
// owns them and deletes them on any failure; ids already given to paths remain.
bool ManifestInfo::Load(const char* text, size_t length, const char* root, std::string* why) {
  std::vector<ManifestItem*> items;
  if (!ReadManifestText(text, length, &items, why)) return false;
  char absoluteRoot[File::kPathBufferSize];
  bool ok = root && File::MakeAbsolutePath(root, absoluteRoot, sizeof absoluteRoot);
  if (!ok) *why = "the streaming folder cannot be made absolute";

  // Check every cross-reference before the manifest takes anything.
  std::map<std::string, TransportItem*> newTransports = transports;
  std::map<std::string, ServerItem*> newServers = servers;
  std::map<std::string, ServerPathItem*> newServerPaths = serverPaths;
  std::map<std::string, UsageItem*> newUsages = usages;
  for (ManifestItem* item : items) {
    if (!ok) break;
    // A file item matches none of these and passes with ok unchanged; files are checked by path id
    // further down.
    if (auto* t = dynamic_cast<TransportItem*>(item)) ok = newTransports.emplace(t->name, t).second;
    else if (auto* s = dynamic_cast<ServerItem*>(item)) ok = newServers.emplace(s->name, s).second;
    else if (auto* p = dynamic_cast<ServerPathItem*>(item)) ok = newServerPaths.emplace(p->name, p).second;
    else if (auto* u = dynamic_cast<UsageItem*>(item)) ok = newUsages.emplace(u->name, u).second;
    if (!ok) *why = "\"" + item->name + "\" is given twice";
  }
  // Every time-slot id must name a usage window; the slots are built only
  // once the whole text is accepted.
  std::vector<std::pair<ServerItem*, std::vector<TimeSlot>>> newSlots;
  for (ManifestItem* item : items) {
    auto* server = dynamic_cast<ServerItem*>(item);
    if (!ok || !server || server->timeSlotIds.empty()) continue;
    std::vector<const UsageItem*> windows;
    for (const std::string& id : server->timeSlotIds) {
      auto found = newUsages.find(id);
      if (found == newUsages.end()) {
        ok = false;
        *why = "server \"" + server->name + "\" names an unknown time slot \"" + id + "\"";
        break;
      }
      windows.push_back(found->second);
    }
    if (ok) newSlots.emplace_back(server, BuildTimeSlots(windows));
  }
  std::vector<std::pair<FileItem*, std::string>> newFiles;
  for (ManifestItem* item : items) {
    auto* file = dynamic_cast<FileItem*>(item);
    if (!ok || !file) continue;
    if (!file->transportName.empty()) {
      auto found = newTransports.find(file->transportName);
      if (found == newTransports.end()) {
        ok = false;
        *why = "file \"" + file->name + "\" names an unknown transport";
        break;
      }
      // Points into an item of this text or an earlier one. The transports map owns it, not the
      // file.
      file->transport = found->second;
    }
    std::string native = std::string(absoluteRoot);
    if (!native.empty() && native.back() != '/' && native.back() != '\\') native += '/';
    native += file->path;
    if (!native.empty() && native.back() != '/' && native.back() != '\\') native += '/';
    native += file->nameAttribute;
    // Leaves room for the terminator in the path buffers used by GetPathId.
    if (native.size() >= File::kPathBufferSize) {
      ok = false;
      *why = "file \"" + file->name + "\" has a path too long";
      break;
    }
    newFiles.emplace_back(file, native);
  }
  if (!ok) {
    for (ManifestItem* item : items) delete item;
    return false;
  }

  std::vector<std::pair<int32_t, FileItem*>> registered;
  for (auto& f : newFiles) {
    int32_t id = GetPathId(f.second.c_str());
    // A negative id means the path could not be registered; a count above 0 means an earlier load
    // already has a file there.
    if (id < 0 || files.count(id) != 0) {
      ok = false;
      *why = "file \"" + f.first->name + "\" cannot be registered (closed registry or a second entry for its path)";
      break;
    }
    // Two entries of this text can differ in case or spelling and still be the same path, so the
    // ids are compared, not the text.
    for (auto& r : registered) ok = ok && r.first != id;
    if (!ok) {
      *why = "file \"" + f.first->name + "\" is listed twice";
      break;
    }
    // Keeps the manifest's letter case for the listings; the registry lowers its own copy.
    std::string local = f.second;
    for (char& c : local) {
      if (c == '/') c = '\\';
    }
    f.first->localPath = local;
    registered.emplace_back(id, f.first);
  }
  if (!ok) {
    for (ManifestItem* item : items) delete item;
    return false;
  }
  // From here on no check can refuse the text. The maps become the owners, and the files come
  // last, after the transports they point to.
  for (ManifestItem* item : items) {
    if (auto* t = dynamic_cast<TransportItem*>(item)) transports[t->name] = t;
    else if (auto* p = dynamic_cast<ServerPathItem*>(item)) serverPaths[p->name] = p;
    else if (auto* u = dynamic_cast<UsageItem*>(item)) usages[u->name] = u;
    else if (auto* s = dynamic_cast<ServerItem*>(item)) {
      servers[s->name] = s;
      // Servers with a file location stay out of the mirror list but can still be picked by
      // PickServerLocation.
      if (String::CompareNoCaseN(s->location.c_str(), "file://", 7) != 0) serverList_->Add(s->location);
    }
  }
  for (auto& slots : newSlots) slots.first->timeSlots = std::move(slots.second);
  for (auto& r : registered) {
    // FindFile and the listings ignore a file until this is set.
    r.second->registered = true;
    files[r.first] = r.second;
  }
  return true;
}

// Reads one item per unindented key=value line, with its attributes on the tab-indented lines
// below it. New items gather in a local list, so on a fault they are deleted and the caller's list
// stays untouched.
bool ReadManifestText(const char* text, size_t length, std::vector<ManifestItem*>* items, std::string* why) {
  std::vector<ManifestItem*> read;
  ManifestItem* current = nullptr;
  size_t lineNumber = 0;
  std::string fault;
  size_t at = 0;
  while (fault.empty() && at < length) {
    size_t end = at;
    while (end < length && text[end] != '\n') ++end;
    std::string line(text + at, end - at);
    at = end + 1;
    ++lineNumber;
    // Accepts both line endings; a '\r' anywhere else is a fault.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find('\0') != std::string::npos || line.find('\r') != std::string::npos) {
      fault = "stray control byte";
      break;
    }
    if (line.empty()) continue;
    bool attribute = line[0] == '\t';
    size_t equals = line.find('=');
    // The key must not be empty: '=' may not be the first character, nor the first after the tab.
    // The first '=' splits the line, so a value may contain more of them.
    if (equals == std::string::npos || equals == (attribute ? 1u : 0u)) {
      fault = "not a key=value line";
      break;
    }
    std::string key = line.substr(attribute ? 1 : 0, equals - (attribute ? 1 : 0));
    std::string value = line.substr(equals + 1);
    if (attribute) {
      if (!current) fault = "attribute outside an item";
      else if (!current->SetAttribute(key.c_str(), value.c_str())) fault = "unknown key \"" + key + "\"";
      continue;
    }
    // An item is complete only when the next one begins, so its faults are reported with the line
    // number of that next item.
    if (current && !current->Validate(&fault)) break;
    if (value.empty()) {
      fault = "item without a name";
      break;
    }
    const char* k = key.c_str();
    if (String::CompareNoCase(k, "server") == 0) current = new ServerItem(value);
    else if (String::CompareNoCase(k, "file") == 0) current = new FileItem(value);
    else if (String::CompareNoCase(k, "transport") == 0) current = new TransportItem(value);
    else if (String::CompareNoCase(k, "serverpath") == 0) current = new ServerPathItem(value);
    else if (String::CompareNoCase(k, "usage") == 0) current = new UsageItem(value);
    else {
      fault = "unknown kind \"" + key + "\"";
      break;
    }
    // Listed at once, so that a fault in its attributes still frees it.
    read.push_back(current);
  }
  // The last item has no successor to trigger its check.
  if (fault.empty() && current) (void)current->Validate(&fault);
  if (!fault.empty()) {
    for (ManifestItem* item : read) delete item;
    if (why) *why = "line " + std::to_string(lineNumber) + ": " + fault;
    return false;
  }
  items->insert(items->end(), read.begin(), read.end());
  return true;
}

// Creates the manifest on first use. The pointer comes without a reference of its own, so a caller
// that may outlast ReleaseManifestInfo has to add one.
ManifestInfo* GetManifestInfo() {
  Lock::ScopedMutex hold(ManifestGlobalLock().Get());
  if (!g_manifest) {
    g_manifest = new ManifestInfo;
    g_manifest->AddRef();
  }
  return g_manifest;
}

// The pointer is taken out under the lock, but released after it, so the destructor does not run
// while the lock is held. A later GetManifestInfo starts with an empty manifest.
void ReleaseManifestInfo() {
  ManifestInfo* manifest;
  {
    Lock::ScopedMutex hold(ManifestGlobalLock().Get());
    manifest = g_manifest;
    g_manifest = nullptr;
  }
  if (manifest) manifest->Release();
}

std::vector<std::string> ListManifestSubfolders(const char* folder) {
  return GetManifestInfo()->ListSubfolders(folder);
}

std::vector<std::string> ListManifestFiles(const char* folder) { return GetManifestInfo()->ListFiles(folder); }

bool IsStreamedFile(const char* path) {
  // While streaming is inactive the manifest is neither created nor asked, so the path receives no
  // id.
  return IsStreamingActive() && GetManifestInfo()->FindFileByPath(path) != nullptr;
}

bool ParseTimeOfDay(const char* text, Time::Timestamp* out) {
  int hours = 0, minutes = 0;
  char tail = 0;
  // The third field catches trailing text: "6:30" converts two fields and passes, "6:30x" converts
  // three and is refused.
  if (!text || std::sscanf(text, "%d:%d%c", &hours, &minutes, &tail) != 2) return false;
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return false;
  // All times are placed on one fixed day, so that comparing two timestamps compares the time of
  // day alone.
  Time::CalendarTime calendar = {2000, 1, 1, hours, minutes, 0, 0, 0, 0};
  *out = Time::FromCalendar(calendar);
  return true;
}

// Moves the present onto the same fixed day as ParseTimeOfDay and drops the seconds, so 06:00:30
// equals a slot start of 06:00.
Time::Timestamp CurrentTimeOfDay() {
  Time::CalendarTime calendar;
  Time::ToCalendar(Time::GetCurrentTime(), &calendar);
  calendar.year = 2000;
  calendar.month = 1;
  calendar.day = 1;
  calendar.second = 0;
  calendar.nanosecond = 0;
  return Time::FromCalendar(calendar);
}

}  // namespace Streaming
}  // namespace Tessaril
