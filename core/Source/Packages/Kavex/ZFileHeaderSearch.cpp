// The header search: finds the archive header inside a storage, behind user
// data or at a 512-byte boundary, over a read callback so that it runs on any
// stream (and on plain buffers in tests).
//
// The search reads 4096-byte windows and examines every candidate inside a
// window without reading again. A candidate is looked at only when the bytes
// it needs lie in the window: a header that runs past a full window makes the
// window be read again from the candidate, so nothing is copied from past the
// bytes read. User-data hops go forward by at least 12 bytes and are counted,
// so hostile user data cannot make the search loop.
//
// A writer clears the header's magic from its first change until its
// write-back has finished. Such a header ends the search: whatever lies
// further on (an archive stored uncompressed inside this one) is not the
// archive.
#include <cstring>
#include <memory>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

constexpr uint32_t kWindowSize = 4096;
constexpr uint64_t kStep = 512;
// Bytes a candidate must have to be looked at: the longest user-data header
// and the version-1 header.
constexpr uint64_t kMinimumCandidate = ZFILE_HEADER_SIZE_V1;

uint32_t ReadU32(const uint8_t* p) { return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

// Whether the candidate is a whole header but for its cleared magic.
bool IsClearedHeader(const uint8_t* candidate, size_t available, uint64_t limit) {
  if (ReadU32(candidate) != 0) return false;
  uint8_t bytes[ZFILE_HEADER_SIZE_V3];
  const size_t length = available < sizeof bytes ? available : sizeof bytes;
  std::memcpy(bytes, candidate, length);
  bytes[0] = ZFILE_HEADER_MAGIC & 0xFF;
  bytes[1] = (ZFILE_HEADER_MAGIC >> 8) & 0xFF;
  bytes[2] = (ZFILE_HEADER_MAGIC >> 16) & 0xFF;
  bytes[3] = ZFILE_HEADER_MAGIC >> 24;
  ZFileArchiveHeader header;
  return ZFileVerifyHeaderMD5(bytes, length) &&
         ZFileReadArchiveHeader(bytes, length, limit, &header) == ZFileHeaderStatus::Ok;
}

uint64_t RoundUpToStep(uint64_t value) {
  return value > UINT64_MAX - (kStep - 1) ? UINT64_MAX : (value + kStep - 1) / kStep * kStep;
}

struct Window {
  uint8_t bytes[kWindowSize];
  uint64_t base = 0;   // storage position of bytes[0]
  uint32_t count = 0;  // bytes valid
  bool Holds(uint64_t position) const { return count != 0 && position >= base && position - base < count; }
  uint64_t Available(uint64_t position) const { return base + count - position; }
};

}  // namespace

ZFileHeaderSearchResult ZFileFindArchiveHeader(ZFileStorageReader reader, ZFileStorageLocalTest localTest,
                                               void* context, uint64_t storageSize, uint32_t flags,
                                               const char* archiveName, ZFileHeaderSearch* out) {
  const char* name = archiveName ? archiveName : "";
  std::unique_ptr<Window> window(new Window);
  uint64_t position = 0;
  uint32_t hops = 0;
  uint64_t userDataPosition = 0;
  uint32_t userDataSize = 0;
  bool haveLast = false;
  ZFileHeaderSearch last = {};

  for (;;) {
    // The window must hold the candidate and, while more can be read, the
    // longest header it may be.
    const bool windowFull = window->count == kWindowSize;
    if (!window->Holds(position) || (windowFull && window->Available(position) < ZFILE_HEADER_SIZE_V3)) {
      if ((flags & ZFILE_OPEN_CHECK_LOCAL) && localTest && !localTest(context, position, kWindowSize)) {
        return ZFileHeaderSearchResult::NotLocal;
      }
      uint32_t got = 0;
      if (position >= storageSize || !reader(context, position, window->bytes, kWindowSize, &got)) {
        if (position < storageSize &&
            ErrorChainHasFacility(GetErrorChain(), 21)) {  // a failed HTTP transfer, not the end of data
          return ZFileHeaderSearchResult::HttpError;
        }
        got = 0;
      }
      window->base = position;
      window->count = got > kWindowSize ? kWindowSize : got;
    }
    const bool enoughData = window->Holds(position) && window->Available(position) >= kMinimumCandidate &&
                            (storageSize == UINT64_MAX || position + kMinimumCandidate <= storageSize);
    if (!enoughData) break;

    const uint8_t* candidate = window->bytes + (position - window->base);
    const size_t available = static_cast<size_t>(window->Available(position));
    const uint64_t limit = storageSize == UINT64_MAX ? UINT64_MAX : storageSize - position;
    const uint32_t magic = ReadU32(candidate);

    if (magic == ZFILE_USER_DATA_MAGIC) {
      ZFileUserDataHeader userData;
      // An offset below 12 would point back into this header: the search ends.
      if (!ZFileReadUserDataHeader(candidate, available, &userData) || ++hops > ZFILE_MAX_USER_DATA_HOPS) break;
      userDataPosition = position + ZFILE_USER_DATA_HEADER_SIZE;
      userDataSize = userData.userDataSize;
      position += userData.headerOffset;
      continue;
    }

    if (IsClearedHeader(candidate, available, limit)) return ZFileHeaderSearchResult::Unfinished;

    bool valid = false;
    ZFileArchiveHeader header;
    if (magic == ZFILE_HEADER_MAGIC) {
      if (!ZFileVerifyHeaderMD5(candidate, available)) {
        // The header repair declines: the position is not a header.
        ZFileReportError(ZFILE_ERROR_NOT_ARCHIVE, ZFileMessages::kHeaderHashFailed, "System_ZFile::s_OpenArchive",
                         name);
      } else {
        valid = ZFileReadArchiveHeader(candidate, available, limit, &header) == ZFileHeaderStatus::Ok;
      }
    }

    if (valid) {
      last.header = header;
      last.headerPosition = position;
      last.userDataPosition = userDataPosition;
      last.userDataSize = userDataSize;
      haveLast = true;
      if (!(flags & ZFILE_OPEN_LAST_HEADER)) break;
      // Go on past this archive; an empty archive still moves the search on.
      uint64_t next = RoundUpToStep(position + header.archiveSize64);
      if (next <= position) next = RoundUpToStep(position + 1);
      if (next == UINT64_MAX) break;
      position = next;
      continue;
    }

    if (flags & ZFILE_OPEN_HEADER_AT_START) break;  // the window repair declines
    if (position > UINT64_MAX - kStep) break;
    position += kStep;
  }

  if (!haveLast) return ZFileHeaderSearchResult::NotFound;
  *out = last;
  return ZFileHeaderSearchResult::Found;
}
