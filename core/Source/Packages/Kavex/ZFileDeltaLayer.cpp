// The patch-source and delta layers (Kvxstack_PatchSource, Kvxstack_Delta)
// and the state of an open delta file (ZFileDeltaLayer.h).
//
// Moving a file to the delta layer's stack happens inside the first read,
// below the lock layer when the file has one: only the delta layer is
// opened on the new stack (the layers above it keep their state), and the
// archive-file layer below makes the file's handler anew for the patch data
// (an Open with kZFileOpenUnbound on a bound unit). A delta open that fails
// after the move leaves the file on the new stack with its state marked
// broken, so that every later read fails at once and Close still tears
// everything down.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Patch.h"
#include "ZFileArchiveObject.h"
#include "ZFileBytes.h"
#include "ZFileDeltaLayer.h"
#include "ZFileHandlerMemory.h"
#include "ZFileIOHandler.h"

namespace {

using System_Kavex::AllocateBytes;
using System_Kavex::DeltaData;
using System_Kavex::FreeBytes;
using System_Kavex::IOHandler;
using System_Kavex::Bytes::Load32;
using System_Kavex::Bytes::Store32;

// Failed reads of a delta file's header, source or patch data.
constexpr int32_t kErrorReadFailed = 104;
// The patch's chunks are looked for in this many bytes of its start.
constexpr uint32_t kPatchHeadBytes = 1024;
// Far more links than open archives can make; a chain longer than this is
// a lookup that went round.
constexpr uint32_t kMaxChainLinks = 1024;

constexpr char kReadMetadata[] = "System_Kavex::ReadAndInitializeMetadata";
constexpr char kDeltaOpen[] = "System_Kavex::delta_open";
constexpr char kDeltaRead[] = "System_Kavex::DeltaData::Read";
constexpr char kDeltaWrite[] = "System_Kavex::DeltaData::Write";
constexpr char kDeltaClose[] = "System_Kavex::delta_close";
constexpr char kLoadDigests[] = "System_Kavex::DeltaData::LoadDigests";

ZFileArchiveObject* ArchiveOf(const IOUnit* unit) {
  return unit && unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
}

// The delta layer's record in the stack below top (records carry the bits
// of every layer below them): the lowest that has the bit.
const KvxstackLayer* DeltaRecordIn(const KvxstackLayer* top) {
  const KvxstackLayer* found = nullptr;
  for (const KvxstackLayer* record = top; record && (record->flags & kKvxstackDelta); record = record->lower)
    found = record;
  return found;
}

// A tagged buffer that goes back when its owner leaves scope: an allocation
// failure thrown from a layer below (and caught by the archive API) must
// not leak the buffers of a chain being built.
class Buffer {
 public:
  explicit Buffer(const char* what) : what_(what) {}
  ~Buffer() { FreeBytes(bytes_, what_); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  /// size bytes (one at least); false when none were given.
  bool Allocate(uint64_t size) {
    FreeBytes(bytes_, what_);
    bytes_ = static_cast<uint8_t*>(AllocateBytes(std::max<uint64_t>(size, 1), what_));
    return bytes_ != nullptr;
  }
  uint8_t* Get() const { return bytes_; }
  /// Gives the bytes up to the caller, who frees them.
  uint8_t* Release() {
    uint8_t* bytes = bytes_;
    bytes_ = nullptr;
    return bytes;
  }
  /// Frees its bytes and takes those of other.
  void TakeFrom(Buffer* other) {
    FreeBytes(bytes_, what_);
    bytes_ = other->Release();
  }

 private:
  const char* what_;
  uint8_t* bytes_ = nullptr;
};

// Reads through the layers below the delta layer's record.
bool ReadBelow(const KvxstackLayer* record, IOUnit* unit, void* buffer, int64_t offset, uint32_t count,
               uint32_t* done) {
  KvxstackOp op{};
  op.code = kKvxstackRead;
  op.unit = unit;
  op.buffer = buffer;
  op.offset = offset;
  op.count = count;
  if (!record || !KvxstackPassDown(record, &op)) return false;
  *done = op.count;
  return true;
}

bool HasMD5(const uint8_t* bytes, uint64_t length, const uint8_t expected[ZFILE_MD5_SIZE]) {
  uint8_t digest[ZFILE_MD5_SIZE];
  Tessaril::Hash::ComputeMD5(digest, bytes, static_cast<size_t>(length));
  return std::memcmp(digest, expected, sizeof digest) == 0;
}

// HZFile::TryRepair for a link: its own box when the caller has one, else a
// counted box of the unit. A repair that swaps the box's unit for a fresh
// one cannot help the unit being read; with the link's own box the swap has
// closed that unit (and its delta state), so the caller must not touch it.
bool RepairMayHelp(IOUnit* unit, HZFile* file) {
  if (file) return HZFile::TryRepair(file) && file->unit == unit;
  HZFile box{nullptr};
  unit->AddRef();
  box.unit = unit;
  const bool retry = HZFile::TryRepair(&box);
  const bool same = box.unit == unit;
  (void)HZFile::Reset(&box);
  return retry && same;
}

// Tears the handler down and has the archive-file layer make a new one for
// the entry as it is now; the new handler reads from the old one's source,
// whose data moved on by the header.
bool RemakeHandler(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  HZFile kept{nullptr};
  int64_t offset = 0;
  if (IOHandler* old = unit->handler) {
    HZFile::Assign(&kept, old->GetSource());
    offset = old->GetDataOffset() + ZFILE_DELTA_HEADER_SIZE;
  }
  ZFileDestroyIOHandler(unit);
  bool ok = false;
  try {
    ok = KvxstackPassDown(layer, op) && unit->handler;
  } catch (const std::bad_alloc&) {
    (void)HZFile::Reset(&kept);  // the file is left without a handler: its reads fail
    throw;
  }
  if (ok && kept.unit) ok = unit->handler->SetSource(&kept, offset);
  (void)HZFile::Reset(&kept);
  return ok;
}

// ---- Kvxstack_PatchSource ------------------------------------------------------

bool PatchSourceRead(const KvxstackLayer*, KvxstackOp* op) {
  if (!System_Kavex::ReadAndInitializeMetadata(op->unit)) return false;
  // The file is on the delta layer's stack now: the read starts there anew.
  return KvxstackDispatch(op);
}

bool PatchSourceGetSize(const KvxstackLayer*, KvxstackOp* op) {
  op->offset = static_cast<int64_t>(op->unit->entry.fileSize);
  return true;
}

// Open has nothing to add: the opener reads the header at once for raw reads.
const KvxstackLayerTable kPatchSourceLayer = {
    kKvxstackPatchSource,
    {nullptr, nullptr, PatchSourceRead, nullptr, nullptr, PatchSourceGetSize, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

// ---- Kvxstack_Delta -------------------------------------------------------------

bool DeltaOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  if (!op->buffer) {
    // The write side, and any open without a header: an empty state.
    if (!KvxstackPassDown(layer, op)) {
      ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - stack open error", kDeltaOpen);
      return false;
    }
    if (!System_Kavex::InitializeDeltaData(unit, nullptr, false)) {
      KvxstackOp close{};
      close.code = kKvxstackClose;
      close.unit = unit;
      (void)KvxstackPassDown(layer, &close);
      return false;
    }
    const ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
    ZFileDeltaDataOf(unit)->writing = layout && (layout->openFlags & kZFileOpenWrite) ? 1 : 0;
    return true;
  }

  const bool raw = ZFileDeltaReadsRaw(unit);
  ZFileDeltaHeader header{};
  bool ok = ZFileParseDeltaHeader(static_cast<const uint8_t*>(op->buffer), op->count, &header) ==
                ZFileDeltaHeaderStatus::Ok &&
            System_Kavex::InitializeDeltaData(unit, &header, raw);
  DeltaData* data = ZFileDeltaDataOf(unit);
  if (!ok) ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - InitializeDeltaData error", kDeltaOpen);
  if (ok) {
    const ZFileArchiveObject* archive = ArchiveOf(unit);
    const uint32_t sector = archive && archive->sectorSize ? archive->sectorSize : ZFILE_DEFAULT_SECTOR_SIZE;
    if (data->targetSize < data->deltaSize && data->deltaSize >= sector &&
        data->deltaSize / sector > data->targetSize / sector)
      op->openFlags |= kZFileOpenNoInlineTable;
    ok = RemakeHandler(layer, op);
  }
  if (ok && !raw) {
    ok = data->LoadDigests(layer);
    if (ok && !data->OpenSrcFile()) unit->repairAllowed = 0;
    ok = ok && unit->repairAllowed;
  }
  if (!ok) {
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - error and close", kDeltaOpen);
    if (data) data->broken = 1;
    return false;
  }
  return true;
}

bool DeltaClose(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  DeltaData* data = ZFileDeltaDataOf(unit);
  bool ok = true;
  if (data && data->writing) ok = data->FinishWrite();
  DeltaData::Destroy(data);
  unit->deltaState = nullptr;
  return KvxstackPassDown(layer, op) && ok;
}

bool DeltaRead(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  DeltaData* data = ZFileDeltaDataOf(unit);
  if (!data || data->broken) {
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - the delta file cannot be read: %s", kDeltaRead,
                           unit->name ? unit->name : "");
    return false;
  }
  if (!data->raw && !data->CheckChain(layer)) return false;
  uint32_t count = op->count;
  if (!data->Read(layer, op->buffer, op->offset, &count)) return false;
  op->count = count;
  unit->position = op->offset + count;
  return true;
}

bool DeltaWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  DeltaData* data = ZFileDeltaDataOf(op->unit);
  return data && data->writing && data->Write(layer, op);
}

bool DeltaGetSize(const KvxstackLayer*, KvxstackOp* op) {
  const DeltaData* data = ZFileDeltaDataOf(op->unit);
  if (!data || data->broken) return false;
  op->offset = static_cast<int64_t>(data->raw ? data->deltaSize : data->targetSize);
  return true;
}

const KvxstackLayerTable kDeltaLayer = {
    kKvxstackDelta,
    {DeltaOpen, DeltaClose, DeltaRead, DeltaWrite, nullptr, DeltaGetSize, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

}  // namespace

// ---- Headers and patch chunks ------------------------------------------------------

ZFileDeltaHeaderStatus ZFileParseDeltaHeader(const uint8_t* bytes, uint32_t length, ZFileDeltaHeader* header) {
  if (!bytes || length < 8) return ZFileDeltaHeaderStatus::Short;
  if (bytes[2] != 0 || Load32(bytes + 4) != ZFILE_DELTA_HEADER_FLAGS) return ZFileDeltaHeaderStatus::Corrupt;
  if (length < ZFILE_DELTA_HEADER_SIZE) return ZFileDeltaHeaderStatus::Short;
  header->headerSize = Load32(bytes);
  header->flags = Load32(bytes + 4);
  header->deltaSize = Load32(bytes + 8);
  std::memcpy(header->patchMD5, bytes + 12, ZFILE_MD5_SIZE);
  return ZFileDeltaHeaderStatus::Ok;
}

void ZFileStoreDeltaHeader(uint8_t* out, uint32_t deltaSize, const uint8_t patchMD5[ZFILE_MD5_SIZE]) {
  Store32(out, ZFILE_DELTA_HEADER_SIZE);
  Store32(out + 4, ZFILE_DELTA_HEADER_FLAGS);
  Store32(out + 8, deltaSize);
  std::memcpy(out + 12, patchMD5, ZFILE_MD5_SIZE);
}

const char* ZFileCheckDeltaGeometry(const ZFileDeltaHeader& header, const ZFileBlockRecord& record,
                                    uint32_t sectorSize) {
  if (record.storedSize < ZFILE_DELTA_HEADER_SIZE) return "stored size below the header";
  // The finished file is built in memory: its size is a 32-bit one.
  if (record.fileSize > 0xFFFFFFFFu) return "target size too large";
  const uint64_t stored = record.storedSize - ZFILE_DELTA_HEADER_SIZE;
  if (header.deltaSize == 0) return nullptr;  // reported when the entry is adjusted
  if (!(record.flags & ZFILE_FLAG_COMPRESS_MASK)) {
    if (header.deltaSize > stored) return "delta size beyond the stored bytes";
    return nullptr;
  }
  if (record.flags & ZFILE_FLAG_SINGLE_UNIT) return nullptr;
  // The same bound as for any sectored file: its table must fit its bytes.
  const uint64_t n = ZFileSectorCount(header.deltaSize, sectorSize ? sectorSize : ZFILE_DEFAULT_SECTOR_SIZE);
  if ((n + 1) * 4 > stored) return "sector table of the delta size does not fit the stored bytes";
  return nullptr;
}

bool ZFileReadPatchDigests(const uint8_t* bytes, uint32_t length, uint8_t source[ZFILE_MD5_SIZE],
                           uint8_t target[ZFILE_MD5_SIZE]) {
  if (!bytes) return false;
  Tessaril::Patch::PatchSource patch(bytes, length);
  uint32_t at = 0;
  if (!Tessaril::Patch::FindChunk(&patch, 0, Tessaril::Patch::kTagMD5, &at) || !patch.Ensure(at, 8 + 32))
    return false;
  if (std::memcmp(bytes + at + 8, bytes + at + 8 + ZFILE_MD5_SIZE, ZFILE_MD5_SIZE) == 0) return false;
  std::memcpy(source, bytes + at + 8, ZFILE_MD5_SIZE);
  std::memcpy(target, bytes + at + 8 + ZFILE_MD5_SIZE, ZFILE_MD5_SIZE);
  return true;
}

bool ZFileReadPatchSizes(const uint8_t* bytes, uint32_t length, uint32_t* sourceSize, uint32_t* targetSize) {
  if (!bytes) return false;
  Tessaril::Patch::PatchSource patch(bytes, length);
  uint32_t at = 0;
  if (!Tessaril::Patch::FindChunk(&patch, 0, Tessaril::Patch::kTagPatch, &at) || !patch.Ensure(at, 16)) return false;
  *sourceSize = Load32(bytes + at + 8);
  *targetSize = Load32(bytes + at + 12);
  return true;
}

void ZFileRegisterDeltaLayers() {
  using System_Kavex::IOStackManager;
  if (!IOStackManager::GetLayerTable(kKvxstackLayerPatchSource))
    IOStackManager::SetLayerTable(kKvxstackLayerPatchSource, &kPatchSourceLayer);
  if (!IOStackManager::GetLayerTable(kKvxstackLayerDelta))
    IOStackManager::SetLayerTable(kKvxstackLayerDelta, &kDeltaLayer);
}

bool ZFileDeltaReadsRaw(IOUnit* unit) {
  const ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  const ZFileArchiveObject* archive = ArchiveOf(unit);
  return (layout && (layout->openFlags & ZFILE_OPEN_RAW_DELTA)) ||
         (archive && (archive->openFlags & ZFILE_OPEN_RAW_DELTA));
}

System_Kavex::DeltaData* ZFileDeltaDataOf(const IOUnit* unit) {
  if (!unit || !unit->layers || !(unit->layers->flags & kKvxstackDelta)) return nullptr;
  return static_cast<DeltaData*>(unit->deltaState);
}

namespace System_Kavex {

// ---- Moving to the delta layer ----------------------------------------------------

bool ReadAndInitializeMetadata(IOUnit* unit) {
  if (!unit || !unit->layers || !(unit->layers->flags & kKvxstackPatchSource)) return true;
  ZFileArchiveObject* archive = ArchiveOf(unit);
  ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(ZFILE_DELTA_HEADER_READ, unit->entry.storedSize));
  uint8_t head[ZFILE_DELTA_HEADER_READ];
  uint32_t got = 0;
  if (unit->handler) {
    if (!HZFile::Read(unit->handler->GetSource(), head, unit->handler->GetDataOffset(), want, &got)) {
      ZFileReportThreadError(kErrorReadFailed, "%s - fail in readFunc ", kReadMetadata);
      return false;
    }
  } else if (!archive || !ZFileReadArchiveBytes(archive, unit->entry.position, head, want)) {
    ZFileReportThreadError(kErrorReadFailed, "%s - fail in Read", kReadMetadata);
    return false;
  } else {
    got = want;
  }
  ZFileDeltaHeader header{};
  switch (ZFileParseDeltaHeader(head, got, &header)) {
    case ZFileDeltaHeaderStatus::Short:
      ZFileReportThreadError(kErrorReadFailed, "%s - read incomplete %d", kReadMetadata, static_cast<int>(got));
      return false;
    case ZFileDeltaHeaderStatus::Corrupt:
      ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - meta corrupted %u %d", kReadMetadata,
                             static_cast<unsigned>(head[2]), static_cast<int>(Load32(head + 4)));
      return false;
    case ZFileDeltaHeaderStatus::Ok:
      break;
  }
  const uint32_t sectorSize = archive && archive->sectorSize ? archive->sectorSize : ZFILE_DEFAULT_SECTOR_SIZE;
  if (const char* why = ZFileCheckDeltaGeometry(header, unit->entry, sectorSize)) {
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - meta corrupted: %s (%s)", kReadMetadata, why,
                           unit->name ? unit->name : "");
    return false;
  }
  if (!layout) return false;

