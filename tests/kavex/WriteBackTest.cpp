// Creating archives and writing them back: round trips through the opening
// code for versions 1 and 3 with plain and compressed tables, the layout
// after a write-back, user data, the high-block table, double close,
// discard, preparing an opened archive, and a write-back failed at each of
// its writes and flushes in turn (the archive must still open as it was).
//
// File data is placed directly (allocator, hash entry, block record, name):
// the file writers are tested on their own.
#include <cstring>
#include <map>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ZFileArchiveObject.h"

namespace {

// The map iterates in name order, so files are placed in that order and the list file checks below
// expect the names in it too.
typedef std::map<std::string, std::string> Contents;

class WriteBack : public TestSupport::ScratchFolderTest {
 protected:
  WriteBack() : ScratchFolderTest("WriteBack") {}

};

// The tests read the state of an archive from this name: the backup exists while changes are
// pending, is gone after a successful close, and stays after a discard or a failed write-back.
std::string Backup(const std::string& path) { return path + ZFILE_BACKUP_SUFFIX; }

// Null params are not the same as a default ZFileCreateArchiveParams: the round trip test expects
// 4096-byte sectors for null and 0x4000 for the struct. The handle in out is of use only when this
// returns true.
bool Create(const std::string& path, const ZFileCreateArchiveParams* params, HZArchive* out,
            uint32_t userData = 0) {
  HZFile* storage = nullptr;
  if (!ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage)) return false;
  const bool created = ZFileCreateArchive(storage, path.c_str(), 0, userData, out, params);
  // Release stands first in the condition so that the local reference is dropped even when
  // creation failed. The archive is used long after this, so it cannot depend on this reference.
  return HZFile::Release(storage) && created;
}

// Places a plain file the way a writer would: space, data, record, hash
// entry and name.
bool Place(HZArchive handle, const std::string& name, const std::string& data, uint64_t fileTime = 0) {
  ZFileArchiveLock ref(handle);
  if (!ref) return false;
  ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
  // This must come before the allocation and the hash search, which both work on the archive's
  // tables. On an opened archive the first call also clears the header magic on disk, and it fails
  // when the tables cannot be loaded.
  if (!archive->PrepareForWrite()) return false;
  const uint64_t position = archive->AllocateSpace(data.size(), 1, 0);
  if (position == ZFILE_APPEND_POSITION_UNKNOWN) return false;
  // An empty file has no bytes to write but still gets a position, a record, a hash entry and a
  // name. SomeFiles makes its first file empty to cover this.
  if (!data.empty() && !ZFileWriteArchiveBytes(archive, position, data.data(), static_cast<uint32_t>(data.size())))
    return false;
  // The search comes before any change to the tables, so a full hash table returns false without
  // leaving a half-entered file behind.
  const int32_t slot = ZFileFindFreeHashEntry(name.c_str(), archive->hashTable.data(),
                                              static_cast<uint32_t>(archive->hashTable.size()));
  if (slot < 0) return false;
  ZFileBlockRecord record{};
  record.position = position;
  // Both sizes are equal and the flags say no more than that the file exists, so ReadBack can
  // compare the stored bytes with the original data without decoding them.
  record.storedSize = record.fileSize = data.size();
  record.flags = ZFILE_FLAG_EXISTS;
  record.crc32 = Tessaril::Hash::CRC32(data.size(), data.data(), 0);
  record.fileTime = fileTime;
  // The last field is the index that the record will get from the push_back below, so the entry
  // has to be built first. With two records present it is 2.
  archive->hashTable[slot] = ZFileHashEntry{ZFileHashName(name.c_str(), ZFILE_HASH_NAME_A),
                                            ZFileHashName(name.c_str(), ZFILE_HASH_NAME_B), 0, 0, 0,
                                            static_cast<uint32_t>(archive->blocks.size())};
  archive->blocks.push_back(record);
  // The hash entry holds two hashes of the name and not its text. The list file needs the text, so
  // it is handed over separately.
  archive->AddKnownName(name.c_str());
  return true;
}

