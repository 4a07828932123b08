// The install's file-system transaction.
//
// Planning: during the conflict phase every operation that will create or
// delete something on disk registers its plan, pass by pass. The manager
// checks each plan against the disk and against the earlier plans, and gives
// every object a pass creates a temporary name next to its own ("X.temp" or
// "X.%08x.temp"), so that nothing that exists is touched before the commit.
// Writers ask for the on-disk path of what they write (GetDiskPath).
//
// Commit: right after planning the new folders and empty placeholder files
// are made under their temporary names (CreateAllPasses). At the end of the
// install ResolveConflicts moves, children first, every object from its
// temporary name to its own; an object that stood there first moves next to
// itself under a trash name ("X.Trash" or "X.%08x.Trash") and is deleted once
// every move stands. A failed move rolls every move back. A failed or stopped
// install removes the placeholders again (UncreateAllPasses).
//
// Records are keyed by the absolute path in Windows form, compared ignoring
// case, so that a path always sorts before the paths inside it: ascending
// order visits parents first, descending order children first.
//
// No lock: planning, placeholders, commit and undo never run at the same
// time. During the executing phase the writers only read records that
// planning made for their pass.
//
// Include this header after <windows.h>: it removes the Win32 macros that
// would rename DeleteFile and GetObject.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "Engine/ConflictResolution.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "Engine/UninstallInfo.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"

#ifdef DeleteFile
#undef DeleteFile
#endif
#ifdef GetObject
#undef GetObject
#endif

/// What a path holds when a pass begins and when it ends.
enum class ObjectState : int32_t {
  Absent = 0,          // nothing, nothing
  FileDeleted = 1,     // file, nothing
  FileCreated = 2,     // nothing, new file
  FileReplaced = 3,    // file, new file
  FolderOverFile = 4,  // file, new folder
  FileKept = 5,        // file, the same file
  FolderDeleted = 6,   // folder, nothing
  FolderCreated = 7,   // nothing, new folder
  FileOverFolder = 8,  // folder, new file
  FolderKept = 9,      // folder, the same folder
};

/// The values of Tessaril::File::GetPathKind.
enum class ObjectKind : int32_t {
  None = 0,
  File = 1,
  Folder = 2,
};

/// The kind a state leaves at the end of its pass, and the kind it found.
ObjectKind KindAfter(ObjectState state);
ObjectKind KindBefore(ObjectState state);
/// The state makes a new file (or a new folder) in its pass.
bool MakesFile(ObjectState state);
bool MakesFolder(ObjectState state);

/// One pass of one object.
struct PassState {
  ObjectState state = ObjectState::Absent;
  const UninstallInfo* uninstall = nullptr;  // never null: the creator's, or the shared default
  bool created = false;  // the placeholder file or the folder of this pass exists on disk
  bool removed = false;  // what this pass deletes has been deleted
  bool withdrawn = false;  // its writer gave the pass's creation or deletion up: never committed
  bool durable = false;    // its writer flushed the file's final bytes: the commit need not again
  uint32_t fileAdds = 0;   // AddFile registrations of the pass: the writers of its file
  ByteString name;       // the on-disk name in this pass: pass 0 the own name, a creating pass a temporary one
};

// The disk's state and one pass inline: most records never grow past them,
// and then cost no heap block beside their map node.
using PassStateList = boost::container::small_vector<PassState, 2, Tessaril::Memory::AllocSTL<PassState>>;

/// The record of one path.
struct ConflictObject {
  ConflictObject* parent = nullptr;  // the folder's record; null for a root
  const ByteString* key = nullptr;   // the map key this record belongs to
  bool readOnly = false;             // read from disk when first added; false for a missing path
  bool allOptional = true;           // no non-optional operation added anything at or below it
  bool grantAccess = true;           // made with the permissive access descriptor
  bool isLink = false;               // a symbolic link or junction to a folder: one object, never walked into
  PassStateList passes;              // index 0: the disk as found; index n: pass n
};

class ConflictManager {
 public:
  using ObjectMap = std::map<ByteString, ConflictObject, Tessaril::String::LessNoCase,
                             Tessaril::Memory::AllocSTL<std::pair<const ByteString, ConflictObject>>>;
  using PathMap = std::map<ByteString, const UninstallInfo*, Tessaril::String::LessNoCase,
                           Tessaril::Memory::AllocSTL<std::pair<const ByteString, const UninstallInfo*>>>;
  using PathSet = std::set<ByteString, Tessaril::String::LessNoCase, Tessaril::Memory::AllocSTL<ByteString>>;

