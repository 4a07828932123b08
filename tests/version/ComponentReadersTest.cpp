// The readers of component detection that work alike on both platforms:
// bundle folders, archives and data files, the choice of a reader by decode
// type, and the version record of the bundle version (the macOS build).
// The Windows resource and file-version readers have their own test under
// Wine (VersionResource_Win32Test.cpp).
#include <cstring>
#include <string>

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include "ArchiveBuilder.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "RecordText.h"
#include "ScratchFolderTest.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Version/ComponentReaders.h"

namespace {

using Version::ComponentRecordList;
using Version::FourCharCode;

const char kDescription[] =
    "<?xml version=\"1.0\"?>\n<component>\n  <product>RoR</product>\n  <name>enUS</name>\n"
    "  <version>1.12.3.4</version>\n</component>\n";

using VersionTest::Describe;

// A list that already holds one record. A reader that returns early without emptying the list
// leaves this record behind, and the checks for an empty or exact list then fail.
ComponentRecordList Stale() { return {{FourCharCode("Old"), FourCharCode("Old"), "old", "old"}}; }

class ComponentReadersTest : public TestSupport::ScratchFolderTest {
 protected:
  ComponentReadersTest() : ScratchFolderTest("ComponentReadersTest") {}

  // The assertion leaves just this helper when a write fails: the failure is recorded, but the
  // calling test runs on, so later checks may fail as a consequence of it.
  void Write(const std::string& name, const std::string& text) { ASSERT_TRUE(WriteFile(name, text)); }
};

TEST_F(ComponentReadersTest, TypesWithoutAReaderGiveFalseAndAnEmptyList) {
  std::vector<int32_t> none = {Version::kDecodeNone, Version::kDecodeUnusable, 11, 1000, -1};
  if (TESSARIL_OS_WIN32)
    none.push_back(Version::kDecodeBundleVersion);
  else
    none.insert(none.end(), {Version::kDecodeResource, Version::kDecodeFileVersion, Version::kDecodeLibrary});
  // The file holds a valid description, so a false result comes from the decode type and not from
  // missing or broken data.
  Write("Game.exe", kDescription);
  for (int32_t type : none) {
    ComponentRecordList records = Stale();
    // GoogleTest allows one stderr capture at a time. It is opened and closed around the single
    // call, so each type's message is compared on its own.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Version::ReadComponentsOfType(type, Path("Game.exe").c_str(), &records)) << type;
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(records.empty()) << type;
    // The macOS build reports a locator that should never have been made.
    std::string expected;
    if (TESSARIL_OS_POSIX && type == 0) expected = "Attempting to decode invalid locator\n";
    // For type 11 the expected line names '11' and the full path. A type that meets neither
    // condition, such as -1, must print nothing, and on Windows no type may print.
    if (TESSARIL_OS_POSIX && type >= 11)
      expected = "Unrecognized decode type '" + std::to_string(type) + "' for '" + Path("Game.exe") + "'\n";
    EXPECT_EQ(errors, expected) << type;
  }
}

TEST(ComponentReadersNullTest, EveryReaderRefusesANullPath) {
  using Reader = bool (*)(const char*, ComponentRecordList*);
  const Reader readers[] = {Version::ReadResourceComponents, Version::ReadFileVersionComponents,
                            Version::ReadBundleComponents,   Version::ReadNoComponents,
                            Version::ReadArchiveComponents,  Version::ReadMachOComponents,
                            Version::ReadDataFileComponents};
  for (Reader reader : readers) {
    ComponentRecordList records = Stale();
    // The null check has to come before the first use of the path, yet the list must still be
    // emptied: false with the old record left in place fails the test.
    EXPECT_FALSE(reader(nullptr, &records));
    EXPECT_TRUE(records.empty());
  }
}

TEST_F(ComponentReadersTest, BundleFoldersGiveTheirDescriptionWithTheBundlesPath) {
  Write("Good.app/Contents/Resources/TessarilComponent.xml", kDescription);
  Write("Empty.app/Contents/Resources/TessarilComponent.xml", "");
  // A folder takes the place of the description file: the path exists but cannot be read as a
  // text.
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Folder.app/Contents/Resources/TessarilComponent.xml").c_str(), true));
  Write("Bad.app/Contents/Resources/TessarilComponent.xml", "<component><product>RoR</product>");
  // The description lies at the top of the bundle and not under Contents/Resources, so it must not
  // be found.
  Write("Flat.app/TessarilComponent.xml", kDescription);
  struct Case {
    const char* bundle;
    bool ok;
    const char* records;
  };
  const Case cases[] = {
      {"Good.app", true, "RoR/enUS/1.12.3.4;"}, {"Empty.app", false, ""}, {"Folder.app", false, ""},
      {"Bad.app", false, ""},                    {"Flat.app", false, ""},  {"Missing.app", false, ""},
  };
  for (const Case& c : cases) {
    // Both decode types must give the same answer for each bundle, so the six bundles make twelve
    // reads.
    for (int32_t type : {Version::kDecodeBundle, Version::kDecodeBundleFolder}) {
      ComponentRecordList records = Stale();
      EXPECT_EQ(Version::ReadComponentsOfType(type, Path(c.bundle).c_str(), &records), c.ok) << c.bundle;
      EXPECT_EQ(Describe(records), c.records) << c.bundle;
      if (!records.empty()) {
        EXPECT_EQ(std::string(records[0].path.c_str()), Path(c.bundle));
      }
    }
  }
}

TEST_F(ComponentReadersTest, TheBundleReaderOpensReadOnly) {
  const std::string file = "Locked.app/Contents/Resources/TessarilComponent.xml";
  Write(file, kDescription);
  // A read-only description (Windows refuses to open it for writing).
  ASSERT_TRUE(Tessaril::File::SetAttributes(Path(file).c_str(), Tessaril::File::kAttributeReadOnly));
  // Installed after the description is written, so the counts and open flags come from the
  // reader's own calls. No plan is armed, so no call is made to fail.
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  ComponentRecordList records;
  EXPECT_TRUE(Version::ReadBundleComponents(Path("Locked.app").c_str(), &records));
  EXPECT_EQ(Describe(records), "RoR/enUS/1.12.3.4;");
  // Shows that the reader went through this layer. Without an open seen here, the flag check on
  // the next line would pass with nothing tested.
  EXPECT_GT(layer.CallsOf(Tessaril::File::kSlotOpen), 0u);
  EXPECT_EQ(layer.OpenFlagsSeen() & Tessaril::File::kOpenWrite, 0u);
}

TEST_F(ComponentReadersTest, EveryFailingFileCallOfTheFileReadersFailsCleanly) {
  Write("Good.app/Contents/Resources/TessarilComponent.xml", kDescription);
  std::string data(4, '\0');
  // The first four bytes are the offset of the text, low byte first: 04 00 00 00 points right
  // behind itself, to byte 4.
  data[0] = 4;
  Write("Data.bin", data + kDescription);
  ArchiveBuilder::Recipe recipe;
  recipe.files = {ArchiveBuilder::CompressedFile(
      "Data\\TessarilComponent.xml", ArchiveBuilder::Bytes(kDescription, kDescription + std::strlen(kDescription)))};
  ASSERT_TRUE(ArchiveBuilder::Write(Path("patch.kvx"), recipe));
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  using Reader = bool (*)(const char*, ComponentRecordList*);
  const std::pair<Reader, std::string> readers[] = {{Version::ReadBundleComponents, Path("Good.app")},
                                                    {Version::ReadDataFileComponents, Path("Data.bin")},
                                                    {Version::ReadArchiveComponents, Path("patch.kvx") + "#Data"}};
  for (const auto& reader : readers) {
    ComponentRecordList records;
    bool ok = false;
    // The first function runs the reader with the n-th counted file call failing and says whether
    // that fault was reached; the second judges the outcome. A run in which nothing fired means n
    // lies past the reader's last call.
    const uint32_t faulted = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          records = Stale();
          TestSupport::FaultPlan plan;
          // Every call but the close: a close failed by the fault layer
          // never reaches the layer that frees the handle.
          plan.slotMask = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose);
          plan.failAt = n;
          layer.Arm(plan);
          ok = reader.first(reader.second.c_str(), &records);
          const bool fired = layer.Failures() > 0;
          layer.Disarm();
          return fired;
        },
        [&](const TestSupport::FaultRun& run) {
          // A run without a fault must succeed. A run with one may end either way, since a reader
          // can get by without the failed call; what counts is that the list then agrees with the
          // result.
          if (!run.fired) {
            EXPECT_TRUE(ok);
          }
          EXPECT_EQ(Describe(records), ok ? "RoR/enUS/1.12.3.4;" : "");
          if (reader.first == Version::ReadArchiveComponents) {
            EXPECT_EQ(GetErrorChain(), nullptr);
          }
        });
    // At least two calls must have been made to fail; otherwise the reader bypassed the layer or
    // barely used it, and the loop proved little.
    EXPECT_GT(faulted, 1u) << reader.second;
  }
}

