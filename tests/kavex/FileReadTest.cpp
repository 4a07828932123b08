// Finding and reading files: the search order over archives of different
// priorities (delete markers, searching after an archive, stale handles),
// sequential reads, end-of-file reads, the file pointer, the whole-file load
// when the size cannot be had or does not fit, the retry schedule of failed
// reads and a lookup meeting an archive held by its writer. The archives
// come from the writer, but for sectored special files and an entry no
// writer makes.
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// windows.h first: Tessaril/File.h takes back the names its macros take.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "TestThread.h"
#include "BlockedThread.h"
#include "GTest.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ArchiveBuilder.h"
#include "ArchiveFixture.h"
#include "FaultLayer.h"
#include "SectorFixture.h"

namespace {

using ArchiveBuilder::PlainFile;
using ArchiveBuilder::Recipe;

// Files whose size query the test layer fails, or reports as 5 GiB.
constexpr const char kNoSizeName[] = "nosize.bin";
constexpr const char kHugeName[] = "huge.bin";

// The base-offset layer is on every archive file's stack: its GetSize is
// wrapped so that two names misreport their size.
const KvxstackLayerTable* g_baseOffset = nullptr;

// Runs for every size query that reaches the layer. Returning false fails the query, writing
// `op->offset` answers it, and every other name gets its answer from the layer below. Names are
// compared exactly, so only units named just like the two constants are affected.
bool SizeOfNamed(const KvxstackLayer* layer, KvxstackOp* op) {
  // A unit may carry no name; the empty string keeps strcmp from being given a null pointer.
  const char* name = op->unit->name ? op->unit->name : "";
  if (std::strcmp(name, kNoSizeName) == 0) return false;
  if (std::strcmp(name, kHugeName) == 0) {
    // 5 << 30 is 5,368,709,120, more than the 4,294,967,295 a uint32_t can hold. The int64_t
    // operand matters: shifting a plain int this far would overflow.
    op->offset = int64_t{5} << 30;
    return true;
  }
  return KvxstackPassDown(layer, op);
}

// googletest calls SetUp once before the tests run, so each archive in this program is opened with
// the wrapped table in place.
class SizeLayerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    g_baseOffset = System_Kavex::IOStackManager::GetLayerTable(kKvxstackLayerBaseOffset);
    ASSERT_NE(g_baseOffset, nullptr);
    // The whole table is copied first and one entry replaced after, so the layer's other
    // operations keep their own functions.
    table_ = *g_baseOffset;
    table_.operations[kKvxstackGetSize] = SizeOfNamed;
    System_Kavex::IOStackManager::SetLayerTable(kKvxstackLayerBaseOffset, &table_);
  }

 private:
  // A member and not a local of SetUp, because SetLayerTable is given its address; it lives as
  // long as the environment, which googletest owns.
  KvxstackLayerTable table_;
};

::testing::Environment* const g_environment = ::testing::AddGlobalTestEnvironment(new SizeLayerEnvironment);

// An archive over a memory copy of a written or fixture image, closed with
// its scope.
struct Archive {
  // `buffer.bytes` points into this vector, so it must not be resized or reassigned while the
  // archive is open.
  std::vector<uint8_t> bytes;
  KvxMemoryBuffer buffer = {0, nullptr};
  HZArchive handle;

  Archive(const Recipe& recipe, uint32_t priority, const char* name) : bytes(ArchiveBuilder::Build(recipe)) {
    Open(priority, name);
  }
  // The same for an image laid out by ArchiveFixture, which lets a test set stored bytes, sizes,
  // flags and digests itself.
  Archive(const ArchiveFixture::Recipe& recipe, uint32_t priority, const char* name)
      : bytes(ArchiveFixture::Build(recipe).bytes) {
    Open(priority, name);
  }
  // Wraps the image in a memory stream and opens the archive from that. A failure at either step
  // leaves `handle` null, which is what the tests check with IsNull. The local reference to the
  // stream is given up in both cases; the opened archive goes on working without it.
  void Open(uint32_t priority, const char* name) {
    buffer.size = static_cast<uint32_t>(bytes.size());
    buffer.bytes = bytes.data();
    HZFile* storage = nullptr;
    if (!ZFileOpenMemoryIOUnit(&buffer, &storage)) return;
    // A failed open resets the handle, so the destructor does not try to close something that was
    // never opened.
    if (!ZFileOpenArchiveFromIOUnit(storage, name, priority, 0, &handle)) handle = HZArchive();
    (void)HZFile::Release(storage);
  }
  ~Archive() {
    if (!handle.IsNull()) (void)ZFileCloseArchive(handle);
  }
  // A copy would close the same handle a second time, and its `buffer.bytes` would still point
  // into the first object's vector.
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
};


// Makes lowercase text whose misplaced pieces are noticed. Each step adds 7 letters, and 8 at
// multiples of 13: index 0 gives 'a', 1 gives 'h', 13 gives (91 + 1) % 26 = 14, 'o'. The sequence
// repeats only after 169 bytes, so skipping or repeating a shorter block changes the text.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  return text;
}

// Opens and reads a whole file in pieces of `piece` bytes; "<failed>" when
// the open or a read fails.
std::string ReadAll(HZArchive archive, const char* name, uint32_t piece, uint32_t flags = 0) {
  HZFile* file = nullptr;
  // Any nonzero answer counts as open, so files from archive tables (1) and disk streams (2) both
  // pass.
  if (!ZFileOpenFileExSimple(archive, name, flags, &file)) return "<failed>";
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    uint32_t got = 0;
    if (!ZFileReadFile(file, buffer.data(), piece, &got)) {
      // What was read before the failure is thrown away, so a partial read can't be taken for the
      // content.
      out = "<failed>";
      break;
    }
    // The end of the file is a successful read of zero bytes, not a failed one; the last piece
    // before it may be short.
    if (got == 0) break;
    out.append(buffer.data(), got);
  }
  (void)HZFile::Release(file);
  return out;
}

