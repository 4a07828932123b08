// Kvxstack_Cipher: Salsa20 over an archive's storage file, keyed by the
// opener (ZFileOpenIOUnit), and that opener.
//
// Both directions position the keystream at the byte's place in the file (the
// request's offset plus the base offset that the layer below adds), so a
// byte is enciphered the same way whatever order the writes come in and
// wherever the archive's header puts the base offset, and a file written
// front to back from offset 0 reads as it always did. Without a key
// the layer passes everything through unchanged. The unit's lock layer
// serialises the keystreams' positioning; the layer keeps no lock of its own.
#include <cstring>
#include <new>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Memory.h"
#include "Tessaril/ThreadErrorContext.h"
#include "ZFileSalsa20.h"

namespace {

constexpr uint32_t kStackScratch = 4096;
constexpr int32_t kKeyRefused = 4;         // thread error code of a key Salsa20 refuses
constexpr int32_t kKeyFacility = 1;        // reported under the base library's facility

struct CipherState {
  ZFileSalsa20* writer;  // enciphers writes
  ZFileSalsa20* reader;  // deciphers reads
};

CipherState* CipherOf(IOUnit* unit) { return static_cast<CipherState*>(unit->cipherState); }

// The keystream position of a request's first byte; false when it has none.
bool StreamPosition(const KvxstackLayer* layer, const KvxstackOp* op, uint64_t* position) {
  int64_t at = op->offset;
  if ((layer->flags & kKvxstackNoBaseOffset) && __builtin_add_overflow(at, op->unit->baseOffset, &at)) return false;
  if (at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

void FreeCipher(IOUnit* unit) {
  CipherState* state = CipherOf(unit);
  if (!state) return;
  ZFileSalsa20Destroy(state->writer);
  ZFileSalsa20Destroy(state->reader);
  delete state;
  unit->cipherState = nullptr;
}

bool CipherOpen(const KvxstackLayer* layer, KvxstackOp* op) {
  IOUnit* unit = op->unit;
  const uint8_t* key = static_cast<const uint8_t*>(op->key);
  const int32_t keyLength = op->keyLength;
  if (!KvxstackPassDown(layer, op)) return false;
  unit->position = 0;
  if (keyLength <= 0 || !key) return true;
  CipherState* state = new (std::nothrow) CipherState{nullptr, nullptr};
  if (state) {
    unit->cipherState = state;
    state->writer = ZFileSalsa20Create(key, static_cast<size_t>(keyLength));
    state->reader = state->writer ? ZFileSalsa20Create(key, static_cast<size_t>(keyLength)) : nullptr;
  }
  if (state && state->reader) return true;
  FreeCipher(unit);
  SetLastErrorCode(kKeyRefused);
  ReportError(kKeyRefused, "Salsa20 SetKeyWithIV exception", kKeyFacility);
  KvxstackOp close{};
  close.code = kKvxstackClose;
  close.unit = unit;
  (void)KvxstackPassDown(layer, &close);  // the open fails; what the close says adds nothing
  return false;
}

bool CipherClose(const KvxstackLayer* layer, KvxstackOp* op) {
  FreeCipher(op->unit);
  return KvxstackPassDown(layer, op);
}

bool CipherWrite(const KvxstackLayer* layer, KvxstackOp* op) {
  CipherState* state = CipherOf(op->unit);
  if (!state || op->count == 0) return KvxstackPassDown(layer, op);
  uint8_t stackScratch[kStackScratch];
  uint8_t* scratch = stackScratch;
  if (op->count > kStackScratch) {
    scratch = new (std::nothrow) uint8_t[op->count];
    if (!scratch) return false;
  }
  void* caller = op->buffer;
  const int64_t offset = op->offset;
  uint64_t position = 0;
  bool ok = StreamPosition(layer, op, &position) &&
            ZFileSalsa20Process(state->writer, position, static_cast<const uint8_t*>(caller), scratch, op->count);
  if (ok) {
    op->buffer = scratch;
    ok = KvxstackPassDown(layer, op);
    op->buffer = caller;
    op->offset = offset;
  }
  if (scratch != stackScratch) delete[] scratch;
  return ok;
}

bool CipherRead(const KvxstackLayer* layer, KvxstackOp* op) {
  CipherState* state = CipherOf(op->unit);
  if (!state) return KvxstackPassDown(layer, op);
  const int64_t offset = op->offset;
  uint64_t position = 0;
  if (!StreamPosition(layer, op, &position) || !KvxstackPassDown(layer, op)) return false;
  op->offset = offset;
  // Deciphered in place: only the bytes that arrived.
  uint8_t* bytes = static_cast<uint8_t*>(op->buffer);
  return op->count == 0 || ZFileSalsa20Process(state->reader, position, bytes, bytes, op->count);
}

const KvxstackLayerTable kCipherLayer = {
    kKvxstackCipher,
    {CipherOpen, CipherClose, CipherRead, CipherWrite, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
     nullptr},
};

}  // namespace

const KvxstackLayerTable& ZFileCipherLayerTable() { return kCipherLayer; }

bool ZFileOpenIOUnit(const char* path, uint32_t flags, const void* key, int32_t keyLength, HZFile** file) {
  if (!file) return false;
  *file = nullptr;
  if (!path) return false;
  uint32_t mask = kKvxstackFile | kKvxstackLock | kKvxstackCipher;
  if (flags & Tessaril::File::kOpenUnbuffered) mask |= kKvxstackUnbuffered;
  IOUnit* unit = ZFileAllocateIOUnit();
  if (!unit) return false;
  KvxstackOp open{};
  open.name = path;
  open.openFlags = flags;
  open.blockIndex = -1;
  open.key = key;
  open.keyLength = keyLength;
  if (!ZFileOpenIOUnitOnStack(unit, mask, &open)) return false;
  HZFile* box = ZFileWrapIOUnit(unit);
  if (!box) {
    // An open unit without a handle would leak: close it and fail.
    unit->AddRef();
    (void)unit->Release();
    return false;
  }
  *file = box;
  return true;
}
