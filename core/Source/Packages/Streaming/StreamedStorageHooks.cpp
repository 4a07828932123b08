// The streaming storage's answers to the archive library: whether an
// archive's storage is streamed, marking its ranges remote for a repair,
// whether a range of a disk file is present (fetching it on request), and
// whether a range of an open file reads from local bytes alone.
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Storage/FileStackStreaming.h"
#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/Streaming/Residency.h"

namespace {

using Tessaril::Storage::StorageUnit;

// A prefetch fetches one window per step: a bound on the steps of one
// range, so that a unit that keeps answering "more" cannot hold the reader.
constexpr int kMaxFetchSteps = 1 << 20;

StorageUnit* StreamedUnit(Tessaril::File::FileHandle* file) {
  StorageUnit* unit = Tessaril::Streaming::FileStack_Streaming::UnitOf(file);
  return unit && unit->GetLocalFile() ? unit : nullptr;
}

bool IsStreamed(HZFile* storage) { return StreamedUnit(HZFile::GetArchiveFileHandle(storage)) != nullptr; }

bool MarkRemote(HZFile* storage, int64_t offset, uint64_t length) {
  StorageUnit* unit = StreamedUnit(HZFile::GetArchiveFileHandle(storage));
  if (!unit || length > uint64_t(INT64_MAX)) return false;
  // Storage positions are relative to the base offset; the unit's are the disk file's.
  if (ZFileHasBaseOffsetLayer(storage)) offset += storage->unit->baseOffset;
  return unit->MarkRemote(offset, int64_t(length));
}

bool IsRangeLocal(Tessaril::File::FileHandle* file, int64_t offset, uint64_t length, bool fetch) {
  StorageUnit* unit = StreamedUnit(file);
  if (!unit || length == 0) return true;
  if (offset < 0 || length > uint64_t(INT64_MAX)) return false;
  if (!fetch) return Tessaril::Streaming::IsUnitRangeResident(unit, offset, int64_t(length));
  Tessaril::Storage::StorageUnitRef hold(unit);
  for (int step = 0; step < kMaxFetchSteps; ++step) {
    const int answer = unit->ProcessRequest(offset, int64_t(length));
    if (answer != 1) return answer == 0;
  }
  return false;
}

bool IsFileRangeLocal(HZFile* file, int64_t offset, uint64_t length) {
  if (offset < 0 || length > uint64_t(INT64_MAX)) return false;
  return Tessaril::Streaming::IsLogicalRangeLocal(file, offset, int64_t(length));
}

constexpr ZFileStreamedStorageHooks kHooks = {IsStreamed, MarkRemote, IsRangeLocal, IsFileRangeLocal};

}  // namespace

const ZFileStreamedStorageHooks& ZFileStreamingStorageHooks() { return kHooks; }
