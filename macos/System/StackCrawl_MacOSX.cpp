// macOS stack crawl: the frame-pointer capture of the calling thread, and the
// description of a code address as "symbol + offset" with the symbol read
// from the Mach-O file of the image that holds it and demangled by the
// system's c++filt behind a pseudo-terminal.
//
// Image files are outside input: every size, count and offset of a header is
// checked against the mapped file (or slice) before it is used, with 64-bit
// arithmetic, so a truncated or hostile file adds no symbol and reads nothing
// outside itself.
//
// Only POSIX code (and Darwin calls through macos/Compat) lives here.
#include "StackCrawl_MacOSX.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "Compat/MachDebug.h"
#include "Tessaril/Debug.h"
#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <util.h>
#else
#include <pty.h>
#endif

namespace System_StackCrawl {
namespace {

// Mach-O numbers, as the file format defines them.
constexpr uint32_t kMagic32 = 0xFEEDFACE;
constexpr uint32_t kMagic64 = 0xFEEDFACF;
constexpr uint32_t kFatMagic = 0xCAFEBABE;
constexpr uint32_t kCommandSegment = 0x1;
constexpr uint32_t kCommandSymbolTable = 0x2;
constexpr uint32_t kCommandSegment64 = 0x19;
constexpr uint8_t kStabFunction = 0x24;
constexpr uint8_t kDefinedInSection = 0x0E;
// Size of one string-pool block, and so the longest name the pool can hold, terminator included.
constexpr size_t kPoolBlock = 64 * 1024;

uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

// Little-endian reads from a checked range, swapped for the other order.
struct Reader {
  // Points to the start of the chosen slice, not of the file, so offsets given to the reader count
  // from the slice's own header.
  const uint8_t* data;
  uint64_t size;
  bool swap;
  // Compares by subtraction because offset + length could wrap. With size 100, offset 96 and
  // length 8, the first test passes and 8 <= 4 then fails.
  bool Has(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
  // Checks no bounds itself: the range must already have been tested. The memcpy allows offsets
  // that are not aligned.
  uint32_t U32(uint64_t offset) const {
    uint32_t v;
    memcpy(&v, data + offset, 4);
    return swap ? Swap32(v) : v;
  }
  uint64_t U64(uint64_t offset) const {
    uint64_t v;
    memcpy(&v, data + offset, 8);
    return swap ? __builtin_bswap64(v) : v;
  }
};

// The address is where the symbol lies in memory, after rebasing. The name points into g_pool and
// is valid only until ClearSymbols.
struct Symbol {
  uint64_t address;
  const char* name;  // null: the end of a segment
};

// The process-wide table, its string pool and the demangler; under g_lock.
std::recursive_mutex g_lock;
// Kept sorted by address, which the binary search in LookupSymbol depends on. Entries go in
// through MergeSymbols.
std::vector<Symbol> g_symbols;
// Growing this vector moves the pointers but not the blocks, so names already handed to g_symbols
// stay where they are.
std::vector<std::unique_ptr<char[]>> g_pool;
// Starts at "full" so that the first PoolCopy allocates a block before it calls back() on the
// vector.
size_t g_poolUsed = kPoolBlock;
std::vector<std::string> g_loaded;  // path, segment, start and processor of each segment read
// Master side of the demangler's pseudo-terminal, -1 while none runs. It is set and reset together
// with g_demanglerProcess.
int g_demangler = -1;
pid_t g_demanglerProcess = -1;
std::string g_demanglerPath = "/usr/bin/c++filt";

// Appends a terminated copy to the current block and returns it. The caller holds g_lock. A name
// too long for a whole block is cut to 65535 bytes plus the terminator.
const char* PoolCopy(const char* text, size_t length) {
  if (length + 1 > kPoolBlock) length = kPoolBlock - 1;
  // A name is never split over two blocks: when it does not fit, the rest of the current block is
  // left unused and a new one begins.
  if (g_poolUsed + length + 1 > kPoolBlock) {
    g_pool.emplace_back(new char[kPoolBlock]);
    g_poolUsed = 0;
  }
  char* copy = g_pool.back().get() + g_poolUsed;
  memcpy(copy, text, length);
  copy[length] = '\0';
  g_poolUsed += length + 1;
  return copy;
}

// A read-only map of a whole file, unmapped with the holder.
class MappedFile {
 public:
  explicit MappedFile(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat status;
    // Only regular files of at least 4096 bytes are mapped. In the other cases data() stays null,
    // which is how LoadSymbols learns of the failure.
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size >= 4096) {
      void* map = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        data_ = static_cast<const uint8_t*>(map);
        size_ = static_cast<uint64_t>(status.st_size);
      }
    }
    // The mapping outlives the descriptor, so the file can be closed at once on every path.
    close(fd);
  }
  ~MappedFile() {
    if (data_) munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
  }
  // A copy would unmap the same range a second time in its destructor.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

bool SameProcessor(int32_t type, int32_t subtype, int32_t wantType, int32_t wantSubtype) {
  // The subtype's top byte holds capability bits, not the model.
  return type == wantType && (subtype & 0x00FFFFFF) == (wantSubtype & 0x00FFFFFF);
}

// The thin header for the processor: the file itself, or its fat slice.
bool FindSlice(const uint8_t* data, uint64_t size, int32_t cpuType, int32_t cpuSubtype, Reader* slice) {
  // Eight bytes cover the magic and the slice count read below.
  if (size < 8) return false;
  uint32_t magic;
  memcpy(&magic, data, 4);
  if (magic == kFatMagic || magic == Swap32(kFatMagic)) {
    // On a little-endian machine the big-endian magic reads as 0xBEBAFECA, which differs from
    // kFatMagic and turns swapping on for the whole fat header.
    const Reader fat{data, size, magic != kFatMagic};  // big-endian on every machine
    const uint32_t count = fat.U32(4);
    // Each slice record takes 20 bytes. The product is made in 64 bits, so even a count of
    // 0xFFFFFFFF cannot wrap and pass the check.
    if (!fat.Has(8, static_cast<uint64_t>(count) * 20)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      const uint64_t at = 8 + static_cast<uint64_t>(i) * 20;
      const int32_t type = static_cast<int32_t>(fat.U32(at));
      const int32_t subtype = static_cast<int32_t>(fat.U32(at + 4));
      const uint64_t offset = fat.U32(at + 8);
      const uint64_t length = fat.U32(at + 12);
      if (!SameProcessor(type, subtype, cpuType, cpuSubtype)) continue;
      if (!fat.Has(offset, length)) return false;
      return FindSlice(data + offset, length, cpuType, cpuSubtype, slice) && slice->data == data + offset;
    }
    return false;
  }
  // A thin file is accepted in either byte order; the swapped forms of the magic decide whether
  // the reader swaps.
  if (magic == kMagic32 || magic == kMagic64 || magic == Swap32(kMagic32) || magic == Swap32(kMagic64)) {
    *slice = Reader{data, size, magic == Swap32(kMagic32) || magic == Swap32(kMagic64)};
    return true;
  }
  return false;
}

// Inserts sorted entries of one segment, keeping the table sorted.
void MergeSymbols(std::vector<Symbol>* added) {
  // The file's symbol table need not be in address order, while std::merge requires both inputs
  // sorted. The stable sort keeps file order among equal addresses.
  std::stable_sort(added->begin(), added->end(),
                   [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  std::vector<Symbol> merged;
  merged.reserve(g_symbols.size() + added->size());
  // One linear pass instead of single insertions: a table of 0x1000 and 0x3000 merged with 0x2000
  // gives 0x1000, 0x2000, 0x3000. On equal addresses the older entries come first.
  std::merge(g_symbols.begin(), g_symbols.end(), added->begin(), added->end(), std::back_inserter(merged),
             [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  g_symbols.swap(merged);
}

// Ends the demangler if one runs and resets both variables, so the next Demangle starts afresh.
// The caller holds g_lock. It blocks until the child has exited, since waitpid must collect it to
// leave no zombie.
void StopDemangler() {
  if (g_demangler >= 0) close(g_demangler);
  // The test matters beyond tidiness: kill with -1 would signal every process the user may signal,
  // and with 0 the whole process group.
  if (g_demanglerProcess > 0) {
    kill(g_demanglerProcess, SIGTERM);
    (void)waitpid(g_demanglerProcess, nullptr, 0);
  }
  g_demangler = -1;
  g_demanglerProcess = -1;
}

}  // namespace

// Walks the load commands of each image in memory, not in its file, and stops at the first segment
// that covers the address. `found` is written only on success.
bool FindImage(uint64_t address, ImageSegment* found) {
  const uint32_t count = _dyld_image_count();
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* header = reinterpret_cast<const uint8_t*>(_dyld_get_image_header(i));
    const char* path = _dyld_get_image_name(i);
    if (!header || !path) continue;
    uint32_t magic;
    memcpy(&magic, header, 4);  // a loaded image is in the machine's own order
    if (magic != kMagic32 && magic != kMagic64) continue;
    const bool is64 = magic == kMagic64;
    int32_t cpuType, cpuSubtype;
    uint32_t commands, commandsSize;
    memcpy(&cpuType, header + 4, 4);
    memcpy(&cpuSubtype, header + 8, 4);
    memcpy(&commands, header + 16, 4);
    memcpy(&commandsSize, header + 20, 4);
    const intptr_t slide = _dyld_get_image_vmaddr_slide(i);
    // The load commands follow the header directly, which is 32 bytes long in 64-bit images and 28
    // in 32-bit ones.
    const uint8_t* command = header + (is64 ? 32 : 28);
    const uint8_t* end = command + commandsSize;
    for (uint32_t c = 0; c < commands && command + 8 <= end; ++c) {
      uint32_t kind, size;
      memcpy(&kind, command, 4);
      memcpy(&size, command + 4, 4);
      // A size below 8 could keep the walk from advancing, and one beyond the end would leave the
      // command area. Either ends the search in this image only.
      if (size < 8 || command + size > end) break;
      // Commands that are not segments leave the length at 0 and so fail the range test below.
      uint64_t start = 0, length = 0;
      if (kind == kCommandSegment && size >= 56) {
        uint32_t a, l;
        memcpy(&a, command + 24, 4);
        memcpy(&l, command + 28, 4);
        start = a;
        length = l;
      } else if (kind == kCommandSegment64 && size >= 72) {
        memcpy(&start, command + 24, 8);
        memcpy(&length, command + 32, 8);
      }
      // Turns the linked address into the loaded one: 0x100000000 with a slide of 0x5000 gives
      // 0x100005000. A negative slide works too, because unsigned addition wraps.
      start += static_cast<uint64_t>(slide);
      // The difference is compared, not start + length, which could overflow for a segment near
      // the top of the address space.
      if (length && address >= start && address - start < length) {
        found->path = path;
        // The field is 16 bytes and has no terminator when the name fills it, hence the
        // seventeenth byte.
        memcpy(found->segmentName, command + 8, 16);
        found->segmentName[16] = '\0';
        found->segmentStart = start;
        found->cpuType = cpuType;
        found->cpuSubtype = cpuSubtype;
        return true;
      }
      command += size;
    }
  }
  return false;
}

// Finds the named segment and the symbol table in the file, then adds the segment's symbols
// rebased to segmentStart. Nothing enters the table until all structures have passed their checks.
bool LoadSymbols(uint64_t segmentStart, const char* imagePath, const char* segmentName, int32_t cpuType,
                 int32_t cpuSubtype) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // The start address is part of the key because the entries hold loaded addresses: the same image
  // at another address needs its own set.
  const std::string key = std::string(imagePath) + "\n" + segmentName + "\n" + std::to_string(segmentStart) + "\n" +
                          std::to_string(cpuType);
  // A segment already read counts as success; reading it again would only duplicate its entries.
  if (std::find(g_loaded.begin(), g_loaded.end(), key) != g_loaded.end()) return true;
  MappedFile file(imagePath);
  if (!file.data()) return false;
  Reader image;
  if (!FindSlice(file.data(), file.size(), cpuType, cpuSubtype, &image)) return false;
  // FindSlice accepts no slice under 8 bytes, so the magic can be read before the header check.
  // The reader has undone any swap, so one comparison covers both byte orders.
  uint32_t magic = image.U32(0);
  const bool is64 = magic == kMagic64;
  const uint64_t headerSize = is64 ? 32 : 28;
  if (!image.Has(0, headerSize)) return false;
  if (!SameProcessor(static_cast<int32_t>(image.U32(4)), static_cast<int32_t>(image.U32(8)), cpuType, cpuSubtype))
    return false;
  const uint32_t commands = image.U32(16);
  const uint64_t commandsSize = image.U32(20);
  if (!image.Has(headerSize, commandsSize)) return false;

  bool haveSegment = false, haveTable = false;
  uint64_t segmentAddress = 0, segmentSize = 0;
  uint64_t symbolOffset = 0, symbolCount = 0, stringOffset = 0, stringSize = 0;
  uint64_t at = headerSize;
  const uint64_t end = headerSize + commandsSize;
  for (uint32_t c = 0; c < commands; ++c) {
    // `at` never passes `end`, because each accepted size is at most end - at. The subtraction
    // therefore cannot wrap.
    if (end - at < 8) return false;
    const uint32_t kind = image.U32(at);
    const uint64_t size = image.U32(at + 4);
    // The minimum of 8 guarantees progress and covers the kind and size fields just read.
    if (size < 8 || size > end - at) return false;
    // The first segment of that name wins. Comparing at most 16 characters keeps strncmp inside
    // the name field when it has no terminator.
    if (kind == kCommandSegment && size >= 56 && !haveSegment &&
        strncmp(reinterpret_cast<const char*>(image.data + at + 8), segmentName, 16) == 0) {
      segmentAddress = image.U32(at + 24);
      segmentSize = image.U32(at + 28);
      haveSegment = true;
    } else if (kind == kCommandSegment64 && size >= 72 && !haveSegment &&
               strncmp(reinterpret_cast<const char*>(image.data + at + 8), segmentName, 16) == 0) {
      segmentAddress = image.U64(at + 24);
      segmentSize = image.U64(at + 32);
      haveSegment = true;
    } else if (kind == kCommandSymbolTable && size >= 24) {
      symbolOffset = image.U32(at + 8);
      symbolCount = image.U32(at + 12);
      stringOffset = image.U32(at + 16);
      stringSize = image.U32(at + 20);
      haveTable = true;
    }
    at += size;
  }
  // A symbol entry takes 16 bytes in 64-bit files and 12 in 32-bit ones. The count comes from 32
  // bits, so the product below fits easily in 64.
  const uint64_t entrySize = is64 ? 16 : 12;
  if (!haveSegment || !haveTable || !image.Has(symbolOffset, symbolCount * entrySize) ||
      !image.Has(stringOffset, stringSize))
    return false;

  std::vector<Symbol> added;
  const char* strings = reinterpret_cast<const char*>(image.data + stringOffset);
  for (uint64_t i = 0; i < symbolCount; ++i) {
    const uint64_t entry = symbolOffset + i * entrySize;
    const uint64_t nameIndex = image.U32(entry);
    const uint8_t type = image.data[entry + 4];
    const uint64_t value = is64 ? image.U64(entry + 8) : image.U32(entry + 8);
    // Keeps function stabs and types with all bits of 0x0E set: 0x0F passes, while 0x01 (undefined
    // external) gives 0 and is skipped.
    if (type != kStabFunction && (type & kDefinedInSection) != kDefinedInSection) continue;
    // Index 0 means the symbol has no name.
    if (nameIndex == 0 || nameIndex >= stringSize) continue;
    // The search is bounded by the string table, so a last name without a terminator cannot lead
    // the read past it.
    const void* terminator = memchr(strings + nameIndex, '\0', stringSize - nameIndex);
    if (!terminator) continue;  // a name running off the table
    const size_t length = static_cast<const char*>(terminator) - (strings + nameIndex);
    if (length == 0 || value < segmentAddress || value - segmentAddress >= segmentSize) continue;
    // Rebases from the file's address to memory: value 0x100001A30 in a segment linked at
    // 0x100000000 and loaded at 0x104000000 becomes 0x104001A30. The name must be copied, since
    // the map goes away on return.
    added.push_back({value - segmentAddress + segmentStart, PoolCopy(strings + nameIndex, length)});
  }
  // The end marker keeps an address beyond the segment from being credited to its last symbol.
  added.push_back({segmentStart + segmentSize, nullptr});
  MergeSymbols(&added);
  // Recorded only after success, so a failed file is tried again on the next call.
  g_loaded.push_back(key);
  return true;
}

// Searches only what has been loaded; it reads no file. On false both outputs are left as they
// were.
bool LookupSymbol(uint64_t address, std::string* name, uint64_t* distance) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // Finds the first entry above the address, and the one before it is the nearest at or below.
  // With symbols at 0x1000 and 0x1040, address 0x1052 gives the second and a distance of 0x12.
  auto after = std::upper_bound(g_symbols.begin(), g_symbols.end(), address,
                                [](uint64_t a, const Symbol& s) { return a < s.address; });
  if (after == g_symbols.begin()) return false;
  const Symbol& symbol = *(after - 1);
  if (!symbol.name || !*symbol.name) return false;
  *name = symbol.name;
  *distance = address - symbol.address;
  return true;
}

size_t SymbolCount() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return g_symbols.size();
}

void ClearSymbols() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // The entries point into the pool, so both must be emptied under the same lock.
  g_symbols.clear();
  g_pool.clear();
  // With no blocks left, the "full" value makes the next PoolCopy allocate one.
  g_poolUsed = kPoolBlock;
  // If the keys stayed, LoadSymbols would report success for these segments without adding
  // anything.
  g_loaded.clear();
}

