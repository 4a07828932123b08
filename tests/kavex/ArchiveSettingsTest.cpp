// Settings and queries: the base path's separator rules and its limit, the
// per-archive settings of new files, names, storage calls, the fast-copy
// test, the name-digest lookup, and error 6 for handles that do not resolve.
#include <cstring>
#include <string>
#include <vector>

#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ArchiveBuilder.h"
#include "GTest.h"
#include "ZFileArchiveObject.h"

namespace {

using ArchiveBuilder::Build;
using ArchiveBuilder::MemoryArchive;
using ArchiveBuilder::Recipe;

// A one-file archive image recipe: five bytes of plain text, so the tests that build from it
// depend only on the version and the sector size, or on what they change in the recipe afterwards.
Recipe Small(uint16_t version, uint32_t sectorSize = 4096) {
  Recipe recipe;
  recipe.version = version;
  recipe.sectorSize = sectorSize;
  recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", "hello"));
  return recipe;
}

// The base path belongs to the whole process, so each test saves it first and puts it back. The
// restore copies the bytes in under the lock instead of calling ZFileSetBasePath, which would
// rewrite the path: an empty one would turn into the working folder.
class BasePathTest : public ::testing::Test {
 protected:
  void SetUp() override { ZFileGetBasePath(saved_, sizeof saved_); }
  void TearDown() override {
    ZFileGlobals* globals = ZFileGlobals::Get();
    Tessaril::Lock::ScopedMutex lock(&globals->basePathLock);
    std::memcpy(globals->basePath, saved_, sizeof saved_);
  }
  // As large as the buffer ZFileGetBasePath fills here; TearDown copies the whole array, not just
  // up to the terminator.
  char saved_[kZFilePathSize];
};

TEST_F(BasePathTest, SeparatorsFollowThePathsOwnKind) {
  struct Case {
    const char* given;
    const char* stored;
  };
  // In these cases the first separator decides: "C:\Data/" starts with a backslash, so its
  // trailing slash becomes one, and "a/b\" ends as "a/b/". A path with no separator gets a
  // backslash.
  const Case cases[] = {
      {"C:/Data", "C:/Data/"},     {"C:\\Data/", "C:\\Data\\"}, {"C:\\Data", "C:\\Data\\"},
      {"/srv/data/", "/srv/data/"}, {"Data", "Data\\"},          {"a/b\\", "a/b/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    ASSERT_TRUE(ZFileSetBasePath(c.given));
    char stored[kZFilePathSize];
    ZFileGetBasePath(stored, sizeof stored);
    EXPECT_STREQ(stored, c.stored);
  }
  // 259 characters fail with 161 and keep the old path; 258 fit with their separator.
  ASSERT_TRUE(ZFileSetBasePath("C:/Keep"));
  // Cleared so that the code read below can only come from the call that fails.
  ZFileSetLastError(0);
  EXPECT_FALSE(ZFileSetBasePath(std::string(259, 'x').c_str()));
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_BAD_PATHNAME);
  char stored[kZFilePathSize];
  ZFileGetBasePath(stored, sizeof stored);
  EXPECT_STREQ(stored, "C:/Keep/");
  EXPECT_TRUE(ZFileSetBasePath(std::string(258, 'x').c_str()));
  ZFileGetBasePath(stored, sizeof stored);
  // 258 characters plus the separator that was added.
  EXPECT_EQ(std::strlen(stored), 259u);
  // Empty: the working folder.
  EXPECT_TRUE(ZFileSetBasePath(""));
  char working[Tessaril::File::kPathBufferSize];
  ASSERT_TRUE(Tessaril::File::GetWorkingDirectory(working, sizeof working));
  ZFileGetBasePath(stored, sizeof stored);
  EXPECT_STREQ(stored, working);
}

TEST(ArchiveSettings, PerArchiveSettingsAndQueries) {
  MemoryArchive archive(Build(Small(3)), 0, "Data\\Game.kvx");
  ASSERT_TRUE(archive.opened);
  uint32_t flags = 0;
  ASSERT_TRUE(ZFileGetChecksumFlags(&flags, archive.handle));
  EXPECT_EQ(flags, ZFILE_CHECKSUM_DEFAULT);
  {
    // The guard has to keep its own copy of the flags: the same variable is overwritten with the
    // CRC32 value before the scope ends, yet the default must come back.
    ZFileChecksumFlagsGuard guard(archive.handle, flags);
    EXPECT_TRUE(ZFileSetChecksumFlags(archive.handle, ZFILE_CHECKSUM_CRC32));
    ASSERT_TRUE(ZFileGetChecksumFlags(&flags, archive.handle));
    EXPECT_EQ(flags, ZFILE_CHECKSUM_CRC32);
  }
  ASSERT_TRUE(ZFileGetChecksumFlags(&flags, archive.handle));
  EXPECT_EQ(flags, ZFILE_CHECKSUM_DEFAULT);  // the guard put them back

  const uint16_t codes[] = {0x12, 0x02};
  EXPECT_TRUE(ZFileSetArchiveCompressionTypes(archive.handle, 2, codes));
  // A count of zero is refused and must leave the list alone: the two codes read below are those
  // of the call before.
  EXPECT_FALSE(ZFileSetArchiveCompressionTypes(archive.handle, 0, codes));
  {
    // Held in a block of its own, so the lock is let go before the handle is used again.
    ZFileArchiveLock ref(archive.handle);
    EXPECT_EQ(ZFileArchiveObjectOf(ref.Get())->compressionTypes, (std::vector<uint16_t>{0x12, 0x02}));
  }

  char name[kZFilePathSize];
  // Room for four characters and the terminator: the name is cut to "Data" and the call still
  // succeeds.
  ASSERT_TRUE(ZFileGetArchiveName(archive.handle, name, 5));
  EXPECT_STREQ(name, "Data");
  ASSERT_TRUE(ZFileGetArchiveFullName(name, archive.handle));
  EXPECT_STREQ(name, "Data\\Game.kvx");
  // Names match without regard to case; a miss gives a null handle.
  EXPECT_EQ(ZFileFindArchiveByName("data\\game.KVX"), archive.handle);
  EXPECT_TRUE(ZFileFindArchiveByName("Data\\Other.kvx").IsNull());

  HZFile* storage = nullptr;
  // The caller gets a file handle of its own to release. Its size is that of the whole archive
  // image, not of one stored file.
  ASSERT_TRUE(ZFileGetArchiveIOUnit(archive.handle, &storage));
  EXPECT_EQ(HZFile::GetSize(storage), static_cast<int64_t>(archive.bytes.size()));
  EXPECT_TRUE(HZFile::Release(storage));
  EXPECT_TRUE(ZFileFlushArchiveStorage(archive.handle));
}

TEST(ArchiveSettings, BadHandlesFailWithError6) {
  const HZArchive stale = HZArchive::FromValue(0x0000123456789A01ull);
  uint32_t flags;
  int priority;
  bool has;
  char buffer[kZFilePathSize];
  HZFile* file;
  const uint16_t code = 2;
  struct Case {
    const char* what;
    bool result;
  };
  ZFileSetLastError(0);
  // The calls run here, in order, while the array is filled; the loop only looks at the results.
  // The error code checked after it is therefore the one left by the last call that set it.
  const Case cases[] = {
      {"SetChecksumFlags", ZFileSetChecksumFlags(stale, 1)},
      {"GetChecksumFlags", ZFileGetChecksumFlags(&flags, stale)},
      {"SetArchiveCompressionTypes", ZFileSetArchiveCompressionTypes(stale, 1, &code)},
      {"GetArchiveName", ZFileGetArchiveName(stale, buffer, sizeof buffer)},
      {"GetArchiveFullName", ZFileGetArchiveFullName(buffer, stale)},
      {"GetArchivePriority", ZFileGetArchivePriority(stale, &priority)},
      {"ArchiveHasStorage", ZFileArchiveHasStorage(&has, stale)},
      {"GetArchiveIOUnit", ZFileGetArchiveIOUnit(stale, &file)},
      {"ReopenArchiveStorage", ZFileReopenArchiveStorage(stale)},
      {"FlushArchiveStorage", ZFileFlushArchiveStorage(stale)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(c.result);
  }
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
  // This query has no bool to fail with: a bad handle gives 0, as does an archive without chunk
  // digests.
  EXPECT_EQ(ZFileGetArchiveMD5ChunkSize(stale), 0);
}

TEST(ArchiveSettings, ChunkSizeOfOpenedArchivesComesFromTheHeader) {
  Recipe v3 = Small(3);
  v3.md5ChunkSize = 0x4000;
  MemoryArchive withChunks(Build(v3), 0);
  MemoryArchive without(Build(Small(1)), 0);
  EXPECT_EQ(ZFileGetArchiveMD5ChunkSize(withChunks.handle), 0x4000);
  EXPECT_EQ(ZFileGetArchiveMD5ChunkSize(without.handle), 0);
}

// A stored file of an archive as the fast copy sees it: a unit whose owner
// is the archive (the test keeps the archive open, so no reference is held)
// with the block flags given.
struct FakeFile {
  HZFile* file = nullptr;
  KvxMemoryBuffer buffer = {0, nullptr};
  // The temporary reference ends with its statement and leaves a bare pointer, so the owner must
  // outlive this object. If the unit cannot be opened, file stays null, which the test checks
  // before use.
  FakeFile(HZArchive owner, uint32_t flags) {
    if (!ZFileOpenMemoryIOUnit(&buffer, &file)) return;
    file->unit->entry.flags = flags;
    file->unit->archive = ZFileArchiveRef(owner).Get();
  }
  ~FakeFile() {
    // Cleared before the release, so that releasing the unit cannot act on an archive it holds no
    // reference to.
    if (file) file->unit->archive = nullptr;
    (void)HZFile::Release(file);
  }
};

TEST(ArchiveSettings, FastCopyNeedsMatchingSectorsAndPlainStoredData) {
  MemoryArchive sectors4k(Build(Small(1)), 0, "a.kvx");
  MemoryArchive sectors16k(Build(Small(1, 0x4000)), 0, "b.kvx");
  MemoryArchive other4k(Build(Small(3)), 0, "c.kvx");
  ASSERT_TRUE(sectors4k.opened && sectors16k.opened && other4k.opened);
  struct Case {
    const char* what;
    uint32_t storedFlags;
    HZArchive target;
    uint32_t fileFlags;
    uint64_t start;
    bool fast;
  };
  // The source is always in the version 1 archive with 4096-byte sectors. The first row shows that
  // compressed data and a version 3 target do not prevent the fast copy; each later row brings in
  // one obstacle.
  const Case cases[] = {
      {"same sector size", ZFILE_FLAG_EXISTS | ZFILE_FLAG_COMPRESS, other4k.handle, 0, 0, true},
      {"sector sizes 4096 and 0x4000", ZFILE_FLAG_EXISTS, sectors16k.handle, 0, 0, false},
      {"patch file", ZFILE_FLAG_EXISTS, other4k.handle, ZFILE_FLAG_PATCH, 0, false},
      {"not from the start", ZFILE_FLAG_EXISTS, other4k.handle, 0, 512, false},
      {"enciphered source", ZFILE_FLAG_EXISTS | ZFILE_FLAG_FIX_KEY, other4k.handle, 0, 0, false},
      {"no target", ZFILE_FLAG_EXISTS, HZArchive(), 0, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeFile source(sectors4k.handle, c.storedFlags);
    ASSERT_TRUE(source.file);
    EXPECT_EQ(ZFileCanCopyFileFast(source.file, c.target, c.fileFlags, c.start), c.fast);
  }
}

TEST(ArchiveSettings, NameDigestsAreFoundByTheirLowerCaseKey) {
  uint8_t md5[16];
  EXPECT_FALSE(ZFileLookupNameDigest("anything", md5));  // nothing fills the process table

  ZFileNameDigestTable table;
  table.entries.assign(8, ZFileNameDigestEntry{0, {}});
  // Builds the key as the lookup must: 2 and 1 seed the two hash halves, the secondary one goes
  // into the upper 32 bits, and the low six bits are all set.
  auto keyOf = [](const char* lower) {
    uint32_t primary = 2, secondary = 1;
    Tessaril::Hash::HashLittle2(lower, std::strlen(lower), &primary, &secondary);
    return (uint64_t{secondary} << 32 | primary) | 0x3F;
  };
  const uint64_t key = keyOf("data\\readme.txt");
  // Put it one past its home slot, behind a stranger, so the probe must walk.
  const size_t home = key & 7;
  // With the low bits set, key & 7 is 7 for every name, so the stranger sits in its own home slot
  // too. The wanted entry lands in (7 + 1) & 7 = 0, and the probe must also wrap round the table's
  // end.
  table.entries[home].key = keyOf("other");
  table.entries[(home + 1) & 7].key = key;
  table.entries[(home + 1) & 7].md5[0] = 0xAB;
  // Kept by hand, since the entries are written straight into the slots.
  table.count = 2;
  ASSERT_TRUE(ZFileLookupNameDigestIn(table, "DATA\\ReadMe.TXT", md5));
  EXPECT_EQ(md5[0], 0xAB);
  EXPECT_FALSE(ZFileLookupNameDigestIn(table, "data\\missing.txt", md5));
  // A full table without the key ends after one round.
  for (ZFileNameDigestEntry& e : table.entries) e.key = 0x77;
  EXPECT_FALSE(ZFileLookupNameDigestIn(table, "data\\readme.txt", md5));
}

}  // namespace
