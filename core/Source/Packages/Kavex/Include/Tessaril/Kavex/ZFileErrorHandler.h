// Error policies of files inside archives. Every file opened through the
// archive-file layer carries one; the I/O handlers and layers ask it what a
// damaged sector table, checksum block, sector or read means, and it may
// repair the damage (true: the layer goes on) or decline (false).
//
// The plain policy declines everything with a report. The repair-on-demand
// and stand-alone policies are subclasses that keep the plain behaviour until
// their repairs exist (they need streamed storage or a verification pass).
//
// The repair log ("Logs/repair-on-demand.log") is written through a sink that
// tests replace.
//
// Body: core/Source/Packages/Kavex/ZFileErrorHandlers.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct IOUnit;

namespace Tessaril {
namespace Kavex {

/// The plain policy: every Handle* operation declines with code 104 and
/// "'%s' error handler disabled for '%s'." (the method and the unit's
/// description) on the thread's error chain; ReportBadSector and
/// GetReportedSectors answer false without a report.
class KvxErrorHandler {
 public:
  KvxErrorHandler() = default;
  virtual ~KvxErrorHandler() = default;
  KvxErrorHandler(const KvxErrorHandler&) = delete;
  KvxErrorHandler& operator=(const KvxErrorHandler&) = delete;

  /// The sector table could not be read; true when `table` was filled.
  [[nodiscard]] virtual bool HandleInitSectorTableError(IOUnit* unit, void* table, int64_t offset, uint32_t length);
  /// The checksum block could not be read or decoded; true to go on.
  [[nodiscard]] virtual bool HandleReadChecksumError(IOUnit* unit);
  /// A sector failed to decode; true lets the read go on (its bytes undefined).
  [[nodiscard]] virtual bool ReportBadSector(uint32_t sector);
  /// A read through the archive-file layer failed; true when the bytes were repaired.
  [[nodiscard]] virtual bool HandleReadKVXFileError(IOUnit* unit, void* buffer, int64_t position, uint32_t count);
  /// A write through the archive-file layer failed.
  [[nodiscard]] virtual bool HandleWriteFileError(IOUnit* unit, const void* buffer, int64_t position);
  /// A chunk of stored bytes failed its MD5.
  [[nodiscard]] virtual bool HandleMD5BlockError(IOUnit* unit, void* block, int64_t md5TablePosition,
                                                 uint32_t blockNumber, uint32_t chunkSize, uint32_t amount,
                                                 uint8_t* md5);
  /// A read of a file whose storage is not streamed failed; true when
  /// `buffer` now holds the `count` bytes at `offset`.
  [[nodiscard]] virtual bool HandleNonStreamableFileError(IOUnit* unit, void* buffer, int64_t offset,
                                                          uint32_t count);
  /// The sectors reported bad so far; false when the policy keeps none.
  [[nodiscard]] virtual bool GetReportedSectors(std::vector<uint32_t>* out);

 protected:
  /// Reports the decline of `method` for `unit` and answers false.
  static bool Decline(const char* method, IOUnit* unit);
};

/// The policy of files in archives that keep MD5 chunks. Its repairs need
/// streamed storage; until they exist it declines like the plain policy.
class KvxRepairOnDemandErrorHandler : public KvxErrorHandler {
 public:
  KvxRepairOnDemandErrorHandler() = default;
};

/// The policy of files opened for a verification pass (open flag 0x800). It
/// will collect bad sectors; until then it declines like the plain policy.
class KvxStandaloneRepairErrorHandler : public KvxErrorHandler {
 public:
  KvxStandaloneRepairErrorHandler() = default;
};

/// How a unit is named in reports: "archive # file" when it has an archive,
/// its name otherwise, "<invalid handle>" for no unit. Cut to `size`.
void DescribeUnit(const IOUnit* unit, char* out, size_t size);

}  // namespace Kavex
}  // namespace Tessaril

/// Receives each finished line of the repair log.
typedef void (*ZFileRepairLogSink)(const char* line);
/// Replaces the sink; null restores the default, the base library's log file
/// "Logs/repair-on-demand.log".
void ZFileSetRepairLogSink(ZFileRepairLogSink sink);
/// Formats one line (a printf-style format of the Format rules) into the log.
void ZFileRepairLog(const char* format, ...);
