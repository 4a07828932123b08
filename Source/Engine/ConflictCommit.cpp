// The conflict manager's disk side: placeholders, the commit with its trash
// names and rollback, the removals, the undo, the retries and the log.
//
// Crash safety of the commit: until the last move stands, every old object
// lies under its own or its trash name and every new one under its own or
// its temporary name; the new files are flushed before anything moves, so a
// trash name is deleted only once the file that replaces it is durable. The
// journal (CommitJournal.h), written before the first rename, lets the next
// start finish or undo a commit that was interrupted; the folders of the
// moves are flushed before the first deletion.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <vector>

#include "CommitJournal.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "FolderFlush.h"
#include "Tessaril/Debug.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Thread.h"
#include "Tessaril/Time.h"

namespace {

uint32_t SystemTick() { return static_cast<uint32_t>(Tessaril::Time::GetTickMilliseconds()); }
void SystemSleep(uint32_t milliseconds) { (void)Tessaril::Thread::Sleep(milliseconds); }

const ConflictManager::RetryHooks kSystemHooks{SystemTick, SystemSleep};
std::atomic<const ConflictManager::RetryHooks*> gHooks{&kSystemHooks};
ConflictManager::RetryHooks gTestHooks;

// The time limits in milliseconds, computed once from the bytes written; 0
// until then.
std::atomic<uint32_t> gMoveLimit{0};
std::atomic<uint32_t> gDeleteLimit{0};

uint32_t TimeLimit(std::atomic<uint32_t>& limit) {
  uint32_t value = limit.load();
  if (value != 0) return value;
  double milliseconds = static_cast<double>(GetInstallerState().GetBytesWritten()) * 0.00006;
  if (milliseconds < 5000) milliseconds = 5000;
  if (milliseconds > 300000) milliseconds = 300000;
  value = static_cast<uint32_t>(milliseconds);
  limit.store(value);
  return value;
}

// Runs attempt until it succeeds, 50 attempts were made or the time limit
// passed; every failed attempt is logged as what + "  Will retry.  (...)", the
// last as failed + "  (...)".
template <class Attempt>
bool Retry(std::atomic<uint32_t>& limitSlot, const ByteString& what, const ByteString& failed, Attempt attempt) {
  const ConflictManager::RetryHooks* hooks = gHooks.load();
  const uint32_t limit = TimeLimit(limitSlot);
  const uint32_t start = hooks->tickMilliseconds();
  uint32_t delay = 100;
  for (uint32_t attempts = 1;; ++attempts) {
    if (attempt()) return true;
    const uint32_t elapsed = hooks->tickMilliseconds() - start;
    if (attempts >= ConflictManager::kMaxAttempts || elapsed > limit) {
      GetInstallLog().AddLine(failed + FormatString("  (%d attempt(s) in %dms)", attempts, elapsed));
      return false;
    }
    GetInstallLog().AddLine(what + FormatString("  Will retry.  (%d attempt(s) in %dms)", attempts, elapsed));
    hooks->sleep(delay);
    delay += 100;
  }
}

ObjectKind DiskKind(const ByteString& path) {
  return static_cast<ObjectKind>(Tessaril::File::GetPathKind(path.c_str()));
}

ByteString LastComponent(const ByteString& path) { return ByteString(Tessaril::String::FindFileName(path.c_str())); }

// Makes a new file's bytes durable before the commit relies on them.
bool FlushFile(const ByteString& path) {
  Tessaril::File::FileHandle* handle = nullptr;
  if (!Tessaril::File::Open(path.c_str(),
                            Tessaril::File::kOpenRead | Tessaril::File::kOpenWrite | Tessaril::File::kOpenShareRead |
                                Tessaril::File::kOpenExisting,
                            &handle)) {
    return false;
  }
  const bool flushed = Tessaril::File::Flush(handle);
  return Tessaril::File::Close(handle) && flushed;
}

// Flushes the volumes of the folders that hold the files, each folder named
// once (exactly: folders that differ in case may be two).
template <class Paths>
bool FlushVolumesOf(const Paths& paths) {
  std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>> folders;
  {
    std::set<ByteString, std::less<ByteString>, Tessaril::Memory::AllocSTL<ByteString>> seen;
    for (const ByteString& path : paths) {
      ByteString folder = GetParentFolder(path);
      if (folder.empty()) folder = ".";
      if (seen.insert(folder).second) folders.push_back(folder);
    }
  }
  std::vector<const char*, Tessaril::Memory::AllocSTL<const char*>> texts;
  texts.reserve(folders.size());
  for (const ByteString& folder : folders) texts.push_back(folder.c_str());
  return Tessaril::File::FlushVolumes(texts.data(), static_cast<uint32_t>(texts.size()));
}

// Runs work(i) for every i below count on the calling thread and a few
// helpers: each item is a round of system calls of its own (a flush, a
// creation), and on a disk their waits for the device overlap. A helper that
// cannot start leaves its share to the others.
//
// Items are taken in runs of neighbours. Where apart(i) says that item i
// lies in another folder than item i - 1, a run ends there: threads making
// files in one folder wait for each other on it, so each folder is best
// made by one thread at a time.
constexpr size_t kMaxHelpers = 7;        // the pools' threads are idle meanwhile
constexpr size_t kMaxCpuHelpers = 15;    // the most for work that the processors bound
constexpr size_t kItemsPerHelper = 256;  // below this a thread costs more than it saves
constexpr size_t kChunk = 64;            // the run of items without folders
constexpr size_t kFolderRun = 256;       // the longest run of one folder's items

template <class Work, class Apart>
class ParallelRun {
 public:
  ParallelRun(size_t count, Work& work, Apart& apart) : count_(count), work_(work), apart_(apart) {}

