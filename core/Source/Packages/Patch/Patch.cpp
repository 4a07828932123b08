// The two patch containers: the chunked patch and the legacy patch with its
// 24-byte header, their open, their transforms and their source checks. The
// BSDiff transform and the "BSD0" unpacker are in PatchBSDiff.cpp.
//
// OpenPatch checks every size the container states against the patch
// bytes, so that the objects it makes can read their fields and their
// transform data without further bounds.
#include "Tessaril/Patch.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "PatchInternal.h"
#include "Tessaril/Format.h"
#include "Tessaril/Hash.h"
#include "Tessaril/ThreadErrorContext.h"

namespace Tessaril {
namespace Patch {

namespace {

// Assembles the word from single bytes, low byte first, so neither the host's byte order nor the
// alignment of p matters. The four bytes must already be known to be readable.
uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the high nibble of each byte first, so 0xA7 becomes "A7". The output takes 32 digits and
// the terminating zero, hence the 33 bytes.
void HexDigest(const uint8_t digest[16], char out[33]) {
  static const char kDigits[] = "0123456789ABCDEF";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  out[32] = 0;
}

// The legacy header's kind byte to its transform tag; 0 for a kind not known.
uint32_t LegacyTransform(uint8_t kind) {
  switch (kind) {
    case 1: return kTagCopy;
    case 2: return kTagBSDiff;
    case 4: return kTagBSDiffPacked;
    case 16: return kTagCopyOgg;
    case 32: return kTagCopyUnpacked;
    default: return 0;
  }
}

// Unpacks "BSD0" data and applies the result as BSDiff data.
bool ApplyPacked(const uint8_t* data, uint32_t length, uint32_t headerLength, const uint8_t* source,
                 uint32_t sourceLength, uint8_t* target, uint32_t targetLength) {
  uint32_t unpackedLength = 0;
  // This bounds the stated length by what the packed bytes could produce, so a false length word
  // fails before anything is allocated for it.
  if (!BSD0UnpackedLength(data, length, headerLength, &unpackedLength)) return false;
  PatchBuffer unpacked;
  if (!unpacked.Allocate(unpackedLength) || !UnpackBSD0(data, length, unpacked.bytes, unpackedLength)) return false;
  // The unpacked buffer lives only for this call; PatchBuffer frees it on every return path.
  return ApplyBSDiff(unpacked.bytes, unpackedLength, source, sourceLength, target, targetLength);
}

}  // namespace

IStream::~IStream() = default;
Patch::~Patch() = default;

// ---------------------------------------------------------------------------
// PatchSource

PatchSource::PatchSource(const uint8_t* patchBytes, uint32_t length)
    : available(length), bytes(patchBytes), total(length), ownsBytes(false), stream(new NullStream) {}

// The stream belongs to this object in every case, but the bytes only when ownsBytes is set. A
// source made by the constructor above borrows the caller's patch bytes, which must therefore
// outlive it.
PatchSource::~PatchSource() {
  delete stream;
  if (ownsBytes) delete[] bytes;
}

// Makes [offset, offset + count) readable, pulling the missing tail from the stream when the
// buffer is owned. False means that the range leaves the patch or could not be read.
bool PatchSource::Ensure(uint32_t offset, uint32_t count) {
  // Comparing count with what remains after offset avoids a 32-bit wrap: with total 100 and offset
  // 90, a count of 0xFFFFFFFF exceeds 10 and is refused, while offset + count would have wrapped
  // to 89.
  if (offset > total || count > total - offset) return false;
  const uint32_t end = offset + count;
  if (end <= available) return true;
  // Only an owned buffer can take bytes the stream reads.
  if (!ownsBytes || !stream || !stream->Read(available, const_cast<uint8_t*>(bytes) + available, end - available))
    return false;
  // Moved only after a successful read, so a failed one leaves the record of valid bytes as it
  // was.
  available = end;
  return true;
}

// Makes no bounds check; call Ensure for the four bytes first.
uint32_t PatchSource::Read32(uint32_t offset) const { return Load32(bytes + offset); }

// Walks from chunk to chunk by their size words, which count from the start of the tag. The chunk
// at start is itself a candidate. On success only the chunk's first 8 bytes are known to be
// readable, so callers ensure the rest.
bool FindChunk(PatchSource* source, uint32_t start, uint32_t tag, uint32_t* at) {
  uint32_t offset = start;
  for (;;) {
    if (!source->Ensure(offset, 8)) return false;
    const uint32_t chunkTag = source->Read32(offset);
    if (chunkTag == tag) {
      *at = offset;
      return true;
    }
    // The patch chunk is stepped over by a fixed 16 bytes, not by its second word.
    const uint32_t size = chunkTag == kTagPatch ? 16 : source->Read32(offset + 4);
    // A size of 0 would loop here forever, and one beyond the remaining bytes would carry offset
    // out of the patch.
    if (size == 0 || size > source->total - offset) return false;
    offset += size;
  }
}

// ---------------------------------------------------------------------------
// V2Patch

V2Patch::V2Patch(PatchSource* source, uint32_t patchChunk, uint32_t md5Chunk, uint32_t transformChunk)
    : source_(source),
      patchChunk_(source->bytes + patchChunk),
      md5Chunk_(source->bytes + md5Chunk),
      transformChunk_(transformChunk) {}

// Deleting the source ends the life of patchChunk_ and md5Chunk_ too, as both point into its
// bytes.
V2Patch::~V2Patch() { delete source_; }

// The constructor's caller has ensured the 16 bytes of the patch chunk, so these fixed offsets
// need no check.
uint32_t V2Patch::GetSourceSize() const { return Load32(patchChunk_ + 8); }
uint32_t V2Patch::GetTargetSize() const { return Load32(patchChunk_ + 12); }
uint32_t V2Patch::GetTransformType() const { return source_->Read32(transformChunk_ + 8); }

// The pointer refers to the source's own bytes: it is valid as long as this object and must not be
// freed.
const uint8_t* V2Patch::GetTransformData(uint32_t* length) {
  // OpenPatch checked that the chunk lies inside the patch.
  const uint32_t size = source_->Read32(transformChunk_ + 4) - 12;
  if (!source_->Ensure(transformChunk_ + 12, size)) {
    *length = 0;
    return nullptr;
  }
  *length = size;
  return source_->bytes + transformChunk_ + 12;
}

// Dispatches on the transform tag. The BSDiff forms demand that targetLength equals the length in
// their own header, so the caller has to pass the exact target size.
bool V2Patch::Apply(const void* source, uint32_t sourceLength, void* target, uint32_t targetLength) {
  uint32_t length = 0;
  const uint8_t* data = GetTransformData(&length);
  if (!data) return false;
  const uint32_t tag = GetTransformType();
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint8_t* out = static_cast<uint8_t*>(target);
  // The header length is 0 because a chunked patch's packed length word counts the unpacked data
  // alone.
  if (tag == kTagBSDiffPacked) return ApplyPacked(data, length, 0, in, sourceLength, out, targetLength);
  if (tag == kTagBSDiff) return ApplyBSDiff(data, length, in, sourceLength, out, targetLength);
  // Here a copy means that the target equals the source, so the chunk's data is not used. memmove
  // allows both to be the same buffer.
  if (tag == kTagCopy && targetLength == sourceLength) {
    if (sourceLength) std::memmove(out, in, sourceLength);
    return true;
  }
  // Fails without reporting an error, unlike the tags that reach the code below.
  if (tag == kTagCopyUnpacked) return false;
  char message[256];
  String::Format(message, sizeof message, "%s - apply patch error %u %u %u %u", "Tessaril::Patch::ApplyTransform", tag,
                 length, targetLength, sourceLength);
  SetLastErrorCode(kPatchErrorBadTransform);
  ReportError(kPatchErrorBadTransform, message, kPatchErrorFacility);
  return false;
}

// Compares the MD5 of data with the digest at byte 8 of the MD5 chunk. Apply does not make this
// check itself. The message is written on a mismatch only, and null data is hashed as empty.
bool V2Patch::Verify(const void* data, uint32_t length, std::string* message) {
  uint8_t digest[16];
  Hash::ComputeMD5(digest, data, data ? length : 0);
  if (std::memcmp(digest, md5Chunk_ + 8, 16) == 0) return true;
  if (message) {
    char expected[33], actual[33], text[128];
    HexDigest(md5Chunk_ + 8, expected);
    HexDigest(digest, actual);
    String::Format(text, sizeof text, "(MD5 mismatch: expected 0x%s, actual 0x%s.)", expected, actual);
    *message = text;
  }
  return false;
}

// ---------------------------------------------------------------------------
// LegacyPatch

LegacyPatch::LegacyPatch(PatchSource* source, uint32_t transform, uint32_t sourceCRC, uint32_t sourceSize,
                         uint32_t targetSize)
    : source_(source), transform_(transform), sourceCRC_(sourceCRC), sourceSize_(sourceSize), targetSize_(targetSize) {}

LegacyPatch::~LegacyPatch() { delete source_; }

// Everything after the header is transform data. OpenLegacy has ensured the header, so the
// subtraction cannot wrap.
const uint8_t* LegacyPatch::GetTransformData(uint32_t* length) {
  const uint32_t size = source_->total - kLegacyHeaderSize;
  if (!source_->Ensure(kLegacyHeaderSize, size)) {
    *length = 0;
    return nullptr;
  }
  *length = size;
  return source_->bytes + kLegacyHeaderSize;
}

// Unlike the chunked patch, this one checks the source's size and CRC before it writes to the
// target.
bool LegacyPatch::Apply(const void* source, uint32_t sourceLength, void* target, uint32_t targetLength) {
  // A target buffer larger than the stated size is let through here; ApplyBSDiff still insists on
  // an exact match with targetLength.
  if (targetLength < targetSize_ || sourceLength != sourceSize_) return false;
  const uint8_t* in = static_cast<const uint8_t*>(source);
  if (Hash::CRC32(in ? sourceLength : 0, in, 0) != sourceCRC_) return false;
  uint32_t length = 0;
  const uint8_t* data = GetTransformData(&length);
  if (!data) return false;
  uint8_t* out = static_cast<uint8_t*>(target);
  switch (transform_) {
    case kTagBSDiffPacked:
    case kTagBSDiff:
      // With the 24-byte header, this asks for at least 8 bytes of transform data.
      if (source_->total < 32) return false;
      if (transform_ == kTagBSDiff) return ApplyBSDiff(data, length, in, sourceLength, out, targetLength);
      // The packed length word of a legacy patch includes the header, so it is taken off: a word
      // of 1024 means 1000 unpacked bytes.
      return ApplyPacked(data, length, kLegacyHeaderSize, in, sourceLength, out, targetLength);
    case kTagCopy:
    case kTagCopyOgg:
      // The payload is the target: it must be exactly the stated target
      // size, which the buffer holds.
      if (length != targetSize_) return false;
      if (length) std::memcpy(out, data, length);
      return true;
    default:
      return false;
  }
}

// Uses the same CRC that Apply requires, so a source that fails here is refused there as well.
bool LegacyPatch::Verify(const void* data, uint32_t length, std::string* message) {
  const uint32_t crc = Hash::CRC32(data ? length : 0, data, 0);
  if (crc == sourceCRC_) return true;
  if (message) {
    char text[96];
    String::Format(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", sourceCRC_, crc);
    *message = text;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Opening

namespace {

// Checks the transform data of a chunked patch or a legacy patch where the
// apply would only find out late: the packed length word.
bool TransformDataFits(uint32_t tag, const uint8_t* data, uint32_t length, uint32_t headerLength) {
  // Other transforms have no length word to check at this point and pass unexamined.
  if (tag != kTagBSDiffPacked) return true;
  uint32_t unpacked = 0;
  return BSD0UnpackedLength(data, length, headerLength, &unpacked);
}

// Returning null with *reason untouched means that no patch chunk was found, which tells OpenPatch
// to try the legacy form. Once that chunk is found, every failure sets a reason.
Patch* OpenChunked(PatchSource* source, const char** reason) {
  uint32_t patchChunk = 0, md5Chunk = 0, transformChunk = 0;
  if (!FindChunk(source, 0, kTagPatch, &patchChunk) || !source->Ensure(patchChunk, 16)) return nullptr;
  // Each search starts at the chunk found before it, so the order must be patch, MD5, transform;
  // other chunks may stand between them.
  if (!FindChunk(source, patchChunk, kTagMD5, &md5Chunk) || !source->Ensure(md5Chunk, 40)) {
    *reason = "New style patch - couldn't find MD5 chunk";
    return nullptr;
  }
  if (!FindChunk(source, md5Chunk, kTagTransform, &transformChunk) || !source->Ensure(transformChunk, 12)) {
    *reason = "New style patch - couldn't find transform chunk";
    return nullptr;
  }
  // The chunk's size must cover its fixed part and stay inside the patch.
  const uint32_t size = source->Read32(transformChunk + 4);
  // A size below 12 would make the later size - 12 wrap to almost 4 GB.
  if (size < 12 || !source->Ensure(transformChunk, size)) {
    *reason = "New style patch - transform chunk size mismatch";
    return nullptr;
  }
  const uint32_t tag = source->Read32(transformChunk + 8);
  if (!TransformDataFits(tag, source->bytes + transformChunk + 12, size - 12, 0)) {
    *reason = "New style patch - packed transform length mismatch";
    return nullptr;
  }
  return new V2Patch(source, patchChunk, md5Chunk, transformChunk);
}

Patch* OpenLegacy(PatchSource* source, const char** reason) {
  if (!source->Ensure(0, kLegacyHeaderSize)) {
    *reason = "Failed to read old-style header - too short?";
    return nullptr;
  }
  const uint8_t* h = source->bytes;
  // The first two bytes hold the header's own size, low byte first.
  if ((uint32_t(h[0]) | uint32_t(h[1]) << 8) != kLegacyHeaderSize) {
    *reason = "Old style patch - header size mismatch";
    return nullptr;
  }
  if (h[2] != 4) {
    *reason = "Old style patch - version mismatch";
    return nullptr;
  }
  const uint32_t transform = LegacyTransform(h[3]);
  if (!transform) {
    *reason = "Old style patch - Invalid flag for transform type";
    return nullptr;
  }
  // A packed length word smaller than the header also fails here.
  if (!TransformDataFits(transform, h + kLegacyHeaderSize, source->total - kLegacyHeaderSize, kLegacyHeaderSize)) {
    *reason = "Old style patch - packed transform length mismatch";
    return nullptr;
  }
  // The fields follow the four bytes checked above: source CRC at 4, source size at 8, target size
  // at 12.
  return new LegacyPatch(source, transform, Load32(h + 4), Load32(h + 8), Load32(h + 12));
}

}  // namespace

// The result belongs to the caller and points into bytes, which must stay valid until it is
// deleted. Null bytes count as an empty patch.
Patch* OpenPatch(const void* bytes, uint32_t length, const char** reason) {
  const char* why = nullptr;
  if (reason) *reason = nullptr;
  // The source is the patch object's once it is made; until then (and when
  // making it runs out of memory) it is freed here.
  std::unique_ptr<PatchSource> source(new PatchSource(static_cast<const uint8_t*>(bytes), bytes ? length : 0));
  Patch* patch = OpenChunked(source.get(), &why);
  // The legacy form is tried only when no reason was given, so a damaged chunked patch keeps its
  // own message.
  if (!patch && !why) patch = OpenLegacy(source.get(), &why);
  if (patch) {
    (void)source.release();
    return patch;
  }
  if (reason) *reason = why ? why : "Unknown patch type!";
  return nullptr;
}

bool ApplyPatchBytes(const void* patch, uint32_t patchLength, const void* source, uint32_t sourceLength, void* target,
                     uint32_t targetLength) {
  // The opened patch is freed on return; a patch that cannot be opened gives false, without its
  // reason.
  const std::unique_ptr<Patch> opened(OpenPatch(patch, patchLength));
  return opened && opened->Apply(source, sourceLength, target, targetLength);
}

}  // namespace Patch
}  // namespace Tessaril
