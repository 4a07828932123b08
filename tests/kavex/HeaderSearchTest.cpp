// The header search over plain byte images: positions found and refused,
// user-data hops (hostile offsets end the search), the last-header mode, the
// version-3 header MD5, headers that straddle a read window, and storages
// that end inside a candidate. Archives of versions 1 and 3 come from the
// writer; versions 0 and 2, chosen header positions and damaged headers from
// the fixture.
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "ArchiveFixture.h"
#include "GTest.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"

namespace {

using ArchiveFixture::Build;
using ArchiveFixture::Image;
using ArchiveFixture::Recipe;

struct Storage {
  std::vector<uint8_t> bytes;
  int reads = 0;
};

bool ReadBytes(void* context, uint64_t position, void* buffer, uint32_t count, uint32_t* got) {
  Storage* storage = static_cast<Storage*>(context);
  ++storage->reads;
  if (position > storage->bytes.size()) return false;
  const uint64_t n = std::min<uint64_t>(count, storage->bytes.size() - position);
  std::memcpy(buffer, storage->bytes.data() + position, static_cast<size_t>(n));
  *got = static_cast<uint32_t>(n);
  return true;
}

ZFileHeaderSearchResult Search(Storage* storage, uint32_t flags, ZFileHeaderSearch* out) {
  return ZFileFindArchiveHeader(ReadBytes, nullptr, storage, storage->bytes.size(), flags, "test.kvx", out);
}

Recipe OneFile(uint16_t version) {
  Recipe recipe;
  recipe.version = version;
  recipe.files.push_back(ArchiveFixture::PlainFile("a.txt", "hello"));
  return recipe;
}

// A one-file archive of version 1 or 3 written by the writer, behind
// leadIn zero bytes.
std::vector<uint8_t> Written(uint16_t version, size_t leadIn = 0) {
  ArchiveBuilder::Recipe recipe;
  recipe.version = version;
  recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", "hello"));
  std::vector<uint8_t> out(leadIn, 0);
  const std::vector<uint8_t> archive = ArchiveBuilder::Build(recipe);
  out.insert(out.end(), archive.begin(), archive.end());
  return out;
}

void PutU32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
  if (bytes->size() < at + 4) bytes->resize(at + 4, 0);
  for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A user-data header at `at` pointing `offset` bytes on.
void PutUserData(std::vector<uint8_t>* bytes, size_t at, uint32_t offset) {
  PutU32(bytes, at, ZFILE_USER_DATA_MAGIC);
  PutU32(bytes, at + 4, 0);
  PutU32(bytes, at + 8, offset);
}

struct PlacementCase {
  const char* what;
  uint16_t version;
  size_t leadIn;       // bytes of zeros before the header
  bool userData;       // reach the header through a user-data header
  uint32_t flags;
  bool found;
};

TEST(HeaderSearch, FindsHeadersWhereTheyMayBe) {
  const PlacementCase cases[] = {
      {"v0 at 0", 0, 0, false, 0, true},
      {"v1 at 0", 1, 0, false, 0, true},
      {"v2 at 0 (68-byte header)", 2, 0, false, 0, true},
      {"v3 at 0", 3, 0, false, 0, true},
      {"after 1 MiB at a boundary", 1, 1u << 20, false, 0, true},
      {"v3 after 4608 bytes", 3, 4608, false, 0, true},
      {"unaligned without user data", 1, 1000, false, 0, false},
      {"unaligned through user data", 1, 1000, true, 0, true},
      {"offset with the header-at-start flag", 1, 512, false, ZFILE_OPEN_HEADER_AT_START, false},
      {"user data with the header-at-start flag", 3, 700, true, ZFILE_OPEN_HEADER_AT_START, true},
  };
  for (const PlacementCase& c : cases) {
    SCOPED_TRACE(c.what);
    Storage storage;
    if ((c.version == 1 || c.version == 3) && !c.userData) {
      storage.bytes = Written(c.version, c.leadIn);
      ASSERT_GT(storage.bytes.size(), c.leadIn);
    } else {
      Recipe recipe = OneFile(c.version);
      if (c.userData) {
        recipe.userData = true;
        recipe.userBytes.assign(20, 0x5A);
        recipe.headerPosition = c.leadIn;
      } else {
        recipe.leadIn.assign(c.leadIn, 0);
      }
      storage.bytes = Build(recipe).bytes;
    }
    ZFileHeaderSearch found;
    const ZFileHeaderSearchResult result = Search(&storage, c.flags, &found);
    ASSERT_EQ(result, c.found ? ZFileHeaderSearchResult::Found : ZFileHeaderSearchResult::NotFound);
    if (!c.found) continue;
    EXPECT_EQ(found.headerPosition, c.leadIn);
    EXPECT_EQ(found.header.version, c.version == 2 ? 1 : c.version);
    EXPECT_EQ(found.userDataPosition, c.userData ? 12u : 0u);
    EXPECT_EQ(found.userDataSize, c.userData ? 20u : 0u);
  }
}

TEST(HeaderSearch, TheWindowIsReadOncePerFourKilobytes) {
  Storage storage{Written(1, 1u << 20)};
  ZFileHeaderSearch found;
  ASSERT_EQ(Search(&storage, 0, &found), ZFileHeaderSearchResult::Found);
  EXPECT_LE(storage.reads, (1 << 20) / 4096 + 2);
}

TEST(HeaderSearch, LastHeaderModeOpensTheLastArchive) {
  std::vector<uint8_t> bytes = Written(1);
  ASSERT_FALSE(bytes.empty());
  const size_t secondAt = (bytes.size() + 511) / 512 * 512 + 1024;
  bytes.resize(secondAt, 0);
  const std::vector<uint8_t> second = Written(3);
  bytes.insert(bytes.end(), second.begin(), second.end());
  Storage storage{bytes};
  ZFileHeaderSearch found;
  ASSERT_EQ(Search(&storage, ZFILE_OPEN_LAST_HEADER, &found), ZFileHeaderSearchResult::Found);
  EXPECT_EQ(found.headerPosition, secondAt);
  EXPECT_EQ(found.header.version, 3);
  ASSERT_EQ(Search(&storage, 0, &found), ZFileHeaderSearchResult::Found);
  EXPECT_EQ(found.headerPosition, 0u);
}

TEST(HeaderSearch, LastHeaderModeMovesOnPastAnEmptyArchiveSize) {
  Image image = Build(OneFile(1));
  image.SetHeader32(8, 0);  // archive size 0: the next candidate must still be further on
  Storage storage{image.bytes};
  ZFileHeaderSearch found;
  ASSERT_EQ(Search(&storage, ZFILE_OPEN_LAST_HEADER, &found), ZFileHeaderSearchResult::Found);
  EXPECT_EQ(found.headerPosition, 0u);
}

TEST(HeaderSearch, AVersion3HeaderWithAWrongDigestIsSkipped) {
  Image bad = Build(OneFile(3));
  bad.bytes[bad.At(ZFILE_HEADER_MD5_OFFSET)] ^= 1;
  Storage alone{bad.bytes};
  ZFileHeaderSearch found;
  ZFileSetLastError(0);
  EXPECT_EQ(Search(&alone, 0, &found), ZFileHeaderSearchResult::NotFound);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_ARCHIVE);