  void Run(const char* threadName, size_t maxHelpers = kMaxHelpers) {
    const size_t wanted = std::min(std::min(maxHelpers, kMaxCpuHelpers), count_ / kItemsPerHelper);
    if (wanted == 0) {
      for (size_t i = 0; i < count_; ++i) work_(i);
      return;
    }
    size_t length = 0;
    for (size_t i = 0; i < count_; ++i, ++length) {
      if (i == 0 || length == kFolderRun || apart_(i)) {
        starts_.push_back(i);
        length = 0;
      }
    }
    starts_.push_back(count_);
    Tessaril::Thread::ThreadRecord* helpers[kMaxCpuHelpers] = {};
    for (size_t i = 0; i < wanted; ++i)
      if (!Tessaril::Thread::Create(&Helper, this, &helpers[i], threadName, 0, 0)) helpers[i] = nullptr;
    Drain();
    for (Tessaril::Thread::ThreadRecord* helper : helpers) {
      if (!helper) continue;
      (void)Tessaril::Thread::Join(helper);
      (void)Tessaril::Thread::Release(helper);
    }
  }

 private:
  static int32_t Helper(void* self) {
    static_cast<ParallelRun*>(self)->Drain();
    return 0;
  }
  void Drain() {
    const size_t runs = starts_.size() - 1;
    for (size_t run = next_.fetch_add(1); run < runs; run = next_.fetch_add(1))
      for (size_t i = starts_[run], end = starts_[run + 1]; i < end; ++i) work_(i);
  }

  const size_t count_;
  Work& work_;
  Apart& apart_;
  std::vector<size_t, Tessaril::Memory::AllocSTL<size_t>> starts_;  // each run's first item, then count_
  std::atomic<size_t> next_{0};
};

// Items with no folders to keep apart, in runs of kChunk.
template <class Work>
void RunInParallel(size_t count, const char* threadName, Work work) {
  auto apart = [](size_t i) { return i % kChunk == 0; };
  ParallelRun<Work, decltype(apart)>(count, work, apart).Run(threadName);
}

template <class Work, class Apart>
void RunInParallel(size_t count, const char* threadName, Work work, Apart apart, size_t maxHelpers = kMaxHelpers) {
  ParallelRun<Work, Apart>(count, work, apart).Run(threadName, maxHelpers);
}

// Helpers for work whose time is the system's own (a file made in the page
// cache waits for no device): one a processor beside the calling thread,
// never fewer than for work that waits. Under Win32 the seven stay: there
// (under Wine) every creation is a round trip to one server thread.
size_t ProcessorHelpers() {
#if TESSARIL_OS_WIN32
  return kMaxHelpers;
#else
  const int32_t processors = Tessaril::System::GetLogicalProcessorCount();
  return std::max(kMaxHelpers, size_t(processors > 1 ? processors - 1 : 0));
#endif
}

// An empty file, made (or emptied) by the file layer without a stream of the
// archive layer (nothing to write); the layer may keep its handle for the fill.
bool CreatePlaceholder(const ByteString& path) { return Tessaril::File::CreateEmptyFileForFill(path.c_str()); }

// What the commit's test of a path already at its own name finds, told
// without the path: its last component is the pass's name, after a
// separator (the folder's name is not empty) and without a '/' before it.
bool AtOwnName(uint32_t pass, const ConflictObject& object, const ByteString& key) {
  auto nameOf = [pass](const ConflictObject& at) -> const ByteString& {
    return at.passes[std::min<size_t>(pass, at.passes.size() - 1)].name;
  };
  const ByteString& name = nameOf(object);
  if (!object.parent || nameOf(*object.parent).empty() || name.find_first_of("\\/") != ByteString::npos)
    return false;
  // The key's last component, found from its end: keys are whole paths.
  size_t start = key.size();
  while (start > 0 && key[start - 1] != '/' && key[start - 1] != '\\') --start;
  if (std::strcmp(name.c_str(), key.c_str() + start) != 0) return false;
  for (const ConflictObject* at = object.parent; at; at = at->parent)
    if (nameOf(*at).find('/') != ByteString::npos) return false;
  return true;
}

InstallerStatus PlaceholderError(const ByteString& path, bool diskFull) {
  if (diskFull) return DiskFullError(path, 0, "ConflictManager::CreateObjects");
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ConflictManager::CreateObjects)",
                      ToWindowsPath(path).c_str()),
      Action(kActionFile, ""));
}

// Called right after the failed move, while the thread's error is its own.
InstallerStatus RenameError(const char* tag, const ByteString& from, const ByteString& to) {
  if (IsDiskFullFailure())
    return DiskFullError(to, 0, FormatString("ConflictManager::ResolveConflicts/%s", tag).c_str());
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/%s)",
                      from.c_str(), to.c_str(), tag),
      Action());
}

// Called right after the journal's failed write: a full disk is said as such.
InstallerStatus JournalError(const char* method, const ByteString& folder) {
  const ByteString path = CommitJournal::PathIn(folder);
  const ByteString tag = FormatString("ConflictManager::%s/journal", method);
  if (IsDiskFullFailure()) return DiskFullError(path, 0, tag.c_str());
  return InstallerStatus::ErrorWithAction(
      FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (%s)", ToWindowsPath(path).c_str(), tag.c_str()), Action());
}

}  // namespace

struct ConflictManager::RenameRecord {
  ConflictObject* object;
  ByteString current;  // names: single path components
  ByteString target;
  ByteString trash;    // empty when nothing was moved aside
};

void ConflictManager::SetRetryHooks(const RetryHooks* hooks) {
  if (hooks) {
    gTestHooks = *hooks;
    gHooks.store(&gTestHooks);
  } else {
    gHooks.store(&kSystemHooks);
  }
  gMoveLimit.store(0);
  gDeleteLimit.store(0);
}

