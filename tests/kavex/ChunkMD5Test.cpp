// Files of archives that keep chunk MD5s: verified reads of every stored
// form in any piece size, damage to the data or to a digest found by exactly
// the reads that touch it, the zero-digest rule, writes in any order whose
// digests read back, hostile MD5 areas, and the stored special-file loader.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ArchiveFixture.h"
#include "GTest.h"
#include "SectorFixture.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"
#include "ZFileMD5Layer.h"

namespace {

using SectorFixture::Bytes;

constexpr uint32_t kChunk = 64;  // small chunks: many of them from little data

// Tests change image.bytes (or replace it) and then call Reload to open an archive over the new
// bytes. The block records in image stay as Build made them, so an edit must keep positions and
// sizes.
struct Harness {
  ArchiveFixture::Recipe recipe;
  ArchiveFixture::Image image;
  std::unique_ptr<ArchiveBuilder::MemoryArchive> archive;

  explicit Harness(ArchiveFixture::Recipe r) : recipe(std::move(r)) {
    image = ArchiveFixture::Build(recipe);
    Reload();
  }
  void Reload() {
    // Destroys the old archive first. The reset below evaluates its argument before deleting what
    // it held, so without this line two archives would be open at once.
    archive.reset();
    archive.reset(new ArchiveBuilder::MemoryArchive(image.bytes, 0));
  }
  // The same index picks the name from the recipe and the block record from the image, so both
  // must be in the same order. Returns null on failure; otherwise the caller releases the file.
  HZFile* Open(size_t index) {
    ZFileArchiveRef ref(archive->handle);
    HZFile* file = nullptr;
    if (!ref || !ZFileOpenFileExStack(recipe.files[index].name.c_str(), ref.Get(), HZArchive(), &image.blocks[index],
                                      static_cast<int32_t>(index), 0, &file))
      return nullptr;
    return file;
  }
  // Storage offset of a file's stored byte, and of its chunk digests.
  size_t DataAt(size_t index, uint64_t offset) const {
    // Block positions count from the archive header, not from the start of the storage, hence the
    // sum.
    return static_cast<size_t>(image.headerPosition + image.blocks[index].position + offset);
  }
  size_t DigestAt(size_t index, uint32_t chunk) const {
    // Digests lie directly behind the stored bytes, 16 bytes per chunk. With 660 stored bytes, the
    // digest of chunk 5 starts at offset 660 + 80 = 740 of the file's data.
    return DataAt(index, image.blocks[index].storedSize + 16ull * chunk);
  }
};

ArchiveFixture::Recipe ChunkedRecipe() {
  ArchiveFixture::Recipe recipe;
  recipe.version = 3;
  recipe.sectorShift = 0;  // 512-byte sectors
  recipe.md5ChunkSize = kChunk;
  // Separate from the chunk size on purpose: a test can keep the size and clear this, which gives
  // an archive that expects digests but has none written.
  recipe.chunkMD5s = true;
  return recipe;
}

ArchiveFixture::File FileOf(const std::string& name, const SectorFixture::Stored& stored) {
  ArchiveFixture::File f;
  f.name = name;
  f.stored = stored.bytes;
  // The unpacked size has to be given apart from the stored bytes, since an encoded form differs
  // in length.
  f.fileSize = stored.fileSize;
  f.flags = stored.flags;
  return f;
}

// A short read counts as a failure, even when the call itself reports success.
bool ReadAt(HZFile* file, uint64_t offset, uint32_t count, Bytes* out) {
  out->assign(count, 0);
  uint32_t done = 0;
  return HZFile::Read(file, out->data(), static_cast<int64_t>(offset), count, &done) && done == count;
}

// Size 0 succeeds without issuing a read. The step must not be 0, or the position would never
// advance.
bool ReadAll(HZFile* file, uint64_t size, uint32_t step, Bytes* out) {
  out->assign(static_cast<size_t>(size), 0);
  for (uint64_t at = 0; at < size;) {
    // Cuts the last piece to what is left, so the full-count check holds at the end: size 65 in
    // steps of 64 reads 64 bytes, then 1.
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(step, size - at));
    uint32_t done = 0;
    if (!HZFile::Read(file, out->data() + at, static_cast<int64_t>(at), want, &done) || done != want) return false;
    at += done;
  }
  return true;
}