// Three archives: low (priority 1), middle (2), high (3).
class SearchOrderTest : public ::testing::Test {
 protected:
  // The only archive with c.txt, and the one whose b.txt the middle archive's marker hides.
  static Recipe LowRecipe() {
    Recipe recipe;
    recipe.files = {PlainFile("a.txt", "low a"), PlainFile("b.txt", "low b"), PlainFile("c.txt", "low c")};
    return recipe;
  }
  // Overrides a.txt and holds a marker for b.txt without any content of its own.
  static Recipe MiddleRecipe() {
    Recipe recipe;
    recipe.files = {PlainFile("a.txt", "middle a"), ArchiveBuilder::DeleteMarker("b.txt")};
    return recipe;
  }
  // The upper-case name and the backslash let lookups of "a.txt" and "dir/D.txt" show that case
  // and separator don't matter.
  static Recipe HighRecipe() {
    Recipe recipe;
    recipe.files = {PlainFile("A.TXT", "high a"), PlainFile("dir\\d.txt", "high d")};
    return recipe;
  }

  // googletest builds a new fixture for each test, so the three archives are opened afresh, low
  // first, and closed in reverse order after it.
  Archive low_{LowRecipe(), 1, "low.kvx"};
  Archive middle_{MiddleRecipe(), 2, "middle.kvx"};
  Archive high_{HighRecipe(), 3, "high.kvx"};
};

TEST_F(SearchOrderTest, HigherPriorityAnswersAndMarkersHide) {
  ASSERT_FALSE(low_.handle.IsNull());
  ASSERT_FALSE(middle_.handle.IsNull());
  ASSERT_FALSE(high_.handle.IsNull());
  // A null handle searches all open archives from the highest priority down; any other handle
  // limits the search to that archive, or with ZFILE_LOOKUP_AFTER_ARCHIVE to those below it.
  const HZArchive none;
  // For "after the marker's archive" the search starts below the middle archive, so its marker no
  // longer counts and b.txt is found in the low one. Without the flag the same name is reported as
  // missing, yet `found` names the archive that holds the marker.
  struct Case {
    const char* label;
    HZArchive archive;
    const char* name;
    uint32_t flags;
    int exists;          // ZFileFileExists
    bool marker;         // ZFileIsDeleteMarker
    HZArchive found;     // archive that held the name (or the marker)
    const char* content; // what reading it gives
  } cases[] = {
      {"highest wins", none, "a.txt", 0, 1, false, high_.handle, "high a"},
      {"case and separators", none, "dir/D.txt", 0, 1, false, high_.handle, "high d"},
      {"marker hides lower", none, "b.txt", 0, 0, true, middle_.handle, "<failed>"},
      {"only in lowest", none, "c.txt", 0, 1, false, low_.handle, "low c"},
      {"nowhere", none, "zzz.txt", 0, 0, false, none, "<failed>"},
      {"one archive only", high_.handle, "c.txt", 0, 0, false, none, "<failed>"},
      {"one archive, its own copy", middle_.handle, "a.txt", 0, 1, false, middle_.handle, "middle a"},
      {"after highest", high_.handle, "a.txt", ZFILE_LOOKUP_AFTER_ARCHIVE, 1, false, middle_.handle, "middle a"},
      {"after the marker's archive", middle_.handle, "b.txt", ZFILE_LOOKUP_AFTER_ARCHIVE, 1, false, low_.handle,
       "low b"},
      {"after lowest", low_.handle, "a.txt", ZFILE_LOOKUP_AFTER_ARCHIVE, 0, false, none, "<failed>"},
      {"archives skipped", none, "a.txt", ZFILE_LOOKUP_NO_ARCHIVES, 0, false, none, "<failed>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    HZArchive found;
    EXPECT_EQ(ZFileFileExists(c.archive, c.name, c.flags, &found), c.exists);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(ZFileIsDeleteMarker(c.archive, c.name, c.flags), c.marker);
    // Pieces of 3 make "high a" take two full reads and then an empty one, so the file pointer is
    // exercised along with the lookup.
    EXPECT_EQ(ReadAll(c.archive, c.name, 3, c.flags), c.content);
  }

  // A marker fails the open with "file not found".
  HZFile* file = reinterpret_cast<HZFile*>(1);
  // `file` starts as a junk non-null value, so the null seen below was written by the failed open.
  EXPECT_EQ(ZFileOpenFileExSimple(HZArchive(), "b.txt", 0, &file), 0);
  EXPECT_EQ(file, nullptr);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
}

// c.txt exists only in the low archive, so a search over all archives must end there. Opened
// directly, the file has the same archive as holder and as owner; the two differ only for a file
// found through a view.
TEST_F(SearchOrderTest, OpenFileKnowsItsArchive) {
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileEx(HZArchive(), "c.txt", nullptr, 0, &file, nullptr, -1), 1);
  HZArchive archive, owner;
  EXPECT_TRUE(ZFileGetFileArchive(file, &archive));
  EXPECT_EQ(archive, low_.handle);
  EXPECT_TRUE(ZFileGetFileOwnerArchive(file, &owner));
  EXPECT_EQ(owner, low_.handle);
  // Too small on purpose: 4 bytes hold three characters and the terminator, so "c.txt" is cut to
  // "c.t".
  char name[4];
  ZFileGetFileNameCopy(file, name, sizeof name);
  EXPECT_STREQ(name, "c.t");
  // "low c" is stored as it is, so its compressed size equals its 5 bytes of content.
  EXPECT_EQ(ZFileGetFileCompressedSize(file), 5);
  EXPECT_FALSE(ZFileGetCompressedFlag(file));
  EXPECT_TRUE(HZFile::Release(file));

  // Every accessor takes a file without a stream.
  HZFile empty{nullptr};
  // The first byte starts as 1 so that the 0 checked after the failed call shows the output was
  // cleared.
  uint8_t md5[ZFILE_MD5_SIZE] = {1};
  EXPECT_FALSE(ZFileGetFileMD5(&empty, md5));
  EXPECT_EQ(md5[0], 0);
  EXPECT_EQ(ZFileGetFileCompressedSize(&empty), -1);
  EXPECT_EQ(ZFileGetFileOffset(&empty), 0);
  EXPECT_FALSE(ZFileGetFileArchive(&empty, &archive));
  EXPECT_EQ(ZFileGetFileSize(&empty), -1);
  EXPECT_TRUE(ZFileSetFileSize(&empty, 10));
}