// Opens the archive and reads every named file's stored bytes; false when
// it does not open, its tables do not load or a file is missing.
bool ReadBack(const std::string& path, const Contents& expected, uint32_t flags = 0) {
  HZArchive handle;
  if (!ZFileOpenArchive(path.c_str(), 0, flags, &handle)) return false;
  bool ok = true;
  {
    // The inner block ends the lock before the handle is closed below. The tests that look into an
    // archive use the same pattern.
    ZFileArchiveLock ref(handle);
    ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
    ok = InitializeTables(archive);
    for (const auto& file : expected) {
      ZFileBlockRecord record;
      // Once ok is false, the remaining files are reported as missing without a lookup. When
      // reading a failed run, trust the first message: the later ones may only follow from it, or
      // from tables that did not load.
      if (!ok || !ZFileFindBlockRecord(archive, file.first.c_str(), &record) || !(record.flags & ZFILE_FLAG_EXISTS) ||
          record.storedSize != file.second.size()) {
        ADD_FAILURE() << path << ": " << file.first << " missing";
        ok = false;
        continue;
      }
      std::string bytes(file.second.size(), '\0');
      // The buffer starts as zeros, so a failed read also shows up as a mismatch in the comparison
      // below. An empty file is not read at all.
      ok = ok && (bytes.empty() || ZFileReadArchiveBytes(archive, record.position, &bytes[0],
                                                         static_cast<uint32_t>(bytes.size())));
      EXPECT_EQ(bytes, file.second) << file.first;
      ok = ok && bytes == file.second;
    }
  }
  // The close comes first in the condition so that the handle is given back even after a failed
  // check.
  return ZFileCloseArchive(handle) && ok;
}

// The bytes of a file on disk.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::vector<uint8_t> bytes;
  Tessaril::File::FileHandle* file = nullptr;
  // Sharing for both reading and writing lets a test look at an archive that is still open for
  // writing. A file that cannot be opened gives an empty vector, just as an empty file does, so
  // callers that need content check for that.
  if (!Tessaril::File::Open(path.c_str(),
                            Tessaril::File::kOpenRead | Tessaril::File::kOpenExisting | Tessaril::File::kOpenShareRead |
                                Tessaril::File::kOpenShareWrite,
                            &file))
    return bytes;
  uint8_t piece[4096];
  for (int64_t offset = 0;; offset += sizeof piece) {
    uint32_t count = sizeof piece;
    // The count goes in as the room in the buffer and comes back as the bytes read. A 5000-byte
    // file gives 4096, then 904, and the next read ends the loop. A read error ends it as well,
    // without being reported.
    if (!Tessaril::File::ReadAt(file, piece, offset, &count) || count == 0) break;
    bytes.insert(bytes.end(), piece, piece + count);
  }
  (void)Tessaril::File::Close(file);
  return bytes;
}

