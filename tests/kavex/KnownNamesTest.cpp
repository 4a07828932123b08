// The known-name iterator over name pools: the pool's names in order, then
// the special files the pool lacks, each yielded name marked special or not.
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Kavex/ZFileKnownNames.h"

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

}  // namespace
