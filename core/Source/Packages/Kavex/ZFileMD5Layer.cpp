// Kvxstack_MD5 and its per-unit state, System_Kavex::MD5VerifyData; the
// attachment of the MD5 unit under an archive file (ZFileAttachMD5Unit).
//
// Offsets: the archive file's handler sends storage positions (its data
// offset added); the state subtracts the base to get stored offsets, and
// its own reads and writes go through the MD5 unit's handler, which adds the
// same data offset back on the way to the storage. A new file is placed only
// at its first write, so the base follows the file's handler on every
// request rather than being fixed at attachment.
//
// Invariant while writing: the digest of chunk j covers the stored bytes
// [j*C, min((j+1)*C, written end)). Gaps are written as zeros through the
// same path, so a chunk that a later write completes can be checked against
// what is already on the storage before it is hashed again.
#include <algorithm>
#include <cstring>
#include <new>

#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"
#include "ZFileMD5Layer.h"

namespace {

using System_Kavex::IOHandler;
using System_Kavex::MD5VerifyData;

constexpr uint32_t kDigestSize = 16;
constexpr uint32_t kPolicyAttempts = 3;
// A request flag that asks for the stored bytes without verification.
constexpr uint32_t kReadUnverified = 0x1;

// The MD5 unit's handler: a plain handler over the storage whose data offset
// follows the archive file's.
class MD5UnitHandler : public IOHandler {
 public:
  MD5UnitHandler(IOUnit* owner, HZFile* source, int64_t dataOffset) : IOHandler(owner, source, dataOffset) {}
  void PointAt(int64_t dataOffset) { dataOffset_ = dataOffset; }
};

bool IsZeroDigest(const uint8_t* digest) {
  for (uint32_t i = 0; i < kDigestSize; ++i)
    if (digest[i]) return false;
  return true;
}

// S of a file: its stored size, or its file size when that is 0.
uint64_t DataLengthOf(const IOUnit* unit) {
  return unit->entry.storedSize ? unit->entry.storedSize : unit->entry.fileSize;
}

MD5VerifyData* StateOf(const IOUnit* unit) { return static_cast<MD5VerifyData*>(unit->md5State); }

// ---- Layer operations --------------------------------------------------------

bool MD5Open(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* fileUnit = static_cast<IOUnit*>(op->buffer);
  const uint32_t chunkSize = op->count;
  if (!fileUnit || chunkSize == 0) return false;
  const bool writeMode = (op->openFlags & kZFileOpenWrite) != 0;
  // The table is read or written in one request.
  if (writeMode && ZFileChunkMD5Bytes(DataLengthOf(fileUnit), chunkSize) > UINT32_MAX) return false;
  MD5VerifyData* state = new (std::nothrow) MD5VerifyData(op->unit, fileUnit, chunkSize, writeMode);
  if (!state) return false;
  op->unit->md5State = state;
  return true;
}

bool MD5Close(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  MD5VerifyData* state = StateOf(unit);
  const bool ok = !state || state->StoreTable();
  delete state;
  unit->md5State = nullptr;
  // Both live on the heap: the MD5 unit is a plain unit record.
  delete unit->handler;
  unit->handler = nullptr;
  delete unit->errorPolicy;
  unit->errorPolicy = nullptr;
  return ok;
}

bool MD5Read(const KvxstackLayer* layer, KvxstackOp* op) {
  MD5VerifyData* state = StateOf(op->unit);
  if (!state || (op->openFlags & kReadUnverified)) return KvxstackPassDown(layer, op);
  return state->ValidateRead(op->buffer, op->offset, &op->count);
}

bool MD5Write(const KvxstackLayer* layer, KvxstackOp* op) {
  MD5VerifyData* state = StateOf(op->unit);
  if (!state) return KvxstackPassDown(layer, op);
  return state->Write(op->buffer, op->offset, op->count);
}

bool MD5Flush(const KvxstackLayer*, KvxstackOp* op) {
  MD5VerifyData* state = StateOf(op->unit);
  return !state || state->StoreTable();
}

// The storage's size, so that the readers above can bound what a block
// entry claims by what the storage holds.
bool MD5GetSize(const KvxstackLayer*, KvxstackOp* op) {
  IOHandler* handler = op->unit->handler;
  const int64_t size = handler ? HZFile::GetSize(handler->GetSource()) : -1;
  if (size < 0) return false;
  op->offset = size;
  return true;
}

// Verification works on whole chunks: a range to make present grows to them.
bool MD5Span(const KvxstackLayer* layer, KvxstackOp* op) {
  MD5VerifyData* state = StateOf(op->unit);
  if (!state) return KvxstackPassDown(layer, op);
  state->SyncBase();
  const int64_t base = state->Base();
  const uint64_t size = state->DataLength();
  const uint64_t chunk = state->ChunkSize();
  if (op->offset < base) return false;
  const uint64_t rel = std::min<uint64_t>(static_cast<uint64_t>(op->offset - base), size);
  const uint64_t start = rel / chunk * chunk;
  const uint64_t end = std::min(size, std::max(start, (rel + op->count + chunk - 1) / chunk * chunk));
  op->offset = base + static_cast<int64_t>(start);
  op->count = static_cast<uint32_t>(std::min<uint64_t>(end - start, UINT32_MAX));
  return true;
}

const KvxstackLayerTable kMD5Layer = {
    kKvxstackMD5,
    {MD5Open, MD5Close, MD5Read, MD5Write, MD5Flush, MD5GetSize, nullptr, nullptr, nullptr, nullptr, MD5Span},
};

void RegisterMD5Layer() {
  if (!System_Kavex::IOStackManager::GetLayerTable(kKvxstackLayerMD5))
    System_Kavex::IOStackManager::SetLayerTable(kKvxstackLayerMD5, &kMD5Layer);
}

// Closes an MD5 unit whose Open succeeded (its Close frees what it holds).
void CloseUnit(IOUnit* unit) {
  unit->AddRef();
  (void)unit->Release();  // nothing was written through it
}

}  // namespace

