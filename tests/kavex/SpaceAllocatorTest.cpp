// The data-space allocator on archive objects built in memory: chunk-MD5
// arithmetic, the append position, the free-area map and its reuse, the room
// the format leaves and the reservation counter. The last test runs random
// create/remove/rebuild sequences and checks that no two live ranges ever
// overlap each other, the header or the space past the append position.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "GTest.h"
#include "ZFileArchiveObject.h"
#include "ZFileSpace.h"

namespace {

constexpr uint32_t kHeaderSize = 208;
constexpr uint64_t kUnknown = ZFILE_APPEND_POSITION_UNKNOWN;

ZFileBlockRecord Record(uint64_t position, uint64_t storedSize, uint32_t flags) {
  ZFileBlockRecord record{};
  record.position = position;
  record.storedSize = storedSize;
  record.fileSize = storedSize;
  record.flags = flags;
  return record;
}
ZFileBlockRecord File(uint64_t position, uint64_t storedSize) { return Record(position, storedSize, ZFILE_FLAG_EXISTS); }
ZFileBlockRecord Free(uint64_t position, uint64_t storedSize) { return Record(position, storedSize, 0); }

// A version-3 archive at storage position 0 with the given chunk size and
// records; tables empty otherwise.
std::unique_ptr<ZFileArchiveObject> MakeArchive(int32_t chunkSize, std::vector<ZFileBlockRecord> records = {},
                                                uint16_t version = 3) {
  auto archive = std::make_unique<ZFileArchiveObject>(0);
  archive->header.version = version;
  archive->header.headerSize = kHeaderSize;
  archive->header.md5ChunkSize = static_cast<uint32_t>(chunkSize);
  archive->blocks = std::move(records);
  return archive;
}

std::vector<std::pair<uint64_t, uint32_t>> MapOf(const ZFileArchiveObject& archive) {
  return {archive.freeGaps.begin(), archive.freeGaps.end()};
}

TEST(SpaceAllocatorTest, ChunkArithmetic) {
  struct Case {
    int32_t chunk;
    int64_t n, widened;
  } widen[] = {{16384, 1, 17},         {16384, 16, 32},      {16384, 16384, 16400}, {16384, 16385, 16417},
               {16384, 0, 0},          {16384, -5, -5},      {0, 16385, 16385},     {-1, 100, 100},
               {1, INT64_MAX / 2, INT64_MAX}};
  for (const Case& c : widen) EXPECT_EQ(c.widened, AddChunkMD5Space(c.chunk, c.n)) << c.chunk << " " << c.n;

  struct Split {
    int32_t chunk;
    int64_t area;
    bool exact;
    int64_t overhead;
  } split[] = {{16384, 17, true, 16},     {16384, 32, true, 16},     {16384, 16400, true, 16},
               {16384, 16432, true, 32},  {16384, 1, false, 16},     {16384, 16, false, 16},
               {16384, 16401, false, 32}, {16384, 16416, false, 32}, {16384, 0, true, 0},
               {0, 16416, true, 0}};
  for (const Split& c : split) {
    int64_t overhead = -1;
    EXPECT_EQ(c.exact, SplitChunkMD5Space(c.chunk, c.area, &overhead)) << c.area;
    EXPECT_EQ(c.overhead, overhead) << c.area;
  }
  // Every exact split gives back a payload that widens to the area.
  for (int64_t area = 1; area < 3 * 16400; ++area) {
    int64_t overhead;
    if (SplitChunkMD5Space(16384, area, &overhead)) {
      ASSERT_EQ(area, AddChunkMD5Space(16384, area - overhead));
    }
  }
}

TEST(SpaceAllocatorTest, AppendPositionIsComputedOnce) {
  struct Case {
    const char* what;
    int32_t chunk;
    std::vector<ZFileBlockRecord> records;
    uint64_t expected;
  } cases[] = {
      {"no records", 16384, {}, kHeaderSize},
      {"end of the highest file, widened", 16384, {File(208, 100), File(10000, 16385), File(325, 100)}, 10000 + 16417},
      {"free records do not count", 0, {File(208, 100), Free(5000, 100)}, 308},
      {"below the header end", 0, {File(0, 100), File(100, 50)}, kHeaderSize},
      {"unplaced file", 0, {File(kUnknown, 0), File(208, 10)}, 218},
  };
  for (Case& c : cases) {
    auto archive = MakeArchive(c.chunk, c.records);
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ(c.expected, archive->appendPosition) << c.what;
    archive->blocks.push_back(File(c.expected, 1000));
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ(c.expected, archive->appendPosition) << c.what << ": second call";
  }

  // With extended tables the records come from the BET.
  std::vector<ZFileBlockRecord> records = {File(208, 100), File(324, 16384)};
  auto archive = MakeArchive(16384);
  archive->bet = ZFileBetTable::Build(records.data(), 2, 0);
  ASSERT_TRUE(archive->bet);
  archive->ComputeAppendPosition(kHeaderSize);
  EXPECT_EQ(324u + 16400, archive->appendPosition);
}

TEST(SpaceAllocatorTest, RebuildJoinsOnlyTouchingFreeRecords) {
  // Two removed files of 8192 bytes side by side, C = 16384: the area of
  // 16416 bytes gives a free area of 16368 bytes and a 16-byte filler.
  {
    auto archive = MakeArchive(16384, {File(208, 100), Free(324, 8192), Free(324 + 8208, 8192), File(16740, 10)});
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{16, 2}, {16368, 1}}), MapOf(*archive));
    EXPECT_EQ(324u, archive->blocks[1].position);
    EXPECT_EQ(16368u, archive->blocks[1].storedSize);
    EXPECT_EQ(324u + 16384, archive->blocks[2].position);
    EXPECT_EQ(16u, archive->blocks[2].storedSize);
  }
  // C = 0: three touching records become one area; the others keep no bytes
  // at its end.
  {
    auto archive = MakeArchive(0, {Free(300, 50), Free(208, 40), Free(248, 52), File(350, 10)});
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{142, 1}}), MapOf(*archive));
    EXPECT_EQ(142u, archive->blocks[1].storedSize);
    EXPECT_EQ(350u, archive->blocks[0].position);
    EXPECT_EQ(0u, archive->blocks[0].storedSize);
    EXPECT_EQ(350u, archive->blocks[2].position);
  }

  // Areas that must not be offered, each beside one that must.
  struct Case {
    const char* what;
    std::vector<ZFileBlockRecord> records;
    std::vector<std::pair<uint64_t, uint32_t>> map;
  } cases[] = {
      {"a gap keeps areas apart", {Free(1000, 100), Free(1200, 100), File(1300, 10)}, {{100, 0}, {100, 1}}},
      {"records without bytes sort first and join nothing",
       {Free(0, 0), Free(kUnknown, 0), Free(5000, 100), File(5100, 10)},
       {{100, 2}}},
      {"a file ends a run", {Free(1000, 100), File(1100, 0), Free(1100, 100), File(1200, 10)}, {{100, 0}, {100, 2}}},
      {"over the header", {Free(100, 200), Free(1000, 50), File(1050, 10)}, {{50, 1}}},
      {"over a file", {File(1000, 500), Free(1200, 100), Free(2000, 50), File(2050, 10)}, {{50, 2}}},
      {"into a file", {Free(1000, 100), File(1050, 500), Free(2000, 50), File(2050, 10)}, {{50, 2}}},
      {"two that overlap", {Free(1000, 100), Free(1050, 100), Free(2000, 50), File(2050, 10)}, {{50, 2}}},
      {"past the append position", {Free(1000, 50), File(1050, 10), Free(5000, 100)}, {{50, 0}}},
  };
  for (Case& c : cases) {
    auto archive = MakeArchive(0, c.records);
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ(c.map, MapOf(*archive)) << c.what;
  }
}