// The count of 3 also requires that no earlier test left an archive open, since the list covers
// the whole process.
TEST_F(SearchOrderTest, ListAndWalkFromTheTop) {
  HZArchive handles[kZFileSlotCount];
  const uint32_t count = ZFileListOpenArchives(handles);
  ASSERT_EQ(count, 3u);
  EXPECT_EQ(handles[0], high_.handle);
  EXPECT_EQ(handles[1], middle_.handle);
  EXPECT_EQ(handles[2], low_.handle);
  // Without an array to fill, the call returns the size of the slot table, not the number of open
  // archives.
  EXPECT_EQ(ZFileListOpenArchives(nullptr), kZFileSlotCount);

  std::vector<HZArchive> walked;
  // A null handle starts the walk at the top, each call gives the next archive down, and a null
  // result ends it. The order must equal that of the list.
  for (HZArchive h = ZFileGetPreviousArchive(HZArchive()); !h.IsNull(); h = ZFileGetPreviousArchive(h))
    walked.push_back(h);
  EXPECT_EQ(walked, std::vector<HZArchive>(handles, handles + count));
}

// Archives opened and closed in turn take every slot of the table, and slots
// again after they were freed: each is listed and searched while open, and
// none after its close.
TEST_F(SearchOrderTest, ListingFollowsEverySlot) {
  Recipe recipe;
  recipe.files = {PlainFile("e.txt", "passing e")};
  // More rounds than there are slots: if a close did not free its slot, the table would run full
  // and the open would fail before the loop ended.
  for (uint32_t round = 0; round < kZFileSlotCount + 40; ++round) {
    {
      // Priority 4 is above the fixture's highest, 3, so this archive must come first in the list
      // and in the walk. The inner scope closes it before the second set of checks.
      Archive passing(recipe, 4, "passing.kvx");
      ASSERT_FALSE(passing.handle.IsNull());
      HZArchive handles[kZFileSlotCount];
      ASSERT_EQ(ZFileListOpenArchives(handles), 4u) << "round " << round;
      EXPECT_EQ(handles[0], passing.handle);
      EXPECT_EQ(ZFileGetPreviousArchive(HZArchive()), passing.handle);
      HZArchive found;
      ASSERT_EQ(ZFileFileExists(HZArchive(), "e.txt", 0, &found), 1) << "round " << round;
      EXPECT_EQ(found, passing.handle);
    }
    HZArchive handles[kZFileSlotCount];
    ASSERT_EQ(ZFileListOpenArchives(handles), 3u) << "round " << round;
    EXPECT_EQ(handles[0], high_.handle);
    EXPECT_EQ(ZFileFileExists(HZArchive(), "e.txt", 0, nullptr), 0);
  }
}

// Both archives have priority 5, so only the order of opening decides, and the later one answers.
TEST(FileLookupTest, EqualPriorityLaterOpenWinsAndStaleHandlesFail) {
  Recipe first, second;
  first.files = {PlainFile("x.txt", "first")};
  second.files = {PlainFile("x.txt", "second")};
  Archive a(first, 5, "first.kvx");
  Archive b(second, 5, "second.kvx");
  EXPECT_EQ(ReadAll(HZArchive(), "x.txt", 100), "second");

  HZArchive stale;
  {
    Archive gone(first, 1, "gone.kvx");
    // The handle's value is kept past the close at the end of this scope. It is then not null, but
    // no longer names an open archive.
    stale = gone.handle;
  }
  // Emptying the chain first means the newest record can only come from the lookup that follows.
  SetErrorChain(nullptr);
  EXPECT_EQ(ZFileFileExists(stale, "x.txt", 0, nullptr), 0);
  const ErrorRecord* newest = GetErrorChain();
  ASSERT_NE(newest, nullptr);
  // The stale handle is reported with the same text as a null one.
  EXPECT_STREQ(newest->message, "GetFileBlockEntry - Null archive handle");
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_HANDLE);
  HZFile* file = nullptr;
  EXPECT_EQ(ZFileOpenFileExSimple(stale, "x.txt", 0, &file), 0);
  EXPECT_EQ(file, nullptr);
}

