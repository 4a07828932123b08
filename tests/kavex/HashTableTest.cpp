// The classic hash table: name folding, the search with its locale and
// platform fallback over deleted and free slots and across the wrap, the
// free-slot probe, the rebuild, and the sizing rules.
#include <algorithm>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Kavex/ZFileHash.h"

namespace {

constexpr ZFileHashEntry kEmpty = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFF, 0xFF, 0xFF, ZFILE_HASH_ENTRY_EMPTY};

// A table filled the way files are added to an archive.
struct Table {
  std::vector<ZFileHashEntry> entries;

  explicit Table(uint32_t count) : entries(count, kEmpty) {}
  uint32_t Count() const { return static_cast<uint32_t>(entries.size()); }
  int32_t Add(const char* name, uint32_t block, uint16_t locale = 0, uint8_t platform = 0) {
    const int32_t i = ZFileFindFreeHashEntry(name, entries.data(), Count());
    if (i >= 0) {
      entries[i] = {ZFileHashName(name, ZFILE_HASH_NAME_A), ZFileHashName(name, ZFILE_HASH_NAME_B), locale, platform, 0,
                    block};
    }
    return i;
  }
  int32_t Find(const char* name, uint16_t locale = 0, uint8_t platform = 0, bool fallback = true) const {
    return ZFileFindHashEntry(name, entries.data(), Count(), locale, platform, fallback);
  }
};

// Names whose start slot in a table of `count` entries is `slot`.
std::vector<std::string> NamesAtSlot(uint32_t slot, uint32_t count, size_t howMany) {
  std::vector<std::string> names;
  for (int i = 0; names.size() < howMany; ++i) {
    std::string name = "Files\\n" + std::to_string(i) + ".dat";
    if ((ZFileHashName(name.c_str(), ZFILE_HASH_TABLE_INDEX) & (count - 1)) == slot) names.push_back(name);
  }
  return names;
}

TEST(HashTableTest, NamesFoldCaseAndSeparatorsOnly) {
  struct Pair {
    const char* a;
    const char* b;
    bool same;
  };
  const Pair pairs[] = {
      {"a/b", "A\\B", true},
      {"data/Readme.txt", "DATA\\README.TXT", true},
      {"Sub/Dir/x", "sub\\dir\\X", true},
      {"\xE9t\xE9", "\xC9T\xC9", false},  // bytes above 0x7F are not folded
      {"a\\b", "ab", false},
      {"a", "b", false},
      {"[", "{", false},  // neighbours of the letters are not folded
  };
  for (const Pair& p : pairs) {
    for (uint32_t type = 0; type < 4; ++type)
      EXPECT_EQ(ZFileHashName(p.a, type) == ZFileHashName(p.b, type), p.same) << p.a << " / " << p.b << " " << type;
  }
  Table t(16);
  const int32_t i = t.Add("Data/Sub/File.txt", 0);
  ASSERT_GE(i, 0);
  EXPECT_EQ(t.Find("DATA\\sub\\file.TXT"), i);
  EXPECT_EQ(t.Find("data\\sub/FILE.txt"), i);
}

TEST(HashTableTest, SearchStopsAtFreeSlotsAndPassesDeletedOnes) {
  const uint32_t n = 8;
  const std::vector<std::string> names = NamesAtSlot(5, n, 4);
  Table t(n);
  EXPECT_EQ(t.Find(names[0].c_str()), -1) << "empty start slot";
  ASSERT_EQ(t.Add(names[0].c_str(), 10), 5);
  ASSERT_EQ(t.Add(names[1].c_str(), 11), 6);
  ASSERT_EQ(t.Add(names[2].c_str(), 12), 7);
  EXPECT_EQ(t.Find(names[2].c_str()), 7);
  EXPECT_EQ(t.Find(names[3].c_str()), -1) << "probe ends at the free slot after the run";

  // Deleting the middle entry hides it but not the one behind it.
  t.entries[6].blockIndex = ZFILE_HASH_ENTRY_DELETED;
  EXPECT_EQ(t.Find(names[1].c_str()), -1);
  EXPECT_EQ(t.Find(names[2].c_str()), 7);
  EXPECT_EQ(ZFileFindFreeHashEntry(names[3].c_str(), t.entries.data(), n), 6) << "a deleted slot is reused";

  // A free slot ends the probe even when matching entries lie behind it.
  t.entries[5] = kEmpty;
  EXPECT_EQ(t.Find(names[2].c_str()), -1);
}