// Truncating first keeps the tail of a longer old file from surviving behind the new bytes. The
// file is closed even when the write failed, and either failure gives false.
bool Spit(const std::string& path, const std::vector<uint8_t>& bytes) {
  Tessaril::File::FileHandle* file = nullptr;
  if (!Tessaril::File::Open(path.c_str(),
                            Tessaril::File::kOpenRead | Tessaril::File::kOpenWrite | Tessaril::File::kOpenTruncate,
                            &file))
    return false;
  const bool ok = bytes.empty() || Tessaril::File::WriteCount(file, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return Tessaril::File::Close(file) && ok;
}

// File i holds 100 * i copies of one letter: for a count of 3 that is an empty file, 100 times 'b'
// and 200 times 'c'. Keep the count at 10 or below if numeric order matters, since "file10" sorts
// before "file2".
Contents SomeFiles(int count) {
  Contents files;
  for (int i = 0; i < count; ++i)
    files["data\\file" + std::to_string(i) + ".txt"] = std::string(i == 0 ? 0 : 100 * i, char('a' + i));
  return files;
}

TEST_F(WriteBack, RoundTripsThroughTheOpeningCode) {
  struct Case {
    const char* what;
    // False passes a null pointer to Create and so tests the built-in defaults; the three fields
    // after it are then unused by the library.
    bool params;
    uint8_t forceVersion3;
    int32_t chunkSize;
    uint8_t compressed;
    int files;
  };
  const Case cases[] = {
      {"v1 defaults, empty", false, 0, 0, 0, 0},  {"v1 plain", true, 0, 0, 0, 4},
      {"v1 compressed", true, 0, 0, 1, 4},         {"v3 forced, empty", true, 1, 0, 0, 0},
      {"v3 forced compressed", true, 1, 0, 1, 4},  {"v3 chunk MD5s", true, 0, 0x4000, 0, 3},
      {"v3 chunk MD5s compressed", true, 0, 0x4000, 1, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one path. Each creation replaces the archive that the case before it left
    // there.
    const std::string path = Path("round.kvx");
    ZFileCreateArchiveParams params;
    params.forceVersion3 = c.forceVersion3;
    params.md5ChunkSize = c.chunkSize;
    params.compressedTables = c.compressed;
    HZArchive handle;
    ASSERT_TRUE(Create(path, c.params ? &params : nullptr, &handle));
    // The backup exists from creation on, before any file is placed, so an archive that was never
    // closed properly can be recognised.
    EXPECT_TRUE(Tessaril::File::IsFile(Backup(path).c_str()));
    const Contents files = SomeFiles(c.files);
    for (const auto& file : files) ASSERT_TRUE(Place(handle, file.first, file.second));
    ASSERT_TRUE(ZFileCloseArchive(handle));
    EXPECT_FALSE(Tessaril::File::IsFile(Backup(path).c_str())) << "backup left after a write-back";

    EXPECT_TRUE(ReadBack(path, files));
    HZArchive reopened;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &reopened));
    {
      ZFileArchiveLock ref(reopened);
      ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
      ASSERT_TRUE(InitializeTables(archive));
      // A chunk size is enough to get version 3, even without forcing it.
      const bool version3 = c.forceVersion3 || c.chunkSize > 0;
      EXPECT_EQ(archive->header.version, version3 ? 3 : 1);
      EXPECT_EQ(archive->sectorSize, c.params ? 0x4000u : 4096u);
      EXPECT_EQ(archive->header.md5ChunkSize, static_cast<uint32_t>(c.chunkSize));
      EXPECT_EQ(archive->compressedTables != 0, c.compressed != 0);
      // Files plus "(listfile)" plus "(attributes)" (the CRC32s are set; an
      // empty archive's only file, its empty list, has none).
      EXPECT_EQ(archive->blocks.size(), files.size() + (files.empty() ? 1 : 2));
      ZFileBlockRecord record;
      for (const auto& file : files) {
        ASSERT_TRUE(ZFileFindBlockRecord(archive, file.first.c_str(), &record));
        // With chunk MD5s the CRC32 and list file checks are left out; the file bytes themselves
        // were already compared by ReadBack above.
        if (c.chunkSize == 0) {
          EXPECT_EQ(record.crc32, Tessaril::Hash::CRC32(file.second.size(), file.second.data(), 0));
        }
      }
      if (c.chunkSize == 0) {
        std::vector<uint8_t> text;
        bool absent = false;
        ASSERT_TRUE(ZFileLoadStoredSpecialFile(archive, ZFILE_LISTFILE_NAME, &text, &absent));
        std::string expected;
        // Each name ends with CR LF, the last one included. The special files do not list
        // themselves.
        for (const auto& file : files) expected += file.first + "\r\n";
        EXPECT_EQ(std::string(text.begin(), text.end()), expected);
      }
    }
    ASSERT_TRUE(ZFileCloseArchive(reopened));
    // Version 3 with files also carries HET and BET, which find every file.
    if ((c.forceVersion3 || c.chunkSize > 0) && !files.empty()) {
      EXPECT_TRUE(ReadBack(path, files, ZFILE_OPEN_EXTENDED_TABLES));
    }
  }
}