  // The delta layer takes the patch-source layer's place; archive files
  // always have the base-offset layer, whose record bit means "none" in a mask.
  const uint32_t mask =
      (unit->layers->flags & ~(kKvxstackPatchSource | kKvxstackNoBaseOffset)) | kKvxstackDelta;
  const KvxstackLayer* stack = IOStackManager::GetStack(mask);
  const KvxstackLayer* record = DeltaRecordIn(stack);
  if (!record || !record->operations[kKvxstackOpen]) {
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - stack open error", kDeltaOpen);
    return false;
  }
  unit->layers = stack;
  KvxstackOp open{};
  open.code = kKvxstackOpen;
  open.unit = unit;
  open.name = unit->name;
  open.openFlags = layout->openFlags | kZFileOpenUnbound;
  open.blockIndex = unit->blockIndex;
  open.buffer = head;
  open.count = got;
  return record->operations[kKvxstackOpen](record, &open);
}

// ---- DeltaData -----------------------------------------------------------------------

DeltaData* DeltaData::Create(IOUnit* owner, const ZFileDeltaHeader* header, bool raw) {
  void* block = AllocateBytes(sizeof(DeltaData), "DeltaData");
  if (!block) return nullptr;
  DeltaData* data = new (block) DeltaData();
  data->deltaSize = header ? header->deltaSize : 0;
  data->targetSize = owner->entry.fileSize;
  data->metadataParsed = 0;
  data->broken = 0;
  data->raw = raw ? 1 : 0;
  data->writing = 0;
  data->applied = nullptr;
  data->appliedSize = 0;
  data->owner = owner;
  data->source = nullptr;
  data->dataPosition = header ? static_cast<int64_t>(owner->entry.position) : -1;
  data->patchSourceSize = 0;
  data->patchTargetSize = 0;
  std::memset(data->sourceMD5, 0, sizeof data->sourceMD5);
  std::memset(data->targetMD5, 0, sizeof data->targetMD5);
  if (header)
    std::memcpy(data->patchMD5, header->patchMD5, sizeof data->patchMD5);
  else
    std::memset(data->patchMD5, 0, sizeof data->patchMD5);
  data->digestsLoaded = 0;
  data->writtenLength = 0;
  data->writtenMD5.Init();
  owner->deltaState = data;
  return data;
}

