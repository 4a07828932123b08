// The Windows readers under Wine: the file version of a version resource,
// the component description resource and the version record, on small
// executables that the test writes itself (a minimal PE image) and fills
// with UpdateResourceW, and on damaged ones.
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "GTest.h"
#include "RecordText.h"
#include "ScratchFolderTest.h"
#include "Version/ComponentLocator.h"
#include "Version/ComponentReaders.h"
#include "Version/Version.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Version::ComponentRecordList;

// Low byte first, so 0x8664 is stored as 64 86. The buffer does not grow: both bytes must already
// exist.
void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Put16 drops everything above 16 bits, so the low half needs no mask.
void Put32(Bytes& b, size_t at, uint32_t v) {
  Put16(b, at, v);
  Put16(b, at + 2, v >> 16);
}

/// A 64-bit console executable with one code section and nothing else; its
/// headers leave room for the resource section UpdateResourceW adds.
Bytes MinimalExecutable() {
  // 0x400 bytes of headers and 0x200 of code. Every field not set below stays zero.
  Bytes b(0x600, 0);
  b[0] = 'M';
  b[1] = 'Z';
  // Offset 0x3C of the DOS header holds the position of the PE header.
  Put32(b, 0x3C, 0x40);
  const size_t pe = 0x40;
  b[pe] = 'P';
  b[pe + 1] = 'E';
  const size_t coff = pe + 4;
  Put16(b, coff, 0x8664);      // AMD64
  Put16(b, coff + 2, 1);       // one section
  // 112 bytes of fixed fields and 16 data directories of 8 bytes each.
  Put16(b, coff + 16, 240);    // optional header size
  Put16(b, coff + 18, 0x0022); // executable, large addresses
  const size_t opt = coff + 20;
  Put16(b, opt, 0x20B);        // PE32+
  Put32(b, opt + 4, 0x200);    // size of code
  Put32(b, opt + 16, 0x1000);  // entry point
  Put32(b, opt + 20, 0x1000);  // base of code
  Put32(b, opt + 24, 0x40000000);  // image base (low word)
  Put32(b, opt + 28, 0x1);         // image base (high word)
  Put32(b, opt + 32, 0x1000);  // section alignment
  Put32(b, opt + 36, 0x200);   // file alignment
  Put16(b, opt + 40, 6);       // OS version
  Put16(b, opt + 48, 6);       // subsystem version
  // One page for the headers and one for the section, at the alignment of 0x1000.
  Put32(b, opt + 56, 0x2000);  // image size
  // The headers really end at 0x170, after one 40-byte section entry. The rest up to 0x400 is the
  // room for another entry.
  Put32(b, opt + 60, 0x400);   // header size
  Put16(b, opt + 68, 3);       // console
  // Stack reserve and commit, then heap reserve and commit. These are 8-byte fields of which only
  // the low half is written.
  Put32(b, opt + 72, 0x100000);
  Put32(b, opt + 80, 0x1000);
  Put32(b, opt + 88, 0x100000);
  Put32(b, opt + 96, 0x1000);
  Put32(b, opt + 108, 16);     // data directories
  const size_t section = opt + 240;
  std::memcpy(&b[section], ".text", 5);
  // Size in memory, address, size in the file and position in the file, then the flags for
  // readable, executable code. Address and position must agree with the entry point and with the
  // byte written below.
  Put32(b, section + 8, 0x10);
  Put32(b, section + 12, 0x1000);
  Put32(b, section + 16, 0x200);
  Put32(b, section + 20, 0x400);
  Put32(b, section + 36, 0x60000020);
  b[0x400] = 0xC3;  // ret
  return b;
}

