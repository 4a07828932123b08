// The weak signature check under Wine's CryptoAPI: archives signed here
// with a 512-bit key made by CryptGenKey (its public blob becomes the weak
// key setting): valid, a changed byte, an unknown version, an archive that
// does not start its file, a file shorter than the archive, and checks on
// several threads at once (they share no key container).
#include <windows.h>
#include <wincrypt.h>

#include <atomic>
#include <string>
#include <vector>

#include "ZFileAuthenticateCrypto.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "ArchiveFixture.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "TestThread.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A signing key in a verify-only context of its own.
class TestSigner {
 public:
  TestSigner() {
    if (!CryptAcquireContextA(&provider_, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return;
    if (!CryptGenKey(provider_, AT_SIGNATURE, (512u << 16) | CRYPT_EXPORTABLE, &key_)) return;
    DWORD length = 0;
    if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, nullptr, &length)) return;
    blob_.resize(length);
    if (!CryptExportKey(key_, 0, PUBLICKEYBLOB, 0, blob_.data(), &length)) blob_.clear();
  }
  ~TestSigner() {
    if (key_) CryptDestroyKey(key_);
    if (provider_) CryptReleaseContext(provider_, 0);
  }
  const Bytes& PublicBlob() const { return blob_; }

  // The signature of the MD5 of bytes.
  Bytes Sign(const Bytes& bytes) const {
    HCRYPTHASH hash = 0;
    Bytes out;
    if (!CryptCreateHash(provider_, CALG_MD5, 0, 0, &hash)) return out;
    DWORD length = 0;
    if (CryptHashData(hash, bytes.data(), static_cast<DWORD>(bytes.size()), 0) &&
        CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length)) {
      out.resize(length);
      if (!CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, out.data(), &length)) out.clear();
    }
    CryptDestroyHash(hash);
    return out;
  }

 private:
  HCRYPTPROV provider_ = 0;
  HCRYPTKEY key_ = 0;
  Bytes blob_;
};

class WeakSignatureCrypto : public TestSupport::ScratchFolderTest {
 protected:
  WeakSignatureCrypto() : ScratchFolderTest("WeakCrypto") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(signer_.PublicBlob().size(), 84u) << "CryptGenKey or CryptExportKey failed";
    ASSERT_TRUE(ZFileSetWeakSignatureKey(signer_.PublicBlob().data(),
                                         static_cast<uint32_t>(signer_.PublicBlob().size())));
  }
  void TearDown() override {
    EXPECT_TRUE(ZFileSetWeakSignatureKey(nullptr, 0));
    ScratchFolderTest::TearDown();
  }

  // An archive after leadIn bytes with "(signature)" (version word as given)
  // signed over its archive bytes with the signature counted as zeros.
  ArchiveFixture::Image Signed(size_t leadIn, uint32_t version = 0) {
    ArchiveFixture::Recipe recipe;
    recipe.leadIn.assign(leadIn, 0x4C);
    recipe.files.push_back(ArchiveFixture::PlainFile("a.txt", std::string(5000, 'a')));
    recipe.files.push_back(ArchiveFixture::PlainFile("(signature)", std::string(72, '\0')));
    recipe.files.push_back(ArchiveFixture::PlainFile("b.txt", "after the signature"));
    ArchiveFixture::Image image = ArchiveFixture::Build(recipe);
    const size_t at = image.headerPosition + image.blocks[1].position;
    const Bytes archive(image.bytes.begin() + static_cast<std::ptrdiff_t>(image.headerPosition), image.bytes.end());
    const Bytes signature = signer_.Sign(archive);
    EXPECT_EQ(signature.size(), 64u);
    std::copy(signature.begin(), signature.end(), image.bytes.begin() + static_cast<std::ptrdiff_t>(at + 8));
    image.Put32(at, version);
    return image;
  }

  int Check(const Bytes& storage, const std::string& name = "signed.kvx") {
    const std::string path = Path(name.c_str());
    EXPECT_TRUE(ArchiveFixture::Image::WriteFile(path, storage));
    HZArchive archive;
    EXPECT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
    int code = -1;
    const bool ok = ZFileAuthenticateArchiveCrypto(archive, &code);
    EXPECT_EQ(ok, code == ZFILE_AUTH_VALID);
    EXPECT_TRUE(ZFileCloseArchive(archive));
    return code;
  }

  TestSigner signer_;
};

