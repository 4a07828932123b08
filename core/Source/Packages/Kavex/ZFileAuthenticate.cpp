// Archive authentication: the weak check (its platform-neutral part: finding
// and bounding "(signature)"), the strong check (SHA-1 of the archive and a
// text, verified with the library's big numbers) and the key settings.
//
// The strong check reads the archive through its shared storage and holds
// the archive lock; the weak check holds a reference and reads its own
// mapping of the file.
#include "Tessaril/Kavex/ZFileAuthenticate.h"

#include <cstring>
#include <vector>

#include "ZFileAuthenticateCrypto.h"
#include "ZFileBigNum.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "ZFileArchiveObject.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The key settings, built on first use and kept for the process (no static
// destructor: a check may run while the statics go).
struct KeySettings {
  Tessaril::Lock::OwnedMutex lock;
  Bytes modulus{kZFileBuiltInModulus, kZFileBuiltInModulus + kZFileBuiltInModulusLength};
  Bytes exponent{kZFileBuiltInExponent, kZFileBuiltInExponent + kZFileBuiltInExponentLength};
  Bytes weakKey{kZFileBuiltInWeakKey, kZFileBuiltInWeakKey + kZFileBuiltInWeakKeyLength};
};

KeySettings* Settings() {
  static KeySettings* settings = new KeySettings;
  return settings;
}

// Pieces of the archive read at a time.
constexpr uint32_t kReadPiece = 65536;
// "(signature)" bytes the weak check accepts: version, reserved, signature.
constexpr uint32_t kWeakHeaderSize = 8;
constexpr uint32_t kWeakMaxSize = 65536;

// The strong check's digest: SHA-1 of everything fed except the last k + 4
// bytes, which are held back (the block that follows the signed bytes).
class StrongVerifier {
 public:
  explicit StrongVerifier(uint32_t keyLength) : holdLength_(keyLength + 4) {
    sha_.Init();
    held_.reserve(holdLength_);
  }

  void Feed(const uint8_t* bytes, size_t length) {
    if (length >= holdLength_) {
      // Everything held and the piece's first bytes go to the digest.
      if (!held_.empty()) sha_.Update(held_.data(), held_.size());
      sha_.Update(bytes, length - holdLength_);
      held_.assign(bytes + (length - holdLength_), bytes + length);
      return;
    }
    const size_t total = held_.size() + length;
    if (total > holdLength_) {
      const size_t out = total - holdLength_;
      sha_.Update(held_.data(), out);
      held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(out));
    }
    held_.insert(held_.end(), bytes, bytes + length);
  }

  /// Whether the held block is 'NGIS' and a signature of the digest.
  bool Verify(ZFileRsaKey* key, const Bytes& modulus) {
    if (held_.size() != holdLength_) return false;
    const uint32_t magic = uint32_t(held_[0]) | uint32_t(held_[1]) << 8 | uint32_t(held_[2]) << 16 |
                           uint32_t(held_[3]) << 24;
    if (magic != ZFILE_STRONG_SIGNATURE_MAGIC) return false;
    const size_t k = holdLength_ - 4;
    Bytes block(held_.begin() + 4, held_.end());
    // A signature must be below the modulus (otherwise s and s + n would
    // both verify).
    ZFileBigNumber s, n;
    ZFileBigFromBytes(&s, block.data(), k);
    ZFileBigFromBytes(&n, modulus.data(), modulus.size());
    if (ZFileBigCompare(s, n) >= 0) return false;
    if (!key->Apply(block.data(), k)) return false;
    Bytes expected(k, kZFileStrongSignatureFiller);
    expected[k - 1] = kZFileStrongSignatureLastByte;
    sha_.Final(expected.data());
    return std::memcmp(block.data(), expected.data(), k) == 0;
  }

 private:
  Tessaril::Hash::SHA1Context sha_;
  Bytes held_;
  const size_t holdLength_;
};

bool KeyLengthUsable(uint32_t modulusLength, uint32_t exponentLength) {
  return modulusLength >= kZFileStrongKeyMinLength && modulusLength <= kZFileStrongKeyMaxLength &&
         exponentLength > 0 && exponentLength <= kZFileStrongKeyMaxLength;
}

// 0: no key given (use the setting), 1: a whole key, -1: a key in part.
int KeyGiven(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent, uint32_t exponentLength) {
  const int parts = (modulus != nullptr) + (modulusLength != 0) + (exponent != nullptr) + (exponentLength != 0);
  return parts == 0 ? 0 : parts == 4 ? 1 : -1;
}

void SetCode(int* result, int code) {
  if (result) *result = code;
}

bool WeakFailed(int* result, int code) {
  SetCode(result, code);
  ZFileReportError(ZFILE_ERROR_NOT_AUTHENTICATED, "%s", ZFileMessages::kAuthenticateCryptoFailed);
  return false;
}

}  // namespace

bool ZFileSetStrongSignatureKey(const uint8_t* modulus, uint32_t modulusLength, const uint8_t* exponent,
                                uint32_t exponentLength) {
  const int given = KeyGiven(modulus, modulusLength, exponent, exponentLength);
  if (given < 0 || (given > 0 && !KeyLengthUsable(modulusLength, exponentLength))) return false;
  KeySettings* settings = Settings();
  Tessaril::Lock::ScopedMutex hold(settings->lock.Get());
  if (given == 0) {
    settings->modulus.assign(kZFileBuiltInModulus, kZFileBuiltInModulus + kZFileBuiltInModulusLength);
    settings->exponent.assign(kZFileBuiltInExponent, kZFileBuiltInExponent + kZFileBuiltInExponentLength);
  } else {
    settings->modulus.assign(modulus, modulus + modulusLength);
    settings->exponent.assign(exponent, exponent + exponentLength);
  }
  return true;
}

