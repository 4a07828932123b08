// The plain stream openers: memory buffers, new disk files and existing
// paths. Each picks its mask and Open request and runs the common frame
// (ZFileOpenIOUnitOnStack, then a box for the unit).
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

// Runs the frame for a fresh plain unit; *file is null on failure.
bool OpenPlain(uint32_t mask, KvxstackOp* open, HZFile** file) {
  *file = nullptr;
  IOUnit* unit = ZFileAllocateIOUnit();
  if (!unit || !ZFileOpenIOUnitOnStack(unit, mask, open)) return false;
  HZFile* box = ZFileWrapIOUnit(unit);
  if (!box) {
    unit->AddRef();
    (void)unit->Release();  // closes what Open made
    return false;
  }
  *file = box;
  return true;
}

}  // namespace

bool ZFileOpenMemoryIOUnit(KvxMemoryBuffer* buffer, HZFile** file) {
  if (!file) return false;
  KvxstackOp open{};
  open.buffer = buffer;
  open.blockIndex = -1;
  return OpenPlain(kKvxstackMemory, &open, file);
}

bool ZFileOpenDiskIOUnit(const char* path, uint32_t flags, HZFile** file) {
  using namespace Tessaril::File;
  if (!file) return false;
  *file = nullptr;
  if (!path) return false;
  const uint32_t access = kOpenRead | kOpenWrite | kOpenShareRead;
  KvxstackOp open{};
  open.name = path;
  open.openFlags = access | ((flags & kZFileDiskReplace) ? uint32_t(kOpenCreateAlways) : uint32_t(kOpenCreateNew));
  open.blockIndex = -1;
  const uint32_t mask = kKvxstackFile | ((flags & kZFileDiskLock) ? uint32_t(kKvxstackLock) : 0u);
  return OpenPlain(mask, &open, file);
}

bool ZFileOpenPathIOUnit(const char* path, uint32_t flags, const char* alternatePath, HZFile** file) {
  using namespace Tessaril::File;
  if (!file) return false;
  *file = nullptr;
  if (!path && !alternatePath) return false;
  uint32_t mask = kKvxstackFile;
  if (flags & kZFilePathLock) mask |= kKvxstackLock;
  if (flags & kZFilePathUnbuffered) mask |= kKvxstackUnbuffered | kKvxstackSeparate;
  if (flags & kZFilePathCache) mask |= kKvxstackCache;
  uint32_t fileFlags = kOpenRead | kOpenShareRead;
  if (flags & kZFilePathShareWrite) fileFlags |= kOpenShareWrite;
  if (!(flags & kZFilePathWrite))
    fileFlags |= kOpenExisting;
  else
    fileFlags |= (flags & kZFilePathExisting) ? uint32_t(kOpenWrite | kOpenExisting) : uint32_t(kOpenWrite | kOpenAppend);
  if (flags & kZFilePathUnbuffered) fileFlags |= kOpenUnbuffered;
  KvxstackOp open{};
  open.name = path;
  open.alternateName = alternatePath;
  open.openFlags = fileFlags;
  open.blockIndex = -1;
  return OpenPlain(mask, &open, file);
}