bool InitializeDeltaData(IOUnit* unit, const ZFileDeltaHeader* header, bool raw) {
  DeltaData* data = DeltaData::Create(unit, header, raw);
  return data && (!header || data->AdjustHandleBlockEntry());
}

void DeltaData::Destroy(DeltaData* data) {
  if (!data) return;
  FreeBytes(data->applied, "DeltaApplied");
  // A source is a reader: it has nothing pending.
  if (data->source) (void)HZFile::Release(data->source);
  data->~DeltaData();
  FreeBytes(data, "DeltaData");
}

bool DeltaData::AdjustHandleBlockEntry() {
  if (deltaSize == 0) {
    ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER, "%s - m_deltaSize is 0",
                           "System_Kavex::DeltaData::AdjustHandleBlockEntry");
    return false;
  }
  ZFileBlockRecord& entry = owner->entry;
  entry.position = static_cast<uint64_t>(dataPosition) + ZFILE_DELTA_HEADER_SIZE;
  entry.storedSize -= ZFILE_DELTA_HEADER_SIZE;
  entry.fileSize = deltaSize;
  return true;  // the handler follows when it is made again
}

void DeltaData::GetDigests(uint8_t source[ZFILE_MD5_SIZE], uint8_t target[ZFILE_MD5_SIZE]) const {
  std::memcpy(source, sourceMD5, ZFILE_MD5_SIZE);
  std::memcpy(target, targetMD5, ZFILE_MD5_SIZE);
}

