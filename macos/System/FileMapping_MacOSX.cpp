// POSIX body of file mappings: mmap, madvise, the volume check and the
// guard that reads a page gone from under a mapping (the file shrank, the
// disk failed) as zeros instead of raising SIGBUS in the reader.
//
// The guard is one SIGBUS handler for the process, taken at the first
// mapping and kept. The live mappings stand in a fixed table of slots that
// the handler reads without locks (a slot's range is written before its
// mapping is published, and the mapping is withdrawn before it is unmapped);
// only making and withdrawing slots takes the lock. A fault inside a slot's
// region gets an anonymous zero page mapped over the faulting page, which
// the system then reads again; any other fault goes to the handler that was
// there before, or ends the process as it would have without this one.
#include <errno.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#else
#include <sys/vfs.h>
#endif

#include <atomic>
#include <cstdint>
#include <cstring>

#include "File/FileMappingInternal.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {
namespace {

constexpr int kSlotCount = 64;  // live mappings guarded at once; more are refused

struct GuardSlot {
  std::atomic<uintptr_t> begin;         // the region, while `mapping` is set
  std::atomic<uintptr_t> end;
  std::atomic<FileMapping*> mapping;    // null: free
};

GuardSlot g_slots[kSlotCount];
struct sigaction g_previous;            // the handler before the guard's
uintptr_t g_pageSize = 4096;
bool g_guardTaken = false;              // under g_lock
Lock::Mutex g_lock;
Lock::OnceFlag g_lockReady;

void InitLock(uintptr_t) { Lock::InitMutex(&g_lock); }

bool Fail(int32_t code, int osError, const char* message) {
  SetLastOSError(uint32_t(osError));
  SetLastErrorCode(code);
  ReportError(code, message, kFacilityFile);
  return false;
}

void OnBusError(int signal, siginfo_t* info, void* context) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  for (GuardSlot& slot : g_slots) {
    FileMapping* mapping = slot.mapping.load(std::memory_order_acquire);
    if (!mapping || address < slot.begin.load(std::memory_order_relaxed) ||
        address >= slot.end.load(std::memory_order_relaxed))
      continue;
    void* page = reinterpret_cast<void*>(address & ~(g_pageSize - 1));
    if (mmap(page, g_pageSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) break;
    mapping->faults.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction) g_previous.sa_sigaction(signal, info, context);
    return;
  }
  if (g_previous.sa_handler == SIG_DFL || g_previous.sa_handler == SIG_IGN) {
    // The fault comes again on return and ends the process, as it would have.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    (void)sigaction(SIGBUS, &fallback, nullptr);
    return;
  }
  g_previous.sa_handler(signal);
}

// Takes a free slot for the mapping, with the guard in place; false when
// every slot is taken or the handler could not be set.
bool Guard(FileMapping* mapping) {
  Lock::CallOnce(InitLock, &g_lockReady, 0);
  Lock::ScopedMutex hold(&g_lock);
  if (!g_guardTaken) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0) g_pageSize = uintptr_t(page);
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &g_previous) != 0) return false;
    g_guardTaken = true;
  }
  for (GuardSlot& slot : g_slots) {
    if (slot.mapping.load(std::memory_order_relaxed)) continue;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(mapping->base);
    slot.begin.store(begin, std::memory_order_relaxed);
    slot.end.store(begin + uintptr_t(mapping->regionSize), std::memory_order_relaxed);
    slot.mapping.store(mapping, std::memory_order_release);
    return true;
  }
  return false;
}

void Unguard(FileMapping* mapping) {
  Lock::CallOnce(InitLock, &g_lockReady, 0);
  Lock::ScopedMutex hold(&g_lock);
  for (GuardSlot& slot : g_slots) {
    if (slot.mapping.load(std::memory_order_relaxed) == mapping) slot.mapping.store(nullptr, std::memory_order_release);
  }
}

