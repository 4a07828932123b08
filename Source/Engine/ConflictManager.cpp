// The conflict manager's records, planning and queries. The commit, the trash
// names and the undo are in ConflictCommit.cpp.
#include "Engine/ConflictManager.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <utility>

#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Time.h"

namespace {

const char kPassZeroMessage[] = "File operations must be wrapped inside a <pass> block. (ConflictManager::%s)";

InstallerStatus PassZeroError(const char* method) {
  return InstallerStatus::Error(FormatString(kPassZeroMessage, method));
}

// The start every registration shares: a pass of the script, a path with a
// root, and the path's key.
InstallerStatus BeginRegistration(uint32_t pass, const ByteString& path, const char* method, ByteString* key) {
  if (pass == 0) return PassZeroError(method);
  ByteString windows = ToWindowsPath(path);
  InstallerStatus absolute = IsAbsolutePath(windows);
  if (!absolute.IsFatal()) *key = ConflictManager::NormalizeWindowsPath(std::move(windows));
  return absolute;
}

// An error with the default action {100, ""}, as the planning reports them.
InstallerStatus PlanError(const ByteString& message) {
  return InstallerStatus::ErrorWithAction(message, Action());
}

// The message of a plan that makes and deletes one object in one pass.
InstallerStatus CreatedAndDeleted(const char* kind, const ByteString& key, const char* method) {
  return PlanError(FormatLocalized(
      "%s \"%s\" is being created and deleted in the same pass. {ContactTechSupport} (ConflictManager::%s)", kind,
      key.c_str(), method));
}

InstallerStatus ReadOnlyError(const ByteString& key, const char* method) {
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{File%sIsReadOnly} (ConflictManager::%s)", key.c_str(), method),
      Action(kActionAccess, ""));
}

// The on-disk path (the object's, with the temporary names of the pass) is
// what the system limits; the message names the object's own path.
InstallerStatus PathTooLong(const ByteString& key, size_t length, const char* method) {
  return PlanError(FormatLocalized(
      "{PathTooLong%s} {ContactTechSupport} (ConflictManager::%s: the path on disk would be %u characters long, "
      "at most %u are allowed)",
      key.c_str(), method, uint32_t(length), ConflictManager::kMaxPathLength));
}

int32_t RootLength(const ByteString& path) { return Tessaril::File::GetRootLength(path.c_str()); }

ByteString LastComponent(const ByteString& key) {
  // FindFileName's answer without its scan from the start: the name after
  // the last separator. A key holding a NUL ends there for FindFileName.
  if (std::memchr(key.data(), 0, key.size()) != nullptr)
    return ByteString(Tessaril::String::FindFileName(key.c_str()));
  size_t start = key.size();
  while (start > 0 && key[start - 1] != '\\' && key[start - 1] != '/') --start;
  return ByteString(key, start);
}

ObjectKind DiskKind(const ByteString& path) {
  return static_cast<ObjectKind>(Tessaril::File::GetPathKind(path.c_str()));
}

bool StartsWithFolder(const ByteString& key, const ByteString& prefix) {
  return key.size() > prefix.size() && Tessaril::String::EqualsNoCaseN(key.c_str(), prefix.c_str(), prefix.size());
}

// The folder's entries, split into folders and files, links apart: a link or
// junction is one object, never a tree to walk into.
struct FolderListing {
  ByteStringList folders;
  ByteStringList files;
  ByteStringList links;  // links to folders
};

bool CollectFolderEntry(const Tessaril::File::WalkEntry* entry) {
  auto* listing = static_cast<FolderListing*>(entry->user);
  if (entry->isLink && entry->isFolder) {
    listing->links.emplace_back(entry->name);
  } else if (entry->isFolder) {
    listing->folders.emplace_back(entry->name);
  } else {
    listing->files.emplace_back(entry->name);
  }
  return true;
}

struct LinkSearch {
  const char* name;
  bool found = false;
  bool isLink = false;
};

bool FindLinkEntry(const Tessaril::File::WalkEntry* entry) {
  auto* search = static_cast<LinkSearch*>(entry->user);
  if (!Tessaril::String::EqualsNoCase(entry->name, search->name)) return true;
  search->found = true;
  search->isLink = entry->isLink != 0;
  return false;
}

// Whether the folder itself is a symbolic link or junction, as its parent's
// listing tells (the kind calls follow links).
bool IsLinkOnDisk(const ByteString& key) {
  if (static_cast<int32_t>(key.size()) <= RootLength(key)) return false;
  LinkSearch search;
  const ByteString name = LastComponent(key);
  search.name = name.c_str();
  const ByteString parent = GetParentFolder(key);
  (void)Tessaril::File::ProcessDirFast(parent.c_str(), &search, FindLinkEntry);
  return search.found && search.isLink;
}

