// The bytes that the files of the queued graphs hold in memory: each write
// job's target record counts its file's buffer from the graph's building
// until the job lets go of it, so that the repack can bound them as well as
// the number of jobs (Engine/InstallJobGraphs.h).
#pragma once

#include <cstdint>

#include "Engine/InstallerJobs.h"

/// Bytes the files of the queued graphs hold in memory at most, before the
/// repack waits for the pipeline.
constexpr uint64_t kMaxBytesInFlight = 256ull * 1024 * 1024;

/// The bytes of the files queued in the block pipeline and not yet written.
uint64_t GetBytesInFlight();

/// Waits until a file leaves the bytes in flight, or for the time-out, while
/// they are above `bound`; true at once when they are not, else whether a
/// file left.
bool WaitForBytesInFlight(uint64_t bound, uint32_t milliseconds);

/// The write job's target record that also counts its file's bytes in
/// flight: they leave the count when the write job lets go of it, written,
/// failed or cancelled.
class CountedTargetData : public RepackTargetData {
 public:
  CountedTargetData(RepackTarget* target, uint64_t bytes);
  ~CountedTargetData() override;

 private:
  uint64_t bytes_;
};