// Local fixed disks only: a network volume's file can change or fail on
// the server's side, a disc is read in the order its reader chooses.
bool IsMappableVolume(int descriptor) {
  struct statfs volume;
  if (fstatfs(descriptor, &volume) != 0) return false;
#if defined(__APPLE__)
  return (volume.f_flags & MNT_LOCAL) != 0 && std::strcmp(volume.f_fstypename, "cd9660") != 0 &&
         std::strcmp(volume.f_fstypename, "udf") != 0;
#else
  static const uint32_t kRefused[] = {
      0x6969,      // NFS
      0x517B,      // SMB
      0xFF534D42,  // CIFS
      0xFE534D42,  // SMB2
      0x564C,      // NCP
      0x73757245,  // Coda
      0x5346414F,  // AFS
      0x6B414653,  // kAFS
      0x01021997,  // 9P
      0x00C36400,  // Ceph
      0x0BD00BD0,  // Lustre
      0x01161970,  // GFS2
      0x65735546,  // FUSE (sshfs and the like)
      0x9660,      // ISO 9660
      0x15013346,  // UDF
  };
  const uint32_t type = uint32_t(volume.f_type);
  for (uint32_t refused : kRefused) {
    if (type == refused) return false;
  }
  return true;
#endif
}

void Advise(void* start, uint64_t size, uint32_t advice) {
  if (advice & kMapSequential) (void)madvise(start, size_t(size), MADV_SEQUENTIAL);
  if (advice & kMapWillNeed) (void)madvise(start, size_t(size), MADV_WILLNEED);
  if (advice & kMapDone) (void)madvise(start, size_t(size), MADV_DONTNEED);
}

}  // namespace

bool GetFileIdentity(FileHandle* handle, uint64_t id[2], uint64_t* size) {
  struct stat status;
  if (fstat(int(handle->osHandle), &status) != 0) return Fail(kErrorInvalid, errno, "MapFile - fstat failed");
  id[0] = uint64_t(status.st_dev);
  id[1] = uint64_t(status.st_ino);
  *size = status.st_size < 0 ? 0 : uint64_t(status.st_size);
  return true;
}

bool MappedRangeStands(FileHandle* handle, const FileMapping* mapping) {
  struct stat status;
  return fstat(int(handle->osHandle), &status) == 0 && status.st_size >= 0 &&
         uint64_t(status.st_size) >= mapping->offset + mapping->size;
}

bool MapFileRegion(FileHandle* handle, uint32_t advice, FileMapping* mapping) {
  const int descriptor = int(handle->osHandle);
  if (!IsMappableVolume(descriptor)) return Fail(kErrorUnsupported, 0, "MapFile - not a local fixed disk");
  const long page = sysconf(_SC_PAGESIZE);
  const uint64_t granule = page > 0 ? uint64_t(page) : 4096;
  const uint64_t start = mapping->offset / granule * granule;
  const uint64_t lead = mapping->offset - start;
  if (mapping->size > SIZE_MAX - lead) return Fail(kErrorUnsupported, 0, "MapFile - the range does not fit");
  mapping->regionSize = mapping->size + lead;
  void* base = mmap(nullptr, size_t(mapping->regionSize), PROT_READ, MAP_SHARED, descriptor, off_t(start));
  if (base == MAP_FAILED) return Fail(kErrorUnsupported, errno, "MapFile - mmap failed");
  mapping->base = base;
  mapping->bytes = static_cast<const uint8_t*>(base) + lead;
  if (!Guard(mapping)) {
    (void)munmap(base, size_t(mapping->regionSize));
    return Fail(kErrorUnsupported, 0, "MapFile - no guard for another mapping");
  }
  Advise(base, mapping->regionSize, advice);
  return true;
}

void UnmapFileRegion(FileMapping* mapping) {
  Unguard(mapping);
  (void)munmap(mapping->base, size_t(mapping->regionSize));
}

void AdviseFileRegion(FileMapping*, const uint8_t* start, uint64_t size, uint32_t advice) {
  const uintptr_t first = reinterpret_cast<uintptr_t>(start) & ~(g_pageSize - 1);
  Advise(reinterpret_cast<void*>(first), size + (reinterpret_cast<uintptr_t>(start) - first), advice);
}

}  // namespace File
}  // namespace Tessaril