TEST_F(WeakSignatureCrypto, VerdictsOnSignedArchives) {
  const ArchiveFixture::Image image = Signed(0);
  EXPECT_EQ(Check(image.bytes), ZFILE_AUTH_VALID);
  // Bytes after the archive end are not signed.
  Bytes appended = image.bytes;
  appended.push_back(1);
  EXPECT_EQ(Check(appended), ZFILE_AUTH_VALID);
  // A changed byte in a file, or in the signature.
  Bytes changed = image.bytes;
  changed[image.headerPosition + image.blocks[0].position + 10] ^= 1;
  EXPECT_EQ(Check(changed), ZFILE_AUTH_BAD_SIGNATURE);
  changed = image.bytes;
  changed[image.headerPosition + image.blocks[1].position + 20] ^= 1;
  EXPECT_EQ(Check(changed), ZFILE_AUTH_BAD_SIGNATURE);
  EXPECT_EQ(Check(Signed(0, 1).bytes), ZFILE_AUTH_UNKNOWN_VERSION);
  // Signed with another key than the setting.
  EXPECT_TRUE(ZFileSetWeakSignatureKey(nullptr, 0));
  EXPECT_EQ(Check(image.bytes), ZFILE_AUTH_BAD_SIGNATURE);
}

TEST_F(WeakSignatureCrypto, PositionsAreRelativeToTheHeader) {
  const ArchiveFixture::Image image = Signed(1024);
  EXPECT_EQ(Check(image.bytes), ZFILE_AUTH_VALID);
  // The lead-in is outside the archive.
  Bytes leadIn = image.bytes;
  leadIn[7] ^= 1;
  EXPECT_EQ(Check(leadIn), ZFILE_AUTH_VALID);
}

TEST_F(WeakSignatureCrypto, FileShorterThanTheArchiveGivesNoVerdict) {
  // The opener never sees an archive longer than its file, but the file may
  // shrink before the check maps it: the platform part is asked directly
  // for a range the file no longer holds, and must refuse before mapping.
  const ArchiveFixture::Image image = Signed(0);
  const std::string cut = Path("cut.kvx");
  const size_t kept = image.bytes.size() / 2;
  ASSERT_TRUE(ArchiveFixture::Image::WriteFile(
      cut, Bytes(image.bytes.begin(), image.bytes.begin() + static_cast<std::ptrdiff_t>(kept))));
  ZFileWeakSignatureRequest request;
  request.path = cut.c_str();
  request.headerPosition = 0;
  request.archiveSize = image.bytes.size();
  request.signaturePosition = image.blocks[1].position;
  request.signatureSize = 72;
  request.key = signer_.PublicBlob().data();
  request.keyLength = static_cast<uint32_t>(signer_.PublicBlob().size());
  EXPECT_EQ(ZFileVerifyWeakSignature(request), ZFILE_AUTH_NO_VERDICT);
  // The same request over the whole file verifies.
  const std::string whole = Path("whole.kvx");
  ASSERT_TRUE(image.WriteTo(whole));
  request.path = whole.c_str();
  EXPECT_EQ(ZFileVerifyWeakSignature(request), ZFILE_AUTH_VALID);
}

TEST_F(WeakSignatureCrypto, ConcurrentChecksShareNothing) {
  const ArchiveFixture::Image image = Signed(0);
  const std::string path = Path("shared.kvx");
  ASSERT_TRUE(image.WriteTo(path));
  HZArchive archive;
  ASSERT_TRUE(ZFileOpenArchive(path.c_str(), 0, 0, &archive));
  std::atomic<int> valid{0};
  std::vector<TestSupport::TestThread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        int code = -1;
        if (ZFileAuthenticateArchiveCrypto(archive, &code) && code == ZFILE_AUTH_VALID) ++valid;
      }
    });
  for (TestSupport::TestThread& t : threads) t.Join();
  EXPECT_EQ(valid.load(), 40);
  EXPECT_TRUE(ZFileCloseArchive(archive));
}

}  // namespace