  // A valid archive later in the storage is used instead.
  std::vector<uint8_t> bytes = bad.bytes;
  bytes.resize((bytes.size() + 511) / 512 * 512, 0);
  const size_t goodAt = bytes.size();
  Image good = Build(OneFile(3));
  bytes.insert(bytes.end(), good.bytes.begin(), good.bytes.end());
  Storage both{bytes};
  ASSERT_EQ(Search(&both, 0, &found), ZFileHeaderSearchResult::Found);
  EXPECT_EQ(found.headerPosition, goodAt);
}

TEST(HeaderSearch, HostileUserDataEndsTheSearch) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases;
  {
    Case c{"offset 0 points at itself", {}};
    PutUserData(&c.bytes, 0, 0);
    c.bytes.resize(8192, 0);
    cases.push_back(c);
  }
  {
    Case c{"offset 11 points back into the header", {}};
    PutUserData(&c.bytes, 0, 11);
    c.bytes.resize(8192, 0);
    cases.push_back(c);
  }
  {
    Case c{"a chain of hops longer than allowed", {}};
    for (uint32_t i = 0; i <= ZFILE_MAX_USER_DATA_HOPS + 8; ++i) PutUserData(&c.bytes, i * 12, 12);
    Image image = Build(OneFile(1));
    const size_t at = c.bytes.size();
    c.bytes.insert(c.bytes.end(), image.bytes.begin(), image.bytes.end());
    (void)at;
    cases.push_back(c);
  }
  {
    Case c{"offset past the end", {}};
    PutUserData(&c.bytes, 0, 0xFFFFFFF0u);
    c.bytes.resize(4096, 0);
    cases.push_back(c);
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    Storage storage{c.bytes};
    ZFileHeaderSearch found;
    EXPECT_EQ(Search(&storage, 0, &found), ZFileHeaderSearchResult::NotFound);
    EXPECT_LT(storage.reads, 1000);
  }
}

