// The extended tables: the bit array, the 64-bit name hash, building the BET
// from block records and the HET from names, searching, and the save-load
// round trip.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/Hash.h"
#include "ZFileHetBet.h"

namespace {

// Each byte is widened to uint32_t before its shift, so a high byte of 0x80 or more is not shifted
// into the sign bit of an int. The result is little-endian on any host and p needs no alignment,
// but four bytes must be readable.
uint32_t Get32(const uint8_t* p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Shifting a uint64_t by 64 is undefined, so full width is a case of its own. Mask(0) is 0 and
// Mask(17) is 0x1FFFF.
uint64_t Mask(unsigned bits) { return bits >= 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1; }

// Compares just the four values that a BET entry packs into its bit fields. The mark, CRC, file
// time, MD5 and delta flag are left out, since whether they are kept depends on the open flags.
bool SameEntry(const ZFileBlockRecord& a, const ZFileBlockRecord& b) {
  return a.position == b.position && a.storedSize == b.storedSize && a.fileSize == b.fileSize && a.flags == b.flags;
}

TEST(HetBetTest, BitArrayFieldsAtEveryOffsetAndWidth) {
  for (uint8_t fill : {uint8_t{0x00}, uint8_t{0xFF}}) {
    for (unsigned width = 0; width <= 64; ++width) {
      for (size_t offset = 0; offset < 16; ++offset) {
        // The 20 bits past the field give the last check of the loop something to read. Running
        // with both fills catches a Set that clears neighbouring bits as well as one that sets
        // them.
        ZFileBitArray bits(offset + width + 20, fill);
        const uint64_t value = 0xA5C3F00F5AA53CC3ull & Mask(width);
        bits.Set(offset, width, value);
        ASSERT_EQ(bits.Get(offset, width), value) << "width " << width << " offset " << offset;
        const uint64_t around = fill ? ~uint64_t{0} : 0;
        // The bits below the field must still hold the fill. At offset 0 this is a zero-width
        // read, which must give 0.
        EXPECT_EQ(bits.Get(0, static_cast<unsigned>(offset)), around & Mask(static_cast<unsigned>(offset)));
        EXPECT_EQ(bits.Get(offset + width, 20), around & Mask(20)) << "width " << width << " offset " << offset;
      }
    }
  }
  // On-disk order: bit n is bit n % 8 of byte n / 8, least significant first.
  ZFileBitArray bits(24, 0);
  bits.Set(3, 5, 0x16);   // 10110 at bits 3-7
  // The low byte 0xBC fills byte 1 and the remaining 0xA lands in the low half of byte 2, whose
  // upper four bits keep the zero fill.
  bits.Set(8, 12, 0xABC);
  EXPECT_EQ(bits.Data()[0], 0xB0);
  EXPECT_EQ(bits.Data()[1], 0xBC);
  EXPECT_EQ(bits.Data()[2], 0x0A);
  EXPECT_EQ(bits.ByteCount(), 3u);
  // Bit counts round up to whole bytes: (17 + 7) / 8 = 3.
  EXPECT_EQ(ZFileBitArray(17, 0xFF).ByteCount(), 3u);
}

TEST(HetBetTest, JenkinsNameHash) {
  EXPECT_EQ(ZFileHashNameJenkins("(listfile)"), 0x3BC43BB0B2F3866Aull);
  EXPECT_EQ(ZFileHashNameJenkins("(attributes)"), 0x6955E9E414C107A7ull);
  EXPECT_EQ(ZFileHashNameJenkins("Data\\Readme.txt"), 0x00B49DA8EAD91246ull);
  // Slashes count as backslashes and letters are folded before hashing, so each spelling of a path
  // gives one hash.
  EXPECT_EQ(ZFileHashNameJenkins("a/b"), ZFileHashNameJenkins("A\\B"));
  EXPECT_EQ(ZFileHashNameJenkins("DATA/README.TXT"), ZFileHashNameJenkins("data\\readme.txt"));
  // The two bytes differ by 0x20 just as ASCII upper and lower case do, but folding must stop at
  // ASCII and leave them distinct.
  EXPECT_NE(ZFileHashNameJenkins("\xC9"), ZFileHashNameJenkins("\xE9"));
  // lookup3 over the lower-case name, seeded 2 and 1, second result high.
  uint32_t primary = 2, secondary = 1;
  // Both words are seeds going in and results coming out, so they have to be set again before any
  // further call. The length 15 leaves out the terminating zero.
  Tessaril::Hash::HashLittle2("data\\readme.txt", 15, &primary, &secondary);
  EXPECT_EQ(ZFileHashNameJenkins("Data/Readme.txt"), uint64_t{secondary} << 32 | primary);
  // Only the first 259 bytes count.
  const std::string longA = std::string(259, 'x') + "a", longB = std::string(259, 'X') + "b";
  // The names differ at byte 260, past the limit, and otherwise in case, which is folded away.
  EXPECT_EQ(ZFileHashNameJenkins(longA.c_str()), ZFileHashNameJenkins(longB.c_str()));
  // Dropping one leading character moves the differing letter to byte 259, the last one that
  // counts, so the hashes must now differ.
  EXPECT_NE(ZFileHashNameJenkins(longA.substr(1).c_str()), ZFileHashNameJenkins(longB.substr(1).c_str()));
}

// Builds records with rising positions and sizes and exactly flagKinds distinct flag values, as
// long as count is at least flagKinds. With 3 kinds the flags cycle through plain EXISTS, COMPRESS
// << 1 and COMPRESS << 2. flagKinds must not be 0, because it is a divisor.
std::vector<ZFileBlockRecord> Records(uint32_t count, uint32_t flagKinds) {
  std::vector<ZFileBlockRecord> r(count, ZFileBlockRecord{});
  for (uint32_t i = 0; i < count; ++i) {
    r[i].position = 0x200 + 0x1000ull * i;
    r[i].storedSize = 0x100 + i;
    r[i].fileSize = 0x300 + 7 * i;
    r[i].flags = ZFILE_FLAG_EXISTS | (i % flagKinds == 0 ? 0 : ZFILE_FLAG_COMPRESS << (i % flagKinds));
  }
  return r;
}

TEST(HetBetTest, BetFieldsAreAsWideAsTheirLargestValue) {
  struct Case {
    uint32_t flagKinds;
    uint32_t flagBits;
  };
  // The index width follows the number of flag values, not the largest index: 2 and 3 values take
  // 2 bits, 4 and 5 take 3. A single value needs no index at all, hence 0 bits.
  for (const Case c : {Case{1, 0}, Case{2, 2}, Case{3, 2}, Case{4, 3}, Case{5, 3}}) {
    std::vector<ZFileBlockRecord> r = Records(10, c.flagKinds);
    // Each outlier sits in a different record, so a width has to come from the maximum over all
    // records. Without them the largest position is 0x9200, 16 bits, and the largest file size
    // 831, 10 bits.
    r[4].position = 0x12345;    // 17 bits
    r[6].storedSize = 1000;     // 10 bits
    r[8].fileSize = 5000;       // 13 bits
    std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(r.data(), 10, 0);
    ASSERT_TRUE(bet) << c.flagKinds;
    EXPECT_EQ(bet->FlagValues().size(), c.flagKinds);
    EXPECT_EQ(bet->FlagValues()[0], ZFILE_FLAG_EXISTS) << "in order of first use";
    EXPECT_EQ(bet->FieldBitCount(ZFileBetTable::kPosition), 17u);
    EXPECT_EQ(bet->FieldBitCount(ZFileBetTable::kFileSize), 13u);
    EXPECT_EQ(bet->FieldBitCount(ZFileBetTable::kStoredSize), 10u);
    EXPECT_EQ(bet->FieldBitCount(ZFileBetTable::kFlagIndex), c.flagBits);
    EXPECT_EQ(bet->FieldBitCount(ZFileBetTable::kSpare), 0u);
    // Fields are packed without gaps in the order position, file size, stored size, flag index, so
    // each start is the sum of the widths before it: 0, 17, 17 + 13 = 30, 30 + 10 = 40.
    EXPECT_EQ(bet->FieldBitIndex(ZFileBetTable::kPosition), 0u);
    EXPECT_EQ(bet->FieldBitIndex(ZFileBetTable::kFileSize), 17u);
    EXPECT_EQ(bet->FieldBitIndex(ZFileBetTable::kStoredSize), 30u);
    EXPECT_EQ(bet->FieldBitIndex(ZFileBetTable::kFlagIndex), 40u);
    EXPECT_EQ(bet->EntryBits(), 40u + c.flagBits);
    for (uint32_t i = 0; i < 10; ++i) {
      ZFileBlockRecord got;
      ASSERT_TRUE(bet->GetEntry(i, &got));
      EXPECT_TRUE(SameEntry(got, r[i])) << i;
    }
    ZFileBlockRecord got;
    EXPECT_FALSE(bet->GetEntry(10, &got)) << "index out of range";
  }
}

TEST(HetBetTest, BetEntriesRoundTripAtEveryWidth) {
  for (unsigned width : {0u, 1u, 7u, 8u, 31u, 32u, 33u, 47u, 48u, 63u, 64u}) {
    std::vector<ZFileBlockRecord> r(9, ZFileBlockRecord{});
    for (uint32_t i = 0; i < r.size(); ++i) {
      // Values of exactly `width` bits for the largest, odd patterns below.
      const uint64_t top = width == 0 ? 0 : uint64_t{1} << (width - 1);
      // Setting the top bit forces the field to the full width, while the odd multiplier varies
      // the bits below it. For width 0 the mask leaves 0, so the field vanishes.
      r[i].position = (top | (0x9E3779B97F4A7C15ull * (i + 1))) & Mask(width);
      // No top bit is forced here, so the stored size field may come out narrower than the other
      // two and shift what follows it.
      r[i].storedSize = (0xC2B2AE3D27D4EB4Full * (i + 3)) & Mask(width);
      r[i].fileSize = (top | (0x165667B19E3779F9ull * (i + 7))) & Mask(width);
      // Three flag values, 0 among them, so a record without any flags must survive as well.
      r[i].flags = i % 3;
    }
    std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(r.data(), 9, 0);
    ASSERT_TRUE(bet) << width;
    // The hash width has to be set before the size is asked for, because the saved table carries
    // the name hashes: 7 bytes per entry at 64 bits, so 63 bytes for these 9 entries.
    bet->SetHashBits(64);
    std::vector<uint8_t> saved(bet->GetSavedSize());
    ASSERT_TRUE(bet->SaveBlockTableToBuffer(saved.data(), saved.size()));
    std::unique_ptr<ZFileBetTable> loaded = ZFileBetTable::Load(saved.data(), saved.size(), 0);
    ASSERT_TRUE(loaded) << width;
    for (uint32_t i = 0; i < r.size(); ++i) {
      ZFileBlockRecord a, b;
      ASSERT_TRUE(bet->GetEntry(i, &a));
      ASSERT_TRUE(loaded->GetEntry(i, &b));
      EXPECT_TRUE(SameEntry(a, r[i])) << "width " << width << " entry " << i;
      EXPECT_TRUE(SameEntry(b, r[i])) << "width " << width << " entry " << i;
    }
  }
}

TEST(HetBetTest, SetEntryRefusesWhatTheTableCannotHold) {
  std::vector<ZFileBlockRecord> r = Records(4, 2);
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(r.data(), 4, 0);
  ASSERT_TRUE(bet);
  ZFileBlockRecord wide = r[1];
  // The smallest value that does not fit. The largest position here is 0x3200, which takes 14
  // bits, so this tries 0x4000.
  wide.position = uint64_t{1} << bet->FieldBitCount(ZFileBetTable::kPosition);
  EXPECT_FALSE(bet->SetEntry(1, wide)) << "position wider than its field";
  ZFileBlockRecord other = r[1];
  // An entry stores an index into the table's list of flag values, so a value missing from that
  // list has nothing to refer to.
  other.flags = 0x12345678;
  EXPECT_FALSE(bet->SetEntry(1, other)) << "flags not in the table";
  EXPECT_FALSE(bet->SetEntry(4, r[1])) << "index out of range";
  ZFileBlockRecord got;
  ASSERT_TRUE(bet->GetEntry(1, &got));
  EXPECT_TRUE(SameEntry(got, r[1])) << "refused writes leave the entry";
  // One flag value: a record with other flags cannot be stored either.
  std::unique_ptr<ZFileBetTable> single = ZFileBetTable::Build(r.data(), 1, 0);
  ASSERT_TRUE(single);
  EXPECT_FALSE(single->SetEntry(0, other));
}

TEST(HetBetTest, HetSizesAndSearch) {
  std::vector<ZFileBlockRecord> r = Records(5, 1);
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(r.data(), 5, 0);
  ASSERT_TRUE(bet);
  bet->SetHashBits(64);
  // Of the 64 hash bits, 8 go to the HET's byte per slot and the other 56 stay in the BET, which
  // is why inserting and searching need both tables.
  EXPECT_EQ(bet->NameHashBits(), 56u);
  ZFileHetTable het(5, 64);
  // Slots are the entry count * 100 / 75, rounded down: 500 / 75 = 6, which leaves one slot free
  // after five inserts.
  EXPECT_EQ(het.SlotCount(), 6u);
  EXPECT_EQ(het.IndexBits(), 3u);
  const char* names[] = {"Art\\a.png", "Art\\b.png", "Sound\\c.wav", "(listfile)", "(attributes)"};
  for (uint32_t i = 0; i < 5; ++i) ASSERT_TRUE(het.Insert(names[i], i, *bet)) << names[i];
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(het.FindName(names[i], *bet), int32_t(i));
    // The stored hash byte is the top byte with the top bit forced on.
    EXPECT_EQ(bet->NameHash(i), ZFileHashNameJenkins(names[i]) & Mask(56));
  }
  EXPECT_EQ(het.FindName("art/A.PNG", *bet), 0) << "folded like the stored name";
  EXPECT_EQ(het.FindName("Art\\c.png", *bet), -1);

  EXPECT_FALSE(het.Insert("ART/A.PNG", 3, *bet)) << "the same name twice";
  // Neither table stores names, so two names with equal hashes could not be told apart by a
  // search. The second one is refused even though its index differs.
  EXPECT_FALSE(het.InsertHash(ZFileHashNameJenkins("Sound\\c.wav"), 1, *bet)) << "another name, same hash";
  // One slot is still free and 5 would fit in a 3-bit index, so the refusal rests on the BET
  // having just five entries.
  EXPECT_FALSE(het.Insert("new", 5, *bet)) << "index beyond the BET";
  EXPECT_EQ(het.FindName("Sound\\c.wav", *bet), 2) << "failed inserts change nothing";

  // A HET whose width does not go with the BET's finds and takes nothing.
  ZFileHetTable narrow(5, 48);
  // A 48-bit hash leaves 40 bits beside the slot byte, while this BET holds 56 per entry, so the
  // two cannot be compared.
  EXPECT_FALSE(narrow.Insert(names[0], 0, *bet));
  EXPECT_EQ(narrow.FindName(names[0], *bet), -1);
  // Nor does a table without slots.
  ZFileHetTable none(0, 64);
  EXPECT_EQ(none.SlotCount(), 0u);
  EXPECT_FALSE(none.Insert(names[0], 0, *bet));
  EXPECT_EQ(none.FindName(names[0], *bet), -1);
}

TEST(HetBetTest, FullHetRefusesMoreAndStillFindsAll) {
  std::vector<ZFileBlockRecord> r = Records(4, 1);
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(r.data(), 4, 0);
  ASSERT_TRUE(bet);
  bet->SetHashBits(64);
  ZFileHetTable het(3, 64);  // 4 slots, 2-bit indexes
  ASSERT_EQ(het.SlotCount(), 4u);
  const char* names[] = {"w", "x", "y", "z"};
  // The table was sized for three names but takes four: 3 * 100 / 75 gives 4 slots, and index 3
  // still fits in 2 bits.
  for (uint32_t i = 0; i < 4; ++i) ASSERT_TRUE(het.Insert(names[i], i, *bet));
  // The name is new and index 0 is valid in the BET, so the lack of a free slot is the reason for
  // the refusal.
  EXPECT_FALSE(het.Insert("one more", 0, *bet)) << "full";
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(het.FindName(names[i], *bet), int32_t(i));
  EXPECT_EQ(het.FindName("absent", *bet), -1) << "a full table ends after one cycle";
}

TEST(HetBetTest, SaveAndLoadRoundTrip) {
  const uint32_t n = 200;
  std::vector<ZFileBlockRecord> r = Records(n, 3);
  // One large position widens the field for every entry, so the small positions are read back from
  // 41-bit fields too.
  r[7].position = 0x123456789ABull;  // beyond 32 bits
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; ++i) names.push_back("Data\\Level" + std::to_string(i / 10) + "\\Part" + std::to_string(i) + ".bin");

  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(r.data(), n, 0x10);
  ASSERT_TRUE(bet);
  bet->SetHashBits(64);
  ZFileHetTable het(n, 64);
  // All inserts must come before the BET is saved, since they fill in the name hashes that are
  // written with it.
  for (uint32_t i = 0; i < n; ++i) ASSERT_TRUE(het.Insert(names[i].c_str(), i, *bet)) << names[i];

