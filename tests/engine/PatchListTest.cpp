// The patch list: lines of "installerpatch.lst" in an archive entered into
// the patch table, malformed lines among them.
#include "ArchiveBuilder.h"
#include "ScratchFolderTest.h"

#include <string>

#include "Engine/PatchList.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Tessaril/Kavex/ZFileApi.h"

namespace {

// Only for digests that must parse: a string of 2 to 31 digits would fail the calling test here.
PatchDigest Digest(const std::string& hex) {
  PatchDigest digest;
  EXPECT_TRUE(ParsePatchDigest(hex.c_str(), digest));
  return digest;
}

// One digest is in lower case and the other in upper, so lists built from them cover both.
const std::string kA = "00112233445566778899aabbccddeeff";
const std::string kB = "FFEEDDCCBBAA99887766554433221100";
const PatchDigest kZero = {};

class PatchListTest : public TestSupport::ScratchFolderTest {
 protected:
  PatchListTest() : ScratchFolderTest("PatchListTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    GetInstallerLocalization().Clear();
  }
  // The archive is a file in the scratch folder, so it is closed before the base class tears that
  // folder down.
  void TearDown() override {
    if (!archive_.IsNull()) (void)ZFileCloseArchive(archive_);
    ScratchFolderTest::TearDown();
  }

  // An archive holding the list (none when list is null) and the result of
  // loading it into table_.
  InstallerStatus Load(const char* list) {
    if (!archive_.IsNull()) (void)ZFileCloseArchive(archive_);
    // The handle is reset after closing, so a failed open below leaves it null and nothing closes
    // the old archive twice.
    archive_ = HZArchive();
    ArchiveBuilder::Recipe recipe;
    recipe.files.push_back(ArchiveBuilder::PlainFile("other.txt", "x"));
    if (list) recipe.files.push_back(ArchiveBuilder::PlainFile("installerpatch.lst", list));
    // The counter gives every load a file of its own, Patch1.kvx, then Patch2.kvx, so no earlier
    // archive is overwritten.
    const std::string path = folder_ + "/Patch" + std::to_string(++archives_) + ".kvx";
    EXPECT_TRUE(ArchiveBuilder::Write(path, recipe));
    EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 1000, 0, &archive_));
    // Without this, entries of an earlier list would be counted with those of the new one.
    table_.Clear();
    return LoadPatchList(table_, archive_);
  }

  HZArchive archive_;
  int archives_ = 0;
  PatchTable table_;
};

TEST(PatchDigestTest, DigitsOfEitherCaseAndOtherCharacters) {
  const PatchDigest expected = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(Digest(kA), expected);
  EXPECT_EQ(Digest("00112233445566778899AABBCCDDEEFF"), expected);
  EXPECT_EQ(Digest(kA + "tail ignored"), expected);
  EXPECT_EQ(Digest("0g112233445566778899aabbccddeeff"), expected);  // 'g' counts as 0
  EXPECT_EQ(Digest(""), kZero);
  EXPECT_EQ(Digest("7"), kZero);
  // Empty and one-character strings give the zero digest, but from 2 to 31 digits parsing fails.
  // The 0x5A fill shows that a failed parse still overwrites the output with zeros.
  for (size_t length : {2u, 16u, 31u}) {
    PatchDigest digest;
    digest.fill(0x5A);
    EXPECT_FALSE(ParsePatchDigest(kA.substr(0, length).c_str(), digest)) << length;
    EXPECT_EQ(digest, kZero);
  }
}

// The fields are first digest, second digest, first name, third digest, second name. The list
// mixes all three line ends and leaves its last line without one.
TEST_F(PatchListTest, LinesEnteredByFirstDigest) {
  const std::string list = kA + ";" + kB + ";old.exe;" + kB + ";new.exe\r\n" +  // replaced below
                           "x\n" +                                              // too short: skipped
                           kB + ";;first;;\r" +                                 // empty digests are zero
                           ";;\n" +                                             // everything empty
                           kA + ";" + kA + ";a;" + kA + ";b;ignored";
  ASSERT_EQ(Load(list.c_str()).level, InstallerStatus::kSuccess);
  // Five lines make three entries: "x" is skipped and the two kA lines share one key.
  EXPECT_EQ(table_.GetCount(), 3u);
  const PatchListEntry* a = table_.Find(Digest(kA));
  ASSERT_NE(a, nullptr);
  // The first kA line had kB here, so kA shows that the later line replaced the whole entry.
  EXPECT_EQ(a->second, Digest(kA));
  EXPECT_EQ(a->third, Digest(kA));
  EXPECT_EQ(a->firstName, "a");
  EXPECT_EQ(a->secondName, "b");
  const PatchListEntry* b = table_.Find(Digest(kB));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->second, kZero);
  EXPECT_EQ(b->firstName, "first");
  EXPECT_EQ(b->secondName, "");
  const PatchListEntry* zero = table_.Find(kZero);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(zero->firstName, "");
}

// A line with a cut digest makes the result an error but does not stop the load: in "cut first
// digest" the kB line after it is still entered. Missing fields are no error, and of the 40 'f'
// characters the first 32 make the digest.
TEST_F(PatchListTest, MalformedLists) {
  const struct Case {
    const char* name;
    std::string list;
    int32_t level;
    size_t entries;
  } cases[] = {
      {"empty", "", InstallerStatus::kSuccess, 0},
      {"only line ends", "\r\n\n\r", InstallerStatus::kSuccess, 0},
      {"cut first digest", "0011;" + kB + ";n;" + kB + ";m\n" + kB + ";;n;;m", InstallerStatus::kError, 1},
      {"cut third digest at the end of the file", kA + ";" + kA + ";n;" + kA.substr(0, 20), InstallerStatus::kError,
       0},
      {"fields missing", kA, InstallerStatus::kSuccess, 1},
      {"no separators", std::string(40, 'f'), InstallerStatus::kSuccess, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const InstallerStatus status = Load(c.list.c_str());
    EXPECT_EQ(status.level, c.level) << status.message;
    EXPECT_EQ(table_.GetCount(), c.entries);
  }
  const InstallerStatus cut = Load(("\n" + kA + ";0").c_str());
  EXPECT_EQ(cut.level, InstallerStatus::kSuccess);  // a one-character digest is the zero digest
  EXPECT_EQ(Load(("\n" + kA + ";00").c_str()).message,
            "Line 2 of installerpatch.lst has a digest of fewer than 32 digits. <ContactTechSupport> "
            "(LoadPatchList)");
}

// The archive still opens, as it holds other.txt, so the error comes from reading the list. Any
// level from kError up is accepted.
TEST_F(PatchListTest, MissingListIsTheReadsError) {
  const InstallerStatus status = Load(nullptr);
  EXPECT_GE(status.level, InstallerStatus::kError);
  EXPECT_EQ(table_.GetCount(), 0u);
}

}  // namespace
