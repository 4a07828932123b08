// The HET and BET loaders against damaged data: a table of single damages
// to otherwise valid tables, every truncation, random damage, and a HET
// whose stored index points past the BET. A loaded table must never lead a
// search or an entry read outside its arrays (run under the sanitizers).
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GTest.h"
#include "ZFileHetBet.h"

namespace {

// Each byte is widened to uint32_t before its shift, because a plain byte promotes to signed int
// and a top byte of 0x80 or more would not fit there after << 24. Bytes 78 56 34 12 read as
// 0x12345678.
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }
void Put32(uint8_t* p, uint32_t v) { for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)); }

// A valid pair of saved tables for 20 files with three flag values.
struct Saved {
  // names[i] belongs to BET entry i; the lookups below rely on that pairing.
  std::vector<std::string> names;
  std::vector<uint8_t> het, bet;

  Saved() {
    const uint32_t n = 20;
    std::vector<ZFileBlockRecord> r(n, ZFileBlockRecord{});
    for (uint32_t i = 0; i < n; ++i) {
      // The shift binds tighter than |, so the flags cycle through EXISTS plus 0, 0x200 and 0x400,
      // which gives the three distinct values.
      r[i] = {0x200 + 0x800ull * i, 0x80 + i, 0x100 + i, ZFILE_FLAG_EXISTS | (i % 3) << 9, 0, 0, {}, 0, 0};
      names.push_back("Movies\\clip" + std::to_string(i) + ".ogv");
    }
    std::unique_ptr<ZFileBetTable> b = ZFileBetTable::Build(r.data(), n, 0);
    // The hash width is set before the inserts, which are handed this BET too, and it equals the
    // 64 bits given to the HET.
    b->SetHashBits(64);
    ZFileHetTable h(n, 64);
    for (uint32_t i = 0; i < n; ++i) EXPECT_TRUE(h.Insert(names[i].c_str(), i, *b));
    het.resize(h.GetSavedSize());
    bet.resize(b->GetSavedSize());
    EXPECT_TRUE(h.SaveHashEntryTableToBuffer(het.data(), het.size()));
    EXPECT_TRUE(b->SaveBlockTableToBuffer(bet.data(), bet.size()));
  }
};

using Edit = std::function<void(std::vector<uint8_t>&)>;

// Edits capture by value because they run long after this call has returned. The offset is not
// checked: four bytes from it must lie inside the table.
Edit Word(size_t offset, uint32_t value) {
  return [=](std::vector<uint8_t>& d) { Put32(&d[offset], value); };
}
Edit AddTo(size_t offset, int32_t delta) {
  // A delta of -1 becomes 0xFFFFFFFF, and the unsigned sum wraps to one less than the stored
  // value.
  return [=](std::vector<uint8_t>& d) { Put32(&d[offset], Get32(&d[offset]) + static_cast<uint32_t>(delta)); };
}
Edit Both(Edit a, Edit b) {
  // a runs before b, so b sees any resize done by a.
  return [=](std::vector<uint8_t>& d) { a(d); b(d); };
}
Edit Cut(size_t bytes) {
  // bytes must not exceed the current size, or the unsigned subtraction wraps to a huge length.
  return [=](std::vector<uint8_t>& d) { d.resize(d.size() - bytes); };
}
Edit Grow(size_t bytes) {
  // Only the buffer grows; the size stated at offset 0 stays. Alone this makes trailing bytes, and
  // paired with AddTo(0, n) it keeps both sizes in agreement.
  return [=](std::vector<uint8_t>& d) { d.resize(d.size() + bytes, 0); };
}

TEST(HetBetLoadTest, HetLoaderRefusesDamagedTables) {
  const Saved s;
  struct Case {
    const char* name;
    Edit edit;
    bool loads;
  };
  // Many cases adjust several words so that only one rule is left to refuse the table. For the
  // 65-bit index total, width 5 plus extra 60 equals 65, so the sum agrees and just the width
  // limit fails. "Index bytes one more" also raises the stated and real sizes, leaving the
  // mismatch with the slot count.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"longer than stated", Grow(9), true},
      {"one byte short of its stated size", Cut(1), false},
      {"shorter than the 32-byte header", [](auto& d) { d.resize(31); }, false},
      {"no files, no slots", Word(4, 0), false},
      {"file count without its slots", Word(4, 21), false},
      {"slot count not from the file count", AddTo(8, 1), false},
      {"name hash of 7 bits", Word(12, 7), false},
      {"name hash of 65 bits", Word(12, 65), false},
      {"index of 0 bits", Both(Word(24, 0), Word(16, 0)), false},
      {"index of 33 bits", Word(24, 33), false},
      {"index total of 65 bits", Both(Word(16, 65), Word(20, 60)), false},
      {"index total not width plus extra", Word(20, 1), false},
      {"index bytes one short", AddTo(28, -1), false},
      {"index bytes one more", Both(AddTo(28, 1), Both(AddTo(0, 1), Grow(1))), false},
      {"stated size one more", Both(AddTo(0, 1), Grow(1)), false},
      {"stated size one less", AddTo(0, -1), false},
      {"huge stated size", Word(0, 0xFFFFFFFFu), false},
      {"huge file count", Word(4, 0xFFFFFFFFu), false},
  };
  for (const Case& c : cases) {
    // Each case edits its own copy, so damage never carries over to the next.
    std::vector<uint8_t> d = s.het;
    c.edit(d);
    std::unique_ptr<ZFileHetTable> het = ZFileHetTable::Load(d.data(), d.size());
    EXPECT_EQ(het != nullptr, c.loads) << c.name;
  }
}