int CountChain(const char* text) {
  int n = 0;
  for (ErrorRecord* r = GetErrorChain(); r; r = r->older)
    if (r->message && std::strstr(r->message, text)) ++n;
  return n;
}

// Counts from CountChain cover the whole chain, so a test empties it right before the read it
// wants to measure.
void ClearErrors() {
  SetErrorChain(nullptr);
  SetLastErrorCode(0);
}

TEST(ChunkMD5, ReadsEveryStoredFormInAnyPieces) {
  // Sizes around the edges: nothing, less than a chunk, exactly one chunk, one byte more, 512
  // bytes (8 chunks, one full sector), and 2573 bytes, which end in a 13-byte chunk.
  const uint64_t sizes[] = {0, 1, kChunk, kChunk + 1, 8 * kChunk, 40 * kChunk + 13};
  const uint32_t steps[] = {1, 13, kChunk - 1, kChunk, kChunk + 1, 3 * kChunk + 5, 1u << 20};
  enum Form { kWhole, kSectored, kSectoredChecksums, kSingleUnit, kFormCount };
  ArchiveFixture::Recipe recipe = ChunkedRecipe();
  // Adds special files to the archive, so that they too are stored with digests and must pass the
  // check.
  recipe.listFile = true;
  recipe.attributes = true;
  std::vector<Bytes> plains;
  for (uint64_t size : sizes) {
    for (int form = kWhole; form < kFormCount; ++form) {
      const Bytes plain = SectorFixture::MixedData(static_cast<size_t>(size), static_cast<uint32_t>(size + form));
      const std::string name = "f" + std::to_string(size) + "_" + std::to_string(form);
      // Stored bytes equal the plain ones here, so size and flags keep their defaults.
      if (form == kWhole) {
        ArchiveFixture::File f;
        f.name = name;
        f.stored = plain;
        recipe.files.push_back(f);
      } else {
        SectorFixture::Options o;
        // Must agree with sector shift 0 in the recipe, which means 512-byte sectors.
        o.sectorSize = 512;
        o.checksums = form == kSectoredChecksums;
        o.singleUnit = form == kSingleUnit;
        recipe.files.push_back(FileOf(name, SectorFixture::Encode(plain, o)));
      }
      // Pushed once per recipe file, in the same order, so that index i means the same file in
      // both lists.
      plains.push_back(plain);
    }
  }
  Harness h(recipe);
  ASSERT_TRUE(h.archive->opened);
  for (size_t i = 0; i < plains.size(); ++i) {
    HZFile* file = h.Open(i);
    ASSERT_NE(file, nullptr) << h.recipe.files[i].name;
    for (uint32_t step : steps) {
      SCOPED_TRACE(h.recipe.files[i].name + " step " + std::to_string(step));
      Bytes got;
      EXPECT_TRUE(ReadAll(file, plains[i].size(), step, &got));
      EXPECT_EQ(got, plains[i]);
    }
    EXPECT_TRUE(HZFile::Release(file));
  }
  // The special files came through the verifying read path: names resolve.
  HZFile* byName = nullptr;
  EXPECT_EQ(ZFileOpenFileExSimple(h.archive->handle, "f64_0", 0, &byName), 1);
  EXPECT_TRUE(HZFile::Release(byName));
}