  /// What an install changes, for the log and the uninstall data. The
  /// uninstall reference is that of the object's last pass.
  struct Collections {
    PathMap installedFiles;    // files the install adds
    PathMap replacedFiles;     // files that existed and were replaced
    PathSet deletedFiles;      // files the install removes
    PathMap installedFolders;  // folders the install adds
    PathMap replacedFolders;   // folders that existed, were removed and made again
    PathSet deletedFolders;    // folders the install removes
  };

  /// The clock and the sleep of the move and delete retries; tests replace
  /// them to run the retry rules without waiting.
  struct RetryHooks {
    uint32_t (*tickMilliseconds)();         // the 32-bit millisecond clock
    void (*sleep)(uint32_t milliseconds);   // waits between attempts
  };

  static constexpr uint32_t kMaxPathLength = 259;  // on-disk paths of 260 characters or more are refused
  static constexpr int32_t kFolderDepth = 15;      // a registered tree: the folder and 14 levels below
  static constexpr uint32_t kMaxAttempts = 50;     // moves or deletions tried at most

  ConflictManager();
  ~ConflictManager();
  ConflictManager(const ConflictManager&) = delete;
  ConflictManager& operator=(const ConflictManager&) = delete;

  // ---- Planning (conflict phase) ------------------------------------------
  // uninstall: null stands for the shared default. Pass 0 is the disk as
  // found: a registration with pass 0 is an error.

  /// Plans the creation or replacement of a file (and its missing folders).
  /// Optional: a result of level 3 or more becomes a warning.
  InstallerStatus AddFile(uint32_t pass, const ByteString& path, const UninstallInfo* uninstall,
                          const ConflictResolution& conflict, bool optional);
  /// What a caller has just read from the disk at one key (a
  /// Tessaril::File::GetPathKind value), so that a record made for that key
  /// right after need not ask again.
  struct DiskReading {
    const ByteString* key;
    int32_t kind;
  };
  /// AddFile of an absolute path given by its key (NormalizePath, ChildKey).
  /// `folder`, when given, is a reading of the key's folder.
  InstallerStatus AddFileAtKey(uint32_t pass, const ByteString& key, const UninstallInfo* uninstall,
                               const ConflictResolution& conflict, bool optional,
                               const DiskReading* folder = nullptr);
  /// Plans the creation of a folder and of its missing parents.
  InstallerStatus AddFolder(uint32_t pass, const ByteString& path, const UninstallInfo* uninstall,
                            const ConflictResolution& conflict, bool optional, bool grantAccess);
  InstallerStatus DeleteFile(uint32_t pass, const ByteString& path);
  /// Plans the deletion of a folder and of everything in it.
  InstallerStatus DeleteFolder(uint32_t pass, const ByteString& path);

  // ---- Queries ---------------------------------------------------------------
  // Each normalises the path, adds it (and its parents) when not registered
  // yet, reading the disk, and brings it up to the pass; they never fail.

  /// Whether nothing remains under the folder at the end of the pass.
  InstallerStatus IsFolderEmpty(uint32_t pass, const ByteString& path, bool& empty);
  /// The kind after the pass as planned so far.
  ObjectKind GetObjectKind(uint32_t pass, const ByteString& path);
  /// The kind before the pass.
  ObjectKind GetOriginalKind(uint32_t pass, const ByteString& path);
  /// A file after the pass whose placeholder of that pass exists.
  bool HasCreatedFile(uint32_t pass, const ByteString& path);
  /// HasCreatedFile, and only one AddFile of the pass planned it: the
  /// placeholder has one writer, whose bytes may go in from any thread
  /// without racing another's. `diskPath`, when given, receives where the
  /// placeholder lies (GetDiskPath) in the same lookup.
  bool HasSingleWriter(uint32_t pass, const ByteString& path, ByteString* diskPath = nullptr);
  /// HasSingleWriter of a path given by its key (NormalizePath, ChildKey).
  bool HasSingleWriterAtKey(uint32_t pass, const ByteString& key, ByteString* diskPath = nullptr);
  /// Some later pass changes the path.
  bool IsChangedInLaterPass(uint32_t pass, const ByteString& path);
  /// Where the object lies on disk in the pass: the path writers open.
  ByteString GetDiskPath(uint32_t pass, const ByteString& path);
  /// The path itself for pass 0, else where the object lies at the end of the
  /// previous pass: the path readers of an earlier pass's output open.
  ByteString GetPreviousDiskPath(uint32_t pass, const ByteString& path);
  /// The highest pass any record has; 0 for none.
  uint32_t GetLastPass() const;
  /// Forgets every record (between installs, before the operations go).
  void Clear();

