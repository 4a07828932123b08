// Partial files: residency, the two metadata layouts, the lock protocol and
// the byte ranges of blocks written piece by piece.
#include "Tessaril/Storage/PartialFile.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>
#include <vector>

#include "Bitfield.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"
#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Storage {

namespace {

constexpr int32_t kLockFacility = 2;
// RebuildHeader reports its failures under this facility, and OpenPartialFile searches the error
// chain for it to tell a failed header write from an open that is worth another try.
constexpr int32_t kHeaderFacility = 22;
constexpr uint32_t kDataOpenFlags = 0x620F;  // read, write, shared, append, both preallocations allowed
constexpr uint32_t kMetaOpenFlags = 0x20F;
constexpr uint32_t kLockOpenFlags = File::kOpenRead | File::kOpenWrite | File::kOpenCreateAlways;
// Age at which an untouched lock file counts as abandoned. A holder keeps its lock fresh through
// Touch, which runs with the metadata writes.
constexpr int64_t kStaleAfter = int64_t(50) * 1000000000;  // nanoseconds
constexpr uint64_t kFlushEveryMs = 28000;
// Waits in milliseconds, one after each failed attempt, so an open tries at most 11 times. The
// waits add up to 55,601 ms, a little more than kStaleAfter. The last one also follows a failure,
// after which nothing is tried again, so it costs just 1 ms.
constexpr uint32_t kRetryDelays[] = {100, 500, 1000, 2000, 3000, 5000, 7000, 10000, 12000, 15000, 1};
constexpr size_t kKeyLength = 259;
// Largest single read: ReadAtExactLong counts in 64 bits but hands each piece over as a uint32_t.
constexpr uint32_t kReadPiece = 1u << 30;

// Stands in for Thread::Sleep between open attempts; null selects the real sleep.
void (*g_retrySleep)(uint32_t) = nullptr;

void RetrySleep(uint32_t milliseconds) {
  if (g_retrySleep)
    g_retrySleep(milliseconds);
  else
    (void)Thread::Sleep(milliseconds);
}

// Puts the lowest byte first whatever the host's byte order, so metadata reads the same on each
// machine: 0x01020304 is stored as 04 03 02 01.
void Put32(uint8_t* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = uint8_t(value >> (8 * i));
}
void Put64(uint8_t* out, uint64_t value) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(value >> (8 * i));
}
uint32_t Get32(const uint8_t* in) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= uint32_t(in[i]) << (8 * i);
  return value;
}
uint64_t Get64(const uint8_t* in) {
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value |= uint64_t(in[i]) << (8 * i);
  return value;
}

void ReportFormatted(int32_t code, int32_t facility, const char* format, const char* a, const char* b) {
  char message[600];
  (void)String::Format(message, sizeof message, format, a, b);
  ReportError(code, message, facility);
}

// The key of a file's partial counts: its lock path with backslashes, cut.
std::string KeyOf(const std::string& lockPath) {
  // With one kind of separator, a path spelled with slashes and the same path spelled with
  // backslashes find the same stored ranges.
  std::string key = lockPath.substr(0, kKeyLength);
  for (char& c : key)
    if (c == '/') c = '\\';
  return key;
}

bool DispatchOnStack(const File::FileStack& stack, File::FileStackOp* op) {
  return File::FileStack::Dispatch(stack, op);
}

// Deletes through the same level of the file stack on which CreateLockFile opened the lock file,
// below streaming, so both act on the same file.
bool DeleteBelowStreaming(const char* path) {
  File::FileStackOp op{};
  op.operation = File::kSlotDelete;
  op.path = path;
  return DispatchOnStack(File::FileStack::BorrowDefaultBelowStreaming(), &op);
}

bool FileLength(File::FileHandle* file, int64_t* length) {
  File::FileInfo info;
  if (!File::GetHandleInfo(file, &info)) return false;
  *length = int64_t(info.size);
  return true;
}

// Returns null for a count outside 0 to INT32_MAX, which includes the -1 that BlockCountFor gives
// for an unusable size. Blocks are numbered with int32_t throughout.
Bitfield* NewBitmap(int64_t blocks) {
  if (blocks < 0 || blocks > INT32_MAX) return nullptr;
  return GetLocalBitfieldFactory().Create(blocks);
}

// Clears the caller's pointer as well. SplitPartialFile::Close and the base destructor both come
// through here for the same member, so the second call hands the factory a null pointer.
void DestroyBitmap(Bitfield*& bitmap) {
  GetLocalBitfieldFactory().Destroy(bitmap);
  bitmap = nullptr;
}

// Reads all of the range or fails, in pieces of at most 1 GiB; 2.5 GiB takes three reads. After a
// failure the buffer may hold the earlier pieces. A length of zero succeeds without touching the
// file.
bool ReadAtExactLong(File::FileHandle* file, void* buffer, int64_t offset, int64_t length) {
  uint8_t* out = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const uint32_t piece = uint32_t(std::min<int64_t>(length, kReadPiece));
    if (!File::ReadAtExact(file, out, offset, piece)) return false;
    out += piece;
    offset += piece;
    length -= piece;
  }
  return true;
}

}  // namespace

// ---- partial blocks ------------------------------------------------------------------

// The written byte ranges of blocks that are not complete yet, each block's a
// sorted list of disjoint [begin, end) pairs relative to the block's start.
using BlockRanges = std::vector<std::pair<uint32_t, uint32_t>>;
using BlockMap = std::map<int32_t, BlockRanges>;

namespace {

// Keeps the ranges of incomplete blocks while no tracker owns them, keyed by lock path. This is
// memory of the process only: the on-disk bitmap knows whole blocks and nothing finer.
struct PartialBlockStore {
  Lock::Mutex mutex;
  std::map<std::string, BlockMap> files;
  PartialBlockStore() { Lock::InitMutex(&mutex); }
};

PartialBlockStore& Store() {
  static PartialBlockStore* store = new PartialBlockStore;  // outlives every file closed at exit
  return *store;
}

}  // namespace