// Whether the components after the root need no rebuilding: at least one,
// none empty, "." or "..", and the root ends in a separator (or is none).
bool IsNormalAfterRoot(const ByteString& windows, size_t root) {
  if (root >= windows.size() || (root > 0 && windows[root - 1] != '\\')) return false;
  size_t start = root;
  for (;;) {
    size_t end = windows.find('\\', start);
    if (end == ByteString::npos) end = windows.size();
    const size_t length = end - start;
    if (length == 0) return false;
    if (windows[start] == '.' && (length == 1 || (length == 2 && windows[start + 1] == '.'))) return false;
    if (end == windows.size()) return true;
    start = end + 1;
  }
}

// The key of a key's parent folder: for the usual key, the key up to its last
// separator, which is a key already (no trailing separator to strip, no
// components to rebuild). Roots and anything unusual take the full
// normalisation.
ByteString ParentKey(const ByteString& key) {
  const size_t last = key.rfind('\\');
  if (last != ByteString::npos && key.find('/') == ByteString::npos) {
    ByteString parent = key.substr(0, last);
    const int32_t root = RootLength(parent);
    if (root >= 0 && size_t(root) < parent.size() && IsNormalAfterRoot(parent, size_t(root))) return parent;
  }
  return ConflictManager::NormalizePath(GetParentFolder(key));
}

// Whether a folder's record and those above it, up to a root or a folder
// the pass makes (whose whole chain was made with it), are folders as the
// pass leaves them: kept, or made by it.
bool ChainIsSettled(uint32_t pass, const ConflictObject& folder) {
  for (const ConflictObject* at = &folder; at; at = at->parent) {
    if (at->passes.size() <= pass) return false;
    const ObjectState state = at->passes[pass].state;
    if (MakesFolder(state)) return true;
    if (state != ObjectState::FolderKept) return false;
  }
  return true;
}

// Seeded once, at the first name the process makes, from the clock.
std::atomic<uint32_t>& TempRandomState() {
  static std::atomic<uint32_t> state{static_cast<uint32_t>(Tessaril::Time::GetTickMilliseconds())};
  return state;
}

}  // namespace

ObjectKind KindAfter(ObjectState state) {
  switch (state) {
    case ObjectState::FileCreated:
    case ObjectState::FileReplaced:
    case ObjectState::FileKept:
    case ObjectState::FileOverFolder:
      return ObjectKind::File;
    case ObjectState::FolderOverFile:
    case ObjectState::FolderCreated:
    case ObjectState::FolderKept:
      return ObjectKind::Folder;
    default:
      return ObjectKind::None;
  }
}

bool MakesFile(ObjectState state) {
  return state == ObjectState::FileCreated || state == ObjectState::FileReplaced ||
         state == ObjectState::FileOverFolder;
}

bool MakesFolder(ObjectState state) {
  return state == ObjectState::FolderOverFile || state == ObjectState::FolderCreated;
}

ObjectKind KindBefore(ObjectState state) {
  switch (state) {
    case ObjectState::FileDeleted:
    case ObjectState::FileReplaced:
    case ObjectState::FolderOverFile:
    case ObjectState::FileKept:
      return ObjectKind::File;
    case ObjectState::FolderDeleted:
    case ObjectState::FileOverFolder:
    case ObjectState::FolderKept:
      return ObjectKind::Folder;
    default:
      return ObjectKind::None;
  }
}

uint32_t NextTempRandom() {
  // Not locked: a lost update only repeats a number, and every name made
  // from one is checked against the disk before it is used.
  std::atomic<uint32_t>& state = TempRandomState();
  const uint32_t s = state.load(std::memory_order_relaxed);
  const uint32_t a = s * 1103515245u + 12345u;
  const uint32_t b = a * 1103515245u + 12345u;
  state.store(b, std::memory_order_relaxed);
  return (a & 0xFFFF0000u) | (b >> 16);
}

InstallerStatus IsAbsolutePath(const ByteString& path) {
  const ByteString withSeparator = path + '\\';
  if (Tessaril::File::GetRootLength(withSeparator.c_str()) != 0) return InstallerStatus();
  return PlanError(FormatLocalized("{File%sNotFound} {ContactTechSupport} (IsAbsolutePath/path is not absolute)",
                                   path.c_str()));
}

ConflictManager& GetConflictManager() {
  static ConflictManager manager;
  return manager;
}

ConflictManager::ConflictManager() = default;
ConflictManager::~ConflictManager() = default;

ByteString ConflictManager::NormalizePath(const ByteString& path) { return NormalizeWindowsPath(ToWindowsPath(path)); }

