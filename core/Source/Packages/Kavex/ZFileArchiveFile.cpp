// The archive-file layer (Kvxstack_ArchiveFile), the bottom of every stack
// of a file inside an archive: it binds the unit to its archive and block
// entry, picks the file's handler and error policy, and sends reads and
// writes to the handler. Also the combined allocation of such units, the
// read opener, the MD5 attachment, and the repair hook of HZFile.
//
// One allocation per unit: [IOUnit][layout record][name][sector table]
// [handler][policy]. The handler and policy are built in place by Open and
// destroyed by Close; the last release frees the whole block.
#include <algorithm>
#include <cstring>
#include <new>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "ZFileArchiveObject.h"
#include "ZFileDeltaLayer.h"
#include "ZFileIOHandler.h"
#include "ZFileMD5Layer.h"

namespace {

using System_Kavex::IOHandler;
using System_Kavex::KavexInPlaceReadWriteHandler;
using System_Kavex::KavexReadHandler;
using System_Kavex::KavexReadWriteHandler;
using System_Kavex::SectorInPlaceReadWriteHandler;
using System_Kavex::SectorReadHandler;
using System_Kavex::SectorReadWriteHandler;
using Tessaril::Kavex::KvxErrorHandler;
using Tessaril::Kavex::KvxRepairOnDemandErrorHandler;
using Tessaril::Kavex::KvxStandaloneRepairErrorHandler;

constexpr size_t kAlign = 16;
static_assert(alignof(SectorReadHandler) <= kAlign && alignof(KvxErrorHandler) <= kAlign &&
                  alignof(SectorReadWriteHandler) <= kAlign && alignof(SectorInPlaceReadWriteHandler) <= kAlign &&
                  alignof(KavexReadWriteHandler) <= kAlign && alignof(KavexInPlaceReadWriteHandler) <= kAlign,
              "layout alignment");

size_t HandlerBytes(ZFileHandlerKind kind) {
  switch (kind) {
    case kZFileHandlerSectorRead: return sizeof(SectorReadHandler);
    case kZFileHandlerReadWrite: return sizeof(KavexReadWriteHandler);
    case kZFileHandlerSectorReadWrite: return sizeof(SectorReadWriteHandler);
    case kZFileHandlerInPlace: return sizeof(KavexInPlaceReadWriteHandler);
    case kZFileHandlerSectorInPlace: return sizeof(SectorInPlaceReadWriteHandler);
    default: return sizeof(KavexReadHandler);
  }
}

bool IsWriterKind(ZFileHandlerKind kind) { return kind >= kZFileHandlerReadWrite; }

constexpr size_t AlignUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }
constexpr size_t kLayoutOffset = AlignUp(sizeof(IOUnit));
constexpr size_t kNameOffset = kLayoutOffset + AlignUp(sizeof(ZFileArchiveFileLayout));

enum PolicyKind : uint8_t { kPolicyPlain = 0, kPolicyRepairOnDemand, kPolicyStandalone };

constexpr char kOpenMethod[] = "System_Kavex::kavex_open";
constexpr char kReadMethod[] = "System_Kavex::kavex_read";

// The purge's delete and reopen: the archive API's own calls unless a test
// replaces them.
bool DeleteForPurge(HZArchive archive, const char* name) { return ZFileDeleteFile(archive, name, 0) == 1; }

bool ReopenAfterPurge(HZArchive owner, const char* name, const uint8_t md5[ZFILE_MD5_SIZE], HZFile** out) {
  return ZFileOpenFileEx(owner, name, md5, ZFILE_LOOKUP_AFTER_ARCHIVE, out, nullptr, -1) != 0;
}

constexpr ZFileRepairHooks kDefaultRepairHooks = {DeleteForPurge, ReopenAfterPurge};
ZFileRepairHooks g_repairHooks = kDefaultRepairHooks;

bool IsSectored(uint32_t fileFlags, uint32_t openFlags) {
  return (fileFlags & ZFILE_FLAG_COMPRESS_MASK) != 0 && (openFlags & kZFileOpenRaw) == 0;
}