// The caller owns the results: it must close the descriptor and wait for the child, as
// StopDemangler does.
int CreatePseudoTTY(const char* program, const char* const* arguments, int* processId) {
  struct stat status;
  // Tested before the fork because a failed execv in the child is not reported back; the child
  // merely exits.
  if (!program || stat(program, &status) != 0 || !S_ISREG(status.st_mode)) return -1;
  // Built before the fork so that the child does not allocate. Another thread might have held the
  // heap's lock at the moment of the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const char* const* a = arguments; a && *a; ++a) argv.push_back(const_cast<char*>(*a));
  argv.push_back(nullptr);
  int master = -1;
  const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
  if (child < 0) {
    fprintf(stderr, "System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", program);
    return -1;
  }
  if (child == 0) {
    execv(program, argv.data());
    // Skips the exit handlers and stdio buffers inherited from the parent, which exit() would run
    // and flush a second time.
    _exit(0);
  }
  struct termios settings;
  if (tcgetattr(master, &settings) == 0) {
    // With echo on, ReadLine would get back the name just written instead of the program's answer.
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    settings.c_oflag &= ~static_cast<tcflag_t>(ONLCR);
    (void)tcsetattr(master, TCSANOW, &settings);
  }
  if (processId) *processId = child;
  return master;
}

