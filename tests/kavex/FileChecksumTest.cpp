// The file's CRC32 from "(attributes)" behind the sector checksums: a stored
// sector checksum of 0 means "none", so a zeroed checksum block checks
// nothing; a file read through from its start is then checked against its
// CRC32. And an in-place rewrite leaves no stale digests behind.
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "GTest.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "ZFileIOHandler.h"

namespace {

using ArchiveBuilder::Bytes;

constexpr uint32_t kSector = 4096;

// Bytes that no codec shrinks: every sector is stored raw, and only a
// checksum can tell a damaged one.
Bytes Noise(size_t size, uint32_t seed) {
  Bytes out(size);
  uint32_t x = seed;
  for (uint8_t& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

// Reads size bytes from the start in pieces of step; false when a read fails.
bool ReadThrough(HZArchive archive, const char* name, size_t size, uint32_t step, Bytes* out) {
  HZFile* file = nullptr;
  if (!ZFileOpenFileExSimple(archive, name, 0, &file)) return false;
  out->assign(size, 0);
  bool ok = true;
  for (size_t at = 0; ok && at < size; at += step) {
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(step, size - at));
    uint32_t done = 0;
    ok = HZFile::Read(file, out->data() + at, static_cast<int64_t>(at), want, &done) && done == want;
  }
  (void)HZFile::Release(file);
  return ok;
}

TEST(FileChecksum, AZeroedChecksumBlockLeavesTheFileToItsCrc32) {
  const Bytes plain = Noise(3 * kSector + 100, 2463534242u);
  for (const uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    ArchiveBuilder::Recipe recipe;
    recipe.version = version;
    recipe.sectorSize = kSector;
    recipe.files.push_back(ArchiveBuilder::CompressedFile("f.bin", plain, kZCompSparse));  // with a checksum block
    Bytes image = ArchiveBuilder::Build(recipe);
    ASSERT_FALSE(image.empty());
    ZFileBlockRecord record;
    ASSERT_TRUE(ArchiveBuilder::Locate(image, "f.bin", &record));
    ASSERT_EQ(record.crc32, Tessaril::Hash::CRC32(plain.size(), plain.data(), 0));
    // The sector table: n + 2 entries, the checksum block between the last two.
    const uint32_t n = 4;
    const size_t table = static_cast<size_t>(record.position);
    const uint32_t sums = ArchiveBuilder::Get32(image, table + 4 * n);
    const uint32_t sumsEnd = ArchiveBuilder::Get32(image, table + 4 * (n + 1));
    ASSERT_LT(sums, sumsEnd);
    const uint32_t sector0 = ArchiveBuilder::Get32(image, table);
    ASSERT_EQ(ArchiveBuilder::Get32(image, table + 4) - sector0, kSector);  // stored raw

    // Zeroed: the checksum block and 100 bytes of sector 0.
    for (size_t i = table + sums; i < table + sumsEnd; ++i) image[i] = 0;
    for (size_t i = table + sector0 + 50; i < table + sector0 + 150; ++i) image[i] = 0;
    ArchiveBuilder::MemoryArchive archive(image, 0);
    ASSERT_TRUE(archive.opened);
    Bytes out;
    // In one piece, in sector-sized and in odd pieces: the last read fails.
    for (const uint32_t step : {0xFFFFFFFFu, kSector, 333u}) {
      SCOPED_TRACE(step);
      EXPECT_FALSE(ReadThrough(archive.handle, "f.bin", plain.size(), step, &out));
    }
    // Reads that do not go through the whole file have nothing to compare:
    // the damaged sector is given as it lies, the others are sound.
    EXPECT_TRUE(ReadThrough(archive.handle, "f.bin", kSector, kSector, &out));
    EXPECT_EQ(out[60], 0);
    HZFile* file = nullptr;
    ASSERT_TRUE(ZFileOpenFileExSimple(archive.handle, "f.bin", 0, &file));
    Bytes tail(plain.size() - kSector);
    uint32_t done = 0;
    EXPECT_TRUE(HZFile::Read(file, tail.data(), kSector, static_cast<uint32_t>(tail.size()), &done));
    EXPECT_TRUE(Bytes(plain.begin() + kSector, plain.end()) == tail);
    EXPECT_TRUE(HZFile::Release(file));
  }
  // Undamaged, the same reads go through.
  ArchiveBuilder::Recipe recipe;
  recipe.sectorSize = kSector;
  recipe.files.push_back(ArchiveBuilder::CompressedFile("f.bin", plain, kZCompSparse));
  ArchiveBuilder::MemoryArchive archive(ArchiveBuilder::Build(recipe), 0);
  ASSERT_TRUE(archive.opened);
  Bytes out;
  for (const uint32_t step : {0xFFFFFFFFu, kSector, 333u}) {
    EXPECT_TRUE(ReadThrough(archive.handle, "f.bin", plain.size(), step, &out));
    EXPECT_TRUE(out == plain);
  }
}

class FileChecksumScratch : public TestSupport::ScratchFolderTest {
 protected:
  FileChecksumScratch() : ScratchFolderTest("FileChecksum") {}
};

// After an in-place rewrite the block record, and so "(attributes)", holds
// the new content's CRC32 (or none), never the old one.
TEST_F(FileChecksumScratch, AnInPlaceRewriteLeavesNoStaleDigest) {
  const std::string path = Path("inplace.kvx");
  ArchiveBuilder::Recipe recipe;
  recipe.sectorSize = kSector;
  recipe.files.push_back(ArchiveBuilder::CompressedFile("s.bin", Bytes(3 * kSector, 's')));
  recipe.files.push_back(ArchiveBuilder::PlainFile("p.txt", std::string(3000, 'p')));
  for (const uint32_t checksumFlags : {0u, 5u}) {
    SCOPED_TRACE(checksumFlags);
    ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
    HZArchive archive;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &archive));
    ASSERT_TRUE(ZFileSetChecksumFlags(archive, checksumFlags));
    for (const char* name : {"s.bin", "p.txt"}) {
      SCOPED_TRACE(name);
      HZFile* file = nullptr;
      ASSERT_EQ(ZFileOpenFileExSimple(archive, name, kZFileOpenInPlace, &file), 1);
      EXPECT_TRUE(ZFileWriteFile(file, "now short", 9));
      EXPECT_TRUE(HZFile::Release(file));
    }
    ASSERT_TRUE(ZFileCloseArchive(archive));
    const Bytes image = ArchiveBuilder::ReadBytes(path);
    const uint32_t crc = Tessaril::Hash::CRC32(9, "now short", 0);
    for (const char* name : {"s.bin", "p.txt"}) {
      SCOPED_TRACE(name);
      ZFileBlockRecord record;
      ASSERT_TRUE(ArchiveBuilder::Locate(image, name, &record));
      EXPECT_EQ(record.fileSize, 9u);
      EXPECT_TRUE(record.crc32 == crc || (checksumFlags == 0 && record.crc32 == 0)) << std::hex << record.crc32;
      ArchiveBuilder::MemoryArchive reopened(image, 0);
      ASSERT_TRUE(reopened.opened);
      EXPECT_EQ(ArchiveBuilder::ReadFile(reopened.handle, name), "now short");
    }
  }
}

}  // namespace
