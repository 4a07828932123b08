// Hand-made Mach-O images for the tests of readers of that format: a thin
// image (32- or 64-bit, either byte order) with one segment without sections
// and a symbol table, and a universal (fat) file of thin slices. Offsets of
// the parts are public so that a test can damage one of them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace TestSupport {

struct MachOSymbol {
  std::string name;
  uint8_t type;  // 0x0F: external, defined in a section; 0x24: function stab; 0x01: undefined
  uint64_t value;
};

struct MachOImage {
  std::vector<uint8_t> bytes;
  size_t segmentCommand = 0;  // offset of the segment command
  size_t symtabCommand = 0;   // offset of LC_SYMTAB
  size_t symbols = 0;         // offset of the symbol entries
  size_t strings = 0;         // offset of the string table
};

class MachOBuilder {
 public:
  bool is64 = true;
  bool swapped = false;  // the other byte order
  int32_t cpuType = 0x01000007;
  int32_t cpuSubtype = 3;
  std::string segmentName = "__TEXT";
  uint64_t segmentAddress = 0x1000;
  uint64_t segmentSize = 0x1000;
  std::vector<MachOSymbol> symbols;
  size_t padTo = 4096;  // the readers skip smaller files

  MachOImage Build() const {
    MachOImage image;
    std::vector<uint8_t>& b = image.bytes;
    const size_t headerSize = is64 ? 32 : 28;
    const size_t segmentSize32 = is64 ? 72 : 56;
    b.assign(headerSize + segmentSize32 + 24, 0);
    Put32(b, 0, is64 ? 0xFEEDFACF : 0xFEEDFACE);
    Put32(b, 4, static_cast<uint32_t>(cpuType));
    Put32(b, 8, static_cast<uint32_t>(cpuSubtype));
    Put32(b, 12, 2);  // executable
    Put32(b, 16, 2);  // commands
    Put32(b, 20, static_cast<uint32_t>(segmentSize32 + 24));
    image.segmentCommand = headerSize;
    const size_t s = headerSize;
    Put32(b, s, is64 ? 0x19 : 0x1);
    Put32(b, s + 4, static_cast<uint32_t>(segmentSize32));
    std::memcpy(&b[s + 8], segmentName.data(), std::min<size_t>(segmentName.size(), 16));
    if (is64) {
      Put64(b, s + 24, segmentAddress);
      Put64(b, s + 32, segmentSize);
    } else {
      Put32(b, s + 24, static_cast<uint32_t>(segmentAddress));
      Put32(b, s + 28, static_cast<uint32_t>(segmentSize));
    }
    image.symtabCommand = s + segmentSize32;
    const size_t t = image.symtabCommand;
    Put32(b, t, 0x2);
    Put32(b, t + 4, 24);
    // The symbol entries, then the strings (index 0 is the empty name).
    image.symbols = 0x200;
    const size_t entrySize = is64 ? 16 : 12;
    image.strings = image.symbols + symbols.size() * entrySize;
    std::string strings(1, '\0');
    b.resize(image.strings, 0);
    for (size_t i = 0; i < symbols.size(); ++i) {
      const size_t e = image.symbols + i * entrySize;
      Put32(b, e, static_cast<uint32_t>(strings.size()));
      b[e + 4] = symbols[i].type;
      b[e + 5] = 1;  // section
      if (is64)
        Put64(b, e + 8, symbols[i].value);
      else
        Put32(b, e + 8, static_cast<uint32_t>(symbols[i].value));
      strings += symbols[i].name + '\0';
    }
    b.insert(b.end(), strings.begin(), strings.end());
    Put32(b, t + 8, static_cast<uint32_t>(image.symbols));
    Put32(b, t + 12, static_cast<uint32_t>(symbols.size()));
    Put32(b, t + 16, static_cast<uint32_t>(image.strings));
    Put32(b, t + 20, static_cast<uint32_t>(strings.size()));
    if (b.size() < padTo) b.resize(padTo, 0);
    return image;
  }

  /// A 32-bit field in the image's byte order.
  void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) const {
    if (swapped) v = __builtin_bswap32(v);
    std::memcpy(&b[at], &v, 4);
  }
  void Put64(std::vector<uint8_t>& b, size_t at, uint64_t v) const {
    if (swapped) v = __builtin_bswap64(v);
    std::memcpy(&b[at], &v, 8);
  }
};

struct FatSlice {
  int32_t cpuType;
  int32_t cpuSubtype;
  std::vector<uint8_t> bytes;
};

/// A universal file: the big-endian fat header, then each slice at a 4096
/// boundary.
inline std::vector<uint8_t> BuildFatMachO(const std::vector<FatSlice>& slices) {
  auto be32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = uint8_t(v >> 24);
    b[at + 1] = uint8_t(v >> 16);
    b[at + 2] = uint8_t(v >> 8);
    b[at + 3] = uint8_t(v);
  };
  std::vector<uint8_t> b(4096, 0);
  be32(b, 0, 0xCAFEBABE);
  be32(b, 4, static_cast<uint32_t>(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    const size_t at = 8 + i * 20;
    be32(b, at, static_cast<uint32_t>(slices[i].cpuType));
    be32(b, at + 4, static_cast<uint32_t>(slices[i].cpuSubtype));
    be32(b, at + 8, static_cast<uint32_t>(b.size()));
    be32(b, at + 12, static_cast<uint32_t>(slices[i].bytes.size()));
    be32(b, at + 16, 12);
    b.insert(b.end(), slices[i].bytes.begin(), slices[i].bytes.end());
    b.resize((b.size() + 4095) / 4096 * 4096, 0);
  }
  return b;
}

}  // namespace TestSupport
