// The compression dispatcher: round trips of every type and level Compress
// offers, the choice among candidates, the raw fallback, the stored forms of
// the library codecs, decoding of every accepted type from streams made by
// its codecs, overlapping buffers, the reported errors, and truncated or
// damaged stored buffers.
#include <algorithm>
#include <cstring>
#include <zlib.h>

#include "CodecTestSupport.h"
#include "Tessaril/ThreadErrorContext.h"
#include "TestThread.h"
#include "ZCompInternal.h"

using namespace CodecTest;
using System_ZComp::Compress;
using System_ZComp::Decompress;

namespace {

// The entries Compress offers: every type it may choose, zlib at each level.
const ZCompListEntry kOffered[] = {
    MakeZCompListEntry(kZCompZlib, 0),  MakeZCompListEntry(kZCompZlib, 1),  MakeZCompListEntry(kZCompZlib, 2),
    MakeZCompListEntry(kZCompBzip2, 0), MakeZCompListEntry(kZCompLzma, 0),  MakeZCompListEntry(kZCompSparse, 0),
    MakeZCompListEntry(kZCompSparseZlib, 0), MakeZCompListEntry(kZCompSparseBzip2, 0),
};

const Kind kKinds[] = {Kind::AllSame, Kind::Random, Kind::Text, Kind::Sparse, Kind::Ramp};

bool CarriesOwnCheck(uint8_t type) { return type == kZCompZlib || type == kZCompBzip2 || type == kZCompLzma; }

struct Stored {
  bool ok;           // Compress's result
  Bytes bytes;       // the stored form
  uint8_t checksum;  // the sector-checksum flag
};

// Compresses out of place into a guarded buffer of exactly the source's size.
Stored CompressWith(const Bytes& data, const std::vector<ZCompListEntry>& list) {
  ExactCopy in(data);
  GuardedBuffer out(data.size());
  uint32_t length = out.Capacity();
  uint8_t checksum = 0xEE;
  Stored s;
  s.ok = Compress(out.Data(), &length, &checksum, in.Data(), in.Size(), static_cast<uint32_t>(list.size()),
                  list.data());
  EXPECT_TRUE(out.GuardIntact());
  s.checksum = checksum;
  if (s.ok) s.bytes = out.Contents(length);
  return s;
}

// Decodes a stored buffer with the data's length as capacity.
Decoded DecompressTo(const Bytes& stored, size_t capacity) {
  return RunStage(Decompress, stored, static_cast<uint32_t>(capacity));
}

Bytes WithType(uint8_t type, const Bytes& payload) {
  Bytes s(payload.size() + 1);
  s[0] = type;
  std::copy(payload.begin(), payload.end(), s.begin() + 1);
  return s;
}

// Zero runs between islands of text: every offered type shrinks it.
Bytes SparseText(size_t size) {
  const Bytes text = MakeData(Kind::Text, size, 77);
  Bytes out(size, 0);
  for (size_t i = 0; i < size; i += 70) std::copy(text.begin() + i, text.begin() + std::min(size, i + 20), out.begin() + i);
  return out;
}

// Runs one of the product's encoder stages with room to spare.
Bytes EncodeWith(System_ZComp::ZCompEncodeStage stage, const Bytes& data, uint8_t level = 0) {
  Bytes out(data.size() * 2 + 64);
  uint32_t length = static_cast<uint32_t>(out.size());
  uint32_t extra = 0;
  stage(out.data(), &length, data.data(), static_cast<uint32_t>(data.size()), &extra, level);
  EXPECT_LT(length, out.size());
  out.resize(std::min<size_t>(length, out.size()));
  return out;
}

Bytes SamplesToBytes(const std::vector<int>& samples) {
  Bytes out;
  for (int v : samples) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> 8));
  }
  return out;
}

std::vector<int> PcmSamples(const Bytes& pcm) {
  std::vector<int> out;
  for (size_t i = 0; i + 1 < pcm.size(); i += 2) out.push_back(static_cast<int16_t>(pcm[i] | (pcm[i + 1] << 8)));
  return out;
}

