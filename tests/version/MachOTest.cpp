// The Mach-O reader on hand-built thin and universal files: both byte orders
// and both widths, the choice of a universal file's image, and a table of
// damaged files that must be refused with their message and without reading
// outside the file.
#include <string>

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include "ArchiveBuilder.h"
#include "GTest.h"
#include "MachOBuilder.h"
#include "ScratchFolderTest.h"
#include "Version/ComponentReaders.h"

namespace {

using MachOBuilder::Bytes;

// The program goes between the tags unescaped, so it must hold no markup. Component("F2") gives
// product F2, name Game and version 1.0.
std::string Component(const char* program, const char* version = "1.0") {
  return std::string("<component><product>") + program + "</product><name>Game</name><version>" + version +
         "</version></component>";
}

struct Found {
  bool ok;
  std::string text;
  std::string errors;  // what the reader wrote to the standard error stream
};

// Runs one read with the standard error stream captured. The test library allows one capture at a
// time, so each start must be followed by its GetCapturedStderr before the next read; nothing may
// return between the two.
Found ReadText(const Bytes& bytes) {
  Version::MachOMemoryInput input(bytes.data(), bytes.size());
  Version::String text;
  testing::internal::CaptureStderr();
  const bool ok = Version::ReadMachOSectionText(&text, input);
  Found found{ok, text.c_str(), testing::internal::GetCapturedStderr()};
  return found;
}

TEST(MachOTest, ThinImagesOfEitherWidthAndByteOrderAreRead) {
  // Program and version together differ for all four pairs, for example W64 with 2.0 for the wide
  // big-endian image, so a text from the wrong image could not pass.
  for (bool is64 : {false, true})
    for (bool bigEndian : {false, true}) {
      const std::string text = Component(is64 ? "W64" : "W32", bigEndian ? "2.0" : "1.0");
      const Found found = ReadText(MachOBuilder::WithComponentText(text, is64, bigEndian));
      EXPECT_TRUE(found.ok) << is64 << bigEndian << found.errors;
      EXPECT_EQ(found.text, text) << is64 << bigEndian;
      // A successful read must also be silent, not just return the right text.
      EXPECT_EQ(found.errors, "");
    }
}

TEST(MachOTest, TrailingZerosAndAnythingAfterTheFirstZeroAreDropped) {
  const std::string text = Component("F2");
  // The zeros are built with a count because a literal "\0" would end at its first zero and append
  // nothing.
  EXPECT_EQ(ReadText(MachOBuilder::WithComponentText(text + std::string(7, '\0'))).text, text);
  EXPECT_EQ(ReadText(MachOBuilder::WithComponentText(text + std::string(1, '\0') + "junk")).text, text);
}

TEST(MachOTest, UniversalFilesReadTheLastIntelImageElseTheFirst) {
  // Each image differs only in its program, so the text that comes back tells which image was
  // chosen.
  auto image = [](const char* program) { return MachOBuilder::WithComponentText(Component(program)); };
  struct Case {
    std::vector<uint32_t> cpus;
    const char* expected;  // program of the image read; images are named A, B, C in order
  };
  // In the first row B and C are both Intel and C wins, so the last one counts. Rows two and three
  // have no Intel image and fall back to A. The last row has Intel in the middle, where neither
  // the plain first nor the plain last image would give B.
  const Case cases[] = {
      {{MachOBuilder::kCpuPowerPC, MachOBuilder::kCpuX86, MachOBuilder::kCpuX86}, "C"},
      {{MachOBuilder::kCpuPowerPC}, "A"},
      {{MachOBuilder::kCpuArm, MachOBuilder::kCpuPowerPC}, "A"},
      {{MachOBuilder::kCpuX86, MachOBuilder::kCpuArm, MachOBuilder::kCpuPowerPC}, "A"},
      {{MachOBuilder::kCpuArm, MachOBuilder::kCpuX86, MachOBuilder::kCpuArm}, "B"},
  };
  for (const Case& c : cases) {
    std::vector<MachOBuilder::Architecture> architectures;
    // Three names, so a case may list at most three processors.
    const char* names[] = {"A", "B", "C"};
    for (size_t i = 0; i < c.cpus.size(); ++i) architectures.push_back({c.cpus[i], image(names[i])});
    const Found found = ReadText(MachOBuilder::Universal(architectures));
    EXPECT_TRUE(found.ok) << c.expected << found.errors;
    EXPECT_EQ(found.text, Component(c.expected));
  }
}

TEST(MachOTest, DamagedFilesAreRefusedWithTheirMessage) {
  using namespace MachOBuilder;
  const Bytes good = WithComponentText(Component("F2"));
  const Bytes good64 = WithComponentText(Component("F2"), true);
  // Offsets in the thin image of WithComponentText: two 16-byte commands,
  // then the "__PAGEZERO" segment (no sections), then "__TEXT" with two.
  const size_t pageZero = kHeaderSize32 + 32;
  // The "__PAGEZERO" segment has no sections, so its command is just the segment header and
  // "__TEXT" starts right after it.
  const size_t text = pageZero + kSegmentSize32;
  // The component section is the second one in "__TEXT": skip the segment header and one section
  // header.
  const size_t componentSection = text + kSegmentSize32 + kSectionSize32;
  const size_t componentSection64 = kHeaderSize64 + 32 + kSegmentSize64 + kSegmentSize64 + kSectionSize64;
  // The buffer comes in by value, so each case damages its own copy and the good file stays whole.
  // The value is written little-endian, as the thin image is.
  auto patched = [](Bytes bytes, size_t at, uint32_t value) {
    Put32(bytes, at, value, false);
    return bytes;
  };
  // The size must not exceed that of the file, or the end iterator would lie outside the buffer.
  auto cut = [](const Bytes& bytes, size_t size) { return Bytes(bytes.begin(), bytes.begin() + size); };
  Bytes fatNone, fatHuge, fatOutside, fatSelf;
  // The universal header is big-endian whatever the order of its images. Both writes start from an
  // empty buffer and rely on Put32 extending it.
  Put32(fatNone, 0, 0xCAFEBABEu, true);
  Put32(fatNone, 4, 0, true);
  fatHuge = fatNone;
  // This count times the size of an entry does not fit in 32 bits, so a wrapped product could look
  // small enough for the 64-byte file.
  Put32(fatHuge, 4, 0xFFFFFFFFu, true);
  fatHuge.resize(64, 0);
  fatOutside = Universal({{kCpuX86, good}});
  // Offset 8 in an architecture entry is the file offset of its image.
  Put32(fatOutside, kUniversalHeaderSize + 8, 0x7FFFFFF0u, true);
  fatSelf = Universal({{kCpuX86, good}});
  // With offset 0 the image is the universal file itself. Its magic is not that of a thin image,
  // so the read must end there instead of descending again.
  Put32(fatSelf, kUniversalHeaderSize + 8, 0, true);
  Bytes big64 = good64;
  // The size follows two 16-byte names and an 8-byte address, hence 40. Cut to 32 bits it would be
  // 0x10, a size that fits in the file.
  Put64(big64, componentSection64 + 40, 0x100000010ull, false);  // only its low bits would look small
  Bytes oversized = WithComponentText(std::string(Version::kMaxComponentTextSize + 1, 'x'));

  struct Case {
    const char* label;
    Bytes bytes;
    const char* message;  // "" for none
  };
  // Fields patched below: a command's size is at 4 in the command, a segment's section count at
  // 48, a section's size at 36 and its file offset at 40, all for the 32-bit layout.
  const Case cases[] = {
      {"empty", Bytes(), "Unable to read Mach magic value"},
      {"three bytes", cut(good, 3), "Unable to read Mach magic value"},
      {"unknown magic", patched(good, 0, 0x12345678u), ""},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, ""},
      {"header cut", cut(good, 20), "Unable to read Mach header"},
      {"universal without images", fatNone, "Universal binary has no architectures"},
      {"universal header cut", cut(fatNone, 6), "Unable to read universal binary header"},
      {"universal count beyond the file", fatHuge, "Unable to read fat architecture headers"},
      {"universal image outside the file", fatOutside, "Unable to read Mach magic"},
      {"universal image at its own header", fatSelf, ""},
      {"more commands than the file holds", patched(Thin(Image{false, false, {}, {Segment{}}}), kCommandCountAt, 0xFFFFFFFFu),
       "Unable to read command header"},
      {"commands cut", cut(good, kHeaderSize32 + 4), "Unable to read command header"},
      {"command size 0", patched(good, kHeaderSize32 + 4, 0), "Invalid command size"},
      {"command size 7", patched(good, kHeaderSize32 + 4, 7), "Invalid command size"},
      {"command past the end", patched(good, kHeaderSize32 + 4, 0x10000u), "Invalid command size"},
      {"segment smaller than its header", patched(good, text + 4, 16), "Unable to read segment header"},
      {"more sections than the command holds", patched(good, text + 48, 0xFFFFFFFFu), "Unable to read section header"},
      {"section offset outside the file", patched(good, componentSection + 40, 0xFFFFFF00u), "outside the file"},
      {"section size outside the file", patched(good, componentSection + 36, 0x7FFFFFFFu), "outside the file"},
      {"64-bit section size above 4 GiB", big64, "outside the file"},
      {"section over the size limit", oversized, "too large"},
      {"section of another segment", [&] {
         // A section header carries its own segment name after its 16-byte section name. Here only
         // that copy changes while the enclosing segment stays "__TEXT", and the section must no
         // longer match.
         Bytes b = good;
         PutName(b, componentSection + 16, "__DATA");
         return b;
       }(), "Couldn't find requested segment/section __TEXT/TESSARILCOMPONENT"},
      {"no such section", [&] {
         Bytes b = good;
         PutName(b, componentSection, "__cstring");
         return b;
       }(), "Couldn't find requested segment/section"},
      {"segment renamed", [&] {
         // The reverse case: the segment command is renamed, but its sections still say "__TEXT".
         // Both names have to agree for a match.
         Bytes b = good;
         PutName(b, text + 8, "__DATA");
         return b;
       }(), "Couldn't find requested segment/section"},
  };
  for (const Case& c : cases) {
    const Found found = ReadText(c.bytes);
    EXPECT_FALSE(found.ok) << c.label;
    // An empty message means the refusal must be silent: a file that is simply not Mach-O is no
    // error worth reporting.
    if (*c.message)
      EXPECT_NE(found.errors.find(c.message), std::string::npos) << c.label << ": " << found.errors;
    else
      EXPECT_EQ(found.errors, "") << c.label;
  }
}

