// The file's digests from "(attributes)": a stored file and a single unit
// have nothing else that covers their bytes, so a read through either is
// checked against its CRC32 and MD5. Behind the sector checksums: a stored
// sector checksum of 0 means "none", so a zeroed checksum block checks
// nothing; a file read through from its start is then checked against its
// CRC32. And an in-place rewrite leaves no stale digests behind.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "ArchiveFixture.h"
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

// The files of the digest tests as the archive writer stores them: whole,
// and as single units coded with a codec that has a check of its own (zlib)
// and with ones that have none (raw, sparse).
struct WrittenFile {
  const char* name;
  ArchiveBuilder::File file;
};

std::vector<WrittenFile> DigestFiles() {
  Bytes text;
  for (int i = 0; text.size() < 2500; ++i) {
    const std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the game's own text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes sparse(3000, 0);
  for (size_t i = 0; i < sparse.size(); i += 97) sparse[i] = static_cast<uint8_t>(i);
  const Bytes noise = Noise(3500, 88172645u);
  ArchiveBuilder::File stored;
  stored.name = "stored.bin";
  stored.bytes = Noise(10 * 1000 + 77, 1u);  // more than one 1000-byte piece
  return {{"stored", stored},
          {"single unit, raw", ArchiveBuilder::CompressedFile("raw.bin", noise, kZCompZlib, true)},
          {"single unit, sparse", ArchiveBuilder::CompressedFile("sparse.bin", sparse, kZCompSparse, true)},
          {"single unit, zlib", ArchiveBuilder::CompressedFile("text.txt", text, kZCompZlib, true)}};
}

enum class Damage { None, StoredByte, Crc, Md5 };

// The archive of `written` with one kind of damage to that file: its stored
// bytes, entry and digests are the writer's, laid out again with the
// attributes stored plain so that one field can be changed.
Bytes DigestArchive(const ArchiveBuilder::Recipe& recipe, const Bytes& writerImage, const WrittenFile& written,
                    Damage damage) {
  ArchiveFixture::Recipe fixture;
  fixture.sectorShift = 3;  // 4096, the writer's
  fixture.attributes = true;
  for (const ArchiveBuilder::File& f : recipe.files) {
    ZFileBlockRecord record;
    if (!ArchiveBuilder::Locate(writerImage, f.name.c_str(), &record)) return Bytes();
    ArchiveFixture::File file;
    file.name = f.name;
    file.stored.assign(writerImage.begin() + static_cast<ptrdiff_t>(record.position),
                       writerImage.begin() + static_cast<ptrdiff_t>(record.position + record.storedSize));
    file.fileSize = record.fileSize;
    file.flags = record.flags;
    file.crc32 = record.crc32;
    std::memcpy(file.md5, record.md5, sizeof file.md5);
    if (f.name == written.file.name) {
      if (damage == Damage::StoredByte) file.stored[file.stored.size() / 2] ^= 0x10;
      if (damage == Damage::Crc) file.crc32 ^= 0x100;
      if (damage == Damage::Md5) file.md5[7] ^= 0x01;
    }
    fixture.files.push_back(file);
  }
  return ArchiveFixture::Build(fixture).bytes;
}

bool LoadWhole(HZArchive archive, const char* name, uint32_t flags, Bytes* out) {
  HZFile* file = nullptr;
  if (!ZFileOpenFileExSimple(archive, name, flags, &file)) return false;
  const int64_t size = flags & kZFileOpenRaw ? ZFileGetFileCompressedSize(file) : ZFileGetFileSize(file);
  out->assign(static_cast<size_t>(size), 0);
  uint32_t done = 0;
  const bool ok = ZFileReadFile(file, out->data(), static_cast<uint32_t>(size), &done) && done == size;
  (void)HZFile::Release(file);
  return ok;
}

// Whole reads of each file, damaged one way at a time: in one piece, in
// pieces of 1000 bytes (the read of the last piece fails, and so does the
// library's own retry of it), and the stored bytes of a raw open, which the
// installer reads (they are the file's bytes when it is stored whole). A
// read of part of the file has nothing to compare and is given as it lies.
TEST(FileChecksum, AStoredFileOrSingleUnitIsCheckedAgainstItsDigests) {
  const std::vector<WrittenFile> files = DigestFiles();
  ArchiveBuilder::Recipe recipe;
  for (const WrittenFile& f : files) recipe.files.push_back(f.file);
  const Bytes writerImage = ArchiveBuilder::Build(recipe);
  ASSERT_FALSE(writerImage.empty());
  for (const WrittenFile& written : files) {
    ZFileBlockRecord record;
    ASSERT_TRUE(ArchiveBuilder::Locate(writerImage, written.file.name.c_str(), &record));
    // The writer gave every file both digests.
    ASSERT_EQ(record.crc32, Tessaril::Hash::CRC32(written.file.bytes.size(), written.file.bytes.data(), 0));
    ASSERT_NE(record.md5[0] | record.md5[1] | record.md5[2] | record.md5[3], 0);
    const bool stored = (record.flags & ZFILE_FLAG_COMPRESS_MASK) == 0;
    ASSERT_EQ(stored, written.file.flags == 0) << written.name;
    ASSERT_TRUE(stored || (record.flags & ZFILE_FLAG_SINGLE_UNIT)) << written.name;
    const char* name = written.file.name.c_str();
    for (const Damage damage : {Damage::None, Damage::StoredByte, Damage::Crc, Damage::Md5}) {
      SCOPED_TRACE(std::string(written.name) + ", damage " + std::to_string(static_cast<int>(damage)));
      ArchiveBuilder::MemoryArchive archive(DigestArchive(recipe, writerImage, written, damage), 0);
      ASSERT_TRUE(archive.opened);
      const bool sound = damage == Damage::None;
      // A byte of a zlib unit breaks its own check first; the digests are
      // still compared when the unit decodes.
      Bytes out;
      EXPECT_EQ(LoadWhole(archive.handle, name, 0, &out), sound);
      if (sound) {
        EXPECT_TRUE(out == written.file.bytes);
      }
      const std::string pieces = ArchiveBuilder::ReadFile(archive.handle, name);
      EXPECT_EQ(pieces != "<failed>", sound);
      if (stored) {
        EXPECT_EQ(LoadWhole(archive.handle, name, kZFileOpenRaw, &out), sound);
      }
      // The first half alone: no digest covers it (the damaged byte lies in
      // the second half of the stored bytes).
      HZFile* file = nullptr;
      ASSERT_TRUE(ZFileOpenFileExSimple(archive.handle, name, 0, &file));
      if (damage != Damage::StoredByte || stored) {
        Bytes half(written.file.bytes.size() / 2);
        uint32_t done = 0;
        EXPECT_TRUE(ZFileReadFile(file, half.data(), static_cast<uint32_t>(half.size()), &done) &&
                    done == half.size());
      }
      EXPECT_TRUE(HZFile::Release(file));
    }
  }
}

// Sectored files: the writer gives a sector no checksum when its stored
// form has a check of its own. A zlib or bzip2 sector does fail its decode
// when damaged, so the file's CRC32 is not needed behind it; an LZMA stream
// checks nothing, and a file with such a sector is still held to its CRC32.
// Reads in one piece and in pieces of 1000 bytes.
TEST(FileChecksum, OnlySectorsThatCannotTellTheirDamageLeaveTheFileToItsCrc32) {
  Bytes text;
  for (int i = 0; text.size() < 3 * kSector + 500; ++i) {
    const std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the game's own text\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  Bytes mixed = text;  // a sector of noise among the text: stored raw, with a checksum
  const Bytes noise = Noise(kSector, 362436069u);
  std::copy(noise.begin(), noise.end(), mixed.begin() + kSector);
  struct Case {
    WrittenFile written;
    bool crcAsked;  // a wrong CRC32 in the attributes fails the reads
  };
  const Case cases[] = {
      {{"zlib", ArchiveBuilder::CompressedFile("zlib.txt", text, kZCompZlib)}, false},
      {{"bzip2", ArchiveBuilder::CompressedFile("bzip2.txt", text, kZCompBzip2)}, false},
      {{"zlib and raw", ArchiveBuilder::CompressedFile("mixed.bin", mixed, kZCompZlib)}, false},
      {{"lzma", ArchiveBuilder::CompressedFile("lzma.txt", text, kZCompLzma)}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written.name);
    ArchiveBuilder::Recipe recipe;
    recipe.sectorSize = kSector;
    recipe.files.push_back(c.written.file);
    const Bytes writerImage = ArchiveBuilder::Build(recipe);
    ASSERT_FALSE(writerImage.empty());
    ZFileBlockRecord record;
    ASSERT_TRUE(ArchiveBuilder::Locate(writerImage, c.written.file.name.c_str(), &record));
    ASSERT_FALSE(record.flags & ZFILE_FLAG_SINGLE_UNIT);
    const char* name = c.written.file.name.c_str();
    for (const Damage damage : {Damage::None, Damage::Crc, Damage::StoredByte}) {
      SCOPED_TRACE(static_cast<int>(damage));
      ArchiveBuilder::MemoryArchive archive(DigestArchive(recipe, writerImage, c.written, damage), 0);
      ASSERT_TRUE(archive.opened);
      const bool sound = damage == Damage::None || (damage == Damage::Crc && !c.crcAsked);
      Bytes out;
      EXPECT_EQ(LoadWhole(archive.handle, name, 0, &out), sound);
      if (sound) {
        EXPECT_TRUE(out == c.written.file.bytes);
      }
      EXPECT_EQ(ArchiveBuilder::ReadFile(archive.handle, name) != "<failed>", sound);
    }
  }
}

// Bytes read damaged once are a read error like any other: the library's
// retry reads them again, and checks them again.
Bytes* g_mendedImage = nullptr;  // the storage the retry mends
size_t g_mendAt = 0;
int g_repairs = 0;

bool MendOnRepair(HZFile*) {
  ++g_repairs;
  if (g_repairs == 1) (*g_mendedImage)[g_mendAt] ^= 0x10;
  return g_repairs <= 2;
}

void NoSleep(uint32_t) {}

TEST(FileChecksum, ARetryThatReadsTheRightBytesSucceeds) {
  const std::vector<WrittenFile> files = DigestFiles();
  ArchiveBuilder::Recipe recipe;
  for (const WrittenFile& f : files) recipe.files.push_back(f.file);
  const Bytes writerImage = ArchiveBuilder::Build(recipe);
  ASSERT_FALSE(writerImage.empty());
  for (const WrittenFile& written : {files[0], files[1]}) {
    SCOPED_TRACE(written.name);
    ArchiveBuilder::MemoryArchive archive(writerImage, 0);
    ASSERT_TRUE(archive.opened);
    ZFileBlockRecord record;
    ASSERT_TRUE(ArchiveBuilder::Locate(writerImage, written.file.name.c_str(), &record));
    g_mendedImage = &archive.bytes;
    g_mendAt = static_cast<size_t>(record.position + record.storedSize - 1);
    g_repairs = 0;
    archive.bytes[g_mendAt] ^= 0x10;  // the last byte: the last piece's read fails
    const ZFileReadRetryHooks hooks = {NoSleep, MendOnRepair};
    ZFileSetReadRetryHooks(&hooks);
    const std::string pieces = ArchiveBuilder::ReadFile(archive.handle, written.file.name);
    ZFileSetReadRetryHooks(nullptr);
    EXPECT_EQ(g_repairs, 1);
    EXPECT_TRUE(pieces == std::string(written.file.bytes.begin(), written.file.bytes.end()));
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