// The newest record on the thread's error chain.
const ErrorRecord* NewestRecord() { return GetErrorChain(); }

// ---------------------------------------------------------------------------

TEST(ZCompTest, EveryOfferedTypeAndLevelRoundTrips) {
  for (Kind kind : kKinds) {
    for (size_t size : RoundTripSizes()) {
      const Bytes data = MakeData(kind, size, static_cast<uint32_t>(size) + 3);
      for (ZCompListEntry entry : kOffered) {
        SCOPED_TRACE(testing::Message() << KindName(kind) << " size " << size << " entry 0x" << std::hex << entry);
        const uint8_t type = static_cast<uint8_t>(entry);
        const Stored s = CompressWith(data, {entry});
        ASSERT_TRUE(s.ok);
        if (s.bytes.size() == data.size()) {  // raw fallback
          EXPECT_EQ(s.bytes, data);
          EXPECT_EQ(s.checksum, 1);
          continue;
        }
        ASSERT_LT(s.bytes.size(), data.size());
        EXPECT_EQ(s.bytes[0], type);
        EXPECT_EQ(s.checksum, CarriesOwnCheck(type) ? 0 : 1);
        const Decoded d = DecompressTo(s.bytes, data.size());
        ASSERT_TRUE(d.ok);
        EXPECT_TRUE(d.guardIntact);
        EXPECT_EQ(d.bytes, data);
      }
    }
  }
}

TEST(ZCompTest, CompressibleDataIsStoredTypedByEveryOfferedType) {
  // Guards the round trips against passing on raw fallbacks alone.
  for (size_t size : {size_t(1000), size_t(4096), size_t(65536)}) {
    const Bytes data = SparseText(size);
    for (ZCompListEntry entry : kOffered) {
      const Stored s = CompressWith(data, {entry});
      ASSERT_TRUE(s.ok);
      EXPECT_LT(s.bytes.size(), data.size() * 3 / 4) << "size " << size << " entry 0x" << std::hex << entry;
      const Decoded d = DecompressTo(s.bytes, data.size());
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bytes, data);
    }
  }
}

TEST(ZCompTest, ListKeepsTheSmallestAndTheLaterAmongEqualSizes) {
  const std::vector<ZCompListEntry> all(std::begin(kOffered), std::end(kOffered));
  for (Kind kind : kKinds) {
    for (size_t size : {size_t(130), size_t(1000), size_t(4096), size_t(20000)}) {
      SCOPED_TRACE(testing::Message() << KindName(kind) << " size " << size);
      const Bytes data = MakeData(kind, size, 11);
      // The expected winner from the single-entry results.
      Bytes expected = data;
      for (ZCompListEntry entry : all) {
        const Stored single = CompressWith(data, {entry});
        ASSERT_TRUE(single.ok);
        if (single.bytes.size() < data.size() && single.bytes.size() <= expected.size()) expected = single.bytes;
      }
      const Stored s = CompressWith(data, all);
      ASSERT_TRUE(s.ok);
      EXPECT_EQ(s.bytes, expected);
      const Decoded d = DecompressTo(s.bytes, data.size());
      ASSERT_TRUE(d.ok);
      EXPECT_EQ(d.bytes, data);
    }
  }
}

TEST(ZCompTest, EqualPayloadsGoToTheLaterEntry) {
  // 64 zero bytes give zlib payloads of one length at levels 9 and 1 that
  // differ in the header's level bits.
  const Bytes data(64, 0);
  const ZCompListEntry level9 = MakeZCompListEntry(kZCompZlib, 1);
  const ZCompListEntry level1 = MakeZCompListEntry(kZCompZlib, 2);
  const Stored a = CompressWith(data, {level9});
  const Stored b = CompressWith(data, {level1});
  ASSERT_EQ(a.bytes.size(), b.bytes.size());
  ASSERT_NE(a.bytes, b.bytes);
  EXPECT_EQ(CompressWith(data, {level9, level1}).bytes, b.bytes);
  EXPECT_EQ(CompressWith(data, {level1, level9}).bytes, a.bytes);
}