TEST(HashTableTest, ProbesWrapAroundTheEnd) {
  const uint32_t n = 8;
  const std::vector<std::string> names = NamesAtSlot(7, n, 3);
  Table t(n);
  ASSERT_EQ(t.Add(names[0].c_str(), 1), 7);
  ASSERT_EQ(t.Add(names[1].c_str(), 2), 0);
  ASSERT_EQ(t.Add(names[2].c_str(), 3), 1);
  EXPECT_EQ(t.Find(names[1].c_str()), 0);
  EXPECT_EQ(t.Find(names[2].c_str()), 1);
  EXPECT_EQ(t.Find(NamesAtSlot(7, n, 4)[3].c_str()), -1);
}

TEST(HashTableTest, FullTableWithoutFreeSlotsEndsAfterOneCycle) {
  Table t(4);
  const char* names[] = {"w", "x", "y", "z"};
  for (uint32_t i = 0; i < 4; ++i) ASSERT_GE(t.Add(names[i], i), 0);
  EXPECT_EQ(t.Add("absent", 9), -1) << "no free slot";
  EXPECT_EQ(t.Find("absent"), -1);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(t.entries[t.Find(names[i])].blockIndex, i);
  // Every slot deleted: nothing is found, every probe still ends.
  for (ZFileHashEntry& e : t.entries) e.blockIndex = ZFILE_HASH_ENTRY_DELETED;
  for (const char* name : names) EXPECT_EQ(t.Find(name), -1);
}

TEST(HashTableTest, BadTablesFindNothing) {
  Table t(4);
  ASSERT_GE(t.Add("name", 0), 0);
  EXPECT_EQ(ZFileFindHashEntry("name", t.entries.data(), 3, 0, 0, true), -1) << "count not a power of two";
  EXPECT_EQ(ZFileFindHashEntry("name", t.entries.data(), 0, 0, 0, true), -1);
  EXPECT_EQ(ZFileFindHashEntry("name", nullptr, 4, 0, 0, true), -1);
  // The reset table of a failed load: one empty entry.
  const ZFileHashEntry one[1] = {kEmpty};
  EXPECT_EQ(ZFileFindHashEntry("name", one, 1, 0, 0, true), -1);
  EXPECT_EQ(ZFileFindFreeHashEntry("name", one, 1), 0);
}

TEST(HashTableTest, LocaleAndPlatformFallback) {
  // Five entries of one name, in probe order.
  struct Entry {
    uint16_t locale;
    uint8_t platform;
  };
  const Entry stored[] = {{0, 0}, {0x409, 0}, {0x407, 0}, {0, 2}, {0x409, 2}};
  Table t(16);
  std::vector<int32_t> at;
  for (uint32_t i = 0; i < 5; ++i) at.push_back(t.Add("Sound\\Intro.wav", i, stored[i].locale, stored[i].platform));

  struct Query {
    uint16_t locale;
    uint8_t platform;
    bool fallback;
    int expected;  // entry of `stored`, -1 = none
  };
  const Query queries[] = {
      {0, 0, true, 0},          // exact neutral
      {0x409, 0, true, 1},      // exact locale
      {0x409, 2, true, 4},      // exact beats the earlier partial matches
      {0x409, 1, true, 1},      // fallback: the last of (0,0) and (0x409,0)
      {0x40C, 0, true, 0},      // fallback to neutral only
      {0x40C, 2, true, 3},      // the last of (0,0) and (0,2)
      {0x409, 1, false, -1},    // no fallback, no exact match
      {0x40C, 2, false, -1},
      {0x407, 0, false, 2},
  };
  for (const Query& q : queries) {
    const int32_t got = t.Find("sound/intro.WAV", q.locale, q.platform, q.fallback);
    EXPECT_EQ(got, q.expected < 0 ? -1 : at[q.expected]) << std::hex << q.locale << " " << int(q.platform) << " "
                                                          << q.fallback;
  }

  // Only a neutral entry: any locale falls back to it.
  Table neutral(8);
  const int32_t i = neutral.Add("x", 0);
  EXPECT_EQ(neutral.Find("x", 0x419, 3, true), i);
  EXPECT_EQ(neutral.Find("x", 0x419, 3, false), -1);
}

std::vector<const char*> Pointers(const std::vector<std::string>& names) {
  std::vector<const char*> p;
  for (const std::string& n : names) p.push_back(n.c_str());
  return p;
}