TEST_F(WriteBack, TablesFollowTheDataAndTheAttributeFileHoldsWhatTheFilesCarry) {
  const std::string path = Path("layout.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, nullptr, &handle));
  // CRC32s and times, no MD5s: attribute flags 3.
  ASSERT_TRUE(Place(handle, "a.txt", "alpha", 0x01D0000000000001ull));
  ASSERT_TRUE(Place(handle, "b.txt", "bravo bravo", 0x01D0000000000002ull));
  ASSERT_TRUE(ZFileCloseArchive(handle));

  HZArchive reopened;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &reopened));
  {
    ZFileArchiveLock ref(reopened);
    ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
    ASSERT_TRUE(InitializeTables(archive));
    const ZFileArchiveHeader& h = archive->header;
    // This runs over the list file and attribute file as well as the two placed files, and takes
    // the highest end rather than the last record, so it does not depend on record order.
    uint64_t dataEnd = 0;
    for (const ZFileBlockRecord& record : archive->blocks)
      dataEnd = std::max<uint64_t>(dataEnd, record.position + record.storedSize);
    // The hash table starts exactly where the data ends, the block table follows it without a gap,
    // and the archive ends with the block table. Entries of both tables take 16 bytes here, so 4
    // blocks take 64.
    EXPECT_EQ(h.HashTablePosition(), dataEnd);
    EXPECT_EQ(h.BlockTablePosition(), h.HashTablePosition() + uint64_t{h.hashTableCount} * 16);
    // Zero means that there is no high-block table: all positions here fit in 32 bits.
    EXPECT_EQ(h.highBlockTablePos, 0u);
    EXPECT_EQ(h.archiveSize64, h.BlockTablePosition() + uint64_t{h.blockTableCount} * 16);
    EXPECT_EQ(h.hashTableCount, ZFileComputeHashTableSize(h.blockTableCount));
    EXPECT_EQ(archive->attributeFlags, ZFILE_ATTRIBUTE_CRC32 | ZFILE_ATTRIBUTE_FILETIME);
    ZFileBlockRecord attributes, b;
    ASSERT_TRUE(ZFileFindBlockRecord(archive, ZFILE_ATTRIBUTES_NAME, &attributes));
    const uint64_t n = archive->blocks.size() - 1;  // the blocks before the attribute file
    // There are 8 bytes of header and then, for each block including the attribute file itself, a
    // 4-byte CRC32 and an 8-byte time. With a.txt, b.txt and the list file before it, n is 3 and
    // the size is 8 + 12 * 4 = 56.
    EXPECT_EQ(attributes.fileSize, 8 + 12 * (n + 1));
    ASSERT_TRUE(ZFileFindBlockRecord(archive, "b.txt", &b));
    EXPECT_EQ(b.fileTime, 0x01D0000000000002ull);
  }
  ASSERT_TRUE(ZFileCloseArchive(reopened));
}

