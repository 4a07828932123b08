// The known-name iterator over name pools: the pool's names in order, then
// the special files the pool lacks, each yielded name marked special or not;
// and the pool loaded from an archive's "(listfile)".
#include <string>
#include <vector>

#include "ArchiveFixture.h"
#include "GTest.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ZFileKnownNames.h"

namespace {

// Yields of one walk as "name" or "*name" (special); "-" for a null name.
std::vector<std::string> Walk(ZFileKnownNames::Iterator& iterator) {
  std::vector<std::string> out;
  while (!iterator.Next()) {
    const char* name = iterator.CurrentName();
    out.push_back((iterator.IsSpecial() ? "*" : "") + std::string(name ? name : "-"));
  }
  return out;
}

TEST(KnownNamesTest, YieldsPoolThenMissingSpecialNames) {
  typedef std::vector<std::string> Names;
  const Names tail = {"*(listfile)", "*(attributes)", "*(signature)"};
  struct Case {
    const char* what;
    std::vector<const char*> pool;
    Names expected;
  } cases[] = {
      {"empty pool", {}, tail},
      {"special name in the pool",
       {"a.txt", "(attributes)", "b.txt"},
       {"a.txt", "*(attributes)", "b.txt", "*(listfile)", "*(signature)"}},
      {"other letter case is not special",
       {"(Listfile)", "(SIGNATURE)"},
       {"(Listfile)", "(SIGNATURE)", "*(listfile)", "*(attributes)", "*(signature)"}},
      {"patch metadata anywhere, never at the end",
       {"(patch_metadata)", "Data\\(patch_metadata)", "Data/Sub/(patch_metadata)", "x(patch_metadata)",
        "(patch_metadata)\\file", "(PATCH_METADATA)"},
       {"*(patch_metadata)", "*Data\\(patch_metadata)", "*Data/Sub/(patch_metadata)", "x(patch_metadata)",
        "(patch_metadata)\\file", "(PATCH_METADATA)", "*(listfile)", "*(attributes)", "*(signature)"}},
      {"a folder named like a special file", {"Data\\(listfile)"}, {"Data\\(listfile)", "*(listfile)",
                                                                      "*(attributes)", "*(signature)"}},
      {"duplicates",
       {"a", "(signature)", "a", "(signature)", "(listfile)"},
       {"a", "*(signature)", "a", "*(signature)", "*(listfile)", "*(attributes)"}},
      {"null and empty names", {nullptr, ""}, {"-", "", "*(listfile)", "*(attributes)", "*(signature)"}},
      {"all three", {"(signature)", "(listfile)", "(attributes)"}, {"*(signature)", "*(listfile)", "*(attributes)"}},
  };
  for (const Case& c : cases) {
    ZFileKnownNames::NamePool pool;
    pool.namePointers = c.pool;
    ZFileKnownNames::Iterator iterator(&pool);
    EXPECT_EQ(nullptr, iterator.CurrentName()) << c.what;
    EXPECT_EQ(c.expected, Walk(iterator)) << c.what;
    EXPECT_TRUE(iterator.Next()) << c.what << ": stays over";
  }
}

TEST(KnownNamesTest, ResetWalksThePoolAgainWithoutRepeatingTheTail) {
  ZFileKnownNames::NamePool pool;
  pool.namePointers = {"a", "(listfile)", "b"};
  ZFileKnownNames::Iterator iterator(&pool);

  // Reset in the middle of the tail: what was met or yielded stays seen.
  std::vector<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    ASSERT_FALSE(iterator.Next());
    seen.push_back(iterator.CurrentName());
  }
  EXPECT_EQ((std::vector<std::string>{"a", "(listfile)", "b", "(attributes)"}), seen);
  iterator.Reset();
  EXPECT_FALSE(iterator.IsSpecial());
  EXPECT_EQ((std::vector<std::string>{"a", "*(listfile)", "b", "*(signature)"}), Walk(iterator));

  // After the end, a reset gives the pool alone.
  iterator.Reset();
  EXPECT_EQ((std::vector<std::string>{"a", "*(listfile)", "b"}), Walk(iterator));

  // Names added to the pool after a walk are reached by the next one.
  pool.namePointers.push_back("(signature)");
  iterator.Reset();
  EXPECT_EQ((std::vector<std::string>{"a", "*(listfile)", "b", "*(signature)"}), Walk(iterator));
}

// The list file is read in growing pieces: a long one arrives whole, one
// whose entry claims more than it holds fails without a block of that size,
// and an empty one counts as loaded.
TEST(KnownNamesTest, LoadListFileReadsLongTextsAndRefusesOneThatClaimsMore) {
  std::string longText;
  for (int i = 0; longText.size() < 300000; ++i) longText += "data\\file" + std::to_string(i) + ".txt\r\n";
  struct Case {
    const char* what;
    std::string text;
    uint64_t fileSize;  // the entry's sizes; ArchiveFixture::kAuto: the text's
    bool loaded;
  } cases[] = {
      {"several pieces", longText, ArchiveFixture::kAuto, true},
      {"entry claims gigabytes", "a.txt\r\nb.txt\r\n", 0xF0000000u, false},
      {"empty", "", ArchiveFixture::kAuto, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveFixture::Recipe recipe;
    recipe.files = {ArchiveFixture::PlainFile("(listfile)", c.text)};
    recipe.files[0].fileSize = recipe.files[0].storedSize = c.fileSize;
    std::vector<uint8_t> bytes = ArchiveFixture::Build(recipe).bytes;
    KvxMemoryBuffer buffer = {static_cast<uint32_t>(bytes.size()), bytes.data()};
    HZFile* storage = nullptr;
    ASSERT_TRUE(ZFileOpenMemoryIOUnit(&buffer, &storage));
    HZArchive handle;
    const bool opened = ZFileOpenArchiveFromIOUnit(storage, "names.kvx", 0, 0, &handle);
    ASSERT_TRUE(HZFile::Release(storage));
    ASSERT_TRUE(opened);
    ZFileKnownNames::NamePool pool;
    EXPECT_EQ(ZFileKnownNames::LoadListFile(&pool, handle), c.loaded);
    if (c.loaded) {
      std::vector<std::string> expected;
      for (size_t start = 0, end; (end = c.text.find('\r', start)) != std::string::npos; start = end + 2)
        expected.push_back(c.text.substr(start, end - start));
      EXPECT_EQ(std::vector<std::string>(pool.namePointers.begin(), pool.namePointers.end()), expected);
    } else {
      EXPECT_TRUE(pool.namePointers.empty());
      EXPECT_TRUE(pool.blocks.empty());
    }
    ASSERT_TRUE(ZFileCloseArchive(handle));
  }
}

}  // namespace
