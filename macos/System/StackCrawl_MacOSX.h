// The macOS stack crawl's helpers: loaded images, Mach-O symbol tables read
// from the image files, the process-wide table of symbols and the demangler
// behind a pseudo-terminal. Private to the macOS layer and its tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace System_StackCrawl {

/// Mach-O processor types of the images this layer reads.
constexpr int32_t kCpuTypeX86 = 7;
constexpr int32_t kCpuTypeX86_64 = 0x01000007;
constexpr int32_t kCpuSubtypeX86All = 3;

/// The image and segment that hold an address.
struct ImageSegment {
  std::string path;         // the image's file
  char segmentName[17];     // e.g. "__TEXT"
  uint64_t segmentStart;    // where the segment lies in memory
  int32_t cpuType;
  int32_t cpuSubtype;
};

/// The loaded image whose segment holds the address; false when none does.
bool FindImage(uint64_t address, ImageSegment* found);

/// Reads the image file's symbols of the segment into the table. Files
/// shorter than 4096 bytes, without a slice for the processor, or whose
/// structures do not lie within the file add nothing (false).
bool LoadSymbols(uint64_t segmentStart, const char* imagePath, const char* segmentName, int32_t cpuType,
                 int32_t cpuSubtype);

/// The nearest symbol at or below the address: its name and the distance;
/// false when there is none (or the nearest entry ends a segment).
bool LookupSymbol(uint64_t address, std::string* name, uint64_t* distance);

/// Entries in the table, end markers included.
size_t SymbolCount();
/// Empties the table and the string pool.
void ClearSymbols();

/// Starts the program on a new pseudo-terminal with echo and the newline
/// mapping off; its master descriptor, or -1 (missing program, failed fork).
/// The child's process id goes to `processId` when given.
int CreatePseudoTTY(const char* program, const char* const* arguments, int* processId = nullptr);
bool WriteLine(int descriptor, const char* text);
/// One line into `buffer` (its newline and terminator included); false when
/// reading fails.
bool ReadLine(int descriptor, char* buffer, size_t size);

/// The demangled form of a symbol name through the running demangler (started
/// on first need); the name itself when the tool is missing or fails.
std::string Demangle(const std::string& name);
/// The demangling tool ("/usr/bin/c++filt" unless a test sets another; null
/// restores it). Stops a running one.
void SetDemanglerPath(const char* path);
/// The demangler's process id, or -1 when it does not run.
int DemanglerProcess();

}  // namespace System_StackCrawl
