// Writing files into archives: round trips create -> write -> close -> open
// -> read over versions, table forms, every compression the writers can
// make, sizes and write pieces; stored forms (single units, checksum
// blocks, one-piece against odd-piece writes); short, empty and out-of-order
// writes; replace, delete and delete markers; fast and slow copies; failed
// creations; a write failed at each of its storage writes in turn; two
// threads writing into one archive and one thread with two new files.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

// ScratchFolder.h brings windows.h first: File.h then undoes its name macros.
#include "ScratchFolder.h"
#include "ScratchFolderTest.h"
#include "ArchiveBuilder.h"
#include "TestThread.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "ArchiveFixture.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ZFileArchiveObject.h"
#include "ZFileIOHandler.h"

namespace {

// Archives are created with this sector size, and the test sizes are counted in it, so each
// boundary case follows from this one value.
constexpr uint32_t kSector = 4096;
constexpr uint32_t kCompressed = ZFILE_FLAG_COMPRESS;
constexpr uint32_t kWhole = 0xFFFFFFFFu;  // write in one piece

// Half text, half noise: every codec finds something to do, none removes all.
std::string Mixed(size_t size, uint32_t seed) {
  // Blocks of 512 bytes alternate: bytes 0 to 511 repeat the 14-character text, 512 to 1023 are
  // noise, and so on. The same size and seed give the same bytes, so a test builds its expected
  // content again instead of keeping it.
  std::string out(size, '\0');
  uint32_t state = seed * 2654435761u + 1;
  // The state advances on text bytes too, so with one seed a shorter string is the start of a
  // longer one. Content of up to 512 bytes is text alone and does not depend on the seed.
  for (size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    // The top byte is taken because the low bits of such a generator repeat after short periods
    // and would compress too well.
    out[i] = (i / 512) % 2 ? static_cast<char>(state >> 24) : static_cast<char>("kavex archive "[i % 14]);
  }
  return out;
}

class FileWrite : public TestSupport::ScratchFolderTest {
 protected:
  FileWrite() : ScratchFolderTest("FileWrite") {}

