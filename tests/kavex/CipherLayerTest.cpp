// ZFileOpenIOUnit and the cipher layer over real files: round trips with
// both key lengths, bytes on disk differ from the plain text, out-of-order
// writes stay readable, no key passes bytes through, a refused key leaves
// nothing open, an archive opens over an enciphered storage, and a file's
// stored bytes are found in the storage file only where they lie unchanged.
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestBytes.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

using namespace Tessaril::File;

constexpr uint32_t kReadWrite = kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways;
constexpr uint32_t kEngineFlags = kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting;  // 0x100D

const uint8_t kKey32[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

using TestSupport::Pattern;

class CipherLayerTest : public TestSupport::ScratchFolderTest {
 protected:
  CipherLayerTest() : ScratchFolderTest("CipherLayerTest") {}

  std::vector<uint8_t> OnDisk(const std::string& path) {
    FileHandle* file = nullptr;
    std::vector<uint8_t> bytes;
    if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &file)) return bytes;
    bytes.resize(GetFileInfo(file)->size);
    uint32_t count = uint32_t(bytes.size());
    if (!ReadAt(file, bytes.data(), 0, &count)) bytes.clear();
    (void)Close(file);
    return bytes;
  }

  std::vector<uint8_t> ReadBack(const std::string& path, const void* key, int32_t length, size_t size) {
    HZFile* file = nullptr;
    std::vector<uint8_t> bytes(size);
    if (!ZFileOpenIOUnit(path.c_str(), kEngineFlags, key, length, &file)) return {};
    uint32_t done = 0;
    if (!HZFile::Read(file, bytes.data(), 0, uint32_t(size), &done) || done != size) bytes.clear();
    EXPECT_TRUE(HZFile::Release(file));
    return bytes;
  }
};

TEST_F(CipherLayerTest, RoundTripsWithBothKeyLengthsAndEnciphersOnDisk) {
  const std::vector<uint8_t> data = Pattern(10000, 5);  // beyond the 4096-byte stack scratch
  for (int32_t length : {16, 32}) {
    SCOPED_TRACE(length);
    const std::string path = Path("enciphered.bin");
    HZFile* file = nullptr;
    ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kReadWrite, kKey32, length, &file));
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(HZFile::Write(file, data.data(), 0, 3000));
    ASSERT_TRUE(HZFile::Write(file, data.data() + 3000, 3000, uint32_t(data.size() - 3000)));
    ASSERT_TRUE(HZFile::Release(file));

    const std::vector<uint8_t> disk = OnDisk(path);
    ASSERT_EQ(disk.size(), data.size());
    EXPECT_NE(disk, data);
    EXPECT_EQ(ReadBack(path, kKey32, length, data.size()), data);
    // A read in the middle deciphers at its own offset.
    ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kEngineFlags, kKey32, length, &file));
    uint8_t middle[100];
    uint32_t done = 0;
    ASSERT_TRUE(HZFile::Read(file, middle, 4321, sizeof middle, &done));
    EXPECT_EQ(std::memcmp(middle, data.data() + 4321, sizeof middle), 0);
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST_F(CipherLayerTest, OutOfOrderWritesAndRewritesStayReadable) {
  // The keystream follows each write's offset, so the order of the writes
  // does not change the bytes stored.
  const std::vector<uint8_t> data = Pattern(8192, 9);
  const std::string path = Path("scattered.bin");
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kReadWrite, kKey32, 32, &file));
  ASSERT_TRUE(HZFile::Write(file, data.data() + 4096, 4096, 4096));
  ASSERT_TRUE(HZFile::Write(file, data.data(), 0, 4096));
  ASSERT_TRUE(HZFile::Write(file, data.data() + 100, 100, 50));  // rewrite in place
  ASSERT_TRUE(HZFile::Release(file));
  EXPECT_EQ(ReadBack(path, kKey32, 32, data.size()), data);

  // The same bytes written front to back give the same file.
  const std::string sequential = Path("sequential.bin");
  ASSERT_TRUE(ZFileOpenIOUnit(sequential.c_str(), kReadWrite, kKey32, 32, &file));
  ASSERT_TRUE(HZFile::Write(file, data.data(), 0, uint32_t(data.size())));
  ASSERT_TRUE(HZFile::Release(file));
  EXPECT_EQ(OnDisk(sequential), OnDisk(path));
}