ByteString ConflictManager::NormalizeWindowsPath(ByteString windows) {
  size_t root = static_cast<size_t>(RootLength(windows));
  if (root > windows.size()) root = windows.size();
  // Without a root the leading separators still belong to the path.
  if (root == 0) {
    while (root < windows.size() && windows[root] == '\\') ++root;
  }
  if (IsNormalAfterRoot(windows, root)) return windows;  // the usual case: nothing to rebuild
  // Components after the root: "." and empty ones dropped, ".." taking the
  // one before it away (never the root), so that one object has one key.
  ByteStringList components;
  size_t start = root;
  while (start <= windows.size()) {
    size_t end = windows.find('\\', start);
    if (end == ByteString::npos) end = windows.size();
    const ByteString component = windows.substr(start, end - start);
    if (component == "..") {
      if (!components.empty()) components.pop_back();
    } else if (!component.empty() && component != ".") {
      components.push_back(component);
    }
    start = end + 1;
  }
  ByteString key = windows.substr(0, root);
  if (components.empty()) {
    const ByteString stripped = StripTrailingSeparators(key);
    return stripped.empty() && !key.empty() ? ByteString("\\") : stripped;
  }
  for (const ByteString& component : components) {
    if (!key.empty() && key.back() != '\\') key += '\\';
    key += component;
  }
  return key;
}

ByteString ConflictManager::ChildKey(const ByteString& folderKey, const char* name) {
  ByteString key;
  key.reserve(folderKey.size() + 1 + std::strlen(name));
  SetChildKey(key, folderKey, name);
  return key;
}

void ConflictManager::SetChildKey(ByteString& key, const ByteString& folderKey, const char* name) {
  // Below a root the root stays where it was: only the name's components
  // can need rebuilding.
  key.assign(folderKey);
  key += '\\';
  key += name;
  const size_t start = folderKey.size() + 1;
  std::replace(key.begin() + ptrdiff_t(start), key.end(), '/', '\\');
  if (!IsNormalAfterRoot(key, start)) key = NormalizePath(key);
}

const ConflictObject* ConflictManager::FindObject(const ByteString& path) const {
  const auto found = objects_.find(NormalizePath(path));
  return found == objects_.end() ? nullptr : &found->second;
}

ConflictObject& ConflictManager::GetObject(uint32_t pass, const ByteString& key, ConflictObject* parent) {
  return FindOrMakeObject(pass, key, parent)->second;
}

ConflictManager::ObjectMap::iterator ConflictManager::FindOrMakeObject(uint32_t pass, const ByteString& key,
                                                                      ConflictObject* parent,
                                                                      const DiskReading* reading) {
  // One walk of the tree finds the record or where a new one goes. Scripts
  // list a folder's files mostly in order: a key that goes right after the
  // last new record is placed with two comparisons instead of the walk.
  auto found = objects_.end();
  bool placed = false;
  if (lastAdded_ != objects_.end() && objects_.key_comp()(lastAdded_->first, key)) {
    // The last record is known without the climb to the tree's root that
    // std::next takes from it: the usual case, as keys mostly come in order.
    const auto next = lastAdded_ == std::prev(objects_.end()) ? objects_.end() : std::next(lastAdded_);
    if (next == objects_.end() || objects_.key_comp()(key, next->first)) {
      found = next;  // the key's lower bound, and no record has the key
      placed = true;
    }
  }
  if (!placed) found = objects_.lower_bound(key);
  if (found == objects_.end() || objects_.key_comp()(key, found->first)) {
    found = objects_.emplace_hint(found, key, ConflictObject());
    lastAdded_ = found;
    ConflictObject& object = found->second;
    object.key = &found->first;
    object.passes.reserve(size_t(pass) + 1);  // this pass's state follows the disk's
    PassState disk;
    disk.uninstall = &UninstallInfo::SharedDefault();
    const bool root = static_cast<int32_t>(key.size()) <= RootLength(key);
    const ByteString parentKey = root || parent ? ByteString() : ParentKey(key);
    if (!root && (parent || parentKey.size() < key.size())) {
      disk.name = LastComponent(key);
      object.parent = parent ? parent : &GetObject(0, parentKey);
    } else {
      disk.name = key;  // a root (a parent key is always shorter than its child's)
    }
    // Below a folder the disk did not have, nothing can be, as long as the
    // install itself has changed nothing on disk since that folder's record
    // was read.
    const bool known = object.parent && !diskChanged_ && object.parent->passes[0].state == ObjectState::Absent;
    const bool read = reading && *reading->key == key;  // the caller's reading is as fresh as a query
    switch (known ? ObjectKind::None : read ? static_cast<ObjectKind>(reading->kind) : DiskKind(key)) {
      case ObjectKind::File:
        disk.state = ObjectState::FileKept;
        object.readOnly = Tessaril::File::IsReadOnly(key.c_str());
        break;
      case ObjectKind::Folder:
        disk.state = ObjectState::FolderKept;
        object.readOnly = Tessaril::File::IsReadOnly(key.c_str());
        break;
      default:
        disk.state = ObjectState::Absent;
        break;
    }
    object.passes.push_back(std::move(disk));
  }
  ExtendPasses(pass, found->second);
  return found;
}