// With a null name the lookup goes by digest, and `index` works both ways: on entry it is the
// hint, on return the entry found. Entries 0 and 2 share their content, so -1 gives 0, 1 gives 2,
// and 3, beyond the last entry, gives 2 again. When a name is given, a digest that disagrees does
// not reject the entry.
TEST(FileLookupTest, DigestFindsContentWithHint) {
  Recipe recipe;
  recipe.files = {PlainFile("one.txt", "same"), PlainFile("other.txt", "else"), PlainFile("two.txt", "same")};
  Archive archive(recipe, 1, "digest.kvx");  // the MD5s live in the attribute file
  uint8_t same[16];
  Tessaril::Hash::ComputeMD5(same, "same", 4);
  HZArchive found;
  int32_t index = -1;
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, nullptr, same, 0, &found, &index, -1), 1);
  EXPECT_EQ(index, 0);
  index = 1;
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, nullptr, same, 0, &found, &index, -1), 1);
  EXPECT_EQ(index, 2);
  index = 3;  // none at or after the hint: the last one
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, nullptr, same, 0, &found, &index, -1), 1);
  EXPECT_EQ(index, 2);
  // A digest that disagrees with the named entry, or a wrong stored size.
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, "other.txt", same, 0, &found, nullptr, -1), 1);
  // The last argument is the stored size to match, and -1 asks for no check. "else" takes 4 bytes,
  // so 3 finds nothing and 4 does.
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, "other.txt", nullptr, 0, &found, nullptr, 3), 0);
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, "other.txt", nullptr, 0, &found, nullptr, 4), 1);
}

// A file opened from where a lookup found it reads as the same file opened
// by name, also through a view, and a handle closed since opens nothing.
TEST(FileLookupTest, FoundFileOpensAsTheNameDoes) {
  Recipe recipe;
  recipe.files = {PlainFile("one.txt", "first file"), PlainFile("sub\\two.txt", "second file")};
  Archive archive(recipe, 1, "found.kvx");
  ASSERT_FALSE(archive.handle.IsNull());
  HZArchive view;
  // Through the view "two.txt" means "sub\two.txt" of the parent.
  ASSERT_TRUE(ZFileOpenArchiveView(archive.handle, "sub", 2, &view));
  const struct {
    const char* label;
    HZArchive searched;
    const char* name;
    const char* content;
  } cases[] = {
      {"archive", archive.handle, "one.txt", "first file"},
      {"view", view, "two.txt", "second file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    HZArchive found;
    int32_t index = -1;
    // The lookup fills `found`, `index` and `record` together and the open takes them together;
    // they belong to one entry and must not be mixed between lookups.
    ZFileBlockRecord record{};
    ASSERT_EQ(GetFileBlockEntry(c.name, nullptr, c.searched, 0, &found, nullptr, &index, nullptr, -1, &record),
              ZFILE_LOOKUP_IN_TABLES);
    EXPECT_EQ(found, c.searched);
    HZFile* file = nullptr;
    ASSERT_EQ(ZFileOpenFoundFile(found, c.name, nullptr, 0, index, record, &file), 1);
    HZArchive owner, holder;
    EXPECT_TRUE(ZFileGetFileArchive(file, &holder));
    EXPECT_TRUE(ZFileGetFileOwnerArchive(file, &owner));
    // Whichever handle was searched, the bytes belong to the real archive, while the owner is the
    // handle the file was found through.
    EXPECT_EQ(holder, archive.handle);
    EXPECT_EQ(owner, c.searched);
    char bytes[32] = {};
    uint32_t got = 0;
    EXPECT_TRUE(ZFileReadFile(file, bytes, sizeof bytes, &got));
    EXPECT_EQ(std::string(bytes, got), c.content);
    EXPECT_TRUE(HZFile::Release(file));
  }

  HZArchive found;
  int32_t index = -1;
  ZFileBlockRecord record{};
  ASSERT_EQ(GetFileBlockEntry("two.txt", nullptr, view, 0, &found, nullptr, &index, nullptr, -1, &record),
            ZFILE_LOOKUP_IN_TABLES);
  // Closes the view between lookup and open. The index and record are still filled in, so the
  // refusal below comes from the handle.
  EXPECT_TRUE(ZFileCloseArchive(view));
  HZFile* file = reinterpret_cast<HZFile*>(1);
  EXPECT_EQ(ZFileOpenFoundFile(found, "two.txt", nullptr, 0, index, record, &file), 0);
  EXPECT_EQ(file, nullptr);
}

// The list file and the attribute file may be stored like any file: here
// in zlib sectors. Table loading reads them through the read path.
TEST(FileLookupTest, SpecialFilesInSectorsAreRead) {
  ArchiveFixture::File one = ArchiveFixture::PlainFile("one.txt", "same");
  // A made-up digest, 0x10 to 0x1F, not computed from the content. Finding one.txt by it below
  // shows that the digest was taken from the attribute file.
  for (int i = 0; i < 16; ++i) one.md5[i] = static_cast<uint8_t>(0x10 + i);
  // The records before the attribute file's own: one.txt, (listfile).
  std::vector<ZFileBlockRecord> records(2, ZFileBlockRecord());
  // Only one.txt gets a digest; the record for the list file stays all zero.
  std::memcpy(records[0].md5, one.md5, 16);
  std::vector<uint8_t> attributes;
  ZFileAttributeLayout layout;
  ASSERT_TRUE(ZFileBuildAttributeFile(records.data(), 2, &attributes, &layout));
  // Encodes the content into sectors and carries over what a reader needs to undo it: the stored
  // bytes, the plain size and the flags.
  auto sectored = [](const char* name, const std::vector<uint8_t>& plain) {
    SectorFixture::Options options;
    options.sectorSize = ZFileSectorSizeFromShift(0);
    options.name = name;
    const SectorFixture::Stored stored = SectorFixture::Encode(plain, options);
    ArchiveFixture::File file;
    file.name = name;
    file.stored = stored.bytes;
    file.fileSize = stored.fileSize;
    file.flags = stored.flags;
    return file;
  };
  const std::string names = "one.txt\r\n";
  std::vector<uint8_t> listText(names.begin(), names.end());
  // The 9 bytes of the name line and 600 line feeds make 609 bytes; the added blank lines name no
  // further files.
  listText.insert(listText.end(), 600, '\n');  // several sectors
  ArchiveFixture::Recipe recipe;
  // Must be the same shift the sectors were encoded with, or the reader would look for sector
  // boundaries in the wrong places.
  recipe.sectorShift = 0;
  // The order has to follow `records`: one.txt is entry 0, the list file entry 1, and the
  // attribute file comes last.
  recipe.files = {one, sectored(ZFILE_LISTFILE_NAME, listText), sectored(ZFILE_ATTRIBUTES_NAME, attributes)};
  // Checks the setup: without the compress flag the test would pass without ever reading a
  // compressed attribute file.
  ASSERT_NE(recipe.files[2].flags & ZFILE_FLAG_COMPRESS, 0u);
  Archive archive(recipe, 1, "special.kvx");
  ASSERT_FALSE(archive.handle.IsNull());

  int32_t index = -1;
  EXPECT_EQ(ZFileFileExistsEx(archive.handle, nullptr, one.md5, 0, nullptr, &index, -1), 1);
  EXPECT_EQ(index, 0);
  void* buffer = nullptr;
  uint32_t size = 0;
  ASSERT_TRUE(ZFileLoadFile(archive.handle, ZFILE_LISTFILE_NAME, &buffer, &size, 0));
  EXPECT_EQ(size, listText.size());
  EXPECT_EQ(std::memcmp(buffer, listText.data(), size), 0);
  EXPECT_TRUE(ZFileFreeLoadedFile(buffer));
}

// The entry holds 8 stored bytes but declares 20, and with no transform to explain the difference
// the open itself fails, before any read.
TEST(FileLookupTest, UnusableEntryFailsWith1006) {
  ArchiveFixture::Recipe recipe;
  ArchiveFixture::File odd = ArchiveFixture::PlainFile("odd.bin", "12345678");
  odd.fileSize = 20;  // no transform flag, yet the sizes differ
  recipe.files = {odd};
  Archive archive(recipe, 1, "odd.kvx");
  HZFile* file = nullptr;
  EXPECT_EQ(ZFileOpenFileExSimple(archive.handle, "odd.bin", 0, &file), 0);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_INVALID);
}