// Collects the pieces of blocks written bit by bit and tells when a block has become whole. Its
// ranges move out of the store on construction and back on destruction, so closing and reopening a
// file within one process keeps the progress of its half-written blocks.
class PartialBlockTracker {
 public:
  // blockSize must be positive, as the size is divided by it. The stored entry is moved out and
  // erased, so the ranges have one owner at a time.
  PartialBlockTracker(std::string key, int64_t size, int32_t blockSize)
      : key_(std::move(key)),
        lastBlockBytes_(uint32_t(size % blockSize)),
        blockSize_(uint32_t(blockSize)),
        blockCount_(int32_t(BlockCountFor(size, blockSize))) {
    Lock::InitMutex(&mutex_);
    PartialBlockStore& store = Store();
    Lock::ScopedMutex hold(&store.mutex);
    auto found = store.files.find(key_);
    if (found != store.files.end()) {
      blocks_ = std::move(found->second);
      store.files.erase(found);
    }
  }
  // Hands unfinished ranges back for the next tracker with this key. With none left, no entry is
  // made in the store.
  ~PartialBlockTracker() {
    if (!blocks_.empty()) {
      PartialBlockStore& store = Store();
      Lock::ScopedMutex hold(&store.mutex);
      store.files[key_] = std::move(blocks_);
    }
    Lock::DestroyMutex(&mutex_);
  }
  PartialBlockTracker(const PartialBlockTracker&) = delete;
  PartialBlockTracker& operator=(const PartialBlockTracker&) = delete;

  // The number of bytes that make the block whole. With blocks of 100, a 250-byte file expects 50
  // bytes in block 2, while a 300-byte file has no remainder and expects 100 in each block.
  uint32_t Expected(int32_t block) const {
    return (lastBlockBytes_ != 0 && block == blockCount_ - 1) ? lastBlockBytes_ : blockSize_;
  }

  // Adds [begin, end) of the block; true when the block is now whole (its
  // entry is gone then).
  bool Add(int32_t block, uint32_t begin, uint32_t end) {
    const uint32_t expected = Expected(block);
    // Bytes past the end of the file do not count, so a piece reaching beyond a short last block
    // can still complete it.
    end = std::min(end, expected);
    if (begin >= end) return false;
    // Drop takes mutex_ itself, so this shortcut runs before the lock is taken below.
    if (begin == 0 && end == expected) {
      Drop(block, block);
      return true;
    }
    Lock::ScopedMutex hold(&mutex_);
    BlockRanges& ranges = blocks_[block];
    BlockRanges merged;
    merged.reserve(ranges.size() + 1);
    bool placed = false;
    for (const auto& range : ranges) {
      // The comparisons are strict, so ranges that merely touch are joined: with [0, 40) stored,
      // adding [40, 70) gives [0, 70). A gap of even one byte keeps them apart.
      if (range.second < begin) {
        merged.push_back(range);
      } else if (range.first > end) {
        if (!placed) merged.emplace_back(begin, end);
        placed = true;
        merged.push_back(range);
      } else {
        // The new range grows as it swallows old ones, and the ranges after it are compared with
        // the grown bounds. Adding [30, 60) to [0, 40) and [50, 90) thus ends as the single range
        // [0, 90).
        begin = std::min(begin, range.first);
        end = std::max(end, range.second);
      }
    }
    // Still unplaced when no stored range starts beyond the new one's end, as with an empty list.
    if (!placed) merged.emplace_back(begin, end);
    std::sort(merged.begin(), merged.end());
    if (merged.size() == 1 && merged[0].first == 0 && merged[0].second >= expected) {
      blocks_.erase(block);
      return true;
    }
    ranges.swap(merged);
    return false;
  }

  // Forgets the pieces of blocks first to last, both included, used when those blocks became whole
  // or were given up. Blocks without an entry are no error.
  void Drop(int32_t first, int32_t last) {
    Lock::ScopedMutex hold(&mutex_);
    blocks_.erase(blocks_.lower_bound(first), blocks_.upper_bound(last));
  }

  // Clears the tracker and the store's entry for the key, so neither this object nor a later one
  // can count old pieces. The two mutexes are taken one after the other, never together.
  void Forget() {
    {
      Lock::ScopedMutex hold(&mutex_);
      blocks_.clear();
    }
    PartialBlockStore& store = Store();
    Lock::ScopedMutex hold(&store.mutex);
    store.files.erase(key_);
  }

 private:
  std::string key_;
  // Zero when the file size is a multiple of the block size; Expected then uses the full block
  // size.
  uint32_t lastBlockBytes_;
  uint32_t blockSize_;
  int32_t blockCount_;
  Lock::Mutex mutex_;
  BlockMap blocks_;
};

void ClearPartialBlockStore() {
  PartialBlockStore& store = Store();
  Lock::ScopedMutex hold(&store.mutex);
  store.files.clear();
}

// ---- formats --------------------------------------------------------------------------

int32_t DefaultBlockSize() { return kDefaultBlockSize; }

// Rounds up, so 250 bytes in blocks of 100 are 3 blocks and an empty file has 0. The result is -1
// for a negative size, a block size that is not positive, or more blocks than an int32_t can
// number; the decoders use this as their range check.
int64_t BlockCountFor(int64_t size, int32_t blockSize) {
  if (size < 0 || blockSize <= 0) return -1;
  const int64_t blocks = size / blockSize + (size % blockSize != 0 ? 1 : 0);
  return blocks > INT32_MAX ? -1 : blocks;
}

// Layout by byte offset: tag at 0, layout number at 4, id at 8, size at 12, block size at 20.
// DecodeTrailer must read the same offsets.
void EncodeTrailer(const PartialTrailer& trailer, uint8_t out[kTrailerSize]) {
  std::memcpy(out, "ptv3", 4);
  Put32(out + 4, 3);
  Put32(out + 8, uint32_t(trailer.id));
  Put64(out + 12, uint64_t(trailer.size));
  Put32(out + 20, uint32_t(trailer.blockSize));
}

// Checks form and ranges only; whether size and id belong to the file being opened is for the
// caller to compare. The output is written only on success.
bool DecodeTrailer(const uint8_t* bytes, size_t length, PartialTrailer* out) {
  if (!bytes || length < kTrailerSize || std::memcmp(bytes, "ptv3", 4) != 0 || Get32(bytes + 4) != 3) return false;
  PartialTrailer trailer;
  trailer.id = int32_t(Get32(bytes + 8));
  trailer.size = int64_t(Get64(bytes + 12));
  trailer.blockSize = int32_t(Get32(bytes + 20));
  if (trailer.blockSize <= 0 || BlockCountFor(trailer.size, trailer.blockSize) < 0) return false;
  *out = trailer;
  return true;
}