  // Makes an empty archive in a fresh disk file and gives the handle through out. The defaults are
  // version 1 with plain tables.
  static bool Create(const std::string& path, HZArchive* out, uint16_t version = 1, bool compressTables = false) {
    ZFileCreateArchiveParams params;
    params.sectorSize = kSector;
    params.forceVersion3 = version == 3;
    params.compressedTables = compressTables;
    HZFile* storage = nullptr;
    if (!ZFileOpenDiskIOUnit(path.c_str(), kZFileDiskReplace, &storage)) return false;
    const bool created = ZFileCreateArchive(storage, path.c_str(), 0, 0, out, &params);
    // Release stands first so that this reference is dropped even when the creation failed. The
    // archive goes on using its storage afterwards, so it has to hold the storage by itself.
    return HZFile::Release(storage) && created;
  }

};

// False covers a refused creation as well as a failed write. Without ZFILE_CREATE_REPLACE in
// flags, a name that already has an entry is refused.
bool Write(HZArchive archive, const std::string& name, const std::string& data, uint32_t flags,
           uint32_t piece = kWhole) {
  return ArchiveBuilder::WriteFile(archive, name, data, flags, piece);
}

// A file that cannot be opened or read gives "<failed>", which keeps it apart from an empty file,
// whose result is "".
std::string Read(HZArchive archive, const std::string& name, uint32_t flags = 0) {
  return ArchiveBuilder::ReadFile(archive, name, flags);
}

// The stored bytes of a file (its sector table and checksums included).
std::string Stored(HZArchive archive, const std::string& name) { return Read(archive, name, kZFileOpenRaw); }

// Uses the public query, for files expected to exist. StateOf looks into the tables directly and
// also serves names whose file failed or was never created.
bool Record(HZArchive handle, const std::string& name, ZFileBlockRecord* record) {
  return ZFileQueryBlockEntry(handle, name.c_str(), nullptr, 0, nullptr, record);
}

// The record behind a name whatever its flags, and the archive's counters.
struct State {
  // True when the name has a hash entry, which does not mean that the file exists: a failed write
  // can leave its entry behind without ZFILE_FLAG_EXISTS in the record.
  bool hashed = false;
  ZFileBlockRecord record{};
  uint64_t reserved = 0;
  size_t blocks = 0;
  // Whether a new file still holds the append position. Left true after a failure, it would keep
  // later files from being placed.
  bool placementHeld = false;
};
// Copies everything while the archive is locked, so the result stays valid after the lock goes.
// Tests that want just the counters pass "x", a name none of them creates.
State StateOf(HZArchive handle, const std::string& name) {
  State state;
  ZFileArchiveLock ref(handle);
  ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
  const int32_t slot = ZFileFindHashEntry(name.c_str(), archive->hashTable.data(),
                                          static_cast<uint32_t>(archive->hashTable.size()), 0, 0, false);
  state.hashed = slot >= 0;
  // The block index comes from the table and may lie outside the block list. The record then stays
  // zeroed, so a test of its flags reads as not existing.
  if (slot >= 0 && archive->hashTable[slot].blockIndex < archive->blocks.size())
    state.record = archive->blocks[archive->hashTable[slot].blockIndex];
  state.reserved = archive->reservedSpace;
  state.blocks = archive->blocks.size();
  state.placementHeld = archive->spaceLock.PlacementHeld();
  return state;
}

// One way of storing a file: the label becomes part of its name, flags go to the creation and code
// to ZFileSetArchiveCompressionTypes.
struct Codec {
  const char* label;
  uint32_t flags;
  uint16_t code;
};
// The plain row needs a code as well, because the round trip sets the compression types for each
// row before it looks at the flags. Codes of two steps join their bits, 0x20 and 0x02 giving 0x22,
// while 0x12 is LZMA by itself and not bzip2 with zlib.
const Codec kCodecs[] = {
    {"plain", 0, 2},          {"zlib", kCompressed, 0x02},        {"bzip2", kCompressed, 0x10},
    {"lzma", kCompressed, 0x12}, {"sparse", kCompressed, 0x20},   {"dcl", kCompressed, 0x08},
    {"sparse+zlib", kCompressed, 0x22}, {"sparse+bzip2", kCompressed, 0x30},
};
// Empty, one byte, exactly one sector, one byte into a second sector, and 20487 bytes, which are
// five full sectors and a last one of 7 bytes.
const size_t kSizes[] = {0, 1, kSector, kSector + 1, 5 * kSector + 7};
// 777 does not divide 4096: five pieces make 3885 bytes and the sixth runs on to 4662, so a single
// write both ends one sector and begins the next.
const uint32_t kPieces[] = {kWhole, 777};

// Builds names such as "zlib\4097-odd". Writing and checking loops both call it, so they agree on
// the name without a list.
std::string NameOf(const Codec& codec, size_t size, uint32_t piece) {
  return std::string(codec.label) + "\\" + std::to_string(size) + (piece == kWhole ? "-whole" : "-odd");
}

// The tables of an archive open for writing may change after a lookup: a
// file opened from what the lookup found is looked up again by name there,
// and reads what the archive holds now.
TEST_F(FileWrite, FoundFileOfAWritableArchiveIsLookedUpAgain) {
  const std::string path = Path("found.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, &handle));
  ASSERT_TRUE(Write(handle, "file.txt", "before", 0));
  HZArchive found;
  int32_t index = -1;
  ZFileBlockRecord record{};
  // Keeps the index and record of the old content, which the replacement below makes stale.
  ASSERT_EQ(GetFileBlockEntry("file.txt", nullptr, handle, 0, &found, nullptr, &index, nullptr, -1, &record),
            ZFILE_LOOKUP_IN_TABLES);
  ASSERT_TRUE(Write(handle, "file.txt", "after the change", ZFILE_CREATE_REPLACE));
  HZFile* file = nullptr;
  // The stale index and record go in on purpose. The old content has 6 bytes and the new one 16,
  // so using the old record would show in the length as well as in the text.
  ASSERT_EQ(ZFileOpenFoundFile(found, "file.txt", nullptr, 0, index, record, &file), 1);
  char bytes[32] = {};
  uint32_t got = 0;
  EXPECT_TRUE(ZFileReadFile(file, bytes, sizeof bytes, &got));
  EXPECT_EQ(std::string(bytes, got), "after the change");
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_TRUE(ZFileCloseArchive(handle));
}

// Each of the four archive forms takes 80 files: eight codecs, five sizes and two piece sizes.
// They are checked once while the archive is open for writing and again after it is closed and
// opened anew.
TEST_F(FileWrite, RoundTripsEveryCodecSizeAndPieceThroughWriteBack) {
  const struct {
    uint16_t version;
    bool compressTables;
  } archives[] = {{1, false}, {1, true}, {3, false}, {3, true}};
  for (const auto& form : archives) {
    SCOPED_TRACE(testing::Message() << "version " << form.version << " compressed tables " << form.compressTables);
    const std::string path = Path("round.kvx");
    HZArchive handle;
    ASSERT_TRUE(Create(path, &handle, form.version, form.compressTables));
    uint32_t seed = 0;
    for (const Codec& codec : kCodecs) {
      // Holds for the files created from here on, so it has to come before the writes of this
      // codec.
      ASSERT_TRUE(ZFileSetArchiveCompressionTypes(handle, 1, &codec.code));
      for (size_t size : kSizes)
        for (uint32_t piece : kPieces) {
          const std::string name = NameOf(codec, size, piece);
          ASSERT_TRUE(Write(handle, name, Mixed(size, ++seed), codec.flags, piece)) << name;
          // Read back through the read path while the archive is still open.
          EXPECT_EQ(Read(handle, name), Mixed(size, seed)) << name;
        }
    }
    ASSERT_TRUE(ZFileCloseArchive(handle));
    // A successful close leaves no backup file beside the archive.
    EXPECT_FALSE(Tessaril::File::IsFile((path + ZFILE_BACKUP_SUFFIX).c_str()));

    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
    // The seeds run from 1 to 80 in writing order. This loop must nest codec, size and piece as
    // the writing loop does, or it would expect the content of another file.
    seed = 0;
    for (const Codec& codec : kCodecs)
      for (size_t size : kSizes)
        for (uint32_t piece : kPieces) {
          const std::string name = NameOf(codec, size, piece);
          EXPECT_EQ(Read(handle, name), Mixed(size, ++seed)) << name;
          ZFileBlockRecord record;
          ASSERT_TRUE(Record(handle, name, &record)) << name;
          EXPECT_TRUE(record.flags & ZFILE_FLAG_EXISTS) << name;
          const std::string data = Mixed(size, seed);
          // The record's checksum covers the content before compression, so it is the same for
          // each codec.
          EXPECT_EQ(record.crc32, Tessaril::Hash::CRC32(data.size(), data.data(), 0)) << name;
          // Compressed content that fits one sector is stored as a single unit without a sector
          // table: 1 and 4096 bytes are, 4097 bytes are not. Empty and plain files never get the
          // flag.
          const bool single = codec.flags && size > 0 && size <= kSector;
          EXPECT_EQ((record.flags & ZFILE_FLAG_SINGLE_UNIT) != 0, single) << name;
          if (single) {
            EXPECT_FALSE(record.flags & ZFILE_FLAG_SECTORED_NEW) << name;
          }
          // Plain files have neither a sector table nor a checksum block, so they take exactly
          // their own size.
          if (!codec.flags) {
            EXPECT_EQ(record.storedSize, size) << name;
          }
        }
    ASSERT_TRUE(ZFileCloseArchive(handle));
  }
}

TEST_F(FileWrite, StoredFormsOfSectorsTablesAndChecksums) {
  HZArchive handle;
  ASSERT_TRUE(Create(Path("forms.kvx"), &handle));
  // 28772 bytes: seven full sectors and an eighth of 100 bytes, hence n is 8.
  const std::string data = Mixed(7 * kSector + 100, 7);
  const uint32_t n = 8;
  struct Case {
    uint16_t code;
    bool checksums;  // zlib, bzip2 and LZMA check themselves
  } cases[] = {{0x02, false}, {0x10, false}, {0x20, true}, {0x08, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_TRUE(ZFileSetArchiveCompressionTypes(handle, 1, &c.code));
    ASSERT_TRUE(Write(handle, "whole", data, kCompressed | ZFILE_CREATE_REPLACE));
    // The pieces are one byte, one less and one more than a sector, and more than two sectors at
    // once. Buffering must cut the same sectors from all of them, so the stored bytes have to
    // match those of the single write.
    for (uint32_t piece : {1u, 4095u, 4097u, 10000u}) {
      ASSERT_TRUE(Write(handle, "pieces", data, kCompressed | ZFILE_CREATE_REPLACE, piece));
      EXPECT_EQ(Stored(handle, "pieces"), Stored(handle, "whole")) << piece;
    }
    const std::string stored = Stored(handle, "whole");
    // Guards the copy below, which reads ten offsets, or 40 bytes.
    ASSERT_GE(stored.size(), (n + 2) * 4);
    uint32_t table[n + 2];
    std::memcpy(table, stored.data(), sizeof table);
    // The table starts with the offset of the first sector, which lies right behind the table
    // itself: 10 entries of 4 bytes give 40.
    EXPECT_EQ(table[0], (n + 2) * 4);
    // Entry 8 is the end of the last sector and entry 9 the end of the checksum block. They are
    // equal when no such block was written.
    EXPECT_EQ(table[n + 1] != table[n], c.checksums);
    EXPECT_EQ(table[n + 1], stored.size());
    EXPECT_EQ(Read(handle, "whole"), data);
  }
  // A single unit asked for stays one unit over many sectors.
  ASSERT_TRUE(Write(handle, "unit", data, kCompressed | ZFILE_FLAG_SINGLE_UNIT));
  ZFileBlockRecord record;
  ASSERT_TRUE(Record(handle, "unit", &record));
  EXPECT_TRUE(record.flags & ZFILE_FLAG_SINGLE_UNIT);
  EXPECT_EQ(Read(handle, "unit"), data);
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileWrite, ShortEmptyAndOutOfOrderWrites) {
  HZArchive handle;
  ASSERT_TRUE(Create(Path("short.kvx"), &handle));
  // 12298 bytes, announced in full below while only 10, 4096, 4101 or 8193 of them are written. At
  // 4096 no partial sector is left over for the close.
  const std::string data = Mixed(3 * kSector + 10, 3);
  for (uint32_t flags : {0u, kCompressed}) {
    SCOPED_TRACE(flags);
    // Announced larger than written: the file ends with what was written,
    // the buffered partial sector compressed as the last one.
    for (size_t written : {size_t{10}, size_t{kSector}, size_t{kSector + 5}, size_t{2 * kSector + 1}}) {
      HZFile* file = nullptr;
      ASSERT_TRUE(ZFileCreateFile(handle, "short", static_cast<uint32_t>(data.size()), flags | ZFILE_CREATE_REPLACE,
                                  &file));
      ASSERT_TRUE(ZFileWriteFile(file, data.data(), static_cast<uint32_t>(written)));
      // The close finishes the file, since it is what stores the buffered rest and settles the
      // final size. Its result therefore counts as much as that of the write.
      ASSERT_TRUE(HZFile::Release(file));
      EXPECT_EQ(Read(handle, "short"), data.substr(0, written)) << written;
    }
    // Closed without a write: an empty file at position 0.
    HZFile* file = nullptr;
    ASSERT_TRUE(ZFileCreateFile(handle, "empty", 0, flags | ZFILE_CREATE_REPLACE, &file));
    ASSERT_TRUE(HZFile::Release(file));
    ASSERT_TRUE(ZFileCreateFile(handle, "unwritten", 100, flags | ZFILE_CREATE_REPLACE, &file));
    ASSERT_TRUE(HZFile::Release(file));
    for (const char* name : {"empty", "unwritten"}) {
      ZFileBlockRecord record;
      ASSERT_TRUE(Record(handle, name, &record)) << name;
      EXPECT_EQ(record.position, 0u);
      EXPECT_EQ(record.storedSize, 0u);
      EXPECT_EQ(record.fileSize, 0u);
      EXPECT_EQ(Read(handle, name), "");
    }
    // A write past the bytes written so far, or beyond the size, fails and
    // the file never exists.
    ASSERT_TRUE(ZFileCreateFile(handle, "order", 100, flags | ZFILE_CREATE_REPLACE, &file));
    // Moving the pointer past the written bytes is allowed; it is the write at that place that
    // fails.
    EXPECT_EQ(ZFileSetFilePointer(file, 10, 0), 10);
    EXPECT_FALSE(ZFileWriteFile(file, data.data(), 10));
    // The earlier failure is remembered, and the close reports it again.
    EXPECT_FALSE(HZFile::Release(file));
    // Asks for the flag and not for the hash entry, because the entry may stay behind. That is
    // also why the next creation of this name passes ZFILE_CREATE_REPLACE.
    EXPECT_FALSE(StateOf(handle, "order").record.flags & ZFILE_FLAG_EXISTS);
    ASSERT_TRUE(ZFileCreateFile(handle, "order", 100, flags | ZFILE_CREATE_REPLACE, &file));
    // One byte more than the 100 announced. The source holds far more, so the size is the sole
    // reason to refuse.
    EXPECT_FALSE(ZFileWriteFile(file, data.data(), 101));
    (void)HZFile::Release(file);
    EXPECT_EQ(ZFileFileExists(handle, "order", 0, nullptr), 0);
  }
  // The short, unwritten and failed files have all given back the space reserved for their
  // announced size.
  EXPECT_EQ(StateOf(handle, "x").reserved, 0u);
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileWrite, ReplaceDeleteAndDeleteMarkers) {
  const std::string lowPath = Path("low.kvx"), highPath = Path("high.kvx");
  HZArchive low, high;
  ASSERT_TRUE(Create(lowPath, &low));
  ASSERT_TRUE(Write(low, "a.txt", "old a", kCompressed));
  ASSERT_TRUE(Write(low, "b.txt", "bee", 0));
  ASSERT_TRUE(Write(low, "c.txt", "sea", 0));
  // Without the replace flag an existing name is refused, and the file behind it keeps its
  // content.
  EXPECT_FALSE(Write(low, "a.txt", "again", kCompressed));
  EXPECT_EQ(Read(low, "a.txt"), "old a");
  // Names are matched without regard to case, so this replaces a.txt and does not add a second
  // file.
  ASSERT_TRUE(Write(low, "A.TXT", "new a", kCompressed | ZFILE_CREATE_REPLACE));
  EXPECT_EQ(Read(low, "a.txt"), "new a");
  EXPECT_EQ(ZFileDeleteFile(low, "c.txt", 0), 1);
  EXPECT_EQ(Read(low, "c.txt"), "<failed>");
  EXPECT_EQ(ZFileDeleteFile(low, "c.txt", 0), 0);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_FILE_NOT_FOUND);
  // Deleting needs an archive. A null handle is an invalid parameter here, although reading
  // through one searches the open archives.
  EXPECT_EQ(ZFileDeleteFile(HZArchive(), "a.txt", 0), 0);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(ZFileCloseArchive(low));

  ASSERT_TRUE(Create(highPath, &high));
  // The marker names a file that this archive does not hold. It has its effect once both archives
  // are open and the search meets this one first.
  ASSERT_TRUE(ZFileCreateDeleteMarker(high, "b.txt"));
  ASSERT_TRUE(ZFileCloseArchive(high));

  // Opened with 1, and the other archive below with 2, so a search through the null handle meets
  // the marker before this file.
  ASSERT_TRUE(ZFileOpenArchive(lowPath.c_str(), 1, 0, &low));
  EXPECT_EQ(Read(HZArchive(), "b.txt"), "bee");
  // Opened read-only: nothing can be added or removed.
  EXPECT_EQ(ZFileDeleteFile(low, "a.txt", 0), 0);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_ARCHIVE_READ_ONLY);
  EXPECT_FALSE(Write(low, "d.txt", "dee", 0));
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_ARCHIVE_READ_ONLY);
  ASSERT_TRUE(ZFileOpenArchive(highPath.c_str(), 2, 0, &high));
  EXPECT_TRUE(ZFileIsDeleteMarker(HZArchive(), "b.txt", 0));
  EXPECT_EQ(Read(HZArchive(), "b.txt"), "<failed>");
  // The marker hides just its own name; other names are still found in the lower archive.
  EXPECT_EQ(Read(HZArchive(), "a.txt"), "new a");
  EXPECT_EQ(Read(HZArchive(), "c.txt"), "<failed>");
  ASSERT_TRUE(ZFileCloseArchive(high));
  // Closing the upper archive takes its marker away, and the lower file shows again.
  EXPECT_EQ(Read(HZArchive(), "b.txt"), "bee");
  ASSERT_TRUE(ZFileCloseArchive(low));
}