bool DeltaData::LoadDigests(const KvxstackLayer* layer) {
  if (digestsLoaded) return true;
  uint8_t head[kPatchHeadBytes];
  uint32_t got = 0;
  const char* name = owner->name ? owner->name : "";
  if (!ReadBelow(layer, owner, head, 0, std::min(deltaSize, kPatchHeadBytes), &got) ||
      !ZFileReadPatchDigests(head, got, sourceMD5, targetMD5)) {
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - no usable MD5_ chunk: %s", kLoadDigests, name);
    return false;
  }
  // The record's size is what the patch must build: a record that says
  // otherwise is damaged, and is refused before any buffer is sized from it.
  if (!ZFileReadPatchSizes(head, got, &patchSourceSize, &patchTargetSize) || patchTargetSize != targetSize) {
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - the patch does not build a file of %llu bytes: %s",
                           kLoadDigests, static_cast<unsigned long long>(targetSize), name);
    return false;
  }
  digestsLoaded = 1;
  return true;
}

bool DeltaData::OpenSrcFile() {
  if (source) return true;
  HZFile self{owner};  // not counted: only asked for its owner
  HZFile* found = nullptr;
  if (ZFileOpenFileEx(HZFile::GetOwnerHandle(&self), owner->name ? owner->name : "", sourceMD5,
                      ZFILE_LOOKUP_AFTER_ARCHIVE, &found, nullptr, -1) == 0 ||
      !found) {
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - fail to open ", "System_Kavex::DeltaData::OpenSrcFile");
    return false;
  }
  source = found;
  return true;
}

