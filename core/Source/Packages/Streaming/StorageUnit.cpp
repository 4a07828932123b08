// Storage units, their sources, the chunk arena and the storage tracker.
#include "Tessaril/Storage/StorageUnit.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "Tessaril/Format.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace Storage {

namespace {

// Serves reads of a file that is partly on disc and partly remote, and keeps what it downloads in
// a local block file. A read or request is cut into windows of missing blocks; chunks from a
// shared arena hold the downloaded bytes until they are written, which makes the blocks resident.
// FetchData fills a caller's buffer, ProcessRequest fetches one window, and QueueWrite leaves
// writes to the tracker's thread. The tracker maps file ids to shared units, and its mutex is
// taken before a unit's own lock.
constexpr int32_t kFetchFacility = 4;
constexpr int32_t kFetchCode = 104;
constexpr uint32_t kFlushLimit = 1048576;
// A download of whole blocks moves at most this much at once, so that a
// request never outgrows the 32-bit count of the reader and the writer.
constexpr int64_t kMaxDownload = int64_t(1) << 30;

std::atomic<RemoteRangeReader> g_reader{nullptr};
std::atomic<TransferCounter> g_counter{nullptr};

void CountTransfer(int64_t bytes) {
  // Loaded once into a local, so a counter cleared by another thread cannot become null between
  // the test and the call.
  if (TransferCounter counter = g_counter.load()) counter(bytes);
}

void ReportFetch(const char* format, int64_t offset, int64_t length) {
  char message[300];
  (void)String::Format(message, sizeof message, format, "Tessaril::Storage::StorageUnit::FetchData",
                       static_cast<long long>(offset), static_cast<long long>(length));
  ReportError(kFetchCode, message, kFetchFacility);
}

ChunkArena& FallbackArena() {
  static ChunkArena* arena = new ChunkArena;  // for units without a tracker; lives to the end
  return *arena;
}

}  // namespace

RemoteRangeReader SetRemoteRangeReader(RemoteRangeReader reader) { return g_reader.exchange(reader); }
void SetTransferCounter(TransferCounter counter) { g_counter.store(counter); }

// Refuses ranges outside the file and lengths over 32 bits, which is what the reader takes.
bool HttpSource::Read(void* buffer, int64_t offset, int64_t length) {
  RemoteRangeReader reader = g_reader.load();
  if (!reader || !buffer || offset < 0 || length < 0 || length > UINT32_MAX || offset + length > fileSize_)
    return false;
  return reader(fileId_, fileSize_, buffer, offset, uint32_t(length));
}

// ---- chunk arena --------------------------------------------------------------------

ChunkArena::ChunkArena() {
  Lock::InitMutex(&mutex_);
  void* block = nullptr;
  if (Memory::Allocate(&block, kChunkSize * kChunkCount)) block_ = static_cast<uint8_t*>(block);
  if (!block_) std::memset(uses_, 1, sizeof uses_);  // no memory: every chunk counts as taken
}

ChunkArena::~ChunkArena() {
  if (block_) Memory::Free(block_);
  Lock::DestroyMutex(&mutex_);
}

// Finds the next free run from a position, up to count chunks, but possibly shorter. The result
// packs the first index into the low 7 bits and the length above: chunk 5 with 3 chunks is 5 + 3 *
// 128 = 389. As a run has at least one chunk, 0 can mean none. The caller holds the mutex.
ChunkRun ChunkArena::Search(uint32_t count, uint32_t from) const {
  uint32_t i = from;
  while (i < kChunkCount && uses_[i] != 0) ++i;
  if (i >= kChunkCount || count == 0) return 0;
  const uint32_t first = i;
  uint32_t length = 0;
  while (i < kChunkCount && uses_[i] == 0 && length < count && length < kMaxRun) {
    ++i;
    ++length;
  }
  return first | (length << 7);
}

// Only for a run that Search has just found under the same lock; the use counts are set, not
// raised.
void ChunkArena::Take(ChunkRun run) {
  for (uint32_t i = First(run); i < First(run) + Count(run); ++i) uses_[i] = 1;
  inUse_ += Count(run);
  handedOut_ += Count(run);
  highestEnd_ = std::max(highestEnd_, First(run) + Count(run));
  longestRun_ = std::max(longestRun_, Count(run));
  mostInUse_ = std::max(mostInUse_, inUse_);
}

