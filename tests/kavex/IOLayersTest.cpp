// The small I/O layers through the stream openers: memory streams over a
// caller's record or their own, the base offset, disk and path streams
// (create rules, reopen, alternate path), the unbuffered layer's padding and
// truncation, the lock layer, and the checksum layer's in-order hashing.
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestBytes.h"
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Memory.h"
#include "TestThread.h"

namespace {

using TestSupport::Pattern;

// A unit on the stack of `mask`, opened with `open`; null on failure.
HZFile* OpenOnMask(uint32_t mask, KvxstackOp* open, ZFileArchive* archive = nullptr) {
  // Both failure returns give null, so callers check the result before they touch file->unit. The
  // archive is set before the open, so it is already on the unit when the layers run their open
  // step.
  IOUnit* unit = ZFileAllocateIOUnit();
  if (!unit) return nullptr;
  unit->archive = archive;
  // A failed open has already freed the unit, so this path returns without freeing it again.
  if (!ZFileOpenIOUnitOnStack(unit, mask, open)) return nullptr;
  return ZFileWrapIOUnit(unit);
}

// ---- Memory ----------------------------------------------------------------------

TEST(IOLayersTest, MemoryStreamOverACallersRecord) {
  // Ten letters 'a' to 'j' on the stack. The record points straight at them, so the test can tell
  // by address whether the stream still works in the caller's memory.
  uint8_t original[10];
  for (int i = 0; i < 10; ++i) original[i] = uint8_t('a' + i);
  KvxMemoryBuffer record{10, original};
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(&record, &file));
  EXPECT_EQ(HZFile::GetSize(file), 10);

  // Reads are clipped to the record's end: offset 5 asking for 20 gets the 5 bytes "fghij". Offset
  // 10, exactly the end, succeeds with 0 bytes, while 11 lies past it and fails. Offset 1 << 32
  // must fail as well; cut to 32 bits it would turn into 0 and read happily.
  uint8_t out[20] = {};
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, out, 5, 20, &done));
  EXPECT_EQ(done, 5u);
  EXPECT_EQ(std::memcmp(out, "fghij", 5), 0);
  EXPECT_TRUE(HZFile::Read(file, out, 10, 4, &done));
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(HZFile::Read(file, out, 11, 1, &done));
  EXPECT_FALSE(HZFile::Read(file, out, int64_t(1) << 32, 1, &done));

  // A write inside the record stays in the caller's bytes.
  EXPECT_TRUE(HZFile::Write(file, "XY", 0, 2));
  EXPECT_EQ(record.bytes, original);
  EXPECT_EQ(original[0], 'X');
  // Shrinking only lowers the recorded size from 10 to 9; the block stays where it is.
  EXPECT_TRUE(HZFile::SetSize(file, 9));
  EXPECT_EQ(record.bytes, original);
  EXPECT_EQ(record.size, 9u);

  // Growing moves the stream to a block of its own; the caller's bytes stay.
  EXPECT_TRUE(HZFile::Write(file, "0123456789", 8, 10));
  // The write starts inside the 9 bytes and ends at 8 + 10 = 18, which becomes the new size in the
  // caller's own record.
  EXPECT_EQ(record.size, 18u);
  EXPECT_NE(record.bytes, original);
  // The first 8 bytes were carried over to the new block, and '0' took the place of 'i' at index
  // 8. The old array still holds 'i' there, so the write reached the new block alone.
  EXPECT_EQ(std::memcmp(record.bytes, "XYcdefgh0123456789", 18), 0);
  EXPECT_EQ(original[8], 'i');
  EXPECT_TRUE(HZFile::SetSize(file, 30));
  EXPECT_EQ(record.size, 30u);
  // Bytes gained through SetSize, here 18 to 29, read as zero.
  for (uint32_t i = 18; i < 30; ++i) EXPECT_EQ(record.bytes[i], 0) << i;
  // Sizes are kept in 32 bits. A size of 2^32 is refused, and so is a one-byte write at 2^32 - 1,
  // because its end would be 2^32.
  EXPECT_FALSE(HZFile::SetSize(file, int64_t(1) << 32));
  EXPECT_FALSE(HZFile::Write(file, "x", (int64_t(1) << 32) - 1, 1));
  EXPECT_TRUE(HZFile::Release(file));
  // The grown block is the caller's to free.
  Tessaril::Memory::Free(record.bytes);
}

