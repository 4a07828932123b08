// Mach-O files for tests, built byte by byte from the published layouts:
// thin 32-bit and 64-bit images in either byte order, with segments,
// sections and other load commands, and universal ("fat") files that hold
// several images; optionally a symbol table (LC_SYMTAB with its entries and
// strings). A test that wants a damaged file patches the bytes at the offsets
// given here and in the Layout of a built image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace MachOBuilder {

using Bytes = std::vector<uint8_t>;

// Sizes and field offsets of the structures.
constexpr uint32_t kHeaderSize32 = 28;
constexpr uint32_t kHeaderSize64 = 32;
constexpr uint32_t kCommandCountAt = 16;  // in the header
constexpr uint32_t kSegmentSize32 = 56;
constexpr uint32_t kSegmentSize64 = 72;
constexpr uint32_t kSectionSize32 = 68;
constexpr uint32_t kSectionSize64 = 80;
constexpr uint32_t kUniversalHeaderSize = 8;
constexpr uint32_t kUniversalEntrySize = 20;
constexpr uint32_t kCpuX86 = 7;
constexpr uint32_t kCpuArm = 12;
constexpr uint32_t kCpuPowerPC = 18;

inline void Put32(Bytes& bytes, size_t at, uint32_t value, bool bigEndian) {
  if (bytes.size() < at + 4) bytes.resize(at + 4);
  for (int i = 0; i < 4; ++i) bytes[at + i] = uint8_t(value >> (bigEndian ? 24 - 8 * i : 8 * i));
}
inline void Put64(Bytes& bytes, size_t at, uint64_t value, bool bigEndian) {
  Put32(bytes, at + (bigEndian ? 4 : 0), uint32_t(value), bigEndian);
  Put32(bytes, at + (bigEndian ? 0 : 4), uint32_t(value >> 32), bigEndian);
}
inline void PutName(Bytes& bytes, size_t at, const std::string& name) {
  if (bytes.size() < at + 16) bytes.resize(at + 16);
  for (size_t i = 0; i < 16; ++i) bytes[at + i] = i < name.size() ? uint8_t(name[i]) : 0;
}

struct Section {
  std::string name = "TESSARILCOMPONENT";  // 16 characters are stored
  std::string segment = "__TEXT";          // the section's own segment name
  std::string data;                        // placed after the load commands
};

struct Segment {
  std::string name = "__TEXT";
  std::vector<Section> sections;
  uint64_t address = 0;  // vmaddr
  uint64_t size = 0;     // vmsize
};

/// One symbol-table entry (nlist or nlist_64).
struct Symbol {
  std::string name;
  uint8_t type;  // 0x0F: external, defined in a section; 0x24: function stab; 0x01: undefined
  uint64_t value;
};

constexpr uint32_t kCpuX86_64 = 0x01000007;
constexpr uint32_t kSymtabSize = 24;

struct Image {
  bool is64 = false;
  bool bigEndian = false;
  std::vector<uint32_t> otherCommands;  // kinds of 16-byte commands put before the segments
  std::vector<Segment> segments;
  uint32_t cpuType = kCpuX86;
  uint32_t cpuSubtype = 0;
  std::vector<Symbol> symbols = {};  // when any: an LC_SYMTAB after the segments, its table after the data
  size_t padTo = 0;             // zeros up to this size (readers that skip small files)
};

/// Where the parts of a built thin image lie.
struct Layout {
  size_t firstSegment = 0;  // the first segment command
  size_t symtab = 0;        // the LC_SYMTAB command (0: none)
  size_t symbols = 0;       // the symbol entries
  size_t strings = 0;       // the string table
};

