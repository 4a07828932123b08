// Archive enumerators: name and block order over classic and extended tables,
// folders, delete markers and entries that are not complete files, special
// files, incomplete name lists, short buffers, views, folder archives on the
// disk (names kept inside the folder), and the archive lock and copied list
// that keep a walk sound while another thread changes the archive. The
// archives come from the writer; hand-made lists and entries it never leaves
// from the fixture.
#include <atomic>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

// The Windows headers come first, so that File.h can undo their renames.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileEnumerator.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"
#include "TestThread.h"
#include "WaitUntil.h"
#include "ArchiveBuilder.h"
#include "BlockedThread.h"
#include "ArchiveFixture.h"
#include "GTest.h"
#include "ZFileArchiveObject.h"

namespace {

using ArchiveBuilder::MemoryArchive;
using ArchiveBuilder::PlainFile;
using ArchiveBuilder::Recipe;

typedef std::vector<std::pair<int, std::string>> Walk;

// Every result of an enumeration up to and including the first code that is
// not a name (and the one after a name too long); {-1, ""} when it does not
// open.
Walk Enumerate(HZArchive archive, const char* path, uint32_t flags, size_t bufferSize = 260) {
  ZFileArchiveEnumerator enumerator = nullptr;
  if (!ZFileOpenArchiveEnumerator(archive, path, flags, &enumerator)) return {{-1, ""}};
  Walk walk;
  std::vector<char> buffer(bufferSize + 1, '#');
  buffer.back() = '\0';
  for (int guard = 0; guard < 1000; ++guard) {
    const int code = ZFileEnumerateNext(enumerator, buffer.data(), bufferSize);
    walk.push_back({code, code >= 2 ? std::string(buffer.data()) : std::string()});
    if (code < 2 || code > 4) {
      // A name that did not fit ends the walk: the next call says so.
      if (code == ZFILE_ENUM_NAME_TOO_LONG)
        walk.push_back({ZFileEnumerateNext(enumerator, buffer.data(), bufferSize), ""});
      break;
    }
  }
  EXPECT_TRUE(ZFileCloseArchiveEnumerator(enumerator));
  return walk;
}

std::string Show(const Walk& walk) {
  std::string text;
  for (const auto& step : walk) text += std::to_string(step.first) + ":" + step.second + " ";
  return text;
}

ArchiveFixture::File Entry(const std::string& name, uint32_t flags) {
  ArchiveFixture::File file = ArchiveFixture::PlainFile(name, "data of " + name);
  file.flags = flags;
  return file;
}

// Block order differs from name order: c.txt, a\x.txt, a\b\y.txt. Version
// 3 brings the extended tables.
Recipe Tree(uint16_t version = 1) {
  Recipe recipe;
  recipe.version = version;
  recipe.files = {PlainFile("c.txt", "c"), PlainFile("a\\x.txt", "x"), PlainFile("a\\b\\y.txt", "y")};
  return recipe;
}

TEST(ArchiveEnumerator, WalksOfOneTree) {
  struct Case {
    const char* path;
    uint32_t flags;
    Walk expected;
  };
  const Case cases[] = {
      {"a", 0x2, {{2, "x.txt"}, {0, ""}}},
      {"a", 0x3, {{2, "b\\y.txt"}, {2, "x.txt"}, {0, ""}}},
      {"A/", 0x3, {{2, "b\\y.txt"}, {2, "x.txt"}, {0, ""}}},
      {"", 0x7, {{3, "a\\b"}, {3, "a"}, {2, "a\\b\\y.txt"}, {2, "a\\x.txt"}, {2, "c.txt"}, {0, ""}}},
      {nullptr, 0x6, {{3, "a"}, {2, "c.txt"}, {0, ""}}},
      {"", 0x4, {{3, "a"}, {0, ""}}},
      {"a", 0x6, {{3, "b"}, {2, "x.txt"}, {0, ""}}},
      {"a\\b", 0x7, {{2, "y.txt"}, {0, ""}}},
      {"nothing", 0x7, {{0, ""}}},
      {"", 0x13, {{2, "c.txt"}, {2, "a\\x.txt"}, {2, "a\\b\\y.txt"}, {0, ""}}},
      {"", 0x17, {{2, "c.txt"}, {3, "a"}, {2, "a\\x.txt"}, {3, "a\\b"}, {2, "a\\b\\y.txt"}, {0, ""}}},
  };
  struct Tables {
    const char* what;
    Recipe recipe;
    uint32_t openFlags;
  };
  const Tables tables[] = {
      {"classic v1", Tree(1), 0},
      {"classic v3, compressed",
       [] {
         Recipe r = Tree(3);
         r.compressTables = true;
         return r;
       }(),
       0},
      {"extended v3", Tree(3), ZFILE_OPEN_EXTENDED_TABLES},
      {"extended built from v1", Tree(1), ZFILE_OPEN_EXTENDED_TABLES},
  };
  for (const Tables& t : tables) {
    MemoryArchive archive(ArchiveBuilder::Build(t.recipe), t.openFlags);
    ASSERT_TRUE(archive.opened) << t.what;
    for (const Case& c : cases)
      EXPECT_EQ(Show(Enumerate(archive.handle, c.path, c.flags)), Show(c.expected))
          << t.what << ", path " << (c.path ? c.path : "(null)") << ", flags " << c.flags;
  }
}

TEST(ArchiveEnumerator, FlatFolderWalkNamesTopFoldersThatHoldOnlyFolders) {
  Recipe recipe;
  recipe.files = {PlainFile("top\\deep\\file.txt", "f"), PlainFile("top\\deep\\other.txt", "o")};
  MemoryArchive archive(ArchiveBuilder::Build(recipe), 0);
  ASSERT_TRUE(archive.opened);
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x4)), Show({{3, "top"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "top", 0x6)), Show({{3, "deep"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x5)), Show({{3, "top\\deep"}, {3, "top"}, {0, ""}}));
}

