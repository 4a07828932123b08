// Patches: round trips through both containers and every transform, the
// BSDiff rules (negative z, old bytes outside the source, blocks used up
// exactly) in the raw and the bzip2 form, "BSD0" runs, the open's reasons,
// the source checks, and a table of malformed patches that must fail
// cleanly (run under ASan in the posix-asan build).
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Tessaril/Patch.h"
#include "Tessaril/ThreadErrorContext.h"
#include "GTest.h"
#include "PatchBuilder.h"

namespace {

using namespace Tessaril::Patch;
using PatchBuilder::Blocks;
using PatchBuilder::Bytes;

Bytes Text(const char* text) { return Bytes(text, text + std::strlen(text)); }

// Applies a whole patch; the target on success, "<failed>" otherwise.
std::string ApplyAll(const Bytes& patch, const Bytes& source, size_t targetLength) {
  std::unique_ptr<Patch> opened(OpenPatch(patch.data(), static_cast<uint32_t>(patch.size())));
  if (!opened) return "<not opened>";
  Bytes target(targetLength + 1, 0xEE);  // one guard byte past the target
  if (!opened->Apply(source.data(), static_cast<uint32_t>(source.size()), target.data(),
                     static_cast<uint32_t>(targetLength)))
    return "<failed>";
  EXPECT_EQ(target[targetLength], 0xEE) << "wrote past the target";
  return std::string(target.begin(), target.begin() + static_cast<std::ptrdiff_t>(targetLength));
}

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

bool BSDiff(const Bytes& data, const Bytes& source, Bytes* target) {
  return ApplyBSDiff(data.data(), static_cast<uint32_t>(data.size()), source.data(),
                     static_cast<uint32_t>(source.size()), target->data(), static_cast<uint32_t>(target->size()));
}

TEST(Patch, RoundTripsThroughEveryContainerAndTransform) {
  const Bytes source = PatchBuilder::Random(5000, 1);
  Bytes target = source;
  for (size_t i = 100; i < 5000; i += 333) target[i] ^= 0x5A;
  target.insert(target.end(), 700, 'T');  // grows past the source: extra bytes
  const Blocks blocks = PatchBuilder::Diff(source, target, 97);
  const Bytes raw = PatchBuilder::Raw(blocks), compressed = PatchBuilder::Compressed(blocks);
  const uint32_t s = static_cast<uint32_t>(source.size()), t = static_cast<uint32_t>(target.size());
  const struct {
    const char* name;
    Bytes patch;
  } cases[] = {
      {"chunked BSDP", PatchBuilder::Chunked(kTagBSDiff, raw, s, t, source, target)},
      {"chunked BSDP, compressed blocks", PatchBuilder::Chunked(kTagBSDiff, compressed, s, t, source, target)},
      {"chunked BSD0", PatchBuilder::Chunked(kTagBSDiffPacked, PatchBuilder::PackBSD0(raw, 0), s, t, source, target)},
      {"legacy BSDP", PatchBuilder::Legacy(2, raw, source, t)},
      {"legacy BSD0", PatchBuilder::Legacy(4, PatchBuilder::PackBSD0(raw, 24), source, t)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyAll(c.patch, source, target.size()), Str(target));
    // One object applies any number of times.
    std::unique_ptr<Patch> patch(OpenPatch(c.patch.data(), static_cast<uint32_t>(c.patch.size())));
    ASSERT_TRUE(patch);
    EXPECT_EQ(patch->GetSourceSize(), s);
    EXPECT_EQ(patch->GetTargetSize(), t);
    std::string message;
    EXPECT_TRUE(patch->Verify(source.data(), s, &message));
    Bytes again(target.size());
    EXPECT_TRUE(patch->Apply(source.data(), s, again.data(), t));
    EXPECT_EQ(again, target);
  }
  EXPECT_TRUE(ApplyPatchBytes(cases[0].patch.data(), static_cast<uint32_t>(cases[0].patch.size()), source.data(), s,
                              target.data(), t));
}

TEST(Patch, ChunksAreFoundInOrderPastOthers) {
  const Bytes source = Text("old"), target = Text("new!");
  Bytes patch = PatchBuilder::Chunked(kTagCopy, {}, 3, 3, source, source);
  // A foreign chunk between "MD5_" and "XFRM" is skipped.
  Bytes foreign;
  PatchBuilder::Put32(&foreign, MakeTag('J', 'U', 'N', 'K'));
  PatchBuilder::Put32(&foreign, 13);
  foreign.resize(13, 0);
  patch.insert(patch.begin() + 56, foreign.begin(), foreign.end());
  std::unique_ptr<Patch> opened(OpenPatch(patch.data(), static_cast<uint32_t>(patch.size())));
  ASSERT_TRUE(opened);
  EXPECT_STREQ(opened->GetTypeName(), "v2patch");
  EXPECT_EQ(opened->GetTransformType(), kTagCopy);
  EXPECT_EQ(opened->GetTransformDataOffset(), 56u + 13 + 12);
  EXPECT_EQ(ApplyAll(patch, source, 3), "old");

  // "XFRM" before "MD5_" is not found from "MD5_" on.
  Bytes swapped;
  PatchBuilder::Put32(&swapped, kTagPatch);
  PatchBuilder::Put32(&swapped, 16);
  PatchBuilder::Put32(&swapped, 3);
  PatchBuilder::Put32(&swapped, 4);
  PatchBuilder::Append(&swapped, Bytes(patch.begin() + 56 + 13, patch.end()));  // XFRM
  PatchBuilder::Append(&swapped, Bytes(patch.begin() + 16, patch.begin() + 56));  // MD5_
  const char* reason = nullptr;
  EXPECT_EQ(OpenPatch(swapped.data(), static_cast<uint32_t>(swapped.size()), &reason), nullptr);
  EXPECT_STREQ(reason, "New style patch - couldn't find transform chunk");
  (void)target;
}

TEST(Patch, OpenTellsWhyItRefuses) {
  const Bytes source = Text("src");
  Bytes noMD5;
  PatchBuilder::Put32(&noMD5, kTagPatch);
  PatchBuilder::Put32(&noMD5, 0);
  PatchBuilder::Put32(&noMD5, 3);
  PatchBuilder::Put32(&noMD5, 3);
  Bytes shortTransform = PatchBuilder::Chunked(kTagCopy, {}, 3, 3, source, source);
  shortTransform[60] = 8;  // XFRM size below its 12 fixed bytes
  Bytes longTransform = PatchBuilder::Chunked(kTagCopy, Text("abc"), 3, 3, source, source);
  longTransform[60] = 16;  // one byte more than the patch has
  Bytes lowWord = PatchBuilder::Legacy(4, PatchBuilder::PackBSD0(Text("x"), 24), source, 1);
  lowWord[24] = 23;  // the packed length word below the header length
  lowWord[25] = lowWord[26] = lowWord[27] = 0;
  Bytes bigWord = PatchBuilder::Chunked(kTagBSDiffPacked, {0xFF, 0xFF, 0xFF, 0x7F, 0x01}, 3, 3, source, source);
  Bytes badVersion = PatchBuilder::Legacy(1, {}, source, 0);
  badVersion[2] = 3;
  Bytes badSize = PatchBuilder::Legacy(1, {}, source, 0);
  badSize[0] = 25;
  const struct {
    const char* name;
    Bytes patch;
    const char* reason;
  } cases[] = {
      {"no MD5_ chunk", noMD5, "New style patch - couldn't find MD5 chunk"},
      {"XFRM shorter than its fixed part", shortTransform, "New style patch - transform chunk size mismatch"},
      {"XFRM past the patch", longTransform, "New style patch - transform chunk size mismatch"},
      {"BSD0 word below the header", lowWord, "Old style patch - packed transform length mismatch"},
      {"BSD0 word beyond its runs", bigWord, "New style patch - packed transform length mismatch"},
      {"23 bytes", Bytes(23, 1), "Failed to read old-style header - too short?"},
      {"header size 25", badSize, "Old style patch - header size mismatch"},
      {"version 3", badVersion, "Old style patch - version mismatch"},
      {"kind 8", PatchBuilder::Legacy(8, {}, source, 0), "Old style patch - Invalid flag for transform type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* reason = nullptr;
    EXPECT_EQ(OpenPatch(c.patch.data(), static_cast<uint32_t>(c.patch.size()), &reason), nullptr);
    EXPECT_STREQ(reason, c.reason);
  }
}

TEST(Patch, CopyTransforms) {
  const Bytes source = Text("0123456789");
  // Legacy COPY: the payload is the target whatever the source.
  const Bytes legacy = PatchBuilder::Legacy(1, Text("ABCDEFGHIJ"), source, 10);
  EXPECT_EQ(legacy.size(), 34u);
  EXPECT_EQ(ApplyAll(legacy, source, 10), "ABCDEFGHIJ");
  EXPECT_EQ(ApplyAll(PatchBuilder::Legacy(16, Text("ABCDEFGHIJ"), source, 10), source, 10), "ABCDEFGHIJ");
  // The payload must be the stated target size: more would overflow it.
  EXPECT_EQ(ApplyAll(PatchBuilder::Legacy(1, Text("ABCDEFGHIJK"), source, 10), source, 10), "<failed>");
  EXPECT_EQ(ApplyAll(PatchBuilder::Legacy(1, Text("ABCDEFGHI"), source, 10), source, 10), "<failed>");
  // The source must match the header's size and CRC32.
  EXPECT_EQ(ApplyAll(legacy, Text("0123456788"), 10), "<failed>");
  EXPECT_EQ(ApplyAll(legacy, Text("012345678"), 10), "<failed>");
  EXPECT_EQ(ApplyAll(PatchBuilder::Legacy(32, Text("ABCDEFGHIJ"), source, 10), source, 10), "<failed>");

  // Chunked COPY copies the source; another length reports 1006.
  const Bytes chunked = PatchBuilder::Chunked(kTagCopy, {}, 10, 10, source, source);
  EXPECT_EQ(ApplyAll(chunked, source, 10), "0123456789");
  SetErrorChain(nullptr);
  EXPECT_EQ(ApplyAll(chunked, source, 9), "<failed>");
  ASSERT_NE(GetErrorChain(), nullptr);
  EXPECT_EQ(GetErrorChain()->code, kPatchErrorBadTransform);
  EXPECT_EQ(GetErrorChain()->facility, 4);
  EXPECT_STREQ(GetErrorChain()->message, "Tessaril::Patch::ApplyTransform - apply patch error 1498435395 0 9 10");
  SetErrorChain(nullptr);
  EXPECT_EQ(ApplyAll(PatchBuilder::Chunked(kTagCopyOgg, {}, 10, 10, source, source), source, 10), "<failed>");
  EXPECT_NE(GetErrorChain(), nullptr);
  // COUP is never applied, and says nothing.
  SetErrorChain(nullptr);
  EXPECT_EQ(ApplyAll(PatchBuilder::Chunked(kTagCopyUnpacked, {}, 10, 10, source, source), source, 10), "<failed>");
  EXPECT_EQ(GetErrorChain(), nullptr);
}

TEST(Patch, VerifyNamesBothChecksums) {
  const Bytes source = Text("abc");
  const Bytes chunkedBytes = PatchBuilder::Chunked(kTagCopy, {}, 3, 3, source, source);
  std::unique_ptr<Patch> chunked(OpenPatch(chunkedBytes.data(), static_cast<uint32_t>(chunkedBytes.size())));
  ASSERT_TRUE(chunked);
  std::string message;
  EXPECT_FALSE(chunked->Verify("abd", 3, &message));
  // MD5("abc") and MD5("abd"), upper-case hexadecimal, expected first.
  EXPECT_EQ(message, "(MD5 mismatch: expected 0x900150983CD24FB0D6963F7D28E17F72, actual "
                     "0x4911E516E5AA21D327512E0C8B197616.)");
  const Bytes legacyBytes = PatchBuilder::Legacy(1, source, source, 3);
  std::unique_ptr<Patch> legacy(OpenPatch(legacyBytes.data(), static_cast<uint32_t>(legacyBytes.size())));
  ASSERT_TRUE(legacy);
  EXPECT_STREQ(legacy->GetTypeName(), "legacy");
  EXPECT_TRUE(legacy->Verify("abc", 3, nullptr));
  EXPECT_FALSE(legacy->Verify(nullptr, 0, &message));
  EXPECT_EQ(message, "(CRC mismatch: expected 0x352441c2, actual 0x00000000.)");
}

TEST(Patch, BSDiffMovesTheOldPositionAndAddsOnlyInsideTheSource) {
  const Bytes source = {10, 20, 30, 40};
  Blocks b;
  b.targetLength = 8;
  // x = 3 from old 0; then z = -5 moves old to -2: of the next 3 bytes only
  // the last lies in the source (old 0); then 2 extra bytes.
  b.control = {{3, 0, -5}, {3, 2, 0}};
  b.diff = {1, 1, 1, 5, 5, 5};
  b.extra = {'x', 'y'};
  const Bytes expected = {11, 21, 31, 5, 5, 15, 'x', 'y'};
  for (const Bytes& data : {PatchBuilder::Raw(b), PatchBuilder::Compressed(b)}) {
    Bytes target(8);
    EXPECT_TRUE(BSDiff(data, source, &target));
    EXPECT_EQ(target, expected);
  }
}

TEST(Patch, MalformedBSDiffFailsCleanly) {
  const Bytes source = PatchBuilder::Random(64, 7);
  Blocks good;
  good.targetLength = 16;
  good.control = {{8, 8, 0}};
  good.diff = Bytes(8, 1);
  good.extra = Bytes(8, 2);
  auto with = [&](auto change) {
    Blocks b = good;
    change(&b);
    return b;
  };
  const struct {
    const char* name;
    Blocks blocks;
  } cases[] = {
      {"negative x", with([](Blocks* b) { b->control = {{-8, 24, 0}}; })},
      {"negative y", with([](Blocks* b) { b->control = {{8, -8, 0}, {8, 8, 0}}; })},
      {"x past the target", with([](Blocks* b) { b->control = {{17, 0, 0}}; })},
      {"y past the target", with([](Blocks* b) { b->control = {{8, 9, 0}}; })},
      {"x past the diff block", with([](Blocks* b) { b->control = {{12, 4, 0}}; })},
      {"y past the extra block", with([](Blocks* b) { b->control = {{4, 12, 0}}; })},
      {"extra block not used up", with([](Blocks* b) { b->extra.push_back(9); })},
      {"diff block not used up", with([](Blocks* b) { b->diff.push_back(9); })},
      {"control block not used up", with([](Blocks* b) { b->control.push_back({0, 0, 0}); })},
      {"control block ends early", with([](Blocks* b) { b->control = {{4, 4, 0}}; })},
      {"target length differs", with([](Blocks* b) { b->targetLength = 17; })},
      {"huge z", with([](Blocks* b) { b->control = {{4, 4, 0x7FFFFFFF}, {4, 4, 0x7FFFFFFF}}; })},
  };
  for (const auto& c : cases) {
    for (int compressed = 0; compressed < 2; ++compressed) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", compressed" : ", raw"));
      const Bytes data = compressed ? PatchBuilder::Compressed(c.blocks) : PatchBuilder::Raw(c.blocks);
      Bytes target(16);
      const bool applied = BSDiff(data, source, &target);
      // Only "huge z" is valid: the old position may leave the source.
      EXPECT_EQ(applied, std::string(c.name) == "huge z");
    }
  }

  // Header damage: magic, negative or oversize block lengths, short data.
  const Bytes raw = PatchBuilder::Raw(good);
  auto damaged = [&](size_t offset, uint32_t value) {
    Bytes d = raw;
    for (int i = 0; i < 4; ++i) d[offset + i] = static_cast<uint8_t>(value >> (8 * i));
    return d;
  };
  const struct {
    const char* name;
    Bytes data;
  } headers[] = {
      {"magic", damaged(4, 0x31344646)},
      {"negative control length", damaged(8, 0x8000000C)},
      {"negative diff length", damaged(16, 0x80000008)},
      {"control length past the data", damaged(8, 0x7FFFFFF0)},
      {"diff length past the data", damaged(16, static_cast<uint32_t>(raw.size()))},
      {"31 bytes", Bytes(raw.begin(), raw.begin() + 31)},
  };
  for (const auto& h : headers) {
    SCOPED_TRACE(h.name);
    Bytes target(16);
    EXPECT_FALSE(BSDiff(h.data, source, &target));
  }
  Bytes target(16);
  EXPECT_TRUE(BSDiff(raw, source, &target));

  // A damaged bzip2 stream, and compressed data cut anywhere, fail too.
  const Bytes compressed = PatchBuilder::Compressed(good);
  for (size_t cut = 32; cut < compressed.size(); ++cut) {
    Bytes shorter(compressed.begin(), compressed.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(BSDiff(shorter, source, &target)) << "cut at " << cut;
  }
  Bytes broken = compressed;
  broken[broken.size() - 12] ^= 0x10;
  EXPECT_FALSE(BSDiff(broken, source, &target));
}