bool ConflictManager::MoveWithRetries(const ByteString& from, const ByteString& to) {
  if (from.empty() || to.empty() || DiskKind(from) == ObjectKind::None) return false;
  return Retry(gMoveLimit, FormatString("Error moving %s to %s.", from.c_str(), to.c_str()),
               FormatString("Failed to move %s to %s.", from.c_str(), to.c_str()),
               [&] { return Tessaril::File::Move(from.c_str(), to.c_str()); });
}

bool ConflictManager::DeleteWithRetries(const ByteString& path) {
  const ObjectKind kind = path.empty() ? ObjectKind::None : DiskKind(path);
  if (kind == ObjectKind::None) return false;
  return Retry(gDeleteLimit, FormatString("Error deleting %s.", path.c_str()),
               FormatString("Failed to delete %s.", path.c_str()), [&] {
                 if (kind == ObjectKind::File) return Tessaril::File::Delete(path.c_str());
                 // A link to a folder reports the folder's kind; POSIX removes
                 // the link itself only as a file.
                 return Tessaril::File::RemoveDirectory(path.c_str()) || Tessaril::File::Delete(path.c_str());
               });
}

ByteString ConflictManager::MakeTrashName(const ByteString& path, const char* word) {
  ByteString trash = FormatString("%s.%s", path.c_str(), word);
  while (DiskKind(trash) != ObjectKind::None) trash = FormatString("%s.%08x.%s", path.c_str(), NextTempRandom(), word);
  return trash;
}

ByteString ConflictManager::JournalPath(const ByteString& path) const {
  return journalFolder_.empty() ? ByteString() : CommitJournal::RelativeTo(journalFolder_, path);
}

void ConflictManager::SetJournalFolder(const ByteString& folder) {
  journalFolder_ = folder.empty() ? ByteString() : NormalizePath(folder);
}

InstallerStatus ConflictManager::RecoverInterruptedCommit(const ByteString& installFolder, StatusList& results) {
  return CommitJournal::Recover(NormalizePath(installFolder), results);
}

InstallerStatus ConflictManager::EndJournal() {
  if (!journalWritten_) return InstallerStatus();
  // One that cannot go even so is taken up by the next start, which finds
  // nothing left to do but its clean-up.
  // What the removals deleted must not come back once no journal says so.
  for (const ByteString& folder : deletedIn_) (void)FlushFolder(folder);
  deletedIn_.clear();
  const ByteString path = CommitJournal::PathIn(journalFolder_);
  for (const ByteString& name : {path + ".new", path}) {
    if (DiskKind(name) != ObjectKind::None) (void)DeleteWithRetries(name);
  }
  if (CommitJournal::Remove(journalFolder_)) {
    journalWritten_ = false;
    return InstallerStatus();
  }
  return InstallerStatus::Error(
      FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::EndJournal)", ToWindowsPath(path).c_str()));
}

void ConflictManager::CreateAllPasses(StatusList& results) {
  if (!journalFolder_.empty()) {
    // Before the first placeholder: a kill from here on leaves names that
    // only this journal tells from the user's own.
    CommitJournal::Contents journal;
    journal.state = CommitJournal::kPrepared;
    journalWritten_ = true;  // a half-written one is the end's to remove too
    for (const ByteString& path : scratchPaths_) {
      const ByteString relative = JournalPath(path);
      if (!relative.empty()) journal.scratch.push_back(relative);
    }
    if (!CommitJournal::Write(journalFolder_, journal)) {
      results.push_back(JournalError("CreateAllPasses", journalFolder_));
      return;
    }
  }
  const uint32_t last = GetLastPass();
  for (uint32_t pass = 0; pass <= last; ++pass) {
    if (!CreateObjects(pass, results)) return;
  }
}

bool ConflictManager::CreateObjects(uint32_t pass, StatusList& results) {
  diskChanged_ = true;
  if (pass == 0) return true;
  // The folders first, on this thread and in the records' order (a folder
  // before what it holds); then the files, which need nothing but their
  // folders, on several threads. What failed is reported in the records'
  // order, up to the first failure that ends the pass, and whatever exists
  // is flagged for the undo, whichever thread made it.
  enum Outcome : uint8_t { kPending, kMade, kFailed, kFailedButExists };
  struct Creation {
    ConflictObject* object;
    bool file;
    Outcome outcome;
    InstallerStatus folderStatus;
    bool diskFull;  // the file's creation found the disk full
  };
  std::vector<Creation, Tessaril::Memory::AllocSTL<Creation>> creations;
  creations.reserve(objects_.size());  // no records moved as it grows
  for (auto& entry : objects_) {
    ConflictObject& object = entry.second;
    if (object.passes.size() <= pass) continue;
    PassState& state = object.passes[pass];
    if (state.created) continue;
    if (MakesFile(state.state)) {
      creations.push_back({&object, true, kPending, InstallerStatus(), false});
    } else if (MakesFolder(state.state)) {
      const ByteString path = BuildDiskPath(pass, object);
      if (Tessaril::File::CreateDirectoryEx(path.c_str(), false, object.grantAccess)) {
        state.created = true;
        continue;
      }
      InstallerStatus status =
          IsDiskFullFailure() ? DiskFullError(path, 0, "ConflictManager::CreateObjects")
                              : InstallerStatus::ErrorWithAction(
                                    FormatLocalized("{CouldntCreateFolder%s} (ConflictManager::CreateObjects)",
                                                    path.c_str()),
                                    Action());
      if (object.allOptional) status.DowngradeToWarning();
      const bool fatal = status.IsFatal();
      creations.push_back({&object, false, kFailed, std::move(status), false});
      if (fatal) break;
    }
  }

  // A required file that fails ends the pass: the files after it in the
  // records' order are not started any more.
  std::atomic<size_t> firstFatal{creations.size()};
  auto apart = [&creations](size_t i) { return creations[i].object->parent != creations[i - 1].object->parent; };
  auto create = [&](size_t i) {
    Creation& creation = creations[i];
    if (!creation.file || i > firstFatal.load()) return;
    const ByteString path = BuildDiskPath(pass, *creation.object);
    if (CreatePlaceholder(path)) {
      creation.outcome = kMade;
      return;
    }
    creation.diskFull = IsDiskFullFailure();
    // A placeholder that exists although its creation reported a failure
    // (the close failed) is still the install's to remove on undo.
    creation.outcome = DiskKind(path) == ObjectKind::File ? kFailedButExists : kFailed;
    if (creation.object->allOptional) return;
    size_t seen = firstFatal.load();
    while (i < seen && !firstFatal.compare_exchange_weak(seen, i)) {
    }
  };
  RunInParallel(creations.size(), "Placeholders", create, apart, ProcessorHelpers());

  bool ok = true;
  for (Creation& creation : creations) {
    ConflictObject& object = *creation.object;
    if (creation.outcome == kMade || creation.outcome == kFailedButExists) object.passes[pass].created = true;
    if (!ok || creation.outcome == kMade || creation.outcome == kPending) continue;
    InstallerStatus status = creation.file ? PlaceholderError(BuildDiskPath(pass, object), creation.diskFull)
                                           : std::move(creation.folderStatus);
    if (creation.file && object.allOptional) status.DowngradeToWarning();
    if (status.IsFatal()) ok = false;
    results.push_back(std::move(status));
  }
  return ok;
}