// Lookups that reach folders and plain disk files need a folder of their own.
class FileLookupFolderTest : public TestSupport::ScratchFolderTest {
 protected:
  FileLookupFolderTest() : ScratchFolderTest("FileReadFolder") {}
};

TEST_F(FileLookupFolderTest, ViewsFoldersAndDiskFiles) {
  // A view answers for its sub-path of the parent; the file belongs to the
  // parent and remembers the view it was found through.
  Recipe recipe;
  recipe.files = {PlainFile("sub\\v.txt", "in the view"), PlainFile("v.txt", "at the top")};
  // The parent has priority 1 and its view 2, so a search over all archives meets the view first
  // and "v.txt" means "sub\v.txt" there.
  Archive parent(recipe, 1, "parent.kvx");
  HZArchive view;
  ASSERT_TRUE(ZFileOpenArchiveView(parent.handle, "sub", 2, &view));
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(view, "v.txt", 0, &file), 1);
  HZArchive archive, owner;
  EXPECT_TRUE(ZFileGetFileArchive(file, &archive));
  EXPECT_TRUE(ZFileGetFileOwnerArchive(file, &owner));
  EXPECT_EQ(archive, parent.handle);
  EXPECT_EQ(owner, view);
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_EQ(ReadAll(HZArchive(), "v.txt", 4), "in the view");  // the view is higher
  EXPECT_EQ(ReadAll(parent.handle, "v.txt", 4), "at the top");
  EXPECT_TRUE(ZFileCloseArchive(view));

  // A folder archive's files and plain disk files open as disk streams.
  const std::string& folder = folder_;
  const std::string path = folder + "/loose.txt";
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(path, {'l', 'o', 'o', 's', 'e'}));
  HZArchive folderArchive;
  ASSERT_TRUE(ZFileOpenFolderArchive(folder.c_str(), 3, 0, &folderArchive));
  // The answer tells where the name was found: 1 in an archive's tables, 2 in a folder archive, 3
  // as a plain disk file, 0 nowhere.
  EXPECT_EQ(ZFileFileExists(HZArchive(), "loose.txt", 0, nullptr), 2);
  EXPECT_EQ(ZFileOpenFileExSimple(folderArchive, "loose.txt", 0, &file), 2);
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_EQ(ZFileFileExists(folderArchive, "..\\loose.txt", 0, nullptr), 0);  // stays inside the folder
  EXPECT_TRUE(ZFileCloseArchive(folderArchive));

  // The base path is shared by the whole process, so it is saved here and put back at the end. The
  // checks made after it is changed are EXPECTs, which don't leave the test, so the restoring call
  // is reached even when one fails.
  char savedBase[kZFilePathSize];
  ZFileGetBasePath(savedBase, sizeof savedBase);
  ASSERT_TRUE(ZFileSetBasePath(folder.c_str()));
  // ZFILE_LOOKUP_DISK_LEAF looks only for the last part of the name under the base path, so the
  // folders "some\where" need not exist. ZFILE_LOOKUP_DISK_PATH keeps the whole name, and the same
  // lookup then finds nothing.
  EXPECT_EQ(ZFileFileExists(HZArchive(), "some\\where\\loose.txt", ZFILE_LOOKUP_DISK_LEAF, nullptr), 3);
  EXPECT_EQ(ZFileFileExists(HZArchive(), "loose.txt", ZFILE_LOOKUP_DISK_PATH, nullptr), 3);
  EXPECT_EQ(ZFileFileExists(HZArchive(), "some\\where\\loose.txt", ZFILE_LOOKUP_DISK_PATH, nullptr), 0);
  EXPECT_EQ(ReadAll(HZArchive(), path.c_str(), 2, ZFILE_LOOKUP_DISK_PATH), "loose");
  EXPECT_TRUE(ZFileSetBasePath(savedBase));
}