// With a null record the stream starts empty and keeps its own storage, so nothing is left for the
// test to free after Release.
TEST(IOLayersTest, MemoryStreamOfItsOwnGrowsWithWrites) {
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(nullptr, &file));
  EXPECT_EQ(HZFile::GetSize(file), 0);
  const std::vector<uint8_t> data = Pattern(100000, 7);
  for (size_t at = 0; at < data.size(); at += 777) {
    // 100000 is not a multiple of 777: 128 full writes reach 99456 and the last one carries the
    // remaining 544 bytes. The odd step makes the writes end at uneven places as the buffer grows.
    const uint32_t count = uint32_t(std::min<size_t>(777, data.size() - at));
    ASSERT_TRUE(HZFile::Write(file, data.data() + at, int64_t(at), count));
  }
  EXPECT_EQ(HZFile::GetSize(file), int64_t(data.size()));
  std::vector<uint8_t> back(data.size());
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, back.data(), 0, uint32_t(back.size()), &done));
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(HZFile::SetSize(file, 0));
  EXPECT_EQ(HZFile::GetSize(file), 0);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(IOLayersTest, BaseOffsetShiftsPositionsAndSize) {
  const std::vector<uint8_t> data = Pattern(64, 3);
  // The cast drops const only to fit the record's type; this test reads and never writes through
  // it.
  KvxMemoryBuffer record{uint32_t(data.size()), const_cast<uint8_t*>(data.data())};
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(&record, &file));
  // Set after the open, so the layer has to look at the unit's offset on each call. Position 0 now
  // means byte 24 of the record, and the size is 64 - 24 = 40.
  file->unit->baseOffset = 24;
  EXPECT_EQ(HZFile::GetSize(file), 40);
  uint8_t out[8];
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, out, 0, 8, &done));
  EXPECT_EQ(std::memcmp(out, data.data() + 24, 8), 0);
  EXPECT_TRUE(HZFile::Release(file));

  // Without the base-offset layer the unit's base offset is not applied.
  KvxstackOp open{};
  // The record can be used again: nothing grew it, so it still points at the test's data after the
  // first Release. In a mask this bit leaves the base-offset layer out, hence the full size of 64
  // below.
  open.buffer = &record;
  file = OpenOnMask(kKvxstackMemory | kKvxstackNoBaseOffset, &open);
  ASSERT_NE(file, nullptr);
  file->unit->baseOffset = 24;
  EXPECT_EQ(HZFile::GetSize(file), 64);
  EXPECT_TRUE(HZFile::Release(file));
}

// ---- Disk and path streams ------------------------------------------------------------

class IOLayersDiskTest : public TestSupport::ScratchFolderTest {
 protected:
  IOLayersDiskTest() : ScratchFolderTest("IOLayersTest") {}
  // A path that can't be queried gives the largest 64-bit value instead of 0, so a missing file is
  // not taken for an empty one.
  uint64_t SizeOnDisk(const std::string& path) const {
    Tessaril::File::FileInfo info{};
    return Tessaril::File::GetPathInfo(path.c_str(), &info) ? info.size : ~uint64_t(0);
  }
};

// Flags of 0 create the file here because the path does not exist yet; the same call further down
// is refused once it does.
TEST_F(IOLayersDiskTest, DiskStreamCreateRulesAndReopen) {
  const std::string path = Path("disk.bin");
  const std::vector<uint8_t> data = Pattern(5000, 11);
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenDiskIOUnit(path.c_str(), 0, &file));
  EXPECT_STREQ(HZFile::GetName(file), path.c_str());
  EXPECT_NE(HZFile::GetFileHandle(file), nullptr);
  ASSERT_TRUE(HZFile::Write(file, data.data(), 0, uint32_t(data.size())));
  EXPECT_TRUE(HZFile::Flush(file));
  EXPECT_EQ(HZFile::GetSize(file), 5000);

  // Reopening a file made with create-always keeps its contents.
  EXPECT_TRUE(file->unit->Reopen());
  EXPECT_EQ(HZFile::GetSize(file), 5000);
  // Reading everything back after Reopen shows that the stream's new handle works and that the
  // contents, not just the size, survived.
  std::vector<uint8_t> back(data.size());
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, back.data(), 0, uint32_t(back.size()), &done));
  EXPECT_EQ(done, data.size());
  EXPECT_EQ(back, data);
  EXPECT_TRUE(HZFile::SetSize(file, 100));
  EXPECT_EQ(HZFile::GetSize(file), 100);
  EXPECT_TRUE(HZFile::Release(file));

  // Without the replace flag an existing file is refused; with it, emptied.
  HZFile* second = nullptr;
  EXPECT_FALSE(ZFileOpenDiskIOUnit(path.c_str(), 0, &second));
  // A refused open leaves the caller's pointer null.
  EXPECT_EQ(second, nullptr);
  ASSERT_TRUE(ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace | kZFileDiskLock, &second));
  EXPECT_NE(second->unit->lock, nullptr);
  // The file held 100 bytes after the earlier SetSize, so a size of 0 shows that the replace flag
  // emptied it.
  EXPECT_EQ(HZFile::GetSize(second), 0);
  EXPECT_TRUE(HZFile::Release(second));
}