TEST(ChunkMD5, DamageFailsExactlyTheReadsThatTouchIt) {
  // 660 bytes make 11 chunks: ten full ones and a last one of 20 bytes.
  const Bytes plain = SectorFixture::MixedData(10 * kChunk + 20, 3);
  ArchiveFixture::Recipe recipe = ChunkedRecipe();
  ArchiveFixture::File f;
  f.name = "data.bin";
  f.stored = plain;
  recipe.files.push_back(f);
  struct Read {
    uint64_t offset;
    uint32_t count;
    bool ok;
  };
  // Chunk 5 is damaged: [320, 384).
  const Read reads[] = {
      {0, static_cast<uint32_t>(plain.size()), false},  // the whole file
      {330, 1, false},                                  // one byte inside it
      {319, 1, true},                                   // the byte before
      {384, 1, true},                                   // the byte after
      {200, 100, true},                                 // chunks 3-4, partial head and tail
      {200, 180, false},                                // chunks 3-5
      {130, 500, false},                                // chunks 2-9, partial at both ends
      {384, 256, true},                                 // chunks 6-9, whole
      {640, 20, true},                                  // the short last chunk
  };
  for (int damage = 0; damage < 2; ++damage) {  // 0 a data byte, 1 a digest byte
    SCOPED_TRACE(damage ? "digest" : "data");
    Harness h(recipe);
    // The data case flips a bit in byte 329, which the one-byte read at 330 does not return. That
    // read must fail all the same, because a digest covers its whole chunk.
    h.image.bytes[damage ? h.DigestAt(0, 5) + 7 : h.DataAt(0, 5 * kChunk + 9)] ^= 0x40;
    h.Reload();
    ASSERT_TRUE(h.archive->opened);
    HZFile* file = h.Open(0);
    ASSERT_NE(file, nullptr);
    // One open file serves all the reads, and the first two fail. The good reads after them show
    // that a failure does not stick to the file.
    for (const Read& r : reads) {
      SCOPED_TRACE(std::to_string(r.offset) + "+" + std::to_string(r.count));
      Bytes got;
      EXPECT_EQ(ReadAt(file, r.offset, r.count, &got), r.ok);
      if (r.ok) {
        EXPECT_TRUE(std::equal(got.begin(), got.end(), plain.begin() + static_cast<ptrdiff_t>(r.offset)));
      }
    }
    // The policy declines each of three attempts, each reported, then the read fails.
    ClearErrors();
    Bytes got;
    EXPECT_FALSE(ReadAt(file, 330, 1, &got));
    EXPECT_EQ(CountChain("ValidateBlock fail"), 3);
    // The searches for 1 and 3 in the third number pin the first and last attempt; the total of
    // three above leaves room for just one more between them.
    EXPECT_EQ(CountChain("ValidateBlock fail 5 64 1 0"), 1);
    EXPECT_EQ(CountChain("ValidateBlock fail 5 64 3 0"), 1);
    // Reported once for the whole read, unlike the per-attempt records. The numbers match the
    // read's count of 1 and offset of 330.
    EXPECT_EQ(CountChain("InitializeMD5Buffer fail 1 330"), 1);
    EXPECT_EQ(CountChain("HandleMD5BlockError"), 3);
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST(ChunkMD5, MissingOrHostileAreasFailCleanly) {
  const Bytes plain = SectorFixture::MixedData(3 * kChunk, 5);
  struct Case {
    const char* label;
    uint64_t storedSize;  // kAuto: as placed
  };
  // No areas are written: the tables lie behind the data.
  const Case cases[] = {
      {"no area", ArchiveFixture::kAuto},
      {"area past the storage", 1u << 20},
      {"table beyond one request", uint64_t{1} << 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture::Recipe recipe = ChunkedRecipe();
    // The chunk size stays set, so readers still look for a table behind storedSize. At 2^40
    // stored bytes, 2^34 chunks would need 2^38 bytes of digests, more than a 32-bit read count
    // can express.
    recipe.chunkMD5s = false;
    ArchiveFixture::File f;
    f.name = "x";
    f.stored = plain;
    f.storedSize = c.storedSize;
    recipe.files.push_back(f);
    Harness h(recipe);
    ASSERT_TRUE(h.archive->opened);
    HZFile* file = h.Open(0);
    Bytes got;
    // Refusing at the open or at the read are both accepted, so a null file is no test failure
    // here.
    EXPECT_FALSE(file && ReadAt(file, 0, 10, &got));
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST(ChunkMD5, StoredSpecialFileLoaderChecksTheDigests) {
  ArchiveFixture::Recipe recipe = ChunkedRecipe();
  recipe.listFile = true;
  for (int i = 0; i < 20; ++i) recipe.files.push_back(ArchiveFixture::PlainFile("name" + std::to_string(i), "x"));
  for (int damage = 0; damage < 2; ++damage) {
    Harness h(recipe);
    const size_t list = h.image.blocks.size() - 1;  // "(listfile)" is the last file
    if (damage) {
      h.image.bytes[h.DataAt(list, 3)] ^= 1;
      h.Reload();
    }
    ZFileArchiveLock ref(h.archive->handle);
    ASSERT_TRUE(ref);
    // Has to succeed with the damaged list too: the damage should surface in the loader call
    // below, not here.
    ASSERT_TRUE(InitializeTables(ZFileArchiveObjectOf(ref.Get())));
    std::vector<uint8_t> text;
    // Starts as true so that the loader itself must clear it. A damaged list has to fail as
    // present but unreadable, not as missing.
    bool absent = true;
    EXPECT_EQ(ZFileLoadStoredSpecialFile(ZFileArchiveObjectOf(ref.Get()), ZFILE_LISTFILE_NAME, &text, &absent),
              damage == 0);
    EXPECT_FALSE(absent);
    if (!damage) {
      EXPECT_EQ(std::string(text.begin(), text.end()).substr(0, 7), "name0\r\n");
    }
  }
}

// The layer's state over a memory storage, without an archive: the MD5 unit
// reads and writes the storage at offset 0.
struct Direct {
  HZFile* storage = nullptr;
  IOUnit* md5 = nullptr;
  IOUnit* file = nullptr;

  // Any early return leaves md5 null, which the tests assert on before they use the object.
  explicit Direct(const Bytes& bytes, uint64_t dataLength) {
    if (!ZFileOpenMemoryIOUnit(nullptr, &storage)) return;
    if (!bytes.empty() && !HZFile::Write(storage, bytes.data(), 0, static_cast<uint32_t>(bytes.size()))) return;
    md5 = ZFileAllocateIOUnit();
    md5->handler = new System_Kavex::IOHandler(md5, storage, 0);
    md5->errorPolicy = new Tessaril::Kavex::KvxErrorHandler();
    file = ZFileAllocateIOUnit();
    file->entry.fileSize = dataLength;
  }
  ~Direct() {
    if (md5) {
      // The unit holds these as raw pointers, so they are deleted before it is freed. The storage
      // goes last, since the handler was built over it.
      delete md5->handler;
      delete md5->errorPolicy;
      ZFileFreeIOUnit(md5);
    }
    ZFileFreeIOUnit(file);
    (void)HZFile::Release(storage);
  }
  Bytes Stored() const {
    Bytes out(static_cast<size_t>(HZFile::GetSize(storage)));
    uint32_t done = 0;
    if (!out.empty()) (void)HZFile::Read(storage, out.data(), 0, static_cast<uint32_t>(out.size()), &done);
    return out;
  }
};

TEST(ChunkMD5, ZeroDigestsPassOnlyWhileWriting) {
  // Data of 3 chunks followed by a table of zeros: "not hashed yet".
  Bytes bytes = SectorFixture::MixedData(3 * kChunk, 9);
  bytes.resize(bytes.size() + 3 * 16, 0);
  for (bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "writing" : "reading");
    Direct d(bytes, 3 * kChunk);
    ASSERT_NE(d.md5, nullptr);
    System_Kavex::MD5VerifyData state(d.md5, d.file, kChunk, writing);
    // A stored table is what reading checks against; a writer's is its own.
    Bytes out(70);
    // Bytes 10 to 79 touch chunks 0 and 1, both in part, so the outcome rests on two zero digests.
    uint32_t count = 70;
    EXPECT_EQ(state.ValidateRead(out.data(), 10, &count), writing);
  }
}

TEST(ChunkMD5, WritesInAnyOrderStoreDigestsThatReadBack) {
  // 606 bytes: nine full chunks and one of 30 bytes, so ten digests.
  const Bytes plain = SectorFixture::MixedData(9 * kChunk + 30, 11);
  struct Piece {
    uint64_t offset;
    uint32_t count;
  };
  struct Case {
    const char* label;
    // Together the pieces must cover the data without holes. Their cuts fall inside chunks: 150
    // splits chunk 2 and 300 splits chunk 4, so those chunks are completed by a later write.
    std::vector<Piece> pieces;
  };
  const uint32_t size = static_cast<uint32_t>(plain.size());
  const Case cases[] = {
      {"one write", {{0, size}}},
      {"odd pieces in order", {{0, 37}, {37, 100}, {137, 1}, {138, 63}, {201, size - 201}}},
      {"tail first, head last (a sector writer)", {{150, 200}, {350, size - 350}, {0, 150}}},
      {"gap inside a chunk, filled later", {{0, 10}, {300, size - 300}, {10, 290}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Direct d(Bytes(), 0);
    ASSERT_NE(d.md5, nullptr);
    {
      System_Kavex::MD5VerifyData state(d.md5, d.file, kChunk, true);
      for (const Piece& p : c.pieces) ASSERT_TRUE(state.Write(plain.data() + p.offset, static_cast<int64_t>(p.offset), p.count));
      // The end is the highest one reached, not that of the last write: with the tail first, the
      // last piece stops at 150 but 606 is expected.
      EXPECT_EQ(state.WrittenEnd(), size);
      ASSERT_TRUE(state.StoreTable());
      // Reads while writing see what was written.
      Bytes out(size);
      uint32_t count = size;
      EXPECT_TRUE(state.ValidateRead(out.data(), 0, &count));
      EXPECT_EQ(out, plain);
    }
    const Bytes stored = d.Stored();
    // 606 data bytes plus 160 bytes of digests give 766, so nothing may lie between or behind
    // them.
    ASSERT_EQ(stored.size(), size + 16u * 10);
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), stored.begin()));
    // Checks the table with a separate function, so that a writer and reader sharing the same
    // mistake would not pass.
    EXPECT_TRUE(ZFileCheckChunkMD5s(stored.data(), size, kChunk, stored.data() + size));
  }
}

TEST(ChunkMD5, RewritesThroughAnOpenFileReadBackVerified) {
  // A file of the archive rewritten through its MD5 unit (the handler's
  // source) lands with fresh digests that a new reader accepts.
  const Bytes before = SectorFixture::MixedData(6 * kChunk + 5, 1);
  const Bytes after = SectorFixture::MixedData(6 * kChunk + 5, 2);
  ArchiveFixture::Recipe recipe = ChunkedRecipe();
  ArchiveFixture::File f;
  f.name = "r.bin";
  f.stored = before;
  recipe.files.push_back(f);
  Harness h(recipe);
  std::vector<uint8_t>& live = h.archive->bytes;  // the storage of the open archive
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  HZFile* md5 = file->unit->handler->GetSource();
  ASSERT_NE(md5->unit->layers->flags & kKvxstackMD5, 0u);
  // Offsets in the source are not offsets in the file, so the writes below add this base.
  const int64_t base = file->unit->handler->GetDataOffset();
  // The tail goes first, and the cut at 100 falls inside chunk 1 (64 to 127). Its final digest
  // therefore needs both writes.
  ASSERT_TRUE(HZFile::Write(md5, after.data() + 100, base + 100, static_cast<uint32_t>(after.size() - 100)));
  ASSERT_TRUE(HZFile::Write(md5, after.data(), base, 100));
  EXPECT_TRUE(HZFile::Release(file));  // the close stores the digests
  // Must come before Reload, which destroys the archive that live refers to. Old and new data have
  // equal length, so the block record used by Open still fits.
  h.image.bytes = live;
  h.Reload();
  HZFile* again = h.Open(0);
  ASSERT_NE(again, nullptr);
  Bytes got;
  EXPECT_TRUE(ReadAll(again, after.size(), 50, &got));
  EXPECT_EQ(got, after);
  EXPECT_TRUE(HZFile::Release(again));
}

}  // namespace