TEST(HeaderSearch, AHeaderAcrossTheWindowEndIsReadAgain) {
  // User data sends the search to 4090: the 208-byte header runs past the
  // first window and must come from a second read, not from past the buffer.
  Recipe recipe = OneFile(3);
  recipe.userData = true;
  recipe.headerPosition = 4090;
  Image image = Build(recipe);
  Storage storage{image.bytes};
  ZFileHeaderSearch found;
  ASSERT_EQ(Search(&storage, 0, &found), ZFileHeaderSearchResult::Found);
  EXPECT_EQ(found.headerPosition, 4090u);
  EXPECT_EQ(std::memcmp(found.header.md5Header, &image.bytes[image.At(ZFILE_HEADER_MD5_OFFSET)], 16), 0);
}

TEST(HeaderSearch, ShortAndCutStoragesAreNotArchives) {
  const std::vector<uint8_t> image = Written(3);
  ASSERT_GT(image.size(), 207u);
  const size_t cuts[] = {0, 4, 43, 100, 207};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    Storage storage{std::vector<uint8_t>(image.begin(), image.begin() + cut)};
    ZFileHeaderSearch found;
    EXPECT_EQ(Search(&storage, 0, &found), ZFileHeaderSearchResult::NotFound);
  }
}

TEST(HeaderSearch, HeadersWhoseTablesLieOutsideTheStorageAreRefused) {
  struct Case {
    const char* what;
    size_t offset;
    uint32_t value;
    uint16_t version;
  };
  // (Counts are bounded by the table loading, which knows the stored sizes.)
  const Case cases[] = {
      {"hash table past the end", 16, 0x7FFFFFF0u, 1},
      {"hash table at 0", 16, 0, 1},
      {"block table past the end", 20, 0x7FFFFFF0u, 1},
      {"block table before the hash table", 20, 4, 1},
      {"v3 archive size past the end", 44, 0x7FFFFFF0u, 3},
      {"v3 hash table past the end", 16, 0x7FFFFFF0u, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Image image = Build(OneFile(c.version));
    image.SetHeader32(c.offset, c.value);
    Storage storage{image.bytes};
    ZFileHeaderSearch found;
    EXPECT_EQ(Search(&storage, ZFILE_OPEN_HEADER_AT_START, &found), ZFileHeaderSearchResult::NotFound);
  }
}

bool NothingLocal(void*, uint64_t, uint64_t) { return false; }

TEST(HeaderSearch, RangesThatAreNotLocalStopTheSearch) {
  Storage storage{Written(1)};
  ZFileHeaderSearch found;
  EXPECT_EQ(ZFileFindArchiveHeader(ReadBytes, NothingLocal, &storage, storage.bytes.size(), ZFILE_OPEN_CHECK_LOCAL,
                                   "x", &found),
            ZFileHeaderSearchResult::NotLocal);
}

// A writer clears the magic from its first change until its write-back is
// done: that header ends the search, so the archive stored behind it (here
// at the next 512-byte boundary, as a file stored raw would be) is never
// taken for this one. Four zero bytes before anything else are no header.
TEST(HeaderSearch, AClearedMagicInFrontOfAWholeHeaderEndsTheSearch) {
  for (const uint16_t version : {1, 3}) {
    SCOPED_TRACE(version);
    const std::vector<uint8_t> outer = Written(version);
    std::vector<uint8_t> bytes = outer;
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    const size_t inner = bytes.size();
    const std::vector<uint8_t> second = Written(version);
    bytes.insert(bytes.end(), second.begin(), second.end());
    PutU32(&bytes, 0, 0);
    for (const uint32_t flags : {0u, static_cast<uint32_t>(ZFILE_OPEN_LAST_HEADER)}) {
      Storage storage{bytes};
      ZFileHeaderSearch found;
      EXPECT_EQ(Search(&storage, flags, &found), ZFileHeaderSearchResult::Unfinished) << flags;
    }
    // The cleared header damaged as well: not a header, the search goes on.
    std::vector<uint8_t> damaged = bytes;
    PutU32(&damaged, 4, 0xFFFFFFFFu);  // the header size
    Storage storage{damaged};
    ZFileHeaderSearch found;
    ASSERT_EQ(Search(&storage, 0, &found), ZFileHeaderSearchResult::Found);
    EXPECT_EQ(found.headerPosition, inner);
  }
}

}  // namespace