TEST(SpaceAllocatorTest, AllocateReusesFreeAreas) {
  // C = 16384; areas after the rebuild: (16, filler), (100, A), (16368, B).
  auto make = [] {
    auto archive = MakeArchive(16384, {Free(208, 100), File(324, 10), Free(350, 8192), Free(350 + 8208, 8192),
                                       File(350 + 16416, 10)});
    archive->ComputeAppendPosition(kHeaderSize);
    return archive;
  };
  const uint64_t end = 350 + 16416 + 26;
  {
    auto archive = make();
    ASSERT_EQ(end, archive->appendPosition);
    // An area keyed by its stored size P serves a request of W <= P and is
    // split: of W(100) = 116 bytes, W(34) = 50 are taken, 66 = W(50) remain.
    EXPECT_EQ(208u, archive->AllocateSpace(34, 1, 0));
    EXPECT_EQ(258u, archive->blocks[0].position);
    EXPECT_EQ(50u, archive->blocks[0].storedSize);
    EXPECT_EQ(1u, archive->freeGaps.count(66));
    // Exactly the key of the split remainder: the whole area.
    EXPECT_EQ(258u, archive->AllocateSpace(66, 1, 1));
    EXPECT_EQ(0u, archive->blocks[0].storedSize);
    EXPECT_EQ(0u, archive->freeGaps.count(66));
  }
  {
    auto archive = make();
    // A widened 16368 would leave 16 of B's 16384 bytes: skipped; no larger
    // area: the request goes to the append position.
    EXPECT_EQ(end, archive->AllocateSpace(16368, 1, 1));
    EXPECT_EQ(end + 16368, archive->appendPosition);
    EXPECT_EQ(16368u, archive->blocks[2].storedSize);
    // A widened 16 would leave 16 of the filler's 32 bytes: the next larger
    // key, A, serves it.
    EXPECT_EQ(208u, archive->AllocateSpace(16, 1, 1));
    EXPECT_EQ(224u, archive->blocks[0].position);
    EXPECT_EQ(84u, archive->blocks[0].storedSize);
    EXPECT_EQ(16u, archive->blocks[3].storedSize);
    // Without reuse, the append position.
    EXPECT_EQ(end + 16368, archive->AllocateSpace(100, 0, 0));
    EXPECT_EQ(end + 16368 + 116, archive->appendPosition);
  }
  {
    // C = 0: an exact fit takes the whole area, the record stays a free one.
    auto archive = MakeArchive(0, {Free(208, 100), Free(400, 60), File(460, 10)});
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ(400u, archive->AllocateSpace(60, 1, 0));
    EXPECT_EQ(0u, archive->blocks[1].storedSize);
    EXPECT_EQ(0u, archive->blocks[1].flags);
    EXPECT_EQ(208u, archive->AllocateSpace(30, 1, 0));
    EXPECT_EQ((std::vector<std::pair<uint64_t, uint32_t>>{{70, 0}}), MapOf(*archive));
    // An entry whose record became a file since the rebuild is dropped.
    archive->blocks[0].flags = ZFILE_FLAG_EXISTS;
    EXPECT_EQ(470u, archive->AllocateSpace(10, 1, 0));
    EXPECT_TRUE(archive->freeGaps.empty());
  }
  {
    // Nothing to give before the append position is known, nor past 2^63.
    auto archive = MakeArchive(0);
    EXPECT_EQ(kUnknown, archive->AllocateSpace(10, 1, 0));
    archive->ComputeAppendPosition(kHeaderSize);
    EXPECT_EQ(kUnknown, archive->AllocateSpace(uint64_t{1} << 63, 0, 1));
    EXPECT_EQ(uint64_t{kHeaderSize}, archive->appendPosition);
  }
}