TEST_F(IOLayersDiskTest, PathStreamReadOnlyWriteAndAlternate) {
  const std::string path = Path("path.bin");
  const std::vector<uint8_t> data = Pattern(3000, 5);
  HZFile* file = nullptr;
  EXPECT_FALSE(ZFileOpenPathIOUnit(path.c_str(), 0, nullptr, &file));  // must exist
  // The write flag creates a missing file, where flags of 0 just failed.
  ASSERT_TRUE(ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite, nullptr, &file));
  ASSERT_TRUE(HZFile::Write(file, data.data(), 0, uint32_t(data.size())));
  EXPECT_TRUE(HZFile::Release(file));

  // The first path does not exist, so the stream falls back to the alternate and reports that path
  // as its name. For a plain file the compressed size equals the size.
  ASSERT_TRUE(ZFileOpenPathIOUnit(Path("missing.bin").c_str(), 0, path.c_str(), &file));
  EXPECT_STREQ(HZFile::GetName(file), path.c_str());
  EXPECT_EQ(HZFile::GetSize(file), 3000);
  EXPECT_EQ(HZFile::GetFileCompressedSize(file), 3000);
  EXPECT_FALSE(HZFile::Write(file, data.data(), 0, 10));  // opened for reading
  std::vector<uint8_t> back(data.size());
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, back.data(), 0, uint32_t(back.size()), &done));
  EXPECT_EQ(back, data);
  EXPECT_TRUE(HZFile::Release(file));

  // Writing again keeps what the file held.
  ASSERT_TRUE(ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite | kZFilePathLock, nullptr, &file));
  // Unlike a disk stream opened with the replace flag, a path stream opened for writing leaves the
  // existing 3000 bytes in place.
  EXPECT_EQ(HZFile::GetSize(file), 3000);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST_F(IOLayersDiskTest, UnbufferedPadsMisalignedWritesAndTruncatesAtClose) {
  const std::string path = Path("unbuffered.bin");
  const std::vector<uint8_t> data = Pattern(100, 9);
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite | kZFilePathUnbuffered, nullptr, &file));
  EXPECT_EQ(HZFile::GetSize(file), 0);
  ASSERT_TRUE(HZFile::Write(file, data.data(), 0, uint32_t(data.size())));
  // The stream reports the 100 bytes written, not the padded length on disk. The disk size has to
  // be taken before Release, since closing cuts the padding off.
  EXPECT_EQ(HZFile::GetSize(file), 100);
  // One alignment unit went to disk: the volume's sector size or the fallback.
  const uint64_t padded = SizeOnDisk(path);
  EXPECT_GE(padded, 512u);
  EXPECT_LE(padded, 65536u);
  // A power of two has a single bit set, so clearing its lowest one gives 0: 4096 & 4095 is 0,
  // while 4608 & 4607 is 4096.
  EXPECT_EQ(padded & (padded - 1), 0u);
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_EQ(SizeOnDisk(path), 100u);

  // A read asking for more than the file holds gets what is there.
  ASSERT_TRUE(ZFileOpenPathIOUnit(path.c_str(), kZFilePathUnbuffered, nullptr, &file));
  EXPECT_EQ(HZFile::GetSize(file), 100);
  // The 0xEE fill makes stray writes visible. Neither the destination, one byte into the vector,
  // nor the count of 4000 fits a sector of 512 or more, so the layer must cope with both. The 100
  // bytes land at indexes 1 to 100, and index 101 must keep its fill.
  std::vector<uint8_t> back(5000, 0xEE);
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, back.data() + 1, 0, 4000, &done));
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(std::memcmp(back.data() + 1, data.data(), 100), 0);
  EXPECT_EQ(back[101], 0xEE);
  EXPECT_TRUE(HZFile::Release(file));
}

// ---- Lock ----------------------------------------------------------------------------

