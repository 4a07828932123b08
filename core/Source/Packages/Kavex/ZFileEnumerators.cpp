// Archive enumerators: the open call that picks the kind, the name-list walks
// of archive files (name order and block order) and the disk walk of folder
// archives.
#include <algorithm>
#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileEnumerator.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"

namespace {

// Size of the joined view sub-path and path.
constexpr size_t kJoinedPathSize = 1024;

// Reports the error and returns false in one step, so that a caller can write return
// InvalidParameter() for every bad argument.
bool InvalidParameter() {
  ZFileReportError(ZFILE_ERROR_INVALID_PARAMETER, "%s", ZFileMessages::kOpenEnumeratorInvalidParameter);
  return false;
}

}  // namespace

namespace Tessaril {
namespace Kavex {

// ---- Enumerator -------------------------------------------------------------

Enumerator::Enumerator(ZFileArchiveObject* archive, uint32_t flags) : archive_(archive), flags_(flags) {
  archive_->AddRef();
}

// Gives back the reference the constructor took. Derived destructors run before this one, so
// KVXEnumerator can still use archive_ to release its name list.
Enumerator::~Enumerator() { (void)archive_->Release(); }

// The default declines to rewind; KVXEnumerator has its own Restart, which can because it keeps
// its copied names.
bool Enumerator::Restart(const char*) { return false; }

// Brings a path to the one form the walks compare with: backslashes and a closing separator, or
// empty for the whole archive. Both "a/b" and "a\b\" become "a\b\". The cut to
// kZFileEnumPathLength comes before the separator is added, so the result can be one character
// longer. Code that needs the folder itself takes size() - 1 characters.
void Enumerator::SetPath(const char* path) {
  path_.assign(path ? path : "");
  if (path_.size() > kZFileEnumPathLength) path_.resize(kZFileEnumPathLength);
  std::replace(path_.begin(), path_.end(), '/', '\\');
  if (path_.empty()) return;
  if (path_.back() == '\\') path_.pop_back();
  path_.push_back('\\');
}

// Copies what fits and terminates it, even when the answer is false. With size 4, "abc" fits and
// gives true; "abcd" leaves "abc" in the buffer and gives false, since the terminator needs the
// fourth byte.
bool Enumerator::WriteName(const char* text, size_t length, char* buffer, size_t size) {
  if (!buffer || size == 0) return false;
  const size_t written = std::min(length, size - 1);
  std::memcpy(buffer, text, written);
  buffer[written] = '\0';
  return length < size;
}

// ---- KVXEnumerator ----------------------------------------------------------

KVXEnumerator::KVXEnumerator(ZFileArchiveObject* archive, uint32_t flags, const char* path)
    : Enumerator(archive, flags),
      complete_(false),
      acquired_(false),
      cursor_(0),
      lookupFlags_(ZFILE_LOOKUP_CLOSED_ARCHIVES) {
  SetPath(path);
  // The path itself is never reported as a folder.
  if (!path_.empty()) reportedFolders_.insert(path_.substr(0, path_.size() - 1));
}

// Only CopyNameList sets acquired_, so an enumerator that was never opened releases nothing. The
// release takes the same lock the acquire ran under.
KVXEnumerator::~KVXEnumerator() {
  if (acquired_) {
    Tessaril::Lock::ScopedMutex lock(&archive_->archiveLock);
    archive_->ReleaseKnownNames();
  }
}

// Must be called with archiveLock held, as both Open methods do. The names are copied out of the
// archive, so Next can walk entries_ without the lock and without minding later changes to
// nameList.
bool KVXEnumerator::CopyNameList() {
  // Set whatever AcquireKnownNames answers, so that the destructor also gives back a list that was
  // reported incomplete.
  acquired_ = true;
  const bool complete = archive_->AcquireKnownNames();
  entries_.clear();
  entries_.reserve(archive_->nameList.size());
  for (const ZFileArchiveObject::KnownName& known : archive_->nameList)
    if (known.blockIndex != ZFileArchiveObject::kZFileNoBlockIndex && known.name)
      entries_.push_back({known.blockIndex, known.name});
  // Names created since the list was built were appended unsorted.
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
    // Names that differ only in case count as equal here and follow their block index, which keeps
    // the order the same from run to run.
    const int order = Tessaril::String::CompareNoCase(a.name.c_str(), b.name.c_str());
    return order != 0 ? order < 0 : a.blockIndex < b.blockIndex;
  });
  cursor_ = 0;
  return complete;
}

