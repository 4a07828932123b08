// The one global state of a running install script: what the operations set
// up for the scope they run in (one archive stack per input channel, the
// source, base and target folders, the nonfatal depth, the pass number), the
// reuse and patch archives, and the job controller with the status queue
// through which worker jobs report.
//
// The scope operations change it without a lock: the phase runner lets no
// queued job run while they execute. The status queue has its own mutex, the
// search list its lookup lock, and the bytes-written counter is atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "Engine/InstallerStatus.h"
#include "Engine/KVXArchive.h"
#include "Engine/PatchList.h"
#include "Engine/PathHelpers.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ThreadSafeQueue.h"

class RepackTarget;

/// One archive opened for a scope. Handle 0 is the placeholder an optional
/// archive leaves when it cannot be opened.
struct ArchiveEntry {
  HZArchive handle;
  uint32_t sequence = 0;  // larger = pushed later
};

class InstallerState {
 public:
  static constexpr int32_t kChannelCount = 8;
  static constexpr int32_t kNoChannel = -1;
  static constexpr uint32_t kFirstArchiveSequence = 6000;
  static constexpr uint32_t kReuseSequence = 0xFFFFFFFFu;
  static constexpr uint32_t kPatchSequence = 0xFFFFFFFEu;
  static constexpr uint32_t kDefaultJobSizeLimit = 0x1400000;

  /// Indexes of the paths.
  enum : int32_t {
    kInstallFolder = 0,    // location `user`
    kUninstallFolder = 1,  // location `uninstall`
    kSourcePath = 2,
    kBasePath = 3,
    kTargetPath = 4,
    kPathCount = 5,
  };

  using StatusQueue = Tessaril::Util::ThreadSafeQueue<InstallerStatus>;
  using EntryList = std::vector<ArchiveEntry, Tessaril::Memory::AllocSTL<ArchiveEntry>>;
  using SearchList = std::vector<const ArchiveEntry*, Tessaril::Memory::AllocSTL<const ArchiveEntry*>>;
  using LineList = std::deque<ByteString, Tessaril::Memory::AllocSTL<ByteString>>;

  InstallerState();
  ~InstallerState();
  InstallerState(const InstallerState&) = delete;
  InstallerState& operator=(const InstallerState&) = delete;

  // Archive scope.

  /// Advances the archive sequence for an open and returns it: the open's
  /// priority and the sequence of the push that follows.
  uint32_t NextArchiveSequence();
  /// Appends the handle (0: a placeholder) to the channel's stack. Every
  /// push has a sequence of its own: one taken by NextArchiveSequence and not
  /// yet pushed, else a new one, so that the end of an element always pops
  /// the entry its start pushed.
  InstallerStatus PushArchive(int32_t channel, HZArchive handle);
  /// Removes the most recent entry over all channels and closes its archive.
  InstallerStatus PopArchive();
  /// The channel whose stack top is the most recent entry; kNoChannel when
  /// every stack is empty.
  int32_t GetTopChannel() const;
  /// That entry; null when every stack is empty.
  const ArchiveEntry* GetTopArchiveEntry() const;
  size_t GetChannelDepth(int32_t channel) const;
  /// The reuse archives, the patch archives and then the channel's stack
  /// from bottom to top; rebuilt only when one of them changed. Callers that
  /// run beside worker jobs hold the lookup lock while they use it.
  const SearchList& GetArchiveList(int32_t channel);
  Tessaril::Lock::Mutex* GetArchiveLookupLock() { return lookupLock_.Get(); }

  void AddReuseArchive(HZArchive handle);
  void AddPatchArchive(HZArchive handle);
  bool HasReuseArchives() const { return !reuse_.empty(); }
  InstallerStatus ClearReuseArchives();
  InstallerStatus ClearPatchArchives();

  // Phase and install.

  /// Closes what the script left open and clears the scope: empty stacks, no
  /// source, base or target path, sequence 6000, pass 0; a repack target the
  /// script left current is released.
  void EndPhase();
  /// EndPhase, then forgets the install's queued lines, nonfatal depth,
  /// bytes written and the reuse and patch archives.
  void Reset();

  void EnterNonfatal() { ++nonfatalDepth_; }
  void LeaveNonfatal() { --nonfatalDepth_; }
  bool IsNonfatal() const { return nonfatalDepth_ != 0; }

  /// Stores the program to start after the shutdown, in Windows form, and
  /// the patch process's path (".patch" before the extension); null clears
  /// both.
  void SetLaunchOnShutdown(const char* path);
  const ByteString& GetLaunchPath() const { return launchPath_; }
  const ByteString& GetPatchProcessPath() const { return patchProcessPath_; }

  const ByteString& GetPath(int32_t index) const { return paths_[index]; }
  /// Sets a path; paths joined to it must stay inside it (an empty one
  /// confines nothing: what is joined to it is used as written).
  void SetPath(int32_t index, const ByteString& path) { SetScopedPath(index, path, path, !path.empty()); }
  /// Sets a path whose joined paths must stay inside `root`, or, not
  /// confined, are used as written (the location `root`).
  void SetScopedPath(int32_t index, const ByteString& path, const ByteString& root, bool confined);
  /// What a path from installer data is joined to with this path, and the
  /// folder it must stay in.
  PathScope GetScope(int32_t index) const { return PathScope{paths_[index], roots_[index], confined_[index]}; }
  /// GetScope into a scope the caller keeps: its buffers are reused.
  void GetScope(int32_t index, PathScope& scope) const {
    scope.base = paths_[index];
    scope.root = roots_[index];
    scope.confined = confined_[index];
  }