ChunkRun ChunkArena::AllocateExact(uint32_t count) {
  if (count == 0 || count > kMaxRun) return 0;
  Lock::ScopedMutex hold(&mutex_);
  for (uint32_t from = 0; from < kChunkCount;) {
    const ChunkRun run = Search(count, from);
    if (!run) return 0;
    if (Count(run) == count) {
      Take(run);
      return run;
    }
    // Too short: the search goes on behind this run.
    from = First(run) + Count(run);
  }
  return 0;
}

// Takes the first run of the full length, or else the longest one there is. Callers must look at
// the count they got.
ChunkRun ChunkArena::AllocateUpTo(uint32_t count) {
  count = std::min(count, kMaxRun);
  if (count == 0) return 0;
  Lock::ScopedMutex hold(&mutex_);
  ChunkRun best = 0;
  for (uint32_t from = 0; from < kChunkCount;) {
    const ChunkRun run = Search(count, from);
    if (!run) break;
    if (Count(run) > Count(best)) best = run;
    if (Count(run) == count) break;
    from = First(run) + Count(run);
  }
  if (best) Take(best);
  return best;
}

// Only looks and reserves nothing, so the run may be taken by the time the caller uses it.
ChunkRun ChunkArena::FindFreeRun(uint32_t count, uint32_t from) {
  Lock::ScopedMutex hold(&mutex_);
  return Search(std::min(count, kMaxRun), from);
}

void ChunkArena::Release(ChunkRun run) {
  if (!run) return;
  Lock::ScopedMutex hold(&mutex_);
  for (uint32_t i = First(run); i < First(run) + Count(run) && i < kChunkCount; ++i) {
    // A chunk that is already free is skipped, so inUse_ cannot fall too far. A chunk is free
    // again only when its last use is gone.
    if (uses_[i] == 0) continue;
    if (--uses_[i] == 0) --inUse_;
  }
}

// The chunks of a run lie side by side, so this one address serves for all of them.
uint8_t* ChunkArena::ChunkAddress(ChunkRun run) const { return block_ + size_t(First(run)) * kChunkSize; }

// ---- unit -----------------------------------------------------------------------------

StorageUnit::StorageUnit(StorageTracker* tracker) : tracker_(tracker) { Lock::InitMutex(&lock_); }

StorageUnit::~StorageUnit() {
  for (const PendingWrite& write : pending_) Arena()->Release(write.chunks);
  pending_.clear();
  delete local_;
  delete cache_;
  delete remote_;
  Lock::DestroyMutex(&lock_);
}

ChunkArena* StorageUnit::Arena() const { return tracker_ ? &tracker_->GetArena() : &FallbackArena(); }

void StorageUnit::AddReference() { (void)Lock::AtomicIncrement(&references_); }

// A tracked unit is counted down by its tracker, which must remove it from the map under the same
// lock.
void StorageUnit::Release() {
  if (tracker_) {
    tracker_->ReleaseUnit(this);
  } else if (Lock::AtomicDecrement(&references_) == 0) {
    delete this;
  }
}

void StorageUnit::SetRemoteSource(int32_t fileId, int64_t size) { SetRemote(new HttpSource(fileId, size)); }

void StorageUnit::SetRemote(StorageSource* source) {
  // The unit owns its source and deletes the old one, unless the same pointer is set again.
  if (remote_ != source) delete remote_;
  remote_ = source;
}

void StorageUnit::ResetCacheSource() {
  delete cache_;
  cache_ = new CacheSource;
}

void StorageUnit::SetLocalFile(PartialFileBase* file) {
  if (local_ != file) delete local_;
  local_ = file;
  // The block size follows the local file and drives all the chunk sums below.
  if (local_) blockSize_ = local_->GetBlockSize();
}

bool StorageUnit::MarkRemote(int64_t offset, int64_t length) { return local_ && local_->MarkRemote(offset, length); }
// Without a local file nothing is resident.
bool StorageUnit::IsRangeResident(int64_t offset, int64_t length) const {
  return local_ && local_->IsRangeResident(offset, length);
}
int64_t StorageUnit::CountResidentBytes(int64_t offset, int64_t length) const {
  return local_ ? local_->CountResidentBytes(offset, length) : 0;
}
bool StorageUnit::Matches(const char* name, int64_t size, int32_t id) const {
  return local_ && local_->Matches(name, size, id);
}
bool StorageUnit::WriteBlocks(const void* buffer, int64_t offset, uint32_t length) {
  return local_ && local_->WriteBlocks(buffer, offset, length);
}
bool StorageUnit::ReadLocal(void* buffer, int64_t offset, int64_t length) {
  return local_ && local_->Read(buffer, offset, length);
}
bool StorageUnit::ReadRemote(void* buffer, int64_t offset, int64_t length) {
  return remote_ && remote_->Read(buffer, offset, length);
}

