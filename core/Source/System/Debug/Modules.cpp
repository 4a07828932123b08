// Module records: a loaded PE image's identity (size, time stamp, the maker's
// build stamp, the CodeView record of its program database) read from its
// headers in memory, and the "DBG-MODULE<...>" lines of a crash report. Every
// read of the image is checked first: the image may be damaged or half
// unloaded while a report runs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "Debug/DebugPlatform.h"
#include "Tessaril/Debug.h"

namespace Tessaril {
namespace Debug {
namespace {

// Put together byte by byte, low byte first, so an image field needs no alignment and the result
// does not depend on the host's byte order.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Read32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool Readable(const uint8_t* p, size_t size) { return System_Debug::IsReadable(p, size); }

// The file name after the last '/', '\' or ':'.
const char* BaseName(const char* path) {
  // A path that ends in a separator gives "", since the name then starts at the terminator.
  const char* name = path;
  for (const char* c = path; *c; ++c)
    if (*c == '/' || *c == '\\' || *c == ':') name = c + 1;
  return name;
}

// A string of at most 256 bytes with its terminator, all readable; else "".
void CopyPdbName(const uint8_t* at, char* out, size_t size) {
  // Emptied first, so each early return leaves a valid empty name.
  out[0] = '\0';
  // Each byte is checked before it is read, as the string may run into a page that is gone.
  size_t length = 0;
  while (length < 256 && Readable(at + length, 1) && at[length]) ++length;
  if (length >= 256 || !Readable(at + length, 1)) return;
  std::snprintf(out, size, "%.255s", BaseName(reinterpret_cast<const char*>(at)));
}

void ReadCodeView(const uint8_t* base, const uint8_t* optional, uint32_t optionalSize, bool pe32Plus,
                  ModuleRecord* record) {
  // The optional header's fixed part is 16 bytes longer in PE32+, so everything after it shifts.
  // The debug entry lies at 108 + 4 + 48 = 160 there and at 92 + 4 + 48 = 144 in PE32.
  const uint32_t countOffset = pe32Plus ? 108 : 92;  // NumberOfRvaAndSizes
  if (optionalSize < countOffset + 4) return;
  const uint32_t directories = Read32(optional + countOffset);
  const uint32_t entryOffset = countOffset + 4 + 6 * 8;  // data directory 6: debug
  // The count must reach index 6 and the header must hold the whole 8-byte entry; a header may
  // declare fewer directories than the usual 16.
  if (directories < 7 || optionalSize < entryOffset + 8) return;
  const uint32_t address = Read32(optional + entryOffset);
  const uint32_t size = Read32(optional + entryOffset + 4);
  if (!address || !size || size < 28) return;
  const uint8_t* directory = base + address;
  for (uint32_t at = 0; at + 28 <= size; at += 28) {
    const uint8_t* entry = directory + at;
    // An unreadable entry ends the search, while unreadable data further down only skips its own
    // entry.
    if (!Readable(entry, 28)) return;
    if (Read32(entry + 12) != 2 || Read32(entry + 16) < 4) continue;  // Type, SizeOfData
    const uint8_t* data = base + Read32(entry + 20);                  // AddressOfRawData
    if (!Readable(data, 4)) continue;
    // RSDS layout: tag at 0, GUID at 4, age at 20, name from 24. The first complete record wins,
    // and signature stays 0.
    if (std::memcmp(data, "RSDS", 4) == 0 && Readable(data, 28)) {
      std::memcpy(record->guid, data + 4, 16);
      record->age = Read32(data + 20);
      CopyPdbName(data + 24, record->pdbName, sizeof record->pdbName);
      return;
    }
    // The older NB10 layout has a 32-bit signature at 8 in place of a GUID, the age at 12 and the
    // name from 16. The GUID stays zero.
    if (std::memcmp(data, "NB10", 4) == 0 && Readable(data, 20)) {
      record->signature = Read32(data + 8);
      record->age = Read32(data + 12);
      CopyPdbName(data + 16, record->pdbName, sizeof record->pdbName);
      return;
    }
  }
}

}  // namespace

// Fills the header fields and leaves base and name to the caller. False means the headers were
// rejected, and the record is then untouched; true does not promise a CodeView record.
bool ReadModuleInfo(const void* image, ModuleRecord* record) {
  const uint8_t* base = static_cast<const uint8_t*>(image);
  if (!base || !Readable(base, 64) || base[0] != 'M' || base[1] != 'Z') return false;
  const uint32_t ntOffset = Read32(base + 0x3C);
  const uint8_t* nt = base + ntOffset;
  // The offset comes from the image itself, so it is limited to 256 MB and the 24 bytes of tag and
  // file header are probed before use.
  if (ntOffset > 0x10000000 || !Readable(nt, 24) || std::memcmp(nt, "PE\0\0", 4) != 0) return false;
  const uint8_t* fileHeader = nt + 4;
  const uint16_t optionalSize = Read16(fileHeader + 16);
  const uint8_t* optional = fileHeader + 20;
  // 60 bytes is the least that holds the image size, a 4-byte field at 56 in both PE32 and PE32+.
  if (optionalSize < 60 || !Readable(optional, optionalSize)) return false;
  const uint16_t magic = Read16(optional);
  if (magic != 0x10B && magic != 0x20B) return false;
  record->imageSize = Read32(optional + 56);
  record->timeStamp = Read32(fileHeader + 4);
  record->buildStamp = 0;
  // The stamp counts only when both marker words follow it. All three fields lie within the 64
  // bytes checked at the start. Zero means no stamp, and FormatModuleRecord then omits the field.
  if (Read16(base + 0x38) == kBuildStampMarker[0] && Read16(base + 0x3A) == kBuildStampMarker[1] &&
      Read32(base + 0x34) != 0)
    record->buildStamp = Read32(base + 0x34) * kBuildStampFactor;
  // Cleared before ReadCodeView, which returns without writing when the image has no usable
  // record.
  record->pdbName[0] = '\0';
  record->signature = 0;
  record->age = 0;
  std::memset(record->guid, 0, sizeof record->guid);
  ReadCodeView(base, optional, optionalSize, magic == 0x20B, record);
  return true;
}

// Builds the record in the next unused slot and counts it only when the headers could be read; a
// rejected module's slot is reused by the next call. Modules beyond 256 are dropped.
void AddModule(ModuleList* list, const void* base, const char* name) {
  if (list->count >= 256) return;
  ModuleRecord& record = list->records[list->count];
  std::memset(&record, 0, sizeof record);
  record.base = reinterpret_cast<uintptr_t>(base);
  std::snprintf(record.name, sizeof record.name, "%.255s", BaseName(name ? name : ""));
  if (ReadModuleInfo(base, &record)) ++list->count;
}

void FormatModuleRecord(const ModuleRecord& r, char* out, size_t size) {
  char guid[64];
  // The first three GUID parts are stored low byte first and the last eight bytes print in order:
  // bytes 78 56 34 12 at the start print as 12345678. The whole text takes 37 characters of the
  // 64.
  int used = std::snprintf(guid, sizeof guid, "{%08x-%04x-%04x-", Read32(r.guid), Read16(r.guid + 4),
                           Read16(r.guid + 6));
  for (int i = 8; i < 16; ++i) used += std::snprintf(guid + used, sizeof guid - used, "%02x", r.guid[i]);
  std::snprintf(guid + used, sizeof guid - used, "}");
  int length = std::snprintf(out, size, "DBG-MODULE<%016llX %08x \"%s\" \"%s\" %u %s %u %u",
                             static_cast<unsigned long long>(r.base), r.imageSize, r.name, r.pdbName,
                             r.signature, guid, r.age, r.timeStamp);
  // A cut line is left without its closing bracket; going on would make size - length wrap around.
  if (length < 0 || static_cast<size_t>(length) >= size) return;
  if (r.buildStamp) length += std::snprintf(out + length, size - length, " %8x", r.buildStamp);
  if (static_cast<size_t>(length) < size) std::snprintf(out + length, size - length, ">");
}

void SortModules(ModuleList* list) {
  std::sort(list->records, list->records + list->count,
            [](const ModuleRecord& a, const ModuleRecord& b) { return a.base < b.base; });
}

void WriteLoadedModules(ILogWriter* writer) {
  // Being static, the list is shared by all callers. WriteCrashReport reaches this code only under
  // its single-entry guard.
  static ModuleList list;  // 140 KB: not on a crashed thread's stack
  list.count = 0;
  System_Debug::CollectModules(&list);
  SortModules(&list);
  WriteSectionHeader(writer, "Loaded Modules");
  char line[1025];
  for (uint32_t i = 0; i < list.count; ++i) {
    FormatModuleRecord(list.records[i], line, sizeof line);
    // The line goes through "%s" because a module name may contain percent signs.
    writer->Printf("%s", line);
  }
}

}  // namespace Debug
}  // namespace Tessaril