void ConflictManager::ExtendPasses(uint32_t pass, ConflictObject& object) {
  while (object.passes.size() <= pass) {
    PassState next = object.passes.back();
    next.created = false;
    next.removed = false;
    next.withdrawn = false;
    next.fileAdds = 0;
    switch (KindAfter(next.state)) {
      case ObjectKind::File: next.state = ObjectState::FileKept; break;
      case ObjectKind::Folder: next.state = ObjectState::FolderKept; break;
      default:
        next.state = ObjectState::Absent;
        next.uninstall = &UninstallInfo::SharedDefault();
        break;
    }
    object.passes.push_back(std::move(next));
  }
  if (pass > lastPass_) lastPass_ = pass;
}

uint32_t ConflictManager::GetLastPass() const { return lastPass_; }

void ConflictManager::Clear() {
  diskChanged_ = false;
  lastPass_ = 0;
  lastAdded_ = objects_.end();
  lastAsked_ = objects_.end();
  lastFolder_ = nullptr;
  objects_.clear();
  scratchPaths_.clear();
  uncommitted_.clear();
  journalFolder_.clear();
  journalWritten_ = false;
  deletedIn_.clear();
  transaction_ = Transaction::None;
}

void ConflictManager::RecordScratchPath(const ByteString& path) { scratchPaths_.insert(NormalizePath(path)); }

namespace {

const ByteString& NameInPass(uint32_t pass, const ConflictObject* at) {
  return at->passes[std::min<size_t>(pass, at->passes.size() - 1)].name;
}

// A separator between an object and its folder, unless the folder's name (a
// root) ends in one.
bool JoinedToFolder(uint32_t pass, const ConflictObject* at) {
  if (!at->parent) return false;
  const ByteString& above = NameInPass(pass, at->parent);
  return !above.empty() && above.back() != '\\';
}

}  // namespace

size_t ConflictManager::DiskPathLength(uint32_t pass, const ConflictObject& object) {
  size_t length = 0;
  for (const ConflictObject* at = &object; at; at = at->parent)
    length += NameInPass(pass, at).size() + (JoinedToFolder(pass, at) ? 1 : 0);
  return length;
}

ByteString ConflictManager::BuildDiskPath(uint32_t pass, const ConflictObject& object) const {
  // Measured, then filled from its end: no list of the folders, one allocation.
  const size_t length = DiskPathLength(pass, object);
  ByteString path(length, '\\');
  size_t end = length;
  for (const ConflictObject* at = &object; at; at = at->parent) {
    const ByteString& name = NameInPass(pass, at);
    end -= name.size();
    (void)name.copy(&path[end], name.size());
    if (JoinedToFolder(pass, at)) --end;
  }
  return path;
}

void ConflictManager::AssignTempName(uint32_t pass, ConflictObject& object, const char* suffix) {
  const ByteString& own = object.passes[0].name;
  // Inside a folder that this pass makes, under a temporary name of its own,
  // nothing else can lie: the object takes its own name there, and the
  // folder's one move commits it with the rest.
  if (LiesInNewFolder(pass, object)) {
    object.passes[pass].name = own;
    return;
  }
  const ByteString folder = GetParentFolder(*object.key);
  ByteString candidate = own + suffix;
  for (;;) {
    // Any name on disk is taken, a link that leads nowhere too: the
    // placeholder made under it would be made wherever the link points.
    bool taken = PathEntryExists(folder + candidate);
    for (uint32_t earlier = 0; !taken && earlier < pass && earlier < object.passes.size(); ++earlier) {
      const PassState& state = object.passes[earlier];
      taken = state.state != ObjectState::Absent && Tessaril::String::EqualsNoCase(state.name.c_str(), candidate.c_str());
    }
    if (!taken) break;
    candidate = FormatString("%s.%08x%s", own.c_str(), NextTempRandom(), suffix);
  }
  object.passes[pass].name = candidate;
  scratchPaths_.insert(folder + candidate);
}

bool ConflictManager::LiesInNewFolder(uint32_t pass, const ConflictObject& object) {
  if (!object.parent || object.parent->passes.size() <= pass) return false;
  return MakesFolder(object.parent->passes[pass].state);
}

void ConflictManager::ClearAllOptional(ConflictObject& object) {
  // A record that is cleared already had its whole chain cleared with it.
  for (ConflictObject* at = &object; at && at->allOptional; at = at->parent) at->allOptional = false;
}

ConflictObject* ConflictManager::SettledFolderOf(uint32_t pass, const ByteString& key) {
  // ParentKey(key) is the key up to its last separator when that is the
  // folder's key byte for byte and the folder's key is a plain one; then
  // CreateFoldersForKey would answer with the folder's record alone.
  if (!lastFolder_ || !lastFolderPlain_) return nullptr;
  const ByteString& folderKey = *lastFolder_->key;
  const size_t length = folderKey.size();
  if (key.size() <= length + 1 || key[length] != '\\' ||
      std::memchr(key.data() + length + 1, '\\', key.size() - length - 1) != nullptr ||
      std::memchr(key.data(), '/', key.size()) != nullptr || key.compare(0, length, folderKey) != 0)
    return nullptr;
  return ChainIsSettled(pass, *lastFolder_) ? lastFolder_ : nullptr;
}

