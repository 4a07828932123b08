// Reading files inside archives through the archive-file layer: round trips
// of every stored form (sizes, codings, cipher, checksums, single units),
// raw opens, the range rules of a read, hostile sector tables, checksum
// damage, spans, a memory source, and the files the read path refuses.
// Files the writer can make are written by it; the fixture makes what it
// never writes (Huffman and implode data, enciphered files, checksums on
// self-checking codecs, n + 2 tables without checksums) and the damage.
#include <cstring>
#include <atomic>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrorHandler.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ArchiveBuilder.h"
#include "ArchiveFixture.h"
#include "GTest.h"
#include "SectorFixture.h"
#include "TestThread.h"
#include "ZFileIOHandler.h"

namespace {

using SectorFixture::Bytes;
using SectorFixture::Coding;
using SectorFixture::Options;
using SectorFixture::Stored;

constexpr uint32_t kSector = 512;  // sector shift 0: many sectors from little data

// One archive in memory holding the given files (made by the fixture or by
// the writer), and opens of its files.
struct Harness {
  Bytes bytes;
  std::vector<std::string> names;
  std::vector<ZFileBlockRecord> blocks;
  std::vector<int32_t> indexes;
  std::unique_ptr<ArchiveBuilder::MemoryArchive> archive;

  explicit Harness(const ArchiveFixture::Recipe& recipe, uint32_t archiveFlags = 0) {
    ArchiveFixture::Image image = ArchiveFixture::Build(recipe);
    bytes = image.bytes;
    for (size_t i = 0; i < recipe.files.size(); ++i) {
      names.push_back(recipe.files[i].name);
      blocks.push_back(image.blocks[i]);
      indexes.push_back(static_cast<int32_t>(i));
    }
    archive.reset(new ArchiveBuilder::MemoryArchive(bytes, archiveFlags));
  }
  explicit Harness(const ArchiveBuilder::Recipe& recipe, uint32_t archiveFlags = 0) {
    bytes = ArchiveBuilder::Build(recipe);
    archive.reset(new ArchiveBuilder::MemoryArchive(bytes, archiveFlags));
    if (!archive->opened) return;
    for (const ArchiveBuilder::File& f : recipe.files) {
      int32_t index = -1;
      ZFileBlockRecord record{};
      if (GetFileBlockEntry(f.name.c_str(), nullptr, archive->handle, 0, nullptr, nullptr, &index, nullptr, -1,
                            &record) != ZFILE_LOOKUP_IN_TABLES)
        archive->opened = false;
      names.push_back(f.name);
      blocks.push_back(record);
      indexes.push_back(index);
    }
  }
  bool Opened() const { return archive->opened; }

  HZFile* Open(size_t index, uint32_t flags = 0, HZArchive owner = HZArchive()) {
    ZFileArchiveRef ref(archive->handle);
    HZFile* file = nullptr;
    if (!ref || index >= names.size() ||
        !ZFileOpenFileExStack(names[index].c_str(), ref.Get(), owner, &blocks[index], indexes[index], flags, &file))
      return nullptr;
    return file;
  }
  /// The stored bytes of a file as they lie in the image (archive at 0).
  Bytes StoredBytes(size_t index) const {
    const ZFileBlockRecord& b = blocks[index];
    return Bytes(bytes.begin() + static_cast<ptrdiff_t>(b.position),
                 bytes.begin() + static_cast<ptrdiff_t>(b.position + b.storedSize));
  }
  /// Entry i of a written file's plain sector table.
  uint32_t Entry(size_t index, uint32_t i) const { return ArchiveBuilder::Get32(StoredBytes(index), 4 * i); }
};

// A one-file archive of 512-byte sectors made by the writer.
ArchiveBuilder::Recipe Written(const std::string& name, const Bytes& plain, uint16_t compression = kZCompZlib,
                               bool singleUnit = false) {
  ArchiveBuilder::Recipe recipe;
  recipe.sectorSize = kSector;
  recipe.files.push_back(ArchiveBuilder::CompressedFile(name, plain, compression, singleUnit));
  return recipe;
}
ArchiveBuilder::Recipe Hello() {
  ArchiveBuilder::Recipe recipe;
  recipe.files.push_back(ArchiveBuilder::PlainFile("a.txt", "hello"));
  return recipe;
}

ArchiveFixture::File FileOf(const std::string& name, const Stored& stored, uint64_t position = ArchiveFixture::kAuto) {
  ArchiveFixture::File f;
  f.name = name;
  f.stored = stored.bytes;
  f.fileSize = stored.fileSize;
  f.flags = stored.flags;
  f.position = position;
  return f;
}

ArchiveFixture::Recipe OneFile(const std::string& name, const Stored& stored, uint64_t position = ArchiveFixture::kAuto) {
  ArchiveFixture::Recipe recipe;
  recipe.sectorShift = 0;
  recipe.files.push_back(FileOf(name, stored, position));
  return recipe;
}

// Reads the whole file in pieces of `step` bytes from the file's position.
bool ReadAll(HZFile* file, uint64_t size, uint32_t step, Bytes* out) {
  out->assign(static_cast<size_t>(size), 0);
  uint64_t at = 0;
  while (at < size) {
    uint32_t done = 0;
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(step, size - at));
    if (!HZFile::Read(file, out->data() + at, static_cast<int64_t>(at), want, &done) || done != want) return false;
    at += done;
    if (HZFile::GetPosition(file) != static_cast<int64_t>(at)) return false;
  }
  return true;
}