void ConflictManager::UncreateAllPasses(StatusList& results) {
  // An archive target whose writing was cancelled or failed leaves the
  // write-cache backup beside its placeholder; the archive itself is a
  // placeholder and goes with the passes.
  InstallerState& state = GetInstallerState();
  const ByteString backup = state.GetWriteCacheBackupName();
  if (!backup.empty() && (DiskKind(backup) == ObjectKind::None || Tessaril::File::Delete(backup.c_str())))
    state.SetWriteCacheBackupName(ByteString());
  for (uint32_t pass = GetLastPass() + 1; pass-- > 0;) UncreateObjects(pass, results);
}

void ConflictManager::UncreateObjects(uint32_t pass, StatusList& results) {
  diskChanged_ = true;
  if (pass == 0) return;
  for (auto at = objects_.rbegin(); at != objects_.rend(); ++at) {
    ConflictObject& object = at->second;
    if (object.passes.size() <= pass || !object.passes[pass].created) continue;
    PassState& state = object.passes[pass];
    const ByteString path = BuildDiskPath(pass, object);
    // A placeholder that could not be removed keeps its flag, so that the
    // completion step's second undo tries it again.
    if (MakesFile(state.state)) {
      if (Tessaril::File::Delete(path.c_str()) || DiskKind(path) == ObjectKind::None) {
        state.created = false;
      } else {
        results.push_back(InstallerStatus::Warning(
            FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::UncreateObjects)", path.c_str())));
      }
    } else if (MakesFolder(state.state)) {
      if (Tessaril::File::RemoveDirectory(path.c_str()) || DiskKind(path) == ObjectKind::None) {
        state.created = false;
      } else {
        results.push_back(InstallerStatus::Warning(
            FormatLocalized("{ErrorDeletingFolder%s} (ConflictManager::UncreateObjects)", path.c_str())));
      }
    } else {
      state.created = false;
    }
  }
}

ConflictObject* ConflictManager::FindPlannedPass(uint32_t pass, const ByteString& path) {
  auto found = objects_.find(NormalizePath(path));
  if (pass == 0 || found == objects_.end() || found->second.passes.size() <= pass) return nullptr;
  return &found->second;
}

bool ConflictManager::WithdrawCreation(uint32_t pass, const ByteString& path) {
  Tessaril::Lock::ScopedMutex hold(withdrawLock_.Get());
  ConflictObject* found = FindPlannedPass(pass, path);
  if (!found) return false;
  ConflictObject& object = *found;
  PassState& state = object.passes[pass];
  if (!MakesFile(state.state) || state.withdrawn) return false;
  state.withdrawn = true;
  // A placeholder that cannot go now keeps its flag: the undo, or the
  // clean-up of the temporary names after a commit, removes it.
  if (state.created) {
    const ByteString disk = BuildDiskPath(pass, object);
    if (Tessaril::File::Delete(disk.c_str()) || DiskKind(disk) == ObjectKind::None) state.created = false;
  }
  return true;
}

bool ConflictManager::WithdrawDeletion(uint32_t pass, const ByteString& path) {
  Tessaril::Lock::ScopedMutex hold(withdrawLock_.Get());
  ConflictObject* found = FindPlannedPass(pass, path);
  if (!found) return false;
  ConflictObject& object = *found;
  PassState& state = object.passes[pass];
  if (state.state != ObjectState::FileDeleted || state.withdrawn || state.removed) return false;
  // A later pass planned on the file being gone.
  for (size_t later = pass + 1; later < object.passes.size(); ++later)
    if (object.passes[later].state != ObjectState::Absent) return false;
  state.withdrawn = true;
  return true;
}

void ConflictManager::NoteDurable(uint32_t pass, const ByteString& path) {
  Tessaril::Lock::ScopedMutex hold(withdrawLock_.Get());
  if (ConflictObject* found = FindPlannedPass(pass, path)) found->passes[pass].durable = true;
}

bool ConflictManager::ResolveConflicts(StatusList& results) {
  diskChanged_ = true;
  const uint32_t last = GetLastPass();
  InstallerStatus status = GetInstallerState().ClearReuseArchives();
  if (!status.IsFatal()) status.Merge(GetInstallerState().ClearPatchArchives());
  if (status.IsFatal()) {
    results.push_back(status);
    return false;
  }

  // The records stay as they are through the commit (it renames, it neither
  // adds nor removes one).
  const RecordList records = RecordsLastFirst();

  // The pass whose version of each object moves into place: the highest one
  // that made it, unless a later pass deleted it again.
  auto committedPass = [](const ConflictObject& object) -> uint32_t {
    for (size_t pass = object.passes.size(); pass-- > 1;) {
      if (object.passes[pass].withdrawn) continue;
      if (object.passes[pass].created) return static_cast<uint32_t>(pass);
      if (object.passes[pass].removed) return 0;
    }
    return 0;
  };

  // Every new file's bytes are made durable before anything moves: the
  // removals after the moves delete the old versions, and a power loss then
  // must not leave a new file whose bytes never reached the disk. A new file
  // that cannot be flushed fails the commit before it starts (an optional one
  // stays out of it, and what it would replace stays). A file its writer
  // flushed already is not opened again. Where the system can, one flush of
  // each volume that holds new files replaces theirs (a journal commit per
  // file is what many small files cost); where it cannot, or that flush
  // fails, each file is flushed, so that a failure names its file.
  PathSet unflushed;
  {
    struct Unflushed {
      const ConflictObject* object;
      uint32_t pass;
    };
    std::vector<Unflushed, Tessaril::Memory::AllocSTL<Unflushed>> files;
    // The volume flush needs each folder once: a folder's files lie side by
    // side, so one path is made for each run of them (FlushVolumesOf takes
    // its folder), not one for every file.
    std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>> runs;
    const ConflictObject* lastParent = nullptr;
    uint32_t lastPass = 0;
    for (const auto* at : records) {
      const ConflictObject& object = at->second;
      const uint32_t pass = committedPass(object);
      if (pass == 0 || !MakesFile(object.passes[pass].state) || object.passes[pass].durable) continue;
      files.push_back({&object, pass});
      if (object.parent && object.parent == lastParent && pass == lastPass) continue;
      lastParent = object.parent;
      lastPass = pass;
      runs.push_back(BuildDiskPath(pass, object));
    }
    std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>> flushed(files.size(), 0);
    if (!files.empty() && FlushVolumesOf(runs)) {
      std::fill(flushed.begin(), flushed.end(), uint8_t(1));
    } else {
      std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>> paths;
      paths.reserve(files.size());
      for (const Unflushed& file : files) paths.push_back(BuildDiskPath(file.pass, *file.object));
      // 1 flushed, 2 the disk was full: the flushing thread's error says so.
      RunInParallel(paths.size(), "Commit flush",
                    [&](size_t i) { flushed[i] = FlushFile(paths[i]) ? 1 : IsDiskFullFailure() ? 2 : 0; });
    }
    // Reported in the order of the records, whichever thread flushed first.
    for (size_t i = 0; i < files.size() && !status.IsFatal(); ++i) {
      if (flushed[i] == 1) continue;
      const ConflictObject& object = *files[i].object;
      unflushed.insert(*object.key);
      if (object.allOptional) continue;
      const ByteString path = BuildDiskPath(files[i].pass, object);
      if (flushed[i] == 2) {
        status.Merge(DiskFullError(path, 0, "ConflictManager::ResolveConflicts/flush"));
      } else {
        status.Merge(InstallerStatus::ErrorWithAction(
            FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/flush)",
                            ToWindowsPath(path).c_str()),
            Action()));
      }
    }
  }
  if (status.IsFatal()) {
    results.push_back(status);
    return false;
  }

  // The moves are planned first, children before their folders, and only
  // then made: the journal lists them all before the first one.
  struct PlannedMove {
    ConflictObject* object;
    ByteString current;  // the temporary name
    ByteString target;   // the own name
    ByteString trash;    // where what stands at the own name goes; empty when nothing does
  };
  std::vector<PlannedMove, Tessaril::Memory::AllocSTL<PlannedMove>> planned;
  PathSet reserved;  // the planned moves' destinations: no trash name may be one of them
  for (auto* at : records) {
    if (status.IsFatal()) break;
    ConflictObject& object = at->second;
    const uint32_t pass = committedPass(object);
    if (pass == 0) {
      // Planned to be made but never made (an optional placeholder failed),
      // or given up by its writer: what it was to replace stays.
      for (const PassState& state : object.passes) {
        if (MakesFile(state.state) || MakesFolder(state.state)) uncommitted_.insert(&object);
      }
      status.Merge(ClearFromNewFolder(object));
      continue;
    }
    if (unflushed.count(at->first)) {
      uncommitted_.insert(&object);
      status.Merge(ClearFromNewFolder(object));
      continue;
    }
    // Already under its own name (a file inside a folder this pass makes,
    // which the folder's move commits): the target would be the same path.
    // Told from the names first, without making the path, for the many
    // files such a folder holds.
    if (AtOwnName(pass, object, at->first)) continue;
    const ByteString current = BuildDiskPath(pass, object);
    if (current.find('/') == ByteString::npos &&
        std::strcmp(Tessaril::String::FindFileName(current.c_str()),
                    Tessaril::String::FindFileName(at->first.c_str())) == 0)
      continue;
    // Children are handled first, so the folder part still bears the
    // parent's temporary name.
    const ByteString target = GetParentFolder(current) + LastComponent(at->first);
    if (Tessaril::String::EqualsNoCase(current.c_str(), target.c_str())) continue;
    const ObjectKind standing = DiskKind(target);
    if (standing != ObjectKind::None && object.passes[0].state == ObjectState::Absent &&
        !EarlierPassLiesAt(object, pass, target)) {
      // Something appeared where the plan found nothing: no conflict check
      // ever saw it, so the install must not move it aside for deletion.
      if (object.allOptional) {
        uncommitted_.insert(&object);
      } else {
        status.Merge(InstallerStatus::ErrorWithAction(
            FormatLocalized("{CouldntRename%sTo%s} {ContactTechSupport} (ConflictManager::ResolveConflicts/appeared)",
                            current.c_str(), target.c_str()),
            Action()));
      }
      continue;
    }
    ByteString trash;
    if (standing != ObjectKind::None) {
      trash = FormatString("%s.Trash", target.c_str());
      while (DiskKind(trash) != ObjectKind::None || reserved.count(trash) || scratchPaths_.count(trash))
        trash = FormatString("%s.%08x.Trash", target.c_str(), NextTempRandom());
      reserved.insert(trash);
    }
    reserved.insert(target);
    planned.push_back({&object, current, target, trash});
  }
  if (status.IsFatal()) {
    results.push_back(status);
    return false;
  }

  // The journal's deletions: what RemoveObjects will delete, as the records
  // name it at the time of the call.
  CommitJournal::Contents journal;
  std::vector<const ConflictObject*, Tessaril::Memory::AllocSTL<const ConflictObject*>> journalObjects;  // per move
  auto listRemovals = [&] {
    journal.removals.clear();
    for (uint32_t pass = 1; pass <= last; ++pass) {
      for (const auto* at : records) {
        ByteString path;
        bool file = false;
        if (PlanRemoval(pass, last, at->second, &path, &file) != Removal::kDelete) continue;
        const ByteString relative = JournalPath(path);
        if (!relative.empty()) journal.removals.push_back({relative, !file});
      }
    }
  };
  const bool journaled = !journalFolder_.empty();
  if (journaled) {
    // Only after every new file is durable (the flush above): recovery
    // finishes a "committing" journal's moves, and may then delete what the
    // new files replace.
    journal.state = CommitJournal::kCommitting;
    for (const PlannedMove& move : planned) {
      CommitJournal::Move entry{JournalPath(move.current), JournalPath(move.target), ByteString()};
      if (!move.trash.empty()) entry.trash = JournalPath(move.trash);
      // Outside the folder (another location): committed without a journal.
      if (entry.current.empty() || entry.target.empty() || (!move.trash.empty() && entry.trash.empty())) continue;
      journal.moves.push_back(std::move(entry));
      journalObjects.push_back(move.object);
    }
    // The deletions as they will be once every move stands: the names the
    // moves give are applied for the while of the listing, then taken back.
    std::vector<std::pair<ConflictObject*, ByteStringList>,
                Tessaril::Memory::AllocSTL<std::pair<ConflictObject*, ByteStringList>>>
        names;
    for (const PlannedMove& move : planned) {
      ByteStringList before;
      for (const PassState& state : move.object->passes) before.push_back(state.name);
      names.emplace_back(move.object, std::move(before));
      RenameInObject(*move.object, LastComponent(move.current), LastComponent(move.target),
                     move.trash.empty() ? ByteString() : LastComponent(move.trash));
    }
    listRemovals();
    for (auto& entry : names) {
      for (size_t i = 0; i < entry.second.size(); ++i) entry.first->passes[i].name = entry.second[i];
    }
    for (const ByteString& path : scratchPaths_) {
      const ByteString relative = JournalPath(path);
      if (!relative.empty()) journal.scratch.push_back(relative);
    }
    journalWritten_ = true;
    if (!CommitJournal::Write(journalFolder_, journal)) {
      results.push_back(JournalError("ResolveConflicts", journalFolder_));
      return false;
    }
  }

  struct Move {
    ByteString from;
    ByteString to;
  };
  std::vector<Move, Tessaril::Memory::AllocSTL<Move>> commitList;
  std::vector<RenameRecord, Tessaril::Memory::AllocSTL<RenameRecord>> renames;
  for (const PlannedMove& move : planned) {
    if (status.IsFatal()) break;
    ConflictObject& object = *move.object;
    const ByteString& current = move.current;
    const ByteString& target = move.target;
    const ByteString& trash = move.trash;
    if (trash.empty()) {
      if (MoveWithRetries(current, target)) {
        commitList.push_back({current, target});
        renames.push_back({&object, LastComponent(current), LastComponent(target), ByteString()});
      } else if (object.allOptional) {
        uncommitted_.insert(&object);
      } else {
        status.Merge(RenameError("1", current, target));
      }
      continue;
    }
    if (!MoveWithRetries(target, trash)) {
      if (object.allOptional) {
        uncommitted_.insert(&object);
      } else {
        status.Merge(RenameError("3", target, trash));
      }
      continue;
    }
    commitList.push_back({target, trash});
    scratchPaths_.insert(trash);
    if (MoveWithRetries(current, target)) {
      commitList.push_back({current, target});
      renames.push_back({&object, LastComponent(current), LastComponent(target), LastComponent(trash)});
      continue;
    }
    if (object.allOptional) {
      uncommitted_.insert(&object);
    } else {
      status.Merge(RenameError("2", current, target));
    }
    // The old object goes back to its own name at once, optional or not: it
    // must never be left only under its trash name.
    if (MoveWithRetries(trash, target)) {
      commitList.pop_back();
      scratchPaths_.erase(trash);
    } else if (object.allOptional) {
      // It stays under the trash name; the clean-up must not take it for
      // one of the install's own leftovers.
      scratchPaths_.erase(trash);
      results.push_back(InstallerStatus::Warning(
          FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)", trash.c_str(),
                          target.c_str())));
    }
  }

  // The folders whose entries the moves changed: flushed before anything is
  // deleted (or, after a rollback, before the journal says nothing moved).
  auto flushFolders = [&commitList] {
    PathSet folders;
    for (const Move& move : commitList) folders.insert(StripTrailingSeparators(GetParentFolder(move.to)));
    for (const ByteString& folder : folders) (void)FlushFolder(folder);
  };

  if (status.IsFatal()) {
    results.push_back(status);
    for (size_t i = commitList.size(); i-- > 0;) {
      const Move& move = commitList[i];
      if (MoveWithRetries(move.to, move.from)) continue;
      // What could not move back keeps its new name; it is no leftover.
      scratchPaths_.erase(move.to);
      results.push_back(InstallerStatus::Warning(
          FormatLocalized("{CouldntRename%sTo%s} (ConflictManager::ResolveConflicts/rollback)", move.to.c_str(),
                          move.from.c_str())));
    }
    flushFolders();
    // Back where it began, the journal describes placeholders only. One
    // that cannot say so stays "committing": the next start then finishes
    // this commit instead, which is as consistent.
    if (journaled) (void)CommitJournal::SetState(journalFolder_, CommitJournal::kPrepared);
    return false;
  }

  flushFolders();
  for (const RenameRecord& rename : renames) RenameInObject(*rename.object, rename.current, rename.target, rename.trash);
  // From the first deletion on, the next start may only finish the commit.
  // When an optional object was left out, the journal is written again with
  // what was done: recovery must not make the move that failed. Should the
  // journal not be changed, it still says "committing", and recovery then
  // finishes the commit, every planned move included.
  if (journaled) {
    bool allMade = true;
    for (const ConflictObject* object : journalObjects) allMade = allMade && !uncommitted_.count(object);
    if (allMade) {
      (void)CommitJournal::SetState(journalFolder_, CommitJournal::kRemoving);
    } else {
      CommitJournal::Contents done;
      done.state = CommitJournal::kRemoving;
      for (size_t i = 0; i < journal.moves.size(); ++i)
        if (!uncommitted_.count(journalObjects[i])) done.moves.push_back(journal.moves[i]);
      listRemovals();
      done.removals = std::move(journal.removals);
      done.scratch = std::move(journal.scratch);
      (void)CommitJournal::Write(journalFolder_, done);
    }
  }
  for (uint32_t pass = 1; pass <= last; ++pass) RemoveObjects(pass, records, results);
  return true;
}