/// A version resource (VS_VERSIONINFO) with the file version a.b.c.d; the
/// fixed information claims `fixedSize` bytes (52 is the whole record).
Bytes VersionInfo(uint16_t a, uint16_t b, uint16_t c, uint16_t d, uint32_t fixedSize = 52) {
  const char key[] = "VS_VERSION_INFO";
  // The block header takes 6 bytes and the key with its terminator 16 two-byte characters, 38 in
  // all, padded to 40 so that the fixed information is aligned to 4. That record adds 52.
  Bytes info(40 + 52, 0);
  Put16(info, 0, uint32_t(info.size()));
  // Only the claimed length changes with fixedSize; the buffer keeps all 52 bytes, so a small
  // value makes a record that is cut short by its own header.
  Put16(info, 2, fixedSize);
  Put16(info, 4, 0);
  // sizeof counts the terminator, so the key's closing zero is written as well.
  for (size_t i = 0; i < sizeof key; ++i) Put16(info, 6 + 2 * i, uint8_t(key[i]));
  Put32(info, 40, 0xFEEF04BD);
  Put32(info, 44, 0x00010000);
  // The cast comes before the shift because a uint16_t would become a signed int, which 65535 <<
  // 16 overflows. Version 6.1.7601.17514 gives 0x00060001 here and 0x1DB1446A in the next field.
  Put32(info, 48, uint32_t(a) << 16 | b);  // file version, most significant
  Put32(info, 52, uint32_t(c) << 16 | d);
  Put32(info, 56, uint32_t(a) << 16 | b);  // product version
  Put32(info, 60, uint32_t(c) << 16 | d);
  Put32(info, 64, 0x3F);
  Put32(info, 72, 0x40004);  // NT, Win32
  Put32(info, 76, 1);        // an application
  return info;
}

std::vector<WCHAR> Wide(const std::string& text) {
  // UTF-8 never needs fewer bytes than UTF-16 needs units, so the byte count plus one is enough
  // for the terminator too.
  std::vector<WCHAR> wide(text.size() + 1);
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), int(wide.size()));
  return wide;
}

// A list of characters gets no terminator by itself, hence the 0 at the end. The same string
// serves as type and as name of the resource.
const WCHAR kComponentType[] = {'T', 'E', 'S', 'S', 'A', 'R', 'I', 'L', 'C', 'O', 'M', 'P', 'O', 'N', 'E', 'N', 'T', 0};

// The pointers are borrowed: the bytes must live until WriteExecutable returns. A null pointer
// leaves that resource out.
struct Resources {
  const Bytes* version = nullptr;    // RT_VERSION 1
  const Bytes* component = nullptr;  // TESSARILCOMPONENT, language 0
};

/// Writes the minimal executable at path and adds the resources.
bool WriteExecutable(const std::string& path, const Resources& resources) {
  if (!ArchiveBuilder::WriteBytes(path, MinimalExecutable())) return false;
  // With nothing to add, the file stays exactly as built, with no resource section at all.
  if (!resources.version && !resources.component) return true;
  const std::vector<WCHAR> wide = Wide(path);
  // FALSE keeps resources that are already in the file; this one has none yet.
  HANDLE update = BeginUpdateResourceW(wide.data(), FALSE);
  if (!update) return false;
  bool ok = true;
  if (resources.version)
    ok = UpdateResourceW(update, MAKEINTRESOURCEW(16), MAKEINTRESOURCEW(1), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                         const_cast<uint8_t*>(resources.version->data()), DWORD(resources.version->size()));
  // Skipped once the version could not be added, so that the first failure decides the result.
  if (ok && resources.component)
    ok = UpdateResourceW(update, kComponentType, kComponentType, 0, const_cast<uint8_t*>(resources.component->data()),
                         DWORD(resources.component->size()));
  // Ending the update is needed on failure too, to release the handle; passing !ok then discards
  // the changes. The resources reach the file only in this call, so its own result counts as well.
  return EndUpdateResourceW(update, !ok) && ok;
}

// Adds no terminating zero, so the resource ends with the last character of the text.
Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

using VersionTest::Describe;

class VersionResourceTest : public TestSupport::ScratchFolderTest {
 protected:
  VersionResourceTest() : ScratchFolderTest("VersionResourceTest") {}
};