TEST(HashTableTest, RebuildKeepsEntriesAndDropsDeletedOnes) {
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) names.push_back("Dir\\File" + std::to_string(i));
  Table t(8);
  for (uint32_t i = 0; i < 6; ++i) ASSERT_GE(t.Add(names[i].c_str(), i, uint16_t(i == 2 ? 0x409 : 0), uint8_t(i == 3)), 0);
  ASSERT_GE(t.Add(names[2].c_str(), 6), 0);  // the neutral version of File2
  t.entries[t.Find(names[5].c_str())].blockIndex = ZFILE_HASH_ENTRY_DELETED;

  // The list of known names may hold more names, in any case and order.
  std::vector<std::string> known = {"DIR/FILE4", names[3], "Dir\\File0", "unused", names[1], names[2], names[5]};
  std::vector<const char*> p = Pointers(known);
  ASSERT_TRUE(ZFileRebuildHashTable(&t.entries, 32, p.data(), p.size()));
  ASSERT_EQ(t.Count(), 32u);
  int used = 0;
  for (const ZFileHashEntry& e : t.entries) used += e.blockIndex < ZFILE_HASH_ENTRY_DELETED;
  EXPECT_EQ(used, 6) << "the deleted entry is gone";
  for (const ZFileHashEntry& e : t.entries) EXPECT_NE(e.blockIndex, ZFILE_HASH_ENTRY_DELETED);
  for (uint32_t i = 0; i < 5; ++i) {
    const int32_t at = t.Find(names[i].c_str(), uint16_t(i == 2 ? 0x409 : 0), uint8_t(i == 3), false);
    ASSERT_GE(at, 0) << i;
    EXPECT_EQ(t.entries[at].blockIndex, i);
  }
  EXPECT_EQ(t.entries[t.Find(names[2].c_str(), 0, 0, false)].blockIndex, 6u);
  EXPECT_EQ(t.Find(names[5].c_str()), -1);

  // Down to a smaller table, still a fit.
  ASSERT_TRUE(ZFileRebuildHashTable(&t.entries, 8, p.data(), p.size()));
  EXPECT_EQ(t.entries[t.Find(names[4].c_str())].blockIndex, 4u);
}

TEST(HashTableTest, FailedRebuildLeavesTheTableAsItWas) {
  Table t(8);
  const std::vector<std::string> names = {"one", "two", "three", "four", "five"};
  for (uint32_t i = 0; i < names.size(); ++i) ASSERT_GE(t.Add(names[i].c_str(), i), 0);
  const std::vector<ZFileHashEntry> before = t.entries;
  auto same = [&]() {
    return t.entries.size() == before.size() &&
           std::equal(t.entries.begin(), t.entries.end(), before.begin(), [](const ZFileHashEntry& a, const ZFileHashEntry& b) {
             return a.nameHash1 == b.nameHash1 && a.nameHash2 == b.nameHash2 && a.locale == b.locale &&
                    a.platform == b.platform && a.blockIndex == b.blockIndex;
           });
  };
  std::vector<std::string> missing(names.begin(), names.end() - 1);  // "five" has no name
  std::vector<const char*> p = Pointers(missing);
  EXPECT_FALSE(ZFileRebuildHashTable(&t.entries, 16, p.data(), p.size())) << "name not known";
  EXPECT_TRUE(same());
  p = Pointers(names);
  EXPECT_FALSE(ZFileRebuildHashTable(&t.entries, 4, p.data(), p.size())) << "five entries in four slots";
  EXPECT_TRUE(same());
  EXPECT_FALSE(ZFileRebuildHashTable(&t.entries, 12, p.data(), p.size())) << "not a power of two";
  EXPECT_TRUE(same());
  EXPECT_TRUE(ZFileRebuildHashTable(&t.entries, 16, p.data(), p.size()));
}

TEST(HashTableTest, SizesAtWriteBackAndOnGrowth) {
  struct Size {
    uint32_t in, out;
  };
  const Size writeBack[] = {{0, 4},          {1, 4},           {3, 4},           {4, 8},
                            {6, 8},          {7, 16},          {0x7FFF, 65536},  {0x8000, 65536},
                            {40000, 65536},  {0xFFFF, 65536},  {0x10000, 131072}, {70000, 131072},
                            {0x60000000u, 0x80000000u},        {0x60000001u, 0},  {0xFFFFFFFFu, 0}};
  for (const Size s : writeBack) EXPECT_EQ(ZFileComputeHashTableSize(s.in), s.out) << s.in;
  const Size growth[] = {{1, 65536}, {4, 65536}, {32768, 65536}, {65536, 131072}, {0x40000000u, 0x80000000u},
                         {0x80000000u, 0}};
  for (const Size s : growth) EXPECT_EQ(ZFileGrowHashTableSize(s.in), s.out) << s.in;
}

}  // namespace