InstallerStatus ConflictManager::ClearFromNewFolder(ConflictObject& object) {
  for (uint32_t pass = 1; pass < object.passes.size(); ++pass) {
    PassState& state = object.passes[pass];
    if (!state.created || !MakesFile(state.state) || !LiesInNewFolder(pass, object)) continue;
    const ByteString path = BuildDiskPath(pass, object);
    if (DeleteWithRetries(path) || DiskKind(path) == ObjectKind::None) {
      state.created = false;
      continue;
    }
    return InstallerStatus::ErrorWithAction(
        FormatLocalized("{ErrorDeletingFile%s} (ConflictManager::ResolveConflicts/left out)",
                        ToWindowsPath(path).c_str()),
        Action());
  }
  return InstallerStatus();
}

bool ConflictManager::EarlierPassLiesAt(const ConflictObject& object, uint32_t pass, const ByteString& path) const {
  for (uint32_t earlier = 1; earlier < pass; ++earlier) {
    const PassState& state = object.passes[earlier];
    if (state.created && !state.removed &&
        Tessaril::String::EqualsNoCase(BuildDiskPath(earlier, object).c_str(), path.c_str()))
      return true;
  }
  return false;
}

void ConflictManager::RenameInObject(ConflictObject& object, const ByteString& current, const ByteString& target,
                                     const ByteString& trash) {
  for (PassState& state : object.passes) {
    if (!trash.empty() && Tessaril::String::EqualsNoCase(state.name.c_str(), target.c_str())) {
      state.name = trash;
    } else if (Tessaril::String::EqualsNoCase(state.name.c_str(), current.c_str())) {
      state.name = target;
    }
  }
}