// Same fields as the trailer in another order, with size ahead of id, and with an eight-byte tag
// that has no separate layout number.
void EncodeMetaHeader(const PartialTrailer& header, uint8_t out[kMetaHeaderSize]) {
  std::memcpy(out, "PARTIAL1", 8);
  Put64(out + 8, uint64_t(header.size));
  Put32(out + 16, uint32_t(header.id));
  Put32(out + 20, uint32_t(header.blockSize));
}

bool DecodeMetaHeader(const uint8_t* bytes, size_t length, PartialTrailer* out) {
  if (!bytes || length < kMetaHeaderSize || std::memcmp(bytes, "PARTIAL1", 8) != 0) return false;
  PartialTrailer header;
  header.size = int64_t(Get64(bytes + 8));
  header.id = int32_t(Get32(bytes + 16));
  header.blockSize = int32_t(Get32(bytes + 20));
  if (header.blockSize <= 0 || BlockCountFor(header.size, header.blockSize) < 0) return false;
  *out = header;
  return true;
}

void InitPartialFileOptions(PartialFileOptions* options) {
  *options = PartialFileOptions{};
  File::InitPreallocateRequest(&options->preallocation);
}

void SetOpenRetrySleep(void (*sleep)(uint32_t)) { g_retrySleep = sleep; }

StorageSource::~StorageSource() = default;

// ---- locking --------------------------------------------------------------------------

LockRecord::LockRecord(std::string lockPath) : path(std::move(lockPath)) {
  // The handle stays null when another holder has the lock. The record is still usable: its path
  // lets IsStale and Acquire try again later.
  handle = PartialFileBase::Locking::CreateLockFile(path.c_str(), &osLock);
}

LockRecord::LockRecord(LockRecord&& other) noexcept
    : handle(other.handle), osLock(other.osLock), path(std::move(other.path)) {
  // The source must let go of handle and flock, or its destructor would delete the lock file that
  // the new record now holds.
  other.handle = nullptr;
  other.osLock = File::FileLock{};
}

LockRecord& LockRecord::operator=(LockRecord&& other) noexcept {
  if (this != &other) {
    // Gives up the lock held so far before taking over the other one, as overwriting the handle
    // would leak it together with its lock file.
    PartialFileBase::Locking::Release(*this);
    handle = other.handle;
    osLock = other.osLock;
    path = std::move(other.path);
    other.handle = nullptr;
    other.osLock = File::FileLock{};
  }
  return *this;
}

LockRecord::~LockRecord() { PartialFileBase::Locking::Release(*this); }

File::FileHandle* PartialFileBase::Locking::CreateLockFile(const char* path, File::FileLock* osLock) {
  File::FileHandle* handle = nullptr;
  // A lock file is never a streamed file.
  const File::FileStack below = File::FileStack::BorrowDefaultBelowStreaming();
  // Success needs both the open and the flock. If only the open works, the handle is closed but
  // the file is left in place, since it belongs to whoever holds the flock.
  if (File::OpenOnStack(below, path, kLockOpenFlags, &handle)) {
    // POSIX has no sharing modes: the flock is what keeps a second holder out.
    if (File::TryLockExclusive(path, osLock)) return handle;
    (void)File::Close(handle);
    handle = nullptr;
  }
  ReportFormatted(File::kErrorLockFile, kLockFacility, "%s - Fail to create lock: %s",
                  "Tessaril::Storage::PartialFileBase::Locking::CreateLockFile", path);
  SetLastErrorCode(File::kErrorLockFile);
  return nullptr;
}

// A lock held by this record is never stale. Otherwise it is stale when the file's details can't
// be read, as when it is gone, or when it was last modified more than 50 seconds ago.
bool PartialFileBase::Locking::IsStale(const LockRecord& lock) {
  if (lock.handle) return false;
  File::FileInfo info;
  if (!File::GetPathInfo(lock.path.c_str(), &info)) return true;
  return info.lastWriteTime < Time::GetCurrentTime() - kStaleAfter;
}

// Does nothing for a record without a handle, so a process that never got the lock can't delete
// the holder's file, and a repeated release has no effect.
void PartialFileBase::Locking::Release(LockRecord& lock) {
  if (!lock.handle) return;
  (void)File::Close(lock.handle);
  lock.handle = nullptr;
  // Deleted while the flock is still ours: nobody else can hold this file,
  // and a lock file someone creates after the delete is a new one that this
  // release never touches. (Windows: a file another process opened in
  // between stays, as the delete fails on its open without sharing.)
  (void)DeleteBelowStreaming(lock.path.c_str());
  File::ReleaseLock(&lock.osLock);
}

// Renews the modification time that IsStale measures in other processes; without it a long-lived
// holder would look abandoned after 50 seconds.
void PartialFileBase::Locking::Touch(LockRecord& lock) {
  if (lock.handle) (void)File::SetModificationTime(lock.handle, Time::GetCurrentTime());
}

bool PartialFileBase::Locking::Acquire(LockRecord& lock) {
  if (lock.handle) return true;
  lock.handle = CreateLockFile(lock.path.c_str(), &lock.osLock);
  return lock.handle != nullptr;
}

// Takes the lock for a metadata write: held, or taken over when stale.
static bool HoldForWrite(LockRecord& lock) {
  // False means that another holder's lock is still fresh, or that taking it over failed. The
  // metadata writers then skip their write and still return true.
  if (!lock.handle && PartialFileBase::Locking::IsStale(lock)) (void)PartialFileBase::Locking::Acquire(lock);
  return lock.handle != nullptr;
}

// ---- base -------------------------------------------------------------------------------

PartialFileBase::PartialFileBase(int64_t size, int32_t id, File::FileHandle* data, LockRecord lock)
    : size_(size), id_(id), lock_(std::move(lock)), data_(data) {
  Lock::InitMutex(&metaLock_);
}

// The data handle is not closed here; that is the work of the derived classes' Close. The lock is
// given up at this point if it is still held.
PartialFileBase::~PartialFileBase() {
  DestroyBitmap(bitmap_);
  Locking::Release(lock_);
  Lock::DestroyMutex(&metaLock_);
}

int32_t PartialFileBase::BlockCount() const { return int32_t(std::max<int64_t>(BlockCountFor(size_, blockSize_), 0)); }