// Sends the text as given, so the caller supplies the newline. Loops because a single write may
// take only part of it.
bool WriteLine(int descriptor, const char* text) {
  size_t left = strlen(text);
  while (left) {
    const ssize_t wrote = write(descriptor, text, left);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      fputs("System_StackCrawl::WriteLine: *** unable to write to file descriptor\n", stderr);
      return false;
    }
    text += wrote;
    left -= static_cast<size_t>(wrote);
  }
  return true;
}

// Reads one byte at a time, so nothing after the newline is taken from the descriptor and lost to
// the next call.
bool ReadLine(int descriptor, char* buffer, size_t size) {
  if (size < 2) return false;
  size_t used = 0;
  // Keeps two bytes free for the newline and terminator: a size of 8 holds at most 6 characters.
  while (used + 2 < size) {
    char c;
    const ssize_t got = read(descriptor, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      fputs("System_StackCrawl::ReadLine: *** unable to read from file descriptor\n", stderr);
      return false;
    }
    if (c == '\n') break;
    if (c != '\r') buffer[used++] = c;
  }
  buffer[used++] = '\n';
  buffer[used] = '\0';
  return true;
}

// Sends one line and waits for one line in answer. The lock covers the whole exchange, so answers
// cannot be mixed up between threads.
std::string Demangle(const std::string& name) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  if (g_demangler < 0) {
    // Mach-O names carry a leading underscore; "-_" strips it for the tool.
    static const char* const arguments[] = {"-_", nullptr};
    int child = -1;
    g_demangler = CreatePseudoTTY(g_demanglerPath.c_str(), arguments, &child);
    g_demanglerProcess = child;
    if (g_demangler < 0) {
      g_demanglerProcess = -1;
      return name;
    }
  }
  char line[8192];
  // A newline inside the name would draw two answers and put later calls out of step, so it is
  // tested first, before anything is written. After a failure the tool is stopped and the next
  // call starts a new one.
  if (name.find('\n') != std::string::npos || !WriteLine(g_demangler, (name + "\n").c_str()) ||
      !ReadLine(g_demangler, line, sizeof line)) {
    StopDemangler();
    return name;
  }
  line[strcspn(line, "\n")] = '\0';
  return line;
}

