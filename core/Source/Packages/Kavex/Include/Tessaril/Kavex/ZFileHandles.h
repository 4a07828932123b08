// Archive handles of the Kavex archive library: the HZArchive value callers
// hold, the process-wide table of 256 slots that turns it into a counted
// reference to the archive object, the teardown of an archive when its last
// reference goes, ZFileCloseArchive, the per-thread lock depth and the
// library's last error and error reporting.
//
// Slot reference counts: 0 free; kZFileSlotBusy (negative) while a slot is
// claimed or torn down, so a resolver that meets it backs off; n >= 1 for a
// live archive (one for the open handle, one per resolution that took a
// reference). Resolving runs on every library call, so it takes no lock:
// every change of a count is one atomic increment, decrement or
// compare-exchange.
//
// ZFileArchive here is the base that the archive object of the open and
// create paths extends with its header, tables and I/O.
//
// Body: core/Source/Packages/Kavex/ZFileArchives.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"

/// Handle of an open archive: 64 bits kept as two 32-bit words, low first;
/// 0 means none. Bits 0-7 slot index, 8-39 the archive's sequence number,
/// 40-47 copies of the sequence's bit 31, 48-63 the priority. Handles compare
/// as unsigned 64-bit numbers: a higher priority sorts above a lower one and,
/// within one priority, a later archive above an earlier one.
struct HZArchive {
  uint32_t low;   // slot index and the sequence number's low 24 bits
  uint32_t high;  // the sequence's top 8 bits, its sign copies, the priority

  HZArchive() : low(0), high(0) {}
  HZArchive(uint32_t lowWord, uint32_t highWord) : low(lowWord), high(highWord) {}
  static HZArchive FromValue(uint64_t value) {
    return HZArchive(static_cast<uint32_t>(value), static_cast<uint32_t>(value >> 32));
  }
  uint64_t Value() const { return (uint64_t(high) << 32) | low; }
  bool IsNull() const { return low == 0 && high == 0; }
  uint32_t SlotIndex() const { return low & 0xFF; }

  friend bool operator==(HZArchive a, HZArchive b) { return a.Value() == b.Value(); }
  friend bool operator!=(HZArchive a, HZArchive b) { return a.Value() != b.Value(); }
  friend bool operator<(HZArchive a, HZArchive b) { return a.Value() < b.Value(); }
  friend bool operator>(HZArchive a, HZArchive b) { return a.Value() > b.Value(); }
  friend bool operator<=(HZArchive a, HZArchive b) { return a.Value() <= b.Value(); }
  friend bool operator>=(HZArchive a, HZArchive b) { return a.Value() >= b.Value(); }
};

/// Slots of the archive table.
constexpr uint32_t kZFileSlotCount = 256;
/// Reference count of a slot being claimed or torn down.
constexpr int32_t kZFileSlotBusy = static_cast<int32_t>(0xDEAD8000u);
/// Closing flag of a slot once ZFileCloseArchive has dropped the open handle.
constexpr uint32_t kZFileSlotClosing = 0x80000000u;
/// Priorities from here on give the 0 handle (such an archive cannot be reached).
constexpr uint32_t kZFilePriorityLimit = 0x10000u;
/// Size of the path and name buffers (with terminator).
constexpr size_t kZFilePathSize = 260;

/// The archive object behind an HZArchive, reached only through
/// GetArchivePtr and the holders below. Made by an opener, which claims its
/// slot (ZFileClaimArchiveSlot); destroyed by the teardown of its last
/// reference.
class ZFileArchive {
 public:
  /// The write-back of a written archive, run by the teardown; false fails it.
  typedef bool (*CloseCallback)(ZFileArchive* archive);

  /// Takes the next sequence number of the process (the first archive gets 0).
  explicit ZFileArchive(uint32_t archivePriority);
  virtual ~ZFileArchive();
  ZFileArchive(const ZFileArchive&) = delete;
  ZFileArchive& operator=(const ZFileArchive&) = delete;