TEST(ZCompTest, NothingThatShrinksStoresRaw) {
  const Bytes random = MakeData(Kind::Random, 100, 5);
  const struct {
    const char* name;
    Bytes data;
    std::vector<ZCompListEntry> list;
  } cases[] = {
      {"random data, zlib", random, {MakeZCompListEntry(kZCompZlib, 0)}},
      {"random data, every offered type", random, std::vector<ZCompListEntry>(std::begin(kOffered), std::end(kOffered))},
      {"DCL never shrinks", MakeData(Kind::AllSame, 4096), {MakeZCompListEntry(kZCompDcl, 0)}},
      {"empty list", MakeData(Kind::AllSame, 4096), {}},
      {"one byte", {0x00}, {MakeZCompListEntry(kZCompZlib, 0)}},
      {"nothing", {}, {MakeZCompListEntry(kZCompZlib, 0)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Stored s = CompressWith(c.data, c.list);
    ASSERT_TRUE(s.ok);
    EXPECT_EQ(s.bytes, c.data);
    EXPECT_EQ(s.checksum, 1);
  }
  // A null list with count 0 is allowed.
  const Bytes data = MakeData(Kind::Text, 300);
  Bytes out(data.size());
  uint32_t length = static_cast<uint32_t>(out.size());
  uint8_t checksum = 0;
  ASSERT_TRUE(Compress(out.data(), &length, &checksum, data.data(), static_cast<uint32_t>(data.size()), 0, nullptr));
  EXPECT_EQ(length, data.size());
  EXPECT_EQ(out, data);
  EXPECT_EQ(checksum, 1);
}

// An empty file's buffer may be null; memmove and the codecs may not be
// given one (the sanitizers' build checks it).
TEST(ZCompTest, NothingFromANullBufferIsStoredAsNothing) {
  const std::vector<ZCompListEntry> lists[] = {
      {}, {MakeZCompListEntry(kZCompZlib, 0)}, std::vector<ZCompListEntry>(std::begin(kOffered), std::end(kOffered))};
  uint8_t out[16];
  for (const std::vector<ZCompListEntry>& list : lists) {
    SCOPED_TRACE(list.size());
    for (uint8_t* destination : {out, static_cast<uint8_t*>(nullptr)}) {
      uint32_t length = destination ? sizeof out : 0;
      uint8_t checksum = 0;
      ASSERT_TRUE(Compress(destination, &length, &checksum, nullptr, 0, static_cast<uint32_t>(list.size()),
                           list.empty() ? nullptr : list.data()));
      EXPECT_EQ(length, 0u);
      EXPECT_EQ(checksum, 1);
    }
  }
}

TEST(ZCompTest, AStageMustEndTwoBytesBelowItsInput) {
  // A sparse stream exactly one byte below its input would tie with raw once
  // the type byte is added: it must lose. 128 non-zero bytes then n zeros
  // encode as 4 + 129 + 1 = 134 bytes for any n from 3 to 130, so 7 zeros
  // give a payload one byte short of the input and 8 zeros two.
  for (size_t zeros : {size_t(6), size_t(7), size_t(8)}) {
    Bytes data(128, 0x41);
    data.insert(data.end(), zeros, 0);
    const Bytes payload = EncodeWith(System_ZComp::EncodeSparse, data);
    ASSERT_EQ(payload.size(), 134u);
    const Stored s = CompressWith(data, {MakeZCompListEntry(kZCompSparse, 0)});
    ASSERT_TRUE(s.ok);
    if (payload.size() + 2 <= data.size()) {
      EXPECT_EQ(s.bytes, WithType(kZCompSparse, payload)) << zeros << " zeros";
    } else {
      EXPECT_EQ(s.bytes, data) << zeros << " zeros";
    }
  }
}

TEST(ZCompTest, UnknownTypesAreRefused) {
  const Bytes data = MakeData(Kind::Text, 200);
  for (int type = 0; type < 256; ++type) {
    System_ZComp::ZCompDecodeStage stages[2];
    if (System_ZComp::GetDecodeStages(static_cast<uint8_t>(type), stages) != 0) continue;
    SCOPED_TRACE(type);
    Bytes stored = WithType(static_cast<uint8_t>(type), Bytes(50, 0x11));
    const Decoded d = DecompressTo(stored, data.size());
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(GetLastErrorCode(), type);
    ASSERT_NE(NewestRecord(), nullptr);
    EXPECT_EQ(NewestRecord()->code, type);
    EXPECT_EQ(NewestRecord()->facility, kFacilityArchive);
    EXPECT_STREQ(NewestRecord()->message, "System_ZComp::Decompress - Unrecognized Compression Type");
  }
  // Compress refuses a type it cannot make, even after an earlier candidate won.
  for (uint8_t type : {uint8_t(0x00), uint8_t(0x01), uint8_t(0x03), uint8_t(0x40), uint8_t(0x88), uint8_t(0xFF)}) {
    const Stored s = CompressWith(data, {MakeZCompListEntry(kZCompZlib, 0), MakeZCompListEntry(type, 0)});
    EXPECT_FALSE(s.ok);
    EXPECT_EQ(GetLastErrorCode(), type);
    ASSERT_NE(NewestRecord(), nullptr);
    EXPECT_EQ(NewestRecord()->code, type);
    EXPECT_STREQ(NewestRecord()->message, "System_ZComp::Compress - Unrecognized Compression Type");
  }
}

TEST(ZCompTest, SizeErrorsReportCode87) {
  const Bytes stored = {kZCompZlib, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const struct {
    uint32_t capacity;
    uint32_t sourceLength;
    const char* message;
  } cases[] = {
      {100, 0, "System_ZComp::Decompress - size error 100 0 0"},
      {9, 10, "System_ZComp::Decompress - size error 9 10 2"},
      {0, 10, "System_ZComp::Decompress - size error 0 10 2"},
  };
  for (const auto& c : cases) {
    Bytes out(16, 0xAB);
    uint32_t length = c.capacity;
    EXPECT_FALSE(Decompress(out.data(), &length, stored.data(), c.sourceLength));
    EXPECT_EQ(out, Bytes(16, 0xAB));
    EXPECT_EQ(GetLastErrorCode(), 87);
    ASSERT_NE(NewestRecord(), nullptr);
    EXPECT_EQ(NewestRecord()->code, 87);
    EXPECT_EQ(NewestRecord()->facility, kFacilityArchive);
    EXPECT_STREQ(NewestRecord()->message, c.message);
  }
}

TEST(ZCompTest, ABufferAsLongAsExpectedIsRaw) {
  // Its first byte is a type value, yet it is copied unchanged.
  Bytes stored = MakeData(Kind::Random, 300, 9);
  stored[0] = kZCompZlib;
  const Decoded d = DecompressTo(stored, stored.size());
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.length, stored.size());
  EXPECT_EQ(d.bytes, stored);
  // In place.
  Bytes buffer = stored;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  ASSERT_TRUE(Decompress(buffer.data(), &length, buffer.data(), length));
  EXPECT_EQ(buffer, stored);
}

TEST(ZCompTest, LibraryStoredForms) {
  // zlib: the header's window follows the input length, its level bits the
  // entry's level (1 = level 9, 2 = level 1, else the default).
  const struct {
    size_t size;
    uint8_t level;
    uint8_t cmf;     // window bits - 8 in the high nibble (zlib raises 8 to 9), method 8
    uint8_t flevel;  // bits 6-7 of the second byte
  } zlibCases[] = {
      {200, 0, 0x18, 2}, {1000, 0, 0x28, 2}, {5000, 0, 0x58, 2}, {16384, 0, 0x68, 2}, {16385, 0, 0x78, 2},
      {1000, 1, 0x28, 3}, {1000, 2, 0x28, 0}, {1000, 7, 0x28, 2},
  };
  for (const auto& c : zlibCases) {
    SCOPED_TRACE(testing::Message() << "zlib size " << c.size << " level " << int(c.level));
    const Stored s = CompressWith(MakeData(Kind::Text, c.size), {MakeZCompListEntry(kZCompZlib, c.level)});
    ASSERT_TRUE(s.ok);
    ASSERT_GT(s.bytes.size(), 3u);
    EXPECT_EQ(s.bytes[0], kZCompZlib);
    EXPECT_EQ(s.bytes[1], c.cmf);
    EXPECT_EQ(s.bytes[2] >> 6, c.flevel);
  }

  // LZMA: 0x00, lc/lp/pb byte, dictionary size 2^bits(length), decoded length.
  const struct {
    size_t size;
    uint32_t dictionary;
  } lzmaCases[] = {{256, 512}, {1000, 1024}, {4096, 8192}, {20000, 32768}};
  for (const auto& c : lzmaCases) {
    SCOPED_TRACE(testing::Message() << "lzma size " << c.size);
    EXPECT_EQ(System_ZComp::LzmaDictionarySize(static_cast<uint32_t>(c.size)), c.dictionary);
    const Stored s = CompressWith(MakeData(Kind::AllSame, c.size), {MakeZCompListEntry(kZCompLzma, 0)});
    ASSERT_TRUE(s.ok);
    ASSERT_GT(s.bytes.size(), 15u);
    Bytes header(s.bytes.begin(), s.bytes.begin() + 15);
    Bytes expected = {kZCompLzma, 0x00, 0x5D};
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<uint8_t>(c.dictionary >> (8 * i)));
    for (int i = 0; i < 8; ++i) expected.push_back(static_cast<uint8_t>(uint64_t(c.size) >> (8 * i)));
    EXPECT_EQ(header, expected);
  }
  EXPECT_EQ(System_ZComp::LzmaDictionarySize(0), 1u);
  EXPECT_EQ(System_ZComp::LzmaDictionarySize(1), 2u);
  EXPECT_EQ(System_ZComp::LzmaDictionarySize(0xFFFFFFFFu), 1u << 26);

  // bzip2 with block size 9.
  const Stored b = CompressWith(MakeData(Kind::Text, 4096), {MakeZCompListEntry(kZCompBzip2, 0)});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(Bytes(b.bytes.begin(), b.bytes.begin() + 5), (Bytes{kZCompBzip2, 'B', 'Z', 'h', '9'}));
}

// Stored buffers of every accepted type, made by the type's codecs (the test
// encoders where the product has none), with the bytes they decode to.
struct StoredCase {
  const char* name;
  Bytes stored;
  Bytes decoded;
};

std::vector<StoredCase> AcceptedTypeCases() {
  using namespace System_ZComp;
  const Bytes text = MakeData(Kind::Text, 5000, 21);
  const Bytes sparse = MakeData(Kind::Sparse, 5000, 22);

  std::vector<StoredCase> cases;
  cases.push_back({"0x01 Huffman", WithType(0x01, HuffmanEncode(text, 0)), text});
  cases.push_back({"0x02 zlib", WithType(0x02, EncodeWith(EncodeZlib, text)), text});
  cases.push_back({"0x08 DCL", WithType(0x08, Imploder(1, 6).Encode(text)), text});
  cases.push_back({"0x10 bzip2", WithType(0x10, EncodeWith(EncodeBzip2, text)), text});
  cases.push_back({"0x12 LZMA", WithType(0x12, EncodeWith(EncodeLzma, text)), text});
  cases.push_back({"0x20 sparse", WithType(0x20, EncodeWith(EncodeSparse, sparse)), sparse});
  cases.push_back({"0x22 sparse, zlib", WithType(0x22, EncodeWith(EncodeZlib, EncodeWith(EncodeSparse, sparse))), sparse});
  cases.push_back({"0x30 sparse, bzip2", WithType(0x30, EncodeWith(EncodeBzip2, EncodeWith(EncodeSparse, sparse))), sparse});

  for (int channels : {1, 2}) {
    const uint8_t base = channels == 1 ? 0x40 : 0x80;
    std::vector<int> reconstructed;
    AdpcmEncoder encoder(channels, 4);
    const Bytes adpcm = encoder.Encode(PcmSamples(MakeSinePcm(1500, channels)), &reconstructed);
    const Bytes pcm = SamplesToBytes(reconstructed);
    const std::string prefix = channels == 1 ? "mono" : "stereo";
    cases.push_back({channels == 1 ? "0x40 ADPCM mono" : "0x80 ADPCM stereo", WithType(base, adpcm), pcm});
    cases.push_back({channels == 1 ? "0x41 ADPCM mono, Huffman" : "0x81 ADPCM stereo, Huffman",
                     WithType(base | 0x01, HuffmanEncode(adpcm, 0)), pcm});
    cases.push_back({channels == 1 ? "0x48 ADPCM mono, DCL" : "0x88 ADPCM stereo, DCL",
                     WithType(base | 0x08, Imploder(0, 4).Encode(adpcm)), pcm});
  }
  return cases;
}

TEST(ZCompTest, EveryAcceptedTypeDecodesItsCodecsStream) {
  for (const StoredCase& c : AcceptedTypeCases()) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.stored.size(), c.decoded.size());
    const Decoded d = DecompressTo(c.stored, c.decoded.size());
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(d.guardIntact);
    EXPECT_EQ(d.bytes, c.decoded);
  }
}