TEST(SpaceAllocatorTest, ShrinkMovesOnlyARangeEndingAtTheAppendPosition) {
  auto archive = MakeArchive(16384, {File(208, 100), File(324, 16384)});
  archive->ComputeAppendPosition(kHeaderSize);
  ASSERT_EQ(324u + 16400, archive->appendPosition);
  EXPECT_FALSE(archive->ShrinkRangeAtEnd(208, 100, 0, 0));   // not the last file
  EXPECT_FALSE(archive->ShrinkRangeAtEnd(324, 16384, 0, 1));  // widened 16384 ends 16 bytes short
  EXPECT_EQ(324u + 16400, archive->appendPosition);
  EXPECT_TRUE(archive->ShrinkRangeAtEnd(324, 16384, 1, 0));
  EXPECT_EQ(324u + 17, archive->appendPosition);
  EXPECT_TRUE(archive->ShrinkRangeAtEnd(324, 17, 0, 1));
  EXPECT_EQ(324u, archive->appendPosition);
  EXPECT_EQ(0u, archive->reservedSpace);
}

TEST(SpaceAllocatorTest, RoomTheFormatLeaves) {
  struct Case {
    const char* what;
    uint16_t version;
    uint64_t limit;
  } cases[] = {{"version 0", 0, 0xFFFFFFFFull}, {"version 1", 1, (uint64_t{1} << 48) - 1},
               {"version 3", 3, (uint64_t{1} << 48) - 1}};
  for (const Case& c : cases) {
    auto archive = MakeArchive(0, {File(208, 1000), Free(1208, 10)}, c.version);
    archive->hashTable.resize(4);
    archive->nameList = {{"a", 0}, {"b", 1}, {"c", 2}};
    archive->ComputeAppendPosition(kHeaderSize);
    const int64_t room = static_cast<int64_t>(c.limit - 3 * 262 - 4 * 16 - 2 * 58 - 1208 - 65536);
    EXPECT_EQ(room, archive->GetAvailableSpace()) << c.what;
    EXPECT_TRUE(archive->ReserveSpace(100)) << c.what;
    EXPECT_EQ(room - 100, archive->GetAvailableSpace()) << c.what;
    // A reservation over the room changes nothing.
    EXPECT_FALSE(archive->ReserveSpace(static_cast<uint64_t>(room))) << c.what;
    EXPECT_FALSE(archive->ReserveSpace(UINT64_MAX)) << c.what;
    EXPECT_EQ(100u, archive->reservedSpace) << c.what;
    EXPECT_TRUE(archive->ReserveSpace(static_cast<uint64_t>(room - 100))) << c.what;
    EXPECT_EQ(0, archive->GetAvailableSpace()) << c.what;
  }

  // With extended tables loaded the room is counted from the HET and BET:
  // a finite positive number, and files can be reserved.
  std::vector<ZFileBlockRecord> records = {File(208, 1000), File(1224, 500)};
  auto archive = MakeArchive(16384);
  archive->bet = ZFileBetTable::Build(records.data(), 2, 0);
  archive->het = std::make_unique<ZFileHetTable>(2, 64);
  archive->hashTable.clear();
  archive->ComputeAppendPosition(kHeaderSize);
  const uint64_t end = 1224 + 516;
  ASSERT_EQ(end, archive->appendPosition);
  const int64_t room = static_cast<int64_t>((uint64_t{1} << 48) - 1 - 16 * archive->het->SlotCount() - 2 * 58 -
                                            end - 65536);
  EXPECT_EQ(room, archive->GetAvailableSpace());
  EXPECT_TRUE(archive->ReserveSpace(1 << 20));

  // An archive filled past its limit has negative room and admits nothing,
  // not even an empty file of widened size 0 over a negative room.
  auto full = MakeArchive(0, {File(208, 0xFFFFFFFFull)}, 0);
  full->ComputeAppendPosition(kHeaderSize);
  EXPECT_LT(full->GetAvailableSpace(), 0);
  EXPECT_FALSE(full->ReserveSpace(0));
  EXPECT_FALSE(full->ReserveSpace(1));
}