ConflictManager::Removal ConflictManager::PlanRemoval(uint32_t pass, uint32_t last, const ConflictObject& object,
                                                      ByteString* path, bool* file) const {
  if (object.passes.size() <= pass) return Removal::kKeep;
  const PassState& state = object.passes[pass];
  if (state.removed || state.withdrawn || uncommitted_.count(&object)) return Removal::kKeep;
  switch (state.state) {
    case ObjectState::FileDeleted:
    case ObjectState::FileReplaced:
    case ObjectState::FolderOverFile:
      *file = true;
      break;
    case ObjectState::FolderDeleted:
    case ObjectState::FileOverFolder:
      *file = false;
      break;
    default:
      return Removal::kKeep;
  }
  *path = BuildDiskPath(pass - 1, object);
  // What this pass replaces was gone before the commit, and the new object
  // moved straight to its name: that is no old object to delete.
  if (KindAfter(object.passes.back().state) != ObjectKind::None &&
      Tessaril::String::EqualsNoCase(path->c_str(), BuildDiskPath(last, object).c_str()))
    return Removal::kGone;
  return Removal::kDelete;
}

ConflictManager::RecordList ConflictManager::RecordsLastFirst() {
  RecordList records;
  records.reserve(objects_.size());
  for (auto at = objects_.rbegin(); at != objects_.rend(); ++at) records.push_back(&*at);
  return records;
}