TEST(ZCompTest, OverlappingBuffers) {
  for (const StoredCase& c : AcceptedTypeCases()) {
    SCOPED_TRACE(c.name);
    const uint32_t capacity = static_cast<uint32_t>(c.decoded.size());
    // Stored at the head and at the tail of the destination, as a sector
    // reader that decodes where it read.
    for (bool atTail : {false, true}) {
      Bytes buffer(capacity, 0xCC);
      const size_t at = atTail ? capacity - c.stored.size() : 0;
      std::memcpy(buffer.data() + at, c.stored.data(), c.stored.size());
      uint32_t length = capacity;
      ASSERT_TRUE(Decompress(buffer.data(), &length, buffer.data() + at, static_cast<uint32_t>(c.stored.size())));
      ASSERT_EQ(length, capacity);
      EXPECT_EQ(buffer, c.decoded) << (atTail ? "tail" : "head");
    }
  }

  // Compress in place and with a destination that overlaps the source, with
  // one entry and with a list: the same result and stored form as out of
  // place, for every length (0 and 1 byte too, which cannot shrink).
  const std::vector<std::vector<ZCompListEntry>> lists = {
      {MakeZCompListEntry(kZCompZlib, 0)},
      {MakeZCompListEntry(kZCompSparseBzip2, 0)},
      std::vector<ZCompListEntry>(std::begin(kOffered), std::end(kOffered)),
      {MakeZCompListEntry(kZCompDcl, 0)},
  };
  for (size_t size : {size_t(0), size_t(1), size_t(6000)}) {
    const Bytes data = MakeData(Kind::Sparse, size, 31);
    for (const auto& list : lists) {
      const Stored reference = CompressWith(data, list);
      ASSERT_TRUE(reference.ok) << size << " bytes";
      for (size_t shift : {size_t(0), size_t(1), size_t(3000)}) {
        SCOPED_TRACE(testing::Message() << size << " bytes, " << list.size() << " entries, shift " << shift);
        Bytes buffer(data.size() + shift + 1, 0);  // never empty: data() is a real block
        if (size) std::memcpy(buffer.data() + shift, data.data(), data.size());
        uint32_t length = static_cast<uint32_t>(data.size() + shift);
        uint8_t checksum = 0xEE;
        ASSERT_TRUE(Compress(buffer.data(), &length, &checksum, buffer.data() + shift,
                             static_cast<uint32_t>(data.size()), static_cast<uint32_t>(list.size()), list.data()));
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + length), reference.bytes);
        EXPECT_EQ(checksum, reference.checksum);
      }
    }
  }
}