bool ChainHas(const char* text) {
  for (ErrorRecord* r = GetErrorChain(); r; r = r->older)
    if (r->message && std::strstr(r->message, text)) return true;
  return false;
}

void ClearErrors() {
  SetErrorChain(nullptr);
  SetLastErrorCode(0);
}

struct CodingCase {
  const char* label;
  Coding coding;
  uint8_t type;
};

const CodingCase kCodings[] = {
    {"zlib", Coding::Dispatcher, kZCompZlib},          {"bzip2", Coding::Dispatcher, kZCompBzip2},
    {"lzma", Coding::Dispatcher, kZCompLzma},          {"sparse", Coding::Dispatcher, kZCompSparse},
    {"sparse+zlib", Coding::Dispatcher, kZCompSparseZlib}, {"sparse+bzip2", Coding::Dispatcher, kZCompSparseBzip2},
    {"huffman", Coding::Huffman, 0},                   {"dcl", Coding::Dcl, 0},
    {"implode", Coding::Implode, 0},
};

// The writer's DCL leaves these sectors raw, so DCL data comes from the fixture.
bool WriterMakes(const CodingCase& c) { return c.coding == Coding::Dispatcher; }

const uint64_t kRoundTripSizes[] = {0, 1, kSector, 4 * kSector, 9 * kSector + 77};

TEST(SectorRead, RoundTripsEveryWrittenForm) {
  for (const CodingCase& c : kCodings) {
    if (!WriterMakes(c)) continue;
    for (uint64_t size : kRoundTripSizes) {
      for (int single = 0; single < 2; ++single) {
        SCOPED_TRACE(std::string(c.label) + " size " + std::to_string(size) + " single " + std::to_string(single));
        const Bytes plain = SectorFixture::MixedData(static_cast<size_t>(size));
        Harness h(Written("data\\sub/File.bin", plain, c.type, single != 0));
        ASSERT_TRUE(h.Opened());
        const ZFileBlockRecord& record = h.blocks[0];
        // The writer keeps a file of one sector or less as a single unit.
        EXPECT_EQ((record.flags & ZFILE_FLAG_SINGLE_UNIT) != 0, size > 0 && (single != 0 || size <= kSector));
        if (size > 4 * kSector) {
          EXPECT_LT(record.storedSize, plain.size());  // the codec was used
        }
        HZFile* file = h.Open(0);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(HZFile::GetSize(file), static_cast<int64_t>(size));
        Bytes whole, pieces;
        EXPECT_TRUE(ReadAll(file, size, 0xFFFFFFFFu, &whole));
        EXPECT_TRUE(whole == plain);
        EXPECT_TRUE(ReadAll(file, size, 333, &pieces));  // unaligned heads and tails through the cache
        EXPECT_TRUE(pieces == plain);
        EXPECT_TRUE(HZFile::Release(file));
      }
    }
  }
}

