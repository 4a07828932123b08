// The Mach-O reader: finds the component section of a thin or universal
// ("fat") Mach-O file and reads its text. Only the fields the search needs
// are read, each decoded in the image's own byte order (a thin magic read
// little-endian as 0xCEFAEDFE or 0xCFFAEDFE marks a big-endian, "swapped",
// image); the universal header is always big-endian.
//
// The file is another product's and may be damaged or hostile: every load
// command must be at least 8 bytes and lie inside the file, a segment's
// sections must lie inside its command, and the section found must lie
// inside the file and be no larger than kMaxComponentTextSize, so the search
// ends within the file's size and reads and allocates only what is there.
// Offsets are 64-bit throughout.
#include <cstdio>
#include <cstring>

#include "Tessaril/Debug.h"
#include "Version/ComponentReaders.h"
#include "VersionPaths.h"

namespace Version {

namespace {

// Layouts of the Mach-O structures: total sizes and the offsets of the
// fields read (segment command sizes count its 8-byte command header).
struct mach_header {
  static constexpr uint32_t kSize = 28;
};
struct mach_header_64 {
  static constexpr uint32_t kSize = 32;
};
struct segment_command {
  static constexpr uint32_t kSize = 56;
  static constexpr uint32_t kSectionCountAt = 48;
};
struct segment_command_64 {
  static constexpr uint32_t kSize = 72;
  static constexpr uint32_t kSectionCountAt = 64;
};
struct section {
  static constexpr uint32_t kSize = 68;
  static constexpr uint32_t kSizeAt = 36;
  static constexpr uint32_t kOffsetAt = 40;
  static constexpr bool kWideSize = false;
};
struct section_64 {
  static constexpr uint32_t kSize = 80;
  static constexpr uint32_t kSizeAt = 40;
  static constexpr uint32_t kOffsetAt = 48;
  static constexpr bool kWideSize = true;
};

constexpr uint32_t kUniversalHeaderSize = 8;
constexpr uint32_t kUniversalEntrySize = 20;
constexpr uint32_t kCpuTypeX86 = 7;
constexpr uint32_t kCommandSegment = 1;
constexpr uint32_t kCommandSegment64 = 25;
constexpr uint32_t kCommandHeaderSize = 8;
constexpr uint32_t kNameSize = 16;
constexpr char kSegmentName[] = "__TEXT";

void Report(const char* message) {
  char line[256];
  std::snprintf(line, sizeof line, "%s\n", message);
  Tessaril::Debug::OutputString(line);
}

uint32_t Load32(const uint8_t* p, bool bigEndian) {
  if (bigEndian) return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
  return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

uint64_t Load64(const uint8_t* p, bool bigEndian) {
  const uint64_t first = Load32(p, bigEndian);
  const uint64_t second = Load32(p + 4, bigEndian);
  return bigEndian ? first << 32 | second : second << 32 | first;
}

/// The names compare over at most 16 characters, as the fields hold them.
bool NameEquals(const uint8_t* field, const char* name) {
  return std::strncmp(reinterpret_cast<const char*>(field), name, kNameSize) == 0;
}

/// Where a search stands.
struct SectionSearch {
  const char* segmentName = nullptr;  // the segment asked for
  const char* sectionName = nullptr;  // the section asked for
  bool swapped = false;     // big-endian image
  bool found = false;       // offset and size below are the section's
  uint64_t offset = 0;      // from the image's start
  uint64_t size = 0;
};

class SegmentParser {
 public:
  virtual ~SegmentParser() = default;
  /// Looks through the segment command at `start` (`commandSize` bytes,
  /// inside the file). False when the file cannot be read or is damaged;
  /// true otherwise, with search->found set when the section is there.
  virtual bool FindSection(MachOInput& file, uint64_t start, uint32_t commandSize, SectionSearch* search) = 0;
};

template <class Command, class Section>
class SegmentParserTemplate : public SegmentParser {
 public:
  bool FindSection(MachOInput& file, uint64_t start, uint32_t commandSize, SectionSearch* search) override {
    uint8_t command[Command::kSize];
    if (commandSize < Command::kSize ||
        !file.ReadAt(start + kCommandHeaderSize, command + kCommandHeaderSize, Command::kSize - kCommandHeaderSize)) {
      Report("Unable to read segment header");
      return false;
    }
    if (!NameEquals(command + 8, search->segmentName)) return true;
    const uint32_t count = Load32(command + Command::kSectionCountAt, search->swapped);
    if (count > (commandSize - Command::kSize) / Section::kSize) {
      Report("Unable to read section header");
      return false;
    }
    uint64_t at = start + Command::kSize;
    for (uint32_t i = 0; i < count; ++i, at += Section::kSize) {
      uint8_t header[Section::kSize];
      if (!file.ReadAt(at, header, Section::kSize)) {
        Report("Unable to read section header");
        return false;
      }
      if (!NameEquals(header, search->sectionName) || !NameEquals(header + kNameSize, search->segmentName)) continue;
      search->size = Section::kWideSize ? Load64(header + Section::kSizeAt, search->swapped)
                                        : Load32(header + Section::kSizeAt, search->swapped);
      search->offset = Load32(header + Section::kOffsetAt, search->swapped);
      search->found = true;
      return true;
    }
    return true;
  }
};

class HeaderParser {
 public:
  virtual ~HeaderParser() = default;
  /// Walks the load commands of the image at `image`; true when the section
  /// was found.
  virtual bool FindSection(MachOInput& file, uint64_t image, SectionSearch* search) = 0;
};

template <class Header>
class HeaderParserTemplate : public HeaderParser {
 public:
  bool FindSection(MachOInput& file, uint64_t image, SectionSearch* search) override {
    uint8_t header[Header::kSize];
    if (!file.ReadAt(image, header, Header::kSize)) {
      Report("Unable to read Mach header");
      return false;
    }
    const uint32_t commands = Load32(header + 16, search->swapped);
    SegmentParserTemplate<segment_command, section> segments32;
    SegmentParserTemplate<segment_command_64, section_64> segments64;
    const uint64_t end = file.Size();
    uint64_t start = image + Header::kSize;
    for (uint32_t i = 0; i < commands; ++i) {
      uint8_t command[kCommandHeaderSize];
      if (!file.ReadAt(start, command, kCommandHeaderSize)) {
        Report("Unable to read command header");
        return false;
      }
      const uint32_t kind = Load32(command, search->swapped) & 0x7FFFFFFFu;
      const uint32_t size = Load32(command + 4, search->swapped);
      // A command smaller than its own header would be read again and again;
      // one past the end of the file is damaged.
      if (size < kCommandHeaderSize || size > end - start) {
        Report("Invalid command size");
        return false;
      }
      SegmentParser* parser = kind == kCommandSegment     ? static_cast<SegmentParser*>(&segments32)
                              : kind == kCommandSegment64 ? static_cast<SegmentParser*>(&segments64)
                                                          : nullptr;
      if (parser) {
        if (!parser->FindSection(file, start, size, search)) return false;
        if (search->found) return true;
      }
      start += size;
    }
    char message[128];
    std::snprintf(message, sizeof message, "Couldn't find requested segment/section %s/%s", search->segmentName,
                  search->sectionName);
    Report(message);
    return false;
  }
};

/// The image offset of a universal file's chosen architecture: the last
/// 32-bit Intel entry, else the first.
bool ChooseUniversalImage(MachOInput& file, uint64_t* image) {
  uint8_t header[kUniversalHeaderSize];
  if (!file.ReadAt(0, header, kUniversalHeaderSize)) {
    Report("Unable to read universal binary header");
    return false;
  }
  const uint32_t count = Load32(header + 4, true);
  if (count == 0) {
    Report("Universal binary has no architectures");
    return false;
  }
  if (count > (file.Size() - kUniversalHeaderSize) / kUniversalEntrySize) {
    Report("Unable to read fat architecture headers");
    return false;
  }
  uint64_t first = 0, intel = 0;
  bool hasIntel = false;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t entry[kUniversalEntrySize];
    if (!file.ReadAt(kUniversalHeaderSize + uint64_t(i) * kUniversalEntrySize, entry, kUniversalEntrySize)) {
      Report("Unable to read fat architecture headers");
      return false;
    }
    const uint32_t offset = Load32(entry + 8, true);
    if (i == 0) first = offset;
    if (Load32(entry, true) == kCpuTypeX86) {
      intel = offset;
      hasIntel = true;
    }
  }
  *image = hasIntel ? intel : first;
  return true;
}

}  // namespace

bool MachOMemoryInput::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  if (offset > size_ || count > size_ - offset) return false;
  if (count) std::memcpy(buffer, bytes_ + offset, count);
  return true;
}

