// Ogg Vorbis to WAV through libvorbisfile's callback interface, over the
// bytes in memory.
#include "OggConverter/OggConverter.h"

// Only the callback interface is used: the header's own stdio callbacks
// stay out (they would need the platform's 64-bit fseek).
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

#include <cstring>
#include <new>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Sys/Allocator_STL.h"

namespace OggConverter {
namespace {

// Decodes Ogg Vorbis held in memory into a WAV image, with file calls wrapped around that core.
// libvorbisfile pulls its input through four callbacks over a MemorySource, whose position is the
// state they share. Decode copies each read into a block of its own, and only after the stream's
// end sizes the output, writes the header and joins the blocks behind it. DecodeScope owns the
// decoder and the blocks, so an early return needs no cleanup of its own. The file calls read the
// whole file first and write only after a successful decode.
size_t ReadSource(void* destination, size_t size, size_t elements, void* context) {
  MemorySource* source = static_cast<MemorySource*>(context);
  // A zero element size would divide by zero in the rounding and the result below.
  if (size == 0) return 0;
  size_t wanted = size * elements;
  const size_t left = source->count - source->position;
  // A read past the end is shortened, not refused: with 10 bytes left, a request for 5 elements of
  // 4 bytes copies 8 bytes and returns 2. At the end it returns 0, which the decoder takes as end
  // of data.
  if (wanted > left) wanted = left;
  wanted -= wanted % size;  // whole elements only
  if (wanted) std::memcpy(destination, source->bytes + source->position, wanted);
  source->position += static_cast<uint32_t>(wanted);
  return wanted / size;
}

int SeekSource(void* context, ogg_int64_t offset, int origin) { return SeekMemorySource(context, offset, origin); }

// Nothing to release: the bytes belong to the caller and the source lives on Decode's stack.
int CloseSource(void*) { return 0; }

// The decoder seeks to the end and asks for the position to learn the stream's length, so this
// must agree with SeekMemorySource.
long TellSource(void* context) { return static_cast<long>(static_cast<MemorySource*>(context)->position); }

// One decoder read: the format of the link it came from and its bytes.
struct Chunk {
  // Rate and channels are kept per read because the links can be compared only once the whole
  // stream is known.
  long rate;
  int channels;
  // Owned by the DecodeScope that holds the list; null until the allocation succeeds.
  uint8_t* block;
  uint32_t length;
};

using ChunkList = std::vector<Chunk, Tessaril::Memory::AllocSTL<Chunk>>;

// Clears the decoder and frees the blocks however the decode ends.
class DecodeScope {
 public:
  DecodeScope() { std::memset(&file_, 0, sizeof(file_)); }
  ~DecodeScope() {
    // Only a decoder whose first open step succeeded is cleared here; when that step fails,
    // libvorbisfile has already cleaned up after itself.
    if (open_) ov_clear(&file_);
    for (const Chunk& chunk : chunks_) Tessaril::Memory::Free(chunk.block);
  }
  // A copy would clear the same decoder and free the same blocks a second time.
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

  OggVorbis_File* File() { return &file_; }
  void MarkOpen() { open_ = true; }
  ChunkList& Chunks() { return chunks_; }