// What the lookup says of each listed entry decides its code; special files
// and names the tables lack never come out.
TEST(ArchiveEnumerator, MarkersIncompleteEntriesAndSpecialFiles) {
  ArchiveFixture::Recipe recipe;
  recipe.attributes = true;
  recipe.files = {Entry("keep.txt", ZFILE_FLAG_EXISTS), Entry("gone.txt", ZFILE_FLAG_EXISTS | ZFILE_FLAG_DELETE_MARKER),
                  Entry("pending.txt", 0),  // no exists flag: a file whose entry was never completed
                  Entry("removed.txt", ZFILE_FLAG_EXISTS)};
  // The list names the list file itself, repeats a name in another case and
  // names a file that is not stored.
  recipe.files.push_back(ArchiveFixture::PlainFile(ZFILE_LISTFILE_NAME,
                                                   "keep.txt\r\ngone.txt\r\npending.txt\r\nremoved.txt\r\n(listfile)\r\n"
                                                   "KEEP.TXT\r\nabsent.txt\r\n\r\n"));
  MemoryArchive archive(ArchiveFixture::Build(recipe).bytes, 0);
  ASSERT_TRUE(archive.opened);
  {
    // A deleted hash entry: the name is no longer in the tables.
    ZFileArchiveLock lock(archive.handle);
    ZFileArchiveObject* object = ZFileArchiveObjectOf(lock.Get());
    ASSERT_TRUE(InitializeTables(object));
    const int32_t slot = ZFileFindHashEntry("removed.txt", object->hashTable.data(),
                                            static_cast<uint32_t>(object->hashTable.size()), 0, 0, true);
    ASSERT_GE(slot, 0);
    object->hashTable[slot].blockIndex = ZFILE_HASH_ENTRY_DELETED;
  }
  // Only the delete marker is told apart: an entry that is not complete
  // still comes out as a file.
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x2)), Show({{2, "keep.txt"}, {2, "pending.txt"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0xA)),
            Show({{4, "gone.txt"}, {2, "keep.txt"}, {2, "pending.txt"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x1A)),
            Show({{2, "keep.txt"}, {4, "gone.txt"}, {2, "pending.txt"}, {0, ""}}));
}