namespace System_Kavex {

MD5VerifyData::MD5VerifyData(IOUnit* md5Unit, IOUnit* fileUnit, uint32_t chunkSize, bool writeMode)
    : md5Unit_(md5Unit),
      fileUnit_(fileUnit),
      chunkSize_(chunkSize),
      dataLength_(DataLengthOf(fileUnit)),
      chunkCount_(ZFileChunkMD5Bytes(dataLength_, chunkSize) / kDigestSize),
      base_(0),
      writtenEnd_(0),
      writeMode_(writeMode),
      tableDirty_(false) {
  if (writeMode_) table_.assign(static_cast<size_t>(chunkCount_ * kDigestSize), 0);
}

void MD5VerifyData::SyncBase() {
  IOHandler* fileHandler = fileUnit_ ? fileUnit_->handler : nullptr;
  if (fileHandler && fileHandler->GetSource()->unit == md5Unit_) base_ = fileHandler->GetDataOffset();
  // Only the handler made by the attachment moves; another one keeps its offset.
  if (MD5UnitHandler* handler = dynamic_cast<MD5UnitHandler*>(md5Unit_->handler)) handler->PointAt(base_);
}

uint32_t MD5VerifyData::ChunkLength(uint64_t chunk) const {
  const uint64_t start = chunk * chunkSize_;
  return static_cast<uint32_t>(std::min<uint64_t>(chunkSize_, dataLength_ - start));
}

bool MD5VerifyData::ReadStored(void* buffer, uint64_t rel, uint32_t count) {
  if (count == 0) return true;
  if (!md5Unit_->handler || !md5Unit_->readEntry || rel > INT64_MAX) return false;
  uint32_t done = count;
  return md5Unit_->readEntry(md5Unit_->handler, buffer, static_cast<int64_t>(rel), &done) && done == count;
}

bool MD5VerifyData::WriteStored(const void* buffer, uint64_t rel, uint32_t count) {
  if (count == 0) return true;
  if (!md5Unit_->handler || !md5Unit_->writeEntry || rel > INT64_MAX) return false;
  return md5Unit_->writeEntry(md5Unit_->handler, buffer, static_cast<int64_t>(rel), count);
}

bool MD5VerifyData::LoadTable() {
  if (!table_.empty() || chunkCount_ == 0) return true;
  const uint64_t bytes = chunkCount_ * kDigestSize;
  if (bytes > UINT32_MAX) return false;
  // A damaged entry must not make us allocate what the storage cannot hold.
  const int64_t storage = md5Unit_->handler ? HZFile::GetSize(md5Unit_->handler->GetSource()) : -1;
  if (storage >= 0 && (base_ < 0 || dataLength_ + bytes > static_cast<uint64_t>(storage) ||
                       static_cast<uint64_t>(base_) > static_cast<uint64_t>(storage) - dataLength_ - bytes))
    return false;
  table_.resize(static_cast<size_t>(bytes));
  if (ReadStored(table_.data(), dataLength_, static_cast<uint32_t>(bytes))) return true;
  table_.clear();
  return false;
}

bool MD5VerifyData::ReserveChunkBuffer() {
  // No chunk is longer than the data.
  const size_t slot = static_cast<size_t>(std::min<uint64_t>(chunkSize_, std::max<uint64_t>(dataLength_, 1)));
  if (chunks_.size() < 2 * slot) chunks_.resize(2 * slot);
  return true;
}

bool MD5VerifyData::ValidateBlock(uint8_t* bytes, uint32_t chunk, uint32_t length) {
  if (table_.size() < (uint64_t{chunk} + 1) * kDigestSize) return false;
  uint8_t* stored = table_.data() + size_t{chunk} * kDigestSize;
  if (writeMode_ && IsZeroDigest(stored)) return true;
  uint8_t digest[kDigestSize];
  Tessaril::Hash::ComputeMD5(digest, bytes, length);
  if (std::memcmp(digest, stored, kDigestSize) == 0) return true;
  Tessaril::Kavex::KvxErrorHandler* policy = md5Unit_->errorPolicy;
  for (uint32_t attempt = 1; policy && attempt <= kPolicyAttempts; ++attempt) {
    bool match = false;
    if (policy->HandleMD5BlockError(md5Unit_, bytes, static_cast<int64_t>(dataLength_), chunk, chunkSize_, length,
                                    stored)) {
      Tessaril::Hash::ComputeMD5(digest, bytes, length);
      match = std::memcmp(digest, stored, kDigestSize) == 0;
    }
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - ValidateBlock fail %d %d %d %d",
                           "System_Kavex::MD5VerifyData::ValidateBlock", static_cast<int>(chunk),
                           static_cast<int>(length), static_cast<int>(attempt), match ? 1 : 0);
    if (match) return true;
  }
  return false;
}