  std::vector<uint8_t> hetData(het.GetSavedSize()), betData(bet->GetSavedSize());
  // A buffer one byte too small is refused. The same buffers then take the full save, so
  // GetSavedSize is exact.
  EXPECT_FALSE(het.SaveHashEntryTableToBuffer(hetData.data(), hetData.size() - 1));
  EXPECT_FALSE(bet->SaveBlockTableToBuffer(betData.data(), betData.size() - 1));
  ASSERT_TRUE(het.SaveHashEntryTableToBuffer(hetData.data(), hetData.size()));
  ASSERT_TRUE(bet->SaveBlockTableToBuffer(betData.data(), betData.size()));

  // The HET layout: sizes and widths at their offsets.
  const uint32_t slots = n * 100 / 75;
  // 200 names give 266 slots, and 266 indexes of 8 bits take 266 bytes. With the 32-byte header
  // and one hash byte per slot the table is 32 + 266 + 266 = 564 bytes.
  const uint32_t indexBytes = (slots * 8 + 7) / 8;  // 200 needs 8 bits
  EXPECT_EQ(Get32(&hetData[0]), 32 + slots + indexBytes);
  EXPECT_EQ(Get32(&hetData[4]), n);
  EXPECT_EQ(Get32(&hetData[8]), slots);
  EXPECT_EQ(Get32(&hetData[12]), 64u);
  EXPECT_EQ(Get32(&hetData[16]), 8u);
  EXPECT_EQ(Get32(&hetData[20]), 0u);
  EXPECT_EQ(Get32(&hetData[24]), 8u);
  EXPECT_EQ(Get32(&hetData[28]), indexBytes);
  EXPECT_EQ(hetData.size(), 32u + slots + indexBytes);
  // The BET layout.
  EXPECT_EQ(Get32(&betData[0]), betData.size());
  EXPECT_EQ(Get32(&betData[4]), n);
  EXPECT_EQ(Get32(&betData[8]), 0x10u) << "the archive flags";
  EXPECT_EQ(Get32(&betData[12]), bet->EntryBits());
  EXPECT_EQ(Get32(&betData[16]), 0u);
  EXPECT_EQ(Get32(&betData[36]), 41u) << "0x123456789AB has 41 bits";
  EXPECT_EQ(Get32(&betData[48]), 2u) << "three flag values";
  EXPECT_EQ(Get32(&betData[56]), 56u);
  EXPECT_EQ(Get32(&betData[64]), 56u);
  // Name hashes of 56 bits take 7 whole bytes each, 1400 bytes for the 200 entries.
  EXPECT_EQ(Get32(&betData[68]), n * 7);
  EXPECT_EQ(Get32(&betData[72]), 3u);
  EXPECT_EQ(Get32(&betData[76]), r[0].flags);
  // The 76-byte header is followed by three 4-byte flag values, the packed entries and the hashes.
  // An entry takes 41 + 12 + 9 + 2 = 64 bits, so the total is 76 + 12 + 1600 + 1400 = 3088 bytes.
  EXPECT_EQ(betData.size(), 76 + 12 + (size_t{n} * bet->EntryBits() + 7) / 8 + n * 7);