TEST_F(FileWrite, FastCopyEqualsSlowCopyAndRestoresChecksumFlags) {
  TestSupport::FaultLayer layer;
  // Has to come before Create: the layer sees the calls of storages opened while it is on the
  // default stack.
  layer.PushOnDefault();
  HZArchive source, target;
  ASSERT_TRUE(Create(Path("source.kvx"), &source));
  ASSERT_TRUE(Create(Path("target.kvx"), &target));
  // 24579 bytes, so the copies handle six full sectors and a last one of 3 bytes.
  const std::string data = Mixed(6 * kSector + 3, 11);
  ASSERT_TRUE(Write(source, "file.bin", data, kCompressed));
  HZFile* file = nullptr;
  ASSERT_EQ(ZFileOpenFileExSimple(source, "file.bin", 0, &file), 1);
  // A setting different from what a copy may need for itself, so that a copy which changes the
  // flags and does not put them back is noticed at the end.
  ASSERT_TRUE(ZFileSetChecksumFlags(target, ZFILE_CHECKSUM_CRC32));
  EXPECT_TRUE(ZFileCopyFileFastOnly(file, target, "fast.bin", kCompressed, 0));
  EXPECT_TRUE(InternalCopyFileSlow(file, "slow.bin", target, kCompressed, 0));
  // The last argument is the offset in the source where the copy begins, so this copy lacks the
  // first 100 bytes.
  EXPECT_TRUE(InternalCopyFileSlow(file, "tail.bin", target, 0, 100));
  // Failed copies, before and after the new file exists, leave no file and
  // the checksum flags as they were.
  EXPECT_FALSE(ZFileCopyFileFastOnly(file, target, "bad\nname", kCompressed, 0));
  // Refused when the new file is created, before any data moves, and so told apart from the write
  // failure in the loop below.
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_CANNOT_CREATE_COPY_FILE);
  for (int slow = 0; slow < 2; ++slow) {
    TestSupport::FaultPlan plan;
    // Both write calls are covered, so the copy fails whichever of them it uses.
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                    Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt);
    plan.code = Tessaril::File::kErrorWrite;
    layer.Arm(plan);
    const bool copied = slow ? InternalCopyFileSlow(file, "broken.bin", target, kCompressed, 0)
                             : ZFileCopyFileFastOnly(file, target, "broken.bin", kCompressed, 0);
    // Disarmed before the checks, so that nothing but the copy itself meets the fault.
    layer.Disarm();
    EXPECT_FALSE(copied) << slow;
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_COPY_WRITE_FAILED) << slow;
    const State broken = StateOf(target, "broken.bin");
    // A failed copy also removes the hash entry, whereas a failed plain write may leave one.
    EXPECT_FALSE(broken.hashed) << slow;
    EXPECT_EQ(broken.reserved, 0u) << slow;
    EXPECT_FALSE(broken.placementHeld) << slow;
  }
  (void)HZFile::Release(file);
  uint32_t flags = 0;
  ASSERT_TRUE(ZFileGetChecksumFlags(&flags, target));
  EXPECT_EQ(flags, ZFILE_CHECKSUM_CRC32);
  EXPECT_EQ(Read(target, "fast.bin"), data);
  EXPECT_EQ(Read(target, "slow.bin"), data);
  EXPECT_EQ(Read(target, "tail.bin"), data.substr(100));
  // The fast copy takes the stored bytes over as they are, sector table included, without
  // compressing again. So the flags, CRC and MD5 compared below have to come along from the
  // source.
  EXPECT_EQ(Stored(target, "fast.bin"), Stored(source, "file.bin"));
  ZFileBlockRecord copied, original;
  ASSERT_TRUE(Record(target, "fast.bin", &copied));
  ASSERT_TRUE(Record(source, "file.bin", &original));
  EXPECT_EQ(copied.flags, original.flags);
  EXPECT_EQ(copied.crc32, original.crc32);
  EXPECT_EQ(std::memcmp(copied.md5, original.md5, sizeof copied.md5), 0);
  EXPECT_EQ(StateOf(target, "fast.bin").reserved, 0u);
  ASSERT_TRUE(ZFileCloseArchive(source));
  ASSERT_TRUE(ZFileCloseArchive(target));
  ASSERT_TRUE(ZFileOpenArchive(Path("target.kvx").c_str(), 0, 0, &target));
  EXPECT_EQ(Read(target, "fast.bin"), data);
  ASSERT_TRUE(ZFileCloseArchive(target));
}