TEST(ZCompTest, TruncatedStoredBuffersFailCleanly) {
  for (const StoredCase& c : AcceptedTypeCases()) {
    SCOPED_TRACE(c.name);
    const uint8_t type = c.stored[0];
    // Types with their own length or check never decode a cut to wrong
    // bytes (LZMA may not need its last flushed bytes). Huffman, DCL and
    // ADPCM stop early when their output is full or show a cut only as a
    // shorter result: for them it is enough to stay inside the buffers.
    const bool checked = type == 0x02 || type == 0x10 || type == 0x12 || type == 0x20 || type == 0x22 || type == 0x30;
    const uint32_t capacity = static_cast<uint32_t>(c.decoded.size());
    ForEachTruncation(Decompress, c.stored, capacity, [&](size_t cut, const Decoded& d) {
      if (!d.ok) return;
      EXPECT_LE(d.length, capacity);
      if (checked) {
        EXPECT_EQ(d.bytes, c.decoded) << "a cut at " << cut << " decoded to other bytes";
      }
    });
  }
}

TEST(ZCompTest, DamagedStoredBuffersFailCleanly) {
  uint32_t seed = 1;
  for (const StoredCase& c : AcceptedTypeCases()) {
    SCOPED_TRACE(c.name);
    const int rejected = FuzzStage(Decompress, c.stored, static_cast<uint32_t>(c.decoded.size()), 150, seed++);
    const uint8_t type = c.stored[0];
    if (type == 0x02 || type == 0x10 || type == 0x22 || type == 0x30) {
      EXPECT_GT(rejected, 100);
    }
  }
}

