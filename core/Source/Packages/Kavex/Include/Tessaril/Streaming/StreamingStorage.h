// The streaming storage put together: the manifest answers the streaming
// file layer and the storage units (as their catalog), the transport reads
// the units' missing ranges from the manifest's servers, and a storage unit
// serves the queue's requests.
//
// Nothing installs this in the shipped installer; the tests and the
// benchmark install it over a manifest they load themselves.
#pragma once

#include <cstdint>

#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/Streaming/Queue.h"

namespace Tessaril {
namespace Streaming {

/// Makes the global manifest the streaming catalog and the transport the
/// units' remote reader; Uninstall undoes both.
void InstallStreamingStorage();
void UninstallStreamingStorage();

/// The units' remote reader: the file's transport, a server picked for it
/// (the manifest's server list ranks its mirrors), the server's retry limit.
/// A server whose transfer failed is deactivated (when it may be).
[[nodiscard]] bool ReadRemoteRange(int32_t fileId, int64_t fileSize, void* buffer, int64_t offset, uint32_t length);

/// A storage unit seen as the queue's storage record. Counted; the last
/// Release deletes it (the unit keeps its own count).
class UnitStorageRecord : public IStorageRecord {
 public:
  explicit UnitStorageRecord(Storage::StorageUnit* unit);
  void AddRef() override;
  void Release() override;
  bool IsRangeResident(int64_t offset, int64_t length) override;
  int32_t ProcessRequest(int64_t offset, int64_t length) override;
  int64_t CountResidentBytes(int64_t offset, int64_t length) override;
  bool RequestRange(int64_t offset, int64_t length, int32_t priority, int32_t flags) override;

 private:
  ~UnitStorageRecord() override = default;
  Storage::StorageUnitRef unit_;
  volatile int32_t references_ = 1;
};

}  // namespace Streaming
}  // namespace Tessaril
