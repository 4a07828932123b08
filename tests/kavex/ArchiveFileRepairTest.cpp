// The repair hook of files inside archives: what HZFile::TryRepair tries,
// what it writes to the repair log, that only caches lose entries, and the
// swap to a file found again elsewhere. Also the plain policy's declines.
#include <string>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ArchiveBuilder.h"
#include "GTest.h"
#include "ZFileIOHandler.h"

namespace {

// The log sink is a plain function taking one line, so what it receives has to land in a global
// that the tests can read. LogCapture empties it at the start of each test.
std::vector<std::string> g_log;
void Capture(const char* line) { g_log.push_back(line); }

// Declare it first in a test: locals are destroyed in reverse order, so the sink and hooks stay
// set until the archives declared after it are gone. Resetting the hooks to null matters to
// TheDefaultPurgeDeletesFromTheCache, which installs none and expects the default ones.
struct LogCapture {
  LogCapture() {
    g_log.clear();
    ZFileSetRepairLogSink(Capture);
  }
  ~LogCapture() {
    ZFileSetRepairLogSink(nullptr);
    ZFileSetRepairHooks(nullptr);
  }
};

// A written archive of one file, "a.txt", and where its entry lies.
struct Image {
  std::vector<uint8_t> bytes;
  ZFileBlockRecord block{};
  // Below zero means no entry was located; OpenFirst refuses such an image.
  int32_t index = -1;
};

// Empty bytes tell that the entry could not be located in the built archive.
Image OneText(const std::string& text) {
  ArchiveBuilder::Recipe recipe;
  recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", text));
  Image image;
  image.bytes = ArchiveBuilder::Build(recipe);
  if (!ArchiveBuilder::Locate(image.bytes, "a.txt", &image.block, &image.index)) image.bytes.clear();
  return image;
}

// Opens by block record and index instead of looking the name up, so the image must be the one the
// archive was built from. The archive reference is held only for the open. The caller releases the
// returned file; null means failure.
HZFile* OpenFirst(HZArchive handle, const Image& image) {
  ZFileArchiveRef ref(handle);
  HZFile* file = nullptr;
  if (!ref || image.index < 0 ||
      !ZFileOpenFileExStack("a.txt", ref.Get(), HZArchive(), &image.block, image.index, 0, &file))
    return nullptr;
  return file;
}

// The text is cut to the count really read, so a short read shows up as a shorter string and not
// as trailing zero bytes.
std::string ReadText(HZFile* file) {
  std::string text(static_cast<size_t>(HZFile::GetSize(file)), '\0');
  uint32_t done = 0;
  if (!HZFile::Read(file, &text[0], 0, static_cast<uint32_t>(text.size()), &done)) return "<failed>";
  text.resize(done);
  return text;
}

TEST(ArchiveFileRepair, NothingToRepairWithoutAUnit) {
  LogCapture capture;
  EXPECT_FALSE(HZFile::TryRepair(nullptr));
  HZFile empty{nullptr};
  EXPECT_FALSE(HZFile::TryRepair(&empty));
  EXPECT_TRUE(g_log.empty());
}

TEST(ArchiveFileRepair, AnIncompletePatchChainIsLogged) {
  LogCapture capture;
  const Image image = OneText("hello");
  ArchiveBuilder::MemoryArchive archive(image.bytes, 0);
  HZFile* file = OpenFirst(archive.handle, image);
  ASSERT_NE(file, nullptr);
  // Set by hand to reach the patch chain branch, since a plain one-file archive has no chain to be
  // incomplete.
  file->unit->repairAllowed = 0;
  EXPECT_FALSE(HZFile::TryRepair(file));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Repair of memory.kvx # a.txt: failed due to incomplete patch chain.\n");
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(ArchiveFileRepair, OnlyCachesArePurged) {
  LogCapture capture;
  int deletes = 0;
  // A lambda used as a function pointer cannot capture, so the counter is reached through a
  // static. It is assigned apart from its initializer because that runs only once, while the
  // counter is a new local each time the test is repeated.
  static int* s_deletes = nullptr;
  s_deletes = &deletes;
  ZFileRepairHooks hooks = {};
  hooks.deleteFile = [](HZArchive, const char*) {
    ++*s_deletes;
    return true;
  };
  ZFileSetRepairHooks(&hooks);
  const Image image = OneText("hello");
  // A writable target keeps its file; so does a plain read-only archive.
  ArchiveBuilder::MemoryArchive plain(image.bytes, 0);
  HZFile* file = OpenFirst(plain.handle, image);
  ASSERT_NE(file, nullptr);
  // Opened without the cache flag, the archive is left alone before any hook is called or any line
  // logged.
  EXPECT_FALSE(HZFile::TryRepair(file));
  EXPECT_EQ(deletes, 0);
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(HZFile::Release(file));

  // A cache loses the entry; without a way to find the file again the repair fails.
  ArchiveBuilder::MemoryArchive cache(image.bytes, ZFILE_OPEN_CACHE, "cache.kvx");
  ASSERT_TRUE(cache.opened);
  file = OpenFirst(cache.handle, image);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(HZFile::TryRepair(file));
  EXPECT_EQ(deletes, 1);
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Cache Purge of a.txt: success\n");
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(ArchiveFileRepair, WithoutADeleteThePurgeFailsCleanly) {
  LogCapture capture;
  // A hook table with null members is not the same as no table: here the purge has nothing to
  // call, while a null table brings back the default delete.
  const ZFileRepairHooks none = {};
  ZFileSetRepairHooks(&none);
  const Image image = OneText("hello");
  ArchiveBuilder::MemoryArchive cache(image.bytes, ZFILE_OPEN_CACHE, "cache.kvx");
  HZFile* file = OpenFirst(cache.handle, image);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(HZFile::TryRepair(file));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Cache Purge of a.txt: failed\n");
  EXPECT_EQ(ReadText(file), "hello");
  // A failed purge leaves the unit unmarked and readable; only the successful swap in
  // APurgedFileIsFoundAgainElsewhere shows the mark set.
  EXPECT_EQ(file->unit->repairAttempted, 0);
  EXPECT_TRUE(HZFile::Release(file));
}

// By default the purge deletes through the archive API; with no other
// archive holding the file there is nothing to reopen, so the repair fails
// and the caller keeps reading its old unit.
TEST(ArchiveFileRepair, TheDefaultPurgeDeletesFromTheCache) {
  LogCapture capture;
  const Image image = OneText("hello");
  ArchiveBuilder::MemoryArchive cache(image.bytes, ZFILE_OPEN_CACHE, "cache.kvx");
  HZFile* file = OpenFirst(cache.handle, image);
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(HZFile::TryRepair(file));
  ASSERT_EQ(g_log.size(), 1u);
  EXPECT_EQ(g_log[0], "Cache Purge of a.txt: success\n");
  HZArchive found;
  EXPECT_EQ(ZFileFileExists(cache.handle, "a.txt", 0, &found), 0);
  // The entry is gone from the cache, yet the file opened earlier still reads its data.
  EXPECT_EQ(ReadText(file), "hello");
  EXPECT_TRUE(HZFile::Release(file));
}

// The file found again in another archive replaces the caller's unit.
struct Elsewhere {
  HZArchive handle;
  const Image* image;
};
// Global because the reopen hook cannot capture. The archive and image it refers to are locals of
// the test and must outlive the TryRepair call.
Elsewhere g_elsewhere;

TEST(ArchiveFileRepair, APurgedFileIsFoundAgainElsewhere) {
  LogCapture capture;
  // The two texts differ in the last letter only, so reading "hello" at the end proves that the
  // data comes from the other archive. Both archives are well formed; the repair is started by a
  // direct call, not by a read error.
  const Image damaged = OneText("hellx");
  const Image sound = OneText("hello");
  ArchiveBuilder::MemoryArchive cache(damaged.bytes, ZFILE_OPEN_CACHE, "cache.kvx");
  ArchiveBuilder::MemoryArchive lower(sound.bytes, 0, "lower.kvx");
  g_elsewhere = {lower.handle, &sound};
  ZFileRepairHooks hooks = {};
  // Reports success without deleting anything, which is enough to let the repair go on to the
  // reopen hook.
  hooks.deleteFile = [](HZArchive, const char*) { return true; };
  hooks.reopenFile = [](HZArchive, const char*, const uint8_t*, HZFile** out) {
    *out = OpenFirst(g_elsewhere.handle, *g_elsewhere.image);
    return *out != nullptr;
  };
  ZFileSetRepairHooks(&hooks);
  HZFile* file = OpenFirst(cache.handle, damaged);
  ASSERT_NE(file, nullptr);
  // Kept for comparing addresses only; it must not be dereferenced once the repair has swapped the
  // unit.
  IOUnit* before = file->unit;
  EXPECT_TRUE(HZFile::TryRepair(file));
  EXPECT_NE(file->unit, before);
  // The mark is on the unit that was swapped in, which OpenFirst had just opened.
  EXPECT_EQ(file->unit->repairAttempted, 1);
  EXPECT_EQ(HZFile::GetOwnerArchive(file), lower.handle);
  EXPECT_EQ(ReadText(file), "hello");
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(ArchiveFileRepair, ThePlainPolicyDeclinesWithAReport) {
  Tessaril::Kavex::KvxErrorHandler policy;
  // Starts from an empty chain, so the entry checked below can only come from this call. The null
  // file is what yields the invalid handle text.
  SetErrorChain(nullptr);
  EXPECT_FALSE(policy.HandleReadChecksumError(nullptr));
  ASSERT_NE(GetErrorChain(), nullptr);
  EXPECT_STREQ(GetErrorChain()->message,
               "'Tessaril::Kavex::KvxErrorHandler::HandleReadChecksumError' error handler disabled for "
               "'<invalid handle>'.");
  EXPECT_EQ(GetErrorChain()->code, 104);
  EXPECT_EQ(GetErrorChain()->facility, 4);
  // Cleared again so that the null check further down shows that the sector calls decline without
  // a report, unlike the checksum handler.
  SetErrorChain(nullptr);
  EXPECT_FALSE(policy.ReportBadSector(3));
  std::vector<uint32_t> sectors;
  EXPECT_FALSE(policy.GetReportedSectors(&sectors));
  EXPECT_EQ(GetErrorChain(), nullptr);
  Tessaril::Kavex::KvxStandaloneRepairErrorHandler standalone;
  EXPECT_FALSE(standalone.ReportBadSector(3));
}

}  // namespace
