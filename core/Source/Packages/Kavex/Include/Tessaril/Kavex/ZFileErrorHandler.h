// Error policies of files inside archives. Every file opened through the
// archive-file layer carries one; the I/O handlers and layers ask it what a
// damaged sector table, checksum block, sector or read means, and it may
// repair the damage (true: the layer goes on) or decline (false).
//
// The plain policy declines everything with a report. The stand-alone policy
// (a verification pass) lets reads over bad sectors go on and lists them.
// The repair-on-demand policy repairs damage in archives whose storage is a
// streamed partial file by having the damaged bytes fetched again, and, in
// archives that are not streamed, replaces a file found damaged by the copy
// another open archive holds. The same procedures serve the archive opener
// (a damaged header or window) and the table loader (damaged tables).
//
// Streamed storage is reached through hooks that the streaming storage sets;
// until it does, no storage is streamed and every repair that needs one
// declines. Each step goes to the repair log ("Logs/repair-on-demand.log"),
// written through a sink that tests replace.
//
// Body: core/Source/Packages/Kavex/ZFileErrorHandlers.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct IOUnit;
class HZFile;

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

/// The policy of files in archives that keep MD5 chunks.
class KvxRepairOnDemandErrorHandler : public KvxErrorHandler {
 public:
  KvxRepairOnDemandErrorHandler() = default;

  /// Streamed storage: the table's range (and the file's MD5 table) fetched
  /// again and read once more. Archives that keep MD5 chunks decline.
  [[nodiscard]] bool HandleInitSectorTableError(IOUnit* unit, void* table, int64_t offset, uint32_t length) override;
  /// Streamed storage: the chunk and its MD5 fetched again and read once more.
  [[nodiscard]] bool HandleMD5BlockError(IOUnit* unit, void* block, int64_t md5TablePosition, uint32_t blockNumber,
                                         uint32_t chunkSize, uint32_t amount, uint8_t* md5) override;
  /// The cache-file repair: only when the read found the stored bytes
  /// damaged (never for a read that failed) and another open archive holds
  /// the file, the damaged entry is deleted from its (writable) archive and
  /// the range read from that other copy into buffer (and every later
  /// range of the same file).
  [[nodiscard]] bool HandleNonStreamableFileError(IOUnit* unit, void* buffer, int64_t offset,
                                                  uint32_t count) override;

  // Repairs the archive opener and the table loader call; archiveName (may
  // be null) names the storage's archive in the log.
  /// A window of the header search without a header: length bytes at offset
  /// of the storage fetched again (32 bytes at least).
  [[nodiscard]] static bool HandleKVXHeaderError(HZFile* storage, const char* archiveName, uint32_t length,
                                                 int64_t offset);
  /// A version-3 header whose MD5 does not match: fetched again and read
  /// into buffer (length of 208 at least) until it verifies, three times at most.
  [[nodiscard]] static bool HandleKVXHeaderV3Error(HZFile* storage, const char* archiveName, void* buffer,
                                                   int64_t offset, uint32_t length);
  /// A table whose MD5 does not match: fetched again and read into buffer
  /// until its MD5 is `md5`, three times at most.
  [[nodiscard]] static bool HandleLoadAndVerify(HZFile* storage, const char* archiveName, void* buffer,
                                                int64_t offset, uint32_t length, const uint8_t md5[16]);

 private:
  bool deletedDamaged_ = false;  // the cache-file repair deleted this file's damaged entry
};

/// The policy of files opened for a verification pass (open flag 0x800):
/// a read over bad sectors goes on (they read as zeros) and the sectors are
/// listed, each time they are reported, in order.
class KvxStandaloneRepairErrorHandler : public KvxErrorHandler {
 public:
  KvxStandaloneRepairErrorHandler() = default;
  [[nodiscard]] bool ReportBadSector(uint32_t sector) override;
  [[nodiscard]] bool GetReportedSectors(std::vector<uint32_t>* out) override;

 private:
  std::vector<uint32_t> reported_;  // sector indexes as reported
};

/// How a unit is named in reports: "archive # file" when it has an archive,
/// its name otherwise, "<invalid handle>" for no unit. Cut to `size`.
void DescribeUnit(const IOUnit* unit, char* out, size_t size);

}  // namespace Kavex
}  // namespace Tessaril

namespace Tessaril {
namespace File {
struct FileHandle;
}
}  // namespace Tessaril

/// How the repairs and the locality checks reach a streamed storage. The
/// streaming storage's own (ZFileStreamingStorageHooks) are in force unless
/// a host installs others; a null member answers "not streamed" (and "local").
struct ZFileStreamedStorageHooks {
  /// Whether the storage stream is a streamed partial file with a local copy.
  bool (*isStreamed)(HZFile* storage);
  /// Marks [offset, offset + length) of the storage remote, so that the next
  /// read fetches it again from the servers.
  bool (*markRemote)(HZFile* storage, int64_t offset, uint64_t length);
  /// Whether [offset, offset + length) of a disk file is present locally;
  /// with fetch, first makes it present (a download). Files that are not
  /// streamed are local.
  bool (*isRangeLocal)(Tessaril::File::FileHandle* file, int64_t offset, uint64_t length, bool fetch);
  /// Whether [offset, offset + length) of an open file reads from local
  /// bytes alone (a patched file: its whole chain).
  bool (*isFileRangeLocal)(HZFile* file, int64_t offset, uint64_t length);
};
/// The streaming storage's hooks.
const ZFileStreamedStorageHooks& ZFileStreamingStorageHooks();
/// Installs the hooks (copied); null puts the streaming storage's own back.
void ZFileSetStreamedStorageHooks(const ZFileStreamedStorageHooks* hooks);
/// Whether the hooks say the storage stream is streamed.
bool ZFileStorageIsStreamed(HZFile* storage);
/// Marks a range of the storage stream remote; false when it is not streamed.
bool ZFileMarkStorageRemote(HZFile* storage, int64_t offset, uint64_t length);
/// The disk layer's locality answer for a range of its file.
bool ZFileDiskRangeIsLocal(Tessaril::File::FileHandle* file, int64_t offset, uint64_t length, bool fetch);
/// Whether a range of an open file can be read from local bytes alone;
/// true for a null file and when the hooks have no answer.
bool ZFileIsFileRangeLocal(HZFile* file, int64_t offset, uint64_t length);

/// Observers of the repairs, for a host that counts them; all null unless
/// set. 64-bit positions travel as their low and high words.
struct ZFileRepairReportHooks {
  void (*detected)(const char* event, uint32_t position, uint32_t high, uint32_t length);
  void (*succeeded)(const char* tag, uint32_t position, uint32_t high, uint32_t length);
  void (*failed)(const char* tag, uint32_t position, uint32_t high, uint32_t length, const char* kind);
};
/// Installs the hooks (copied); null removes them.
void ZFileSetRepairReportHooks(const ZFileRepairReportHooks* hooks);

/// Receives each finished line of the repair log.
typedef void (*ZFileRepairLogSink)(const char* line);
/// Replaces the sink; null restores the default, the base library's log file
/// "Logs/repair-on-demand.log".
void ZFileSetRepairLogSink(ZFileRepairLogSink sink);
/// Formats one line (a printf-style format of the Format rules) into the log.
void ZFileRepairLog(const char* format, ...);