// One bit per block, rounded up to whole bytes: 9 blocks need 2 bytes.
int64_t PartialFileBase::BitmapBytes() const { return (int64_t(BlockCount()) + 7) / 8; }

// A block out of range, or any block when there is no bitmap, counts as missing. The complete_
// flag is not looked at, so callers that honour it must check it themselves.
bool PartialFileBase::TestBlock(int32_t block) const {
  return bitmap_ && block >= 0 && block < bitmap_->bitCount && Storage::Test(bitmap_, block);
}

void PartialFileBase::SetBlock(int32_t block) {
  if (bitmap_ && block >= 0 && block < bitmap_->bitCount) Storage::Set(bitmap_, block);
}

// Points into the live bitmap rather than at a copy, so the pointer is good only until the bitmap
// is destroyed or replaced.
const uint8_t* PartialFileBase::GetBitmapBytes(int64_t* count) const {
  *count = bitmap_ ? bitmap_->byteCount : 0;
  return bitmap_ ? bitmap_->data : nullptr;
}

static PartialBlockTracker& PartialFileBaseTracker(std::unique_ptr<PartialBlockTracker>& tracker, const LockRecord& lock,
                                            int64_t size, int32_t blockSize) {
  // Created on first use, which is also when ranges left by an earlier open of this path are taken
  // out of the store. Size and block size are fixed by that first call.
  if (!tracker) tracker.reset(new PartialBlockTracker(KeyOf(lock.path), size, blockSize));
  return *tracker;
}

void PartialFileBase::ForgetPartialBlocks() {
  PartialFileBaseTracker(partialBlocks_, lock_, size_, blockSize_).Forget();
}

// True only when this piece completes the block, which then enters the dirty range and the bitmap.
// A block that is already resident is left alone, so rewriting part of it starts no new range
// list.
bool PartialFileBase::AddPartial(int32_t block, uint32_t begin, uint32_t end) {
  if (TestBlock(block)) return false;
  if (!PartialFileBaseTracker(partialBlocks_, lock_, size_, blockSize_).Add(block, begin, end)) return false;
  ExtendDirtyRange(block, block);
  SetBlock(block);
  return true;
}

// All or nothing: a single missing block in the range fails the read. Bytes of a block that is
// only partly written can't be read either, as the bitmap sees whole blocks.
bool PartialFileBase::Read(void* buffer, int64_t offset, int64_t length) {
  if (!data_ || offset < 0 || length < 0 || offset + length > size_) return false;
  if (!complete_ && !IsRangeResident(offset, length)) return false;
  return ReadAtExactLong(data_, buffer, offset, length);
}

bool PartialFileBase::WriteRange(const void* buffer, int64_t offset, uint32_t length) {
  if (!data_ || offset < 0 || offset + length > size_) return false;
  if (!File::WriteAtCount(data_, buffer, offset, length)) return false;
  // Marked only after the write succeeded, so that no block counts as resident on the strength of
  // bytes that never reached the file.
  MarkWritten(offset, length);
  return true;
}

// The range must start on a block boundary and end on one or exactly at the end of the file. With
// blocks of 100 in a 250-byte file, offset 100 with length 150 sets blocks 1 and 2, while offset 0
// with length 150 is refused.
bool PartialFileBase::WriteWholeBlocks(const void* buffer, int64_t offset, uint32_t length, int32_t* first,
                                       int32_t* last) {
  if (!data_ || offset < 0 || offset % blockSize_ != 0 || offset + length > size_) return false;
  if (length % uint32_t(blockSize_) != 0 && offset + length != size_) return false;
  // An empty write leaves first and last untouched, so callers preset them to 0 and -1, an empty
  // span.
  if (length == 0) return true;
  if (!File::WriteAtCount(data_, buffer, offset, length)) return false;
  *first = int32_t(offset / blockSize_);
  *last = int32_t((offset + length - 1) / blockSize_);
  for (int32_t block = *first; block <= *last; ++block) SetBlock(block);
  // Pieces collected earlier for these blocks are now pointless and would otherwise linger in the
  // store.
  PartialFileBaseTracker(partialBlocks_, lock_, size_, blockSize_).Drop(*first, *last);
  return true;
}

// Splits the range at block boundaries and passes each part on relative to its block. With blocks
// of 100 and a size of 250, offset 150 and length 100 give [50, 100) of block 1 and [0, 50) of
// block 2; the latter is whole at once, as the last block has only 50 bytes.
void PartialFileBase::MarkWritten(int64_t offset, uint32_t length) {
  if (offset < 0 || length == 0 || offset >= size_) return;
  const int64_t end = std::min<int64_t>(offset + length, size_);
  const int32_t first = int32_t(offset / blockSize_);
  const int32_t last = int32_t((end - 1) / blockSize_);
  for (int32_t block = first; block <= last; ++block) {
    const int64_t start = int64_t(block) * blockSize_;
    const uint32_t begin = uint32_t(std::max<int64_t>(offset, start) - start);
    const uint32_t stop = uint32_t(std::min<int64_t>(end, start + blockSize_) - start);
    (void)AddPartial(block, begin, stop);
  }
}

// Moves the range's start past resident blocks and returns true when it stands on a missing one.
// The first step only reaches the next boundary, 70 bytes from offset 130 with blocks of 100;
// later steps are full blocks. On false nothing is missing and the offset may lie past the old
// end, so the range should not be used further.
bool PartialFileBase::SkipResidentHead(BlockRange& range) {
  const int64_t end = range.offset + range.length;
  int64_t step = blockSize_ - range.offset % blockSize_;
  while (range.offset < end) {
    if (!complete_ && !TestBlock(int32_t(range.offset / blockSize_))) return true;
    range.offset += step;
    range.length -= step;
    step = blockSize_;
  }
  return false;
}

// Sets the length to the missing run that begins at the range's offset, zero if that block is
// resident. The run ends on a block boundary and can exceed the request: offset 130 and length
// 100, with blocks 1 and 2 of 100 bytes missing, give 70 + 100 = 170.
bool PartialFileBase::MeasureMissingRun(BlockRange& range) {
  const int64_t end = range.offset + range.length;
  range.length = 0;
  if (complete_) return false;
  int64_t step = blockSize_ - range.offset % blockSize_;
  while (range.offset + range.length < end && !TestBlock(int32_t((range.offset + range.length) / blockSize_))) {
    range.length += step;
    step = blockSize_;
  }
  return range.length != 0;
}