TEST(MachOTest, EveryCutOfAFileFailsCleanly) {
  const Bytes whole = MachOBuilder::Universal(
      {{MachOBuilder::kCpuArm, MachOBuilder::WithComponentText(Component("A"), true, true)},
       {MachOBuilder::kCpuX86, MachOBuilder::WithComponentText(Component("B"))}});
  // Without this check the loop below would also pass for a file that could never be read.
  ASSERT_TRUE(ReadText(whole).ok);
  for (size_t size = 0; size < whole.size(); ++size) {
    // Each cut lands in a heap block of exactly its size.
    const Bytes part(whole.begin(), whole.begin() + size);
    EXPECT_FALSE(ReadText(part).ok) << size;
  }
}

class MachOFileTest : public TestSupport::ScratchFolderTest {
 protected:
  MachOFileTest() : ScratchFolderTest("MachOFileTest") {}
};

TEST_F(MachOFileTest, TheFileReaderGivesRecordsWithTheLocatedPath) {
  const std::string path = Path("Game");
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, MachOBuilder::WithComponentText(Component("FP2", "3.1"), true)));
  Version::ComponentRecordList records;
  // A leftover record that the reader must drop; the size of 1 below shows that it replaces the
  // list instead of adding to it.
  records.push_back({});
  ASSERT_TRUE(Version::ReadMachOComponents(path.c_str(), &records));
  ASSERT_EQ(records.size(), 1u);
  // The file says FP2 and the record must say F2, so the reader translates this program code.
  EXPECT_EQ(records[0].program, Version::FourCharCode("F2"));
  EXPECT_EQ(std::string(records[0].path.c_str()), path);
  EXPECT_EQ(std::string(records[0].version.c_str()), "3.1");

  // The list still holds the record just read, so this shows that a failed read empties it too.
  EXPECT_FALSE(Version::ReadMachOComponents(Path("missing").c_str(), &records));
  EXPECT_TRUE(records.empty());
  EXPECT_FALSE(Version::ReadMachOComponents(folder_.c_str(), &records));
}

}  // namespace
