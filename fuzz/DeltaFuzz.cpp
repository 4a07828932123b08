// A delta file on hostile bytes: the input is the stored form of a delta
// file (its 28-byte header, then the patch data) in an archive of its own,
// above an archive that holds the file's older version. The header, its fit
// to the record and the patch's chunks are checked directly; then the file
// is read through the archive library, whole, in pieces and at an offset,
// as the finished file or raw. Byte 0 picks how the patch data is stored
// and whether the archive reads delta files raw; bytes 1-3 the finished
// file's size in the record (below 1 MiB).
#include <cstring>
#include <vector>

#include "../tests/Support/ArchiveFixture.h"
#include "../tests/Support/PatchBuilder.h"
#include "ArchiveReading.h"
#include "ZFileDeltaLayer.h"

namespace {

constexpr char kName[] = "delta.bin";
constexpr uint32_t kStoredForms[] = {ZFILE_FLAG_PATCH, ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS,
                                     ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS | ZFILE_FLAG_SINGLE_UNIT,
                                     ZFILE_FLAG_PATCH | ZFILE_FLAG_IMPLODE};

// The older version the seeds patch (MakeSeeds uses the same one).
const std::vector<uint8_t>& Source() {
  static const std::vector<uint8_t> source = PatchBuilder::Random(2000, 5);
  return source;
}

bool OpenImage(std::vector<uint8_t>* image, KvxMemoryBuffer* buffer, uint32_t priority, uint32_t flags,
               HZArchive* out) {
  buffer->size = static_cast<uint32_t>(image->size());
  buffer->bytes = image->data();
  HZFile* storage = nullptr;
  if (!ZFileOpenMemoryIOUnit(buffer, &storage)) return false;
  const bool opened = ZFileOpenArchiveFromIOUnit(storage, "fuzz.kvx", priority, flags, out);
  (void)HZFile::Release(storage);
  return opened;
}

void ReadDelta(HZArchive archive) {
  HZFile* file = nullptr;
  if (ZFileOpenFileExSimple(archive, kName, 0, &file) == 0 || !file) return;
  const int64_t size = ZFileGetFileSize(file);
  if (size >= 0 && size <= (1 << 20)) {
    std::vector<uint8_t> whole = fuzz::Block(static_cast<size_t>(size));
    uint32_t got = 0;
    if (HZFile::Read(file, whole.data(), 0, static_cast<uint32_t>(size), &got) && got > size) fuzz::Fail();
  }
  fuzz::Drain(file);
  uint8_t piece[10];
  uint32_t got = 0;
  if (HZFile::Read(file, piece, 100, sizeof piece, &got) && got > sizeof piece) fuzz::Fail();
  (void)HZFile::Release(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in{data, size};
  const uint32_t mode = static_cast<uint32_t>(in.Take(1));
  const uint32_t targetSize = static_cast<uint32_t>(in.Take(3)) & 0xFFFFF;
  if (in.size > (1u << 20)) return 0;
  const std::vector<uint8_t> stored(in.data, in.data + in.size);

  ArchiveFixture::File delta;
  delta.name = kName;
  delta.stored = stored;
  delta.fileSize = targetSize;
  delta.flags = ZFILE_FLAG_EXISTS | kStoredForms[mode % 4];

  // The parts on their own.
  ZFileDeltaHeader header{};
  std::vector<uint8_t> bytes(stored);
  if (ZFileParseDeltaHeader(bytes.empty() ? nullptr : bytes.data(), static_cast<uint32_t>(bytes.size()), &header) ==
      ZFileDeltaHeaderStatus::Ok) {
    ZFileBlockRecord record{};
    record.storedSize = stored.size();
    record.fileSize = targetSize;
    record.flags = delta.flags;
    (void)ZFileCheckDeltaGeometry(header, record, 4096);
    const uint32_t rest = static_cast<uint32_t>(bytes.size() - ZFILE_DELTA_HEADER_SIZE);
    std::vector<uint8_t> patch(bytes.begin() + ZFILE_DELTA_HEADER_SIZE, bytes.end());
    uint8_t source[16], target[16];
    uint32_t s = 0, t = 0;
    (void)ZFileReadPatchDigests(patch.empty() ? nullptr : patch.data(), rest, source, target);
    (void)ZFileReadPatchSizes(patch.empty() ? nullptr : patch.data(), rest, &s, &t);
  }

  // Through the archive library, above the older version.
  ArchiveFixture::Recipe baseRecipe;
  ArchiveFixture::File older;
  older.name = kName;
  older.stored = Source();
  Tessaril::Hash::ComputeMD5(older.md5, older.stored.data(), older.stored.size());
  baseRecipe.files.push_back(older);
  baseRecipe.attributes = true;
  std::vector<uint8_t> baseImage = ArchiveFixture::Build(baseRecipe).bytes;
  ArchiveFixture::Recipe deltaRecipe;
  deltaRecipe.files.push_back(delta);
  std::vector<uint8_t> deltaImage = ArchiveFixture::Build(deltaRecipe).bytes;

  KvxMemoryBuffer baseBuffer{}, deltaBuffer{};
  HZArchive base, top;
  if (!OpenImage(&baseImage, &baseBuffer, 1, 0, &base)) return 0;
  if (OpenImage(&deltaImage, &deltaBuffer, 2, (mode & 4) ? ZFILE_OPEN_RAW_DELTA : 0, &top)) {
    ReadDelta(HZArchive());
    (void)ZFileCloseArchive(top);
  }
  (void)ZFileCloseArchive(base);
  return 0;
}