// An incomplete name list makes this fail, and ZFileOpenArchiveEnumerator then deletes the
// enumerator. The block-order kind accepts such a list instead.
bool KVXEnumerator::Open() {
  Tessaril::Lock::ScopedMutex lock(&archive_->archiveLock);
  complete_ = CopyNameList();
  return complete_;
}

// Rewinds over the names copied at Open; the archive's list is not read again, so names added
// since then stay out.
bool KVXEnumerator::Restart(const char* path) {
  SetPath(path);
  reportedFolders_.clear();
  if (!path_.empty()) reportedFolders_.insert(path_.substr(0, path_.size() - 1));
  cursor_ = 0;
  return true;
}

// Finds a folder of name that was not reported yet, records it and gives the length of its prefix.
// With path "a\" and name "a\b\c\d.txt", a recursive walk gets "a\b\c" (5), then "a\b" (3) on the
// next call, then false; a flat walk gets only "a\b".
bool KVXEnumerator::FindNewFolder(const std::string& name, size_t* folderLength) {
  const size_t pathLength = path_.size();
  if (!(flags_ & ZFILE_ENUM_RECURSIVE)) {
    // Only the first folder below the path can be reported; deeper ones are
    // not part of a flat enumeration, but their top folder is.
    const size_t end = name.find('\\', pathLength);
    // No separator means the name lies directly in the path; a separator right at pathLength would
    // name an empty folder.
    if (end == std::string::npos || end == pathLength) return false;
    if (!reportedFolders_.insert(name.substr(0, end)).second) return false;
    *folderLength = end;
    return true;
  }
  // From the deepest folder upwards, down to the first one below the path.
  for (size_t end = name.rfind('\\'); end != std::string::npos && end > pathLength; end = name.rfind('\\', end - 1)) {
    if (name[end - 1] == '\\') continue;  // an empty part names no folder
    if (!reportedFolders_.insert(name.substr(0, end)).second) continue;
    *folderLength = end;
    return true;
  }
  return false;
}

// Yields one result per call and keeps its place in cursor_. A name too long for the buffer ends
// the walk: the cursor jumps to the end, and later calls return the end code.
int KVXEnumerator::Next(char* buffer, size_t size) {
  const size_t pathLength = path_.size();
  for (; cursor_ < entries_.size(); ++cursor_) {
    const std::string& name = entries_[cursor_].name;
    // Every entry is tested, without stopping after the last match, because this loop also serves
    // the block order, where names under one path are not adjacent.
    if (pathLength &&
        (name.size() < pathLength || Tessaril::String::CompareNoCaseN(name.c_str(), path_.c_str(), pathLength) != 0))
      continue;
    const char* rest = name.c_str() + pathLength;
    const size_t restLength = name.size() - pathLength;

    size_t folderLength = 0;
    if ((flags_ & ZFILE_ENUM_FOLDERS) && FindNewFolder(name, &folderLength)) {
      // The cursor stays: the same name yields its other new folders, then itself.
      if (!WriteName(rest, folderLength - pathLength, buffer, size)) {
        cursor_ = entries_.size();
        return ZFILE_ENUM_NAME_TOO_LONG;
      }
      return ZFILE_ENUM_FOLDER;
    }

    if (!(flags_ & (ZFILE_ENUM_FILES | ZFILE_ENUM_DELETE_MARKERS))) continue;
    if (!(flags_ & ZFILE_ENUM_RECURSIVE) && std::memchr(rest, '\\', restLength)) continue;
    // Asks for the entry's present state, as the copied list can be older than the tables. Only
    // the delete-marker answer is told apart here.
    const int found = GetFileBlockEntry(name.c_str(), nullptr, archive_->handle, lookupFlags_, nullptr, nullptr,
                                        nullptr, nullptr, -1);
    int code = 0;
    if (found == ZFILE_LOOKUP_DELETE_MARKER) {
      if (flags_ & ZFILE_ENUM_DELETE_MARKERS) code = ZFILE_ENUM_DELETE_MARKER;
    } else if (flags_ & ZFILE_ENUM_FILES) {
      code = ZFILE_ENUM_FILE;
    }
    if (!code) continue;
    if (!WriteName(rest, restLength, buffer, size)) {
      cursor_ = entries_.size();
      return ZFILE_ENUM_NAME_TOO_LONG;
    }
    ++cursor_;
    return code;
  }
  // The incomplete code can follow only from the block-order Open, which succeeds without a
  // complete list.
  return complete_ ? ZFILE_ENUM_END : ZFILE_ENUM_END_INCOMPLETE;
}

