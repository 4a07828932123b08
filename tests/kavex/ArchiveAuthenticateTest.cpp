// Archive signatures, the parts every platform runs: the strong check over
// archives signed with a test key (valid, one changed byte anywhere in the
// archive or the text, bytes appended, nothing after the end, a damaged
// block), its keys (given, from the setting, refused when given in part),
// and the weak check's answers that need no CryptoAPI (no "(signature)", a
// signature file whose position or size does not fit the archive).
#include <cstring>
#include <string>
#include <vector>

#include "ZFileBigNum.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ArchiveBuilder.h"
#include "ArchiveFixture.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "StrongSignature.h"
#include "../Fixtures/SignatureTestKey.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace SignatureTestKey;

// An archive 512 bytes into its storage (positions are relative to the
// header) with two files.
ArchiveFixture::Image SampleImage() {
  ArchiveFixture::Recipe recipe;
  recipe.leadIn.assign(512, 0x4C);
  recipe.files.push_back(ArchiveFixture::PlainFile("a.txt", std::string(3000, 'a')));
  recipe.files.push_back(ArchiveFixture::PlainFile("b.txt", "the second file"));
  return ArchiveFixture::Build(recipe);
}

// The strong block for the archive bytes of image and text, signed with the
// test key's private exponent.
Bytes StrongBlock(const Bytes& image, size_t headerPosition, const char* text) {
  return StrongSignature::Block(image, headerPosition, text);
}

// The strong check over a memory copy of storage with the test key.
int Strong(const Bytes& storage, const char* text, bool* verified = nullptr) {
  ArchiveBuilder::MemoryArchive archive(storage, 0);
  EXPECT_TRUE(archive.opened);
  if (!archive.opened) return -1;
  int code = -1;
  const bool ok = ZFileAuthenticateArchiveEx(archive.handle, &code, kModulus, sizeof kModulus, kPublicExponent,
                                             sizeof kPublicExponent, text);
  EXPECT_EQ(ok, code == ZFILE_AUTH_VALID);
  if (verified) *verified = ok;
  return code;
}

class StrongSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    image_ = SampleImage();
    archive_ = image_.bytes;
    signed_ = archive_;
    const Bytes block = StrongBlock(archive_, image_.headerPosition, "Signed text");
    signed_.insert(signed_.end(), block.begin(), block.end());
  }
  void TearDown() override { EXPECT_TRUE(ZFileSetStrongSignatureKey(nullptr, 0, nullptr, 0)); }

  ArchiveFixture::Image image_;
  Bytes archive_;  // the storage without the block
  Bytes signed_;   // with the block
};