/// A thin image: header, load commands, then the sections' data in order;
/// section offsets count from the image's start.
inline Bytes Thin(const Image& image, Layout* layout = nullptr) {
  Layout unused;
  Layout& where = layout ? *layout : unused;
  const bool be = image.bigEndian;
  const bool withSymbols = !image.symbols.empty();
  const uint32_t header = image.is64 ? kHeaderSize64 : kHeaderSize32;
  const uint32_t segmentSize = image.is64 ? kSegmentSize64 : kSegmentSize32;
  const uint32_t sectionSize = image.is64 ? kSectionSize64 : kSectionSize32;
  uint32_t commandsSize = uint32_t(image.otherCommands.size()) * 16 + (withSymbols ? kSymtabSize : 0);
  for (const Segment& s : image.segments) commandsSize += segmentSize + uint32_t(s.sections.size()) * sectionSize;
  Bytes bytes(header + commandsSize, 0);
  Put32(bytes, 0, image.is64 ? 0xFEEDFACFu : 0xFEEDFACEu, be);
  Put32(bytes, 4, image.cpuType, be);
  Put32(bytes, 8, image.cpuSubtype, be);
  Put32(bytes, 12, 2, be);  // an executable
  Put32(bytes, kCommandCountAt, uint32_t(image.otherCommands.size() + image.segments.size() + (withSymbols ? 1 : 0)),
        be);
  Put32(bytes, 20, commandsSize, be);
  size_t at = header;
  for (uint32_t kind : image.otherCommands) {
    Put32(bytes, at, kind, be);
    Put32(bytes, at + 4, 16, be);
    at += 16;
  }
  uint32_t data = header + commandsSize;
  where.firstSegment = at;
  for (const Segment& s : image.segments) {
    const uint32_t commandSize = segmentSize + uint32_t(s.sections.size()) * sectionSize;
    Put32(bytes, at, image.is64 ? 25 : 1, be);
    Put32(bytes, at + 4, commandSize, be);
    PutName(bytes, at + 8, s.name);
    if (image.is64) {
      Put64(bytes, at + 24, s.address, be);
      Put64(bytes, at + 32, s.size, be);
    } else {
      Put32(bytes, at + 24, uint32_t(s.address), be);
      Put32(bytes, at + 28, uint32_t(s.size), be);
    }
    Put32(bytes, at + (image.is64 ? 64 : 48), uint32_t(s.sections.size()), be);
    size_t section = at + segmentSize;
    for (const Section& c : s.sections) {
      PutName(bytes, section, c.name);
      PutName(bytes, section + 16, c.segment);
      if (image.is64) {
        Put64(bytes, section + 40, c.data.size(), be);
        Put32(bytes, section + 48, data, be);
      } else {
        Put32(bytes, section + 36, uint32_t(c.data.size()), be);
        Put32(bytes, section + 40, data, be);
      }
      data += uint32_t(c.data.size());
      section += sectionSize;
    }
    at += commandSize;
  }
  for (const Segment& s : image.segments)
    for (const Section& c : s.sections) bytes.insert(bytes.end(), c.data.begin(), c.data.end());
  if (withSymbols) {
    // The entries, then the strings (index 0 is the empty name).
    const size_t entrySize = image.is64 ? 16 : 12;
    where.symtab = at;
    where.symbols = (bytes.size() + 7) / 8 * 8;
    where.strings = where.symbols + image.symbols.size() * entrySize;
    bytes.resize(where.strings, 0);
    std::string strings(1, '\0');
    for (size_t i = 0; i < image.symbols.size(); ++i) {
      const size_t e = where.symbols + i * entrySize;
      Put32(bytes, e, uint32_t(strings.size()), be);
      bytes[e + 4] = image.symbols[i].type;
      bytes[e + 5] = 1;  // section
      if (image.is64)
        Put64(bytes, e + 8, image.symbols[i].value, be);
      else
        Put32(bytes, e + 8, uint32_t(image.symbols[i].value), be);
      strings += image.symbols[i].name + '\0';
    }
    bytes.insert(bytes.end(), strings.begin(), strings.end());
    Put32(bytes, at, 2, be);  // LC_SYMTAB
    Put32(bytes, at + 4, kSymtabSize, be);
    Put32(bytes, at + 8, uint32_t(where.symbols), be);
    Put32(bytes, at + 12, uint32_t(image.symbols.size()), be);
    Put32(bytes, at + 16, uint32_t(where.strings), be);
    Put32(bytes, at + 20, uint32_t(strings.size()), be);
  }
  if (bytes.size() < image.padTo) bytes.resize(image.padTo, 0);
  return bytes;
}

/// One image of a universal file.
struct Architecture {
  uint32_t cpuType;
  Bytes image;
  uint32_t cpuSubtype = 0;
};

/// A universal file: the big-endian header and entries, then each image at
/// the next multiple of 16 bytes.
inline Bytes Universal(const std::vector<Architecture>& architectures) {
  Bytes bytes;
  Put32(bytes, 0, 0xCAFEBABEu, true);
  Put32(bytes, 4, uint32_t(architectures.size()), true);
  bytes.resize(kUniversalHeaderSize + architectures.size() * kUniversalEntrySize, 0);
  for (size_t i = 0; i < architectures.size(); ++i) {
    bytes.resize((bytes.size() + 15) / 16 * 16, 0);
    const size_t entry = kUniversalHeaderSize + i * kUniversalEntrySize;
    Put32(bytes, entry, architectures[i].cpuType, true);
    Put32(bytes, entry + 4, architectures[i].cpuSubtype, true);
    Put32(bytes, entry + 8, uint32_t(bytes.size()), true);
    Put32(bytes, entry + 12, uint32_t(architectures[i].image.size()), true);
    Put32(bytes, entry + 16, 4, true);
    bytes.insert(bytes.end(), architectures[i].image.begin(), architectures[i].image.end());
  }
  return bytes;
}

/// A thin image whose component section holds the text.
inline Bytes WithComponentText(const std::string& text, bool is64 = false, bool bigEndian = false) {
  Image image;
  image.is64 = is64;
  image.bigEndian = bigEndian;
  Segment segment;
  segment.sections.push_back(Section{"__text", "__TEXT", std::string(8, '\xC3')});
  segment.sections.push_back(Section{"TESSARILCOMPONENT", "__TEXT", text});
  image.segments.push_back(Segment{"__PAGEZERO", {}});
  image.segments.push_back(segment);
  image.otherCommands = {0x80000022u, 2};
  return Thin(image);
}

}  // namespace MachOBuilder