bool DeltaData::InitializeChain() {
  DeltaData* link = this;
  for (uint32_t depth = 0; depth < kMaxChainLinks; ++depth) {
    if (!link->source || !link->source->unit) return false;
    IOUnit* unit = link->source->unit;
    if (!ReadAndInitializeMetadata(unit)) return false;
    DeltaData* next = ZFileDeltaDataOf(unit);
    if (!next) return true;  // a complete file ends the chain
    if (next->broken || !next->source) return false;
    link = next;
  }
  return false;
}

bool DeltaData::CheckChain(const KvxstackLayer* layer) {
  if (!LoadDigests(layer)) return false;
  if (!source && !OpenSrcFile()) owner->repairAllowed = 0;
  if (source && !InitializeChain()) {
    (void)HZFile::Release(source);
    source = nullptr;
    owner->repairAllowed = 0;
  }
  return owner->repairAllowed != 0;
}

bool DeltaData::Read(const KvxstackLayer* layer, void* buffer, int64_t offset, uint32_t* count) {
  if (raw) return ReadBelow(layer, owner, buffer, offset, *count, count);
  // A read past the finished file fails rather than cutting to a negative count.
  if (offset < 0 || static_cast<uint64_t>(offset) > targetSize) {
    ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", kDeltaRead,
                           static_cast<long long>(offset), static_cast<unsigned long long>(targetSize));
    return false;
  }
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(*count, targetSize - static_cast<uint64_t>(offset)));
  *count = n;
  if (n == 0) return true;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  if (!applied) {
    if (offset == 0 && n == targetSize) return PatchIntoBuffer(out);
    if (!PatchIntoAppliedBuffer()) {
      ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - PatchIntoAppliedBuffer error %lld %d %llu", kDeltaRead,
                             static_cast<long long>(offset), static_cast<int>(n),
                             static_cast<unsigned long long>(targetSize));
      return false;
    }
  }
  if (static_cast<uint64_t>(offset) + n > appliedSize) return false;
  std::memcpy(out, applied + offset, n);
  return true;
}