TEST_F(VersionResourceTest, TheFileVersionComesFromTheVersionResource) {
  const Bytes info = VersionInfo(6, 1, 7601, 17514);
  ASSERT_TRUE(WriteExecutable(Path("Game.exe"), {&info, nullptr}));
  Version::ComponentVersion version;
  // Set beforehand to show that the reader fills in the numbers without clearing the text.
  version.SetText("kept");
  ASSERT_TRUE(Version::ReadFileVersion(Path("Game.exe").c_str(), &version));
  EXPECT_EQ(std::string(version.ToString().c_str()), "6.1.7601.17514");
  ASSERT_NE(version.GetText(), nullptr);  // the text is left alone

  // The parts are unsigned 16-bit words.
  const Bytes high = VersionInfo(65535, 0, 32768, 1);
  ASSERT_TRUE(WriteExecutable(Path("High.exe"), {&high, nullptr}));
  ASSERT_TRUE(Version::ReadFileVersion(Path("High.exe").c_str(), &version));
  EXPECT_EQ(std::string(version.ToString().c_str()), "65535.0.32768.1");

  // Paths are UTF-8.
  ASSERT_TRUE(WriteExecutable(Path("Spi\xC3\xABl \xE6\xB8\xB8\xE6\x88\x8F.exe"), {&info, nullptr}));
  ASSERT_TRUE(Version::ReadFileVersion(Path("Spi\xC3\xABl \xE6\xB8\xB8\xE6\x88\x8F.exe").c_str(), &version));
  EXPECT_EQ(std::string(version.ToString().c_str()), "6.1.7601.17514");

  // A folder, a missing file and a null version change nothing.
  ASSERT_TRUE(Version::ReadFileVersion(Path("High.exe").c_str(), &version));
  EXPECT_FALSE(Version::ReadFileVersion(folder_.c_str(), &version));
  EXPECT_FALSE(Version::ReadFileVersion(Path("Missing.exe").c_str(), &version));
  EXPECT_FALSE(Version::ReadFileVersion("", &version));
  EXPECT_FALSE(Version::ReadFileVersion(Path("Game.exe").c_str(), nullptr));
  EXPECT_EQ(std::string(version.ToString().c_str()), "65535.0.32768.1");
}

TEST_F(VersionResourceTest, TheFileVersionReaderMakesTheGameRecord) {
  const Bytes test = VersionInfo(0, 0, 0, 5);
  const Bytes live = VersionInfo(2, 4, 3, 8606);
  ASSERT_TRUE(WriteExecutable(Path("Test.exe"), {&test, nullptr}));
  ASSERT_TRUE(WriteExecutable(Path("Live.exe"), {&live, nullptr}));
  ComponentRecordList records;
  ASSERT_TRUE(Version::ReadComponentsOfType(Version::kDecodeFileVersion, Path("Test.exe").c_str(), &records));
  EXPECT_EQ(Describe(records), "RoRT/Game/5;");
  EXPECT_EQ(std::string(records[0].path.c_str()), Path("Test.exe"));
  // The list still holds the RoRT record, and the next line shows that it is replaced.
  ASSERT_TRUE(Version::ReadFileVersionComponents(Path("Live.exe").c_str(), &records));
  EXPECT_EQ(Describe(records), "RoR/Game/8606;");
}

TEST_F(VersionResourceTest, TheComponentResourceIsReadAsData) {
  const std::string text =
      "<component><product>CLNT</product><name>Game</name><version>1.2.3.4</version></component>";
  // Without a terminator the reader has to stop at the size of the resource.
  const Bytes exact = TextBytes(text);  // no terminator
  Bytes cut = TextBytes(text);
  cut.push_back(0);
  // An open tag and a byte that is not valid UTF-8: parsing past the zero would meet broken text.
  cut.insert(cut.end(), {uint8_t('<'), uint8_t('x'), uint8_t(0xFF)});
  // The component element is never closed, so the resource is found but its text must be refused.
  const Bytes broken = TextBytes("<component><product>CLNT</product>");
  ASSERT_TRUE(WriteExecutable(Path("Client.exe"), {nullptr, &exact}));
  ASSERT_TRUE(WriteExecutable(Path("Cut.exe"), {nullptr, &cut}));
  ASSERT_TRUE(WriteExecutable(Path("Broken.dll"), {nullptr, &broken}));
  ASSERT_TRUE(WriteExecutable(Path("Plain.exe"), {}));
  struct Case {
    const char* name;
    bool ok;
    const char* records;
  };
  const Case cases[] = {
      {"Client.exe", true, "CLNT/Game/1.2.3.4;"},
      {"Cut.exe", true, "CLNT/Game/1.2.3.4;"},  // the text ends at its first zero byte
      {"Broken.dll", false, ""},
      {"Plain.exe", false, ""},  // no such resource
      {"Missing.exe", false, ""},
  };
  for (const Case& c : cases)
    for (int32_t type : {Version::kDecodeResource, Version::kDecodeLibrary}) {
      // Starts with one empty record. Describe would print separators for it, so an empty
      // description after a failure proves that the list was emptied.
      ComponentRecordList records = {{}};
      EXPECT_EQ(Version::ReadComponentsOfType(type, Path(c.name).c_str(), &records), c.ok) << c.name;
      EXPECT_EQ(Describe(records), c.records) << c.name;
    }
}