uint8_t* BlockOf(IOUnit* unit) { return reinterpret_cast<uint8_t*>(unit); }

bool HandlerIsInline(IOUnit* unit, const ZFileArchiveFileLayout* layout) {
  return layout && reinterpret_cast<uint8_t*>(unit->handler) == BlockOf(unit) + layout->handlerOffset;
}

bool PolicyIsInline(IOUnit* unit, const ZFileArchiveFileLayout* layout) {
  return layout && reinterpret_cast<uint8_t*>(unit->errorPolicy) == BlockOf(unit) + layout->policyOffset;
}

// Drops the unit's archive references; false when a teardown they caused failed.
bool ReleaseArchives(IOUnit* unit) {
  ZFileArchive* archive = unit->archive;
  ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  ZFileArchive* ownerArchive = layout ? layout->ownerArchive : nullptr;
  if (layout) layout->ownerArchive = nullptr;
  unit->archive = nullptr;
  unit->owner = HZArchive();
  bool ok = true;
  // The owner archive was resolved with a reference at Open; keeping its
  // pointer lets Close drop it even after its handle was closed.
  if (ownerArchive) ok = ownerArchive->Release();
  if (archive) ok = archive->Release() && ok;
  return ok;
}

// ---- Layer operations --------------------------------------------------------

// Makes the unit's handler of the layout's kind in its area.
void MakeHandler(IOUnit* unit, ZFileArchiveFileLayout* layout, uint8_t* handlerArea) {
  switch (layout->handlerKind) {
    case kZFileHandlerSectorRead: {
      uint32_t* table =
          layout->tableBytes ? reinterpret_cast<uint32_t*>(BlockOf(unit) + layout->tableOffset) : nullptr;
      unit->handler = new (handlerArea) SectorReadHandler(unit, table, table == nullptr);
      break;
    }
    case kZFileHandlerReadWrite:
      unit->handler = new (handlerArea) KavexReadWriteHandler(unit, layout->reservation);
      break;
    case kZFileHandlerSectorReadWrite:
      unit->handler = new (handlerArea) SectorReadWriteHandler(unit, layout->reservation);
      break;
    case kZFileHandlerInPlace:
      unit->handler = new (handlerArea) KavexInPlaceReadWriteHandler(unit);
      break;
    case kZFileHandlerSectorInPlace:
      unit->handler = new (handlerArea) SectorInPlaceReadWriteHandler(unit);
      break;
    default:
      unit->handler = new (handlerArea) KavexReadHandler(unit);
      break;
  }
}

bool ArchiveFileOpen(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  if (!layout || layout->handlerKind > kZFileHandlerSectorInPlace) return false;
  const uint32_t flags = op->openFlags;
  // The delta layer opens a bound file again without binding: only the
  // handler is made anew (the old one is gone), for the entry as it is now.
  const bool rebind = (flags & kZFileOpenUnbound) && layout->bound;
  ZFileArchive* ownerArchive = nullptr;
  if (!(flags & kZFileOpenUnbound)) {
    if (op->blockEntry) unit->entry = *op->blockEntry;
    unit->blockIndex = op->blockIndex;
    unit->position = 0;
    char* name = reinterpret_cast<char*>(BlockOf(unit) + layout->nameOffset);
    const char* given = op->name ? op->name : "";
    std::memcpy(name, given, std::min<size_t>(std::strlen(given), layout->nameBytes - 1));
    name[layout->nameBytes - 1] = '\0';
    unit->name = name;
    if (unit->archive && !unit->owner.IsNull() && unit->owner != unit->archive->handle) {
      ownerArchive = GetArchivePtr(unit->owner, true);
      if (!ownerArchive) return false;
    }
    if (unit->archive) unit->archive->AddRef();
    layout->bound = 1;
  }

  uint8_t* handlerArea = BlockOf(unit) + layout->handlerOffset;
  // The owner's reference is dropped at Close; a handler whose making runs
  // out of memory leaves no reference behind.
  if (!rebind) layout->ownerArchive = ownerArchive;
  try {
    MakeHandler(unit, layout, handlerArea);
  } catch (const std::bad_alloc&) {
    unit->handler = nullptr;
    if (!(flags & kZFileOpenUnbound)) (void)ReleaseArchives(unit);
    throw;
  }
  layout->reservation = 0;  // the writer holds it now
  if (rebind) return true;  // the file keeps its policy and its references

  uint8_t* policyArea = BlockOf(unit) + layout->policyOffset;
  const ZFileArchiveObject* archive = unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
  if (flags & kZFileOpenStandalone)
    unit->errorPolicy = new (policyArea) KvxStandaloneRepairErrorHandler();
  else if (archive && archive->header.md5ChunkSize > 0 && !ZFileGlobals::Get()->noRepair)
    unit->errorPolicy = new (policyArea) KvxRepairOnDemandErrorHandler();
  else
    unit->errorPolicy = new (policyArea) KvxErrorHandler();
  if (flags & kZFileOpenUnbound) {
    // No archive reference was taken: the stream keeps only its handler's
    // source, and Close has nothing to drop.
    unit->archive = nullptr;
    unit->owner = HZArchive();
  }
  return true;
}