// Narrows a range to the first run of missing bytes: the resident head is skipped, the run is
// measured and then aligned to blocks. The result, also kept in covers, tells whether the window
// reaches the end of the range; if not, another window must follow.
bool StorageUnit::ComputeFetchWindow(int64_t offset, int64_t length, FetchWindow* window) {
  window->covers = false;
  if (!local_) return false;
  window->range = BlockRange{offset, length, 0};
  BlockRange& range = window->range;
  if (local_->SkipResidentHead(range) && cache_)
    while (cache_->SkipResidentHead(range)) {
    }
  (void)local_->MeasureMissingRun(range);
  if (cache_) (void)cache_->MeasureMissingRun(range);
  local_->AlignRange(range);
  window->covers = range.offset + range.length >= offset + length;
  return window->covers;
}

// Picks the next piece of a read. State 1 is read locally, 2 downloads whole blocks, and 3
// downloads part of a block. With blocks of 16384, a window from 16384 to 65536 and a read of
// 60000 bytes from 0, the pieces are 16384 local, 32768 in whole blocks and 10848 of a last block.
FetchChunk StorageUnit::NextChunk(int64_t position, int64_t remaining, const FetchWindow& window) const {
  FetchChunk chunk{position, remaining, blockSize_, 0};
  const BlockRange& range = window.range;
  if (position < range.offset) {
    chunk.state = 1;
    // Bytes before the window were skipped as resident, so they are read locally up to its start.
    chunk.length = std::min(remaining, range.offset - position);
  } else if (position == range.offset && range.length == 0) {
    // An empty window means that nothing is missing, so all the rest is local.
    chunk.state = 1;
  } else {
    chunk.length = std::min(remaining, range.offset + range.length - position);
    if (position % blockSize_ == 0 && chunk.length >= blockSize_) {
      chunk.state = 2;
      chunk.length = std::min(chunk.length, kMaxDownload) / blockSize_ * blockSize_;
    } else {
      chunk.state = 3;
      // Ends at the next block boundary at the latest, so that the following piece can use whole
      // blocks.
      chunk.length = std::min<int64_t>(chunk.length, blockSize_ - position % blockSize_);
    }
  }
  return chunk;
}

bool StorageUnit::FetchRemoteAligned(uint8_t* destination, int64_t offset, int64_t length) {
  if (!remote_ || !remote_->Read(destination, offset, length)) return false;
  ChunkArena* arena = Arena();
  // The chunks are wanted in full or not at all; without them the blocks are written straight from
  // the caller's buffer.
  const ChunkRun run = arena->AllocateExact(uint32_t((length + blockSize_ - 1) / blockSize_));
  if (run) {
    ScopedChunkRun hold(arena, run);
    std::memcpy(arena->ChunkAddress(run), destination, size_t(length));
    (void)local_->WriteBlocks(arena->ChunkAddress(run), offset, uint32_t(length));
  } else {
    (void)local_->WriteBlocks(destination, offset, uint32_t(length));
  }
  return true;  // a failed local write costs only residency
}

// Downloads the blocks around the range into one arena chunk, stores them and copies out the part
// asked for. With blocks of 16384, 100 bytes at 20000 are copied from 3616 bytes into the block.
// It fails when no chunk is free or the aligned range is larger than a chunk.
bool StorageUnit::FetchRemoteUnaligned(uint8_t* destination, int64_t offset, int64_t length) {
  if (!remote_) return false;
  BlockRange block{offset, length, 0};
  local_->AlignRange(block);
  ChunkArena* arena = Arena();
  const ChunkRun run = arena->AllocateUpTo(1);
  if (!run || block.length > int64_t(ChunkArena::kChunkSize)) {
    arena->Release(run);
    return false;
  }
  ScopedChunkRun hold(arena, run);
  uint8_t* bytes = arena->ChunkAddress(run);
  if (!remote_->Read(bytes, block.offset, block.length)) return false;
  std::memcpy(destination, bytes + (offset - block.offset), size_t(length));
  CountTransfer(block.length);
  (void)local_->WriteBlocks(bytes, block.offset, uint32_t(block.length));
  return true;
}