TEST_F(FileWrite, FailedCreationsLeaveNothingBehind) {
  HZArchive handle;
  ASSERT_TRUE(Create(Path("fail.kvx"), &handle));
  // Taken before any attempt. Each refused creation must lead back to these counts of reserved
  // bytes and block records.
  const State before = StateOf(handle, "x");
  HZFile* file = nullptr;
  // Fills the whole path buffer and leaves no room for the terminator. One character less is
  // accepted, as the end of this test shows.
  const std::string tooLong(kZFilePathSize, 'n');
  struct Case {
    const char* label;
    std::string name;
    uint32_t size;
    uint32_t flags;
  } cases[] = {
      {"line feed", "a\nb", 10, 0},
      {"carriage return", "a\rb", 10, 0},
      {"name too long to store", tooLong, 10, 0},
      {"patch files other than delta files have no writer", "patch", 10, 0x200000u},
      {"delta files must be compressed or whole, not raw", "raw delta", 10, ZFILE_FLAG_PATCH | 0x400u},
      {"enciphered files have no writer", "cipher", 10, kCompressed | 0x10000u},
      {"disk file leaving the base path", "..\\escape.txt", 10, ZFILE_CREATE_DISK_FILE},
      {"disk file with a drive", "C:\\escape.txt", 10, ZFILE_CREATE_DISK_FILE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_FALSE(ZFileCreateFile(handle, c.name.c_str(), c.size, c.flags, &file));
    EXPECT_EQ(file, nullptr);
    const State after = StateOf(handle, c.name);
    // Refused before anything is entered: no hash entry, no reserved bytes and no new block
    // record. A file that fails later, while being written, may leave its entry.
    EXPECT_FALSE(after.hashed);
    EXPECT_EQ(after.reserved, before.reserved);
    EXPECT_EQ(after.blocks, before.blocks);
  }
  {
    // No room: the promises made exceed what the format can address.
    ZFileArchiveLock ref(handle);
    ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
    uint64_t promised = 0;
    // Tries halving steps from 2^47 down to 4096 and keeps those that fit. For any room below 2^48
    // this leaves less than 4096 bytes free, far too little for the megabyte asked for next.
    for (uint64_t step = uint64_t{1} << 47; step >= 4096; step /= 2)
      if (archive->ReserveSpace(step)) promised += step;
    EXPECT_FALSE(ZFileCreateFile(handle, "big", 1 << 20, 0, &file));
    const State after = StateOf(handle, "big");
    EXPECT_FALSE(after.hashed);
    // Just the bytes promised by the loop are reserved, so the refused creation kept nothing for
    // itself.
    EXPECT_EQ(after.reserved, promised);
    // Must be given back here, or the writes below would find no room either.
    archive->ReleaseReservedSpace(promised);
  }
  // The failed names can be created afterwards.
  EXPECT_TRUE(Write(handle, "patch", "p", 0));
  EXPECT_TRUE(Write(handle, std::string(kZFilePathSize - 1, 'n'), "long", 0));
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

// Fails the Nth storage write of a file's writing for every N in turn: the
// write fails, the entry is never marked existing and its space goes back;
// once N passes the writes the file is stored.
TEST_F(FileWrite, AWriteFailedAtEachStorageWriteNeverExists) {
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();  // the archive's storage is opened on the stack with the layer
  const std::string path = Path("faults.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, &handle));
  // 36865 bytes, ten sectors with a single byte in the last. In pieces of three sectors this takes
  // four writes, three of 12288 bytes and one of 1 byte.
  const std::string data = Mixed(9 * kSector + 1, 5);
  const uint16_t sparse = 0x20;  // with a checksum block
  ASSERT_TRUE(ZFileSetArchiveCompressionTypes(handle, 1, &sparse));
  // Stored without a fault before the victim, and read at the end to show that the failed attempts
  // did not touch it.
  ASSERT_TRUE(Write(handle, "anchor", "placed first", 0));
  for (uint32_t flags : {kCompressed, 0u}) {
    SCOPED_TRACE(testing::Message() << "flags " << flags);
    bool written = false;
    const uint32_t failed = TestSupport::ForEachFaultPoint(
        [&](uint32_t n) {
          return layer.FailsDuring(TestSupport::WriteFaultAt(n), [&] {
            // Replacing is needed in each run, since an earlier run leaves an entry or, in the
            // second round, the compressed file stored by the first.
            written = Write(handle, "victim", data, flags | ZFILE_CREATE_REPLACE, 3 * kSector);
          });
        },
        [&](const TestSupport::FaultRun& run) {
          const State state = StateOf(handle, "victim");
          EXPECT_FALSE(state.placementHeld);
          EXPECT_EQ(state.reserved, 0u);
          if (run.fired) {
            EXPECT_FALSE(written);
            EXPECT_FALSE(state.record.flags & ZFILE_FLAG_EXISTS);
            // In the second round the name had a complete file before. A failed replacement does
            // not bring it back: the old content is gone too.
            EXPECT_EQ(Read(handle, "victim"), "<failed>");
          } else {
            EXPECT_TRUE(written);
            EXPECT_EQ(Read(handle, "victim"), data);
          }
        },
        100);
    EXPECT_GE(failed, flags ? 4u : 1u);  // sectors in batches, checksums, table: each write failed once
  }
  ASSERT_TRUE(ZFileCloseArchive(handle));
  layer.Disarm();
  // The last successful run stored the victim uncompressed; this reads that form back from disk.
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
  EXPECT_EQ(Read(handle, "victim"), data);
  EXPECT_EQ(Read(handle, "anchor"), "placed first");
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileWrite, TwoThreadsWriteNewFilesIntoOneArchive) {
  const std::string path = Path("threads.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, &handle));
  constexpr int kFiles = 12;
  // The threads only count failures, and the main thread checks the count after RunOnThreads
  // returns.
  std::atomic<int> failures{0};
  TestSupport::RunOnThreads(2, [&](int thread) {
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "t" + std::to_string(thread) + "\\" + std::to_string(i);
      // Files 2, 5, 8 and 11 of each thread are plain, the others compressed, so both ways of
      // writing meet in one archive.
      const uint32_t flags = i % 3 == 2 ? 0u : kCompressed;
      // Sizes run from 8192 to 8599 bytes, so each file takes nine writes of up to 1000 bytes. A
      // file keeps the append position from its first stored sector until it is closed, so the
      // other thread's file has to wait for its turn and must not fail.
      if (!Write(handle, name, Mixed(2 * kSector + 37 * i, thread * 100 + i), flags, 1000)) ++failures;
    }
  });
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(ZFileCloseArchive(handle));
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
  for (int thread = 0; thread < 2; ++thread)
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "t" + std::to_string(thread) + "\\" + std::to_string(i);
      EXPECT_EQ(Read(handle, name), Mixed(2 * kSector + 37 * i, thread * 100 + i)) << name;
    }
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

// Waiting for the append position would never end here, since the thread that waits is the one
// that must close the first file. The second file's write has to fail instead.
TEST_F(FileWrite, OneThreadWithTwoNewFilesCannotPlaceTheSecond) {
  HZArchive handle;
  ASSERT_TRUE(Create(Path("two.kvx"), &handle));
  const std::string first = Mixed(3 * kSector, 1), second = Mixed(2 * kSector, 2);
  HZFile* a = nullptr;
  HZFile* b = nullptr;
  HZFile* c = nullptr;
  ASSERT_TRUE(ZFileCreateFile(handle, "a", static_cast<uint32_t>(first.size()), kCompressed, &a));
  ASSERT_TRUE(ZFileWriteFile(a, first.data(), kSector));  // a holds the append position now
  // Creation succeeds because it reserves space but takes no position yet; the position is needed
  // once data has to be stored.
  ASSERT_TRUE(ZFileCreateFile(handle, "b", static_cast<uint32_t>(second.size()), kCompressed, &b));
  EXPECT_FALSE(ZFileWriteFile(b, second.data(), kSector));
  ASSERT_TRUE(ZFileCreateFile(handle, "c", 10, 0, &c));
  EXPECT_FALSE(ZFileWriteFile(c, "0123456789", 10));
  EXPECT_FALSE(HZFile::Release(b));
  EXPECT_FALSE(HZFile::Release(c));
  // The failures of b and c did not disturb a, which still holds its position and can be finished.
  ASSERT_TRUE(ZFileWriteFile(a, first.data() + kSector, 2 * kSector));
  ASSERT_TRUE(HZFile::Release(a));
  EXPECT_EQ(Read(handle, "a"), first);
  EXPECT_EQ(ZFileFileExists(handle, "b", 0, nullptr), 0);
  EXPECT_EQ(ZFileFileExists(handle, "c", 0, nullptr), 0);
  const State state = StateOf(handle, "a");
  EXPECT_EQ(state.reserved, 0u);
  EXPECT_FALSE(state.placementHeld);
  // The entries b and c left never existed; replacing them stores the files.
  EXPECT_FALSE(Write(handle, "b", second, kCompressed));
  EXPECT_TRUE(Write(handle, "b", second, kCompressed | ZFILE_CREATE_REPLACE));
  EXPECT_EQ(Read(handle, "b"), second);
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileWrite, ViewsFolderArchivesAndDiskFiles) {
  HZArchive handle, view;
  ASSERT_TRUE(Create(Path("parent.kvx"), &handle));
  // The view puts its folder before each name, so "v.txt" in the view is "sub\v.txt" in the
  // parent. Writing, reading and deleting all go through to the parent's tables.
  ASSERT_TRUE(ZFileOpenArchiveView(handle, "sub", 1, &view));
  ASSERT_TRUE(Write(view, "v.txt", "through the view", kCompressed));
  EXPECT_EQ(Read(handle, "sub\\v.txt"), "through the view");
  EXPECT_EQ(Read(view, "v.txt"), "through the view");
  EXPECT_EQ(ZFileDeleteFile(view, "v.txt", 0), 1);
  EXPECT_EQ(Read(handle, "sub\\v.txt"), "<failed>");
  // The view is closed before the parent it belongs to.
  ASSERT_TRUE(ZFileCloseArchive(view));
  ASSERT_TRUE(ZFileCloseArchive(handle));

  // Names of a folder archive and disk files land under their folder only.
  const std::string folder = Path("loose");
  ASSERT_TRUE(Tessaril::File::CreateDirectoryEx(folder.c_str(), true, false));
  HZArchive loose;
  ASSERT_TRUE(ZFileOpenFolderArchive(folder.c_str(), 2, ZFILE_OPEN_WRITABLE, &loose));
  // The folders "deep" and "deep/er" do not exist yet; the write makes them.
  ASSERT_TRUE(Write(loose, "deep/er/f.txt", "on disk", 0));
  EXPECT_TRUE(Tessaril::File::IsFile((folder + "/deep/er/f.txt").c_str()));
  EXPECT_EQ(Read(loose, "deep/er/f.txt"), "on disk");
  // A step up, an absolute path, a drive, and a name that steps down once and up twice and so ends
  // outside the folder.
  for (const char* unsafe : {"../escape.txt", "/abs.txt", "C:\\x.txt", "a/../../b.txt"}) {
    HZFile* file = nullptr;
    EXPECT_FALSE(ZFileCreateFile(loose, unsafe, 1, 0, &file)) << unsafe;
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_BAD_PATHNAME) << unsafe;
  }
  EXPECT_FALSE(Tessaril::File::IsFile(Path("escape.txt").c_str()));
  // The result 2 tells a deleted disk file from one deleted inside an archive, which gives 1.
  EXPECT_EQ(ZFileDeleteFile(loose, "deep/er/f.txt", 0), 2);
  EXPECT_FALSE(Tessaril::File::IsFile((folder + "/deep/er/f.txt").c_str()));
  ASSERT_TRUE(ZFileCloseArchive(loose));

  // The base path belongs to the process and not to an archive, so the old one is kept for the
  // end. Only EXPECT checks stand between setting and restoring it, so a failed check does not
  // skip the restoring.
  char saved[kZFilePathSize];
  ZFileGetBasePath(saved, sizeof saved);
  ASSERT_TRUE(ZFileSetBasePath(folder.c_str()));
  // No archive is needed with this flag: the name is taken below the base path.
  EXPECT_TRUE(Write(HZArchive(), "based/d.txt", "beside", ZFILE_CREATE_DISK_FILE));
  EXPECT_TRUE(Tessaril::File::IsFile((folder + "/based/d.txt").c_str()));
  HZFile* file = nullptr;
  EXPECT_FALSE(ZFileCreateFile(HZArchive(), "../out.txt", 1, ZFILE_CREATE_DISK_FILE, &file));
  EXPECT_TRUE(ZFileSetBasePath(saved));
}

// An archive written by another writer, opened for writing: its full
// 4-entry hash table grows when a new name finds no free entry.
TEST_F(FileWrite, AFullHashTableOfAnOpenedArchiveGrows) {
  ArchiveFixture::Recipe recipe;
  // Three files and the list file fill all four entries.
  recipe.hashCount = 4;
  recipe.listFile = true;
  recipe.files = {ArchiveFixture::PlainFile("one.txt", "1"), ArchiveFixture::PlainFile("two.txt", "22"),
                  ArchiveFixture::PlainFile("three.txt", "333")};
  const std::string path = Path("fixture.kvx");
  ASSERT_TRUE(ArchiveFixture::Build(recipe).WriteTo(path));
  HZArchive handle;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_WRITABLE, &handle));
  ASSERT_TRUE(Write(handle, "four.txt", "4444", 0));  // takes the list file's entry
  // No entry is left for this name, so the table grows from 4 to 65536 entries.
  ASSERT_TRUE(Write(handle, "five.txt", Mixed(3 * kSector, 5), kCompressed));
  {
    ZFileArchiveLock ref(handle);
    EXPECT_EQ(ZFileArchiveObjectOf(ref.Get())->hashTable.size(), 65536u);
  }
  ASSERT_TRUE(ZFileCloseArchive(handle));
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
  // The old files must be found by name in the larger table, so growing has to give their entries
  // a place that fits the new size.
  EXPECT_EQ(Read(handle, "one.txt"), "1");
  EXPECT_EQ(Read(handle, "three.txt"), "333");
  EXPECT_EQ(Read(handle, "four.txt"), "4444");
  EXPECT_EQ(Read(handle, "five.txt"), Mixed(3 * kSector, 5));
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

// An opened archive whose records claim bytes past the end of its storage is
// not made writable: new data would go behind them, far outside the file.
// A file ending where the storage does, and a record that is no file (a free
// area, which only counts below the append position), leave it writable.
TEST_F(FileWrite, RecordsPastTheStorageEndKeepAnOpenedArchiveUnwritten) {
  // One gigabyte, far behind the end of the small archive built here.
  constexpr uint64_t kFar = uint64_t{1} << 30;
  // A mark inside the case table and not a real size. It is replaced by a computed size before the
  // final build.
  constexpr uint64_t kToEnd = ArchiveFixture::kAuto - 1;  // stored size: up to the storage's end, plus extra
  // In the case of the largest values the end lies at 4294967295 twice, or 8589934590, which does
  // not fit 32 bits. Cut to 32 bits it would be 4294967294, so the check has to add in 64 bits.
  struct Case {
    const char* label;
    uint64_t position;
    uint64_t storedSize;
    uint64_t extra;
    uint32_t flags;
    bool writable;
  } cases[] = {
      {"file ending at the end", ArchiveFixture::kAuto, kToEnd, 0, ZFILE_FLAG_EXISTS, true},
      {"file ending one byte past the end", ArchiveFixture::kAuto, kToEnd, 1, ZFILE_FLAG_EXISTS, false},
      {"file placed far past the end", kFar, 100, 0, ZFILE_FLAG_EXISTS, false},
      {"largest position and stored size", UINT32_MAX, UINT32_MAX, 0, ZFILE_FLAG_EXISTS, false},
      {"free area past the end", kFar, 100, 0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture::Recipe recipe;
    recipe.listFile = true;
    recipe.files = {ArchiveFixture::PlainFile("one.txt", "1"), ArchiveFixture::PlainFile("odd.bin", "")};
    ArchiveFixture::File& odd = recipe.files.back();
    odd.position = c.position;
    // The first build uses 0 in place of the mark, just to learn where the file lies and where the
    // storage ends.
    odd.storedSize = c.storedSize == kToEnd ? 0 : c.storedSize;
    odd.flags = c.flags;
    ArchiveFixture::Image image = ArchiveFixture::Build(recipe);
    if (c.storedSize == kToEnd) {
      // Record fields do not move anything: the second build lays out alike.
      const uint64_t end = image.bytes.size() - image.headerPosition;
      // Positions count from the archive header, as end does. With an end of 500 and a position of
      // 300 the size is 200 and the file ends exactly there; with extra 1 it is 201 and ends one
      // byte past.
      odd.storedSize = end - image.blocks[1].position + c.extra;
      image = ArchiveFixture::Build(recipe);
      ASSERT_EQ(image.bytes.size() - image.headerPosition, end);
    }
    const std::string path = Path("beyond.kvx");
    ASSERT_TRUE(image.WriteTo(path));
    HZArchive handle;
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, ZFILE_OPEN_WRITABLE, &handle));
    // Opening for writing succeeds in all cases. The refusal comes with the first change, as the
    // read-only error.
    EXPECT_EQ(Write(handle, "new.txt", "new", 0), c.writable);
    if (!c.writable) {
      EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_ARCHIVE_READ_ONLY);
    }
    ASSERT_TRUE(ZFileCloseArchive(handle));
    EXPECT_FALSE(Tessaril::File::IsFile((path + ZFILE_BACKUP_SUFFIX).c_str()));
    if (!c.writable) {
      // Neither the refused write nor the close may have touched a single byte of the file.
      EXPECT_EQ(ArchiveBuilder::ReadBytes(path), image.bytes) << "a refused archive changed";
    }
    ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
    EXPECT_EQ(Read(handle, "one.txt"), "1");
    EXPECT_EQ(Read(handle, "new.txt"), c.writable ? "new" : "<failed>");
    ASSERT_TRUE(ZFileCloseArchive(handle));
  }
}