TEST(FileLookupTest, ViewOfAFolderArchiveAnswersForItsSubFolder) {
  bool created = false;
  const std::string folder = TestSupport::MakeScratchFolder("FileReadFolderView", &created);
  if (!created) GTEST_SKIP() << "no scratch folder";
  const std::string sub = folder + "/sub";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(sub.c_str(), false));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(sub + "/inner.txt", {'i', 'n'}));
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(folder + "/outer.txt", {'o', 'u', 't'}));
  HZArchive top, view;
  ASSERT_TRUE(ZFileOpenFolderArchive(folder.c_str(), 3, 0, &top));
  ASSERT_TRUE(ZFileOpenArchiveView(top, "sub", 4, &view));
  HZArchive found;
  // Starts at 7 so that the -1 below is seen to be written: a file on disk has no table index.
  int32_t index = 7;
  const uint8_t digest[ZFILE_MD5_SIZE] = {1};
  EXPECT_EQ(ZFileFileExistsEx(view, "inner.txt", nullptr, 0, &found, &index, -1), 2);
  EXPECT_EQ(found, view);
  EXPECT_EQ(index, -1);
  // A digest does not rule out a file in a folder: inner.txt is still found although this one was
  // not computed from its content.
  EXPECT_EQ(ZFileFileExistsEx(view, "inner.txt", digest, 0, &found, nullptr, -1), 2);
  EXPECT_EQ(ZFileFileExistsEx(view, "outer.txt", nullptr, 0, &found, nullptr, -1), 0);
  // outer.txt does exist one level up, so the 0 shows that ".." cannot leave the view's folder.
  EXPECT_EQ(ZFileFileExistsEx(view, "..\\outer.txt", nullptr, 0, &found, nullptr, -1), 0);
  // The view with its higher priority is open too, but the given handle limits the search to the
  // folder archive, and `found` names that one.
  EXPECT_EQ(ZFileFileExistsEx(top, "sub\\inner.txt", nullptr, 0, &found, nullptr, -1), 2);
  EXPECT_EQ(found, top);
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(view, "inner.txt", 0, &file), 2);
  EXPECT_EQ(HZFile::GetSize32(file), 2u);
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_EQ(HZFile::GetSize32(nullptr), 0xFFFFFFFFu);
  EXPECT_TRUE(ZFileCloseArchive(view));
  EXPECT_TRUE(ZFileCloseArchive(top));
  // Both archives are closed before the clean-up, and the contents go first because a directory
  // must be empty to be removed.
  EXPECT_TRUE(Tessaril::File::DeleteDirectoryContents(folder.c_str(), true));
  EXPECT_TRUE(Tessaril::File::RemoveDirectory(folder.c_str()));
}

// ---- Reads -----------------------------------------------------------------

class ReadTest : public ::testing::Test {
 protected:
  static Recipe MakeRecipe() {
    Recipe recipe;
    recipe.files = {PlainFile("data.bin", Pattern(1000)), PlainFile("small.txt", "0123456789")};
    return recipe;
  }
  Archive archive_{MakeRecipe(), 1, "read.kvx"};
};

TEST_F(ReadTest, SequentialReadsNeitherSkipNorRepeat) {
  const std::string expected = Pattern(1000);
  // The sizes cover different endings: 7 leaves a last piece of 6 bytes, 64 one of 40, 999 one of
  // 1, 1000 fits exactly, and 4096 gets the whole file in one short read.
  for (uint32_t piece : {1u, 7u, 64u, 999u, 1000u, 4096u}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(ReadAll(archive_.handle, "data.bin", piece), expected);
  }
}

// Reaching the end is a success that still sets the last error. From 990 a read of 100 gives the
// 10 bytes left; the next gives 0 bytes and is also true.
TEST_F(ReadTest, EndOfFileAndShortTail) {
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(archive_.handle, "data.bin", 0, &file), 1);
  char buffer[100];
  uint32_t got = 99;

  ASSERT_EQ(ZFileSetFilePointer(file, 990, 0), 990);
  // Cleared before each read so that the end-of-file code checked after it comes from that read.
  ZFileSetLastError(0);
  EXPECT_TRUE(ZFileReadFile(file, buffer, 100, &got));
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_END_OF_FILE);
  EXPECT_EQ(std::string(buffer, 10), Pattern(1000).substr(990));
  // Moving by 0 from the current position (origin 1) reports where the pointer stands.
  EXPECT_EQ(ZFileSetFilePointer(file, 0, 1), 1000);

  ZFileSetLastError(0);
  EXPECT_TRUE(ZFileReadFile(file, buffer, 100, &got));
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_END_OF_FILE);
  // Without a count there is nowhere to report a short read, so here, at the end of the file, the
  // call returns false.
  EXPECT_FALSE(ZFileReadFile(file, buffer, 100, nullptr));
  EXPECT_TRUE(HZFile::Release(file));
}

