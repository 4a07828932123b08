// File mappings: the refusals every platform shares and the record; the
// system's calls are in the platform bodies (FileMappingInternal.h).
#include "Tessaril/FileMapping.h"

#include <new>

#include "File/FileMappingInternal.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace File {
namespace {

// The calls through which a layer would see a mapped file's bytes read.
constexpr int32_t kReadSlots[] = {kSlotOpen, kSlotClose, kSlotRead, kSlotReadAt, kSlotGetFileInfo, kSlotReopen};

bool SeesReads(const FileStackLayer* layer) {
  for (int32_t slot : kReadSlots) {
    if (layer->operations[slot]) return true;
  }
  return false;
}

bool Refuse(int32_t code, const char* message) {
  SetLastErrorCode(code);
  ReportError(code, message, kFacilityFile);
  return false;
}

}  // namespace

bool CanMapFiles() {
  const FileStackOps* system = GetSystemLayerOps();
  if (!system) return false;
  FileStack stack = FileStack::BorrowDefault();
  // The holder keeps the top alive and every layer its lower one.
  for (const FileStackLayer* layer = stack.GetTop(); layer; layer = layer->lower) {
    if (layer->kind == system) return true;
    if (SeesReads(layer)) return false;
  }
  return false;
}

bool MapFile(FileHandle* handle, uint64_t offset, uint64_t size, uint32_t advice, FileMapping** mapping) {
  if (!mapping) return Refuse(kErrorInvalid, "MapFile - no record");
  *mapping = nullptr;
  if (!handle || handle->osHandle == kInvalidOsHandle || size == 0 || offset > UINT64_MAX - size)
    return Refuse(kErrorInvalid, "MapFile - no open file or an empty range");
  if (!CanMapFiles()) return Refuse(kErrorUnsupported, "MapFile - a file layer must see the reads");
  uint64_t id[2] = {};
  uint64_t fileSize = 0;
  if (!GetFileIdentity(handle, id, &fileSize)) return false;
  if (offset + size > fileSize) return Refuse(kErrorInvalid, "MapFile - the range ends beyond the file");
  FileMapping* made = new (std::nothrow) FileMapping();
  if (!made) return Refuse(kErrorUnsupported, "MapFile - out of memory");
  made->offset = offset;
  made->size = size;
  made->osMapping = kInvalidOsHandle;
  made->fileId[0] = id[0];
  made->fileId[1] = id[1];
  made->handleSerial = handle->serial;
  if (!MapFileRegion(handle, advice, made)) {
    delete made;
    return false;
  }
  *mapping = made;
  return true;
}

void UnmapFile(FileMapping* mapping) {
  if (!mapping) return;
  UnmapFileRegion(mapping);
  delete mapping;
}

void AdviseMapping(FileMapping* mapping, uint64_t offset, uint64_t size, uint32_t advice) {
  if (!mapping || offset >= mapping->size || advice == 0) return;
  if (size > mapping->size - offset) size = mapping->size - offset;
  if (size) AdviseFileRegion(mapping, mapping->bytes + offset, size, advice);
}

bool IsMappingOf(const FileMapping* mapping, FileHandle* handle) {
  if (!mapping || !handle || handle->osHandle == kInvalidOsHandle) return false;
  // The handle the mapping was made through holds that file still: only its
  // size may have changed. Asked for every view of a mapped archive, where
  // the identity's volume query would be a round trip to Wine's mount manager.
  if (handle->serial == mapping->handleSerial) return MappedRangeStands(handle, mapping);
  uint64_t id[2] = {};
  uint64_t fileSize = 0;
  return GetFileIdentity(handle, id, &fileSize) && id[0] == mapping->fileId[0] && id[1] == mapping->fileId[1] &&
         fileSize >= mapping->offset + mapping->size;
}

}  // namespace File
}  // namespace Tessaril