// Rewrites whole content within the stored bytes a file already has.
bool Rewrite(HZArchive archive, const std::string& name, const std::string& data) {
  HZFile* file = nullptr;
  if (ZFileOpenFileExSimple(archive, name.c_str(), kZFileOpenInPlace, &file) != 1) return false;
  const bool written = ZFileWriteFile(file, data.data(), static_cast<uint32_t>(data.size()));
  return HZFile::Release(file) && written;
}

TEST_F(FileWrite, InPlaceRewritesFitTheOldStoredBytesOrLeaveTheFile) {
  const std::string path = Path("inplace.kvx");
  HZArchive handle;
  ASSERT_TRUE(Create(path, &handle));
  // 16384 bytes, stored plain below, so this is also the exact room that later rewrites of "plain"
  // have.
  const std::string noise = Mixed(4 * kSector, 9);
  const std::string text(3 * kSector + 5, 'k');
  ASSERT_TRUE(Write(handle, "sectors", text, kCompressed));
  ASSERT_TRUE(Write(handle, "plain", noise, 0));
  ASSERT_TRUE(Write(handle, "next", "behind", 0));
  // Noise does not compress into the room of text: the old content stays.
  EXPECT_FALSE(Rewrite(handle, "sectors", noise.substr(0, 3 * kSector)));
  EXPECT_EQ(Read(handle, "sectors"), text);
  const std::string shorter(2 * kSector + 1, 'q');
  // 8193 equal bytes take less room than the 12293 of the text before them, so the new sectors fit
  // into the old stored bytes.
  EXPECT_TRUE(Rewrite(handle, "sectors", shorter));
  EXPECT_EQ(Read(handle, "sectors"), shorter);
  // Twelve bytes fit one sector, so the file changes from sectors with a table to a single unit in
  // the same place.
  EXPECT_TRUE(Rewrite(handle, "sectors", "one unit now"));
  EXPECT_EQ(Read(handle, "sectors"), "one unit now");
  // One byte more than the 16384 stored, and plain data cannot shrink, so the rewrite is refused.
  EXPECT_FALSE(Rewrite(handle, "plain", noise + "x"));
  EXPECT_TRUE(Rewrite(handle, "plain", "short"));
  EXPECT_EQ(Read(handle, "plain"), "short");
  // This file was written right after "plain", so a rewrite running past its room would damage it.
  EXPECT_EQ(Read(handle, "next"), "behind");
  ASSERT_TRUE(ZFileCloseArchive(handle));
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &handle));
  EXPECT_EQ(Read(handle, "sectors"), "one unit now");
  EXPECT_EQ(Read(handle, "plain"), "short");
  EXPECT_EQ(Read(handle, "next"), "behind");
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