bool ArchiveFileClose(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  bool ok = unit->handler ? unit->handler->Finalize() : true;
  // The chunk MD5s go behind the data now, while a failure can still fail the close.
  if (unit->handler && !ZFileFinishMD5Unit(unit->handler->GetSource())) ok = false;
  ZFileDestroyIOHandler(unit);
  if (unit->errorPolicy) {
    if (PolicyIsInline(unit, layout))
      unit->errorPolicy->~KvxErrorHandler();
    else
      delete unit->errorPolicy;
    unit->errorPolicy = nullptr;
  }
  if (!ReleaseArchives(unit)) ok = false;
  return ok;
}

bool ArchiveFileRead(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  // A raw open serves the stored bytes, so they bound its range.
  const bool raw = layout && (layout->openFlags & kZFileOpenRaw) != 0;
  const uint64_t limit = raw ? unit->entry.storedSize : unit->entry.fileSize;
  if (op->offset < 0 || static_cast<uint64_t>(op->offset) > limit) {
    ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER, "%s - offset:%lld out of range (0, %llu)", kReadMethod,
                           static_cast<long long>(op->offset), static_cast<unsigned long long>(limit));
    return false;
  }
  if (!unit->handler || !unit->readEntry) return false;
  unit->position = op->offset;
  uint32_t count = unit->handler->ClampAmount(op->count, unit, unit->position);
  if (count == 0) {
    op->count = 0;
    return true;
  }
  if (unit->readEntry(unit->handler, op->buffer, unit->position, &count)) {
    unit->position += count;
    op->count = count;
    return true;
  }
  if (!unit->errorPolicy || !unit->errorPolicy->HandleReadKVXFileError(unit, op->buffer, unit->position, count))
    ZFileReportThreadError(ZFILE_ERROR_INVALID_PARAMETER, "%s - fail to repair offset %lld amount %d", kReadMethod,
                           static_cast<long long>(unit->position), static_cast<int>(count));
  return false;
}

bool ArchiveFileWrite(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  if (unit->handler && unit->writeEntry && unit->writeEntry(unit->handler, op->buffer, unit->position, op->count)) {
    unit->position += op->count;
    return true;
  }
  if (unit->errorPolicy) (void)unit->errorPolicy->HandleWriteFileError(unit, op->buffer, unit->position);
  return false;
}

bool ArchiveFileFlush(const KvxstackLayer*, KvxstackOp* op) {
  IOHandler* handler = op->unit->handler;
  return !handler || (handler->Finalize() && ZFileFinishMD5Unit(handler->GetSource()));
}

bool ArchiveFileGetSize(const KvxstackLayer*, KvxstackOp* op) {
  op->offset = static_cast<int64_t>(op->unit->entry.fileSize);
  return true;
}