bool StorageUnit::FetchData(int64_t offset, int64_t* length, void* buffer) {
  if (!buffer || !length || offset < 0 || *length < 0 || offset >= size_) return false;
  // A read past the end is shortened, and the caller learns the real length through the pointer.
  if (offset + *length > size_) *length = size_ - offset;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  // Without a local file there is nowhere to keep blocks, so the read goes straight to the source.
  if (!local_) return remote_ && remote_->Read(out, offset, *length);
  int64_t position = offset;
  int64_t remaining = *length;
  int64_t written = 0;
  FetchWindow window;
  // An empty window just before the start, which makes the first pass compute a real one.
  window.range = BlockRange{offset - 1, 0, 0};
  while (remaining > 0) {
    if (position >= window.range.offset + window.range.length)
      (void)ComputeFetchWindow(position, remaining, &window);
    const FetchChunk chunk = NextChunk(position, remaining, window);
    switch (chunk.state) {
      case 1:
        if (!local_->Read(out + written, chunk.offset, chunk.length)) {
          ReportFetch("%s - fail to fetch local data: offset %lld amount %lld", chunk.offset, chunk.length);
          return false;
        }
        break;
      case 2:
        if (!FetchRemoteAligned(out + written, chunk.offset, chunk.length)) {
          ReportFetch("%s - fail to fetch remote aligned data: offset %lld amount %lld", chunk.offset, chunk.length);
          return false;
        }
        break;
      case 3:
        if (!FetchRemoteUnaligned(out + written, chunk.offset, chunk.length)) {
          ReportFetch("%s - fail to fetch remote unaligned data: offset %lld amount %lld", chunk.offset,
                      chunk.length);
          return false;
        }
        break;
      default:
        ReportFetch("%s - invalid chunk state", 0, 0);
        return false;
    }
    written += chunk.length;
    position += chunk.length;
    remaining -= chunk.length;
  }
  return true;
}

// Fetches at most one window into the local file. Returns 0 when the range is done, 1 when this
// window worked but more is to come, and 2 on failure.
int StorageUnit::ProcessRequest(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || offset + length > size_ || !local_) return 2;
  FetchWindow window;
  (void)ComputeFetchWindow(offset, length, &window);
  BlockRange& range = window.range;
  if (range.length <= 0 || range.blockCount == 0) return window.covers ? 0 : 1;
  if (!remote_) return 2;
  ChunkArena* arena = Arena();
  const ChunkRun run = arena->AllocateUpTo(uint32_t(std::min<int64_t>(range.blockCount, ChunkArena::kMaxRun)));
  if (!run) return 2;
  ScopedChunkRun hold(arena, run);
  // Each block takes one chunk here. If 10 blocks are missing and 4 chunks are free, the window
  // shrinks to 4 blocks and the answer is 1; the next call finds those resident and goes on behind
  // them.
  if (int64_t(ChunkArena::Count(run)) < range.blockCount) {
    range.length = int64_t(ChunkArena::Count(run)) * blockSize_;
    range.blockCount = int32_t(ChunkArena::Count(run));
    window.covers = false;
  }
  uint8_t* bytes = arena->ChunkAddress(run);
  if (!remote_->Read(bytes, range.offset, range.length)) return 2;
  CountTransfer(range.length);
  // Unlike in FetchData a failed write is a failure, because making the range resident is the
  // whole purpose.
  if (!local_->WriteBlocks(bytes, range.offset, uint32_t(range.length))) return 2;
  return window.covers ? 0 : 1;
}

void StorageUnit::QueueWrite(const PendingWrite& write) {
  {
    Lock::ScopedMutex hold(&lock_);
    pending_.push_back(write);
  }
  // The chunks now belong to the unit, which releases them after the write or on destruction.
  if (tracker_) tracker_->WakeWriter();
}

bool StorageUnit::HasPendingWrites() const {
  Lock::ScopedMutex hold(&lock_);
  return !pending_.empty();
}

// Writes in order until the queue is empty or the limit is passed, and returns whether it is
// empty. The limit is tested before each write, so the last one may go over it.
bool StorageUnit::FlushPendingWrites() {
  Lock::ScopedMutex hold(&lock_);
  uint64_t done = 0;
  while (!pending_.empty() && done <= kFlushLimit) {
    const PendingWrite write = pending_.front();
    pending_.pop_front();
    const bool ok = local_ && write.chunks &&
                    local_->WriteBlocks(Arena()->ChunkAddress(write.chunks), write.offset, uint32_t(write.length));
    // Called with lock_ held, with true for a failed write. A failed write is not tried again, and
    // its chunks are released either way.
    if (write.request && write.complete) write.complete(write.request, !ok);
    Arena()->Release(write.chunks);
    done += uint64_t(write.length);
  }
  return pending_.empty();
}

// ---- references ---------------------------------------------------------------------------