InstallerStatus ConflictManager::CreateFoldersForPath(uint32_t pass, const ByteString& folder,
                                                      const UninstallInfo* uninstall, ConflictObject** out) {
  return CreateFoldersForKey(pass, NormalizePath(folder), uninstall, out);
}

InstallerStatus ConflictManager::CreateFoldersForKey(uint32_t pass, ByteString at, const UninstallInfo* uninstall,
                                                     ConflictObject** out, const DiskReading* reading) {
  if (!uninstall) uninstall = &UninstallInfo::SharedDefault();
  // A folder whose chain already stands as the walk below would leave it
  // needs nothing: the usual case of every file after the first of its
  // folder, answered by one lookup and the records' parent links instead of
  // two lookups per folder up to the root. Consecutive files of one folder
  // ask for the same folder: its record is remembered (records stay where
  // they are until Clear).
  ConflictObject* record = nullptr;
  if (lastFolder_ && *lastFolder_->key == at) {
    record = lastFolder_;
  } else {
    const auto found = objects_.find(at);
    if (found != objects_.end()) record = &found->second;
  }
  if (record && ChainIsSettled(pass, *record)) {
    if (record != lastFolder_) {
      lastFolder_ = record;
      const ByteString& key = *record->key;
      const int32_t root = RootLength(key);
      lastFolderPlain_ = root >= 0 && size_t(root) < key.size() && key.find('/') == ByteString::npos &&
                         IsNormalAfterRoot(key, size_t(root));
    }
    if (out) *out = record;
    return InstallerStatus();
  }
  ByteStringList chain;  // the folder first, its root (or a folder this pass already made) last
  for (;;) {
    chain.push_back(at);
    if (static_cast<int32_t>(at.size()) <= RootLength(at)) break;
    // A folder this pass made had its whole chain made with it: the walk
    // stops there (the files of one new folder walk up only once).
    const auto known = objects_.find(at);
    if (known != objects_.end() && known->second.passes.size() > pass &&
        MakesFolder(known->second.passes[pass].state))
      break;
    // Whatever the root query answered (a failed one says 0), the walk ends
    // where the parent is no shorter than its child: that is the root.
    ByteString parent = ParentKey(at);
    if (parent.size() >= at.size()) break;
    at = std::move(parent);
  }
  for (size_t i = chain.size(); i-- > 0;) {
    const ByteString& key = chain[i];
    ConflictObject& object = FindOrMakeObject(pass, key, nullptr, reading)->second;
    if (i == 0 && out) *out = &object;
    PassState& state = object.passes[pass];
    if (state.state == ObjectState::Absent || state.state == ObjectState::FileDeleted ||
        state.state == ObjectState::FolderDeleted) {
      // A parent made on the way keeps the default, so that a recursive
      // uninstall removes only the folder that asked for it.
      if (i == 0 || !uninstall->IsRecursive()) state.uninstall = uninstall;
    }
    switch (state.state) {
      case ObjectState::Absent:
        state.state = ObjectState::FolderCreated;
        AssignTempName(pass, object, ".temp");
        break;
      case ObjectState::FileDeleted:
        state.state = ObjectState::FolderOverFile;
        AssignTempName(pass, object, ".temp");
        break;
      case ObjectState::FolderDeleted:
        state.state = ObjectState::FolderKept;  // the planned deletion is withdrawn
        break;
      case ObjectState::FileCreated:
      case ObjectState::FileReplaced:
      case ObjectState::FileOverFolder:
        return PlanError(FormatLocalized(
            "{CouldntCreateFolder%s} {ContactTechSupport} (ConflictManager::CreateFoldersForPath/overlapping)",
            key.c_str()));
      case ObjectState::FileKept:
        return PlanError(FormatLocalized("{CouldntCreateFolder%s} {File%sAlreadyExists} "
                                         "(ConflictManager::CreateFoldersForPath)",
                                         key.c_str(), LastComponent(key).c_str()));
      default:
        break;
    }
  }
  return InstallerStatus();
}

InstallerStatus ConflictManager::AddFile(uint32_t pass, const ByteString& path, const UninstallInfo* uninstall,
                                         const ConflictResolution& conflict, bool optional) {
  ByteString key;
  InstallerStatus begun = BeginRegistration(pass, path, "AddFile", &key);
  if (begun.IsFatal()) {
    if (optional) begun.DowngradeToWarning();
    return begun;
  }
  return AddFileAtKey(pass, key, uninstall, conflict, optional);
}

