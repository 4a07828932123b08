// The error policies of files inside archives, their repairs and the repair
// log.
//
// The plain policy declines every repair with a report naming the method and
// the unit. The repairs of the repair-on-demand policy that fetch bytes again
// need a streamed storage (ZFileStreamedStorageHooks); the cache-file repair
// works on any archive but deletes nothing unless the read found the stored
// bytes damaged and another open archive holds the file, so a read error
// never costs a file that exists nowhere else.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Log.h"
#include "Tessaril/String.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"

namespace {

// The default sink: the base library's log, which makes the folder and
// stamps the line.
void AppendToRepairLog(const char* line) {
  // The line goes in as an argument, not as the format, so a percent sign in a file name is
  // printed as it stands.
  Tessaril::Log::Printf(Tessaril::Log::kChannelDefault, "Logs/repair-on-demand.log", "%s", line);
}

// Null selects AppendToRepairLog. Being atomic, the sink can be exchanged while other threads are
// logging.
std::atomic<ZFileRepairLogSink> g_sink{nullptr};

// The hooks in force: the streaming storage's unless a host set others.
ZFileStreamedStorageHooks& StreamedHooks() {
  // Built at the first call, so it does not depend on the initialisation order of other source
  // files. The reference lets ZFileSetStreamedStorageHooks assign to it.
  static ZFileStreamedStorageHooks hooks = ZFileStreamingStorageHooks();
  return hooks;
}
// All hooks start as null, which turns Detected, Succeeded and Failed into no-ops until a host
// sets them.
ZFileRepairReportHooks g_reports{};

// Number of times a range is read again after it was marked remote before the repair gives up.
constexpr uint32_t kRepairAttempts = 3;
// Shortest header range, in bytes, that HandleKVXHeaderError tries to repair.
constexpr uint32_t kMinimumWindow = 32;
// Room for an archive name and a file name, the " # " between them and the terminator.
constexpr size_t kDescriptionSize = 2 * kZFilePathSize + 8;
constexpr size_t kTagSize = 260;
constexpr char kReadOnly[] = "Could not repair because the storage file (\"%s\") is readonly.\n";

// Low and High split an offset for the report hooks, which take 32-bit halves: 0x123456789 becomes
// 0x23456789 and 0x1.
uint32_t Low(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }
uint32_t High(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32); }

// What position means depends on the event: for a section, position and high are the halves of an
// offset; for an MD5 block, position is the block number and high is 0.
void Detected(const char* event, uint32_t position, uint32_t high, uint32_t length) {
  if (g_reports.detected) g_reports.detected(event, position, high, length);
}
void Succeeded(const char* tag, uint32_t position, uint32_t high, uint32_t length) {
  if (g_reports.succeeded) g_reports.succeeded(tag, position, high, length);
}
void Failed(const char* tag, uint32_t position, uint32_t high, uint32_t length, const char* kind) {
  if (g_reports.failed) g_reports.failed(tag, position, high, length, kind);
}

// Without a storage or without the hook the answer is false, so repairs that would fetch bytes
// again are not tried.
bool IsStreamed(HZFile* storage) {
  const ZFileStreamedStorageHooks& hooks = StreamedHooks();
  return storage && hooks.isStreamed && hooks.isStreamed(storage);
}

// Asks the storage to treat a range as not present locally, so that reading it again fetches fresh
// bytes. A negative offset is refused before the hook sees it.
bool MarkRemote(HZFile* storage, int64_t offset, uint64_t length) {
  const ZFileStreamedStorageHooks& hooks = StreamedHooks();
  return storage && offset >= 0 && hooks.markRemote && hooks.markRemote(storage, offset, length);
}

// A storage stream as the log names it.
void DescribeStorage(HZFile* storage, const char* archiveName, char* out, size_t size) {
  if (archiveName && *archiveName)
    (void)Tessaril::String::Format(out, size, "%s # %s", archiveName, HZFile::GetName(storage));
  else
    (void)Tessaril::String::Format(out, size, "%s", HZFile::GetName(storage));
}

ZFileArchiveObject* ArchiveOf(IOUnit* unit) {
  return unit && unit->archive ? ZFileArchiveObjectOf(unit->archive) : nullptr;
}

HZFile* StorageOf(IOUnit* unit) {
  ZFileArchiveObject* archive = ArchiveOf(unit);
  return archive ? archive->storage : nullptr;
}