void StorageUnitRef::Assign(StorageUnit* unit) {
  // Counted before the old one is released, so assigning the same unit again cannot delete it.
  if (unit) unit->AddReference();
  StorageUnit* old = unit_;
  unit_ = unit;
  if (old) old->Release();
}

// Takes over a reference that is already counted, such as one from AcquireUnit, and adds none.
void StorageUnitRef::Adopt(StorageUnit* unit) {
  StorageUnit* old = unit_;
  unit_ = unit;
  if (old) old->Release();
}

void StorageUnitRef::Reset() { Adopt(nullptr); }

// ---- tracker --------------------------------------------------------------------------------

StorageTracker::StorageTracker() {
  Lock::InitMutex(&mutex_);
  Lock::EventCreate(&event_);
}

StorageTracker::~StorageTracker() {
  // The writer thread has to be gone before the map and the mutex are taken away from under it.
  Stop();
  {
    Lock::ScopedMutex hold(&mutex_);
    // Without a tracker a unit counts itself down and deletes itself with the last reference.
    for (auto& entry : units_) entry.second->tracker_ = nullptr;  // the holders that remain free them
    units_.clear();
  }
  Lock::DestroyMutex(&mutex_);
  Lock::EventClose(&event_);
}

// Creates the unit on the first request for an id; later ones share it. Each call gives a
// reference that the caller must release.
StorageUnit* StorageTracker::AcquireUnit(int32_t fileId) {
  Lock::ScopedMutex hold(&mutex_);
  StorageUnit*& unit = units_[fileId];
  if (!unit) unit = new StorageUnit(this);
  unit->AddReference();
  return unit;
}

StorageUnit* StorageTracker::FindUnit(int32_t fileId) {
  Lock::ScopedMutex hold(&mutex_);
  auto found = units_.find(fileId);
  if (found == units_.end()) return nullptr;
  found->second->AddReference();
  return found->second;
}

void StorageTracker::ReleaseUnit(StorageUnit* unit) {
  {
    Lock::ScopedMutex hold(&mutex_);
    // Counted down under the mutex, so AcquireUnit and FindUnit cannot hand out a unit whose last
    // reference is just going.
    if (Lock::AtomicDecrement(&unit->references_) != 0) return;
    // Searched by pointer because the map is keyed by file id.
    for (auto it = units_.begin(); it != units_.end(); ++it) {
      if (it->second == unit) {
        units_.erase(it);
        break;
      }
    }
  }
  delete unit;
}

void StorageTracker::FlushAllPending() {
  // Held throughout, so no unit can be removed and deleted while it is being flushed.
  Lock::ScopedMutex hold(&mutex_);
  for (;;) {
    StorageUnit* busy = nullptr;
    // The scan starts over after every flush, since the flushed unit may have more left and others
    // may have queued writes meanwhile.
    for (auto& entry : units_)
      if (entry.second->HasPendingWrites()) {
        busy = entry.second;
        break;
      }
    // A stop is noticed between flushes; writes still queued then stay with their units.
    if (!busy || stop_.load()) return;
    (void)busy->FlushPendingWrites();
  }
}

int32_t StorageTracker::WriterThreadMain(void* argument) {
  StorageTracker* tracker = static_cast<StorageTracker*>(argument);
  while (!tracker->stop_.load()) {
    (void)Lock::EventWaitForever(&tracker->event_);
    tracker->FlushAllPending();
  }
  return 0;
}

bool StorageTracker::StartWriter() {
  Lock::ScopedMutex hold(&mutex_);
  // Returns true if a writer already runs. After Stop no new one is started, as stop_ stays set.
  if (writer_ || stop_.load()) return writer_ != nullptr;
  return Thread::Create(WriterThreadMain, this, &writer_, "StorageTrackerWriter", 0, 0);
}

void StorageTracker::WakeWriter() { (void)Lock::EventSignal(&event_); }

void StorageTracker::Stop() {
  Thread::ThreadRecord* writer = nullptr;
  {
    Lock::ScopedMutex hold(&mutex_);
    stop_.store(true);
    // The thread is taken out under the mutex but joined outside it, because the writer needs the
    // mutex to finish its flush. A second Stop finds no thread to join.
    writer = writer_;
    writer_ = nullptr;
  }
  (void)Lock::EventSignal(&event_);
  if (writer) {
    (void)Thread::Join(writer);
    (void)Thread::Release(writer);
  }
  ClearPartialBlockStore();
}

size_t StorageTracker::UnitCount() {
  Lock::ScopedMutex hold(&mutex_);
  return units_.size();
}

}  // namespace Storage
}  // namespace Tessaril