TEST_F(ComponentReadersTest, DataFilesHoldTheDescriptionAtTheOffsetTheyName) {
  // Builds a data file: the offset as four bytes, low byte first, then the body. Offset 16 becomes
  // 10 00 00 00. It counts from the start of the file, these four bytes included, so twelve filler
  // bytes put the text at 16.
  auto file = [](uint32_t offset, const std::string& body) {
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = char(offset >> (8 * i));
    return bytes + body;
  };
  const std::string padded = std::string(12, 'x') + kDescription;
  struct Case {
    const char* label;
    std::string bytes;
    bool ok;
  };
  // The two huge offsets catch wrong arithmetic: 0xFFFFFFFF taken as a signed number is -1, and
  // adding to it in 32 bits wraps round to a small position. Strings with a zero byte inside get
  // an explicit length, because a plain literal would end at the zero.
  const Case cases[] = {
      {"right after the offset", file(4, kDescription), true},
      {"further in", file(16, padded), true},
      {"cut at a zero", file(4, std::string(kDescription) + std::string(1, '\0') + "\x01\x02junk"), true},
      {"offset at the end", file(4, ""), false},
      {"offset past the end", file(0x7FFFFFFF, kDescription), false},
      {"offset at the top", file(0xFFFFFFFF, kDescription), false},
      {"count cut", std::string("\x04\x00", 2), false},
      {"empty", "", false},
      {"not XML", file(4, "plain words"), false},
      {"over the size limit", file(4, std::string(Version::kMaxComponentTextSize + 1, ' ')), false},
  };
  int index = 0;
  for (const Case& c : cases) {
    const std::string name = "Data" + std::to_string(index++) + ".bin";
    Write(name, c.bytes);
    ComponentRecordList records = Stale();
    EXPECT_EQ(Version::ReadComponentsOfType(Version::kDecodeDataFile, Path(name).c_str(), &records), c.ok)
        << c.label;
    EXPECT_EQ(Describe(records), c.ok ? "RoR/enUS/1.12.3.4;" : "") << c.label;
  }
  ComponentRecordList records = Stale();
  EXPECT_FALSE(Version::ReadDataFileComponents(Path("missing.bin").c_str(), &records));
  EXPECT_TRUE(records.empty());
}