  int32_t GetPass() const { return pass_; }
  void AdvancePass() { ++pass_; }

  /// What the written files take on disk (whole allocation units), which
  /// the commit's retries scale with.
  uint64_t GetBytesWritten() const { return bytesWritten_.load(); }
  void AddBytesWritten(uint64_t bytes) { bytesWritten_ += bytes; }
  /// The bytes of the written files themselves, as their targets took them.
  uint64_t GetFileBytes() const { return fileBytes_.load(); }
  void AddFileBytes(uint64_t bytes) { fileBytes_ += bytes; }

  uint32_t GetJobSizeLimit() const { return jobSizeLimit_; }
  void SetJobSizeLimit(uint32_t limit) { jobSizeLimit_ = limit; }

  LineList& GetUninstallLines() { return uninstallLines_; }
  /// The entries of every patch list read in this run (kept by Reset).
  PatchTable& GetPatchTable() { return patchTable_; }
  StatusQueue& GetStatusQueue() { return statusQueue_; }
  InstallerJobController& GetJobController() { return jobs_; }

  /// The repack target that repacked files are written into; null when no
  /// target is current.
  RepackTarget* GetRepackTarget() const { return repackTarget_; }
  /// Makes a target current without owning it (tests, tools).
  void SetRepackTarget(RepackTarget* target);
  /// Makes the target current and owns it until it is released.
  void AdoptRepackTarget(std::unique_ptr<RepackTarget> target);
  /// The current target's ReleaseTarget; then it is forgotten (and deleted when
  /// owned). Success when no target is current.
  InstallerStatus ReleaseRepackTarget();

  /// The write-cache backup beside the archive an archive target writes,
  /// which an undone install deletes; "" when none.
  const ByteString& GetWriteCacheBackupName() const { return writeCacheBackupName_; }
  void SetWriteCacheBackupName(const ByteString& name) { writeCacheBackupName_ = name; }

  ByteString gamesExplorerId;   // default of the Games Explorer tasks
  bool shortcutChoice = true;   // the install-folder dialog's shortcut box

  /// The install's option flags, copied from the choices before it starts.
  static constexpr uint32_t kOptionDesktopShortcut = 1;
  uint32_t GetOptionFlags() const { return optionFlags_; }
  void SetOptionFlag(uint32_t mask, bool on) { optionFlags_ = on ? (optionFlags_ | mask) : (optionFlags_ & ~mask); }

 private:
  void MarkStale(int32_t channel);
  InstallerStatus ClearList(EntryList& list, const char* tag);

  InstallerJobController jobs_;         // the install's worker pools
  uint32_t optionFlags_ = 0;
  RepackTarget* repackTarget_ = nullptr;
  std::unique_ptr<RepackTarget> ownedTarget_;  // the current target when adopted
  ByteString writeCacheBackupName_;
  StatusQueue statusQueue_;             // statuses of worker jobs
  EntryList stacks_[kChannelCount];     // innermost last
  EntryList reuse_;
  EntryList patch_;
  SearchList searchList_;
  bool searchListStale_ = true;
  int32_t searchListChannel_ = 0;
  ByteString paths_[kPathCount];
  ByteString roots_[kPathCount];       // where the paths joined to each must stay
  bool confined_[kPathCount] = {};     // false: joined paths are used as written
  uint32_t archiveSequence_ = kFirstArchiveSequence;
  bool sequenceTaken_ = false;  // NextArchiveSequence gave a value no push has used yet
  int32_t nonfatalDepth_ = 0;
  int32_t pass_ = 0;
  std::atomic<uint64_t> bytesWritten_{0};  // added to by the write worker
  std::atomic<uint64_t> fileBytes_{0};     // likewise, without the rounding to allocation units
  LineList uninstallLines_;                // lines queued for Uninstall.xml
  PatchTable patchTable_;
  ByteString launchPath_;
  ByteString patchProcessPath_;
  Tessaril::Lock::OwnedMutex lookupLock_;
  uint32_t jobSizeLimit_ = kDefaultJobSizeLimit;
};

/// The one global state.
InstallerState& GetInstallerState();

/// What the lookup of input 0 found in the tables of the archive that holds
/// it: enough to route a small file without opening it.
struct InputEntry {
  bool inTables = false;  // false: not found, or not in an archive's tables
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;  // the entry's ZFILE_FLAG_ bits
  /// Where it lies in the tables: its opens need not look it up again.
  KVXFoundEntry place;
};

/// The archive in scope for `channel` that holds `path` (with the digest,
/// when not all zero), most recently opened first; 0 when none does. Used
/// by the converters and by the patch set-up job on the install thread.
/// `entry`, when given, receives what the lookup found.
HZArchive FindInputFile(const ByteString& path, const uint8_t* digest, int32_t channel, InputEntry* entry = nullptr);