bool ZFileSetWeakSignatureKey(const uint8_t* blob, uint32_t length) {
  KeySettings* settings = Settings();
  if (!blob) {
    Tessaril::Lock::ScopedMutex hold(settings->lock.Get());
    settings->weakKey.assign(kZFileBuiltInWeakKey, kZFileBuiltInWeakKey + kZFileBuiltInWeakKeyLength);
    return true;
  }
  if (length == 0 || length > 1024) return false;
  Tessaril::Lock::ScopedMutex hold(settings->lock.Get());
  settings->weakKey.assign(blob, blob + length);
  return true;
}

bool ZFileAuthenticateArchiveEx(HZArchive handle, int* result, const uint8_t* modulus, uint32_t modulusLength,
                                const uint8_t* exponent, uint32_t exponentLength, const char* extraText) {
  SetCode(result, ZFILE_AUTH_NO_VERDICT);
  Bytes keyModulus, keyExponent;
  const int given = KeyGiven(modulus, modulusLength, exponent, exponentLength);
  if (given < 0 || (given > 0 && !KeyLengthUsable(modulusLength, exponentLength))) {
    ZFileReportError(ZFILE_ERROR_INVALID_PARAMETER, "%s", ZFileMessages::kAuthenticateExInvalidKey);
    return false;
  }
  if (given > 0) {
    keyModulus.assign(modulus, modulus + modulusLength);
    keyExponent.assign(exponent, exponent + exponentLength);
  } else {
    KeySettings* settings = Settings();
    Tessaril::Lock::ScopedMutex hold(settings->lock.Get());
    keyModulus = settings->modulus;
    keyExponent = settings->exponent;
  }

  ZFileArchiveLock ref(handle);
  if (!ref) return false;
  ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
  if (!archive->storage || archive->closeCallback) return false;

  const uint32_t k = static_cast<uint32_t>(keyModulus.size());
  StrongVerifier verifier(k);
  const uint64_t end = archive->archiveEnd - archive->headerPosition;
  Bytes piece(kReadPiece);
  for (uint64_t at = 0; at < end;) {
    const uint32_t count = end - at < kReadPiece ? static_cast<uint32_t>(end - at) : kReadPiece;
    if (!ZFileReadArchiveBytes(archive, at, piece.data(), count)) break;
    verifier.Feed(piece.data(), count);
    at += count;
  }
  if (extraText) verifier.Feed(reinterpret_cast<const uint8_t*>(extraText), std::strlen(extraText));
  if (!ZFileReadArchiveBytes(archive, end, piece.data(), k + 4)) return false;
  verifier.Feed(piece.data(), k + 4);

  ZFileRsaKey key(keyModulus.data(), keyModulus.size(), keyExponent.data(), keyExponent.size());
  if (verifier.Verify(&key, keyModulus)) {
    SetCode(result, ZFILE_AUTH_VALID);
    return true;
  }
  SetCode(result, ZFILE_AUTH_NOT_SIGNED);
  ZFileReportError(ZFILE_ERROR_NOT_AUTHENTICATED, "%s", ZFileMessages::kAuthenticateExFailed);
  return false;
}

bool ZFileAuthenticateArchiveCrypto(HZArchive handle, int* result) {
  SetCode(result, ZFILE_AUTH_NO_VERDICT);
  ZFileArchiveRef ref(handle);
  if (!ref) return false;
  ZFileArchiveObject* archive = ZFileArchiveObjectOf(ref.Get());
  if (!archive->storage) return false;
  if (archive->closeCallback) {
    SetCode(result, ZFILE_AUTH_NOT_SIGNED);
    return false;
  }
  HZArchive found;
  ZFileBlockRecord record;
  if (!ZFileQueryBlockEntry(handle, "(signature)", nullptr, 0, &found, &record))
    return WeakFailed(result, ZFILE_AUTH_NOT_SIGNED);

  // The entry comes from the archive: its data must lie inside the archive,
  // be stored as it is and hold at least the version and reserved words.
  ZFileWeakSignatureRequest request;
  request.path = HZFile::GetName(archive->storage);
  request.headerPosition = archive->headerPosition;
  request.archiveSize = archive->archiveEnd - archive->headerPosition;
  request.signaturePosition = record.position;
  if (record.storedSize != record.fileSize || record.storedSize < kWeakHeaderSize ||
      record.storedSize > kWeakMaxSize || record.position > request.archiveSize ||
      record.storedSize > request.archiveSize - record.position || !request.path || !request.path[0])
    return WeakFailed(result, ZFILE_AUTH_NO_VERDICT);
  request.signatureSize = static_cast<uint32_t>(record.storedSize);

  Bytes key;
  {
    KeySettings* settings = Settings();
    Tessaril::Lock::ScopedMutex hold(settings->lock.Get());
    key = settings->weakKey;
  }
  request.key = key.data();
  request.keyLength = static_cast<uint32_t>(key.size());
  const int code = ZFileVerifyWeakSignature(request);
  if (code == ZFILE_AUTH_VALID) {
    SetCode(result, code);
    return true;
  }
  return WeakFailed(result, code);
}