TEST_F(FileWrite, CompressorStreamsStayOutOfTheArchive) {
  HZArchive handle;
  ASSERT_TRUE(Create(Path("compressor.kvx"), &handle));
  const std::string data = Mixed(3 * kSector + 9, 4);
  HZFile* stream = nullptr;
  // The stream takes the compression settings of the archive but keeps its output to itself: it
  // gets no name and no block record.
  ASSERT_TRUE(ZFileOpenKavexCompressor(handle, static_cast<uint32_t>(data.size()), kCompressed, &stream));
  const State before = StateOf(handle, "x");
  ASSERT_TRUE(ZFileWriteFile(stream, data.data(), static_cast<uint32_t>(data.size())));
  EXPECT_EQ(HZFile::GetFileOffset(stream), 0);
  const int64_t stored = HZFile::GetFileCompressedSize(stream);
  EXPECT_GT(stored, 0);
  // Half of the content is repeating text, so the compressed form must be smaller even with its
  // sector table.
  EXPECT_LT(stored, static_cast<int64_t>(data.size()));
  std::string back(data.size(), '\0');
  uint32_t got = 0;
  // Reading the stream gives the content decompressed again, not the stored bytes.
  EXPECT_TRUE(HZFile::Read(stream, &back[0], 0, static_cast<uint32_t>(back.size()), &got));
  EXPECT_EQ(back, data);
  EXPECT_TRUE(HZFile::Release(stream));
  const State after = StateOf(handle, "x");
  // No record was added and no space reserved by the writing, the reading or the release.
  EXPECT_EQ(after.blocks, before.blocks);
  EXPECT_EQ(after.reserved, before.reserved);
  ASSERT_TRUE(ZFileCloseArchive(handle));
}

}  // namespace