TEST_F(StrongSignature, ValidOnlyForTheSameBytesAndText) {
  EXPECT_EQ(Strong(signed_, "Signed text"), ZFILE_AUTH_VALID);
  // Bytes after the block and in front of the header are not signed.
  Bytes appended = signed_;
  appended.push_back(0x99);
  EXPECT_EQ(Strong(appended, "Signed text"), ZFILE_AUTH_VALID);
  Bytes leadIn = signed_;
  leadIn[100] ^= 1;
  EXPECT_EQ(Strong(leadIn, "Signed text"), ZFILE_AUTH_VALID);

  SetErrorChain(nullptr);
  EXPECT_EQ(Strong(signed_, "Signed text!"), ZFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(Strong(signed_, nullptr), ZFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_AUTHENTICATED);
  ASSERT_NE(GetErrorChain(), nullptr);
  EXPECT_STREQ(GetErrorChain()->message, "ZFileAuthenticateArchiveEx - ZFILE_ERROR_NOT_AUTHENTICATED");
  EXPECT_EQ(GetErrorChain()->facility, 4);
}

TEST(StrongSignatureSmall, ArchiveShorterThanTheHeldBlock) {
  // The whole archive is shorter than the k + 4 bytes held back, so every
  // piece fed is shorter than the hold-back buffer.
  ArchiveFixture::Recipe recipe;
  recipe.files.push_back(ArchiveFixture::PlainFile("s", "x"));
  Bytes storage = ArchiveFixture::Build(recipe).bytes;
  ASSERT_LT(storage.size(), 260u);
  const Bytes block = StrongBlock(storage, 0, "t");
  storage.insert(storage.end(), block.begin(), block.end());
  EXPECT_EQ(Strong(storage, "t"), ZFILE_AUTH_VALID);
  EXPECT_EQ(Strong(storage, "u"), ZFILE_AUTH_NOT_SIGNED);
}

TEST_F(StrongSignature, AnyChangedByteOfTheArchiveOrTheBlockFails) {
  // File data, the tables at the end, and the block: marker, signature's
  // first and last byte. (Header bytes would stop the open itself.)
  const size_t header = image_.headerPosition, end = archive_.size();
  const size_t offsets[] = {header + 50, header + 2000, end - 20, end - 1, end, end + 4, end + 259};
  for (size_t offset : offsets) {
    SCOPED_TRACE(offset);
    Bytes changed = signed_;
    changed[offset] ^= 0x01;
    EXPECT_EQ(Strong(changed, "Signed text"), ZFILE_AUTH_NOT_SIGNED);
  }
  // s + n gives s again modulo n, but is no signature: it is not below n.
  Bytes plusModulus = signed_;
  uint32_t carry = 0;
  for (size_t i = 0; i < 256; ++i) {
    const uint32_t sum = uint32_t(plusModulus[end + 4 + i]) + kModulus[i] + carry;
    plusModulus[end + 4 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  if (carry == 0) {
    EXPECT_EQ(Strong(plusModulus, "Signed text"), ZFILE_AUTH_NOT_SIGNED);
  }
}

TEST_F(StrongSignature, NothingAfterTheEndGivesNoVerdict) {
  SetErrorChain(nullptr);
  EXPECT_EQ(Strong(archive_, "Signed text"), ZFILE_AUTH_NO_VERDICT);
  Bytes cut(signed_.begin(), signed_.end() - 1);
  EXPECT_EQ(Strong(cut, "Signed text"), ZFILE_AUTH_NO_VERDICT);
  EXPECT_EQ(GetErrorChain(), nullptr);
}

TEST_F(StrongSignature, KeysComeWholeFromTheCallerOrTheSetting) {
  ArchiveBuilder::MemoryArchive archive(signed_, 0);
  ASSERT_TRUE(archive.opened);
  int code = -1;
  // The built-in key did not sign it.
  EXPECT_FALSE(ZFileAuthenticateArchiveEx(archive.handle, &code, nullptr, 0, nullptr, 0, "Signed text"));
  EXPECT_EQ(code, ZFILE_AUTH_NOT_SIGNED);
  // A key given in part is refused, not completed from the built-in one.
  const struct {
    const uint8_t* modulus;
    uint32_t modulusLength;
    const uint8_t* exponent;
    uint32_t exponentLength;
  } partial[] = {{kModulus, 256, nullptr, 0},        {nullptr, 0, kPublicExponent, 4}, {kModulus, 0, kPublicExponent, 4},
                 {nullptr, 256, kPublicExponent, 4}, {kModulus, 256, kPublicExponent, 0}, {kModulus, 20, kPublicExponent, 4}};
  for (const auto& p : partial) {
    code = -1;
    EXPECT_FALSE(ZFileAuthenticateArchiveEx(archive.handle, &code, p.modulus, p.modulusLength, p.exponent,
                                            p.exponentLength, "Signed text"));
    EXPECT_EQ(code, ZFILE_AUTH_NO_VERDICT);
    EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(ZFileSetStrongSignatureKey(p.modulus, p.modulusLength, p.exponent, p.exponentLength));
  }
  // The setting stands in for the built-in key.
  ASSERT_TRUE(ZFileSetStrongSignatureKey(kModulus, sizeof kModulus, kPublicExponent, sizeof kPublicExponent));
  EXPECT_TRUE(ZFileAuthenticateArchiveEx(archive.handle, &code, nullptr, 0, nullptr, 0, "Signed text"));
  EXPECT_EQ(code, ZFILE_AUTH_VALID);
  ASSERT_TRUE(ZFileSetStrongSignatureKey(nullptr, 0, nullptr, 0));
  EXPECT_FALSE(ZFileAuthenticateArchiveEx(archive.handle, &code, nullptr, 0, nullptr, 0, "Signed text"));
  EXPECT_EQ(code, ZFILE_AUTH_NOT_SIGNED);
  // No archive: no verdict; a null out code is allowed.
  EXPECT_FALSE(ZFileAuthenticateArchiveEx(HZArchive(), &code, nullptr, 0, nullptr, 0, nullptr));
  EXPECT_EQ(code, ZFILE_AUTH_NO_VERDICT);
  EXPECT_FALSE(ZFileAuthenticateArchiveEx(archive.handle, nullptr, nullptr, 0, nullptr, 0, nullptr));
}

TEST(StrongSignatureBuiltIn, KeyHasTheStatedShape) {
  // 2048 bits with the top bit set; the exponent odd.
  EXPECT_GE(kZFileBuiltInModulus[255], 0x80);
  EXPECT_EQ(kZFileBuiltInExponent[0] & 1, 1);
  // The weak key blob: PUBLICKEYBLOB, version 2, CALG_RSA_SIGN, "RSA1", 512 bits.
  EXPECT_EQ(kZFileBuiltInWeakKey[0], 6);
  EXPECT_EQ(kZFileBuiltInWeakKey[1], 2);
  EXPECT_EQ(std::memcmp(kZFileBuiltInWeakKey + 8, "RSA1", 4), 0);
  EXPECT_EQ(kZFileBuiltInWeakKey[13], 2);  // 512 = 0x200
}

// Every read of the strong check failing in turn: no verdict (the block's
// read failed) or not signed (the digest missed a piece), never valid, and
// valid once no read fails.
class StrongSignatureFaults : public TestSupport::ScratchFolderTest {
 protected:
  StrongSignatureFaults() : ScratchFolderTest("StrongFaults") {}
};

TEST_F(StrongSignatureFaults, FailedReadsNeverVerify) {
  const ArchiveFixture::Image image = SampleImage();
  Bytes storage = image.bytes;
  const Bytes block = StrongBlock(storage, image.headerPosition, nullptr);
  storage.insert(storage.end(), block.begin(), block.end());
  const std::string path = Path("signed.kvx");
  ASSERT_TRUE(ArchiveFixture::Image::WriteFile(path, storage));
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();  // before the open: the storage keeps the stack it was opened on
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  int code = -1;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::FaultPlan plan;
        plan.slotMask =
            Tessaril::File::SlotBit(Tessaril::File::kSlotReadAt) | Tessaril::File::SlotBit(Tessaril::File::kSlotRead);
        plan.failAt = n;
        layer.Arm(plan);
        code = -1;
        (void)ZFileAuthenticateArchiveEx(archive, &code, kModulus, sizeof kModulus, kPublicExponent,
                                         sizeof kPublicExponent, nullptr);
        const bool fired = layer.Failures() > 0;
        layer.Disarm();
        return fired;
      },
      [&](const TestSupport::FaultRun& run) {
        if (run.fired) {
          EXPECT_TRUE(code == ZFILE_AUTH_NO_VERDICT || code == ZFILE_AUTH_NOT_SIGNED) << code;
        } else {
          EXPECT_EQ(code, ZFILE_AUTH_VALID);
        }
      });
  EXPECT_GT(faulted, 0u);
  EXPECT_TRUE(ZFileCloseArchive(archive));
  (void)layer.PopFromDefault();
}

// The weak check's answers that come before any CryptoAPI call.
class WeakSignature : public TestSupport::ScratchFolderTest {
 protected:
  WeakSignature() : ScratchFolderTest("WeakSignature") {}

  int Check(const ArchiveFixture::Image& image) {
    const std::string path = Path("signed.kvx");
    EXPECT_TRUE(image.WriteTo(path));
    HZArchive archive;
    EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
    int code = -1;
    const bool ok = ZFileAuthenticateArchiveCrypto(archive, &code);
    EXPECT_EQ(ok, code == ZFILE_AUTH_VALID);
    EXPECT_TRUE(ZFileCloseArchive(archive));
    return code;
  }
};

TEST_F(WeakSignature, NoSignatureFileOrOneThatDoesNotFit) {
  ArchiveFixture::Recipe recipe;
  recipe.files.push_back(ArchiveFixture::PlainFile("a.txt", "hello"));
  SetErrorChain(nullptr);
  EXPECT_EQ(Check(ArchiveFixture::Build(recipe)), ZFILE_AUTH_NOT_SIGNED);
  EXPECT_EQ(ZFileGetLastError(), ZFILE_ERROR_NOT_AUTHENTICATED);
  ASSERT_NE(GetErrorChain(), nullptr);
  EXPECT_STREQ(GetErrorChain()->message, "ZFileAuthenticateArchiveCrypto - ZFILE_ERROR_NOT_AUTHENTICATED");

  // Crafted entries of "(signature)": no verdict, nothing read outside.
  auto signature = [](uint64_t position, uint64_t storedSize, uint64_t fileSize, size_t bytes) {
    ArchiveFixture::File f = ArchiveFixture::PlainFile("(signature)", std::string(bytes, '\0'));
    f.position = position;
    f.storedSize = storedSize;
    f.fileSize = fileSize;
    return f;
  };
  const struct {
    const char* name;
    ArchiveFixture::File file;
  } crafted[] = {
      {"shorter than its words", signature(ArchiveFixture::kAuto, 4, 4, 4)},
      {"stored size not the file size", signature(ArchiveFixture::kAuto, 72, 80, 72)},
      {"past the archive end", signature(0x7FFFFF00, 72, 72, 0)},
      {"ending past the archive end", signature(ArchiveFixture::kAuto, 0x7FFFFFF0, 0x7FFFFFF0, 72)},
  };
  for (const auto& c : crafted) {
    SCOPED_TRACE(c.name);
    ArchiveFixture::Recipe r = recipe;
    r.files.push_back(c.file);
    EXPECT_EQ(Check(ArchiveFixture::Build(r)), ZFILE_AUTH_NO_VERDICT);
  }
}

}  // namespace