TEST_F(CipherLayerTest, WithoutKeyBytesPassUnchanged) {
  const std::vector<uint8_t> data = Pattern(5000, 1);
  const std::string path = Path("plain.bin");
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kReadWrite | kOpenUnbuffered, nullptr, 0, &file));
  ASSERT_TRUE(HZFile::Write(file, data.data(), 0, uint32_t(data.size())));
  ASSERT_TRUE(HZFile::Release(file));
  EXPECT_EQ(OnDisk(path), data);
  EXPECT_EQ(ReadBack(path, nullptr, 0, data.size()), data);
}

TEST_F(CipherLayerTest, RefusedKeyOrMissingFileFailsWithNothingOpen) {
  const std::string path = Path("refused.bin");
  HZFile* file = reinterpret_cast<HZFile*>(1);
  SetLastErrorCode(0);
  EXPECT_FALSE(ZFileOpenIOUnit(path.c_str(), kReadWrite, kKey32, 15, &file));
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(GetLastErrorCode(), 4);
  // The file below was closed: it can be deleted and opened again at once.
  EXPECT_TRUE(Delete(path.c_str()));

  EXPECT_FALSE(ZFileOpenIOUnit(Path("missing.bin").c_str(), kEngineFlags, nullptr, 0, &file));
  EXPECT_EQ(file, nullptr);
  EXPECT_FALSE(ZFileOpenIOUnit(nullptr, kEngineFlags, nullptr, 0, &file));
}

TEST_F(CipherLayerTest, ArchiveOpensOverAStorageFromTheOpener) {
  // The engine's road: a storage unit from ZFileOpenIOUnit, an archive over it.
  const std::string path = Path("empty.kvx");
  HZFile* storage = nullptr;
  ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kReadWrite, kKey32, 16, &storage));
  HZArchive created;
  ASSERT_TRUE(ZFileCreateArchive(storage, path.c_str(), 0, 0, &created, nullptr));
  ASSERT_TRUE(HZFile::Release(storage));
  ASSERT_TRUE(ZFileCloseArchive(created));

  ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kEngineFlags, kKey32, 16, &storage));
  HZArchive opened;
  EXPECT_TRUE(ZFileOpenArchiveFromIOUnit(storage, path.c_str(), 0, 0, &opened));
  ASSERT_TRUE(HZFile::Release(storage));
  EXPECT_TRUE(ZFileCloseArchive(opened));

  // With user data in front the header moves the base offset; its bytes
  // still decipher at their place in the file.
  const std::string behind = Path("userdata.kvx");
  ASSERT_TRUE(ZFileOpenIOUnit(behind.c_str(), kReadWrite, kKey32, 32, &storage));
  ASSERT_TRUE(ZFileCreateArchive(storage, behind.c_str(), 0, 4096, &created, nullptr));
  ASSERT_TRUE(HZFile::Release(storage));
  HZFile* file = nullptr;
  ASSERT_TRUE(ZFileCreateFile(created, "inside.txt", 6, 0, &file));
  ASSERT_TRUE(ZFileWriteFile(file, "inside", 6));
  ASSERT_TRUE(HZFile::Release(file));
  ASSERT_TRUE(ZFileCloseArchive(created));
  ASSERT_TRUE(ZFileOpenIOUnit(behind.c_str(), kEngineFlags, kKey32, 32, &storage));
  ASSERT_TRUE(ZFileOpenArchiveFromIOUnit(storage, behind.c_str(), 0, 0, &opened));
  ASSERT_TRUE(HZFile::Release(storage));
  ASSERT_EQ(ZFileOpenFileExSimple(opened, "inside.txt", 0, &file), 1);
  char text[6] = {};
  uint32_t got = 0;
  EXPECT_TRUE(ZFileReadFile(file, text, 6, &got));
  EXPECT_EQ(std::string(text, got), "inside");
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_TRUE(ZFileCloseArchive(opened));

  // Without the key the header is not found.
  ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kEngineFlags, nullptr, 0, &storage));
  EXPECT_FALSE(ZFileOpenArchiveFromIOUnit(storage, path.c_str(), 0, 0, &opened));
  ASSERT_TRUE(HZFile::Release(storage));
}

