// A storage unit as the queue's storage record (see
// Tessaril/Streaming/StreamingStorage.h). Apart from the rest of the storage
// glue, so that the residency questions that make such records do not bring
// the transport with them into programs that have no HTTP client.
#include "Tessaril/Streaming/StreamingStorage.h"

namespace Tessaril {
namespace Streaming {

UnitStorageRecord::UnitStorageRecord(Storage::StorageUnit* unit) : unit_(unit) {}

void UnitStorageRecord::AddRef() { Lock::AtomicIncrement(&references_); }

void UnitStorageRecord::Release() {
  if (Lock::AtomicDecrement(&references_) == 0) delete this;
}

bool UnitStorageRecord::IsRangeResident(int64_t offset, int64_t length) {
  return unit_ && unit_->IsRangeResident(offset, length);
}

int32_t UnitStorageRecord::ProcessRequest(int64_t offset, int64_t length) {
  return unit_ ? unit_->ProcessRequest(offset, length) : 2;
}

int64_t UnitStorageRecord::CountResidentBytes(int64_t offset, int64_t length) {
  return unit_ ? unit_->CountResidentBytes(offset, length) : 0;
}

bool UnitStorageRecord::RequestRange(int64_t offset, int64_t length, int32_t, int32_t) {
  return unit_ && unit_->MarkRemote(offset, length);
}

}  // namespace Streaming
}  // namespace Tessaril