// The forms the writer never makes: Huffman and implode data, enciphered
// files (with and without the fix key), checksum blocks behind codecs that
// check themselves.
TEST(SectorRead, RoundTripsTheFormsOnlyOthersWrite) {
  enum Cipher { kPlain, kKey, kFixKey };
  for (const CodingCase& c : kCodings) {
    for (uint64_t size : kRoundTripSizes) {
      for (int cipher = kPlain; cipher <= kFixKey; ++cipher) {
        for (int form = 0; form < 3; ++form) {  // 0 sectored, 1 sectored with checksums, 2 single unit
          if (WriterMakes(c) && cipher == kPlain && form != 1) continue;  // RoundTripsEveryWrittenForm
          SCOPED_TRACE(std::string(c.label) + " size " + std::to_string(size) + " cipher " + std::to_string(cipher) +
                       " form " + std::to_string(form));
          const Bytes plain = SectorFixture::MixedData(static_cast<size_t>(size));
          Options o;
          o.sectorSize = kSector;
          o.coding = c.coding;
          o.type = c.type;
          o.checksums = form == 1;
          o.singleUnit = form == 2;
          o.encrypt = cipher != kPlain;
          o.fixKey = cipher == kFixKey;
          o.name = "data\\sub/File.bin";
          o.position = 0x2000;
          o.archivePosition = 512;
          const Stored stored = SectorFixture::Encode(plain, o);
          if (size > 4 * kSector) {
            EXPECT_LT(stored.bytes.size(), plain.size());  // the codec was used
          }
          ArchiveFixture::Recipe recipe = OneFile(o.name, stored, o.position);
          recipe.leadIn.assign(512, 0xAB);
          Harness h(recipe);
          ASSERT_TRUE(h.Opened());
          HZFile* file = h.Open(0);
          ASSERT_NE(file, nullptr);
          EXPECT_EQ(HZFile::GetSize(file), static_cast<int64_t>(size));
          Bytes whole, pieces;
          EXPECT_TRUE(ReadAll(file, size, 0xFFFFFFFFu, &whole));
          EXPECT_TRUE(whole == plain);
          EXPECT_TRUE(ReadAll(file, size, 333, &pieces));  // unaligned heads and tails through the cache
          EXPECT_TRUE(pieces == plain);
          EXPECT_TRUE(HZFile::Release(file));
        }
      }
    }
  }
}

// Random ranges against the plain bytes: heads, middles and tails in every
// combination, through the one-sector cache and around it.
TEST(SectorRead, RandomRangesMatchThePlainBytes) {
  const Bytes plain = SectorFixture::MixedData(20 * kSector + 321);
  Options o;
  o.sectorSize = kSector;
  o.checksums = true;
  o.encrypt = true;
  o.name = "random.bin";
  Harness h(OneFile(o.name, SectorFixture::Encode(plain, o)));
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  std::mt19937 rng(11);
  Bytes out;
  for (int round = 0; round < 500; ++round) {
    const uint32_t offset = rng() % (plain.size() + 1);
    const uint32_t count = rng() % (3 * kSector + 2);
    out.assign(count + 8, 0xCD);
    uint32_t done = 0;
    ASSERT_TRUE(HZFile::Read(file, out.data(), offset, count, &done));
    const uint32_t expected = std::min<uint32_t>(count, static_cast<uint32_t>(plain.size()) - offset);
    ASSERT_EQ(done, expected) << offset << " " << count;
    ASSERT_EQ(0, std::memcmp(out.data(), plain.data() + offset, done)) << offset << " " << count;
    for (size_t i = done; i < out.size(); ++i) ASSERT_EQ(out[i], 0xCD) << "written past the count";
  }
  EXPECT_TRUE(HZFile::Release(file));
}

