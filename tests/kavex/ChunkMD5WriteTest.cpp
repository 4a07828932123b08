// Files written into archives that keep chunk MD5s: round trips over chunk
// sizes, codecs, sizes and write pieces through the write-back and a fresh
// open, and damage to stored data or to a stored digest on the disk failing
// exactly that file's read.
#include <cstring>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"
#include "ZFileSpace.h"

namespace {

// Repair-log lines stay in the test: programs running at once must not share
// one log file.
void QuietRepairLog(const char*) {}
[[maybe_unused]] const bool g_quietRepairLog = (ZFileSetRepairLogSink(QuietRepairLog), true);

constexpr uint32_t kSector = 4096;
constexpr uint32_t kCompressed = ZFILE_FLAG_COMPRESS;
constexpr uint32_t kWhole = 0xFFFFFFFFu;

std::string Mixed(size_t size, uint32_t seed) {
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    out[i] = (i / 700) % 2 ? static_cast<char>(state >> 24) : static_cast<char>("chunk digests "[i % 14]);
  }
  return out;
}

bool Write(HZArchive archive, const std::string& name, const std::string& data, uint32_t flags, uint32_t piece) {
  return ArchiveBuilder::WriteFile(archive, name, data, flags, piece);
}

std::string Read(HZArchive archive, const std::string& name) { return ArchiveBuilder::ReadFile(archive, name); }

bool ChainHas(const char* text) {
  for (ErrorRecord* r = GetErrorChain(); r; r = r->older)
    if (r->message && std::strstr(r->message, text)) return true;
  return false;
}

// Flips one bit of the file at path.
bool FlipBit(const std::string& path, uint64_t offset) {
  HZFile* file = nullptr;
  if (!ZFileOpenPathIOUnit(path.c_str(), kZFilePathWrite, nullptr, &file)) return false;
  uint8_t byte = 0;
  uint32_t done = 0;
  bool ok = HZFile::Read(file, &byte, static_cast<int64_t>(offset), 1, &done) && done == 1;
  byte ^= 0x10;
  ok = ok && HZFile::Write(file, &byte, static_cast<int64_t>(offset), 1);
  return HZFile::Release(file) && ok;
}

class ChunkMD5Write : public TestSupport::ScratchFolderTest {
 protected:
  ChunkMD5Write() : ScratchFolderTest("ChunkMD5Write") {}

  static bool Create(const std::string& path, int32_t chunkSize, HZArchive* out) {
    ZFileCreateArchiveParams params;
    params.sectorSize = kSector;
    params.md5ChunkSize = chunkSize;
    HZFile* storage = nullptr;
    if (!ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage)) return false;
    const bool created = ZFileCreateArchive(storage, path.c_str(), 0, 0, out, &params);
    return HZFile::Release(storage) && created;
  }

};

struct Codec {
  const char* label;
  uint32_t flags;
  uint16_t code;
};
const Codec kCodecs[] = {
    {"plain", 0, 2},           {"zlib", kCompressed, 0x02},         {"bzip2", kCompressed, 0x10},
    {"lzma", kCompressed, 0x12}, {"sparse+zlib", kCompressed, 0x22}, {"dcl", kCompressed, 0x08},
};

TEST_F(ChunkMD5Write, RoundTripsOverChunkSizesCodecsSizesAndPieces) {
  // A chunk of one sector, one that cuts sectors, and one of several sectors.
  for (int32_t chunk : {4096, 1000, 3 * 4096}) {
    SCOPED_TRACE(chunk);
    const size_t sizes[] = {0, 1, static_cast<size_t>(chunk), static_cast<size_t>(chunk) + 1,
                            7 * static_cast<size_t>(chunk) + 3};
    const std::string path = Path("chunks.kvx");
    HZArchive handle;
    ASSERT_TRUE(Create(path, chunk, &handle));
    uint32_t seed = 0;
    for (const Codec& codec : kCodecs) {
      ASSERT_TRUE(ZFileSetArchiveCompressionTypes(handle, 1, &codec.code));
      for (size_t size : sizes)
        for (uint32_t piece : {kWhole, 777u}) {
          const std::string name = std::string(codec.label) + "\\" + std::to_string(size) + "-" + std::to_string(piece);
          ASSERT_TRUE(Write(handle, name, Mixed(size, ++seed), codec.flags, piece)) << name;
          EXPECT_EQ(Read(handle, name), Mixed(size, seed)) << name;
        }
    }
    ASSERT_TRUE(ZFileCloseArchive(handle));

    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
    EXPECT_EQ(ZFileGetArchiveMD5ChunkSize(handle), chunk);
    seed = 0;
    for (const Codec& codec : kCodecs)
      for (size_t size : sizes)
        for (uint32_t piece : {kWhole, 777u}) {
          const std::string name = std::string(codec.label) + "\\" + std::to_string(size) + "-" + std::to_string(piece);
          EXPECT_EQ(Read(handle, name), Mixed(size, ++seed)) << name;
        }
    ASSERT_TRUE(ZFileCloseArchive(handle));
  }
}