TEST(Patch, BSD0Runs) {
  // 0x05: six zero bytes; 0x80 and one byte: that byte; 0x81: two literals.
  const Bytes packed = {9, 0, 0, 0, 0x05, 0x80, 'a', 0x81, 'b', 'c'};
  uint32_t length = 0;
  ASSERT_TRUE(BSD0UnpackedLength(packed.data(), static_cast<uint32_t>(packed.size()), 0, &length));
  EXPECT_EQ(length, 9u);
  Bytes out(9, 0xEE);
  ASSERT_TRUE(UnpackBSD0(packed.data(), static_cast<uint32_t>(packed.size()), out.data(), 9));
  EXPECT_EQ(out, (Bytes{0, 0, 0, 0, 0, 0, 'a', 'b', 'c'}));
  // Runs past the declared length are cut; runs ending early leave zeros.
  Bytes cut(4, 0xEE);
  ASSERT_TRUE(UnpackBSD0(packed.data(), static_cast<uint32_t>(packed.size()), cut.data(), 4));
  EXPECT_EQ(cut, Bytes(4, 0));
  const Bytes early = {12, 0, 0, 0, 0x80, 'z'};
  Bytes rest(12, 0xEE);
  ASSERT_TRUE(UnpackBSD0(early.data(), 6, rest.data(), 12));
  EXPECT_EQ(rest[0], 'z');
  EXPECT_EQ(rest[11], 0);
  // A literal run past the data fails.
  const Bytes over = {9, 0, 0, 0, 0x85, 'a'};
  Bytes none(9);
  EXPECT_FALSE(UnpackBSD0(over.data(), 6, none.data(), 9));
  // The length word: below the header length, or more than the runs make.
  EXPECT_FALSE(BSD0UnpackedLength(packed.data(), 10, 10, &length));
  const Bytes tooLong = {0x81, 3, 0, 0, 0x7F};  // 897 bytes from one control byte
  EXPECT_FALSE(BSD0UnpackedLength(tooLong.data(), 5, 0, &length));
  EXPECT_TRUE(BSD0UnpackedLength(tooLong.data(), 5, 769, &length));
  EXPECT_EQ(length, 128u);
}

}  // namespace
