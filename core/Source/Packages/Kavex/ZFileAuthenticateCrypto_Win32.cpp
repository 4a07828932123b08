// Win32 body of the weak signature check: only Win32 code lives here.
//
// advapi32's CryptoAPI functions are looked up at run time. The check takes
// a verify-only context (CRYPT_VERIFYCONTEXT): it needs no key container,
// so concurrent checks share nothing. The file is mapped read-only only
// after its size has been found to hold the whole archive; positions are
// relative to the archive header, which need not start the file.
#include <windows.h>
#include <wincrypt.h>

#include "ZFileAuthenticateCrypto.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "Tessaril/String.h"

static_assert(sizeof(WCHAR) == sizeof(Tessaril::String::WideChar), "WCHAR must be a 16-bit unit");

namespace {

typedef BOOL(WINAPI* AcquireContextA)(HCRYPTPROV*, LPCSTR, LPCSTR, DWORD, DWORD);
typedef BOOL(WINAPI* CreateHash)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
typedef BOOL(WINAPI* DestroyHash)(HCRYPTHASH);
typedef BOOL(WINAPI* DestroyKey)(HCRYPTKEY);
typedef BOOL(WINAPI* HashData)(HCRYPTHASH, const BYTE*, DWORD, DWORD);
typedef BOOL(WINAPI* ImportKey)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);
typedef BOOL(WINAPI* ReleaseContext)(HCRYPTPROV, DWORD);
typedef BOOL(WINAPI* SignHashA)(HCRYPTHASH, DWORD, LPCSTR, DWORD, BYTE*, DWORD*);
typedef BOOL(WINAPI* VerifySignatureA)(HCRYPTHASH, const BYTE*, DWORD, HCRYPTKEY, LPCSTR, DWORD);

// The CryptoAPI functions the check uses, resolved by name.
struct CryptoCalls {
  AcquireContextA acquireContext;
  CreateHash createHash;
  DestroyHash destroyHash;
  DestroyKey destroyKey;
  HashData hashData;
  ImportKey importKey;
  ReleaseContext releaseContext;
  SignHashA signHash;
  VerifySignatureA verifySignature;
};

template <class T>
bool Resolve(HMODULE library, const char* name, T* out) {
  *out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return *out != nullptr;
}

bool ResolveAll(HMODULE library, CryptoCalls* c) {
  return Resolve(library, "CryptAcquireContextA", &c->acquireContext) &&
         Resolve(library, "CryptCreateHash", &c->createHash) && Resolve(library, "CryptDestroyHash", &c->destroyHash) &&
         Resolve(library, "CryptDestroyKey", &c->destroyKey) && Resolve(library, "CryptHashData", &c->hashData) &&
         Resolve(library, "CryptImportKey", &c->importKey) &&
         Resolve(library, "CryptReleaseContext", &c->releaseContext) &&
         Resolve(library, "CryptSignHashA", &c->signHash) &&
         Resolve(library, "CryptVerifySignatureA", &c->verifySignature);
}

// Hashes count bytes (CryptHashData takes 32-bit counts).
bool HashBytes(const CryptoCalls& c, HCRYPTHASH hash, const BYTE* bytes, uint64_t count) {
  while (count > 0) {
    const DWORD piece = count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count);
    if (!c.hashData(hash, bytes, piece, 0)) return false;
    bytes += piece;
    count -= piece;
  }
  return true;
}

bool HashZeros(const CryptoCalls& c, HCRYPTHASH hash, uint32_t count) {
  static const BYTE kZeros[4096] = {};
  while (count > 0) {
    const DWORD piece = count > sizeof kZeros ? sizeof kZeros : count;
    if (!c.hashData(hash, kZeros, piece, 0)) return false;
    count -= piece;
  }
  return true;
}

// Verifies with the mapped archive (view: the whole file).
int VerifyMapped(const CryptoCalls& c, HCRYPTPROV provider, const ZFileWeakSignatureRequest& r, const BYTE* view) {
  const BYTE* archive = view + r.headerPosition;
  const BYTE* signature = archive + r.signaturePosition;
  const uint32_t version = uint32_t(signature[0]) | uint32_t(signature[1]) << 8 | uint32_t(signature[2]) << 16 |
                           uint32_t(signature[3]) << 24;
  if (version != 0) return ZFILE_AUTH_UNKNOWN_VERSION;
  HCRYPTKEY key = 0;
  if (!c.importKey(provider, r.key, r.keyLength, 0, 0, &key)) return ZFILE_AUTH_NO_VERDICT;
  int code = ZFILE_AUTH_NO_VERDICT;
  HCRYPTHASH hash = 0;
  if (c.createHash(provider, CALG_MD5, 0, 0, &hash)) {
    // The signature file counts as zeros.
    const uint64_t after = r.signaturePosition + r.signatureSize;
    if (HashBytes(c, hash, archive, r.signaturePosition) && HashZeros(c, hash, r.signatureSize) &&
        HashBytes(c, hash, archive + after, r.archiveSize - after)) {
      code = c.verifySignature(hash, signature + 8, r.signatureSize - 8, key, nullptr, 0) ? ZFILE_AUTH_VALID
                                                                                        : ZFILE_AUTH_BAD_SIGNATURE;
    }
    c.destroyHash(hash);
  }
  c.destroyKey(key);
  return code;
}

// Maps the file and verifies; the file must hold the whole archive.
int VerifyFile(const CryptoCalls& c, HCRYPTPROV provider, const ZFileWeakSignatureRequest& r) {
  Tessaril::String::Utf8ToWide path(r.path);
  if (!path.Valid()) return ZFILE_AUTH_NO_VERDICT;
  HANDLE file = CreateFileW(reinterpret_cast<const WCHAR*>(path.Get()), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return ZFILE_AUTH_NO_VERDICT;
  int code = ZFILE_AUTH_NO_VERDICT;
  LARGE_INTEGER size;
  const uint64_t need = r.headerPosition + r.archiveSize;
  if (GetFileSizeEx(file, &size) && need >= r.headerPosition && need <= static_cast<uint64_t>(size.QuadPart) &&
      need <= static_cast<uint64_t>(SIZE_MAX)) {
    HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY | SEC_COMMIT, 0, 0, nullptr);
    if (mapping) {
      const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view) {
        code = VerifyMapped(c, provider, r, static_cast<const BYTE*>(view));
        UnmapViewOfFile(view);
      }
      CloseHandle(mapping);
    }
  }
  CloseHandle(file);
  return code;
}

}  // namespace

int ZFileVerifyWeakSignature(const ZFileWeakSignatureRequest& request) {
  HMODULE library = LoadLibraryA("advapi32.dll");
  if (!library) return ZFILE_AUTH_NO_VERDICT;
  int code = ZFILE_AUTH_NO_VERDICT;
  CryptoCalls calls;
  HCRYPTPROV provider = 0;
  if (ResolveAll(library, &calls) &&
      calls.acquireContext(&provider, nullptr, MS_DEF_PROV_A, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) {
    code = VerifyFile(calls, provider, request);
    calls.releaseContext(provider, 0);
  }
  FreeLibrary(library);
  return code;
}