  // ---- Withdrawal (executing phase) ------------------------------------------
  // For writers whose work failed or was cancelled; safe from any thread
  // while the executing phase runs (the records are only read then).

  /// Gives up the pass's creation of the file at path: its placeholder is
  /// deleted and the commit leaves the path as the earlier passes have it,
  /// so a file that stood there stays byte for byte. False when the pass
  /// creates no file there (or it was withdrawn already).
  bool WithdrawCreation(uint32_t pass, const ByteString& path);
  /// Gives up the pass's deletion of the file at path (a move whose copy
  /// failed keeps its source), unless a later pass changes the path too.
  /// False when nothing was withdrawn.
  bool WithdrawDeletion(uint32_t pass, const ByteString& path);
  /// The pass's file at path holds its final bytes and they were flushed:
  /// the flush before the commit skips it. Only its one writer may say so,
  /// and only once it writes the file no more.
  void NoteDurable(uint32_t pass, const ByteString& path);

  // ---- Commit and undo -------------------------------------------------------
  // Each appends what went wrong to results.

  /// CreateObjects for every pass up to the last, until one fails.
  void CreateAllPasses(StatusList& results);
  /// Makes the pass's new folders and empty placeholder files; true unless
  /// something fatal happened.
  bool CreateObjects(uint32_t pass, StatusList& results);
  /// Removes every placeholder and new folder, last pass first. A second call
  /// finds nothing left.
  void UncreateAllPasses(StatusList& results);
  void UncreateObjects(uint32_t pass, StatusList& results);
  /// Commits every pass; true when the commit stands. A failed commit leaves
  /// the disk as before it (moves whose rollback failed are reported).
  bool ResolveConflicts(StatusList& results);
  /// Deletes what the pass removes (trash names, earlier versions, deleted
  /// files and folders).
  void RemoveObjects(uint32_t pass, StatusList& results);
  /// One install-log line per installed, replaced and deleted object.
  void LogInstalledObjects();
  void CollectObjects(Collections& collections) const;

  // ---- The install's transaction ----------------------------------------------
  // The undo rules in one place: the placeholders begin it; it ends with a
  // commit or an undo; an undo may run again for what a failing call kept
  // the first one from removing; what a commit replaced is removed once the
  // install's last phase ran. Clear forgets it.

  /// Makes every pass's placeholders (CreateAllPasses); false when a fatal
  /// result was added. The transaction is open from here, even after a
  /// failure, so that an abort removes what was made.
  bool BeginTransaction(StatusList& results) {
    transaction_ = Transaction::Open;
    const size_t before = results.size();
    CreateAllPasses(results);
    for (size_t i = before; i < results.size(); ++i)
      if (results[i].IsFatal()) return false;
    return true;
  }
  /// Commits every pass (ResolveConflicts); true when the commit stands. A
  /// failed commit leaves the transaction open for the abort.
  bool CommitTransaction(StatusList& results) {
    if (transaction_ != Transaction::Open || !ResolveConflicts(results)) return false;
    transaction_ = Transaction::Committed;
    return true;
  }
  /// Undoes an open transaction (UncreateAllPasses); nothing once it is
  /// committed or when none began. Each call undoes again.
  void AbortTransaction(StatusList& results) {
    if (transaction_ == Transaction::Open) UncreateAllPasses(results);
  }
  /// After a commit: deletes what the passes replaced or removed
  /// (RemoveObjects for every pass); nothing otherwise.
  void RemoveCommittedObjects(StatusList& results) {
    if (transaction_ != Transaction::Committed) return;
    const RecordList records = RecordsLastFirst();
    for (uint32_t pass = 1; pass <= GetLastPass(); ++pass) RemoveObjects(pass, records, results);
  }
  bool IsTransactionCommitted() const { return transaction_ == Transaction::Committed; }

  /// Move and delete with retries: at most 50 attempts and a time limit that
  /// grows with the bytes written (60 ms per million, 5 s to 5 min); every
  /// failed attempt goes to the install log. False when nothing exists at from
  /// (or path).
  bool MoveWithRetries(const ByteString& from, const ByteString& to);
  bool DeleteWithRetries(const ByteString& path);
  /// "path.word", or "path.%08x.word" while something exists there.
  ByteString MakeTrashName(const ByteString& path, const char* word);

