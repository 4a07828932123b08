// The error policies of files inside archives and the repair log.
//
// The plain policy declines every repair with a report naming the method and
// the unit. The repair-on-demand and stand-alone policies inherit that until
// their repairs exist.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "Tessaril/Format.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Log.h"

namespace {

// The default sink: the base library's log, which makes the folder and
// stamps the line.
void AppendToRepairLog(const char* line) {
  Tessaril::Log::Printf(Tessaril::Log::kChannelDefault, "Logs/repair-on-demand.log", "%s", line);
}

std::atomic<ZFileRepairLogSink> g_sink{nullptr};

}  // namespace

void ZFileSetRepairLogSink(ZFileRepairLogSink sink) { g_sink.store(sink, std::memory_order_release); }

void ZFileRepairLog(const char* format, ...) {
  char line[1024];
  va_list arguments;
  va_start(arguments, format);
  (void)Tessaril::String::FormatV(line, sizeof line, format, arguments);
  va_end(arguments);
  ZFileRepairLogSink sink = g_sink.load(std::memory_order_acquire);
  if (sink)
    sink(line);
  else
    AppendToRepairLog(line);
}

namespace Tessaril {
namespace Kavex {

void DescribeUnit(const IOUnit* unit, char* out, size_t size) {
  if (!unit)
    (void)Tessaril::String::Format(out, size, "%s", "<invalid handle>");
  else if (unit->archive)
    (void)Tessaril::String::Format(out, size, "%s # %s", unit->archive->GetName(), unit->name ? unit->name : "");
  else
    (void)Tessaril::String::Format(out, size, "%s", unit->name ? unit->name : "");
}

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

}  // namespace Kavex
}  // namespace Tessaril