// Widens the range to whole blocks, cut at the end of the file, and fills in the block count. With
// blocks of 100 and a size of 250, offset 130 and length 100 become offset 100, length 150 and 2
// blocks.
void PartialFileBase::AlignRange(BlockRange& range) {
  if (range.length == 0) {
    range.blockCount = 0;
    return;
  }
  const int64_t start = range.offset - range.offset % blockSize_;
  int64_t end = range.offset + range.length;
  end = (end + blockSize_ - 1) / blockSize_ * blockSize_;
  end = std::min(end, size_);
  range.offset = start;
  range.length = std::max<int64_t>(end - start, 0);
  range.blockCount = int32_t((range.length + blockSize_ - 1) / blockSize_);
}

// Counts set bits times the block size, in whole blocks; CountResidentBytes is the one that clips
// to a byte range.
int64_t PartialFileBase::GetResidentBytes() const {
  if (complete_) return size_;
  if (!bitmap_) return 0;
  return int64_t(CountSetBits(bitmap_)) * blockSize_;
}

bool PartialFileBase::IsRangeResident(int64_t offset, int64_t length) const {
  if (complete_) return true;
  if (offset < 0) return false;
  const int64_t first = offset / blockSize_;
  const int64_t last = (offset + length - 1) / blockSize_;
  // An empty range is resident even without a bitmap, which is how a split file of size zero
  // becomes complete.
  if (length <= 0 || last < first) return true;
  if (!bitmap_) return false;
  for (int64_t block = first; block <= last; ++block)
    if (block > INT32_MAX || !TestBlock(int32_t(block))) return false;
  return true;
}

// Adds up the overlap of the range with each resident block. For offset 130 and length 100 with
// only block 1 of 100 bytes resident, that is 200 - 130 = 70.
int64_t PartialFileBase::CountResidentBytes(int64_t offset, int64_t length) const {
  if (complete_) return length;
  if (offset < 0 || length <= 0 || !bitmap_) return 0;
  const int64_t end = offset + length;
  int64_t count = 0;
  for (int64_t block = offset / blockSize_; block * blockSize_ < end && block <= INT32_MAX; ++block) {
    if (!TestBlock(int32_t(block))) continue;
    const int64_t start = block * blockSize_;
    count += std::min(end, start + blockSize_) - std::max(offset, start);
  }
  return count;
}

// Declares blocks missing again without touching the data. Each block that the range touches is
// lost whole: with blocks of 100, offset 150 and length 10 clear all of block 1. The change
// reaches the disk with a later metadata flush.
bool PartialFileBase::MarkRemote(int64_t offset, int64_t length) {
  if (offset < 0 || length <= 0) return true;
  const int32_t first = int32_t(std::min<int64_t>(offset / blockSize_, INT32_MAX));
  const int32_t last = int32_t(std::min<int64_t>((offset + length - 1) / blockSize_, INT32_MAX));
  for (int32_t block = first; block <= last && bitmap_ && block < bitmap_->bitCount; ++block)
    Storage::Clear(bitmap_, block);
  PartialFileBaseTracker(partialBlocks_, lock_, size_, blockSize_).Drop(first, last);
  ExtendDirtyRange(first, std::min(last, BlockCount() - 1));
  // The flag overrides the bitmap in the residency checks, so leaving it set would hide the bits
  // just cleared.
  complete_ = false;
  return true;
}

// Finds the first missing run in whole blocks. False means that a resident block ended the run and
// more may follow; true means that the scan reached the end of the range, with or without a run.
// With block 0 resident, 1 and 2 missing and 3 resident, blocks of 100 give offset 100, length 200
// and false.
bool PartialFileBase::FindMissingRun(int64_t offset, int64_t length, BlockRange& run) const {
  run = BlockRange{};
  if (length <= 0 || offset < 0) return true;
  const int64_t first = offset / blockSize_;
  const int64_t last = std::min<int64_t>((offset + length - 1) / blockSize_, BlockCount() - 1);
  for (int64_t block = first; block <= last; ++block) {
    if (TestBlock(int32_t(block)) || complete_) {
      if (run.blockCount > 0) {
        run.length = std::min(run.length, size_ - run.offset);
        return false;
      }
      continue;
    }
    if (run.blockCount == 0) {
      run.offset = block * blockSize_;
      run.length = blockSize_;
      run.blockCount = 1;
    } else {
      run.length += blockSize_;
      run.blockCount += 1;
    }
  }
  // A run that includes a short last block is cut so that it does not reach past the file's data,
  // where the one-file layout keeps its bitmap.
  if (run.blockCount > 0) run.length = std::min(run.length, size_ - run.offset);
  return true;
}

// Compares names without regard to case or kind of slash, and only over their first 259
// characters. A closed file matches nothing, as its name comes from the data handle.
bool PartialFileBase::Matches(const char* name, int64_t size, int32_t id) const {
  if (!name || id != id_ || size != size_ || !data_ || !data_->path) return false;
  char wanted[kKeyLength + 1];
  char own[kKeyLength + 1];
  std::strncpy(wanted, name, kKeyLength);
  // strncpy adds no terminator when it fills the whole count.
  wanted[kKeyLength] = '\0';
  std::strncpy(own, data_->path, kKeyLength);
  own[kKeyLength] = '\0';
  for (char* c = wanted; *c; ++c)
    if (*c == '/') *c = '\\';
  for (char* c = own; *c; ++c)
    if (*c == '/') *c = '\\';
  return String::EqualsNoCase(wanted, own);
}

// Nothing to record by default: the split layout writes its whole bitmap on each flush.
// PartialFile overrides this to write only the part that changed.
void PartialFileBase::ExtendDirtyRange(int32_t, int32_t) {}