  std::unique_ptr<ZFileHetTable> het2 = ZFileHetTable::Load(hetData.data(), hetData.size());
  // Loaded with flags 0 although the table was built with 0x10. The caller's flags win over the
  // saved word, which matters when the bytes are compared below.
  std::unique_ptr<ZFileBetTable> bet2 = ZFileBetTable::Load(betData.data(), betData.size(), 0);
  ASSERT_TRUE(het2);
  ASSERT_TRUE(bet2);
  for (uint32_t i = 0; i < n; ++i) {
    const int32_t at = het2->FindName(names[i].c_str(), *bet2);
    ASSERT_EQ(at, int32_t(i)) << names[i];
    ZFileBlockRecord got;
    ASSERT_TRUE(bet2->GetEntry(static_cast<uint32_t>(at), &got));
    EXPECT_TRUE(SameEntry(got, r[i])) << i;
  }
  EXPECT_EQ(het2->FindName("Data\\Level0\\Part200.bin", *bet2), -1);

  // Saving what was loaded gives the same bytes.
  std::vector<uint8_t> hetAgain(het2->GetSavedSize()), betAgain(bet2->GetSavedSize());
  ASSERT_TRUE(het2->SaveHashEntryTableToBuffer(hetAgain.data(), hetAgain.size()));
  ASSERT_TRUE(bet2->SaveBlockTableToBuffer(betAgain.data(), betAgain.size()));
  EXPECT_EQ(hetAgain, hetData);
  // The reloaded table writes its own flags, 0, at offset 8. Patching the low byte is enough,
  // because 0x10 fits in it and the word is little-endian.
  betAgain[8] = 0x10;  // the flags word is the loading archive's
  EXPECT_EQ(betAgain, betData);
}