TEST(ArchiveEnumerator, DeleteMarkersOnlyOnRequest) {
  Recipe recipe;
  recipe.files = {ArchiveBuilder::DeleteMarker("gone.txt"), PlainFile("here.txt", "data of here.txt")};
  MemoryArchive archive(ArchiveBuilder::Build(recipe), 0);
  ASSERT_TRUE(archive.opened);
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x2)), Show({{2, "here.txt"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0xA)), Show({{4, "gone.txt"}, {2, "here.txt"}, {0, ""}}));
  // Markers and folders without files: the files stay out.
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0xC)), Show({{4, "gone.txt"}, {0, ""}}));
}

TEST(ArchiveEnumerator, IncompleteAndEmptyLists) {
  // Lists the writer never leaves: one that misses a file, none at all.
  using ArchiveFixture::PlainFile;
  ArchiveFixture::Recipe partial;
  partial.files = {PlainFile("listed.txt", "l"), PlainFile("unlisted.txt", "u")};
  partial.files.push_back(PlainFile(ZFILE_LISTFILE_NAME, "listed.txt\r\n"));
  ArchiveFixture::Recipe none;
  none.files = {PlainFile("unlisted.txt", "u")};

  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    Walk nameOrder;
    Walk blockOrder;
  };
  const Case cases[] = {
      {"a file missing from the list", ArchiveFixture::Build(partial).bytes, {{-1, ""}},
       {{2, "listed.txt"}, {1, ""}}},
      {"no list file", ArchiveFixture::Build(none).bytes, {{-1, ""}}, {{1, ""}}},
      {"empty written archive", ArchiveBuilder::Build(Recipe()), {{0, ""}}, {{0, ""}}},
  };
  for (const Case& c : cases) {
    MemoryArchive archive(c.image, 0);
    ASSERT_TRUE(archive.opened) << c.what;
    EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x3)), Show(c.nameOrder)) << c.what;
    EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x13)), Show(c.blockOrder)) << c.what;
  }
}