TEST(ZCompTest, LzmaPayloadRules) {
  const Bytes text = MakeData(Kind::Text, 3000, 41);
  const Bytes payload = EncodeWith(System_ZComp::EncodeLzma, text);
  ASSERT_GT(payload.size(), 14u);
  struct Case {
    const char* name;
    Bytes payload;
  };
  Bytes nonZero = payload;
  nonZero[0] = 0x01;
  Bytes badProperties = payload;
  badProperties[1] = 225;  // lc/lp/pb beyond 9 x 5 x 5
  const Case cases[] = {
      {"13 bytes", Bytes(payload.begin(), payload.begin() + 13)},
      {"header only", Bytes(payload.begin(), payload.begin() + 14)},
      {"first byte not 0", nonZero},
      {"bad property byte", badProperties},
  };
  for (const Case& c : cases) {
    const Decoded d = RunStage(System_ZComp::DecodeLzma, c.payload, static_cast<uint32_t>(text.size()));
    EXPECT_FALSE(d.ok) << c.name;
  }
  // The eight length bytes are not read.
  Bytes otherLength = payload;
  for (int i = 6; i < 14; ++i) otherLength[i] = 0xFF;
  const Decoded d = RunStage(System_ZComp::DecodeLzma, otherLength, static_cast<uint32_t>(text.size()));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.bytes, text);
}

TEST(ZCompTest, ThreadsCompressAndDecompressAtOnce) {
  const std::vector<ZCompListEntry> all(std::begin(kOffered), std::end(kOffered));
  std::atomic<int> failures{0};
  TestSupport::RunOnThreads(6, [&](int index) {
    for (int round = 0; round < 8; ++round) {
      const Bytes data = MakeData(kKinds[(index + round) % 5], 4096, uint32_t(index * 100 + round));
      Bytes stored(data.size());
      uint32_t length = static_cast<uint32_t>(stored.size());
      uint8_t checksum = 0;
      Bytes decoded(data.size());
      uint32_t decodedLength = static_cast<uint32_t>(decoded.size());
      if (!Compress(stored.data(), &length, &checksum, data.data(), static_cast<uint32_t>(data.size()),
                    static_cast<uint32_t>(all.size()), all.data()) ||
          !Decompress(decoded.data(), &decodedLength, stored.data(), length) || decoded != data)
        failures.fetch_add(1);
    }
  });
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