TEST(IOLayersTest, LockLayerSerialisesConcurrentWriters) {
  // No record is set, so the memory bottom uses a buffer of its own that grows under the writers.
  KvxstackOp open{};
  HZFile* file = OpenOnMask(kKvxstackMemory | kKvxstackLock, &open);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->unit->lock, nullptr);
  constexpr int kThreads = 4;
  constexpr int kWrites = 200;
  {
    // The checks after this block rely on the threads having finished when the vector is
    // destroyed.
    std::vector<TestSupport::TestThread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while threads run. Thread t owns every
      // fourth slot of 16 bytes: for t = 2 and i = 3 that is slot 14, offset 224. No two threads
      // write the same byte, so any damage comes from the buffer or size being changed at once.
      threads.emplace_back([file, t] {
        uint8_t value = uint8_t(t + 1);
        // Every write may grow (and move) the buffer: unserialised, they would race.
        for (int i = 0; i < kWrites; ++i) EXPECT_TRUE(HZFile::Write(file, &value, (i * kThreads + t) * 16, 1));
      });
    }
  }
  // The last slot is 199 * 4 + 3 = 799, so the file ends one byte after 799 * 16 = 12784, at
  // 12785.
  EXPECT_EQ(HZFile::GetSize(file), int64_t((kWrites - 1) * kThreads + kThreads - 1) * 16 + 1);
  for (int i = 0; i < kWrites * kThreads; ++i) {
    uint8_t value = 0;
    ASSERT_TRUE(HZFile::Read(file, &value, int64_t(i) * 16, 1));
    // The slot number gives back its writer: slot 14 has 14 % 4 = 2 and must hold 3. A write lost
    // while the buffer moved would show up as a wrong value.
    EXPECT_EQ(value, uint8_t(i % kThreads + 1));
  }
  EXPECT_TRUE(HZFile::Release(file));
}

// ---- Checksum ----------------------------------------------------------------------------

struct StoredEntry {
  int calls = 0;
  int32_t index = 0;
  ZFileBlockRecord entry{};
};
// The hook is a plain function with no context argument, so what it receives is kept in a global,
// which the test resets before use.
StoredEntry g_stored;

bool RecordEntry(ZFileArchive*, int32_t index, const ZFileBlockRecord& entry) {
  ++g_stored.calls;
  g_stored.index = index;
  g_stored.entry = entry;
  return true;
}

// With this answer the layer makes the CRC32 and leaves the MD5 at zero.
uint32_t OnlyCRC(ZFileArchive*) { return 1; }

class IOChecksumTest : public ::testing::Test {
 protected:
  // The expected digests come from hashing the whole pattern in one call, independent of the
  // layer's piecewise hashing.
  void SetUp() override {
    data_ = Pattern(20000, 17);
    Tessaril::Hash::ComputeMD5(md5_, data_.data(), data_.size());
    crc_ = Tessaril::Hash::CRC32(data_.size(), data_.data(), 0);
  }
  // A memory stream with the checksum layer over a zeroed record of the data's size.
  HZFile* Open(ZFileArchive* archive = nullptr) {
    // Each open starts again from zeroed bytes. The buffer and the record are members because the
    // stream goes on using them after this function returns.
    buffer_.assign(data_.size(), 0);
    record_ = KvxMemoryBuffer{uint32_t(buffer_.size()), buffer_.data()};
    KvxstackOp open{};
    open.buffer = &record_;
    return OpenOnMask(kKvxstackMemory | kKvxstackChecksum, &open, archive);
  }
  bool HasDigests(HZFile* file) const {
    return HZFile::GetFileCRC32(file) == crc_ && std::memcmp(HZFile::GetFileMD5(file), md5_, 16) == 0;
  }
  // Stricter than the negation of HasDigests: a file with only one digest set fails both checks.
  bool HasNone(HZFile* file) const {
    static const uint8_t kZero[16] = {};
    return HZFile::GetFileCRC32(file) == 0 && std::memcmp(HZFile::GetFileMD5(file), kZero, 16) == 0;
  }

  std::vector<uint8_t> data_;
  std::vector<uint8_t> buffer_;
  KvxMemoryBuffer record_{};
  uint8_t md5_[16];
  uint32_t crc_ = 0;
};

TEST_F(IOChecksumTest, InOrderWritesFinishExactlyAtTheLastByte) {
  HZFile* file = Open();
  ASSERT_NE(file, nullptr);
  const uint32_t half = uint32_t(data_.size() / 2);
  ASSERT_TRUE(HZFile::Write(file, data_.data(), 0, half));
  ASSERT_TRUE(HZFile::Write(file, data_.data(), 0, 100));  // inside the hashed part: ignored
  EXPECT_TRUE(HasNone(file));
  // Starts at 9950, 50 bytes before the hashed part ends at 10000, and runs to 20000. The overlap
  // must be skipped, since hashing those 50 bytes twice would give other digests.
  ASSERT_TRUE(HZFile::Write(file, data_.data() + half - 50, half - 50, uint32_t(data_.size()) - half + 50));
  EXPECT_TRUE(HasDigests(file));
  EXPECT_TRUE(HZFile::Release(file));
}