TEST(SplitArchivePathTest, TheFirstNumberSignSeparatesTheInnerFolder) {
  struct Case {
    const char* path;
    bool ok;
    const char* archive;
    const char* folder;
  };
  // The first number sign alone divides: a.kvx#b#c gives the archive a.kvx and the folder b#c. A
  // sign at the very end means the same as no folder.
  const Case cases[] = {
      {"", false, "", ""},
      {"Data/patch.KVX", true, "Data/patch.KVX", ""},
      {"Data/patch.KVX#Mods/Core", true, "Data/patch.KVX", "Mods/Core"},
      {"a.kvx#", true, "a.kvx", ""},
      {"a.kvx#b#c", true, "a.kvx", "b#c"},
  };
  for (const Case& c : cases) {
    // Both strings start filled, so a path without an inner folder has to clear the folder:
    // Data/patch.KVX must turn y into an empty string.
    Version::String archive = "x", folder = "y";
    EXPECT_EQ(Version::SplitArchivePath(c.path, &archive, &folder), c.ok) << c.path;
    if (!c.ok) continue;
    EXPECT_EQ(std::string(archive.c_str()), c.archive) << c.path;
    EXPECT_EQ(std::string(folder.c_str()), c.folder) << c.path;
  }
  Version::String archive, folder;
  EXPECT_FALSE(Version::SplitArchivePath(nullptr, &archive, &folder));
}