  // ---- Journal -------------------------------------------------------------
  // A kill or power loss may interrupt an install anywhere. Its journal, a
  // file in the install folder, says what it made and what its commit
  // moves and deletes, so that the next start on that folder finishes or
  // undoes it: the folder then holds exactly the old tree or exactly the new
  // one, and nothing the interrupted install made under other names.

  /// The folder whose journal this install keeps: the install folder, which
  /// must exist before the placeholders are made. Objects outside it are
  /// committed without a journal. Empty (also after Clear): none.
  void SetJournalFolder(const ByteString& folder);
  /// Finishes or undoes the install that was interrupted in the folder and
  /// removes what it left; the install flow's first step on the folder,
  /// before planning. Success also when there was nothing to recover; an
  /// error, and the install must not go on, when the journal is damaged or
  /// the disk refuses both ways (nothing is lost then). What could not be
  /// deleted afterwards becomes warnings in results.
  [[nodiscard]] static InstallerStatus RecoverInterruptedCommit(const ByteString& installFolder,
                                                                StatusList& results);
  /// Removes this install's journal: the install's last step, once the
  /// commit or the undo and the clean-up of the names are done. An error
  /// naming the journal when it stays (the next install into the folder
  /// takes it up); success when none was written or it is gone.
  [[nodiscard]] InstallerStatus EndJournal();

  /// Replaces the retries' clock and sleep (null: the system's) and forgets
  /// the time limits, so that the next move or deletion computes them again.
  static void SetRetryHooks(const RetryHooks* hooks);

  // ---- Scratch names -----------------------------------------------------------

  /// Every temporary and trash path this manager gave out since the last
  /// Clear, as it lies once its folders stand under their own names: the
  /// only such names the post-install clean-up may delete (a user's own
  /// "*.temp" or "*.Trash" files never appear here). Ordered like the keys,
  /// so a reverse walk visits children first.
  const PathSet& GetScratchPaths() const { return scratchPaths_; }
  /// Adds a scratch path that another part of the install made, so that the
  /// clean-up removes it with the rest.
  void RecordScratchPath(const ByteString& path);

  /// The records, for the uninstall data and the tests.
  const ObjectMap& GetObjects() const { return objects_; }
  /// The record of a path (normalised as the queries do); null when none.
  const ConflictObject* FindObject(const ByteString& path) const;

  /// The key a path is recorded under: Windows form, "." and ".." and empty
  /// components resolved, trailing separators removed (a drive root as "C:",
  /// the POSIX root as "\").
  static ByteString NormalizePath(const ByteString& path);
  /// NormalizePath of a path already in Windows form (backslashes only).
  static ByteString NormalizeWindowsPath(ByteString windows);
  /// NormalizePath(folderKey + '\\' + name) for `folderKey`, the key of a
  /// folder that is not a root; a name of plain components skips the root
  /// query and the rebuilding.
  static ByteString ChildKey(const ByteString& folderKey, const char* name);
  /// ChildKey into `key`, whose buffer is reused.
  static void SetChildKey(ByteString& key, const ByteString& folderKey, const char* name);

 private:
  struct RenameRecord;