TEST(SpaceAllocatorTest, ReservationCounterStaysExact) {
  // C = 16384: the reservation is W(file size); a compressed file stores
  // fewer bytes, a reused area takes nothing from the append position.
  auto archive = MakeArchive(16384, {File(208, 100), Free(324, 40000), File(324 + 40048, 10)});
  archive->ComputeAppendPosition(kHeaderSize);
  const int64_t room = archive->GetAvailableSpace();

  // Whole-file writer of a compressed file, at the append position.
  ASSERT_TRUE(archive->ReserveSpace(50000));
  EXPECT_EQ(uint64_t(AddChunkMD5Space(16384, 50000)), archive->reservedSpace);
  const uint64_t at = archive->AllocateSpace(30000, 0, 0);
  EXPECT_NE(kUnknown, at);
  archive->ReleaseReservedSpace(50000);
  EXPECT_EQ(0u, archive->reservedSpace);

  // Whole-file writer reusing a free area.
  ASSERT_TRUE(archive->ReserveSpace(20000));
  EXPECT_EQ(324u, archive->AllocateSpace(20000, 1, 0));
  archive->ReleaseReservedSpace(20000);
  EXPECT_EQ(0u, archive->reservedSpace);

  // Sector writer: its placement gives the reservation back at the end.
  ASSERT_TRUE(archive->ReserveSpace(70000));
  ZFileSpaceLock::Token token;
  const uint64_t placed = archive->LockAppendPosition(&token);
  ASSERT_NE(kUnknown, placed);
  EXPECT_TRUE(archive->AdvanceAndUnlockSpace(token, 65000, 70000));
  EXPECT_EQ(0u, archive->reservedSpace);
  EXPECT_EQ(placed + uint64_t(AddChunkMD5Space(16384, 65000)), archive->appendPosition);

  // Replacing a file: the old one gives its range back at the end, the new
  // one reserves, then its creation fails and gives the promise back.
  archive->blocks.push_back(File(placed, 65000));
  EXPECT_TRUE(archive->ShrinkRangeAtEnd(placed, 65000, 0, 0));
  ASSERT_TRUE(archive->ReserveSpace(1000));
  archive->ReleaseReservedSpace(1000);
  EXPECT_EQ(0u, archive->reservedSpace);

  // The room lost is exactly what the append position gained (and the new
  // block record); a release beyond what was reserved never makes room.
  EXPECT_EQ(room - static_cast<int64_t>(archive->appendPosition - (324 + 40048 + 26)) - 58,
            archive->GetAvailableSpace());
  archive->ReleaseReservedSpace(1000);
  EXPECT_EQ(0u, archive->reservedSpace);
}