TEST_F(IOChecksumTest, WritesWithAGapGiveNoDigests) {
  HZFile* file = Open();
  ASSERT_NE(file, nullptr);
  const uint32_t half = uint32_t(data_.size() / 2);
  // Starts at 10000 with nothing hashed yet. All bytes are in place after the second write, but
  // they did not arrive in order, so both digests stay zero.
  ASSERT_TRUE(HZFile::Write(file, data_.data() + half, half, uint32_t(data_.size()) - half));
  ASSERT_TRUE(HZFile::Write(file, data_.data(), 0, half));
  EXPECT_TRUE(HasNone(file));
  EXPECT_TRUE(HZFile::Release(file));
}

struct ReadCase {
  uint32_t start;   // first read's offset
  bool complete;    // whether the digests are made
};

TEST_F(IOChecksumTest, ReadsCatchUpSmallGapsOnly) {
  // 500: gap within one piece; 1800: over 1024 but under a tenth (2000);
  // 5000: over both, not caught up.
  const ReadCase cases[] = {{0, true}, {500, true}, {1800, true}, {5000, false}};
  for (const ReadCase& c : cases) {
    HZFile* file = Open();
    ASSERT_NE(file, nullptr);
    // Must follow Open, which zeroes the buffer. The layer has to fetch the skipped bytes from
    // here, as the test's own reads never cover them.
    std::memcpy(buffer_.data(), data_.data(), data_.size());
    std::vector<uint8_t> out(data_.size());
    // Reads run on without gaps from the start offset to the end. From 1800 the last one begins at
    // 19800 and takes only 200 bytes.
    for (uint32_t at = c.start; at < data_.size(); at += 3000) {
      const uint32_t count = std::min<uint32_t>(3000, uint32_t(data_.size()) - at);
      ASSERT_TRUE(HZFile::Read(file, out.data() + at, at, count));
    }
    EXPECT_EQ(HasDigests(file), c.complete) << "start " << c.start;
    if (!c.complete) {
      EXPECT_TRUE(HasNone(file)) << "start " << c.start;
    }
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST_F(IOChecksumTest, ArchiveFlagsChooseTheDigestAndTheEntryIsStored) {
  ZFileArchiveIOHooks hooks{};
  hooks.getChecksumFlags = OnlyCRC;
  hooks.storeBlockEntry = RecordEntry;
  // The hooks are shared by the whole process, so the test takes them out again at its end;
  // otherwise later tests would call into these functions.
  ZFileSetArchiveIOHooks(&hooks);
  g_stored = StoredEntry();
  ZFileArchive archive(0);
  HZFile* file = Open(&archive);
  ASSERT_NE(file, nullptr);
  // The layer passes this index to the store hook, which is how the entry is matched to its block.
  file->unit->blockIndex = 7;
  ASSERT_TRUE(HZFile::Write(file, data_.data(), 0, uint32_t(data_.size())));
  EXPECT_EQ(HZFile::GetFileCRC32(file), crc_);
  static const uint8_t kZero[16] = {};
  EXPECT_EQ(std::memcmp(HZFile::GetFileMD5(file), kZero, 16), 0);
  // A single write covers all the data, so the digest is finished once and the entry is stored
  // once.
  EXPECT_EQ(g_stored.calls, 1);
  EXPECT_EQ(g_stored.index, 7);
  EXPECT_EQ(g_stored.entry.crc32, crc_);
  // The archive is a local object of this test. Detaching it first keeps the closing of the unit
  // from reaching it.
  file->unit->archive = nullptr;
  EXPECT_TRUE(HZFile::Release(file));
  ZFileSetArchiveIOHooks(nullptr);
}

TEST_F(IOChecksumTest, SetSizeMovesTheFinishingPoint) {
  HZFile* file = Open();
  ASSERT_NE(file, nullptr);
  // The record shrinks from 20000 to 1000 bytes before anything is hashed, so the write of 1000
  // bytes reaches the end and the CRC covers just those.
  ASSERT_TRUE(HZFile::SetSize(file, 1000));
  ASSERT_TRUE(HZFile::Write(file, data_.data(), 0, 1000));
  EXPECT_EQ(HZFile::GetFileCRC32(file), Tessaril::Hash::CRC32(1000, data_.data(), 0));
  EXPECT_TRUE(HZFile::Release(file));
}

}  // namespace
