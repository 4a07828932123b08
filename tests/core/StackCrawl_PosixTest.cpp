// The macOS stack crawl on POSIX: the Mach-O symbol reader on hand-made
// images (thin, fat, either byte order, truncated and hostile), the address
// description through the image list and the c++filt demangler on a
// pseudo-terminal, and the Mach exception texts.
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "Compat/MachDebug.h"
#include "GTest.h"
#include "MachOBuilder.h"
#include "ScratchFolderTest.h"
#include "StackCrawl_MacOSX.h"
#include "Tessaril/Debug.h"

using namespace System_StackCrawl;
namespace MachO = MachOBuilder;

namespace {

constexpr int32_t kCpuPowerPC = 18;

// A 64-bit x86_64 image of 4096 bytes with a __TEXT segment at 0x1000 and
// its symbols.
MachO::Image FooBar() {
  MachO::Image builder;
  builder.is64 = true;
  builder.cpuType = MachO::kCpuX86_64;
  builder.cpuSubtype = kCpuSubtypeX86All;
  builder.padTo = 4096;
  builder.segments = {MachO::Segment{"__TEXT", {}, 0x1000, 0x1000}};
  builder.symbols = {{"__Z3fooi", 0x0F, 0x1000},
                     {"_bar", 0x0F, 0x1100},
                     {"_undefined", 0x01, 0x1200},     // not defined: left out
                     {"_stab", 0x24, 0x1300},          // a function stab
                     {"_elsewhere", 0x0F, 0x2000}};    // beyond the segment
  return builder;
}

class StackCrawlTest : public TestSupport::ScratchFolderTest {
 protected:
  StackCrawlTest() : ScratchFolderTest("StackCrawl") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    ClearSymbols();
  }
  void TearDown() override {
    ClearSymbols();
    compat_dyld_remove_images();
    SetDemanglerPath(nullptr);
    ScratchFolderTest::TearDown();
  }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = folder_ + "/" + name;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file) {
      std::fwrite(bytes.data(), 1, bytes.size(), file);
      std::fclose(file);
    }
    return path;
  }
  std::string Lookup(uint64_t address, uint64_t* distance) {
    std::string name;
    *distance = 0;
    return LookupSymbol(address, &name, distance) ? name : std::string("<none>");
  }
};

}  // namespace

TEST_F(StackCrawlTest, ThinImagesOfEitherWidthAndByteOrderGiveTheirSegmentsSymbols) {
  struct Case {
    bool is64;
    bool swapped;
    int32_t cpu;
  };
  const Case cases[] = {{true, false, kCpuTypeX86_64}, {true, true, kCpuTypeX86_64},
                        {false, false, kCpuTypeX86},   {false, true, kCpuTypeX86}};
  uint64_t start = 0x70000000;
  for (const Case& c : cases) {
    MachO::Image builder = FooBar();
    builder.is64 = c.is64;
    builder.bigEndian = c.swapped;  // the other byte order on this machine
    builder.cpuType = static_cast<uint32_t>(c.cpu);
    const std::string path = Write("thin" + std::to_string(start), MachO::Thin(builder));
    ASSERT_TRUE(LoadSymbols(start, path.c_str(), "__TEXT", c.cpu, kCpuSubtypeX86All)) << c.is64 << c.swapped;
    uint64_t distance;
    EXPECT_EQ(Lookup(start + 12, &distance), "__Z3fooi");
    EXPECT_EQ(distance, 12u);
    EXPECT_EQ(Lookup(start + 0x1FF, &distance), "_bar");  // the undefined symbol is not there
    EXPECT_EQ(Lookup(start + 0x300, &distance), "_stab");
    EXPECT_EQ(Lookup(start + 0x1000, &distance), "<none>");  // the segment's end
    EXPECT_EQ(Lookup(start - 1, &distance), "<none>");  // below, or the end of the one before
    start += 0x10000;
  }
  EXPECT_EQ(SymbolCount(), 4u * 4u);  // three symbols and an end marker per segment
}