// Where a file's stored bytes lie in the storage file: only without a key
// (enciphered, the file holds other bytes), at the place the base offset
// and the file's position give, and not once a memory copy is its source.
TEST_F(CipherLayerTest, StoredBytesLieInTheStorageFileOnlyWithoutAKey) {
  const std::vector<uint8_t> plain = Pattern(10000, 4);
  struct Case {
    const char* what;
    int32_t keyLength;
    uint32_t userData;
  };
  const Case cases[] = {{"no key", 0, 0}, {"no key, user data in front", 0, 4096}, {"a key", 32, 4096}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Path(std::string("located") + std::to_string(&c - cases) + ".kvx");
    const void* key = c.keyLength ? kKey32 : nullptr;
    HZFile* storage = nullptr;
    ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kReadWrite, key, c.keyLength, &storage));
    HZArchive archive;
    ASSERT_TRUE(ZFileCreateArchive(storage, path.c_str(), 0, c.userData, &archive, nullptr));
    ASSERT_TRUE(HZFile::Release(storage));
    HZFile* file = nullptr;
    ASSERT_TRUE(ZFileCreateFile(archive, "inside.bin", uint32_t(plain.size()), 0, &file));
    ASSERT_TRUE(ZFileWriteFile(file, plain.data(), uint32_t(plain.size())));
    ASSERT_TRUE(HZFile::Release(file));
    ASSERT_TRUE(ZFileCloseArchive(archive));

    ASSERT_TRUE(ZFileOpenIOUnit(path.c_str(), kEngineFlags, key, c.keyLength, &storage));
    ASSERT_TRUE(ZFileOpenArchiveFromIOUnit(storage, path.c_str(), 0, 0, &archive));
    ASSERT_TRUE(HZFile::Release(storage));
    ASSERT_EQ(ZFileOpenFileExSimple(archive, "inside.bin", 0x400, &file), 1);
    FileHandle* located = nullptr;
    int64_t offset = -1;
    const bool found = ZFileGetStoredBytesLocation(file, &located, &offset);
    EXPECT_EQ(found, c.keyLength == 0);
    if (found) {
      ASSERT_NE(located, nullptr);
      const std::vector<uint8_t> disk = OnDisk(path);
      ASSERT_LE(uint64_t(offset) + plain.size(), disk.size());
      EXPECT_GE(uint64_t(offset), c.userData);
      EXPECT_EQ(std::vector<uint8_t>(disk.begin() + offset, disk.begin() + offset + int64_t(plain.size())), plain);
      // A copy in memory as the source: the bytes lie in no file.
      KvxMemoryBuffer record = {uint32_t(plain.size()), const_cast<uint8_t*>(plain.data())};
      HZFile* memory = nullptr;
      ASSERT_TRUE(ZFileOpenMemoryIOUnit(&record, &memory));
      ASSERT_TRUE(HZFile::SetSource(file, memory, 0));
      ASSERT_TRUE(HZFile::Release(memory));
      EXPECT_FALSE(ZFileGetStoredBytesLocation(file, &located, &offset));
    }
    EXPECT_TRUE(HZFile::Release(file));
    EXPECT_TRUE(ZFileCloseArchive(archive));
  }
  FileHandle* located = nullptr;
  int64_t offset = 0;
  EXPECT_FALSE(ZFileGetStoredBytesLocation(nullptr, &located, &offset));
}

}  // namespace