bool ArchiveFileSetSize(const KvxstackLayer*, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  if (op->offset < 0) return false;
  const uint64_t old = unit->entry.fileSize;
  unit->entry.fileSize = static_cast<uint64_t>(op->offset);
  if (unit->entry.fileSize > old && unit->handler) return unit->handler->PrepareSectorTable();
  return true;
}

bool ArchiveFileSpan(const KvxstackLayer*, KvxstackOp* op) {
  IOHandler* handler = op->unit->handler;
  return handler && handler->GetPhysicalAddressSpan(&op->offset, &op->count, op->fetch != 0);
}

const KvxstackLayerTable kArchiveFileLayer = {
    kKvxstackArchiveFile,
    {ArchiveFileOpen, ArchiveFileClose, ArchiveFileRead, ArchiveFileWrite, ArchiveFileFlush, ArchiveFileGetSize,
     ArchiveFileSetSize, nullptr, nullptr, nullptr, ArchiveFileSpan},
};

void RegisterArchiveFileLayer() {
  if (!System_Kavex::IOStackManager::GetLayerTable(kKvxstackLayerArchiveFile))
    System_Kavex::IOStackManager::SetLayerTable(kKvxstackLayerArchiveFile, &kArchiveFileLayer);
}

bool ArchiveKeepsChecksums(ZFileArchive* archive) {
  const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
  const uint32_t flags = hooks.getChecksumFlags ? hooks.getChecksumFlags(archive) : ZFILE_CHECKSUM_DEFAULT;
  return (flags & ZFILE_CHECKSUM_DEFAULT) != 0;
}

// Lets a writer whose opener fails after Open end without completing its
// file and without giving back the reservation, which stays the caller's.
void AbandonWriter(IOUnit* unit) {
  ZFileArchiveFileLayout* layout = ZFileArchiveFileLayoutOf(unit);
  if (!layout || !unit->handler) return;
  switch (layout->handlerKind) {
    case kZFileHandlerSectorReadWrite:
      static_cast<SectorReadWriteHandler*>(unit->handler)->Abandon();
      break;
    case kZFileHandlerReadWrite:
      static_cast<KavexReadWriteHandler*>(unit->handler)->Abandon();
      break;
    default:
      break;
  }
}

// Sends Close to a unit whose Open succeeded and frees it.
void CloseUnit(IOUnit* unit) {
  unit->AddRef();
  (void)unit->Release();  // a reader that failed to open has nothing pending
}

}  // namespace

const KvxstackLayerTable& ZFileArchiveFileLayerTable() { return kArchiveFileLayer; }

ZFileHandlerKind ZFileChooseHandler(uint32_t fileFlags, uint32_t openFlags, bool archiveWritable) {
  const bool sectored = IsSectored(fileFlags, openFlags);
  if (openFlags & kZFileOpenInPlace) return sectored ? kZFileHandlerSectorInPlace : kZFileHandlerInPlace;
  if ((openFlags & kZFileOpenWrite) && archiveWritable)
    return sectored ? kZFileHandlerSectorReadWrite : kZFileHandlerReadWrite;
  return sectored ? kZFileHandlerSectorRead : kZFileHandlerRead;
}

ZFileArchiveFileLayout* ZFileArchiveFileLayoutOf(IOUnit* unit) {
  // Only stacks with the archive-file layer have units of the combined block.
  if (!unit || !unit->layers || !(unit->layers->flags & kKvxstackArchiveFile)) return nullptr;
  ZFileArchiveFileLayout* layout = reinterpret_cast<ZFileArchiveFileLayout*>(BlockOf(unit) + kLayoutOffset);
  return layout->magic == kZFileArchiveFileMagic ? layout : nullptr;
}