// ---- KVXEnumeratorBlockOrder ------------------------------------------------

KVXEnumeratorBlockOrder::KVXEnumeratorBlockOrder(ZFileArchiveObject* archive, uint32_t flags, const char* path)
    : KVXEnumerator(archive, flags, path) {
  // Runs after the base constructor has set ZFILE_LOOKUP_CLOSED_ARCHIVES, so the lookups in Next
  // go without that flag for this kind.
  lookupFlags_ = 0;
}

// Sorts the name-ordered copy again by block index; the sort is stable, so names sharing a block
// stay in name order. complete_ only decides the end code here, not success.
bool KVXEnumeratorBlockOrder::Open() {
  Tessaril::Lock::ScopedMutex lock(&archive_->archiveLock);
  complete_ = CopyNameList();
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const Entry& a, const Entry& b) { return a.blockIndex < b.blockIndex; });
  return true;
}

// ---- OnDiskEnumerator -------------------------------------------------------

OnDiskEnumerator::OnDiskEnumerator(ZFileArchiveObject* archive, uint32_t flags, const char* path)
    : Enumerator(archive, flags) {
  SetPath(path);
}

// Lists only the starting folder; Next lists deeper ones as it reaches them, so opening a large
// tree stays cheap.
bool OnDiskEnumerator::Open() {
  // The path comes from the caller: it must stay inside the folder.
  if (!path_.empty() && !ZFileFolderNameIsSafe(path_.substr(0, path_.size() - 1).c_str())) return InvalidParameter();
  // No separator is put between the parts: basePath has to end with one, and path_ brings its own.
  root_ = archive_->basePath;
  root_ += path_;
  if (Tessaril::File::GetPathKind(root_.c_str()) != Tessaril::File::kPathDirectory) return false;
  bool addedFolders = false;
  if (!List(root_, &addedFolders)) return false;
  if (addedFolders)
    std::sort(folders_.begin(), folders_.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
  return true;
}

// Queues the folder's files and subfolders. The folder must end with a separator, because entry
// names are appended directly. addedFolders tells the caller that folders_ needs sorting again.
bool OnDiskEnumerator::List(const std::string& folder, bool* addedFolders) {
  struct Context {
    OnDiskEnumerator* self;
    const std::string* folder;
    bool added;
  } context = {this, &folder, false};
  const bool listed =
      Tessaril::File::ProcessDirFast(folder.c_str(), &context, [](const Tessaril::File::WalkEntry* entry) {
        Context* c = static_cast<Context*>(entry->user);
        std::string path = *c->folder + entry->name;
        if (entry->isFolder) {
          c->self->folders_.push_back({std::move(path), entry->isLink != 0});
          c->added = true;
        } else {
          c->self->files_.push_back(std::move(path));
        }
        return true;
      });
  *addedFolders = context.added;
  return listed;
}

// Writes path relative to root_. On a name that does not fit, both queues are emptied, so the
// following Next returns ZFILE_ENUM_END.
bool OnDiskEnumerator::Report(const std::string& path, char* buffer, size_t size) {
  std::string name = path.substr(std::min(root_.size(), path.size()));
  std::replace(name.begin(), name.end(), '/', '\\');
  if (WriteName(name.data(), name.size(), buffer, size)) return true;
  files_.clear();
  folders_.clear();
  return false;
}

// Pending files go first, then the front folder is taken, listed and named. Given f.txt, A and B
// at the root, with A holding x.txt and the folder C, a recursive walk yields f.txt, A, A\x.txt,
// A\C, B.
int OnDiskEnumerator::Next(char* buffer, size_t size) {
  for (;;) {
    while (!files_.empty()) {
      if (flags_ & ZFILE_ENUM_FILES) {
        if (!Report(files_.front(), buffer, size)) return ZFILE_ENUM_NAME_TOO_LONG;
        files_.pop_front();
        return ZFILE_ENUM_FILE;
      }
      files_.pop_front();
    }
    if (folders_.empty()) return ZFILE_ENUM_END;
    const Folder folder = folders_.front();
    folders_.pop_front();
    bool addedFolders = false;
    // A folder reached through a link may lead out of the archive's folder
    // (or back into itself): it is named but not entered.
    if ((flags_ & ZFILE_ENUM_RECURSIVE) && !folder.isLink) (void)List(folder.path + '\\', &addedFolders);
    if ((flags_ & ZFILE_ENUM_FOLDERS) && !Report(folder.path, buffer, size)) return ZFILE_ENUM_NAME_TOO_LONG;
    // New subfolders were appended at the back; sorting moves them ahead of later siblings, which
    // makes the walk go depth first.
    if (addedFolders)
      std::sort(folders_.begin(), folders_.end(), [](const Folder& a, const Folder& b) { return a.path < b.path; });
    if (flags_ & ZFILE_ENUM_FOLDERS) return ZFILE_ENUM_FOLDER;
  }
}

}  // namespace Kavex
}  // namespace Tessaril