// Random creates (whole-file writers with and without reuse, sector writers),
// removals and rebuilds; after every step the live files and the free areas
// on offer must be disjoint and lie between the header and the append
// position.
TEST(SpaceAllocatorTest, RandomSequencesNeverOverlap) {
  for (int32_t chunk : {0, 16384, 512}) {
    std::mt19937 random(static_cast<uint32_t>(chunk) + 7);
    auto archive = MakeArchive(chunk);
    archive->ComputeAppendPosition(kHeaderSize);
    auto W = [chunk](uint64_t n) { return static_cast<uint64_t>(AddChunkMD5Space(chunk, static_cast<int64_t>(n))); };

    for (int step = 0; step < 3000; ++step) {
      const uint32_t action = random() % 10;
      std::vector<uint32_t> live;
      for (uint32_t i = 0; i < archive->blocks.size(); ++i)
        if (archive->blocks[i].flags & ZFILE_FLAG_EXISTS) live.push_back(i);
      if (action < 5 || live.empty()) {
        const uint64_t size = 1 + random() % (random() % 2 ? 40000 : 300);
        ASSERT_TRUE(archive->ReserveSpace(size));
        uint64_t position;
        if (action == 4) {
          ZFileSpaceLock::Token token;
          position = archive->LockAppendPosition(&token);
          ASSERT_NE(kUnknown, position);
          archive->blocks.push_back(File(position, size));
          ASSERT_TRUE(archive->AdvanceAndUnlockSpace(token, size, size));
        } else {
          position = archive->AllocateSpace(size, action % 2, 0);
          ASSERT_NE(kUnknown, position);
          archive->blocks.push_back(File(position, size));
          archive->ReleaseReservedSpace(size);
        }
      } else if (action < 8) {
        ZFileBlockRecord& record = archive->blocks[live[random() % live.size()]];
        if (archive->ShrinkRangeAtEnd(record.position, record.storedSize, 0, 0)) record.storedSize = 0;
        record.flags &= ~ZFILE_FLAG_EXISTS;
      } else if (action == 8) {
        archive->RebuildFreeSpaceMap();
      } else {
        // What other writers leave: an unplaced record, an empty one at 0.
        archive->blocks.push_back(Free(random() % 2 ? kUnknown : 0, 0));
      }

      struct Range {
        uint64_t start, end;
      };
      std::vector<Range> ranges;
      for (const ZFileBlockRecord& record : archive->blocks)
        if ((record.flags & ZFILE_FLAG_EXISTS) && record.storedSize)
          ranges.push_back({record.position, record.position + W(record.storedSize)});
      for (const auto& entry : archive->freeGaps) {
        const ZFileBlockRecord& record = archive->blocks[entry.second];
        if (!(record.flags & ZFILE_FLAG_EXISTS) && record.storedSize)
          ranges.push_back({record.position, record.position + W(record.storedSize)});
      }
      std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
      for (size_t i = 0; i < ranges.size(); ++i) {
        ASSERT_GE(ranges[i].start, kHeaderSize) << "chunk " << chunk << " step " << step;
        ASSERT_LE(ranges[i].end, archive->appendPosition) << "chunk " << chunk << " step " << step;
        if (i) {
          ASSERT_LE(ranges[i - 1].end, ranges[i].start) << "chunk " << chunk << " step " << step;
        }
      }
      ASSERT_EQ(0u, archive->reservedSpace);
    }
  }
}

}  // namespace