// Origin 0 counts from the start, 1 from the current position, 2 from the end; any other, such as
// 3, gives -1. Results below zero become 0 (40 - 50), and a sum that would overflow stops at
// INT64_MAX. Positions past the end are allowed: 50 beyond 1000 is 1050.
TEST_F(ReadTest, FilePointerTable) {
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(archive_.handle, "data.bin", 0, &file), 1);
  struct Case {
    int64_t start, distance;
    int32_t origin;
    int64_t expected;
  } cases[] = {
      {40, -10, 0, 0},     {40, 10, 0, 10},     {40, 5, 1, 45},          {40, -50, 1, 0},
      {40, 0, 2, 1000},    {40, -1, 2, 999},    {40, 50, 2, 1050},       {40, INT64_MAX, 1, INT64_MAX},
      {40, INT64_MIN, 1, 0}, {40, 0, 3, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.distance << " from " << c.origin);
    // Every case moves the pointer, so each one first puts it back to its own start.
    ASSERT_EQ(ZFileSetFilePointer(file, c.start, 0), c.start);
    EXPECT_EQ(ZFileSetFilePointer(file, c.distance, c.origin), c.expected);
  }
  // Past the end a read gives nothing.
  ASSERT_EQ(ZFileSetFilePointer(file, 50, 2), 1050);
  char buffer[8];
  uint32_t got = 1;
  EXPECT_TRUE(ZFileReadFile(file, buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  // A read from a set position, then on from there.
  ASSERT_EQ(ZFileSetFilePointer(file, 500, 0), 500);
  ASSERT_TRUE(ZFileReadFile(file, buffer, 4, &got));
  ASSERT_TRUE(ZFileReadFile(file, buffer + 4, 4, &got));
  EXPECT_EQ(std::string(buffer, 8), Pattern(1000).substr(500, 8));
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_EQ(ZFileSetFilePointer(nullptr, 0, 0), -1);
}

TEST(LoadFileTest, WholeFileAndSizesThatCannotBeLoaded) {
  Recipe recipe;
  recipe.files = {PlainFile("text.txt", "contents"), PlainFile(kNoSizeName, "abc"), PlainFile(kHugeName, "abc"),
                PlainFile("empty.txt", "")};
  Archive archive(recipe, 1, "load.kvx");

  void* buffer = nullptr;
  uint32_t size = 0;
  // The last argument asks for 3 zero bytes after the content. They are not counted in the size,
  // which stays 8, so 8 + 3 = 11 bytes are compared.
  ASSERT_TRUE(ZFileLoadFile(archive.handle, "text.txt", &buffer, &size, 3));
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(std::memcmp(buffer, "contents\0\0\0", 11), 0);
  EXPECT_TRUE(ZFileFreeLoadedFile(buffer));

  // An empty file loads successfully: the size is 0, and the buffer is real and holds the one
  // extra zero byte.
  ASSERT_TRUE(ZFileLoadFile(archive.handle, "empty.txt", &buffer, &size, 1));
  EXPECT_EQ(size, 0u);
  EXPECT_EQ(static_cast<uint8_t*>(buffer)[0], 0);
  EXPECT_TRUE(ZFileFreeLoadedFile(buffer));

  // Three ways to fail: the size query fails, the reported 5 GiB does not fit the 32-bit size, and
  // the file does not exist.
  for (const char* name : {kNoSizeName, kHugeName, "missing.txt"}) {
    SCOPED_TRACE(name);
    // Both outputs start with junk, so the null and the 0 show that a failed load clears them.
    buffer = reinterpret_cast<void*>(1);
    size = 7;
    EXPECT_FALSE(ZFileLoadFile(archive.handle, name, &buffer, &size, 1));
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
  }
}

// ---- Retries ---------------------------------------------------------------

// What the injected hooks saw and do.
struct RetryScript {
  // The waits asked for, in order and in milliseconds.
  std::vector<uint32_t> sleeps;
  int repairCalls = 0;
  int repairsAllowed = 0;     // TryRepair answers true this many times
  int healAtRepair = 0;       // from this TryRepair call on, reads succeed (0: never)
  bool lastChanceSeen = false;
  // Borrowed from ReadOnce, where the layer is a local; valid only during that call.
  TestSupport::FaultLayer* layer = nullptr;
};
// The retry hooks are plain functions without a context argument, so they reach their script
// through this pointer. It must be set before a read can fail.
RetryScript* g_script = nullptr;

// Notes the wait without waiting, so the longest schedule, 2800 ms in all, costs the test no time.
void RecordSleep(uint32_t milliseconds) { g_script->sleeps.push_back(milliseconds); }
// Healing and the answer are separate: the count decides when the fault layer is disarmed, and it
// also decides whether the caller hears true. With `healAtRepair` 3 and 100 repairs allowed, the
// first two calls change nothing, and the third lets reads through and returns true.
bool ScriptedRepair(HZFile*) {
  ++g_script->repairCalls;
  if (g_script->healAtRepair && g_script->repairCalls >= g_script->healAtRepair) g_script->layer->Disarm();
  return g_script->repairCalls <= g_script->repairsAllowed;
}

class RetryTest : public TestSupport::ScratchFolderTest {
 protected:
  RetryTest() : ScratchFolderTest("FileRead") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to check for it before it uses the folder.
    if (IsSkipped() || HasFatalFailure()) return;
    path_ = folder_ + "/plain.bin";
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(path_, std::vector<uint8_t>(64, 'p')));
    const ZFileReadRetryHooks hooks = {RecordSleep, ScriptedRepair};
    ZFileSetReadRetryHooks(&hooks);
  }
  void TearDown() override {
    // The hooks are taken out before the script pointer is cleared, because both hooks use that
    // pointer without checking it.
    ZFileSetReadRetryHooks(nullptr);
    g_script = nullptr;
    ScratchFolderTest::TearDown();
  }

  // Opens the plain file from disk, fails its reads through the fault layer
  // and reads once; the fault layer's read count through *reads.
  bool ReadOnce(RetryScript* script, uint32_t* reads) {
    TestSupport::FaultLayer layer;
    script->layer = &layer;
    g_script = script;
    layer.PushOnDefault();  // before the open: a handle keeps the stack it was opened on
    HZFile* file = nullptr;
    // An open answers 2 for a disk stream, also for a plain disk path, where ZFileFileExists
    // answers 3.
    if (ZFileOpenFileExSimple(HZArchive(), path_.c_str(), ZFILE_LOOKUP_DISK_PATH | ZFILE_LOOKUP_NO_ARCHIVES,
                              &file) != 2) {
      (void)layer.PopFromDefault();
      return false;
    }
    TestSupport::FaultPlan plan;
    // Covers both the positioned and the plain read, so the test does not depend on which one the
    // read path uses.
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt) | Tessaril::File::SlotBit(Tessaril::File::kSlotRead);
    // The failure lasts until Disarm, so the number of attempts is decided by the retry code and
    // the repair hook alone.
    plan.persistent = true;
    layer.Arm(plan);
    char buffer[16];
    uint32_t got = 0;
    const bool ok = ZFileReadFile(file, buffer, sizeof buffer, &got);
    *reads = layer.CallsOf(Tessaril::File::kSlotReadAt) + layer.CallsOf(Tessaril::File::kSlotRead);
    // The open file still runs on the stack with this layer, so it has to be released before the
    // function returns and destroys the layer.
    layer.Disarm();
    (void)layer.PopFromDefault();
    EXPECT_EQ(ok ? 16u : 0u, got);
    // A failed read must leave the position where it was, so the same bytes can be asked for
    // again.
    EXPECT_EQ(HZFile::GetPosition(file), ok ? 16 : 0);
    (void)HZFile::Release(file);
    return ok;
  }

  std::string path_;
};