TEST(ArchiveEnumerator, NamesThatDoNotFitEndTheWalk) {
  Recipe recipe;
  recipe.files = {PlainFile("abcd", "1"), PlainFile("abc", "2"), PlainFile("longfolder\\f", "3")};
  MemoryArchive archive(ArchiveBuilder::Build(recipe), 0);
  ASSERT_TRUE(archive.opened);
  // Name order: abc, abcd, longfolder\f.
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x2, 4)), Show({{2, "abc"}, {6, "abc"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x2, 5)), Show({{2, "abc"}, {2, "abcd"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x7, 5)), Show({{2, "abc"}, {2, "abcd"}, {6, "long"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(archive.handle, "", 0x2, 0)), Show({{6, ""}, {0, ""}}));
}

TEST(ArchiveEnumerator, OpenFailures) {
  MemoryArchive archive(ArchiveBuilder::Build(Tree()), 0);
  ASSERT_TRUE(archive.opened);
  ZFileArchiveEnumerator enumerator = reinterpret_cast<ZFileArchiveEnumerator>(1);
  for (uint32_t flags : {0x0u, 0x1u, 0x8u, 0x19u}) {
    ZFileSetLastError(0);
    EXPECT_FALSE(ZFileOpenArchiveEnumerator(archive.handle, "", flags, &enumerator)) << flags;
    EXPECT_EQ(enumerator, nullptr);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER) << flags;
  }
  EXPECT_FALSE(ZFileOpenArchiveEnumerator(HZArchive(), "", 0x2, &enumerator));
  {
    MemoryArchive closed(ArchiveBuilder::Build(Tree()), 0);
    ASSERT_TRUE(closed.opened);
    const HZArchive stale = closed.handle;
    ASSERT_TRUE(ZFileCloseArchive(stale));
    closed.opened = false;
    EXPECT_FALSE(ZFileOpenArchiveEnumerator(stale, "", 0x2, &enumerator));
  }
  EXPECT_TRUE(ZFileCloseArchiveEnumerator(nullptr));
}

TEST(ArchiveEnumerator, ViewsEnumerateTheirParentUnderTheirPath) {
  MemoryArchive archive(ArchiveBuilder::Build(Tree()), 0);
  ASSERT_TRUE(archive.opened);
  HZArchive view;
  ASSERT_TRUE(ZFileOpenArchiveView(archive.handle, "a", 2, &view));
  EXPECT_EQ(Show(Enumerate(view, "", 0x3)), Show({{2, "b\\y.txt"}, {2, "x.txt"}, {0, ""}}));
  EXPECT_EQ(Show(Enumerate(view, "b", 0x2)), Show({{2, "y.txt"}, {0, ""}}));
  // The enumerator keeps the parent alive after both handles are closed.
  ZFileArchiveEnumerator enumerator = nullptr;
  ASSERT_TRUE(ZFileOpenArchiveEnumerator(view, "", 0x3, &enumerator));
  ASSERT_TRUE(ZFileCloseArchive(view));
  ASSERT_TRUE(ZFileCloseArchive(archive.handle));
  archive.opened = false;
  char name[64];
  EXPECT_EQ(ZFileEnumerateNext(enumerator, name, sizeof name), ZFILE_ENUM_FILE);
  EXPECT_STREQ(name, "b\\y.txt");
  EXPECT_TRUE(ZFileCloseArchiveEnumerator(enumerator));
}

// The list acquired by an enumerator is shared, counted, and emptied by the
// last release.
TEST(ArchiveEnumerator, EnumeratorsShareTheCountedNameList) {
  MemoryArchive archive(ArchiveBuilder::Build(Tree()), 0);
  ASSERT_TRUE(archive.opened);
  ZFileArchiveObject* object;
  {
    ZFileArchiveRef ref(archive.handle);
    object = ZFileArchiveObjectOf(ref.Get());
  }
  ZFileArchiveEnumerator first = nullptr, second = nullptr;
  ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive.handle, "", 0x3, &first));
  ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive.handle, "", 0x13, &second));
  EXPECT_EQ(object->knownNamesAcquired, 2);
  EXPECT_EQ(object->nameList.size(), 5u);  // three files, "(listfile)" and "(attributes)"
  EXPECT_TRUE(ZFileCloseArchiveEnumerator(first));
  EXPECT_EQ(object->knownNamesAcquired, 1);
  EXPECT_TRUE(ZFileCloseArchiveEnumerator(second));
  EXPECT_EQ(object->knownNamesAcquired, 0);
  EXPECT_TRUE(object->nameList.empty());
  EXPECT_FALSE(object->knownNamesComplete);
}