bool DeltaData::PatchIntoAppliedBuffer() {
  Buffer buffer("DeltaApplied");
  if (!buffer.Allocate(targetSize) || !PatchIntoBuffer(buffer.Get())) return false;
  applied = buffer.Release();
  appliedSize = static_cast<uint32_t>(targetSize);
  return true;
}

namespace {

// One link of a chain: its state and the box of its file (null for the file
// being read, whose box the layer does not know).
struct ChainLink {
  DeltaData* data;
  HZFile* file;
};

// Reads the link's patch data through the layers below its delta layer and
// checks it against the header's MD5.
bool ReadPatchData(DeltaData* link, uint8_t* buffer) {
  uint32_t got = 0;
  return ReadBelow(DeltaRecordIn(link->owner->layers), link->owner, buffer, 0, link->deltaSize, &got) &&
         got == link->deltaSize && HasMD5(buffer, link->deltaSize, link->patchMD5);
}

}  // namespace

bool DeltaData::PatchLevel(HZFile* file, uint8_t* output, const uint8_t* source, uint32_t sourceLength) {
  Buffer patch("DeltaPatch");
  if (!patch.Allocate(deltaSize)) return false;
  if (!ReadPatchData(this, patch.Get())) {
    ZFileReportThreadError(kErrorReadFailed, "%s - Read delta error %lld %u", "System_Kavex::DeltaData::PatchLevel",
                           0LL, static_cast<unsigned>(deltaSize));
    // A purge may have put a fresh unit into the link's box and closed this
    // one, this state with it: then nothing of it is touched again, and the
    // next read builds the chain anew.
    if (!RepairMayHelp(owner, file) || !ReadPatchData(this, patch.Get())) return false;
  }
  const std::unique_ptr<Tessaril::Patch::Patch> opened(Tessaril::Patch::OpenPatch(patch.Get(), deltaSize));
  const uint32_t targetLength = static_cast<uint32_t>(targetSize);
  return opened && opened->Apply(source, sourceLength, output, targetLength) &&
         HasMD5(output, targetLength, targetMD5);
}