IOUnit* ZFileAllocateArchiveFileUnit(const char* name, const ZFileBlockRecord& entry, uint32_t openFlags,
                                     ZFileArchive* archive) {
  ZFileArchiveObject* object = archive ? ZFileArchiveObjectOf(archive) : nullptr;
  const char* shown = name ? name : "";
  const ZFileHandlerKind kind = ZFileChooseHandler(entry.flags, openFlags, object && object->IsWritable());
  if (IsWriterKind(kind) && ((entry.flags & ZFILE_FLAG_ENCRYPT_MASK) ||
                              (entry.flags & (ZFILE_FLAG_COMPRESS | ZFILE_FLAG_IMPLODE)) == ZFILE_FLAG_IMPLODE)) {
    // The writers make neither enciphered nor implode-only sectors: what
    // they stored would not read back.
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - cannot write an enciphered or imploded file: %s",
                           kOpenMethod, shown);
    return nullptr;
  }
  if (IsWriterKind(kind) && entry.fileSize >= ZFILE_SECTORED_SIZE_LIMIT) {
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - file of %llu bytes is too large to write: %s",
                           kOpenMethod, static_cast<unsigned long long>(entry.fileSize), shown);
    return nullptr;
  }
  size_t tableBytes = 0;
  // A delta file's sectors decode to its patch data, whose size only its
  // header tells: the reader's table is made when the header has been read.
  const bool delta =
      (entry.flags & ZFILE_FLAG_PATCH_MASK) != 0 && !(openFlags & kZFileOpenRaw) && !IsWriterKind(kind);
  if (delta && (entry.storedSize < ZFILE_DELTA_HEADER_SIZE || entry.fileSize >= ZFILE_SECTORED_SIZE_LIMIT)) {
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - delta file of %llu stored bytes cannot be read: %s",
                           kOpenMethod, static_cast<unsigned long long>(entry.storedSize), shown);
    return nullptr;
  }
  if (kind == kZFileHandlerSectorRead && !delta) {
    if (entry.fileSize >= ZFILE_SECTORED_SIZE_LIMIT) {
      ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - sectored file of %llu bytes is too large: %s",
                             kOpenMethod, static_cast<unsigned long long>(entry.fileSize), shown);
      return nullptr;
    }
    if (!(entry.flags & ZFILE_FLAG_SINGLE_UNIT)) {
      // Bound the table by the stored bytes before anything is allocated: a
      // damaged file size must not ask for a huge table.
      const uint32_t sectorSize = object && object->sectorSize ? object->sectorSize : ZFILE_DEFAULT_SECTOR_SIZE;
      const uint64_t n = ZFileSectorCount(entry.fileSize, sectorSize);
      if (n > 0 && (n + 1) * 4 > entry.storedSize) {
        ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID,
                               "%s - sector table of %llu sectors does not fit %llu stored bytes: %s", kOpenMethod,
                               static_cast<unsigned long long>(n), static_cast<unsigned long long>(entry.storedSize),
                               shown);
        return nullptr;
      }
      tableBytes = static_cast<size_t>((n + 2) * 4);
      if ((openFlags & kZFileOpenNoInlineTable) && tableBytes > 12) tableBytes = 0;
    }
  } else if (kind != kZFileHandlerSectorRead && (entry.flags & ZFILE_FLAG_ENCRYPT_MASK) &&
             !(openFlags & kZFileOpenRaw)) {
    // Without sectors the cipher's key steps are not defined: refuse rather
    // than hand out cipher text as the file's contents.
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - enciphered file stored whole cannot be read: %s",
                           kOpenMethod, shown);
    return nullptr;
  }

  const bool unbound = (openFlags & kZFileOpenUnbound) != 0;
  const size_t nameBytes = unbound ? 0 : std::strlen(shown) + 1;
  const size_t tableOffset = AlignUp(kNameOffset + nameBytes);
  const size_t handlerOffset = AlignUp(tableOffset + tableBytes);
  const size_t handlerBytes = HandlerBytes(kind);
  const size_t policyOffset = AlignUp(handlerOffset + handlerBytes);
  const size_t policyBytes = std::max({sizeof(KvxErrorHandler), sizeof(KvxRepairOnDemandErrorHandler),
                                       sizeof(KvxStandaloneRepairErrorHandler)});
  const size_t total = policyOffset + policyBytes;
  if (nameBytes > 0xFFFFu || total > 0xFFFFFFFFu) return nullptr;
  IOUnit* unit = ZFileAllocateIOUnit(total);
  if (!unit) return nullptr;
  ZFileArchiveFileLayout* layout = new (BlockOf(unit) + kLayoutOffset) ZFileArchiveFileLayout();
  layout->magic = kZFileArchiveFileMagic;
  layout->openFlags = openFlags;
  layout->nameOffset = static_cast<uint32_t>(kNameOffset);
  layout->nameBytes = static_cast<uint32_t>(nameBytes);
  layout->tableOffset = static_cast<uint32_t>(tableOffset);
  layout->tableBytes = static_cast<uint32_t>(tableBytes);
  layout->handlerOffset = static_cast<uint32_t>(handlerOffset);
  layout->handlerBytes = static_cast<uint32_t>(handlerBytes);
  layout->policyOffset = static_cast<uint32_t>(policyOffset);
  layout->policyBytes = static_cast<uint32_t>(policyBytes);
  layout->totalBytes = static_cast<uint32_t>(total);
  layout->handlerKind = kind;
  unit->entry = entry;
  return unit;
}