InstallerStatus ConflictManager::AddFileAtKey(uint32_t pass, const ByteString& key, const UninstallInfo* uninstall,
                                              const ConflictResolution& conflict, bool optional,
                                              const DiskReading* folderReading) {
  InstallerStatus status = [&]() -> InstallerStatus {
    if (pass == 0) return PassZeroError("AddFile");
    // The parent of a key is a key: no normalisation, and the new record
    // takes its folder's record from the walk instead of a lookup. A file
    // of the folder the last one settled needs neither the parent's key
    // built nor the walk.
    ConflictObject* folder = SettledFolderOf(pass, key);
    if (!folder) {
      const ByteString parentKey = ParentKey(key);
      InstallerStatus folders = CreateFoldersForKey(pass, parentKey, uninstall, &folder, folderReading);
      if (folders.IsFatal()) return folders;
      if (parentKey.size() >= key.size()) folder = nullptr;
    }
    ConflictObject& object = GetObject(pass, key, folder);
    if (!optional) ClearAllOptional(object);
    PassState& state = object.passes[pass];
    // A file where a folder stands is refused before the record changes:
    // the folder keeps its own name for everything planned below it.
    if (KindAfter(state.state) == ObjectKind::Folder) {
      return PlanError(FormatLocalized("{CouldntCreateFile%s} {Folder%sAlreadyExists} (ConflictManager::AddFile)",
                                       key.c_str(), LastComponent(key).c_str()));
    }
    ++state.fileAdds;
    AssignTempName(pass, object, ".temp");
    if (DiskPathLength(pass, object) > kMaxPathLength) return PathTooLong(key, DiskPathLength(pass, object), "AddFile");
    if (!uninstall) uninstall = &UninstallInfo::SharedDefault();
    InstallerStatus result;
    switch (state.state) {
      case ObjectState::Absent:
        state.state = ObjectState::FileCreated;
        state.uninstall = uninstall;
        break;
      case ObjectState::FileDeleted:
        state.state = ObjectState::FileReplaced;
        state.uninstall = uninstall;
        break;
      case ObjectState::FolderDeleted:
        state.state = ObjectState::FileOverFolder;
        state.uninstall = uninstall;
        break;
      case ObjectState::FileKept:
        state.state = ObjectState::FileReplaced;
        state.uninstall = uninstall;
        result.Merge(conflict.ReplaceFile(key, object.readOnly));
        break;
      default:
        break;  // planned twice in one pass: the first registration's uninstall stays
    }
    return result;
  }();
  if (optional) status.DowngradeToWarning();
  return status;
}

InstallerStatus ConflictManager::AddFolder(uint32_t pass, const ByteString& path, const UninstallInfo* uninstall,
                                           const ConflictResolution& conflict, bool optional, bool grantAccess) {
  InstallerStatus status = [&]() -> InstallerStatus {
    ByteString key;
    InstallerStatus begun = BeginRegistration(pass, path, "AddFolder", &key);
    if (begun.IsFatal()) return begun;
    const ObjectKind before = GetObjectKind(pass, key);
    ConflictObject* object = nullptr;
    InstallerStatus folders = CreateFoldersForPath(pass, key, uninstall, &object);
    if (folders.IsFatal()) return folders;
    if (!optional) ClearAllOptional(*object);
    for (ConflictObject* at = object; at; at = at->parent) at->grantAccess = grantAccess;
    if (DiskPathLength(pass, *object) > kMaxPathLength)
      return PathTooLong(key, DiskPathLength(pass, *object), "AddFolder");
    InstallerStatus result = folders;
    if (before == ObjectKind::Folder) result.Merge(ResolveConflictsAgainstFolderContents(pass, key, conflict, true));
    return result;
  }();
  if (optional) status.DowngradeToWarning();
  return status;
}

InstallerStatus ConflictManager::DeleteFile(uint32_t pass, const ByteString& path) {
  ByteString key;
  InstallerStatus begun = BeginRegistration(pass, path, "DeleteFile", &key);
  if (begun.IsFatal()) return begun;
  ConflictObject& object = GetObject(pass, key);
  if (object.readOnly) return ReadOnlyError(key, "DeleteFile");
  PassState& state = object.passes[pass];
  switch (state.state) {
    case ObjectState::Absent:
    case ObjectState::FolderDeleted:
      return InstallerStatus::Warning(
          FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/missing)", key.c_str()));
    case ObjectState::FileDeleted:
      return InstallerStatus();
    case ObjectState::FileCreated:
    case ObjectState::FileReplaced:
    case ObjectState::FileOverFolder:
      return CreatedAndDeleted("File", key, "DeleteFile");
    case ObjectState::FileKept:
      state.state = ObjectState::FileDeleted;
      return InstallerStatus();
    default:
      return PlanError(FormatLocalized("{RequiredFile%sMissing} (ConflictManager::DeleteFile/folder)", key.c_str()));
  }
}