  /// Destroys the object and frees its memory: the teardown's last step.
  /// Archive kinds with more to undo (the write-cache backup file of a
  /// written archive) override it and end by calling it.
  virtual void Destroy();

  /// One more reference on the archive's slot; the caller already holds one.
  void AddRef();
  /// Gives back one reference. Whoever gives back the last one runs the
  /// teardown, whichever thread that is, and gets its result (a failed close
  /// callback or parent release shows here). False, with nothing changed,
  /// when there is no reference to give back (no slot, or a count of 0).
  [[nodiscard]] bool Release();
  /// OpenCount - 1, then Release.
  [[nodiscard]] bool ReleaseOpenHandle();
  /// Release when not null, else false.
  [[nodiscard]] static bool ReleaseIfSet(ZFileArchive* archive);

  /// Copies the name (cut to the buffer); null gives "".
  void SetName(const char* text);
  const char* GetName() const { return name; }

  uint32_t priority;                // as given to the opener; below kZFilePriorityLimit to be reachable
  uint32_t sequenceNumber;          // from the process-wide archive counter
  HZArchive handle;                 // issued by the claim; 0 before it (and for a priority too high)
  int32_t slotIndex;                // the claimed slot; -1 before the claim
  std::atomic<int32_t> OpenCount;   // 1 once opened, created or viewed; ZFileCloseArchive decrements it; lookups over all archives skip it at 0 or less
  Tessaril::Lock::Mutex archiveLock;  // recursive: serialises the object's tables and header
  CloseCallback closeCallback;      // null unless the archive is written
  HZArchive parent;                 // the archive this one is a view of; 0 when none (a view holds a reference to it)
  char name[kZFilePathSize];        // the archive's name, for reports
};

/// One entry of the archive table.
struct ArchiveSlot {
  std::atomic<uint64_t> handle;            // the handle currently issued for the slot; 0 when free
  std::atomic<ZFileArchive*> archive;      // the slot's archive; null when free
  std::atomic<int32_t> referenceCount;     // 0 free, kZFileSlotBusy claimed or dying, n >= 1 live
  std::atomic<uint32_t> closing;           // 0 while open, kZFileSlotClosing once closed
  std::atomic<const int32_t*> teardownOwner;  // lock-depth cell of the thread tearing the archive down; null otherwise
};

/// The archive library's process-wide record, built on first use.
struct ZFileGlobals {
  ArchiveSlot slots[kZFileSlotCount];   // the archive table
  // A bit per slot, set from its claim until its teardown frees it, so that
  // listing the open archives reads only the slots in use (a search of all
  // archives lists them on every lookup).
  std::atomic<uint64_t> usedSlots[kZFileSlotCount / 64];
  std::atomic<uint32_t> nextSlot;       // incremented before each probe: the first claim tries slot 1
  char basePath[kZFilePathSize];        // the program's folder with its trailing separator, or ""
  char releaseLogPath[kZFilePathSize];  // when not empty, every teardown appends to this file
  uint32_t cacheEnabled;                // non-zero: archive file stacks get the cache layer
  uint8_t skipAttributes;               // table loading does not read the attribute file
  uint8_t spareFlag;                    // read by nothing
  uint8_t noRepair;                     // the repair hooks are never asked
  Tessaril::Lock::Mutex basePathLock;   // guards basePath
  Tessaril::Thread::WorkerGroup workerGroup;  // built with the record, destroyed at shutdown

  /// The record, built once without a lock (others wait 1 ms at a time).
  static ZFileGlobals* Get();
  /// Clears every slot and the slot counter.
  void InitSlots();
};

/// Gives a new archive object a slot and a handle (stored in the object);
/// false when all 256 slots are taken (the caller reports
/// ZFILE_ERROR_OUT_OF_HANDLES with ZFileReportOutOfHandles).
[[nodiscard]] bool ZFileClaimArchiveSlot(ZFileArchive* archive);