TEST_F(WriteBack, UserDataPutsTheHeaderOnA512ByteBoundary) {
  const std::string path = Path("user.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, nullptr, &handle, 100));
  ASSERT_TRUE(Place(handle, "inside.txt", "behind the user data"));
  ASSERT_TRUE(ZFileCloseArchive(handle));
  const std::vector<uint8_t> bytes = Slurp(path);
  // This makes the access to bytes[512] below valid and leaves room for the start of the archive
  // header there.
  ASSERT_GT(bytes.size(), 516u);
  ZFileUserDataHeader user;
  ASSERT_TRUE(ZFileReadUserDataHeader(bytes.data(), bytes.size(), &user));
  EXPECT_EQ(user.userDataSize, 100u);
  // The user data header and its 100 bytes end well before 512, and the archive header moves up to
  // that boundary.
  EXPECT_EQ(user.headerOffset, 512u);
  EXPECT_EQ(bytes[512], 'K');
  EXPECT_TRUE(ReadBack(path, {{"inside.txt", "behind the user data"}}));

  // Chunk MD5s below 512 bytes cannot go with user data; nor can odd sector sizes.
  ZFileCreateArchiveParams params;
  params.md5ChunkSize = 256;
  EXPECT_FALSE(Create(Path("refused.kvx"), &params, &handle, 100));
  // The chunk size is reset so that the sector size alone can cause the second refusal; that call
  // passes no user data either. 3000 is not a power of two.
  params.md5ChunkSize = 0;
  params.sectorSize = 3000;
  EXPECT_FALSE(Create(Path("refused.kvx"), &params, &handle));
}

TEST_F(WriteBack, PositionsAbove4GiBNeedTheHighBlockTable) {
  // Version 1 goes first because the version 0 pass ends with a failed close, which leaves its
  // backup behind at the same path.
  for (uint16_t version : {uint16_t{1}, uint16_t{0}}) {
    SCOPED_TRACE(version);
    const std::string path = Path("high.kvx");
    HZArchive handle;
    ASSERT_TRUE(Create(path, nullptr, &handle));
    {
      ZFileArchiveLock ref(handle);
      ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
      // The version is set in the open archive's header, and the write-back at close goes by it.
      archive->header.version = version;
      // A record far out: only the tables are written, not its bytes.
      ZFileBlockRecord distant{};
      // The position is 21474836492. Its low 32 bits are 12 and its high part is 5, so a lost high
      // part would come back as the plausible but wrong position 12.
      distant.position = (uint64_t{5} << 32) + 12;
      distant.storedSize = distant.fileSize = 10;
      distant.flags = ZFILE_FLAG_EXISTS;
      const int32_t slot = ZFileFindFreeHashEntry("far.bin", archive->hashTable.data(),
                                                  static_cast<uint32_t>(archive->hashTable.size()));
      // The block index is 0 because a newly created archive has no records yet; the push_back
      // below fills that place.
      archive->hashTable[slot] = ZFileHashEntry{ZFileHashName("far.bin", ZFILE_HASH_NAME_A),
                                                ZFileHashName("far.bin", ZFILE_HASH_NAME_B), 0, 0, 0, 0};
      archive->blocks.push_back(distant);
      archive->AddKnownName("far.bin");
    }
    if (version == 0) {
      // The failed close still ends this handle's use: it is not closed again, and the backup is
      // left in place.
      EXPECT_FALSE(ZFileCloseArchive(handle)) << "version 0 cannot hold the position";
      EXPECT_TRUE(Tessaril::File::IsFile(Backup(path).c_str()));
      continue;
    }
    ASSERT_TRUE(ZFileCloseArchive(handle));
    HZArchive reopened;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &reopened));
    {
      ZFileArchiveLock ref(reopened);
      ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
      ASSERT_TRUE(InitializeTables(archive));
      EXPECT_NE(archive->header.highBlockTablePos, 0u);
      // The high-block table is the last part of the archive and adds 2 bytes per block, holding
      // the upper 16 bits of each position.
      EXPECT_EQ(archive->header.archiveSize64,
                archive->header.highBlockTablePos + 2 * uint64_t{archive->header.blockTableCount});
      ZFileBlockRecord distant;
      ASSERT_TRUE(ZFileFindBlockRecord(archive, "far.bin", &distant));
      EXPECT_EQ(distant.position, (uint64_t{5} << 32) + 12);
    }
    ASSERT_TRUE(ZFileCloseArchive(reopened));
  }
}