InstallerStatus ConflictManager::DeleteFolder(uint32_t pass, const ByteString& path) {
  ByteString key;
  InstallerStatus begun = BeginRegistration(pass, path, "DeleteFolder", &key);
  if (begun.IsFatal()) return begun;
  ConflictObject& object = GetObject(pass, key);
  if (object.readOnly) return ReadOnlyError(key, "DeleteFolder");
  PassState& state = object.passes[pass];
  switch (state.state) {
    case ObjectState::Absent:
    case ObjectState::FileDeleted:
      return InstallerStatus::Warning(FormatLocalized(
          "{RequiredFolder%sMissing} {ContactTechSupport} (ConflictManager::DeleteFolder/missing)", key.c_str()));
    case ObjectState::FileCreated:
    case ObjectState::FileReplaced:
    case ObjectState::FileKept:
    case ObjectState::FileOverFolder:
      return PlanError(FormatLocalized("{ErrorDeletingFolder%s} {File%sAlreadyExists} "
                                       "(ConflictManager::DeleteFolder/file)",
                                       key.c_str(), LastComponent(key).c_str()));
    case ObjectState::FolderOverFile:
    case ObjectState::FolderCreated:
      return CreatedAndDeleted("Folder", key, "DeleteFolder");
    case ObjectState::FolderKept:
      state.state = ObjectState::FolderDeleted;
      [[fallthrough]];
    default:
      return ResolveConflictsAgainstFolderContents(pass, key, ConflictResolution::SharedReplace(), false);
  }
}

InstallerStatus ConflictManager::ResolveConflictsAgainstFolderContents(uint32_t pass, const ByteString& folder,
                                                                       const ConflictResolution& conflict,
                                                                       bool announce) {
  switch (conflict.value) {
    case ConflictResolution::kWarn:
      if (GetOriginalKind(pass, folder) != ObjectKind::Folder) return InstallerStatus();
      if (!conflict.text.empty()) return InstallerStatus::Warning(conflict.text);
      return InstallerStatus::Warning(FormatLocalized("{Folder%sAlreadyExists}", folder.c_str()));
    case ConflictResolution::kAlreadyInstalled: {
      if (GetOriginalKind(pass, folder) != ObjectKind::Folder) return InstallerStatus();
      if (!conflict.text.empty()) return PlanError(conflict.text);
      const ByteString product = GetInstallerProductData().Expand("{DisplayProductName}");
      return PlanError(FormatLocalized("{%sAlreadyInstalled}", product.c_str()));
    }
    case ConflictResolution::kReplace:
      break;
    default:
      return InstallerStatus();  // overlay: the folder is shared and its contents stay
  }
  InstallerStatus found = FindObjectsRecursive(pass, folder, kFolderDepth);
  if (found.IsFatal()) return found;
  const ByteString prefix = folder + '\\';
  uint32_t counted = 0;
  for (auto at = objects_.lower_bound(prefix); at != objects_.end() && StartsWithFolder(at->first, prefix); ++at) {
    ConflictObject& object = at->second;
    ExtendPasses(pass, object);
    PassState& state = object.passes[pass];
    switch (state.state) {
      case ObjectState::FileKept:
        state.state = ObjectState::FileDeleted;
        ++counted;
        break;
      case ObjectState::FolderKept:
        state.state = ObjectState::FolderDeleted;
        ++counted;
        break;
      case ObjectState::FileCreated:
      case ObjectState::FileReplaced:
      case ObjectState::FileOverFolder:
        return CreatedAndDeleted("File", at->first, "ResolveConflictsAgainstFolderContents");
      case ObjectState::FolderOverFile:
      case ObjectState::FolderCreated:
        return CreatedAndDeleted("Folder", at->first, "ResolveConflictsAgainstFolderContents");
      default:
        break;
    }
  }
  InstallerStatus result = found;
  if (announce) {
    ByteString message = conflict.text.empty() ? FormatLocalized("{Folder%sAlreadyExists}", folder.c_str()) : conflict.text;
    if (counted > 0) message += FormatLocalized(" {FolderContentsWillBeErased}");
    result.Merge(InstallerStatus::Warning(message));
  }
  return result;
}