TEST_F(StackCrawlTest, AFatFileGivesTheSliceOfTheProcessor) {
  MachO::Image power = FooBar();
  power.cpuType = kCpuPowerPC;
  power.cpuSubtype = 0;
  power.symbols = {{"_powerpc", 0x0F, 0x1000}};
  MachO::Image intel = FooBar();
  intel.cpuSubtype = 0x80000003;  // capability bits do not matter
  const std::string path = Write(
      "fat", MachO::Universal({{kCpuPowerPC, MachO::Thin(power), 0}, {MachO::kCpuX86_64, MachO::Thin(intel), 3}}));
  ASSERT_TRUE(LoadSymbols(0x50000000, path.c_str(), "__TEXT", kCpuTypeX86_64, kCpuSubtypeX86All));
  uint64_t distance;
  EXPECT_EQ(Lookup(0x50000004, &distance), "__Z3fooi");
  EXPECT_FALSE(LoadSymbols(0x60000000, path.c_str(), "__TEXT", kCpuTypeX86, kCpuSubtypeX86All));  // no slice
  EXPECT_FALSE(LoadSymbols(0x60000000, path.c_str(), "__DATA", kCpuTypeX86_64, kCpuSubtypeX86All));
}

TEST_F(StackCrawlTest, DamagedImagesAddNothingAndReadNothingOutsideThemselves) {
  MachO::Layout at;
  const MachO::Bytes good = MachO::Thin(FooBar(), &at);
  auto put = [](MachO::Bytes& b, size_t offset, uint32_t value) { MachO::Put32(b, offset, value, false); };
  struct Case {
    const char* what;
    std::function<void(MachO::Bytes&)> damage;
  };
  const size_t st = at.symtab;
  const Case cases[] = {
      {"shorter than 4096 bytes", [](MachO::Bytes& b) { b.resize(4095); }},
      {"no magic", [](MachO::Bytes& b) { b[0] = 0; }},
      {"commands beyond the file", [&](MachO::Bytes& b) { put(b, 20, 0xFFFFFF00); }},
      {"a command of size 0", [&](MachO::Bytes& b) { put(b, at.firstSegment + 4, 0); }},
      {"a command longer than the commands", [&](MachO::Bytes& b) { put(b, at.firstSegment + 4, 0x10000); }},
      {"more commands than fit", [&](MachO::Bytes& b) { put(b, 16, 1000); }},
      {"symbols beyond the file", [&](MachO::Bytes& b) { put(b, st + 8, 0xFFFFFFF0); }},
      {"a symbol count that overflows", [&](MachO::Bytes& b) { put(b, st + 12, 0xFFFFFFFF); }},
      {"strings beyond the file", [&](MachO::Bytes& b) { put(b, st + 20, 0x7FFFFFFF); }},
      {"strings starting beyond the file", [&](MachO::Bytes& b) { put(b, st + 16, 0xFFFFFFFF); }},
      {"another processor", [&](MachO::Bytes& b) { put(b, 4, kCpuPowerPC); }},
  };
  for (const Case& c : cases) {
    MachO::Bytes bytes = good;
    c.damage(bytes);
    const std::string path = Write("damaged", bytes);
    EXPECT_FALSE(LoadSymbols(0x40000000, path.c_str(), "__TEXT", kCpuTypeX86_64, kCpuSubtypeX86All)) << c.what;
    EXPECT_EQ(SymbolCount(), 0u) << c.what;
  }

  // Fat headers that point outside the file.
  const MachO::Bytes fat = MachO::Universal({{MachO::kCpuX86_64, good, 3}});
  MachO::Bytes manySlices = fat;
  manySlices[4] = 0x10;  // 0x10000000 slices
  MachO::Bytes farSlice = fat;
  farSlice[8 + 8] = 0x7F;  // slice offset beyond the file
  MachO::Bytes longSlice = fat;
  longSlice[8 + 12] = 0x7F;  // slice size beyond the file
  for (const auto& bytes : {manySlices, farSlice, longSlice}) {
    const std::string path = Write("fat", bytes);
    EXPECT_FALSE(LoadSymbols(0x40000000, path.c_str(), "__TEXT", kCpuTypeX86_64, kCpuSubtypeX86All));
  }
  EXPECT_EQ(SymbolCount(), 0u);
}

TEST_F(StackCrawlTest, NamesOutsideTheStringTableAreSkipped) {
  MachO::Layout at;
  MachO::Bytes b = MachO::Thin(FooBar(), &at);
  MachO::Put32(b, at.symbols, 0x7FFFFFFF, false);  // "__Z3fooi" now names far outside the table
  // "_bar" runs off the table's end: cut the table before its terminator.
  const uint32_t barIndex = 1 + 9;
  MachO::Put32(b, at.symtab + 20, barIndex + 2, false);
  const std::string path = Write("names", b);
  ASSERT_TRUE(LoadSymbols(0x30000000, path.c_str(), "__TEXT", kCpuTypeX86_64, kCpuSubtypeX86All));
  EXPECT_EQ(SymbolCount(), 1u);  // only the end marker
}