bool MD5VerifyData::ValidateBlocks(uint8_t* bytes, uint64_t rel, uint64_t length) {
  const uint64_t count = length / chunkSize_;
  if (count == 0) return false;
  const uint64_t first = rel / chunkSize_;
  for (uint64_t i = 0; i < count; ++i)
    if (!ValidateBlock(bytes + i * chunkSize_, static_cast<uint32_t>(first + i), chunkSize_)) return false;
  return true;
}

bool MD5VerifyData::ValidateRead(void* buffer, int64_t offset, uint32_t* count) {
  SyncBase();
  if (offset < base_) return false;
  const uint64_t rel = static_cast<uint64_t>(offset - base_);
  if (rel > dataLength_) return false;
  // The MD5 area follows the data: a request may not read it as data.
  const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(*count, dataLength_ - rel));
  *count = n;
  if (n == 0) return true;

  uint8_t* out = static_cast<uint8_t*>(buffer);
  const uint64_t c = chunkSize_;
  const uint64_t end = rel + n;
  const uint64_t first = rel / c;
  const uint64_t last = (end - 1) / c;
  const int kind = (rel == 0 && n == dataLength_) ? 0 : (first == last ? 1 : 2);
  bool verified = false;

  if (kind == 0) {
    if (!ReadStored(out, 0, n)) return false;
    const uint64_t whole = n / c * c;
    verified = LoadTable() && (whole == 0 || ValidateBlocks(out, 0, whole)) &&
               (whole == n || ValidateBlock(out + whole, static_cast<uint32_t>(last), static_cast<uint32_t>(n - whole)));
  } else if (kind == 1) {
    const uint64_t start = first * c;
    const uint32_t length = ChunkLength(first);
    if (rel == start && n == length) {
      // The request is the chunk: verify it where it lands.
      if (!ReadStored(out, rel, n)) return false;
      verified = LoadTable() && ValidateBlock(out, static_cast<uint32_t>(first), length);
    } else {
      if (!ReserveChunkBuffer() || !ReadStored(chunks_.data(), start, length)) return false;
      verified = LoadTable() && ValidateBlock(chunks_.data(), static_cast<uint32_t>(first), length);
      if (verified) std::memcpy(out, chunks_.data() + (rel - start), n);
    }
  } else {
    const uint64_t headStart = first * c;
    const uint64_t headEnd = headStart + c;  // first < last: the first chunk is whole
    const uint64_t tailStart = last * c;
    const uint32_t tailLength = ChunkLength(last);
    const bool headPartial = rel != headStart;
    const bool tailPartial = end < tailStart + tailLength;
    if ((headPartial || tailPartial) && !ReserveChunkBuffer()) return false;
    uint8_t* head = chunks_.data();
    uint8_t* tail = chunks_.data() + chunks_.size() / 2;
    if (headPartial && !ReadStored(head, headStart, static_cast<uint32_t>(rel - headStart))) return false;
    if (!ReadStored(out, rel, n)) return false;
    if (headPartial) std::memcpy(head + (rel - headStart), out, static_cast<size_t>(headEnd - rel));
    if (tailPartial) {
      std::memcpy(tail, out + (tailStart - rel), static_cast<size_t>(end - tailStart));
      if (!ReadStored(tail + (end - tailStart), end, static_cast<uint32_t>(tailStart + tailLength - end))) return false;
    }
    verified = LoadTable();
    uint64_t j = first;
    if (verified && headPartial) {
      verified = ValidateBlock(head, static_cast<uint32_t>(first), static_cast<uint32_t>(c));
      // A policy may have fetched the chunk again.
      if (verified) std::memcpy(out, head + (rel - headStart), static_cast<size_t>(headEnd - rel));
      ++j;
    }
    const uint64_t lastInPlace = tailPartial ? last - 1 : last;
    for (; verified && j <= lastInPlace; ++j)
      verified = ValidateBlock(out + (j * c - rel), static_cast<uint32_t>(j), ChunkLength(j));
    if (verified && tailPartial) {
      verified = ValidateBlock(tail, static_cast<uint32_t>(last), tailLength);
      if (verified) std::memcpy(out + (tailStart - rel), tail, static_cast<size_t>(end - tailStart));
    }
  }
  if (verified) return true;
  ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - InitializeMD5Buffer fail %d %lld",
                         "System_Kavex::MD5VerifyData::ValidateRead", kind, static_cast<long long>(rel));
  // A stored table is read again by the next request; the digests of a file
  // being written exist nowhere else.
  if (!writeMode_) table_.clear();
  return false;
}