bool DeltaData::ReadSource(uint8_t* buffer, uint32_t size) {
  uint32_t got = 0;
  if (HZFile::Read(source, buffer, 0, size, &got) && got == size && HasMD5(buffer, size, sourceMD5)) return true;
  ZFileReportThreadError(kErrorReadFailed, "%s - Read source error %u", "System_Kavex::DeltaData::ReadSource",
                         static_cast<unsigned>(size));
  if (!HZFile::TryRepair(source)) return false;
  got = 0;
  return HZFile::Read(source, buffer, 0, size, &got) && got == size && HasMD5(buffer, size, sourceMD5);
}

bool DeltaData::PatchIntoBuffer(uint8_t* destination) {
  std::vector<ChainLink> chain;
  chain.push_back({this, nullptr});
  for (DeltaData* link = this; link->source && chain.size() <= kMaxChainLinks;) {
    IOUnit* unit = link->source->unit;
    DeltaData* next = ZFileDeltaDataOf(unit);
    if (!next) break;
    unit->entry.crc32 = 0;  // its stored CRC32 is not that of the bytes it serves
    chain.push_back({next, link->source});
    link = next;
  }
  DeltaData* deepest = chain.back().data;
  const int64_t size = deepest->source ? HZFile::GetSize(deepest->source) : -1;
  if (size < 0 || size > 0xFFFFFFFF) return false;
  const uint32_t sourceSize = static_cast<uint32_t>(size);
  Buffer previous("DeltaLevel");
  if (!previous.Allocate(sourceSize) || !deepest->ReadSource(previous.Get(), sourceSize)) return false;
  uint32_t previousSize = sourceSize;
  // From the deepest link up; the file's own link patches straight into the
  // caller's buffer, and no more than two link buffers live at a time.
  for (size_t i = chain.size(); i-- > 0;) {
    const ChainLink& link = chain[i];
    const uint64_t target = link.data->targetSize;
    Buffer output("DeltaLevel");
    if (i != 0 && !output.Allocate(target)) return false;
    if (!link.data->PatchLevel(link.file, i == 0 ? destination : output.Get(), previous.Get(), previousSize)) {
      ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - PatchLevel error",
                             "System_Kavex::DeltaData::PatchIntoBuffer");
      return false;
    }
    previous.TakeFrom(&output);
    previousSize = static_cast<uint32_t>(target);
  }
  return true;
}