TEST_F(StackCrawlTest, AnAddressIsDescribedByItsImageAndDemangledByTheTool) {
  if (access("/usr/bin/c++filt", X_OK) != 0) GTEST_SKIP() << "no c++filt";
  // The image as it lies in memory: its header (the file's own first bytes)
  // with a slide of 0x40000000.
  static const MachO::Bytes image = MachO::Thin(FooBar());
  const std::string path = Write("image", image);
  compat_dyld_add_image(image.data(), 0x40000000, path.c_str());

  char text[256];
  uint64_t offset = 99;
  Tessaril::Debug::DescribeAddress(0x40001000 + 12, text, sizeof text, &offset);
  EXPECT_STREQ(text, "foo(int)");
  EXPECT_EQ(offset, 12u);
  const int demangler = DemanglerProcess();
  EXPECT_GT(demangler, 0);
  const size_t symbols = SymbolCount();

  Tessaril::Debug::DescribeAddress(0x40001100 + 3, text, sizeof text, &offset);
  EXPECT_STREQ(text, "_bar");  // a C name: the tool leaves it as it is
  EXPECT_EQ(offset, 3u);
  EXPECT_EQ(DemanglerProcess(), demangler);  // the same tool, the symbols read once
  EXPECT_EQ(SymbolCount(), symbols);

  Tessaril::Debug::DescribeAddress(0x10, text, sizeof text, &offset);  // in no image
  EXPECT_STREQ(text, "");
  EXPECT_EQ(offset, 0u);
}

TEST_F(StackCrawlTest, WithoutTheToolNamesStayMangled) {
  static const MachO::Bytes image = MachO::Thin(FooBar());
  const std::string path = Write("image", image);
  compat_dyld_add_image(image.data(), 0x20000000, path.c_str());
  SetDemanglerPath("/nonexistent/c++filt");
  char text[256];
  uint64_t offset = 0;
  Tessaril::Debug::DescribeAddress(0x20001000 + 12, text, sizeof text, &offset);
  EXPECT_STREQ(text, "__Z3fooi");
  EXPECT_EQ(offset, 12u);
  EXPECT_EQ(DemanglerProcess(), -1);
  EXPECT_EQ(CreatePseudoTTY("/nonexistent/c++filt", nullptr), -1);
}

TEST_F(StackCrawlTest, APseudoTerminalCarriesLinesBothWays) {
  const char* const arguments[] = {nullptr};
  int child = -1;
  const int terminal = CreatePseudoTTY("/bin/cat", arguments, &child);
  ASSERT_GE(terminal, 0);
  ASSERT_TRUE(WriteLine(terminal, "hello\n"));
  char line[64];
  ASSERT_TRUE(ReadLine(terminal, line, sizeof line));
  EXPECT_STREQ(line, "hello\n");  // no echo, no carriage return
  char tiny[4];
  ASSERT_TRUE(WriteLine(terminal, "abcdef\n"));
  ASSERT_TRUE(ReadLine(terminal, tiny, sizeof tiny));  // full but two bytes
  EXPECT_STREQ(tiny, "ab\n");
  close(terminal);
  kill(child, SIGTERM);
  (void)waitpid(child, nullptr, 0);
}

TEST(MachException, DescriptionsNameTheExceptionAndItsCodes) {
  struct Case {
    int32_t type;
    std::vector<int64_t> codes;
    const char* text;
  };
  const Case cases[] = {
      {1, {1, 0}, "EXC_BAD_ACCESS KERN_INVALID_ADDRESS 00000001 00000000"},
      {1, {2, 0x1234}, "EXC_BAD_ACCESS KERN_PROTECTION_FAILURE 00000002 00001234"},
      {1, {7, 0x10}, "EXC_BAD_ACCESS 00000007 00000010"},
      {1, {1}, "EXC_BAD_ACCESS"},
      {2, {1}, "EXC_BAD_INSTRUCTION EXC_I386_INVOP"},
      {3, {0, 8}, "EXC_ARITHMETIC EXC_I386_SSEEXTERR"},
      {3, {0, 9}, "EXC_ARITHMETIC"},
      {9, {}, "EXC_RPC_ALERT"},
      {10, {}, "UNKNOWN EXCEPTION"},
      {0, {}, "UNKNOWN EXCEPTION"},
  };
  for (const Case& c : cases) {
    char text[256];
    Tessaril::Debug::FormatMachExceptionDescription(text, sizeof text, c.type, c.codes.data(),
                                                    static_cast<int32_t>(c.codes.size()));
    EXPECT_STREQ(text, c.text);
  }
}