TEST_F(ChunkMD5Write, DamageOnDiskFailsThatFileCleanly) {
  constexpr int32_t kChunk = 1024;
  const std::string data = Mixed(20000, 4);
  const std::string other = Mixed(5000, 5);
  for (int damage = 0; damage < 4; ++damage) {  // data or digest, of a compressed or a plain file
    const bool digest = damage & 1;
    const uint32_t flags = damage & 2 ? 0 : kCompressed;
    SCOPED_TRACE(testing::Message() << (digest ? "digest" : "data") << (flags ? " compressed" : " plain"));
    const std::string path = Path("damage.kvx");
    HZArchive handle;
    ASSERT_TRUE(Create(path, kChunk, &handle));
    ASSERT_TRUE(Write(handle, "victim", data, flags, kWhole));
    ASSERT_TRUE(Write(handle, "other", other, flags, kWhole));
    ZFileBlockRecord record;
    ASSERT_TRUE(ZFileQueryBlockEntry(handle, "victim", nullptr, 0, nullptr, &record));
    ASSERT_TRUE(ZFileCloseArchive(handle));
    // The header is at 0: positions are file offsets. Damage chunk 3.
    const uint64_t at = digest ? record.position + record.storedSize + 3 * 16 + 5 : record.position + 3 * kChunk + 100;
    ASSERT_LT(3u * kChunk + 100, record.storedSize);
    ASSERT_TRUE(FlipBit(path, at));

    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
    SetErrorChain(nullptr);
    EXPECT_EQ(Read(handle, "victim"), "<failed>");
    EXPECT_TRUE(ChainHas("ValidateBlock fail 3"));
    EXPECT_EQ(Read(handle, "other"), other);
    ASSERT_TRUE(ZFileCloseArchive(handle));
  }
}

}  // namespace

// Every storage write of a new file, failed in turn, including the one that
// stores the chunk MD5s behind the data: a file whose close failed never
// counts as existing, and the files written before it stay readable.
TEST_F(ChunkMD5Write, AFailedWriteNeverLeavesAnExistingEntry) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  for (const Codec& codec : {kCodecs[0], kCodecs[1]}) {
    const std::string path = Path(codec.flags ? "faults-zlib.kvx" : "faults-plain.kvx");
    HZArchive archive;
    ASSERT_TRUE(Create(path, 1000, &archive));
    ASSERT_TRUE(Write(archive, "before.bin", Mixed(2500, 1), codec.flags, kWhole));
    const std::string data = Mixed(3 * kSector + 7, 2);
    SCOPED_TRACE(codec.label);
    std::string name;
    bool written = false;
    TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          name = "file" + std::to_string(n) + ".bin";
          return layer.FailsDuring(TestSupport::WriteFaultAt(n),
                                   [&] { written = Write(archive, name, data, codec.flags, 1000); });
        },
        [&](const TestSupport::FaultRun& run) {
          if (!run.fired) {
            EXPECT_TRUE(written);
            EXPECT_EQ(Read(archive, name), data);
            return;
          }
          EXPECT_FALSE(written);
          HZArchive found;
          EXPECT_EQ(ZFileFileExists(archive, name.c_str(), 0, &found), 0);
          EXPECT_EQ(Read(archive, "before.bin"), Mixed(2500, 1));
        },
        64);
    ASSERT_TRUE(ZFileCloseArchive(archive));
  }
  EXPECT_TRUE(layer.PopFromDefault());
}

namespace {

uint64_t AppendPositionOf(HZArchive archive) {
  ZFileArchiveRef ref(archive);
  ZFileArchiveObject* object = ZFileArchiveObjectOf(ref.Get());
  Tessaril::Lock::ScopedMutex lock(&object->archiveLock);
  return object->appendPosition;
}

TEST_F(ChunkMD5Write, ChunkMD5OverheadIsCountedOnce) {
  // The engine adds the overhead of each compressed file it wrote, between
  // its write and its close; the writer has counted it already.
  const std::string path = Path("overhead.kvx");
  HZArchive archive;
  ASSERT_TRUE(Create(path, 1024, &archive));
  const std::string data = Mixed(20000, 3);
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileCreateFile(archive, "first.bin", uint32_t(data.size()), kCompressed, &file));
  ASSERT_TRUE(ZFileWriteFile(file, data.data(), uint32_t(data.size())));
  EXPECT_TRUE(ZFileAddChunkMD5Overhead(file));
  ASSERT_TRUE(HZFile::Release(file));

  ZFileBlockRecord record;
  ASSERT_TRUE(ZFileQueryBlockEntry(archive, "first.bin", nullptr, 0, nullptr, &record));
  const uint64_t end = record.position + uint64_t(AddChunkMD5Space(1024, int64_t(record.storedSize)));
  EXPECT_EQ(AppendPositionOf(archive), end);
  // Once the file is complete, asking again changes nothing.
  ASSERT_EQ(ZFileOpenFileExSimple(archive, "first.bin", 0, &file), 1);
  EXPECT_TRUE(ZFileAddChunkMD5Overhead(file));
  EXPECT_TRUE(ZFileAddChunkMD5Overhead(file));
  ASSERT_TRUE(HZFile::Release(file));
  EXPECT_EQ(AppendPositionOf(archive), end);
  EXPECT_FALSE(ZFileAddChunkMD5Overhead(nullptr));

  // The next file follows right behind, and both read back.
  ASSERT_TRUE(Write(archive, "second.bin", Mixed(5000, 4), kCompressed, kWhole));
  ASSERT_TRUE(ZFileQueryBlockEntry(archive, "second.bin", nullptr, 0, nullptr, &record));
  EXPECT_EQ(record.position, end);
  ASSERT_TRUE(ZFileCloseArchive(archive));
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  EXPECT_EQ(Read(archive, "first.bin"), data);
  EXPECT_EQ(Read(archive, "second.bin"), Mixed(5000, 4));
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