MachOFileInput::MachOFileInput(const char* path) {
  Tessaril::File::FileHandle* file = OpenReadOnly(path);
  Tessaril::File::FileInfo info;
  if (!file) return;
  if (!Tessaril::File::GetHandleInfo(file, &info)) {
    (void)Tessaril::File::Close(file);
    return;
  }
  file_ = file;
  size_ = info.size;
}

MachOFileInput::~MachOFileInput() { (void)Tessaril::File::Close(file_); }

bool MachOFileInput::ReadAt(uint64_t offset, void* buffer, uint32_t count) {
  if (!file_ || offset > size_ || count > size_ - offset || offset > uint64_t(INT64_MAX)) return false;
  return Tessaril::File::ReadAtExact(file_, buffer, static_cast<int64_t>(offset), count);
}

bool FindMachOSection(MachOInput& file, uint64_t* offset, uint32_t* size) {
  uint8_t magic[4];
  if (!file.ReadAt(0, magic, 4)) {
    Report("Unable to read Mach magic value");
    return false;
  }
  uint64_t image = 0;
  if (Load32(magic, true) == 0xCAFEBABEu && !ChooseUniversalImage(file, &image)) return false;
  if (!file.ReadAt(image, magic, 4)) {
    Report("Unable to read Mach magic");
    return false;
  }
  SectionSearch search;
  search.segmentName = kSegmentName;
  search.sectionName = kComponentResourceName;
  HeaderParserTemplate<mach_header> header32;
  HeaderParserTemplate<mach_header_64> header64;
  HeaderParser* parser = nullptr;
  switch (Load32(magic, false)) {
    case 0xFEEDFACEu: parser = &header32; break;
    case 0xCEFAEDFEu: parser = &header32; search.swapped = true; break;
    case 0xFEEDFACFu: parser = &header64; break;
    case 0xCFFAEDFEu: parser = &header64; search.swapped = true; break;
    default: return false;  // not a Mach-O image: no message
  }
  if (!parser->FindSection(file, image, &search)) return false;
  const uint64_t start = image + search.offset;
  if (search.size > kMaxComponentTextSize || start > file.Size() || search.size > file.Size() - start) {
    Report("Component section lies outside the file or is too large");
    return false;
  }
  *offset = start;
  *size = static_cast<uint32_t>(search.size);
  return true;
}

bool ReadMachOSectionText(String* text, MachOInput& file) {
  uint64_t offset = 0;
  uint32_t size = 0;
  if (!FindMachOSection(file, &offset, &size)) return false;
  String bytes(size, '\0');
  if (size && !file.ReadAt(offset, &bytes[0], size)) return false;
  // Trailing zeros pad the section; the text ends at its first zero byte.
  text->assign(bytes.c_str());
  return true;
}

bool ReadMachOComponents(const char* path, ComponentRecordList* records) {
  records->clear();
  MachOFileInput file(path);
  if (!file.IsOpen()) return false;
  String text;
  return ReadMachOSectionText(&text, file) && ParseComponentXml(records, path, text.data(), text.size());
}

}  // namespace Version