bool MD5VerifyData::HashChunk(const uint8_t* bytes, uint64_t rel, uint32_t count, uint64_t chunk, uint64_t newEnd,
                              uint8_t digest[16]) {
  const uint64_t start = chunk * chunkSize_;
  const uint64_t length = std::min<uint64_t>(chunkSize_, newEnd - start);
  const uint64_t end = rel + count;
  if (rel <= start && end >= start + length) {
    Tessaril::Hash::ComputeMD5(digest, bytes + (start - rel), static_cast<size_t>(length));
    return true;
  }
  if (chunks_.size() < length) chunks_.resize(static_cast<size_t>(length));
  uint8_t* buffer = chunks_.data();
  std::memset(buffer, 0, static_cast<size_t>(length));
  if (writtenEnd_ > start) {
    const uint32_t before = static_cast<uint32_t>(std::min(writtenEnd_, start + length) - start);
    if (!ReadStored(buffer, start, before) || !ValidateBlock(buffer, static_cast<uint32_t>(chunk), before))
      return false;
  }
  const uint64_t from = std::max(rel, start);
  const uint64_t to = std::min(end, start + length);
  std::memcpy(buffer + (from - start), bytes + (from - rel), static_cast<size_t>(to - from));
  Tessaril::Hash::ComputeMD5(digest, buffer, static_cast<size_t>(length));
  return true;
}