 private:
  OggVorbis_File file_;
  bool open_ = false;
  ChunkList chunks_;
};

void Put16(uint8_t* at, uint32_t value) {
  at[0] = uint8_t(value);
  at[1] = uint8_t(value >> 8);
}
// Low half first: 0x12345678 is stored as 78 56 34 12, whatever the machine's own byte order.
void Put32(uint8_t* at, uint32_t value) {
  Put16(at, value & 0xFFFF);
  Put16(at + 2, value >> 16);
}

// Writes exactly kWavHeaderSize bytes. Stereo at 44100 Hz, for example, gets 176400 bytes per
// second and 4 bytes per sample frame.
void WriteHeader(uint8_t* at, uint32_t dataSize, uint32_t rate, uint32_t channels) {
  std::memcpy(at, "RIFF", 4);
  // The RIFF size leaves out its own 8-byte chunk head: 44 - 8 = 36 bytes of header plus the
  // samples.
  Put32(at + 4, dataSize + 36);
  std::memcpy(at + 8, "WAVE", 4);
  std::memcpy(at + 12, "fmt ", 4);
  Put32(at + 16, 16);
  Put16(at + 20, 1);  // PCM
  Put16(at + 22, channels);
  Put32(at + 24, rate);
  Put32(at + 28, channels * rate * 2);
  Put16(at + 32, channels * 2);
  Put16(at + 34, 16);
  std::memcpy(at + 36, "data", 4);
  Put32(at + 40, dataSize);
}

}  // namespace

// A position before the start or past the end is refused: the next read
// would leave the bytes.
int SeekMemorySource(void* context, int64_t offset, int origin) {
  MemorySource* source = static_cast<MemorySource*>(context);
  // The cast through 32 bits restores the sign: an offset of 0xFFFFFFFF becomes -1, one byte back.
  const int64_t distance = static_cast<int32_t>(static_cast<uint32_t>(offset));
  int64_t position = source->position;
  switch (origin) {
    case SEEK_SET: position = distance; break;
    case SEEK_CUR: position = source->position + distance; break;
    case SEEK_END: position = int64_t(source->count) + distance; break;
    default: break;
  }
  // The end itself is a valid position, where the next read gives 0 bytes. With 100 bytes, -10
  // from the end gives 90, while 101 from the start fails.
  if (position < 0 || position > int64_t(source->count)) return -1;
  source->position = static_cast<uint32_t>(position);
  return 0;
}

const char* DescribeOggResult(OggResult result) {
  switch (result) {
    case OggResult::kOk: return "no error";
    case OggResult::kOpenFailed: return "not an Ogg Vorbis stream";
    case OggResult::kNoStreamInfo: return "no stream information";
    case OggResult::kBadChannelCount: return "only mono and stereo streams are supported";
    case OggResult::kDecodeFailed: return "the stream is damaged";
    case OggResult::kFormatChanged: return "the links of the stream differ in format";
    case OggResult::kTooLarge: return "the stream is too large";
    case OggResult::kOutOfMemory: return "out of memory";
    case OggResult::kFileUnreadable: return "the file could not be read";
    case OggResult::kFileUnwritable: return "the file could not be written";
  }
  // Reached only by a value outside the enumeration, since each enumerator returns above.
  return "unknown error";
}

namespace {

// Runs in two passes: the loop decodes everything into blocks and gathers the format and total
// size, then the output is sized once and filled. May throw std::bad_alloc from the chunk list;
// DecodeOggToWav catches it.
OggResult Decode(const void* bytes, uint32_t count, WavBytes& wav) {
  // Null bytes count as an empty source, so the open fails instead of reading through null. The
  // source is declared before the scope and so outlives the decoder that points to it.
  MemorySource source = {static_cast<const uint8_t*>(bytes), bytes ? count : 0, 0};
  const ov_callbacks callbacks = {ReadSource, SeekSource, CloseSource, TellSource};
  DecodeScope scope;
  // The open has two steps: this one checks that the data begins as Vorbis, ov_test_open completes
  // it. From here on the decoder needs ov_clear, hence MarkOpen between them.
  if (ov_test_callbacks(&source, scope.File(), nullptr, 0, callbacks) != 0) return OggResult::kOpenFailed;
  scope.MarkOpen();
  if (ov_test_open(scope.File()) != 0) return OggResult::kOpenFailed;
  // The open of a chained stream walks its links and may leave the decoder
  // in the last one: start again from the first byte.
  if (ov_streams(scope.File()) > 1 && ov_raw_seek(scope.File(), 0) != 0) return OggResult::kDecodeFailed;

  long rate = 0;
  int channels = 0;
  uint64_t total = 0;
  char block[8192];
  for (;;) {
    int link = -1;
    const long got = ov_read(scope.File(), block, sizeof(block), 0 /* little-endian */, 2, 1, &link);
    // A negative answer includes a hole in the data, which libvorbisfile would let a caller skip;
    // here it ends the decode.
    if (got < 0) return OggResult::kDecodeFailed;
    // The format of the link the samples came from (a read may cross into
    // the next link of a chained stream).
    const vorbis_info* info = ov_info(scope.File(), got == 0 ? -1 : link);
    if (!info) return OggResult::kNoStreamInfo;
    if (info->channels != 1 && info->channels != 2) return OggResult::kBadChannelCount;
    // The highest rate and channel count seen become the expected format. A mono link followed by
    // a stereo one gives 2 channels, and the mono chunks then fail the comparison below.
    if (info->rate > rate) rate = info->rate;
    if (info->channels > channels) channels = info->channels;
    // The end is tested after the format is taken, so a stream without samples still yields a
    // valid header with a data size of 0.
    if (got == 0) break;
    total += uint64_t(got);
    // Added in 64 bits, so the sum cannot wrap before the test; it also keeps the 32-bit casts and
    // sizes below exact.
    if (total + kWavHeaderSize > 0xFFFFFFFFu) return OggResult::kTooLarge;
    // The record first, so that the scope frees the block whatever fails.
    scope.Chunks().push_back({info->rate, info->channels, nullptr, 0});
    // The reference holds only until the next push_back, which may move the list's elements.
    Chunk& chunk = scope.Chunks().back();
    void* copy = nullptr;
    if (!Tessaril::Memory::Allocate(&copy, static_cast<uint32_t>(got)) || !copy) return OggResult::kOutOfMemory;
    chunk.block = static_cast<uint8_t*>(copy);
    chunk.length = static_cast<uint32_t>(got);
    std::memcpy(chunk.block, block, size_t(got));
  }

  // The upper limit keeps the header's byte rate, at most 2 channels * 2 bytes * rate, within 31
  // bits.
  if (rate <= 0 || rate > 0x7FFFFFFF / 4) return OggResult::kNoStreamInfo;
  // The first change to the caller's buffer; the failures above leave it as it was.
  if (!wav.Resize(kWavHeaderSize + static_cast<uint32_t>(total))) return OggResult::kOutOfMemory;
  WriteHeader(wav.Data(), static_cast<uint32_t>(total), uint32_t(rate), uint32_t(channels));
  uint32_t at = kWavHeaderSize;
  for (const Chunk& chunk : scope.Chunks()) {
    if (chunk.rate != rate || chunk.channels != channels) return OggResult::kFormatChanged;
    std::memcpy(wav.Data() + at, chunk.block, chunk.length);
    at += chunk.length;
  }
  return OggResult::kOk;
}

}  // namespace

OggResult DecodeOggToWav(const void* bytes, uint32_t count, WavBytes& wav) {
  try {
    return Decode(bytes, count, wav);
  } catch (const std::bad_alloc&) {  // the chunk list could not grow
    return OggResult::kOutOfMemory;
  }
}

bool ConvertOggToWav(const uint8_t* bytes, uint32_t count, WavBytes& wav) {
  return DecodeOggToWav(bytes, count, wav) == OggResult::kOk;
}

OggResult DecodeOggFileToWav(const char* oggPath, WavBytes& wav) {
  Tessaril::File::FileHandle* handle = nullptr;
  if (!oggPath || !Tessaril::File::Open(oggPath, Tessaril::File::kOpenRead | Tessaril::File::kOpenShareRead |
                                                     Tessaril::File::kOpenExisting, &handle))
    return OggResult::kFileUnreadable;
  WavBytes ogg;
  uint32_t used = 0;
  bool ok = true;
  for (;;) {
    // Keeps at least 64 KiB free for each read and grows by half of what is used: 65536 bytes at
    // first, then 163840 once those are full. Resize must keep the bytes already read.
    if (ogg.Count() - used < 65536 && !ogg.Resize(used + 65536 + used / 2)) {
      // A buffer that cannot grow is reported as an unreadable file too.
      ok = false;
      break;
    }
    // Passes in the free room and comes back as the number of bytes read; 0 marks the end of the
    // file.
    uint32_t got = ogg.Count() - used;
    if (!Tessaril::File::Read(handle, ogg.Data() + used, &got)) {
      ok = false;
      break;
    }
    if (got == 0) break;
    used += got;
  }
  Tessaril::File::Close(handle);
  if (!ok) return OggResult::kFileUnreadable;
  return DecodeOggToWav(ogg.Data(), used, wav);
}

OggResult ConvertOggFileToWavFile(const char* oggPath, const char* wavPath) {
  WavBytes wav;
  const OggResult decoded = DecodeOggFileToWav(oggPath, wav);
  // Returns before the target is opened, since opening it would already empty an existing WAV
  // file.
  if (decoded != OggResult::kOk) return decoded;
  Tessaril::File::FileHandle* handle = nullptr;
  if (!wavPath || !Tessaril::File::Open(wavPath, Tessaril::File::kOpenWrite | Tessaril::File::kOpenCreateAlways,
                                        &handle))
    return OggResult::kFileUnwritable;
  const bool written = Tessaril::File::WriteCount(handle, wav.Data(), wav.Count());
  // Closed in a statement of its own, so a failed write still releases the handle; a failed close
  // counts as a failed write.
  const bool closed = Tessaril::File::Close(handle);
  return written && closed ? OggResult::kOk : OggResult::kFileUnwritable;
}

}  // namespace OggConverter