TEST_F(ComponentReadersTest, ArchivesGiveTheDescriptionOfTheirRootOrOfTheNamedFolder) {
  using ArchiveBuilder::PlainFile;
  ArchiveBuilder::Recipe recipe;
  // The root and Data hold different records, so the result tells which entry was read. Names
  // inside the archive use backslashes.
  recipe.files = {PlainFile("TessarilComponent.xml", kDescription),
                  PlainFile("Data\\TessarilComponent.xml",
                            "<component><product>RoR</product><name>Tool</name><version>7</version></component>"),
                  PlainFile("Empty\\TessarilComponent.xml", ""),
                  PlainFile("Broken\\TessarilComponent.xml", "<component>")};
  recipe.files.push_back(ArchiveBuilder::CompressedFile(
      "Packed\\TessarilComponent.xml",
      ArchiveBuilder::Bytes(kDescription, kDescription + std::strlen(kDescription))));
  ASSERT_TRUE(ArchiveBuilder::Write(Path("patch.kvx"), recipe));
  ArchiveBuilder::Recipe bare;
  bare.files = {PlainFile("readme.txt", "nothing here")};
  ASSERT_TRUE(ArchiveBuilder::Write(Path("bare.kvx"), bare));
  Write("notanarchive.kvx", "plain text, not an archive");

  struct Case {
    std::string path;
    bool ok;
    const char* records;
  };
  const Case cases[] = {
      {Path("patch.kvx"), true, "RoR/enUS/1.12.3.4;"},
      {Path("patch.kvx") + "#Data", true, "RoR/Tool/7;"},
      {Path("patch.kvx") + "#Packed", true, "RoR/enUS/1.12.3.4;"},
      {Path("patch.kvx") + "#Empty", false, ""},
      {Path("patch.kvx") + "#Broken", false, ""},
      {Path("patch.kvx") + "#Nowhere", false, ""},
      {Path("bare.kvx"), false, ""},
      {Path("missing.kvx"), false, ""},
      {Path("notanarchive.kvx"), false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    ComponentRecordList records = Stale();
    EXPECT_EQ(Version::ReadComponentsOfType(Version::kDecodeArchive, c.path.c_str(), &records), c.ok) << c.path;
    EXPECT_EQ(Describe(records), c.records) << c.path;
    if (!records.empty()) {
      // The record keeps the whole path passed in, with the number sign and folder, so
      // patch.kvx#Data is not shortened to the archive's name.
      EXPECT_EQ(std::string(records[0].path.c_str()), c.path);
    }
    // Whatever the archive library recorded on the way is gone.
    EXPECT_EQ(GetErrorChain(), nullptr) << c.path;
  }
}

#if TESSARIL_OS_POSIX
// The macOS build reads versions from the bundle's information dictionary.
TEST_F(ComponentReadersTest, TheBundleVersionGivesTheVersionRecordAndReadFileVersion) {
  auto plist = [](const char* key, const char* value) {
    return std::string("<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n  <key>") + key +
           "</key>\n  <string>" + value + "</string>\n</dict>\n</plist>\n";
  };
  Write("Test.app/Contents/Info.plist", plist("TessarilFileVersion", "0.0.0.5"));
  Write("Live.app/Contents/Info.plist", plist("TessarilFileVersion", "6.1.7601.17514"));
  // There is no TessarilFileVersion here: the version has to come from CFBundleVersion, and its
  // two numbers are filled up with zeros to 3.2.0.0.
  Write("Short.app/Contents/Info.plist", plist("CFBundleVersion", "3.2"));
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Bare.app").c_str(), false));

  // The one list serves three reads in a row. The second must replace the record of the first, and
  // the failing third must clear what the second left.
  ComponentRecordList records = Stale();
  ASSERT_TRUE(Version::ReadComponentsOfType(Version::kDecodeBundleVersion, Path("Test.app").c_str(), &records));
  EXPECT_EQ(Describe(records), "RoRT/Game/5;");
  EXPECT_EQ(std::string(records[0].path.c_str()), Path("Test.app"));
  ASSERT_TRUE(Version::ReadComponentsOfType(Version::kDecodeBundleVersion, Path("Live.app").c_str(), &records));
  EXPECT_EQ(Describe(records), "RoR/Game/17514;");
  EXPECT_FALSE(Version::ReadComponentsOfType(Version::kDecodeBundleVersion, Path("Bare.app").c_str(), &records));
  EXPECT_TRUE(records.empty());

  // Starts with numbers that no bundle holds, so a read that reports success without writing would
  // show.
  Version::ComponentVersion version = Version::ComponentVersion::FromParts(9, 9, 9, 9);
  ASSERT_TRUE(Version::ReadFileVersion(Path("Live.app").c_str(), &version));
  EXPECT_EQ(std::string(version.ToString().c_str()), "6.1.7601.17514");
  ASSERT_TRUE(Version::ReadFileVersion(Path("Short.app").c_str(), &version));
  EXPECT_EQ(std::string(version.ToString().c_str()), "3.2.0.0");
  // Failures leave the version as it was.
  EXPECT_FALSE(Version::ReadFileVersion(Path("Bare.app").c_str(), &version));
  EXPECT_FALSE(Version::ReadFileVersion(Path("Missing.app").c_str(), &version));
  EXPECT_FALSE(Version::ReadFileVersion("", &version));
  EXPECT_FALSE(Version::ReadFileVersion(nullptr, &version));
  EXPECT_EQ(std::string(version.ToString().c_str()), "3.2.0.0");
  // A good bundle but no place for the result: the call must refuse instead of writing through the
  // null pointer.
  EXPECT_FALSE(Version::ReadFileVersion(Path("Live.app").c_str(), nullptr));
}
#endif

}  // namespace