// Turns the file sparse and zeroes its missing runs so that they need no disk space. The bitmap
// must already be final, since whatever it calls missing is wiped.
void PartialFileBase::ReleaseMissingRanges() {
  File::FileInfo info;
  if (!data_ || !File::GetHandleInfo(data_, &info)) return;
  if (info.size > 0 && info.compressedSize < info.size) return;  // sparse or compressed already
  // The data file's own volume decides, not the working folder's.
  if (!data_->path || !File::VolumeSupportsSparse(data_->path)) return;
  if (!File::MakeSparse(data_, false)) return;
  int64_t position = 0;
  int64_t remaining = size_;
  BlockRange run;
  while (remaining > 0) {
    const bool finished = FindMissingRun(position, remaining, run);
    if (run.blockCount > 0) (void)File::ZeroRange(data_, run.offset, run.length);
    if (finished) break;
    // The block right after the run is known to be resident, as it ended the run, so the search
    // resumes one block later: a run from 100 to 300 with blocks of 100 continues at 400.
    position = run.offset + run.length + blockSize_;
    remaining = size_ - position;
  }
}

// ---- one file: data, bitmap, trailer -------------------------------------------------------

PartialFile::PartialFile(int64_t size, int32_t id, File::FileHandle* data, LockRecord lock,
                         const PartialFileOptions& options)
    : PartialFileBase(size, id, data, std::move(lock)), options_(options), lastFlushMs_(Time::GetTickMilliseconds()) {}

PartialFile::~PartialFile() {
  if (attached_) Close();
}

bool PartialFile::AllocateBitmap(bool allResident) {
  int64_t length = 0;
  if (!FileLength(data_, &length)) return false;
  DestroyBitmap(bitmap_);
  bitmap_ = NewBitmap(BlockCount());
  if (!bitmap_) return false;
  // An empty file has a bitmap of zero bytes and nothing to fill.
  if (allResident && bitmap_->byteCount > 0) std::memset(bitmap_->data, 0xFF, size_t(bitmap_->byteCount));
  complete_ = allResident;
  return true;
}

// Settles what the data file's present content is worth: a whole copy without metadata, a file
// whose trailer and bitmap match, or nothing usable. The first and last cases write new metadata
// and therefore need the lock; only the matching trailer can be opened without it.
bool PartialFile::OpenExisting(const File::FileStack& stack) {
  int64_t length = 0;
  if (open_ || !FileLength(data_, &length)) return false;
  // A data file of exactly the file's size is a whole copy without
  // metadata, unless it is the data file of the split layout: its zeros
  // are no data.
  const std::string metaPath = std::string(data_->path) + ".meta";
  if (length == size_ && File::GetPathKindOnStack(stack, metaPath.c_str()) == File::kPathMissing) {
    if (!AllocateBitmap(true)) return false;
    return RebuildHeader();
  }
  PartialTrailer trailer;
  uint8_t bytes[kTrailerSize];
  const int64_t expectedBits = BlockCountFor(size_, kDefaultBlockSize);
  // The one-file layout is data, then bitmap, then trailer, so the trailer is looked for at the
  // very end. The length must equal the sum of all three, which rejects a truncated or extended
  // file. The id is accepted with either sign and negated in 64 bits, where the lowest int32_t
  // can't overflow.
  if (length >= int64_t(kTrailerSize) && File::ReadAtExact(data_, bytes, length - kTrailerSize, kTrailerSize) &&
      DecodeTrailer(bytes, sizeof bytes, &trailer) && trailer.size == size_ &&
      (trailer.id == id_ || int64_t(trailer.id) == -int64_t(id_)) && trailer.blockSize == kDefaultBlockSize &&
      size_ + (expectedBits + 7) / 8 == length - int64_t(kTrailerSize)) {
    Bitfield* bits = NewBitmap(expectedBits);
    if (bits && (bits->byteCount == 0 || ReadAtExactLong(data_, bits->data, size_, bits->byteCount))) {
      DestroyBitmap(bitmap_);
      bitmap_ = bits;
      blockSize_ = trailer.blockSize;
      // The state as loaded from disk, which Close compares with the bitmap to see whether
      // anything changed.
      Hash::ComputeMD5(bitmapDigest_, bitmap_->data, size_t(bitmap_->byteCount));
      complete_ = AllSetThrough(bitmap_, BlockCount() - 1);
      return true;
    }
    DestroyBitmap(bits);
  }
  // Missing, damaged or of another version: nothing of it counts as data.
  if (!AllocateBitmap(false)) return false;
  // Pieces remembered from an earlier open describe content that no longer counts, and would let
  // blocks become whole without their bytes.
  ForgetPartialBlocks();
  if (!lock_.IsHeld()) return false;
  // Unlike the figure set by OpenPartialFile, this one includes the bitmap.
  options_.preallocation.size = uint64_t(size_ + BitmapBytes() + kTrailerSize);
  if (!options_.sparse && !File::Preallocate(data_, &options_.preallocation)) return false;
  return RebuildHeader();
}

// Brings the file to its full length and writes bitmap and trailer behind the data. The trailer
// goes last and only after the bitmap was written, since OpenExisting takes a matching trailer as
// its word that the bitmap in front of it counts.
bool PartialFile::RebuildHeader() {
  if (!lock_.IsHeld()) return false;
  const int64_t expected = size_ + BitmapBytes() + kTrailerSize;
  int64_t length = 0;
  bool ok = FileLength(data_, &length) && (length == expected || File::SetFileSize(data_, expected));
  if (ok && BlockCount() > 0) ok = WriteBitmapRange(0, BlockCount() - 1);
  if (ok) {
    uint8_t trailer[kTrailerSize];
    EncodeTrailer(PartialTrailer{id_, size_, blockSize_}, trailer);
    ok = File::WriteAtCount(data_, trailer, size_ + BitmapBytes(), kTrailerSize);
  }
  // Saved before the flush, which may replace the last error code; a full disk is to be reported
  // as such.
  const int32_t failure = ok ? 0 : GetLastErrorCode();
  const bool flushed = File::Flush(data_);
  if (ok && !flushed) ok = false;
  if (!ok) {
    if ((failure ? failure : GetLastErrorCode()) == File::kErrorDiskFull)
      ReportError(File::kErrorDiskFull, "Failed to create data archive - Insufficient disk space", kHeaderFacility);
    ReportError(0, "Storage::PartialFile::RebuildHeader - Failed to write to disk", kHeaderFacility);
  }
  return ok;
}

// Writes only the bitmap bytes that hold these blocks; blocks 9 to 20 lie in bytes 1 and 2. True
// does not prove a write: it is also returned when another process holds the lock or the span is
// empty.
bool PartialFile::WriteBitmapRange(int32_t firstBlock, int32_t lastBlock) {
  if (!HoldForWrite(lock_)) return true;  // another process writes the metadata
  if (!bitmap_ || firstBlock < 0 || lastBlock < firstBlock) return true;
  int64_t at = 0;
  int64_t count = 0;
  const uint8_t* bytes = ByteSpan(bitmap_, firstBlock, lastBlock, &at, &count);
  if (!File::WriteAtCount(data_, bytes, size_ + at, uint32_t(count))) return false;
  Locking::Touch(lock_);
  return true;
}