TEST(HetBetTest, PerFileValuesKeptAsTheOpenFlagsAsk) {
  std::vector<ZFileBlockRecord> r = Records(3, 1);
  r[1].mark = 1;
  const uint8_t md5[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint32_t all = ZFILE_OPEN_KEEP_MD5 | ZFILE_OPEN_KEEP_CRC32 | ZFILE_OPEN_KEEP_FILETIME |
                       ZFILE_OPEN_KEEP_MARK | ZFILE_OPEN_KEEP_DELTA;
  std::unique_ptr<ZFileBetTable> kept = ZFileBetTable::Build(r.data(), 3, all);
  std::unique_ptr<ZFileBetTable> bare = ZFileBetTable::Build(r.data(), 3, 0);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(bare);
  for (ZFileBetTable* bet : {kept.get(), bare.get()}) {
    // The same calls go to both tables: setters on a table that does not keep a value must be
    // harmless rather than fail.
    bet->SetCrc32(2, 0xC0FFEE);
    bet->SetFileTime(2, 0x01D9000000000001ull);
    bet->SetMD5(2, md5);
    bet->SetDelta(2, true);
    bet->SetCrc32(3, 1);  // out of range: ignored
  }
  ZFileBlockRecord got;
  ASSERT_TRUE(kept->GetRecord(2, &got));
  EXPECT_EQ(got.crc32, 0xC0FFEEu);
  EXPECT_EQ(got.fileTime, 0x01D9000000000001ull);
  EXPECT_EQ(0, std::memcmp(got.md5, md5, 16));
  EXPECT_EQ(got.deltaFlag, 1);
  ASSERT_TRUE(bare->GetRecord(2, &got));
  // The OR is 0 only if all three values are 0. The record still held the values read from the
  // other table, so GetRecord must overwrite them even when it has nothing to report.
  EXPECT_EQ(got.crc32 | got.fileTime | got.deltaFlag, 0u) << "nothing kept without the flags";

  EXPECT_TRUE(kept->KeepsMarks());
  EXPECT_FALSE(bare->KeepsMarks());
  ASSERT_TRUE(kept->GetEntry(1, &got));
  // The mark came in with the source record, so Build copies it when the flags ask for marks.
  EXPECT_EQ(got.mark, 1);
  kept->ClearMark(1);
  ASSERT_TRUE(kept->GetEntry(1, &got));
  EXPECT_EQ(got.mark, 0);

  // A loaded table starts with all marks clear and no per-file values.
  kept->SetHashBits(64);
  std::vector<uint8_t> saved(kept->GetSavedSize());
  ASSERT_TRUE(kept->SaveBlockTableToBuffer(saved.data(), saved.size()));
  std::unique_ptr<ZFileBetTable> loaded = ZFileBetTable::Load(saved.data(), saved.size(), all);
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->GetRecord(2, &got));
  // Entry 2 had a CRC before the save and the load asks for CRCs, so a 0 here shows that the saved
  // form does not carry them.
  EXPECT_EQ(got.crc32 | got.mark, 0u);
  EXPECT_TRUE(SameEntry(got, r[2]));
}

}  // namespace