bool MD5VerifyData::WritePiece(const uint8_t* bytes, uint64_t rel, uint32_t count) {
  const uint64_t end = rel + count;
  const uint64_t newEnd = std::max(writtenEnd_, end);
  if (table_.empty() || end > dataLength_) {
    // A table that was never loaded describes nothing written here yet.
    dataLength_ = table_.empty() ? newEnd : end;
    const uint64_t bytesNeeded = ZFileChunkMD5Bytes(dataLength_, chunkSize_);
    if (bytesNeeded > UINT32_MAX) return false;
    chunkCount_ = bytesNeeded / kDigestSize;
    if (table_.size() < bytesNeeded) table_.resize(static_cast<size_t>(bytesNeeded), 0);
  }
  const uint64_t first = rel / chunkSize_;
  const uint64_t last = (end - 1) / chunkSize_;
  // The digests change only once the bytes are on the storage.
  std::vector<uint8_t> digests(static_cast<size_t>((last - first + 1) * kDigestSize));
  for (uint64_t j = first; j <= last; ++j)
    if (!HashChunk(bytes, rel, count, j, newEnd, digests.data() + (j - first) * kDigestSize)) return false;
  if (!WriteStored(bytes, rel, count)) return false;
  std::memcpy(table_.data() + first * kDigestSize, digests.data(), digests.size());
  writtenEnd_ = newEnd;
  tableDirty_ = true;
  return true;
}

bool MD5VerifyData::Write(const void* bytes, int64_t offset, uint32_t count) {
  writeMode_ = true;
  SyncBase();
  if (offset < base_) return false;
  const uint64_t rel = static_cast<uint64_t>(offset - base_);
  if (count == 0) return true;
  if (rel > INT64_MAX - uint64_t{count}) return false;
  if (rel > writtenEnd_) {
    // Zeros up to the write, hashed like any bytes, one chunk at a time.
    std::vector<uint8_t> zeros(static_cast<size_t>(std::min<uint64_t>(chunkSize_, rel - writtenEnd_)), 0);
    while (writtenEnd_ < rel) {
      const uint64_t toBoundary = chunkSize_ - writtenEnd_ % chunkSize_;
      const uint32_t piece = static_cast<uint32_t>(std::min(rel - writtenEnd_, toBoundary));
      if (!WritePiece(zeros.data(), writtenEnd_, piece)) return false;
    }
  }
  return WritePiece(static_cast<const uint8_t*>(bytes), rel, count);
}