// The format must hold two %s, for the archive name and then the file name, and out must have
// kTagSize bytes. The prefixes tell the repairs apart: "A-" for a cache file, "S-A-" for a
// section, "M-A-" for an MD5 block.
void Tag(char* out, const char* format, IOUnit* unit) {
  ZFileArchiveObject* archive = ArchiveOf(unit);
  (void)Tessaril::String::Format(out, kTagSize, format, archive ? archive->GetName() : "",
                                 unit && unit->name ? unit->name : "");
}

// Writes 32 upper-case digits and the terminator, high half of each byte first: 0xAF gives "AF".
void Hex(const uint8_t digest[16], char out[33]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[32] = '\0';
}

// Setting bit 0x20 folds ASCII upper case to lower, so ".WAV" and ".wav" both match. The length
// test comes first, as tail would otherwise point before the name.
bool EndsWithWav(const char* name) {
  const size_t length = std::strlen(name);
  if (length < 4) return false;
  const char* tail = name + length - 4;
  return tail[0] == '.' && (tail[1] | 0x20) == 'w' && (tail[2] | 0x20) == 'a' && (tail[3] | 0x20) == 'v';
}

// An open archive other than the unit's own that holds the file (by its
// content digest when the entry has one, else by name); 0 when none.
HZArchive FindOtherCopy(IOUnit* unit) {
  ZFileArchiveObject* own = ArchiveOf(unit);
  const uint8_t* digest = unit->entry.md5;
  bool hasDigest = false;
  // An all-zero digest means the entry has none; the lookup then goes by name alone, and the copy
  // found is only known to have the same name.
  for (int i = 0; i < 16; ++i) hasDigest = hasDigest || digest[i] != 0;
  HZArchive handles[kZFileSlotCount];
  const uint32_t count = ZFileListOpenArchives(handles);
  for (uint32_t i = 0; i < count; ++i) {
    if (own && handles[i] == own->handle) continue;
    ZFileArchiveObject* answering = nullptr;
    // The lookup hands back the answering archive with a reference, which has to be released for
    // each handle tried, whether or not it counts as a match.
    const int code = GetFileBlockEntry(unit->name, hasDigest ? digest : nullptr, handles[i], 0, nullptr, &answering,
                                       nullptr, nullptr, -1);
    // A view of the damaged archive would answer with the same entry.
    const bool other = answering && answering != own;
    if (answering) (void)answering->Release();
    // Only an entry in the tables or a file in a folder counts as a copy. Other answers, a delete
    // marker among them, let the search go on.
    if (other && (code == ZFILE_LOOKUP_IN_TABLES || code == ZFILE_LOOKUP_IN_FOLDER)) return handles[i];
  }
  return HZArchive();
}

// A short read counts as a failure, so a true result means the whole buffer was filled.
bool ReadAt(HZFile* storage, void* buffer, int64_t offset, uint32_t length) {
  uint32_t done = 0;
  return HZFile::Read(storage, buffer, offset, length, &done) && done == length;
}

}  // namespace

void ZFileSetStreamedStorageHooks(const ZFileStreamedStorageHooks* hooks) {
  // Null brings back the streaming storage's own hooks rather than leaving none.
  StreamedHooks() = hooks ? *hooks : ZFileStreamingStorageHooks();
}

bool ZFileStorageIsStreamed(HZFile* storage) { return IsStreamed(storage); }

bool ZFileMarkStorageRemote(HZFile* storage, int64_t offset, uint64_t length) {
  return MarkRemote(storage, offset, length);
}

// Anything unknown counts as local: a null file or a missing hook gives true. This is the opposite
// default to IsStreamed, and both lead to plain reads without fetching.
bool ZFileDiskRangeIsLocal(Tessaril::File::FileHandle* file, int64_t offset, uint64_t length, bool fetch) {
  const ZFileStreamedStorageHooks& hooks = StreamedHooks();
  return !file || !hooks.isRangeLocal || hooks.isRangeLocal(file, offset, length, fetch);
}

bool ZFileIsFileRangeLocal(HZFile* file, int64_t offset, uint64_t length) {
  const ZFileStreamedStorageHooks& hooks = StreamedHooks();
  return !file || !hooks.isFileRangeLocal || hooks.isFileRangeLocal(file, offset, length);
}

void ZFileSetRepairReportHooks(const ZFileRepairReportHooks* hooks) {
  g_reports = hooks ? *hooks : ZFileRepairReportHooks{};
}