void SetDemanglerPath(const char* path) {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  // The running tool still comes from the old path; the next Demangle starts one from the new
  // path.
  StopDemangler();
  g_demanglerPath = path ? path : "/usr/bin/c++filt";
}

int DemanglerProcess() {
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  return g_demangler < 0 ? -1 : static_cast<int>(g_demanglerProcess);
}

}  // namespace System_StackCrawl

namespace Tessaril {
namespace Debug {

// `count` carries the array's capacity in and the number stored out. The first address is the
// return into this function's caller; `skip` drops that many from the front.
bool CaptureStackTrace(uint64_t* addresses, uint32_t* count, uint32_t skip) {
  const uint32_t capacity = *count;
  *count = 0;
  // x86_64 frames: [rbp] is the caller's rbp, [rbp + 8] the return address.
  uint64_t frame = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  // Skipped frames count towards the 128 steps too, so the walk is bounded whatever the chain
  // holds.
  for (int step = 0; step < 128 && *count < capacity; ++step) {
    // A null or misaligned frame pointer ends the trace normally, with the addresses found so far.
    if (frame < 4096 || frame % 8) break;
    uint64_t words[2];
    mach_vm_size_t got = 0;
    // The kernel makes the copy, so an unmapped frame yields an error code where a plain read
    // would crash.
    if (mach_vm_read_overwrite(mach_task_self(), frame, sizeof words, reinterpret_cast<uintptr_t>(words), &got) !=
            KERN_SUCCESS ||
        got != sizeof words)
      return false;
    const uint64_t returnAddress = words[1];
    if (returnAddress < 4096) break;
    if (skip)
      --skip;
    else
      addresses[(*count)++] = returnAddress;
    if (words[0] <= frame) break;  // a chain must climb the stack
    frame = words[0];
  }
  return true;
}

// Tries the table, then the symbols of the image that holds the address, then the dynamic linker.
// Later addresses in the same segment are answered from the table without opening the file.
void DescribeAddress(uint64_t address, char* text, size_t size, uint64_t* offset) {
  using namespace System_StackCrawl;
  // Cleared first, so an address that cannot be described gives an empty text and offset 0.
  if (text && size) text[0] = '\0';
  if (offset) *offset = 0;
  // Held across all steps. The helpers lock it again, which works only because the mutex is
  // recursive.
  std::lock_guard<std::recursive_mutex> hold(g_lock);
  std::string name;
  uint64_t distance = 0;
  bool found = LookupSymbol(address, &name, &distance);
  if (!found) {
    ImageSegment image;
    if (FindImage(address, &image)) {
      (void)LoadSymbols(image.segmentStart, image.path.c_str(), image.segmentName, image.cpuType, image.cpuSubtype);
      found = LookupSymbol(address, &name, &distance);
    }
  }
  if (!found) {
    // Images that are not Mach-O (ELF under the stand-in): the dynamic
    // linker's nearest exported symbol, written as Mach-O spells it.
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &info) && info.dli_sname &&
        info.dli_saddr) {
      // The demangler runs with "-_" and strips one underscore, so one is added here: _Z3foov goes
      // out as __Z3foov and comes back as foo().
      name = std::string("_") + info.dli_sname;
      distance = address - reinterpret_cast<uintptr_t>(info.dli_saddr);
      found = true;
    }
  }
  if (!found) return;
  if (offset) *offset = distance;
  const std::string demangled = Demangle(name);
  // Text too long for the buffer is cut, and still terminated.
  if (text && size) snprintf(text, size, "%s", demangled.c_str());
}

}  // namespace Debug
}  // namespace Tessaril