TEST_F(WriteBack, ASecondCloseIsStaleAndWritesNothing) {
  const std::string path = Path("twice.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, nullptr, &handle));
  ASSERT_TRUE(Place(handle, "one.txt", "1"));
  ASSERT_TRUE(ZFileCloseArchive(handle));
  // The bytes are taken between the two closes, so a second write-back would show even if it
  // produced a valid archive.
  const std::vector<uint8_t> written = Slurp(path);
  EXPECT_FALSE(ZFileCloseArchive(handle));
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
  EXPECT_EQ(Slurp(path), written);
}

// An archive of three files written by the library, and its bytes.
class ExistingArchive : public WriteBack {
 protected:
  void SetUp() override {
    WriteBack::SetUp();
    // A skip in the base class only returns from its own SetUp, so it has to be checked here
    // before anything is created in the folder.
    if (IsSkipped()) return;
    Make(nullptr);
  }

  // This may be called again in a test to replace the archive with one of another kind. It sets
  // the path, contents and bytes together, so that they keep describing the same archive.
  void Make(const ZFileCreateArchiveParams* params) {
    path_ = Path("existing.kvx");
    original_ = {{"keep\\a.txt", "first file"}, {"keep\\b.txt", std::string(3000, 'b')}, {"keep\\c.txt", "c"}};
    HZArchive handle;
    ASSERT_TRUE(Create(path_, params, &handle));
    for (const auto& file : original_) ASSERT_TRUE(Place(handle, file.first, file.second));
    ASSERT_TRUE(ZFileCloseArchive(handle));
    // The snapshot is taken after the close, so it includes the tables and special files and can
    // be put back with Spit as a complete archive.
    bytes_ = Slurp(path_);
    ASSERT_FALSE(bytes_.empty());
  }

  // Opens the archive for writing and adds a file (the first change clears
  // the header magic on disk).
  bool OpenAndChange(HZArchive* handle) {
    // When the open succeeds but the file cannot be placed, this returns false with the handle
    // still open. Callers treat that as a failed test.
    return ZFileOpenArchive(path_.c_str(), 0, ZFILE_OPEN_WRITABLE, handle) &&
           Place(*handle, "new\\added.txt", std::string(5000, 'n'));
  }

  std::string path_;
  Contents original_;
  std::vector<uint8_t> bytes_;
};

TEST_F(ExistingArchive, ChangesAreWrittenBackAndTheSpecialFilesRewritten) {
  HZArchive handle;
  ASSERT_TRUE(OpenAndChange(&handle));
  EXPECT_TRUE(Tessaril::File::IsFile(Backup(path_).c_str()));
  const std::vector<uint8_t> during = Slurp(path_);  // the archive may still be open for writing
  ASSERT_FALSE(during.empty());
  EXPECT_NE(during[0], 'K') << "the first change clears the header magic";
  ASSERT_TRUE(ZFileCloseArchive(handle));
  EXPECT_FALSE(Tessaril::File::IsFile(Backup(path_).c_str()));
  Contents expected = original_;
  expected["new\\added.txt"] = std::string(5000, 'n');
  EXPECT_TRUE(ReadBack(path_, expected));

  HZArchive reopened;
  ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, 0, &reopened));
  {
    ZFileArchiveLock ref(reopened);
    ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
    ASSERT_TRUE(InitializeTables(archive));
    // One list file and one attribute file: the old ones ended the data, so
    // their space went back to the append position and their records away.
    EXPECT_EQ(archive->blocks.size(), expected.size() + 2);
    std::vector<uint8_t> text;
    bool absent = false;
    ASSERT_TRUE(ZFileLoadStoredSpecialFile(archive, ZFILE_LISTFILE_NAME, &text, &absent));
    EXPECT_EQ(std::string(text.begin(), text.end()), "keep\\a.txt\r\nkeep\\b.txt\r\nkeep\\c.txt\r\nnew\\added.txt\r\n");
  }
  ASSERT_TRUE(ZFileCloseArchive(reopened));
}

TEST_F(ExistingArchive, DiscardKeepsTheBackupAndTheNextOpenRestoresIt) {
  HZArchive handle;
  ASSERT_TRUE(OpenAndChange(&handle));
  // Unlike a close, this gives up the handle without a write-back. The file on disk is left with
  // its magic cleared, and the backup is what makes it recoverable.
  EXPECT_TRUE(ZFileDiscardArchive(handle));
  EXPECT_TRUE(Tessaril::File::IsFile(Backup(path_).c_str()));
  // Only a writable open can restore it.
  EXPECT_TRUE(ReadBack(path_, original_, ZFILE_OPEN_WRITABLE));
  EXPECT_FALSE(Tessaril::File::IsFile(Backup(path_).c_str())) << "the restore used the backup up";
  // The match is byte for byte, so the writable open and close in ReadBack restored the archive
  // and added nothing of their own.
  EXPECT_EQ(Slurp(path_), bytes_);
}

TEST_F(ExistingArchive, PreparingFailsWhenTheTablesCannotBeLoaded) {
  // Damage the hash table: its entries then name blocks that are not there.
  std::vector<uint8_t> damaged = bytes_;
  ZFileArchiveHeader header;
  ASSERT_EQ(ZFileReadArchiveHeader(damaged.data(), damaged.size(), damaged.size(), &header), ZFileHeaderStatus::Ok);
  // XOR with a nonzero value changes every byte in the range. The range ends at the block table
  // because the hash table lies directly before it in this archive; the header stays intact.
  for (uint64_t i = header.HashTablePosition(); i < header.BlockTablePosition(); ++i) damaged[i] ^= 0x5A;
  ASSERT_TRUE(Spit(path_, damaged));

  HZArchive handle;
  // Opening still succeeds because the damage lies outside the header. It comes to light when
  // PrepareForWrite needs the tables.
  ASSERT_TRUE(ZFileOpenArchive(path_.c_str(), 0, ZFILE_OPEN_WRITABLE, &handle));
  {
    ZFileArchiveLock ref(handle);
    EXPECT_FALSE(ZFileArchiveObjectOf(ref.Get())->PrepareForWrite());
    // No close callback means that no write-back is attached, so the close below succeeds and
    // leaves the damaged file alone.
    EXPECT_TRUE(ZFileArchiveObjectOf(ref.Get())->closeCallback == nullptr);
  }
  EXPECT_TRUE(ZFileCloseArchive(handle));
  EXPECT_EQ(Slurp(path_), damaged) << "nothing may be written to an archive whose tables are unknown";
  EXPECT_FALSE(Tessaril::File::IsFile(Backup(path_).c_str()));
}