InstallerStatus ConflictManager::FindObjectsRecursive(uint32_t pass, const ByteString& folder, int32_t depth) {
  if (depth <= 0) {
    return PlanError(FormatLocalized(
        "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/too deep)", folder.c_str()));
  }
  InstallerStatus absolute = IsAbsolutePath(folder);
  if (absolute.IsFatal()) return absolute;
  ConflictObject& self = GetObject(0, folder);
  if (self.passes[0].state != ObjectState::FolderKept) return InstallerStatus();
  // A link or junction is one object: what lies behind it is not this
  // install's to register (or to erase).
  if (depth == kFolderDepth && !self.isLink) self.isLink = IsLinkOnDisk(folder);
  if (self.isLink) return InstallerStatus();
  FolderListing listing;
  if (!Tessaril::File::ProcessDirFast(folder.c_str(), &listing, CollectFolderEntry)) {
    return PlanError(FormatLocalized(
        "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/no folder)", folder.c_str()));
  }
  const ByteString prefix = folder.back() == '\\' ? folder : folder + '\\';
  for (const ByteString& name : listing.files) {
    const ByteString key = prefix + name;
    if (GetObject(pass, key).passes[0].state != ObjectState::FileKept) {
      return PlanError(FormatLocalized(
          "{ErrorDeletingFile%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom file)", key.c_str()));
    }
  }
  for (const ByteString& name : listing.links) {
    const ByteString key = prefix + name;
    ConflictObject& link = GetObject(pass, key);
    link.isLink = true;
    if (link.passes[0].state != ObjectState::FolderKept) {
      return PlanError(FormatLocalized(
          "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
          key.c_str()));
    }
  }
  InstallerStatus result;
  for (const ByteString& name : listing.folders) {
    const ByteString key = prefix + name;
    if (GetObject(pass, key).passes[0].state != ObjectState::FolderKept) {
      return PlanError(FormatLocalized(
          "{ErrorDeletingFolder%s} {ContactTechSupport} (ConflictManager::FindObjectsRecursive/phantom folder)",
          key.c_str()));
    }
    result.Merge(FindObjectsRecursive(pass, key, depth - 1));
    if (result.IsFatal()) return result;
  }
  return result;
}

InstallerStatus ConflictManager::IsFolderEmpty(uint32_t pass, const ByteString& path, bool& empty) {
  empty = true;
  const ByteString key = NormalizePath(path);
  InstallerStatus status = IsAbsolutePath(key);
  if (status.IsFatal()) return status;
  GetObject(pass, key);
  status.Merge(FindObjectsRecursive(pass, key, kFolderDepth));
  if (status.IsFatal()) return status;
  const ByteString prefix = key + '\\';
  for (auto at = objects_.lower_bound(prefix); at != objects_.end() && StartsWithFolder(at->first, prefix); ++at) {
    ExtendPasses(pass, at->second);
    const ObjectState state = at->second.passes[pass].state;
    if (state != ObjectState::Absent && state != ObjectState::FileDeleted && state != ObjectState::FolderDeleted) {
      empty = false;
      break;
    }
  }
  return status;
}

ObjectKind ConflictManager::GetObjectKind(uint32_t pass, const ByteString& path) {
  return KindAfter(GetObject(pass, NormalizePath(path)).passes[pass].state);
}

ObjectKind ConflictManager::GetOriginalKind(uint32_t pass, const ByteString& path) {
  return KindBefore(GetObject(pass, NormalizePath(path)).passes[pass].state);
}

bool ConflictManager::HasCreatedFile(uint32_t pass, const ByteString& path) {
  const PassState& state = GetObject(pass, NormalizePath(path)).passes[pass];
  return KindAfter(state.state) == ObjectKind::File && state.created;
}

bool ConflictManager::HasSingleWriter(uint32_t pass, const ByteString& path, ByteString* diskPath) {
  return HasSingleWriterAtKey(pass, NormalizePath(path), diskPath);
}

bool ConflictManager::HasSingleWriterAtKey(uint32_t pass, const ByteString& key, ByteString* diskPath) {
  // The writers ask in the script's order, mostly the keys' own: the record
  // after the one found last is tried before a walk of the tree.
  ObjectMap::iterator at = objects_.end();
  if (lastAsked_ != objects_.end()) {
    const auto next = std::next(lastAsked_);
    const auto& less = objects_.key_comp();
    if (next != objects_.end() && next->second.passes.size() > pass && !less(next->first, key) &&
        !less(key, next->first))
      at = next;
  }
  if (at == objects_.end()) at = FindOrMakeObject(pass, key);
  lastAsked_ = at;
  const ConflictObject& object = at->second;
  const PassState& state = object.passes[pass];
  const bool single =
      KindAfter(state.state) == ObjectKind::File && state.created && !state.withdrawn && state.fileAdds == 1;
  if (single && diskPath) *diskPath = BuildDiskPath(pass, object);
  return single;
}

bool ConflictManager::IsChangedInLaterPass(uint32_t pass, const ByteString& path) {
  const ConflictObject& object = GetObject(pass, NormalizePath(path));
  for (size_t later = size_t(pass) + 1; later < object.passes.size(); ++later) {
    const ObjectState state = object.passes[later].state;
    if (state != ObjectState::Absent && state != ObjectState::FileKept && state != ObjectState::FolderKept) return true;
  }
  return false;
}

ByteString ConflictManager::GetDiskPath(uint32_t pass, const ByteString& path) {
  return BuildDiskPath(pass, GetObject(pass, NormalizePath(path)));
}

ByteString ConflictManager::GetPreviousDiskPath(uint32_t pass, const ByteString& path) {
  if (pass == 0) return path;
  return BuildDiskPath(pass - 1, GetObject(pass, NormalizePath(path)));
}