// ---- The write side --------------------------------------------------------------------

bool DeltaData::Write(const KvxstackLayer* layer, KvxstackOp* op) {
  const uint8_t* bytes = static_cast<const uint8_t*>(op->buffer);
  const uint32_t count = op->count;
  if (!metadataParsed) {
    if (!ZFileReadPatchSizes(bytes, count, &patchSourceSize, &patchTargetSize) ||
        !ZFileReadPatchDigests(bytes, count, sourceMD5, targetMD5)) {
      ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - the first write holds no PTCH and MD5_ chunks: %s",
                             kDeltaWrite, owner->name ? owner->name : "");
      return false;
    }
    // The header goes in front of the data: the writer places both at once,
    // so that the file's range holds every byte it writes.
    if (!owner->handler || !owner->handler->ReserveLeadingRoom(ZFILE_DELTA_HEADER_SIZE)) {
      ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - no room for the header: %s", kDeltaWrite,
                             owner->name ? owner->name : "");
      return false;
    }
  }
  if (!KvxstackPassDown(layer, op)) return false;
  metadataParsed = 1;
  writtenMD5.Update(bytes, count);
  writtenLength += count;
  return true;
}

bool DeltaData::FinishWrite() {
  const char* name = owner->name ? owner->name : "";
  if (!metadataParsed) {
    // Without its patch data the file must not exist: an empty entry would
    // hide the older version it was to patch.
    if (owner->handler) owner->handler->FailWrite();
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - no patch data was written: %s", kDeltaClose, name);
    return false;
  }
  // The writer completes the patch data and its entry first (Finalize
  // runs once: the archive-file layer's Close gets the same result).
  if (!owner->handler || !owner->handler->Finalize()) return false;
  ZFileArchiveObject* archive = ArchiveOf(owner);
  ZFileBlockRecord& entry = owner->entry;
  if (!(entry.flags & ZFILE_FLAG_EXISTS)) return false;  // the writer failed: its entry is a hole already
  bool headerWritten = false;
  const uint64_t written = entry.fileSize;
  if (archive && archive->storage && entry.position >= ZFILE_DELTA_HEADER_SIZE && written == writtenLength) {
    uint8_t digest[ZFILE_MD5_SIZE];
    writtenMD5.Final(digest);
    dataPosition = static_cast<int64_t>(entry.position - ZFILE_DELTA_HEADER_SIZE);
    uint8_t header[ZFILE_DELTA_HEADER_SIZE];
    ZFileStoreDeltaHeader(header, writtenLength, digest);
    headerWritten = ZFileWriteArchiveBytes(archive, static_cast<uint64_t>(dataPosition), header, sizeof header);
    entry.position = static_cast<uint64_t>(dataPosition);
    entry.storedSize += ZFILE_DELTA_HEADER_SIZE;
  }
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  if (!headerWritten) {
    // The writer stored the patch data as an existing file: without its
    // header it is a hole, never a file.
    entry.flags &= ~ZFILE_FLAG_EXISTS;
    if (hooks.storeBlockEntry) (void)hooks.storeBlockEntry(owner->archive, owner->blockIndex, entry);
    ZFileReportThreadError(ZFILE_ERROR_DELTA_INVALID, "%s - the header could not be written: %s", kDeltaClose, name);
    return false;
  }
  entry.fileSize = patchTargetSize;
  std::memcpy(entry.md5, targetMD5, sizeof entry.md5);
  entry.crc32 = 0;  // the checksum layer saw the patch data, not the finished file
  entry.deltaFlag = 1;
  if (owner->handler) owner->handler->SetExpectedSize(static_cast<int64_t>(written));
  return !hooks.storeBlockEntry || hooks.storeBlockEntry(owner->archive, owner->blockIndex, entry);
}

}  // namespace System_Kavex