// Another thread that changes an archive opened for writing holds its lock;
// an enumerator's lookups wait for it, and its walk is its own copy.
TEST(ArchiveEnumerator, WalkWaitsForTheWriterAndKeepsItsCopy) {
  MemoryArchive archive(ArchiveBuilder::Build(Tree()), ZFILE_OPEN_WRITABLE);
  ASSERT_TRUE(archive.opened);
  ZFileArchiveEnumerator enumerator = nullptr;
  ASSERT_TRUE(ZFileOpenArchiveEnumerator(archive.handle, "", 0x3, &enumerator));
  char name[64];
  ASSERT_EQ(ZFileEnumerateNext(enumerator, name, sizeof name), ZFILE_ENUM_FILE);
  EXPECT_STREQ(name, "a\\b\\y.txt");

  std::atomic<int> stage{0};
  TestSupport::BlockWatch lookup;
  std::atomic<bool> lookedUp{false};
  TestSupport::TestThread writer([&] {
    ZFileArchiveLock lock(archive.handle);
    ZFileArchiveObject* object = ZFileArchiveObjectOf(lock.Get());
    stage = 1;
    EXPECT_TRUE(lookup.WaitUntilBlocked([&] { return lookedUp.load(); }));
    // What a create and a remove do to the list: a name appended, another
    // swapped out, the storage of the list moved.
    object->nameList.push_back({ZFileKnownNames::AddName(&object->namePool, "new.txt"), 7});
    std::swap(object->nameList.front(), object->nameList.back());
    object->nameList.pop_back();
    object->nameList.shrink_to_fit();
    stage = 2;
  });
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return stage.load() != 0; }));
  lookup.AboutToBlock();
  EXPECT_EQ(ZFileEnumerateNext(enumerator, name, sizeof name), ZFILE_ENUM_FILE);
  const int stageAtReturn = stage.load();
  lookedUp = true;
  EXPECT_EQ(stageAtReturn, 2) << "the lookup ran while the writer held the archive lock";
  EXPECT_STREQ(name, "a\\x.txt");
  EXPECT_EQ(ZFileEnumerateNext(enumerator, name, sizeof name), ZFILE_ENUM_FILE);
  EXPECT_STREQ(name, "c.txt");
  EXPECT_EQ(ZFileEnumerateNext(enumerator, name, sizeof name), ZFILE_ENUM_END);
  writer.Join();
  EXPECT_TRUE(ZFileCloseArchiveEnumerator(enumerator));
}

// ---- Folder archives ----------------------------------------------------------

class FolderArchiveEnumerator : public TestSupport::ScratchFolderTest {
 protected:
  FolderArchiveEnumerator() : ScratchFolderTest("EnumFolder") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const char* folder : {"/sub", "/sub/deeper", "/other"})
      ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + folder).c_str(), false));
    for (const char* file : {"/f1.txt", "/sub/f2.txt", "/sub/deeper/f3.txt"})
      ASSERT_TRUE(ArchiveBuilder::WriteBytes(folder_ + file, {'x'}));
    ASSERT_TRUE(ZFileOpenFolderArchive(folder_.c_str(), 1, 0, &archive_));
  }
  void TearDown() override {
    if (!archive_.IsNull()) {
      EXPECT_TRUE(ZFileCloseArchive(archive_));
    }
    ScratchFolderTest::TearDown();
  }

  HZArchive archive_;
};