// A unit with the lock layer shared by readers, while span requests (which
// that layer does not serialise) race them to the first table load.
TEST(SectorRead, ConcurrentFirstReadsAndSpansLoadTheTablesOnce) {
  const Bytes plain = SectorFixture::MixedData(16 * kSector);
  const ArchiveBuilder::Recipe recipe = Written("f", plain, kZCompSparse);  // with a checksum block
  for (int round = 0; round < 20; ++round) {
    Harness h(recipe);
    HZFile* file = h.Open(0, kZFileOpenLock);
    ASSERT_NE(file, nullptr);
    std::atomic<int> failures{0};
    {
      std::vector<std::unique_ptr<TestSupport::TestThread>> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back(new TestSupport::TestThread([&, t] {
          if (t == 0) {
            int64_t offset = 3 * kSector;
            uint32_t length = 10;
            if (!HZFile::GetPhysicalSpan(file, &offset, &length, false)) ++failures;
            return;
          }
          Bytes out(kSector);
          uint32_t done = 0;
          const uint32_t offset = static_cast<uint32_t>(t) * kSector + 7;
          if (!HZFile::Read(file, out.data(), offset, kSector, &done) ||
              std::memcmp(out.data(), plain.data() + offset, kSector) != 0)
            ++failures;
        }));
      }
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST(SectorRead, TablesOfNPlusOneAndNPlusTwoEntriesWithoutChecksums) {
  const Bytes plain = SectorFixture::MixedData(5 * kSector + 3);
  // Every sector shrinks: the writer stores n + 2 entries, the last two equal
  // (no checksum block).
  Bytes text(6 * kSector);
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<uint8_t>("sector data "[i % 12]);
  for (int variant = 0; variant < 4; ++variant) {
    const bool extra = (variant & 1) != 0;
    const uint32_t openFlags = (variant & 2) ? uint32_t{kZFileOpenNoInlineTable} : 0u;  // the handler allocates the table
    // n + 2 entries as the writer stores them; n + 1 from elsewhere.
    Options o;
    o.sectorSize = kSector;
    const Stored stored = SectorFixture::Encode(plain, o);
    Harness h = extra ? Harness(Written("f", text)) : Harness(OneFile("f", stored));
    ASSERT_TRUE(h.Opened());
    EXPECT_EQ(h.Entry(0, 0), (6 + (extra ? 2u : 1u)) * 4);
    if (extra) {
      EXPECT_EQ(h.Entry(0, 7), h.Entry(0, 6));
    }
    const Bytes& expected = extra ? text : plain;
    HZFile* file = h.Open(0, openFlags);
    ASSERT_NE(file, nullptr);
    Bytes out;
    EXPECT_TRUE(ReadAll(file, expected.size(), 1000, &out));
    EXPECT_TRUE(out == expected);
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST(SectorRead, RawOpenServesTheStoredBytes) {
  const Bytes plain = SectorFixture::MixedData(3 * kSector);
  Harness h(Written("f", plain, kZCompSparse));
  ASSERT_TRUE(h.Opened());
  const Bytes stored = h.StoredBytes(0);
  ASSERT_LT(stored.size(), plain.size());
  ASSERT_NE(h.Entry(0, 4), h.Entry(0, 3));  // a checksum block behind the sectors
  HZFile* file = h.Open(0, kZFileOpenRaw);
  ASSERT_NE(file, nullptr);
  Bytes out(stored.size() + 10);
  uint32_t done = 0;
  ASSERT_TRUE(HZFile::Read(file, out.data(), 0, static_cast<uint32_t>(out.size()), &done));
  EXPECT_EQ(done, stored.size());
  out.resize(done);
  EXPECT_TRUE(out == stored);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(SectorRead, ReadAtTheEndGivesNothingAndBeyondItFailsWith87) {
  const Bytes plain = SectorFixture::MixedData(2 * kSector + 5);
  Harness h(Written("f", plain));
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  uint8_t byte = 0;
  uint32_t done = 99;
  EXPECT_TRUE(HZFile::Read(file, &byte, static_cast<int64_t>(plain.size()), 1, &done));
  EXPECT_EQ(done, 0u);
  ClearErrors();
  EXPECT_FALSE(HZFile::Read(file, &byte, static_cast<int64_t>(plain.size()) + 1, 1, &done));
  EXPECT_EQ(GetLastErrorCode(), ZFILE_ERROR_INVALID_PARAMETER);
  EXPECT_TRUE(ChainHas("System_Kavex::kavex_read - offset:1030 out of range (0, 1029)"));
  EXPECT_FALSE(HZFile::Read(file, &byte, -1, 1, &done));
  // A read across the end gives the bytes up to it.
  Bytes tail(100);
  ASSERT_TRUE(HZFile::Read(file, tail.data(), static_cast<int64_t>(plain.size()) - 10, 100, &done));
  EXPECT_EQ(done, 10u);
  EXPECT_EQ(HZFile::GetPosition(file), static_cast<int64_t>(plain.size()));
  EXPECT_EQ(0, std::memcmp(tail.data(), plain.data() + plain.size() - 10, 10));
  EXPECT_TRUE(HZFile::Release(file));
}

// Each damage of the table fails the first read with the validate report and
// writes nothing outside the caller's buffer (ASan watches).
TEST(SectorRead, HostileSectorTablesFailCleanly) {
  const Bytes plain = SectorFixture::MixedData(6 * kSector);
  Options o;
  o.sectorSize = kSector;
  const Stored good = SectorFixture::Encode(plain, o);
  const uint32_t n = good.sectorCount;
  // A sector that may grow past its decoded size and still leave the table
  // increasing: the oversize is then the only fault of its case.
  uint32_t grow = 0;
  while (grow + 2 <= n && good.Entry(grow + 2) - good.Entry(grow) <= kSector + 1) ++grow;
  ASSERT_LE(grow + 2, n);
  struct Damage {
    const char* label;
    uint32_t entry;
    uint32_t value;
  };
  const Damage damages[] = {
      {"entry 0 inside the table", 0, n * 4},
      {"entry 0 zero", 0, 0},
      {"decreasing", 3, good.Entry(2) - 1},
      {"equal", 3, good.Entry(2)},
      {"beyond the stored size", n, static_cast<uint32_t>(good.bytes.size()) + 1},
      {"far beyond", 2, 0xFFFFFF00u},
      {"a sector larger than it decodes", grow + 1, good.Entry(grow) + kSector + 1},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.label);
    Stored bad = good;
    bad.SetEntry(d.entry, d.value);
    Harness h(OneFile("f", bad));
    HZFile* file = h.Open(0);
    ASSERT_NE(file, nullptr);
    ClearErrors();
    Bytes out(plain.size());
    uint32_t done = 0;
    EXPECT_FALSE(HZFile::Read(file, out.data(), 0, static_cast<uint32_t>(out.size()), &done));
    EXPECT_TRUE(ChainHas("System_Kavex::SectorReadHandler::ValidateSectorTable - fail to validate"));
    // The next read tries again and fails the same way.
    EXPECT_FALSE(HZFile::Read(file, out.data(), 100, 10, &done));
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST(SectorRead, AnEntryOfALastShortSectorMayNotExceedItsSize) {
  // The last sector decodes to 5 bytes: 6 stored bytes would spill before the buffer.
  Bytes plain = SectorFixture::MixedData(kSector + 5);
  Options o;
  o.sectorSize = kSector;
  Stored bad = SectorFixture::Encode(plain, o);
  bad.bytes.push_back(0);
  bad.SetEntry(2, bad.Entry(2) + 1);
  Harness h(OneFile("f", bad));
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  uint8_t out[5];
  uint32_t done = 0;
  EXPECT_FALSE(HZFile::Read(file, out, kSector, 5, &done));
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(SectorRead, ChecksumsCatchDamageAndAZeroEntrySkipsTheCheck) {
  // Random data: every sector is stored raw, so only the checksum can notice.
  Bytes plain(3 * kSector);
  uint32_t x = 2463534242u;
  for (uint8_t& b : plain) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x >> 24);
  }
  Options o;
  o.sectorSize = kSector;
  o.checksums = true;
  Stored stored = SectorFixture::Encode(plain, o);
  ASSERT_EQ(stored.Entry(1) - stored.Entry(0), kSector);  // sector 0 raw
  stored.bytes[stored.Entry(0) + 10] ^= 0x40;

  {
    Harness h(OneFile("f", stored));
    HZFile* file = h.Open(0);
    ASSERT_NE(file, nullptr);
    ClearErrors();
    Bytes out(plain.size());
    uint32_t done = 0;
    EXPECT_FALSE(HZFile::Read(file, out.data(), 0, static_cast<uint32_t>(out.size()), &done));
    EXPECT_EQ(GetLastErrorCode(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(ChainHas("System_Kavex::SectorReadHandler::ProcessSectors - transform error 0,"));
    EXPECT_TRUE(ChainHas("Tessaril::Kavex::KvxErrorHandler::HandleNonStreamableFileError' error handler disabled for "
                         "'memory.kvx # f'"));
    // Sectors 1 and 2 are sound.
    EXPECT_TRUE(HZFile::Read(file, out.data(), kSector, 2 * kSector, &done));
    EXPECT_EQ(0, std::memcmp(out.data(), plain.data() + kSector, 2 * kSector));
    EXPECT_TRUE(HZFile::Release(file));
  }

  // The same damage with checksum 0 stored for sector 0 (a raw checksum
  // block written here): the sector is read as it lies.
  const uint32_t n = stored.sectorCount;
  Bytes sums(4 * n);
  Stored unchecked = stored;
  unchecked.bytes.resize(unchecked.Entry(n));
  for (uint32_t i = 0; i < n; ++i) {
    const Bytes sector(unchecked.bytes.begin() + unchecked.Entry(i), unchecked.bytes.begin() + unchecked.Entry(i + 1));
    const uint32_t sum = i == 0 ? 0 : SectorFixture::Checksum(sector);
    for (int b = 0; b < 4; ++b) sums[4 * i + b] = static_cast<uint8_t>(sum >> (8 * b));
  }
  unchecked.bytes.insert(unchecked.bytes.end(), sums.begin(), sums.end());
  unchecked.SetEntry(n + 1, unchecked.Entry(n) + 4 * n);
  Harness h(OneFile("f", unchecked));
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  Bytes out(plain.size());
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, out.data(), 0, static_cast<uint32_t>(out.size()), &done));
  EXPECT_EQ(out[10], plain[10] ^ 0x40);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(SectorRead, ADamagedChecksumBlockFailsTheFirstRead) {
  const Bytes plain = SectorFixture::MixedData(4 * kSector);
  Options o;
  o.sectorSize = kSector;
  o.checksums = true;
  const Stored good = SectorFixture::Encode(plain, o);
  const uint32_t n = good.sectorCount;
  struct Case {
    const char* label;
    const char* report;
    int mode;
  };
  const Case cases[] = {
      {"larger than 4n", "fail to validate checksum", 0},
      {"undecodable", "fail to decompress checksum", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Stored bad = good;
    if (c.mode == 0) {
      bad.bytes.resize(bad.Entry(n) + 4 * n + 4, 0);
      bad.SetEntry(n + 1, bad.Entry(n) + 4 * n + 4);
    } else {
      bad.bytes.resize(bad.Entry(n));
      bad.bytes.insert(bad.bytes.end(), {0x77, 1, 2, 3, 4});  // an unknown type byte
      bad.SetEntry(n + 1, bad.Entry(n) + 5);
    }
    Harness h(OneFile("f", bad));
    HZFile* file = h.Open(0);
    ASSERT_NE(file, nullptr);
    ClearErrors();
    uint8_t out[16];
    uint32_t done = 0;
    EXPECT_FALSE(HZFile::Read(file, out, 0, sizeof out, &done));
    EXPECT_TRUE(ChainHas(c.report));
    EXPECT_TRUE(ChainHas("Tessaril::Kavex::KvxErrorHandler::HandleReadChecksumError"));
    EXPECT_TRUE(HZFile::Release(file));
  }
}

TEST(SectorRead, SpansMapToStoredSectors) {
  const Bytes plain = SectorFixture::MixedData(8 * kSector + 9);
  Harness h(Written("f", plain));
  ASSERT_TRUE(h.Opened());
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  const size_t storedSize = h.StoredBytes(0).size();
  auto entry = [&h](uint32_t i) { return h.Entry(0, i); };
  struct Case {
    int64_t offset;
    uint32_t length;
    int64_t wantOffset;
    uint32_t wantLength;
  };
  const Case cases[] = {
      {0, static_cast<uint32_t>(plain.size()), 0, static_cast<uint32_t>(storedSize)},
      {static_cast<int64_t>(plain.size()), 5, static_cast<int64_t>(storedSize), 0},
      {kSector + 3, 10, entry(1), entry(2) - entry(1)},
      {2 * kSector, 3 * kSector - 1, entry(2), entry(5) - entry(2)},
      {8 * kSector, 100000, entry(8), entry(9) - entry(8)},
  };
  for (const Case& c : cases) {
    int64_t offset = c.offset;
    uint32_t length = c.length;
    ASSERT_TRUE(HZFile::GetPhysicalSpan(file, &offset, &length, false));
    EXPECT_EQ(offset, c.wantOffset);
    EXPECT_EQ(length, c.wantLength);
  }
  EXPECT_TRUE(HZFile::Release(file));

  Harness hs(Written("s", plain, kZCompZlib, true));
  ASSERT_TRUE(hs.Opened());
  ASSERT_TRUE(hs.blocks[0].flags & ZFILE_FLAG_SINGLE_UNIT);
  file = hs.Open(0);
  ASSERT_NE(file, nullptr);
  int64_t offset = 100;
  uint32_t length = 10;
  ASSERT_TRUE(HZFile::GetPhysicalSpan(file, &offset, &length, false));
  EXPECT_EQ(offset, 0);
  EXPECT_EQ(length, hs.blocks[0].storedSize);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(SectorRead, AMemorySourceStandsInForTheArchive) {
  const Bytes plain = SectorFixture::MixedData(5 * kSector + 1);
  Harness h(Written("f", plain, kZCompSparse));
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  // What a read job fetched: the stored bytes, in memory.
  Bytes copy = h.StoredBytes(0);
  KvxMemoryBuffer buffer = {static_cast<uint32_t>(copy.size()), copy.data()};
  HZFile* memory = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(&buffer, &memory));
  EXPECT_FALSE(HZFile::SetSource(file, nullptr, 0));
  ASSERT_TRUE(HZFile::SetSource(file, memory, 0));
  EXPECT_TRUE(HZFile::Release(memory));  // the handler holds its own reference
  EXPECT_EQ(HZFile::GetSize(file), static_cast<int64_t>(plain.size()));
  Bytes out;
  EXPECT_TRUE(ReadAll(file, plain.size(), 0xFFFFFFFFu, &out));
  EXPECT_TRUE(out == plain);
  EXPECT_TRUE(HZFile::Release(file));
}

// Stored bytes in memory are decoded where they lie (deciphered in a copy):
// every form reads whole and in pieces, the caller's bytes stay as given,
// and a damaged sector is still caught.
TEST(SectorRead, AMemorySourceOfEveryFormIsDecodedWhereItLies) {
  struct Case {
    const char* label;
    Coding coding;
    uint8_t type;
    bool checksums, singleUnit, encrypt;
    size_t size;
  };
  const Case cases[] = {
      {"zlib with checksums", Coding::Dispatcher, kZCompZlib, true, false, false, 9 * kSector + 77},
      {"zlib enciphered", Coding::Dispatcher, kZCompZlib, true, false, true, 9 * kSector + 77},
      {"zlib single unit", Coding::Dispatcher, kZCompZlib, false, true, false, 3 * kSector + 5},
      {"single unit enciphered", Coding::Dispatcher, kZCompZlib, false, true, true, 3 * kSector + 5},
      {"implode", Coding::Implode, 0, false, false, false, 6 * kSector},
      {"sparse, no checksums", Coding::Dispatcher, kZCompSparse, false, false, false, 4 * kSector + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes plain = SectorFixture::MixedData(c.size);
    Options o;
    o.sectorSize = kSector;
    o.coding = c.coding;
    o.type = c.type;
    o.checksums = c.checksums;
    o.singleUnit = c.singleUnit;
    o.encrypt = c.encrypt;
    o.name = "f";
    Harness h(OneFile(o.name, SectorFixture::Encode(plain, o)));
    HZFile* file = h.Open(0);
    ASSERT_NE(file, nullptr);
    Bytes stored = h.StoredBytes(0);
    const Bytes given = stored;
    KvxMemoryBuffer buffer = {static_cast<uint32_t>(stored.size()), stored.data()};
    HZFile* memory = nullptr;
    ASSERT_TRUE(ZFileOpenMemoryIOUnit(&buffer, &memory));
    ASSERT_TRUE(HZFile::SetSource(file, memory, 0));
    EXPECT_TRUE(HZFile::Release(memory));
    Bytes whole, pieces;
    EXPECT_TRUE(ReadAll(file, plain.size(), 0xFFFFFFFFu, &whole));
    EXPECT_TRUE(whole == plain);
    EXPECT_TRUE(ReadAll(file, plain.size(), 333, &pieces));
    EXPECT_TRUE(pieces == plain);
    EXPECT_TRUE(stored == given);
    EXPECT_TRUE(HZFile::Release(file));
  }

  // Random bytes store every sector raw: only the checksum sees the damage.
  Bytes plain(3 * kSector);
  std::mt19937 rng(5);
  for (uint8_t& b : plain) b = static_cast<uint8_t>(rng());
  Options o;
  o.sectorSize = kSector;
  o.checksums = true;
  Harness h(OneFile("f", SectorFixture::Encode(plain, o)));
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  Bytes stored = h.StoredBytes(0);
  stored[h.Entry(0, 1) + 10] ^= 0x40;  // in sector 1
  KvxMemoryBuffer buffer = {static_cast<uint32_t>(stored.size()), stored.data()};
  HZFile* memory = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(&buffer, &memory));
  ASSERT_TRUE(HZFile::SetSource(file, memory, 0));
  EXPECT_TRUE(HZFile::Release(memory));
  ClearErrors();
  Bytes out(plain.size());
  uint32_t done = 0;
  EXPECT_FALSE(HZFile::Read(file, out.data(), 0, static_cast<uint32_t>(out.size()), &done));
  EXPECT_TRUE(ChainHas("System_Kavex::SectorReadHandler::ProcessSectors - transform error 1,"));
  EXPECT_TRUE(HZFile::Read(file, out.data(), 0, kSector, &done));
  EXPECT_EQ(0, std::memcmp(out.data(), plain.data(), kSector));
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(SectorRead, FilesTheReadPathRefusesAtOpen) {
  Options o;
  o.sectorSize = kSector;
  const Stored tinyFile = SectorFixture::Encode(SectorFixture::MixedData(100), o);
  struct Case {
    const char* label;
    uint64_t fileSize;
    uint64_t storedSize;
    uint32_t flags;
    uint32_t openFlags;
    const char* report;
  };
  const uint32_t sectored = ZFILE_FLAG_EXISTS | ZFILE_FLAG_COMPRESS;
  const Case cases[] = {
      {"sectored 4 GiB", uint64_t{1} << 32, 1000, sectored, 0, "is too large"},
      {"sectored 5 GiB", uint64_t{5} << 30, 4096, sectored, 0, "is too large"},
      {"table larger than the stored data", 0xFFFFFFFFu, 1000, sectored, 0, "does not fit"},
      {"enciphered whole file", 100, 100, ZFILE_FLAG_EXISTS | 0x10000u, 0, "enciphered file stored whole"},
      {"in place in a read-only archive", 100, tinyFile.bytes.size(), sectored, kZFileOpenInPlace,
       "archive cannot be changed"},
      {"delta file shorter than its header", 100, 20, ZFILE_FLAG_EXISTS | ZFILE_FLAG_PATCH, 0,
       "delta file of 20 stored bytes cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ArchiveFixture::Recipe recipe;
    recipe.sectorShift = 0;
    ArchiveFixture::File f = FileOf("f", tinyFile);
    f.fileSize = c.fileSize;
    f.storedSize = c.storedSize;
    f.flags = c.flags;
    recipe.files.push_back(f);
    Harness h(recipe);
    ASSERT_TRUE(h.Opened());
    ClearErrors();
    EXPECT_EQ(h.Open(0, c.openFlags), nullptr);
    EXPECT_EQ(GetLastErrorCode(), ZFILE_ERROR_FILE_INVALID);
    EXPECT_TRUE(ChainHas(c.report));
  }

  // A raw open of an enciphered whole file gives its stored bytes.
  ArchiveFixture::Recipe recipe;
  ArchiveFixture::File f = ArchiveFixture::PlainFile("c", "cipher text!");
  f.flags |= 0x10000u;
  recipe.files.push_back(f);
  Harness h(recipe);
  HZFile* file = h.Open(0, kZFileOpenRaw);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(HZFile::Release(file));
}

TEST(SectorRead, WritesFailOnReadHandlersAndWritableArchivesWaitForWriters) {
  Harness h(Hello());
  HZFile* file = h.Open(0, kZFileOpenWrite);  // read-only archive: a reader
  ASSERT_NE(file, nullptr);
  char text[6] = {};
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, text, 0, 5, &done));
  EXPECT_STREQ(text, "hello");
  EXPECT_FALSE(HZFile::Write(file, "x", 0, 1));
  EXPECT_TRUE(ChainHas("HandleWriteFileError"));
  EXPECT_TRUE(HZFile::Release(file));

  EXPECT_EQ(ZFileChooseHandler(ZFILE_FLAG_COMPRESS, kZFileOpenWrite, true), kZFileHandlerSectorReadWrite);
  EXPECT_EQ(ZFileChooseHandler(0, kZFileOpenWrite, true), kZFileHandlerReadWrite);
  EXPECT_EQ(ZFileChooseHandler(ZFILE_FLAG_COMPRESS, kZFileOpenInPlace, false), kZFileHandlerSectorInPlace);
  EXPECT_EQ(ZFileChooseHandler(ZFILE_FLAG_COMPRESS, kZFileOpenRaw, false), kZFileHandlerRead);
  EXPECT_EQ(ZFileChooseHandler(ZFILE_FLAG_IMPLODE, 0, false), kZFileHandlerSectorRead);
}

TEST(SectorRead, AnUnboundFileTakesNoArchiveReference) {
  Harness h(Hello());
  HZFile* file = h.Open(0, kZFileOpenUnbound);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(HZFile::GetOwnerArchive(file).IsNull());
  EXPECT_STREQ(HZFile::GetName(file), "");
  char text[6] = {};
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, text, 0, 5, &done));  // through the storage its handler holds
  EXPECT_STREQ(text, "hello");
  EXPECT_TRUE(HZFile::Release(file));
  EXPECT_TRUE(ZFileCloseArchive(h.archive->handle));  // its references are as they were
  h.archive->opened = false;
}

TEST(SectorRead, AClearedFileKeepsItsSourceAndAHeapHandlerIsFreedAtClose) {
  Harness h(Hello());
  HZFile* file = h.Open(0);
  ASSERT_NE(file, nullptr);
  ZFileClearArchiveOfIOUnit(file->unit);
  EXPECT_TRUE(HZFile::GetOwnerArchive(file).IsNull());
  EXPECT_TRUE(ZFileCloseArchive(h.archive->handle));  // the file's reference is gone already
  h.archive->opened = false;
  char text[6] = {};
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, text, 0, 5, &done));
  EXPECT_STREQ(text, "hello");

  // A handler made on the heap (as the delta layer makes them) replaces the inline one.
  ZFileDestroyIOHandler(file->unit);
  EXPECT_EQ(file->unit->handler, nullptr);
  Bytes bytes = {'w', 'o', 'r', 'l', 'd'};
  KvxMemoryBuffer buffer = {5, bytes.data()};
  HZFile* memory = nullptr;
  ASSERT_TRUE(ZFileOpenMemoryIOUnit(&buffer, &memory));
  file->unit->handler = new System_Kavex::IOHandler(file->unit, memory, 0);
  EXPECT_TRUE(HZFile::Release(memory));
  EXPECT_TRUE(HZFile::Read(file, text, 0, 5, &done));
  EXPECT_STREQ(text, "world");
  EXPECT_TRUE(HZFile::Release(file));  // Close deletes it (ASan checks the pairing)
}

TEST(SectorRead, AFileHoldsItsArchiveAndItsOwner) {
  Harness h(Hello());
  Harness owner(Hello());
  HZFile* file = h.Open(0, kZFileOpenLock, owner.archive->handle);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(HZFile::GetOwnerHandle(file), owner.archive->handle);
  EXPECT_EQ(HZFile::GetOwnerArchive(file), h.archive->handle);
  // Both handles close; the archives live on until the file goes.
  EXPECT_TRUE(ZFileCloseArchive(h.archive->handle));
  EXPECT_TRUE(ZFileCloseArchive(owner.archive->handle));
  h.archive->opened = owner.archive->opened = false;
  char text[6] = {};
  uint32_t done = 0;
  EXPECT_TRUE(HZFile::Read(file, text, 0, 5, &done));
  EXPECT_STREQ(text, "hello");
  EXPECT_TRUE(HZFile::Release(file));
}

}  // namespace