// ---- Calls --------------------------------------------------------------------

bool ZFileOpenArchiveEnumerator(HZArchive archive, const char* path, uint32_t flags, ZFileArchiveEnumerator* out) {
  // Cleared before anything can fail, so the caller finds null after any failure past this check.
  if (!out) return InvalidParameter();
  *out = nullptr;
  ZFileArchiveRef ref(archive);
  if (!ref) return false;
  ZFileArchiveObject* object = ZFileArchiveObjectOf(ref.Get());

  char joined[kJoinedPathSize];
  const char* subPath = object->IsView() ? object->basePath : "";
  if (!Tessaril::String::JoinPath(joined, sizeof joined, subPath, path ? path : "")) return InvalidParameter();
  if (object->IsView()) {
    // The handle is copied out first because object must not be touched once the reference is
    // dropped. The parent then gets the joined path, and a view of a view repeats this step.
    const HZArchive parent = object->parent;
    (void)ref.Reset();
    return ZFileOpenArchiveEnumerator(parent, joined, flags, out);
  }
  // Asking for delete markers alone is refused. The test sits after the view step, so it runs
  // once, on the archive that is really walked.
  if (!(flags & (ZFILE_ENUM_FILES | ZFILE_ENUM_FOLDERS))) return InvalidParameter();

  Tessaril::Kavex::Enumerator* enumerator;
  if (object->IsFolderArchive())
    enumerator = new Tessaril::Kavex::OnDiskEnumerator(object, flags, joined);
  else if (flags & ZFILE_ENUM_BLOCK_ORDER)
    enumerator = new Tessaril::Kavex::KVXEnumeratorBlockOrder(object, flags, joined);
  else
    enumerator = new Tessaril::Kavex::KVXEnumerator(object, flags, joined);
  (void)ref.Reset();  // the enumerator holds its own reference
  // Deleting the half-opened enumerator also returns its archive reference and any name list it
  // acquired.
  if (!enumerator->Open()) {
    delete enumerator;
    return false;
  }
  *out = enumerator;
  return true;
}

// A null enumerator reads as an empty one, so a loop over a failed open ends at once.
int ZFileEnumerateNext(ZFileArchiveEnumerator enumerator, char* buffer, size_t size) {
  if (!enumerator) return ZFILE_ENUM_END;
  return enumerator->Next(buffer, size);
}

bool ZFileCloseArchiveEnumerator(ZFileArchiveEnumerator enumerator) {
  delete enumerator;
  return true;
}
