// Read-only mappings of open files: a range of a file's bytes in memory,
// read where they lie instead of copied out by reads.
//
// A mapping is an offer. It is refused (false, code kErrorUnsupported) where
// reads must go through the file layer or where the bytes could vanish under
// the readers: when a layer above the system layer of the default stack
// handles a read call (the tests' fault and crash layers, the streaming
// layer), and on volumes that are not local fixed disks (network volumes,
// discs; Windows: every drive type but fixed disks and RAM disks). Callers
// then read as before.
//
// A file can still shrink under a POSIX mapping (another process truncates
// it, a disk returns an I/O error): reading a page that is gone would raise
// SIGBUS. A handler taken while mappings live puts zero bytes in place of
// such a page, counts it in the mapping's faults and lets the reader go on;
// a reader compares the count before and after it used the bytes and, when
// it rose, takes them as unreadable. Signals of other origins go to the
// handler that was there before. Windows refuses to shrink a file that has
// a mapped view, so its faults stay 0.
//
// Bodies: core/Source/System/File/FileMapping.cpp (the refusals),
// macos/System/FileMapping_MacOSX.cpp (mmap), core/Source/System/File/FileMapping_Win32.cpp
// (CreateFileMapping, MapViewOfFile).
#pragma once

#include <atomic>
#include <cstdint>

namespace Tessaril {
namespace File {

struct FileHandle;

/// Advice bits of MapFile and AdviseMapping.
enum : uint32_t {
  kMapSequential = 0x1,  // read from start to end: read ahead far, drop behind
  kMapWillNeed = 0x2,    // the bytes are read soon: start bringing them in now
  kMapDone = 0x4,        // the bytes are read: let go of the memory that maps them (a later read maps them again)
};

/// One mapping, made by MapFile, freed by UnmapFile.
struct FileMapping {
  const uint8_t* bytes;           // the mapped range's first byte (the file's byte at `offset`)
  uint64_t offset;                // where the range starts in the file
  uint64_t size;                  // bytes of the range
  void* base;                     // the system's start of the mapped region (page or granule aligned)
  uint64_t regionSize;            // its length
  intptr_t osMapping;             // Windows: the mapping object; POSIX: unused
  uint64_t fileId[2];             // the file's identity: device and inode, or volume and file index
  uint64_t handleSerial;          // the serial of the handle it was made through
  std::atomic<uint32_t> faults;   // pages found gone and read as zeros (POSIX)
};

/// Maps `size` bytes of the open file from `offset` (any offset) read-only,
/// with the advice for the whole range. False, with *mapping null and the
/// thread's error context set: code kErrorUnsupported when the mapping is
/// refused (see above) or the system cannot map it, kErrorInvalid for a
/// handle that is not open, a size of 0 or a range beyond the file's end.
[[nodiscard]] bool MapFile(FileHandle* handle, uint64_t offset, uint64_t size, uint32_t advice,
                           FileMapping** mapping);
/// Unmaps and frees the mapping; null is ignored.
void UnmapFile(FileMapping* mapping);
/// Advice for `size` bytes of the mapping from `offset` within it (clamped
/// to the range); only a hint: nothing fails.
void AdviseMapping(FileMapping* mapping, uint64_t offset, uint64_t size, uint32_t advice);
/// Whether the handle still has the mapped file open and the file still
/// holds the whole range (a file replaced under the same name, reopened or
/// shrunk since: false).
bool IsMappingOf(const FileMapping* mapping, FileHandle* handle);
/// Whether MapFile could map files at all now: no layer above the system
/// layer of the default stack handles a read call.
bool CanMapFiles();

}  // namespace File
}  // namespace Tessaril