void ConflictManager::RemoveObjects(uint32_t pass, StatusList& results) {
  diskChanged_ = true;
  if (pass == 0) return;
  RemoveObjects(pass, RecordsLastFirst(), results);
}

void ConflictManager::RemoveObjects(uint32_t pass, const RecordList& records, StatusList& results) {
  diskChanged_ = true;
  const uint32_t last = GetLastPass();
  for (auto* at : records) {
    ConflictObject& object = at->second;
    ByteString path;
    bool file = false;
    const Removal removal = PlanRemoval(pass, last, object, &path, &file);
    if (removal == Removal::kKeep) continue;
    PassState& state = object.passes[pass];
    if (removal == Removal::kGone) {
      state.removed = true;
      continue;
    }
    // Planning refuses to delete a read-only file; one that reaches here was
    // replaced with the user's consent and lies under its trash name, which
    // must not outlive the commit.
    if (file && object.readOnly) (void)Tessaril::File::ResetAttributes(path.c_str());
    if (DeleteWithRetries(path)) {
      state.removed = true;
      if (journalWritten_) deletedIn_.insert(StripTrailingSeparators(GetParentFolder(path)));
      continue;
    }
    results.push_back(InstallerStatus::ErrorWithAction(
        FormatLocalized(file ? "{ErrorDeletingFile%s} (ConflictManager::RemoveObjects)"
                             : "{ErrorDeletingFolder%s} (ConflictManager::RemoveObjects)",
                        ToWindowsPath(path).c_str()),
        Action()));
  }
}