// The read count is the first attempt plus the retries, and a wait follows a retry that failed,
// not the first failure. With the repair working on the third call, reads 1 to 3 fail, the waits
// are 100 and 200, and read 4 succeeds. A repair refused at once still gets one more read, without
// a wait.
TEST_F(RetryTest, Schedule) {
  struct Case {
    const char* label;
    int repairsAllowed, healAtRepair;
    bool ok;
    uint32_t reads;
    std::vector<uint32_t> sleeps;
  } cases[] = {
      {"no repair: one last attempt", 0, 0, false, 2, {}},
      {"every retry fails", 100, 0, false, 6, {100, 200, 500, 1000, 1000}},
      {"repair gives up after two retries", 2, 0, false, 3, {100, 200}},
      {"third retry succeeds", 100, 3, true, 4, {100, 200}},
      {"first retry succeeds", 100, 1, true, 2, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A new script for every case, so that call counts and waits start from zero.
    RetryScript script;
    script.repairsAllowed = c.repairsAllowed;
    script.healAtRepair = c.healAtRepair;
    uint32_t reads = 0;
    EXPECT_EQ(ReadOnce(&script, &reads), c.ok);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(script.sleeps, c.sleeps);
  }
}

// ---- Locking ---------------------------------------------------------------

class WriterLockTest : public TestSupport::ScratchFolderTest {
 protected:
  WriterLockTest() : ScratchFolderTest("FileReadLock") {}
};

TEST_F(WriterLockTest, LookupWaitsForTheWriterOfAnArchive) {
  const std::string path = Path("writable.kvx");
  Recipe recipe;
  recipe.files = {PlainFile("w.txt", "written")};
  ASSERT_TRUE(ArchiveBuilder::Write(path, recipe));
  HZArchive handle;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_WRITABLE, &handle));

  // -1 is no answer ZFileFileExists gives in these tests, so it means the lookup has not returned.
  std::atomic<int> result{-1};
  {
    ZFileArchiveLock writer(handle);  // as a writer holds it while it changes the tables
    TestSupport::BlockWatch watch;
    TestSupport::TestThread lookup([&] {
      // Has to come right before the lookup, so the watch knows from which point on the thread may
      // be blocked.
      watch.AboutToBlock();
      result.store(ZFileFileExists(HZArchive(), "w.txt", 0, nullptr));
    });
    // The condition covers a lookup that does not wait: once it has stored a result, there is no
    // block left to wait for.
    ASSERT_TRUE(watch.WaitUntilBlocked([&] { return result.load() != -1; }));
    EXPECT_EQ(result.load(), -1) << "the lookup read the tables while the writer held them";
    // The lock must be given up before Join; the other way round, this thread would wait for a
    // lookup that is itself waiting for the lock.
    writer.Unlock();
    lookup.Join();
  }
  EXPECT_EQ(result.load(), 1);
  EXPECT_TRUE(ZFileCloseArchive(handle));
}

}  // namespace