TEST_F(ExistingArchive, AFailedWriteBackLeavesTheArchiveAsItWas) {
  TestSupport::FaultLayer fault;
  fault.PushOnDefault();
  using Tessaril::File::SlotBit;
  // Reads are not in the mask: the faults hit only operations that change the file, its length or
  // its name, or that flush it.
  const uint32_t mask = SlotBit(Tessaril::File::kSlotWrite) | SlotBit(Tessaril::File::kSlotWriteAt) |
                        SlotBit(Tessaril::File::kSlotFlush) | SlotBit(Tessaril::File::kSlotMove) |
                        SlotBit(Tessaril::File::kSlotSetEndOfFile);
  // Version 1, and version 3 with compressed tables, HET and BET. (The list
  // file of an archive with chunk MD5s needs the read path to be loaded.)
  ZFileCreateArchiveParams version3;
  version3.forceVersion3 = 1;
  version3.compressedTables = 1;
  const ZFileCreateArchiveParams* const kinds[] = {nullptr, &version3};
  for (const ZFileCreateArchiveParams* params : kinds) {
    SCOPED_TRACE(params ? "version 3" : "version 1");
    // SetUp has already made the version 1 archive, so only the second kind has to be built.
    if (params) Make(params);
    Contents changed = original_;
    changed["new\\added.txt"] = std::string(5000, 'n');
    // These two carry results from the first lambda to the second, which checks them after each
    // run.
    bool ready = false;
    bool closed = false;
    const uint32_t failures = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          closed = false;
          HZArchive handle;
          // Each run starts from the same original bytes. The restoring, opening and adding happen
          // before the fault is armed, so n counts operations of the close alone.
          ready = Spit(path_, bytes_) && OpenAndChange(&handle);
          if (!ready) return false;
          TestSupport::FaultPlan plan;
          plan.slotMask = mask;
          plan.failAt = n;
          plan.persistent = true;  // the failed write-back's later writes fail too
          fault.Arm(plan);
          closed = ZFileCloseArchive(handle);
          // The fault must be off before the checks, since restoring the archive from its backup
          // needs working writes.
          fault.Disarm();
          // When n is past the last matching operation nothing fails, and the close runs to its
          // end. That run checks the changed contents instead of the original ones.
          return fault.Failures() > 0;
        },
        [&](const TestSupport::FaultRun& run) {
          // A run that could not be set up also returns false above and would look like one
          // without a fault; this tells the two apart.
          ASSERT_TRUE(ready) << "the archive could not be written and changed";
          if (!run.fired) {
            EXPECT_TRUE(closed);
            EXPECT_TRUE(ReadBack(path_, changed));
            return;
          }
          EXPECT_FALSE(closed);
          EXPECT_TRUE(Tessaril::File::IsFile(Backup(path_).c_str())) << "a failed write-back must keep its backup";
          EXPECT_TRUE(ReadBack(path_, original_, ZFILE_OPEN_WRITABLE)) << "the original must open after a failed write-back";
          // A backup left here would also spoil the next run, as its writable open would restore
          // it over the bytes just put back.
          EXPECT_FALSE(Tessaril::File::IsFile(Backup(path_).c_str()));
        },
        200);
    // Each table and special file, the header and the flush.
    EXPECT_GE(failures, params ? 8u : 6u);
  }
  EXPECT_TRUE(fault.PopFromDefault());
}

}  // namespace