bool ZFileOpenFileExStack(const char* name, ZFileArchive* archive, HZArchive owner, const ZFileBlockRecord* entry,
                          int32_t blockIndex, uint32_t openFlags, HZFile** out) {
  if (!out) return false;
  *out = nullptr;
  if (!archive) return false;
  const ZFileBlockRecord record = entry ? *entry : ZFileBlockRecord();
  // A raw open serves a delta file's stored bytes, header and all.
  const bool patch = (record.flags & ZFILE_FLAG_PATCH_MASK) != 0 && !(openFlags & kZFileOpenRaw);
  if (patch) ZFileRegisterDeltaLayers();
  uint32_t mask = kKvxstackArchiveFile;
  if (openFlags & kZFileOpenLock) mask |= kKvxstackLock;
  if (patch) mask |= kKvxstackPatchSource;
  if (openFlags & kZFileOpenInPlace) {
    // A rewrite changes the archive: it must be ready for its write-back.
    const ZFileArchiveIOHooks& hooks = ZFileGetArchiveIOHooks();
    if (!hooks.beginModification || !hooks.beginModification(archive)) {
      ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - archive cannot be changed: %s", kOpenMethod,
                             name ? name : "");
      return false;
    }
    if (ArchiveKeepsChecksums(archive)) mask |= kKvxstackChecksum;
  }

  RegisterArchiveFileLayer();
  IOUnit* unit = ZFileAllocateArchiveFileUnit(name, record, openFlags, archive);
  if (!unit) return false;
  unit->archive = archive;
  unit->owner = owner;
  KvxstackOp open{};
  open.name = name;
  open.openFlags = openFlags;
  open.blockEntry = entry;
  open.blockIndex = blockIndex;
  if (!ZFileOpenIOUnitOnStack(unit, mask, &open)) return false;

  const uint32_t chunkSize = ZFileArchiveObjectOf(archive)->header.md5ChunkSize;
  // A delta file read raw at once has left the patch-source layer already.
  if (patch && ZFileDeltaReadsRaw(unit) && !System_Kavex::ReadAndInitializeMetadata(unit)) {
    CloseUnit(unit);
    return false;
  }
  if (!(record.flags & ZFILE_FLAG_PATCH_MASK) && chunkSize > 0 && !ZFileAttachMD5Unit(unit, chunkSize, openFlags)) {
    CloseUnit(unit);
    return false;
  }
  HZFile* file = ZFileWrapIOUnit(unit);
  if (!file) {
    CloseUnit(unit);
    return false;
  }
  *out = file;
  return true;
}