TEST_F(FolderArchiveEnumerator, Walks) {
  struct Case {
    const char* path;
    uint32_t flags;
    Walk expected;
  };
  const Case cases[] = {
      {"", 0x2, {{2, "f1.txt"}, {0, ""}}},
      {"", 0x3, {{2, "f1.txt"}, {2, "sub\\f2.txt"}, {2, "sub\\deeper\\f3.txt"}, {0, ""}}},
      {"",
       0x7,
       {{2, "f1.txt"},
        {3, "other"},
        {3, "sub"},
        {2, "sub\\f2.txt"},
        {3, "sub\\deeper"},
        {2, "sub\\deeper\\f3.txt"},
        {0, ""}}},
      {"", 0x4, {{3, "other"}, {3, "sub"}, {0, ""}}},
      {"sub/", 0x3, {{2, "f2.txt"}, {2, "deeper\\f3.txt"}, {0, ""}}},
      {"sub\\deeper", 0x7, {{2, "f3.txt"}, {0, ""}}},
      {"other", 0x7, {{0, ""}}},
      {"", 0x3u | ZFILE_ENUM_BLOCK_ORDER, {{2, "f1.txt"}, {2, "sub\\f2.txt"}, {2, "sub\\deeper\\f3.txt"}, {0, ""}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Show(Enumerate(archive_, c.path, c.flags)), Show(c.expected)) << c.path << " " << c.flags;
  EXPECT_EQ(Show(Enumerate(archive_, "", 0x7, 8)),
            Show({{2, "f1.txt"}, {3, "other"}, {3, "sub"}, {6, "sub\\f2."}, {0, ""}}));
}

TEST_F(FolderArchiveEnumerator, PathsStayInsideTheFolder) {
  struct Case {
    const char* path;
    int lastError;  // 0: not checked
  };
  const Case cases[] = {
      {"..", ZFILE_ERROR_INVALID_PARAMETER},
      {"sub/../..", ZFILE_ERROR_INVALID_PARAMETER},
      {"sub\\..\\..\\x", ZFILE_ERROR_INVALID_PARAMETER},
      {"c:/", ZFILE_ERROR_INVALID_PARAMETER},
      {"missing", 0},
      {"f1.txt", 0},
  };
  for (const Case& c : cases) {
    ZFileSetLastError(0);
    EXPECT_EQ(Show(Enumerate(archive_, c.path, 0x7)), Show({{-1, ""}})) << c.path;
    if (c.lastError) {
      EXPECT_EQ(ZFileGetLastError(), c.lastError) << c.path;
    }
  }
  // A leading separator is dropped by the join: the path is still inside.
  EXPECT_EQ(Show(Enumerate(archive_, "/sub/deeper", 0x2)), Show({{2, "f3.txt"}, {0, ""}}));
}

#if !TESSARIL_OS_WIN32
// A link back to the folder would make the walk endless, and one to another
// place would list what lies outside: it is named, never entered.
TEST_F(FolderArchiveEnumerator, LinkedFoldersAreNamedNotEntered) {
  ASSERT_EQ(symlink(folder_.c_str(), (folder_ + "/loop").c_str()), 0);
  EXPECT_EQ(Show(Enumerate(archive_, "", 0x7)), Show({{2, "f1.txt"},
                                                      {3, "loop"},
                                                      {3, "other"},
                                                      {3, "sub"},
                                                      {2, "sub\\f2.txt"},
                                                      {3, "sub\\deeper"},
                                                      {2, "sub\\deeper\\f3.txt"},
                                                      {0, ""}}));
}
#endif

// ---- The name pool -----------------------------------------------------------

TEST(KnownNamePool, SplitLines) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"CR LF, LF, no final terminator", "a\r\nb\nc", {"a", "b"}},
      {"LF LF is one terminator", "a\n\nb\n", {"a", "b"}},
      {"CR CR makes an empty line", "a\r\rb\r", {"a", "", "b"}},
      {"CR LF CR LF after a name", "a\r\n\r\n", {"a", ""}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    ZFileKnownNames::NamePool pool;
    ASSERT_TRUE(ZFileKnownNames::LoadText(&pool, c.text.data(), c.text.size()));
    std::vector<std::string> names(pool.namePointers.begin(), pool.namePointers.end());
    EXPECT_EQ(names, c.names) << c.what;
  }
}

TEST(KnownNamePool, AddedNamesFillBlocksAndStayPut) {
  ZFileKnownNames::NamePool pool;
  ASSERT_TRUE(ZFileKnownNames::LoadText(&pool, "one\r\n", 5));
  const std::string big(ZFileKnownNames::kPoolBlockSize / 2, 'n');
  const char* first = ZFileKnownNames::AddName(&pool, big.c_str());
  const char* second = ZFileKnownNames::AddName(&pool, big.c_str());  // no room left: a new block
  const char* little = ZFileKnownNames::AddName(&pool, "little");     // fits the first added block
  ASSERT_TRUE(first && second && little);
  EXPECT_EQ(pool.blocks.size(), 3u);
  EXPECT_EQ(little, first + big.size() + 1);
  EXPECT_EQ(std::string(pool.namePointers[0]), "one");
  EXPECT_EQ(pool.namePointers.back(), little);
  EXPECT_EQ(ZFileKnownNames::AddName(&pool, std::string(ZFileKnownNames::kPoolBlockSize, 'x').c_str()), nullptr);
}

}  // namespace