void ZFileSetRepairLogSink(ZFileRepairLogSink sink) { g_sink.store(sink, std::memory_order_release); }

// Arguments follow printf rules. The finished line goes to one place only, the host's sink or the
// default log.
void ZFileRepairLog(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  (void)Tessaril::String::FormatV(line, sizeof line, format, arguments);
  va_end(arguments);
  // Loaded once into a local, so the null test and the call use the same pointer even if another
  // thread changes the sink in between.
  ZFileRepairLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink)
    sink(line);
  else
    AppendToRepairLog(line);
}

namespace Tessaril {
namespace Kavex {

// Names a unit for logs as "archive # file", as the file name alone when it has no archive, or as
// "<invalid handle>" for null, so that callers may describe a unit before checking it.
void DescribeUnit(const IOUnit* unit, char* out, size_t size) {
  if (!unit)
    (void)Tessaril::String::Format(out, size, "%s", "<invalid handle>");
  else if (unit->archive)
    (void)Tessaril::String::Format(out, size, "%s # %s", unit->archive->GetName(), unit->name ? unit->name : "");
  else
    (void)Tessaril::String::Format(out, size, "%s", unit->name ? unit->name : "");
}

// The shared answer of the plain policy: the refusal is reported for the current thread and false
// tells the caller that nothing was repaired, so the buffer must not be taken as mended.
bool KvxErrorHandler::Decline(const char* method, IOUnit* unit) {
  char description[2 * kZFilePathSize + 8];
  DescribeUnit(unit, description, sizeof description);
  ZFileReportThreadError(ZFILE_ERROR_ARCHIVE_READ_ONLY, "'%s' error handler disabled for '%s'.", method,
                         description);
  return false;
}

bool KvxErrorHandler::HandleInitSectorTableError(IOUnit* unit, void*, int64_t, uint32_t) {
  return Decline("Tessaril::Kavex::KvxErrorHandler::HandleInitSectorTableError", unit);
}

bool KvxErrorHandler::HandleReadChecksumError(IOUnit* unit) {
  return Decline("Tessaril::Kavex::KvxErrorHandler::HandleReadChecksumError", unit);
}

// False means the sector was not recorded; the stand-alone policy overrides this and keeps a list.
bool KvxErrorHandler::ReportBadSector(uint32_t) { return false; }

bool KvxErrorHandler::HandleReadKVXFileError(IOUnit* unit, void*, int64_t, uint32_t) {
  return Decline("Tessaril::Kavex::KvxErrorHandler::HandleReadKVXFileError", unit);
}

bool KvxErrorHandler::HandleWriteFileError(IOUnit* unit, const void*, int64_t) {
  return Decline("Tessaril::Kavex::KvxErrorHandler::HandleWriteFileError", unit);
}

bool KvxErrorHandler::HandleMD5BlockError(IOUnit* unit, void*, int64_t, uint32_t, uint32_t, uint32_t, uint8_t*) {
  return Decline("Tessaril::Kavex::KvxErrorHandler::HandleMD5BlockError", unit);
}

bool KvxErrorHandler::HandleNonStreamableFileError(IOUnit* unit, void*, int64_t, uint32_t) {
  return Decline("Tessaril::Kavex::KvxErrorHandler::HandleNonStreamableFileError", unit);
}

bool KvxErrorHandler::GetReportedSectors(std::vector<uint32_t>*) { return false; }

// ---- The stand-alone policy ----------------------------------------------------

bool KvxStandaloneRepairErrorHandler::ReportBadSector(uint32_t sector) {
  // Sectors are kept in the order they were reported, and one reported twice is listed twice.
  reported_.push_back(sector);
  return true;
}

// Replaces the contents of out with a copy; the policy's own list is not cleared, so a later call
// returns the same sectors and any new ones.
bool KvxStandaloneRepairErrorHandler::GetReportedSectors(std::vector<uint32_t>* out) {
  if (!out) return false;
  *out = reported_;
  return true;
}

// ---- Repair on demand --------------------------------------------------------------

namespace {

// Cache-file repair (the unit's archive and name). *deleted tells whether an
// earlier repair of this file deleted its damaged entry already: later
// ranges then come from the other copy without deleting again.
bool RepairCacheFile(IOUnit* unit, void* buffer, int64_t offset, uint32_t count, bool* deleted) {
  // Order matters here: damage is confirmed, another copy is found, and only then is the entry
  // deleted and the range read from that copy. For the first bad range *deleted is false, so the
  // entry goes and the flag turns true; for a second range the delete is skipped and only the read
  // happens.
  static const char kMethod[] = "RepairCacheFile";
  char description[kDescriptionSize];
  DescribeUnit(unit, description, sizeof description);
  ZFileArchiveObject* archive = ArchiveOf(unit);
  if (!archive || !unit->name || !*unit->name) return false;
  // Without a handler there is no proof of damage, so that case keeps the file too. A device or
  // network failure must not lead to a delete.
  if (!unit->handler || unit->handler->GetLastReadFault() != System_Kavex::IOHandler::ReadFault::Damaged) {
    ZFileRepairLog("Kept %s: the read failed without finding the stored bytes damaged\n", description);
    return false;
  }
  const HZArchive other = FindOtherCopy(unit);
  if (other.IsNull()) {
    ZFileRepairLog("Kept %s: no other open archive holds it\n", description);
    return false;
  }
  // Name and digest are copied before the delete, so that opening the other copy does not depend
  // on what the delete leaves in the unit.
  char name[kZFilePathSize];
  Tessaril::String::Copy(name, unit->name, sizeof name);
  uint8_t digest[ZFILE_MD5_SIZE];
  std::memcpy(digest, unit->entry.md5, sizeof digest);
  // Remembers the state at entry, so that the success line below is logged only by the call that
  // did the deleting.
  const bool wasDeleted = *deleted;
  // Only ZFILE_LOOKUP_IN_TABLES counts as a deletion. With any other result the flag stays false
  // and the repair stops below without opening the copy.
  if (!wasDeleted) *deleted = ZFileDeleteFile(archive->handle, name, 0) == ZFILE_LOOKUP_IN_TABLES;
  // A WAV file is only removed, not read from the other archive, so this returns false in either
  // case and the current read still fails.
  if (EndsWithWav(name)) {
    if (*deleted)
      ZFileRepairLog("Deleted and skipped reloading cached WAV file %s\n", description);
    else
      ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s -  Failed to delete %s", kMethod, description);
    return false;
  }
  char tag[kTagSize];
  Tag(tag, "A-%s;F-%s;", unit);
  // Reading from the copy while the damaged entry remains would leave later opens with the bad
  // data, so a failed delete ends the repair.
  if (!*deleted) {
    ZFileRepairLog("Failed to delete %s\n", description);
    Failed(tag, Low(offset), High(offset), count, "delete_file_error");
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s -  Error in deleting %s", kMethod, description);
    return false;
  }
  if (!wasDeleted) ZFileRepairLog("Successfully deleted %s\n", description);
  HZFile* copy = nullptr;
  bool digestGiven = false;
  // As in FindOtherCopy, an all-zero digest is passed on as null and the open goes by name.
  for (uint8_t byte : digest) digestGiven = digestGiven || byte != 0;
  if (!ZFileOpenFileEx(other, name, digestGiven ? digest : nullptr, 0, &copy, nullptr, -1) || !copy) {
    ZFileRepairLog("Failed to reopen %s\n", description);
    Failed(tag, Low(offset), High(offset), count, "open_file_error");
    return false;
  }
  uint32_t got = 0;
  // The seek must land exactly on offset and the read must bring all of count; a copy that is
  // shorter than the range fails here.
  const bool read = ZFileSetFilePointer(copy, offset, 0) == offset && ZFileReadFile(copy, buffer, count, &got) &&
                    got == count;
  (void)HZFile::Release(copy);  // read-only: nothing to finish at close
  if (!read) {
    ZFileRepairLog("Failed to reload %s\n", description);
    Failed(tag, Low(offset), High(offset), count, "read_file_error");
    return false;
  }
  ZFileRepairLog("Successfully reloaded %s\n", description);
  Succeeded(tag, Low(offset), High(offset), count);
  return true;
}

// Marks length bytes at the unit's stored offset remote in its handler's source.
bool MarkOffsetRemote(IOUnit* unit, uint32_t length, int64_t offset) {
  // The offset counts from the start of the file's stored data. The handler's data offset turns it
  // into a position in the source: data at 4096 and offset 512 mark from 4608.
  char description[kDescriptionSize];
  DescribeUnit(unit, description, sizeof description);
  System_Kavex::IOHandler* handler = unit ? unit->handler : nullptr;
  HZFile* source = handler ? handler->GetSource() : nullptr;
  // A source without a unit is turned down here, before anything is marked or logged.
  if (!source || !source->unit) return false;
  const int64_t position = handler->GetDataOffset() + offset;
  if (MarkRemote(source, position, length)) {
    ZFileRepairLog("Succeeded to mark data (file = %s, offset = %lld, length = %d) remote \n", description,
                   static_cast<long long>(position), static_cast<int>(length));
    return true;
  }
  ZFileRepairLog("Failed to mark data (file = %s, offset = %lld, length = %d) remote \n", description,
                 static_cast<long long>(position), static_cast<int>(length));
  ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s -  Failed to mark data (file = %s, offset = %lld, length = %d) remote",
                         "MarkOffsetRemote", description, static_cast<long long>(position), static_cast<int>(length));
  return false;
}

// Section repair of a file whose storage is streamed.
bool RepairFile(IOUnit* unit, void* buffer, int64_t offset, uint32_t length, bool* deleted) {
  // Marks the range remote and reads it again into buffer. When marking fails, RepairCacheFile
  // takes over with the same range and the same deleted flag.
  static const char kMethod[] = "RepairFile";
  char description[kDescriptionSize];
  DescribeUnit(unit, description, sizeof description);
  ZFileRepairLog("Detected corruption of %s in section: offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  Detected("Section_corrupted", Low(offset), High(offset), length);
  System_Kavex::IOHandler* handler = unit->handler;
  HZFile* source = handler ? handler->GetSource() : nullptr;
  bool marked = source && MarkRemote(source, handler->GetDataOffset() + offset, length);
  const uint32_t chunkSize = ArchiveOf(unit) ? ArchiveOf(unit)->header.md5ChunkSize : 0;
  if (marked && chunkSize > 0) {
    const uint64_t size = unit->entry.storedSize ? unit->entry.storedSize : unit->entry.fileSize;
    const uint64_t md5Bytes = (size + chunkSize - 1) / chunkSize * 16;
    marked = MarkRemote(source, handler->GetDataOffset() + static_cast<int64_t>(size), md5Bytes);
  }
  if (!marked) {
    ZFileRepairLog("Failed to make remote the section: file = %s, offset = %lld, length = %d\n", description,
                   static_cast<long long>(offset), static_cast<int>(length));
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - Failed to make remote the section: file = %s, offset = %lld, length = %d",
                           kMethod, description, static_cast<long long>(offset), static_cast<int>(length));
    // The storage could not drop the range, so the last resort is another archive's copy. That
    // path applies its own tests for damage and for a second copy before it deletes.
    return RepairCacheFile(unit, buffer, offset, length, deleted);
  }
  ZFileRepairLog("Successfully made remote the section: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  char tag[kTagSize];
  Tag(tag, "S-A-%s;F-%s;", unit);
  for (uint32_t attempt = 1; attempt <= kRepairAttempts; ++attempt) {
    // Reads straight from the source at the stored position, so buffer receives the stored bytes
    // without decoding. A full-length read counts as success; the bytes are not compared here.
    if (ReadAt(source, buffer, handler->GetDataOffset() + offset, length)) {
      ZFileRepairLog("Successfully re-read the bad section: file = %s, offset = %lld, length = %d\n", description,
                     static_cast<long long>(offset), static_cast<int>(length));
      Succeeded(tag, Low(offset), High(offset), length);
      return true;
    }
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - Failed to re-read the bad section: file = %s, offset = %lld, length = %d",
                           kMethod, description, static_cast<long long>(offset), static_cast<int>(length));
    ZFileRepairLog("Failed to re-read the bad section: file = %s, offset = %lld, length = %d\n", description,
                   static_cast<long long>(offset), static_cast<int>(length));
  }
  // Sent once after the last attempt, while each failed attempt has its own log line.
  Failed(tag, Low(offset), High(offset), length, "read_error");
  return false;
}

// Only marks the range and reads nothing, so true means that the next read will fetch it.
// HandleKVXHeaderV3Error and HandleLoadAndVerify do that read themselves and check the result.
bool RepairChunk(HZFile* storage, const char* archiveName, uint32_t length, int64_t offset) {
  char description[kDescriptionSize];
  DescribeStorage(storage, archiveName, description, sizeof description);
  ZFileRepairLog("Detected bad section: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  Detected("Section_corrupted", Low(offset), High(offset), length);
  // Marked before the tag is built, but reported after it, as both the success and the failure
  // report need the tag.
  const bool marked = MarkRemote(storage, offset, length);
  char tag[kTagSize];
  (void)Tessaril::String::Format(tag, sizeof tag, "S-A-%s;F-%s;", archiveName ? archiveName : "",
                                 HZFile::GetName(storage));
  if (marked) {
    ZFileRepairLog("Repaired bad section: file = %s, offset = %lld, length = %d\n", description,
                   static_cast<long long>(offset), static_cast<int>(length));
    Succeeded(tag, Low(offset), High(offset), length);
    return true;
  }
  ZFileRepairLog("Failed to repair bad section: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  Failed(tag, Low(offset), High(offset), length, "make_remote_error");
  ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - Failed to repair bad section: file = %s, offset = %lld, length = %d",
                         "RepairChunk", description, static_cast<long long>(offset), static_cast<int>(length));
  return false;
}

// Gate for the header repairs: a storage that is not streamed has nowhere to fetch from, so the
// log gets the read-only line and nothing is marked.
bool RepairHeaderRange(HZFile* storage, const char* archiveName, uint32_t length, int64_t offset) {
  if (IsStreamed(storage)) return RepairChunk(storage, archiveName, length, offset);
  char description[kDescriptionSize];
  DescribeStorage(storage, archiveName, description, sizeof description);
  ZFileRepairLog(kReadOnly, description);
  return false;
}

// Puts the value together byte by byte, low byte first, so it works at any alignment and on any
// host: 0x34 0x12 gives 0x1234.
uint32_t Load16(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8; }
uint32_t Load32(const uint8_t* p) { return Load16(p) | Load16(p + 2) << 16; }

}  // namespace

// Repairs a sector table by fetching its bytes again into table. False leaves the caller with the
// table it had or a partly overwritten one.
bool KvxRepairOnDemandErrorHandler::HandleInitSectorTableError(IOUnit* unit, void* table, int64_t offset,
                                                                uint32_t length) {
  char description[kDescriptionSize];
  DescribeUnit(unit, description, sizeof description);
  ZFileRepairLog("Detected KVX sector table error: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  ZFileArchiveObject* archive = ArchiveOf(unit);
  HZFile* storage = StorageOf(unit);
  if (!archive || !storage) return false;
  // Archives with MD5 chunks are declined at this point; damage in their chunks is handled by
  // HandleMD5BlockError.
  if (archive->header.md5ChunkSize != 0) return false;
  // The flag lives in the handler, so a delete made here is also known to
  // HandleNonStreamableFileError.
  if (IsStreamed(storage)) return RepairFile(unit, table, offset, length, &deletedDamaged_);
  ZFileRepairLog(kReadOnly, description);
  return false;
}

// Repairs one chunk in two rounds: the data is marked and read into block, then its 16-byte digest
// is marked and read into md5. Both are replaced because either may be the damaged one. True means
// that both arrived in full; the digest is not computed here, so comparing them again is up to the
// caller.
bool KvxRepairOnDemandErrorHandler::HandleMD5BlockError(IOUnit* unit, void* block, int64_t md5TablePosition,
                                                         uint32_t blockNumber, uint32_t chunkSize, uint32_t amount,
                                                         uint8_t* md5) {
  static const char kMethod[] = "Tessaril::Kavex::KvxRepairOnDemandErrorHandler::HandleMD5BlockError";
  char description[kDescriptionSize];
  DescribeUnit(unit, description, sizeof description);
  ZFileRepairLog("Detected corruption in %s for MD5 block #%d, amount = %d\n", description,
                 static_cast<int>(blockNumber), static_cast<int>(amount));
  Detected("MD5block_corrupted", blockNumber, 0, amount);
  System_Kavex::IOHandler* handler = unit ? unit->handler : nullptr;
  // Checked after the log and the report, so damage is recorded even when the unit cannot be
  // repaired. The reads below go through readEntry, so a unit without it is refused.
  if (!handler || !IsStreamed(handler->GetSource()) || !unit->readEntry) return false;
  char tag[kTagSize];
  Tag(tag, "M-A-%s;F-%s;", unit);
  // 64-bit: the chunks of a file past 4 GiB lie beyond a 32-bit product.
  const int64_t data = static_cast<int64_t>(uint64_t{chunkSize} * blockNumber);
  // Marks amount bytes, not chunkSize, because the chunk at the end of the data can be shorter.
  if (!MarkOffsetRemote(unit, amount, data)) {
    ZFileRepairLog("MarkOffsetRemote failed to mark the data as remote (file = %s, block #%d, amount = %d)\n",
                   description, static_cast<int>(blockNumber), static_cast<int>(amount));
    Failed(tag, blockNumber, 0, amount, "make_remote_error");
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - MarkOffsetRemote error (file = %s, block #%d, amount = %d)",
                           kMethod, description, static_cast<int>(blockNumber), static_cast<int>(amount));
    return false;
  }
  // In and out value: the wanted size goes in and the size read comes back, so it has to be set
  // again before the digest is read.
  uint32_t count = amount;
  if (!unit->readEntry(handler, block, data, &count) || count != amount) {
    ZFileRepairLog("Failed to re-read data (file = %s, offset = %lld, length = %u)\n", description,
                   static_cast<long long>(data), amount);
    Failed(tag, Low(data), High(data), amount, "read_data_error");
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                           kMethod, description, static_cast<long long>(data), amount);
    return false;
  }
  ZFileRepairLog("Succeeded to re-read data (file = %s, offset = %lld, length = %u)\n", description,
                 static_cast<long long>(data), amount);
  Succeeded(tag, blockNumber, 0, amount);
  // Digests lie 16 bytes apart, so block 3 has its own at 48 bytes past md5TablePosition. That
  // position counts from the start of the stored data, since MarkOffsetRemote adds the data
  // offset.
  const int64_t entry = static_cast<int64_t>(uint64_t{blockNumber} * 16) + md5TablePosition;
  if (!MarkOffsetRemote(unit, 16, entry)) {
    ZFileRepairLog("MarkOffsetRemote failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)\n",
                   description, static_cast<int>(blockNumber), 16);
    Failed(tag, blockNumber, 0, 16, "make_remote_error");
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - Failed to mark the MD5 as remote (file = %s, block #%d, amount = %d)",
                           kMethod, description, static_cast<int>(blockNumber), 16);
    // The data was already replaced in block by now, yet the repair counts as failed as long as
    // the digest is not fresh too.
    return false;
  }
  count = 16;
  if (unit->readEntry(handler, md5, entry, &count) && count == 16) {
    ZFileRepairLog("Succeeded to re-read MD5 (file = %s, offset = %lld, length = %u)\n", description,
                   static_cast<long long>(entry), 16u);
    Succeeded("MD5block_repaired", blockNumber, 0, 16);
    return true;
  }
  ZFileRepairLog("Failed to re-read MD5 (file = %s, offset = %lld, length = %ud)\n", description,
                 static_cast<long long>(entry), 16u);
  Failed(tag, Low(entry), High(entry), 16, "read_md5_error");
  ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - Failed to re-read data (file = %s, offset = %lld, length = %u)",
                         kMethod, description, static_cast<long long>(entry), 16u);
  return false;
}

// Goes straight to the cache-file repair, with no attempt to mark the range remote.
// deletedDamaged_ carries over between calls, so a file read range by range is deleted at most
// once successfully.
bool KvxRepairOnDemandErrorHandler::HandleNonStreamableFileError(IOUnit* unit, void* buffer, int64_t offset,
                                                                  uint32_t count) {
  return RepairCacheFile(unit, buffer, offset, count, &deletedDamaged_);
}

bool KvxRepairOnDemandErrorHandler::HandleKVXHeaderError(HZFile* storage, const char* archiveName, uint32_t length,
                                                          int64_t offset) {
  char description[kDescriptionSize];
  DescribeStorage(storage, archiveName, description, sizeof description);
  ZFileRepairLog("Detected Kavex header error: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  // The length test comes first, so a range that is too short is logged but not marked. No bytes
  // are returned: after true, the caller has to read the header again itself.
  return length >= kMinimumWindow && RepairHeaderRange(storage, archiveName, length, offset);
}

// Marks the header remote, then reads it into buffer until it proves itself by its own digest. The
// buffer must hold length bytes; after false it may contain the bytes of a failed attempt.
bool KvxRepairOnDemandErrorHandler::HandleKVXHeaderV3Error(HZFile* storage, const char* archiveName, void* buffer,
                                                            int64_t offset, uint32_t length) {
  static const char kMethod[] = "Tessaril::Kavex::KvxRepairOnDemandErrorHandler::HandleKVXHeaderV3Error";
  char description[kDescriptionSize];
  DescribeStorage(storage, archiveName, description, sizeof description);
  ZFileRepairLog("Detected Kavex v3 header error: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  // The minimum length also guards the field and digest accesses below, which all lie within the
  // first ZFILE_HEADER_SIZE_V3 bytes.
  if (length < ZFILE_HEADER_SIZE_V3 || !RepairHeaderRange(storage, archiveName, length, offset)) return false;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  for (uint32_t attempt = 1; attempt <= kRepairAttempts; ++attempt) {
    if (ReadAt(storage, bytes, offset, length)) {
      // A cheap test of two little-endian fields before the digest. A header that fails it uses up
      // an attempt without a log line, because continue skips the reports at the end of the loop.
      if (Load16(bytes + 12) < 2 || Load32(bytes + 4) < ZFILE_HEADER_SIZE_V3) continue;
      uint8_t digest[16];
      // The digest covers the bytes in front of ZFILE_HEADER_MD5_OFFSET and is stored right behind
      // them, so it is not part of its own input.
      Tessaril::Hash::ComputeMD5(digest, bytes, ZFILE_HEADER_MD5_OFFSET);
      if (std::memcmp(digest, bytes + ZFILE_HEADER_MD5_OFFSET, 16) == 0) {
        ZFileRepairLog("Successfully re-read and verify the bad kvx header: file = %s, offset = %lld, length = %d\n",
                       description, static_cast<long long>(offset), static_cast<int>(length));
        return true;
      }
    }
    ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID,
                           "%s - Failed to re-read and verify the bad kvx header: file = %s, offset = %lld, length = %d",
                           kMethod, description, static_cast<long long>(offset), static_cast<int>(length));
    ZFileRepairLog("Failed to re-read and verify the bad kvx header: file = %s, offset = %lld, length = %d\n",
                   description, static_cast<long long>(offset), static_cast<int>(length));
  }
  return false;
}

// Used where the caller knows the expected MD5 of the whole range. It fetches the range again and
// returns true only when length bytes were read and match md5, so the buffer can then be used
// without another check.
bool KvxRepairOnDemandErrorHandler::HandleLoadAndVerify(HZFile* storage, const char* archiveName, void* buffer,
                                                         int64_t offset, uint32_t length, const uint8_t md5[16]) {
  static const char kMethod[] = "Tessaril::Kavex::KvxRepairOnDemandErrorHandler::HandleLoadAndVerify";
  char description[kDescriptionSize];
  DescribeStorage(storage, archiveName, description, sizeof description);
  ZFileRepairLog("Detected Kavex B/H table error: file = %s, offset = %lld, length = %d\n", description,
                 static_cast<long long>(offset), static_cast<int>(length));
  // Tested here and not left to RepairChunk, so that a storage without streaming gets the
  // read-only line instead of a report of a failed repair.
  if (!IsStreamed(storage)) {
    ZFileRepairLog(kReadOnly, description);
    return false;
  }
  // The range is marked once for all attempts. RepairChunk reports success to the hooks as soon as
  // the marking works, so that report can come before a failed verification here.
  if (!RepairChunk(storage, archiveName, length, offset)) return false;
  for (uint32_t attempt = 1; attempt <= kRepairAttempts; ++attempt) {
    // Each attempt overwrites buffer from its start; after the last failure it holds whatever that
    // read delivered.
    if (ReadAt(storage, buffer, offset, length)) {
      uint8_t digest[16];
      Tessaril::Hash::ComputeMD5(digest, buffer, length);
      if (std::memcmp(digest, md5, 16) == 0) {
        ZFileRepairLog("Successfully re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                       description, static_cast<long long>(offset), static_cast<int>(length));
        return true;
      }
      // Each text takes 32 digits and a terminator. The expected digest is printed first, then the
      // computed one.
      char expected[33], computed[33];
      Hex(md5, expected);
      Hex(digest, computed);
      ZFileReportThreadError(ZFILE_ERROR_FILE_INVALID, "%s - fail md5 verification %s %s", kMethod, expected, computed);
    }
    // Reached by short reads and by mismatches alike; only a mismatch adds the line with both
    // digests before it.
    ZFileRepairLog("Failed to re-read and verify the bad section: file = %s, offset = %lld, length = %d\n",
                   description, static_cast<long long>(offset), static_cast<int>(length));
  }
  return false;
}

}  // namespace Kavex
}  // namespace Tessaril