bool ZFileCreateFileStack(const char* name, ZFileArchive* archive, uint32_t openFlags, const ZFileBlockRecord* entry,
                          int32_t blockIndex, uint64_t reservation, HZFile** out) {
  if (!out) return false;
  *out = nullptr;
  if (!archive || !entry) return false;
  const uint32_t chunkSize = ZFileArchiveObjectOf(archive)->header.md5ChunkSize;
  const bool delta = (entry->flags & ZFILE_FLAG_PATCH_MASK) == ZFILE_FLAG_PATCH;
  // The chunk MD5s of a delta file would have to cover its header, which
  // is written in front of the data after it: not made.
  if ((entry->flags & ZFILE_FLAG_PATCH_MASK) && (!delta || chunkSize > 0 || (openFlags & kZFileOpenRaw))) {
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - this kind of patch file cannot be written here: %s",
                           kOpenMethod, name ? name : "");
    return false;
  }
  const uint32_t flags = openFlags | kZFileOpenWrite;
  uint32_t mask = kKvxstackArchiveFile;
  if (!(flags & kZFileOpenRaw) && ArchiveKeepsChecksums(archive)) mask |= kKvxstackChecksum;
  if (flags & kZFileOpenLock) mask |= kKvxstackLock;
  if (delta) {
    ZFileRegisterDeltaLayers();
    mask |= kKvxstackDelta;
  }

  RegisterArchiveFileLayer();
  IOUnit* unit = ZFileAllocateArchiveFileUnit(name, *entry, flags, archive);
  if (!unit) return false;
  unit->archive = archive;
  KvxstackOp open{};
  open.name = name;
  open.openFlags = flags;
  open.blockEntry = entry;
  open.blockIndex = blockIndex;
  // The layout is found through the stack, which the open sets: keep the
  // reservation where the layer's Open finds it.
  reinterpret_cast<ZFileArchiveFileLayout*>(BlockOf(unit) + kLayoutOffset)->reservation = reservation;
  if (!ZFileOpenIOUnitOnStack(unit, mask, &open)) return false;

  HZFile* file = nullptr;
  bool made = false;
  try {
    made = (chunkSize == 0 || (entry->storedSize == 0 && entry->fileSize == 0) ||
            ZFileAttachMD5Unit(unit, chunkSize, flags)) &&
           (file = ZFileWrapIOUnit(unit)) != nullptr;
  } catch (const std::bad_alloc&) {
    AbandonWriter(unit);
    CloseUnit(unit);
    throw;
  }
  if (made) {
    *out = file;
    return true;
  }
  AbandonWriter(unit);
  CloseUnit(unit);
  return false;
}

bool ZFileOpenCompressorStack(ZFileArchive* archive, const ZFileBlockRecord* entry, uint32_t openFlags,
                              HZFile** out) {
  if (!out) return false;
  *out = nullptr;
  if (!archive || !entry) return false;
  if (entry->flags & ZFILE_FLAG_PATCH_MASK) {
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - writing patch files is not supported yet", kOpenMethod);
    return false;
  }
  const uint32_t flags = openFlags | kZFileOpenWrite;
  uint32_t mask = kKvxstackArchiveFile;
  if (ArchiveKeepsChecksums(archive)) mask |= kKvxstackChecksum;
  if (flags & kZFileOpenLock) mask |= kKvxstackLock;
  RegisterArchiveFileLayer();
  IOUnit* unit = ZFileAllocateArchiveFileUnit("", *entry, flags, archive);
  if (!unit) return false;
  unit->archive = archive;
  KvxstackOp open{};
  open.name = "";
  open.openFlags = flags;
  open.blockEntry = entry;
  open.blockIndex = -1;
  if (!ZFileOpenIOUnitOnStack(unit, mask, &open)) return false;
  // The stream is not part of the archive: its stored bytes go to memory
  // of its own, never into the archive's storage.
  HZFile* memory = nullptr;
  bool ok = ZFileOpenMemoryIOUnit(nullptr, &memory) && unit->handler && unit->handler->SetSource(memory, 0);
  (void)HZFile::Release(memory);
  HZFile* file = nullptr;
  if (ok) {
    ZFileClearArchiveOfIOUnit(unit);
    file = ZFileWrapIOUnit(unit);
  }
  if (!file) {
    AbandonWriter(unit);
    CloseUnit(unit);
    return false;
  }
  *out = file;
  return true;
}