/// The archive of a handle, with one more reference when `addReference` is
/// set (drop it with Release); null for the 0 handle (no error) and for a
/// handle that names no live archive (last error and record 6).
[[nodiscard]] ZFileArchive* GetArchivePtr(HZArchive handle, bool addReference);

/// Closes an archive handle: the open handle's reference is dropped once,
/// and the last reference tears the archive down. False for a handle that
/// does not resolve, for a second close of the same handle (both error 6), or
/// when the teardown failed.
[[nodiscard]] bool ZFileCloseArchive(HZArchive archive);

/// The library's last error: one process-wide value, set at failures and
/// never cleared by success. Read it right after a call returned failure.
int ZFileGetLastError();
void ZFileSetLastError(int code);

/// The calling thread's lock depth (above 0 inside an archive teardown),
/// created on first use; null only when no thread-local cell can be had.
int32_t* ZFileGetThreadLockDepth();
/// Sets it and returns the cell.
int32_t* ZFileSetThreadLockDepth(int32_t depth);

/// Failure reports. The message is a format for the arguments that follow.
/// ZFileReportError: process-wide last error and a record of facility 4.
void ZFileReportError(int32_t code, const char* format, ...);
/// ZFileReportThreadError: the thread's error code and a record, not the
/// process-wide value.
void ZFileReportThreadError(int32_t code, const char* format, ...);
/// The out-of-handles report of an opener: thread code 2201 and its record
/// (a ZFileMessages out-of-handles text with its one or two names).
void ZFileReportOutOfHandles(const char* format, const char* name, const char* secondName = nullptr);

/// Holds one reference to an archive and, while locked, its archive lock.
/// The destructor leaves the lock when held and drops the reference.
class ZFileArchiveRef {
 public:
  ZFileArchiveRef() : archive_(nullptr), locked_(false) {}
  /// Resolves the handle with a reference; empty when it does not resolve.
  explicit ZFileArchiveRef(HZArchive handle) : archive_(GetArchivePtr(handle, true)), locked_(false) {}
  ~ZFileArchiveRef() { (void)Reset(); }
  ZFileArchiveRef(const ZFileArchiveRef&) = delete;
  ZFileArchiveRef& operator=(const ZFileArchiveRef&) = delete;

  ZFileArchive* Get() const { return archive_; }
  ZFileArchive* operator->() const { return archive_; }
  explicit operator bool() const { return archive_ != nullptr; }
  bool IsLocked() const { return locked_; }

  /// Re-points the holder: leaves the lock if held, drops the reference,
  /// resolves the new handle with a reference and enters its lock when the
  /// old one was held. False when the new handle does not resolve (the holder
  /// is then empty).
  bool Set(HZArchive handle);
  /// Leaves the lock if held and drops the reference now; the release's
  /// result (true for an empty holder).
  [[nodiscard]] bool Reset();
  /// Enters or leaves the archive lock (nothing for an empty holder).
  void Lock();
  void Unlock();

 protected:
  ZFileArchive* archive_;  // the held reference; null when empty
  bool locked_;            // this holder has entered the archive lock
};

/// A ZFileArchiveRef that holds the archive lock from the start, for the
/// duration of an API call.
class ZFileArchiveLock : public ZFileArchiveRef {
 public:
  explicit ZFileArchiveLock(HZArchive handle) : ZFileArchiveRef(handle) { Lock(); }
};

namespace Tessaril {
namespace Kavex {

/// The "Tessaril::Kavex" shutdown callback: when the globals were built,
/// destroys the worker group and the base-path lock and lets the next use
/// build them again.
void Shutdown();

/// The library's static initialiser: registers "Tessaril::Kavex" with its
/// shutdown and dependencies and gives the initialising thread its lock depth.
struct RegisterGlobalUse {
  RegisterGlobalUse();
  ~RegisterGlobalUse();
  RegisterGlobalUse(const RegisterGlobalUse&) = delete;
  RegisterGlobalUse& operator=(const RegisterGlobalUse&) = delete;
};

}  // namespace Kavex
}  // namespace Tessaril