namespace {

// The collections an object belongs to, as bits.
enum Collected : uint8_t {
  kInstalledFile = 1,
  kReplacedFile = 2,
  kDeletedFile = 4,
  kInstalledFolder = 8,
  kReplacedFolder = 16,
  kDeletedFolder = 32,
};

uint8_t Classify(const ByteString& key, const ConflictObject& object) {
  enum class Change { Unchanged, None, File, Folder };
  int32_t files = 0;
  int32_t folders = 0;
  Change last = Change::Unchanged;
  for (const PassState& state : object.passes) {
    if (state.withdrawn) continue;  // what its writer gave up never happened
    switch (state.state) {
      case ObjectState::FileDeleted: files -= 1; last = Change::None; break;
      case ObjectState::FileCreated: files += 1; last = Change::File; break;
      case ObjectState::FileReplaced: last = Change::File; break;
      case ObjectState::FolderOverFile: files -= 1; folders += 1; last = Change::Folder; break;
      case ObjectState::FolderDeleted: folders -= 1; last = Change::None; break;
      case ObjectState::FolderCreated: folders += 1; last = Change::Folder; break;
      case ObjectState::FileOverFolder: files += 1; folders -= 1; last = Change::File; break;
      default: break;
    }
  }
  if (files < -1 || files > 1) {
    Tessaril::Debug::OutputString(FormatString("Unbalanced file count %d. path=%s\n", files, key.c_str()).c_str());
  }
  if (folders < -1 || folders > 1) {
    Tessaril::Debug::OutputString(FormatString("Unbalanced folder count %d. path=%s\n", folders, key.c_str()).c_str());
  }
  if (files + folders < -1 || files + folders > 1) {
    Tessaril::Debug::OutputString(
        FormatString("Unbalanced object count %d+%d. path=%s\n", files, folders, key.c_str()).c_str());
  }
  uint8_t collected = 0;
  if (files < 0) collected |= kDeletedFile;
  if (files > 0) collected |= kInstalledFile;
  if (folders < 0) collected |= kDeletedFolder;
  if (folders > 0) collected |= kInstalledFolder;
  if (files == 0 && folders == 0) {
    if (last == Change::File) collected |= kReplacedFile;
    if (last == Change::Folder) collected |= kReplacedFolder;
  }
  return collected;
}

}  // namespace

void ConflictManager::CollectObjects(Collections& collections) const {
  for (const auto& entry : objects_) {
    const ByteString& key = entry.first;
    const uint8_t collected = Classify(key, entry.second);
    const UninstallInfo* uninstall = entry.second.passes.back().uninstall;
    if (collected & kDeletedFile) collections.deletedFiles.insert(key);
    if (collected & kInstalledFile) collections.installedFiles[key] = uninstall;
    if (collected & kDeletedFolder) collections.deletedFolders.insert(key);
    if (collected & kInstalledFolder) collections.installedFolders[key] = uninstall;
    if (collected & kReplacedFile) collections.replacedFiles[key] = uninstall;
    if (collected & kReplacedFolder) collections.replacedFolders[key] = uninstall;
  }
}

void ConflictManager::LogInstalledObjects() {
  // The collections' maps order their paths as the records are ordered:
  // one walk of the records lists what each belongs to, in their order, and
  // each collection is logged from that list, without copying every path
  // into a map first.
  struct Entry {
    const ByteString* path;
    uint8_t collected;
  };
  std::vector<Entry, Tessaril::Memory::AllocSTL<Entry>> entries;
  entries.reserve(objects_.size());
  for (const auto& entry : objects_) {
    const uint8_t collected = Classify(entry.first, entry.second);
    if (collected) entries.push_back({&entry.first, collected});
  }
  InstallLog& log = GetInstallLog();
  // One line per object: each format is expanded once, not per line, and a
  // format whose one field is the path is filled by hand into one reused
  // line, without a string per object.
  ByteString line;
  auto logAll = [&](uint8_t which, const char* format) {
    const ByteString expanded = LocalizedFormat(format);
    const size_t field = expanded.find("%s");
    const bool byHand = field != ByteString::npos && expanded.find('%') == field &&
                        expanded.find('%', field + 2) == ByteString::npos;
    for (const Entry& entry : entries) {
      if (!(entry.collected & which)) continue;
      const ByteString& path = *entry.path;
      // The paths as FormatLocalized shows them.
      if (!byHand) {
        log.AddLine(ToDisplayText(FormatString(expanded.c_str(), ToWindowsPath(path).c_str())));
        continue;
      }
      line.assign(expanded, 0, field);
      const size_t start = line.size();
      line += path;
      std::replace(line.begin() + start, line.end(), kDisplaySeparator == '/' ? '\\' : '/', kDisplaySeparator);
      line.append(expanded, field + 2, ByteString::npos);
      log.AddLine(line);
    }
  };
  logAll(kInstalledFolder, "{InstalledFolder%s}");
  logAll(kReplacedFolder, "{InstalledFolder%s}");
  logAll(kInstalledFile, "{InstalledFile%s}");
  logAll(kReplacedFile, "{InstalledFile%s}");
  logAll(kDeletedFile, "{DeletedFile%s}");
  logAll(kDeletedFolder, "{DeletedFolder%s}");
}