bool PartialFile::WriteBlocks(const void* buffer, int64_t offset, uint32_t length) {
  int32_t first = 0;
  int32_t last = -1;
  if (!WriteWholeBlocks(buffer, offset, length, &first, &last)) return false;
  ExtendDirtyRange(first, last);
  // A flush on each write would be costly, so it waits at least 28 seconds. Its failure doesn't
  // fail the write: the dirty range and the old flush time remain, and the next write tries again.
  if (Time::GetTickMilliseconds() - lastFlushMs_ >= kFlushEveryMs + (uint64_t(offset) & 0xFFF))
    (void)FlushMetadata();
  return true;
}

// Keeps one span rather than a list: blocks 3 to 4 and then 90 to 91 give 3 to 91. A negative
// bound means that nothing is dirty. It takes metaLock_ itself, so Close calls it before
// FlushMetadata and not under that lock.
void PartialFile::ExtendDirtyRange(int32_t firstBlock, int32_t lastBlock) {
  if (lastBlock < firstBlock) return;
  Lock::ScopedMutex hold(&metaLock_);
  dirtyFirst_ = dirtyFirst_ < 0 ? firstBlock : std::min(dirtyFirst_, firstBlock);
  dirtyLast_ = dirtyLast_ < 0 ? lastBlock : std::max(dirtyLast_, lastBlock);
}

bool PartialFile::FlushMetadata() {
  Lock::ScopedMutex hold(&metaLock_);
  if (dirtyFirst_ < 0) return true;
  // The data first: a bitmap on disk never claims bytes the disk lacks.
  if (!File::Flush(data_) || !WriteBitmapRange(dirtyFirst_, dirtyLast_)) return false;
  // Reached only after both steps succeeded; a failure leaves the span in place for the next
  // flush.
  dirtyFirst_ = dirtyLast_ = -1;
  lastFlushMs_ = Time::GetTickMilliseconds();
  return true;
}

// A file whose OpenExisting failed was never marked open; its handle is closed without writing
// metadata. The lock is not released here but by the base destructor.
void PartialFile::Close() {
  if (!open_) {
    if (data_ && attached_) (void)File::Close(data_);
    data_ = nullptr;
    return;
  }
  if (bitmap_) {
    uint8_t digest[16];
    Hash::ComputeMD5(digest, bitmap_->data, size_t(bitmap_->byteCount));
    // A bitmap equal to the one loaded needs no write. Otherwise all of it is flushed, not just
    // the dirty span, and this has to happen while the data handle is still open.
    if (std::memcmp(digest, bitmapDigest_, sizeof digest) != 0) {
      ExtendDirtyRange(0, BlockCount() - 1);
      (void)FlushMetadata();
    }
  }
  (void)File::Close(data_);
  data_ = nullptr;
  open_ = false;
}

// Opens or creates a file in the one-file layout, trying again after each failed attempt. The
// caller owns the result; null means a bad argument, cancellation, a failed header write or no
// attempts left.
PartialFileBase* OpenPartialFile(const File::FileStack& stack, const char* path, int64_t size, int32_t id,
                                 PartialFileOptions* options) {
  if (!path || size < 0 || BlockCountFor(size, kDefaultBlockSize) < 0 || !File::CreateParentDirectory(path))
    return nullptr;
  LockRecord lock(std::string(path) + ".lock");
  for (uint32_t delay : kRetryDelays) {
    if (options && options->preallocation.status == File::kPreallocateCanceled) break;
    File::FileHandle* data = nullptr;
    if (File::OpenOnStack(stack, path, kDataOpenFlags, &data)) {
      PartialFileOptions copy;
      InitPartialFileOptions(&copy);
      if (options) copy = *options;
      copy.preallocation.size = uint64_t(size) + kTrailerSize;
      std::unique_ptr<PartialFile> file(new PartialFile(size, id, data, std::move(lock), copy));
      // Only an empty file that this process has locked is made sparse here, before OpenExisting
      // gives it its length.
      int64_t length = -1;
      if (copy.sparse && file->lock_.IsHeld() && FileLength(data, &length) && length == 0)
        (void)File::MakeSparse(data, true);
      if (file->OpenExisting(stack)) {
        file->open_ = true;
        if (copy.sparse && file->lock_.IsHeld()) file->ReleaseMissingRanges();
        return file.release();
      }
      // Passed back so that a cancellation during preallocation is seen by the check at the top of
      // the loop and by the caller.
      if (options) options->preallocation.status = file->options_.preallocation.status;
      // The lock must be taken back before the file object goes, or its destructor would release
      // it and the next attempt would have neither lock nor path.
      lock = std::move(file->lock_);
      file.reset();  // closes the data file
      if (ErrorChainHasFacility(GetErrorChain(), kHeaderFacility)) return nullptr;  // the lock goes with `lock`
    }
    RetrySleep(delay);
  }
  return nullptr;
}

// ---- data file and ".meta" -----------------------------------------------------------------

namespace {

// Writes header and bitmap and then sets the exact length, which cuts off whatever a longer
// earlier bitmap left behind. True also covers the case where another process holds the lock and
// nothing was written.
bool WriteMeta(LockRecord& lock, File::FileHandle* meta, const PartialTrailer& header, const uint8_t* bits,
               int64_t byteCount) {
  if (!HoldForWrite(lock)) return true;  // another process writes the metadata
  uint8_t bytes[kMetaHeaderSize];
  EncodeMetaHeader(header, bytes);
  bool ok = File::WriteAtCount(meta, bytes, 0, kMetaHeaderSize);
  if (ok && byteCount > 0) ok = File::WriteAtCount(meta, bits, kMetaHeaderSize, uint32_t(byteCount));
  ok = ok && File::SetFileSize(meta, int64_t(kMetaHeaderSize) + byteCount);
  PartialFileBase::Locking::Touch(lock);
  return ok;
}

}  // namespace