bool MD5VerifyData::StoreTable() {
  if (!writeMode_ || !tableDirty_) return true;
  const uint64_t bytes = ZFileChunkMD5Bytes(writtenEnd_, chunkSize_);
  if (bytes > table_.size()) return false;
  if (!WriteStored(table_.data(), writtenEnd_, static_cast<uint32_t>(bytes))) return false;
  tableDirty_ = false;
  return true;
}

}  // namespace System_Kavex

const KvxstackLayerTable& ZFileMD5LayerTable() { return kMD5Layer; }

bool ZFileCheckChunkMD5s(const uint8_t* bytes, uint64_t size, uint32_t chunkSize, const uint8_t* md5s) {
  if (chunkSize == 0) return false;
  uint8_t digest[kDigestSize];
  for (uint64_t start = 0, i = 0; start < size; start += chunkSize, ++i) {
    Tessaril::Hash::ComputeMD5(digest, bytes + start, static_cast<size_t>(std::min<uint64_t>(chunkSize, size - start)));
    if (std::memcmp(digest, md5s + i * kDigestSize, kDigestSize) != 0) return false;
  }
  return true;
}

bool ZFileFinishMD5Unit(HZFile* source) {
  IOUnit* unit = source ? source->unit : nullptr;
  if (!unit || !unit->layers || !(unit->layers->flags & kKvxstackMD5)) return true;
  MD5VerifyData* state = StateOf(unit);
  return !state || state->StoreTable();
}

bool ZFileAttachMD5Unit(IOUnit* unit, uint32_t chunkSize, uint32_t openFlags) {
  static const char kMethod[] = "ZFileAttachMD5Unit";
  if (!unit || chunkSize == 0) return false;
  RegisterMD5Layer();
  IOUnit* md5Unit = ZFileAllocateIOUnit();
  if (!md5Unit) return false;
  KvxstackOp open{};
  open.buffer = unit;
  open.count = chunkSize;
  open.openFlags = openFlags;
  if (!ZFileOpenIOUnitOnStack(md5Unit, kKvxstackMD5, &open)) {
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - cannot open the MD5 unit of %s", kMethod,
                           unit->name ? unit->name : "");
    return false;
  }

  if (!unit->handler) {
    // A unit without a handler reads its stored bytes straight from the storage.
    ZFileArchiveObject* archive = unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
    unit->handler = new (std::nothrow) IOHandler(unit, archive ? archive->storage : nullptr, 0);
    if (unit->handler) unit->handler->ResetDataOffset();
  }
  IOHandler* fileHandler = unit->handler;
  HZFile* storage = fileHandler ? fileHandler->GetSource() : nullptr;
  if (!fileHandler || !storage->unit) {
    CloseUnit(md5Unit);
    return false;
  }
  // A new file is placed at its first write; until then its offset means nothing.
  const int64_t dataOffset = std::max<int64_t>(0, fileHandler->GetDataOffset());
  md5Unit->handler = new (std::nothrow) MD5UnitHandler(md5Unit, storage, dataOffset);
  if (ZFileGlobals::Get()->noRepair)
    md5Unit->errorPolicy = new (std::nothrow) Tessaril::Kavex::KvxErrorHandler();
  else
    md5Unit->errorPolicy = new (std::nothrow) Tessaril::Kavex::KvxRepairOnDemandErrorHandler();
  if (!md5Unit->handler || !md5Unit->errorPolicy) {
    CloseUnit(md5Unit);
    return false;
  }
  // Borrowed from the archive file, which outlives its MD5 unit.
  md5Unit->entry = unit->entry;
  md5Unit->archive = unit->archive;
  md5Unit->name = unit->name;
  if (!md5Unit->file) md5Unit->file = HZFile::GetFileHandle(storage);

  HZFile box{md5Unit};
  const bool attached = fileHandler->SetSource(&box, dataOffset);
  if (!attached) {
    CloseUnit(md5Unit);
    return false;
  }
  // From here the handler holds the MD5 unit's only reference.
  StateOf(md5Unit)->SyncBase();
  return true;
}