void ZFileClearArchiveOfIOUnit(IOUnit* unit) {
  // A teardown that this causes reports its own failure.
  if (unit) (void)ReleaseArchives(unit);
}

void ZFileDestroyIOHandler(IOUnit* unit) {
  if (!unit || !unit->handler) return;
  if (HandlerIsInline(unit, ZFileArchiveFileLayoutOf(unit)))
    unit->handler->~IOHandler();
  else
    delete unit->handler;
  unit->handler = nullptr;
}

void ZFileSetRepairHooks(const ZFileRepairHooks* hooks) { g_repairHooks = hooks ? *hooks : kDefaultRepairHooks; }

// ---- Repair hook ---------------------------------------------------------------

bool HZFile::TryRepair(HZFile* file) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || ZFileGlobals::Get()->noRepair) return false;
  if (!unit->repairAllowed) {
    if (unit->archive)
      ZFileRepairLog("Repair of %s # %s: failed due to incomplete patch chain.\n", unit->archive->GetName(),
                     GetName(file));
    else
      ZFileRepairLog("Repair of %s: failed due to incomplete patch chain.\n", GetName(file));
    return false;
  }
  if (!RepairRange(file) && !PurgeFromCache(file)) return false;
  file->unit->repairAttempted = 1;
  return true;
}

bool HZFile::RepairRange(HZFile* file) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit || !GetArchiveFileHandle(file)) return false;
  ZFileArchiveRef archive(GetOwnerHandle(file));
  ZFileArchiveObject* object = archive ? ZFileArchiveObjectOf(archive.Get())
                               : unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
  // Only a streamed storage has somewhere to fetch the bytes from again.
  if (!object || !object->storage || !ZFileStorageIsStreamed(object->storage)) return false;
  // The stored bytes and, in archives that keep them, their chunk MD5s: a
  // streamed storage fetches them again at the next read.
  const uint64_t stored = unit->entry.storedSize;
  const uint64_t chunk = object->header.md5ChunkSize;
  const uint64_t length = stored + (chunk > 0 && stored > 0 ? 16 * ((stored - 1) / chunk + 1) : 0);
  int64_t at = 0;
  const bool ok = ZFileStoragePosition(object, unit->entry.position, &at) &&
                  ZFileMarkStorageRemote(object->storage, at, length);
  ZFileRepairLog("Repair of %s: %s, %lld, %lld\n", GetName(file), ok ? "success" : "failed",
                 static_cast<long long>(unit->entry.position), static_cast<long long>(stored));
  return ok;
}

bool HZFile::PurgeFromCache(HZFile* file) {
  IOUnit* unit = file ? file->unit : nullptr;
  if (!unit) return false;
  ZFileArchiveRef archive(GetOwnerHandle(file));
  // Only caches lose entries: a writable target keeps its files, which may
  // exist nowhere else.
  if (!archive || !ZFileArchiveObjectOf(archive.Get())->IsCache()) return false;
  char name[kZFilePathSize];
  std::strncpy(name, GetName(file), sizeof name - 1);
  name[sizeof name - 1] = '\0';
  uint8_t md5[ZFILE_MD5_SIZE];
  std::memcpy(md5, unit->entry.md5, sizeof md5);
  const bool deleted = g_repairHooks.deleteFile && g_repairHooks.deleteFile(archive->handle, name);
  ZFileRepairLog("Cache Purge of %s: %s\n", name, deleted ? "success" : "failed");
  if (!deleted || !g_repairHooks.reopenFile) return false;
  HZFile* fresh = nullptr;
  if (!g_repairHooks.reopenFile(archive->handle, name, md5, &fresh) || !fresh || !fresh->unit) {
    if (fresh) (void)Release(fresh);
    return false;
  }
  IOUnit* old = file->unit;
  file->unit = fresh->unit;
  fresh->unit = old;
  (void)Release(fresh);  // closes the old reader, which has nothing pending
  return true;
}