// Takes over both handles and the lock. Completeness is worked out from the bitmap at the end, as
// the header does not store it.
SplitPartialFile::SplitPartialFile(int64_t size, int32_t id, File::FileHandle* data, File::FileHandle* meta,
                                   LockRecord lock)
    : PartialFileBase(size, id, data, std::move(lock)), meta_(meta) {
  bitmap_ = NewBitmap(BlockCount());
  if (!bitmap_) bitmap_ = NewBitmap(BlockCount());
  if (!ReadMetaHeader()) {
    // Another version's (or a damaged) header: start over with nothing resident.
    ForgetPartialBlocks();
    (void)WriteMetaFile();
  }
  complete_ = IsRangeResident(0, size_);
}

SplitPartialFile::~SplitPartialFile() { Close(); }

// The header must match this file's size and id as well as the default block size before any bit
// is believed.
bool SplitPartialFile::ReadMetaHeader() {
  uint8_t bytes[kMetaHeaderSize];
  PartialTrailer header;
  if (!File::ReadAtExact(meta_, bytes, 0, kMetaHeaderSize) || !DecodeMetaHeader(bytes, sizeof bytes, &header) ||
      header.size != size_ || header.id != id_ || header.blockSize != kDefaultBlockSize)
    return false;
  if (!bitmap_ || bitmap_->byteCount == 0) return true;
  if (ReadAtExactLong(meta_, bitmap_->data, kMetaHeaderSize, bitmap_->byteCount)) return true;
  // A failed read may have filled part of the bitmap, and those bits must not pass for resident
  // blocks.
  std::memset(bitmap_->data, 0, size_t(bitmap_->byteCount));
  return false;
}

bool SplitPartialFile::WriteMetaFile() {
  int64_t count = 0;
  const uint8_t* bits = GetBitmapBytes(&count);
  return WriteMeta(lock_, meta_, PartialTrailer{id_, size_, blockSize_}, bits, count);
}

bool SplitPartialFile::WriteBlocks(const void* buffer, int64_t offset, uint32_t length) {
  int32_t first = 0;
  int32_t last = -1;
  // Each write is followed by a full metadata flush, unlike in PartialFile, which spaces its
  // flushes out.
  if (!WriteWholeBlocks(buffer, offset, length, &first, &last)) return false;
  (void)FlushMetadata();
  return true;
}

bool SplitPartialFile::FlushMetadata() {
  if (!data_) return false;
  Lock::ScopedMutex hold(&metaLock_);
  // Once true, the flag keeps this result true, since IsRangeResident checks it first; MarkRemote
  // is what resets it.
  complete_ = IsRangeResident(0, size_);
  const bool flushed = File::Flush(data_);
  return WriteMetaFile() && flushed;
}

// Writes the metadata only if the data was flushed, then closes the handles, and gives up the lock
// last so that no other process takes it over during the final write. Handles are cleared, so the
// destructor's call after an explicit Close skips them.
void SplitPartialFile::Close() {
  if (data_) {
    // Worked out while the bitmap still exists; afterwards this flag is all that the residency
    // checks have left to go by.
    complete_ = IsRangeResident(0, size_);
    if (File::Flush(data_)) (void)WriteMetaFile();
  }
  if (meta_) (void)File::Close(meta_);
  if (data_) (void)File::Close(data_);
  meta_ = nullptr;
  data_ = nullptr;
  DestroyBitmap(bitmap_);
  Locking::Release(lock_);
}

// Same retry scheme as OpenPartialFile, but the data file has exactly the file's size and the
// bitmap lives in a second file beside it. The caller owns the result.
PartialFileBase* OpenSplitPartialFile(const File::FileStack& stack, const char* path, int64_t size, int32_t id,
                                      PartialFileOptions* options) {
  const int64_t blocks = path ? BlockCountFor(size, kDefaultBlockSize) : -1;
  if (blocks < 0) return nullptr;
  const std::string metaPath = std::string(path) + ".meta";
  LockRecord lock(std::string(path) + ".lock");
  for (uint32_t delay : kRetryDelays) {
    if (options && options->preallocation.status == File::kPreallocateCanceled) break;
    File::FileHandle* data = nullptr;
    if (File::OpenOnStack(stack, path, kDataOpenFlags, &data)) {
      bool fresh = File::GetPathKindOnStack(stack, metaPath.c_str()) == File::kPathMissing;
      int64_t length = -1;
      bool ready = FileLength(data, &length);
      if (ready && length != size) {
        File::PreallocateRequest request;
        File::InitPreallocateRequest(&request);
        if (options) request = options->preallocation;
        request.size = uint64_t(size);
        // The fast way is tried first and the slow one only if it did not work, each only if the
        // handle was opened with its flag. Neither has to succeed: the SetFileSize below decides
        // whether the attempt goes on.
        bool done = (data->openFlags & File::kOpenPreallocateFast) && File::PreallocateFast(data, &request);
        if (!done && (data->openFlags & File::kOpenPreallocateSlow)) (void)File::PreallocateSlow(data, &request);
        if (options) options->preallocation.status = request.status;
        ready = File::SetFileSize(data, size);
        // After a change of length the old bitmap no longer describes the data, so it is replaced
        // even if its own length fits.
        fresh = true;
      }
      File::FileHandle* meta = nullptr;
      if (ready && File::OpenOnStack(stack, metaPath.c_str(), kMetaOpenFlags, &meta)) {
        const int64_t bitmapBytes = (blocks + 7) / 8;
        int64_t metaLength = -1;
        bool ok = true;
        // Missing, wrongly sized or outdated metadata is replaced by a header and a bitmap of
        // zeros, so that nothing counts as resident. With 9 blocks the right length is the header
        // plus 2 bytes.
        if (!FileLength(meta, &metaLength) || metaLength != int64_t(kMetaHeaderSize) + bitmapBytes || fresh) {
          std::vector<uint8_t> zeros(size_t(bitmapBytes), 0);
          ok = WriteMeta(lock, meta, PartialTrailer{id, size, kDefaultBlockSize}, zeros.data(), bitmapBytes);
        }
        // The lock is moved only here, on success, so failed attempts keep it for the next round.
        if (ok) return new SplitPartialFile(size, id, data, meta, std::move(lock));
        (void)File::Close(meta);
      }
      (void)File::Close(data);
    }
    RetrySleep(delay);
  }
  return nullptr;
}

}  // namespace Storage
}  // namespace Tessaril