  /// The key's record, made (with its disk state) if there is none; `parent`,
  /// when given, is the record of the key's parent folder.
  ConflictObject& GetObject(uint32_t pass, const ByteString& key, ConflictObject* parent = nullptr);
  /// GetObject, as the record's place in the map. A new record of the key
  /// that `reading` names takes its disk state from it.
  ObjectMap::iterator FindOrMakeObject(uint32_t pass, const ByteString& key, ConflictObject* parent = nullptr,
                                       const DiskReading* reading = nullptr);
  void ExtendPasses(uint32_t pass, ConflictObject& object);
  InstallerStatus CreateFoldersForPath(uint32_t pass, const ByteString& folder, const UninstallInfo* uninstall,
                                       ConflictObject** out);
  InstallerStatus CreateFoldersForKey(uint32_t pass, ByteString key, const UninstallInfo* uninstall,
                                      ConflictObject** out, const DiskReading* reading = nullptr);
  /// The record of the key's folder when it is the folder the last file's
  /// walk found settled and still is: what CreateFoldersForKey would give
  /// for ParentKey(key). Null otherwise.
  ConflictObject* SettledFolderOf(uint32_t pass, const ByteString& key);
  void AssignTempName(uint32_t pass, ConflictObject& object, const char* suffix);
  /// The object's folder is made by the pass (so the object lies under its
  /// own name inside the folder's temporary one).
  static bool LiesInNewFolder(uint32_t pass, const ConflictObject& object);
  ByteString BuildDiskPath(uint32_t pass, const ConflictObject& object) const;
  /// BuildDiskPath(pass, object).size(), without building it.
  static size_t DiskPathLength(uint32_t pass, const ConflictObject& object);
  InstallerStatus ResolveConflictsAgainstFolderContents(uint32_t pass, const ByteString& folder,
                                                        const ConflictResolution& conflict, bool announce);
  InstallerStatus FindObjectsRecursive(uint32_t pass, const ByteString& folder, int32_t depth);
  /// Deletes the object's placeholders that lie under their own names in a
  /// new folder, before the folder's move would commit them.
  InstallerStatus ClearFromNewFolder(ConflictObject& object);
  /// An earlier pass's object of the install lies at path (inside a new
  /// folder it took its own name).
  bool EarlierPassLiesAt(const ConflictObject& object, uint32_t pass, const ByteString& path) const;
  void RenameInObject(ConflictObject& object, const ByteString& current, const ByteString& target,
                      const ByteString& trash);
  /// The records, last first (the order of the commit's walks, children
  /// before their folders): one walk of the map for the commit's several.
  using RecordList = std::vector<ObjectMap::value_type*, Tessaril::Memory::AllocSTL<ObjectMap::value_type*>>;
  RecordList RecordsLastFirst();
  void RemoveObjects(uint32_t pass, const RecordList& records, StatusList& results);
  /// What RemoveObjects(pass) does with the object: kKeep nothing, kGone it
  /// only marks the pass removed (nothing old is left to delete), kDelete it
  /// deletes `path` (`file`: a file, else a folder).
  enum class Removal { kKeep, kGone, kDelete };
  Removal PlanRemoval(uint32_t pass, uint32_t last, const ConflictObject& object, ByteString* path,
                      bool* file) const;
  /// The journal's path of an object's path; empty when it lies outside the
  /// journal's folder (or there is no journal).
  ByteString JournalPath(const ByteString& path) const;
  void ClearAllOptional(ConflictObject& object);
  /// The record of a path that has the pass (not pass 0); null otherwise.
  ConflictObject* FindPlannedPass(uint32_t pass, const ByteString& path);

  ObjectMap objects_;
  ObjectMap::iterator lastAdded_ = objects_.end();  // the record made last; end() after Clear
  ObjectMap::iterator lastAsked_ = objects_.end();  // HasSingleWriterAtKey's last record; end() after Clear
  ConflictObject* lastFolder_ = nullptr;            // the folder the last file's walk found settled
  bool lastFolderPlain_ = false;  // its key is ParentKey's of its children: no '/', normal after its root
  // The placeholders, the commit or the undo have touched the disk since the
  // last Clear: records made from now on read the disk for every path.
  bool diskChanged_ = false;
  // The highest pass any record reaches; records only ever gain passes
  // (ExtendPasses), so it is kept there instead of a walk of the records.
  uint32_t lastPass_ = 0;
  PathSet scratchPaths_;  // temporary and trash paths given out
  enum class Transaction { None, Open, Committed };
  Transaction transaction_ = Transaction::None;  // the install's transaction, since the last Clear
  // Optional objects the commit left out (a move or the flush failed): what
  // they would have replaced still stands under its own name, so no removal
  // may touch them.
  std::set<const ConflictObject*, std::less<const ConflictObject*>, Tessaril::Memory::AllocSTL<const ConflictObject*>>
      uncommitted_;
  Tessaril::Lock::OwnedMutex withdrawLock_;  // withdrawals come from the worker threads
  ByteString journalFolder_;  // the key of the folder that holds the journal; empty: none
  bool journalWritten_ = false;  // this install's journal stands there
  PathSet deletedIn_;            // folders the removals changed: flushed before the journal goes
};

/// The one manager of the process.
ConflictManager& GetConflictManager();

/// Success when the path has a root; else "{File%sNotFound} ..." (level 3).
InstallerStatus IsAbsolutePath(const ByteString& path);

/// The temporary and trash names' random numbers: a lock-free linear
/// congruential generator seeded once from the millisecond clock.
uint32_t NextTempRandom();