TEST_F(VersionResourceTest, DamagedExecutablesAreRefused) {
  // Claims 20 bytes of fixed information, less than the 52 of the full record.
  const Bytes shortRoot = VersionInfo(1, 2, 3, 4, 20);
  const Bytes garbage = TextBytes(std::string(200, '\xEE'));
  // A single byte, too short even for the length and type fields at the start of a block.
  const Bytes tiny = TextBytes("\x04");
  Bytes unsigned_ = VersionInfo(1, 2, 3, 4);
  Put32(unsigned_, 40, 0);  // no fixed-information signature
  Bytes overlong = VersionInfo(1, 2, 3, 4);
  Put16(overlong, 0, 0xFFFF);  // a block longer than the resource
  Bytes unkeyed = VersionInfo(1, 2, 3, 4);
  // Offset 6 is the first letter of the key, so the block no longer carries the expected name.
  Put16(unkeyed, 6, 'X');
  ASSERT_TRUE(WriteExecutable(Path("ShortRoot.exe"), {&shortRoot, nullptr}));
  // The same bytes serve as version and as component, so both readers meet the damage.
  ASSERT_TRUE(WriteExecutable(Path("Garbage.exe"), {&garbage, &garbage}));
  ASSERT_TRUE(WriteExecutable(Path("Tiny.exe"), {&tiny, &tiny}));
  ASSERT_TRUE(WriteExecutable(Path("Unsigned.exe"), {&unsigned_, nullptr}));
  ASSERT_TRUE(WriteExecutable(Path("Overlong.exe"), {&overlong, nullptr}));
  ASSERT_TRUE(WriteExecutable(Path("Unkeyed.exe"), {&unkeyed, nullptr}));
  ASSERT_TRUE(WriteExecutable(Path("NoResources.exe"), {}));
  const Bytes good = MinimalExecutable();
  // 0x100 lies inside the optional header, which runs from 0x58 to 0x148: the signatures are
  // intact but the headers are not.
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("Cut.exe"), Bytes(good.begin(), good.begin() + 0x100)));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("Empty.exe"), Bytes()));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("Text.exe"), TextBytes("MZ but nothing else of an executable")));
  Bytes badPointer = good;
  Put32(badPointer, 0x3C, 0x7FFFFFF0);  // the PE header far past the end
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("BadPointer.exe"), badPointer));
  for (const char* name : {"ShortRoot.exe", "Garbage.exe", "Tiny.exe", "Unsigned.exe", "Overlong.exe", "Unkeyed.exe",
                           "NoResources.exe", "Cut.exe", "Empty.exe", "Text.exe", "BadPointer.exe"}) {
    // A known value that must survive each failed read, so a partly parsed resource may not leak
    // into the result.
    Version::ComponentVersion version = Version::ComponentVersion::FromParts(7, 7, 7, 7);
    EXPECT_FALSE(Version::ReadFileVersion(Path(name).c_str(), &version)) << name;
    EXPECT_EQ(std::string(version.ToString().c_str()), "7.7.7.7") << name;
    // The leftover record shows that the resource reader empties the list when it fails, also for
    // files whose only damage is in the version and which have no component resource.
    ComponentRecordList records = {{}};
    EXPECT_FALSE(Version::ReadResourceComponents(Path(name).c_str(), &records)) << name;
    EXPECT_TRUE(records.empty()) << name;
    EXPECT_FALSE(Version::ReadFileVersionComponents(Path(name).c_str(), &records)) << name;
    EXPECT_TRUE(records.empty()) << name;
  }
}

TEST_F(VersionResourceTest, AnAbsoluteLocatorReadsTheExecutableItNames) {
  const std::string text = "<component><product>G3</product><name>Game</name><version>3</version></component>";
  const Bytes component = TextBytes(text);
  ASSERT_TRUE(WriteExecutable(Path("Garnox III.exe"), {nullptr, &component}));
  // The path is given in full, so no registry value takes part, and the record must carry that
  // same path.
  const Version::AbsolutePathLocator locator(Version::kDecodeResource, Path("Garnox III.exe").c_str());
  ComponentRecordList records;
  ASSERT_TRUE(locator.ReadComponents(&records));
  EXPECT_EQ(Describe(records), "G3/Game/3;");
  EXPECT_EQ(std::string(records[0].path.c_str()), Path("Garnox III.exe"));
}

}  // namespace
