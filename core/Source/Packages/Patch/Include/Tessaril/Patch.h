// Patches: a patch held in memory becomes a patch object that tells the
// source and target sizes, checks a source against the patch's checksum and
// rebuilds the target from the source. Two containers: the chunked patch
// ("PTCH", "MD5_", "XFRM" chunks, type name "v2patch") and the older patch
// with a 24-byte header ("legacy"); their transforms copy, or apply BSDiff
// data ("BSDIFF40"), raw or run-length packed ("BSD0").
//
// Patch bytes come from archives and the network: every length and position
// they state is checked against the bytes before it is used, and a patch
// that does not fit fails its open or its apply, never reads or writes
// outside the buffers.
//
// Bodies: core/Source/Packages/Patch/Patch.cpp, PatchBSDiff.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Tessaril {
namespace Patch {

/// Four-character tags, stored byte by byte in the order written.
constexpr uint32_t MakeTag(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kTagPatch = MakeTag('P', 'T', 'C', 'H');
constexpr uint32_t kTagMD5 = MakeTag('M', 'D', '5', '_');
constexpr uint32_t kTagTransform = MakeTag('X', 'F', 'R', 'M');
constexpr uint32_t kTagBSDiff = MakeTag('B', 'S', 'D', 'P');
constexpr uint32_t kTagBSDiffPacked = MakeTag('B', 'S', 'D', '0');
constexpr uint32_t kTagCopy = MakeTag('C', 'O', 'P', 'Y');
constexpr uint32_t kTagCopyOgg = MakeTag('C', 'P', 'O', 'G');
constexpr uint32_t kTagCopyUnpacked = MakeTag('C', 'O', 'U', 'P');

/// Header length of a legacy patch; the transform data follows it.
constexpr uint32_t kLegacyHeaderSize = 24;
/// Error code of a transform a chunked patch cannot apply (facility 4).
constexpr int32_t kPatchErrorBadTransform = 1006;
constexpr int32_t kPatchErrorFacility = 4;

/// Where the bytes of a patch come from when they are not all in memory.
class IStream {
 public:
  virtual ~IStream();
  /// Never called by the library.
  virtual int Reserved() = 0;
  /// Reads count bytes at offset of the patch into destination.
  [[nodiscard]] virtual bool Read(uint32_t offset, void* destination, uint32_t count) = 0;
};

/// The stream of a patch that is all in memory: nothing more can be read.
class NullStream : public IStream {
 public:
  int Reserved() override { return 0; }
  bool Read(uint32_t, void*, uint32_t) override { return false; }
};

/// The bytes of one patch. Before a field is read the source makes sure the
/// bytes up to its end are available (Ensure).
struct PatchSource {
  uint32_t available;    // bytes from the start that can be read
  const uint8_t* bytes;  // the patch bytes (total of them)
  uint32_t total;        // the patch's length
  bool ownsBytes;        // bytes are freed with the source
  IStream* stream;       // asked for missing bytes; owned by the source

  PatchSource(const uint8_t* patchBytes, uint32_t length);
  ~PatchSource();
  PatchSource(const PatchSource&) = delete;
  PatchSource& operator=(const PatchSource&) = delete;

  /// True when count bytes at offset lie inside the patch and are available.
  [[nodiscard]] bool Ensure(uint32_t offset, uint32_t count);
  uint32_t Read32(uint32_t offset) const;
};

/// Finds the chunk with tag from offset start on: *at receives its offset.
/// False when a chunk header leaves the patch or a chunk of size 0 ends the walk.
[[nodiscard]] bool FindChunk(PatchSource* source, uint32_t start, uint32_t tag, uint32_t* at);

/// A patch object, made by OpenPatch and deleted by its caller.
class Patch {
 public:
  virtual ~Patch();
  virtual uint32_t GetSourceSize() const = 0;
  virtual uint32_t GetTargetSize() const = 0;
  /// The transform's tag (kTagBSDiff, kTagCopy, ...).
  virtual uint32_t GetTransformType() const = 0;
  /// "v2patch" or "legacy".
  virtual const char* GetTypeName() const = 0;
  /// The transform data; *length its byte count.
  virtual const uint8_t* GetTransformData(uint32_t* length) = 0;
  virtual uint32_t GetTransformDataOffset() const = 0;
  /// Writes the target built from source into target (targetLength bytes:
  /// the buffer's size). False when the patch does not fit the buffers.
  [[nodiscard]] virtual bool Apply(const void* source, uint32_t sourceLength, void* target,
                                   uint32_t targetLength) = 0;
  /// Checks data against the patch's source checksum; on a mismatch *message
  /// (may be null) tells both values.
  [[nodiscard]] virtual bool Verify(const void* data, uint32_t length, std::string* message) = 0;
};

/// The chunked patch.
class V2Patch : public Patch {
 public:
  /// Takes the source; the chunk offsets were found and checked by OpenPatch.
  V2Patch(PatchSource* source, uint32_t patchChunk, uint32_t md5Chunk, uint32_t transformChunk);
  ~V2Patch() override;
  uint32_t GetSourceSize() const override;
  uint32_t GetTargetSize() const override;
  uint32_t GetTransformType() const override;
  const char* GetTypeName() const override { return "v2patch"; }
  const uint8_t* GetTransformData(uint32_t* length) override;
  uint32_t GetTransformDataOffset() const override { return transformChunk_ + 12; }
  bool Apply(const void* source, uint32_t sourceLength, void* target, uint32_t targetLength) override;
  bool Verify(const void* data, uint32_t length, std::string* message) override;

 private:
  PatchSource* source_;
  const uint8_t* patchChunk_;  // "PTCH"
  const uint8_t* md5Chunk_;    // "MD5_"
  uint32_t transformChunk_;    // offset of "XFRM"
};

/// The patch with the 24-byte header.
class LegacyPatch : public Patch {
 public:
  LegacyPatch(PatchSource* source, uint32_t transform, uint32_t sourceCRC, uint32_t sourceSize, uint32_t targetSize);
  ~LegacyPatch() override;
  uint32_t GetSourceSize() const override { return sourceSize_; }
  uint32_t GetTargetSize() const override { return targetSize_; }
  uint32_t GetTransformType() const override { return transform_; }
  const char* GetTypeName() const override { return "legacy"; }
  const uint8_t* GetTransformData(uint32_t* length) override;
  uint32_t GetTransformDataOffset() const override { return kLegacyHeaderSize; }
  bool Apply(const void* source, uint32_t sourceLength, void* target, uint32_t targetLength) override;
  bool Verify(const void* data, uint32_t length, std::string* message) override;

 private:
  PatchSource* source_;
  uint32_t transform_;
  uint32_t sourceCRC_;
  uint32_t sourceSize_;
  uint32_t targetSize_;
};

/// Opens the patch in bytes (the caller keeps them; they must outlive the
/// object). Null when the bytes are neither format or do not hold together;
/// *reason (may be null) then tells why.
[[nodiscard]] Patch* OpenPatch(const void* bytes, uint32_t length, const char** reason = nullptr);

/// Opens, applies and deletes in one call.
[[nodiscard]] bool ApplyPatchBytes(const void* patch, uint32_t patchLength, const void* source, uint32_t sourceLength,
                                   void* target, uint32_t targetLength);

/// Applies BSDiff data ("BSDIFF40" header). Two forms are read: raw blocks
/// with 32-bit control numbers, the form patches carry, and bzip2-compressed
/// blocks with 64-bit control numbers, the published form of BSDiff tools.
/// The target length must equal the data's; every block must be used up
/// exactly.
[[nodiscard]] bool ApplyBSDiff(const uint8_t* data, uint32_t length, const uint8_t* source, uint32_t sourceLength,
                               uint8_t* target, uint32_t targetLength);
/// The unpacked length of "BSD0" data of `length` bytes: its first word less
/// headerLength. False when the word is shorter than the header, or states
/// more than the runs after it can make.
[[nodiscard]] bool BSD0UnpackedLength(const uint8_t* data, uint32_t length, uint32_t headerLength, uint32_t* out);
/// Unpacks "BSD0" data into out (the BSD0UnpackedLength bytes). Runs that end
/// before the buffer is full leave zeros; a literal run past the data fails.
[[nodiscard]] bool UnpackBSD0(const uint8_t* data, uint32_t length, uint8_t* out, uint32_t outLength);

}  // namespace Patch
}  // namespace Tessaril