TEST(HetBetLoadTest, BetLoaderRefusesDamagedTables) {
  const Saved s;
  struct Case {
    const char* name;
    Edit edit;
    bool loads;
  };
  // entryBits - 1 is the last bit of an entry, so a field of two or more bits moved to start there
  // runs past the end.
  const uint32_t entryBits = Get32(&s.bet[12]);
  // Flag values take four bytes each: one more needs both sizes raised by 4 to load. A count of
  // 0x40000000 needs 2^32 bytes, which is 0 in 32 bits, so a size sum kept in 32 bits would miss
  // it.
  const Case cases[] = {
      {"valid", [](auto&) {}, true},
      {"longer than stated", Grow(5), true},
      {"one byte short of its stated size", Cut(1), false},
      {"75 bytes", [](auto& d) { d.resize(75); }, false},
      {"position of 65 bits", Word(36, 65), false},
      {"file size of 65 bits", Word(40, 65), false},
      {"field beyond the entry", Word(16 + 4 * 3, entryBits - 1), false},
      {"entry not the sum of its fields", AddTo(12, 1), false},
      {"entry width and a field grown together", Both(AddTo(12, 1), AddTo(52, 1)), false},
      {"name hash of 65 bits", Both(Word(64, 65), Word(56, 65)), false},
      {"name hash total not width plus extra", Word(60, 3), false},
      {"name hash bytes one short", AddTo(68, -1), false},
      {"name hash bytes one more", Both(AddTo(68, 1), Both(AddTo(0, 1), Grow(1))), false},
      {"one flag value more, no room for it", AddTo(72, 1), false},
      // Sizes that agree load, even when the arrays behind them are garbage.
      {"one flag value more, sizes agreeing", Both(AddTo(72, 1), Both(AddTo(0, 4), Grow(4))), true},
      {"flag count whose bytes wrap 32 bits", Word(72, 0x40000000u), false},
      {"no files", Word(4, 0), false},
      {"huge file count", Word(4, 0xFFFFFFFFu), false},
      {"huge stated size", Word(0, 0xFFFFFFFFu), false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> d = s.bet;
    c.edit(d);
    std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Load(d.data(), d.size(), 0);
    EXPECT_EQ(bet != nullptr, c.loads) << c.name;
  }
}

// 76-byte BET headers written by hand, for tables no builder makes.
std::vector<uint8_t> BetHeader(uint32_t fileCount, uint32_t flagCount, uint32_t tableSize) {
  // The buffer never drops below 76 bytes, so the write at offset 72 fits even when a smaller size
  // is stated.
  std::vector<uint8_t> d(tableSize < 76 ? 76 : tableSize, 0);
  Put32(&d[0], tableSize);
  Put32(&d[4], fileCount);
  Put32(&d[72], flagCount);
  return d;
}

TEST(HetBetLoadTest, BetWithoutBitsCannotClaimFiles) {
  // 2^32 - 1 files of zero bits each in 80 bytes: accepted, it would make
  // per-file arrays of gigabytes from a table of nothing.
  std::vector<uint8_t> d = BetHeader(0xFFFFFFFFu, 1, 80);
  EXPECT_FALSE(ZFileBetTable::Load(d.data(), d.size(), ZFILE_OPEN_KEEP_MD5 | ZFILE_OPEN_KEEP_MARK));
  // The size agrees here as well, 76 + 4 for one flag value, and the count is modest, so a limit
  // on huge counts alone would not refuse it.
  d = BetHeader(100, 1, 80);
  EXPECT_FALSE(ZFileBetTable::Load(d.data(), d.size(), 0));
  // Files but no flag values: no entry could be read.
  d = BetHeader(1, 0, 76 + 1);
  // One file with an 8-bit entry, all of it position, fills the single byte after the header.
  // Sizes and widths therefore agree and only the absent flag value is wrong.
  Put32(&d[12], 8);
  Put32(&d[36], 8);
  EXPECT_FALSE(ZFileBetTable::Load(d.data(), d.size(), 0));
  // An empty table is fine.
  d = BetHeader(0, 0, 76);
  std::unique_ptr<ZFileBetTable> empty = ZFileBetTable::Load(d.data(), d.size(), 0);
  ASSERT_TRUE(empty);
  ZFileBlockRecord r;
  EXPECT_FALSE(empty->GetEntry(0, &r));
}

TEST(HetBetLoadTest, EveryTruncationIsRefused) {
  const Saved s;
  // The full length is left out because that table loads.
  for (size_t length = 0; length < s.het.size(); ++length)
    EXPECT_FALSE(ZFileHetTable::Load(s.het.data(), length)) << "HET cut to " << length;
  for (size_t length = 0; length < s.bet.size(); ++length)
    EXPECT_FALSE(ZFileBetTable::Load(s.bet.data(), length, 0)) << "BET cut to " << length;
}

TEST(HetBetLoadTest, StoredIndexPastTheBetIsAMiss) {
  const Saved s;
  std::unique_ptr<ZFileHetTable> het = ZFileHetTable::Load(s.het.data(), s.het.size());
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Load(s.bet.data(), s.bet.size(), 0);
  ASSERT_TRUE(het);
  ASSERT_TRUE(bet);
  // Find the slot of name 5 and point it at index 25 (5 bits hold up to 31).
  uint32_t slot = het->SlotCount();
  // The hash byte is tested first, so a slot with a zero byte is not mistaken for file 5 by its
  // index bits. If nothing matches, slot keeps the value SlotCount() and the assertion below stops
  // the test.
  for (uint32_t i = 0; i < het->SlotCount(); ++i)
    if (het->HashByte(i) != 0 && het->SlotIndex(i) == 5) slot = i;
  ASSERT_LT(slot, het->SlotCount());
  ASSERT_EQ(het->IndexBits(), 5u);
  std::vector<uint8_t> d = s.het;
  // The packed indexes follow the 32-byte header and one hash byte per slot.
  const size_t indexAt = 32 + het->SlotCount();
  ZFileBitArray index;
  index.Assign(&d[indexAt], size_t{het->SlotCount()} * het->IndexBitsTotal());
  // Index 25 fits the 5 bits but lies past the 20 BET entries. Only these bits change, so the
  // sizes still agree and the loader accepts the table; the lookup has to catch it.
  index.Set(size_t{slot} * het->IndexBitsTotal(), het->IndexBits(), 25);
  std::memcpy(&d[indexAt], index.Data(), index.ByteCount());

  std::unique_ptr<ZFileHetTable> damaged = ZFileHetTable::Load(d.data(), d.size());
  ASSERT_TRUE(damaged);
  EXPECT_EQ(damaged->FindName(s.names[5].c_str(), *bet), -1);
  for (uint32_t i = 0; i < s.names.size(); ++i)
    if (i != 5) {
      EXPECT_EQ(damaged->FindName(s.names[i].c_str(), *bet), int32_t(i));
    }
}

TEST(HetBetLoadTest, RandomDamageNeverReadsOutside) {
  const Saved s;
  // A fixed seed repeats the same damage on every run. It must not be zero, since the shifts and
  // XORs would then yield zero forever.
  uint64_t state = 0x243F6A8885A308D3ull;
  auto next = [&state]() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::vector<uint8_t> het = s.het, bet = s.bet;
    // Odd rounds damage the HET and even rounds the BET, so each is also used beside an intact
    // partner.
    std::vector<uint8_t>& target = round % 2 ? het : bet;
    // Damage mostly the header words, where the counts and widths live.
    const int hits = 1 + static_cast<int>(next() % 3);
    for (int k = 0; k < hits; ++k) {
      // About three hits in four fall in the first 76 bytes: the whole BET header, or the 32-byte
      // HET header and the start of its arrays.
      const size_t span = next() % 4 == 0 ? target.size() : 76;
      // Each hit flips one bit, so two hits on the same bit cancel out.
      target[next() % std::min(span, target.size())] ^= static_cast<uint8_t>(1u << (next() % 8));
    }
    std::unique_ptr<ZFileHetTable> h = ZFileHetTable::Load(het.data(), het.size());
    std::unique_ptr<ZFileBetTable> b = ZFileBetTable::Load(bet.data(), bet.size(), 0x1FC0);
    if (!h || !b) continue;
    ++loaded;
    for (const std::string& name : s.names) {
      const int32_t at = h->FindName(name.c_str(), *b);
      // A miss, -1, passes as well; a hit must name an entry the BET has.
      ASSERT_LT(at, int32_t(b->FileCount()));
      ZFileBlockRecord r;
      // The result is ignored because a damaged record may fail to read; what counts is that the
      // read stays inside the arrays.
      if (at >= 0) (void)b->GetRecord(static_cast<uint32_t>(at), &r);
    }
    // The cap keeps a round short when damage has raised the file count.
    for (uint32_t i = 0; i < b->FileCount() && i < 64; ++i) {
      ZFileBlockRecord r;
      (void)b->GetRecord(i, &r);
    }
  }
  // Without one loaded pair the loop would have checked no lookup at all.
  EXPECT_GT(loaded, 0) << "damage in the arrays alone still loads";
}

}  // namespace
