// Data space of archives open for writing: the arithmetic of the 16-byte MD5
// that follows every stored chunk, and the space lock. The allocator itself
// (append position, reservations, the map of free areas) is made of
// operations of the archive object (ZFileArchiveObject.h); their bodies are
// in core/Source/Packages/Kavex/ZFileSpace.cpp.
//
// The space lock is not a recursive mutex. Short allocator operations enter
// it for their duration. The writer of one new sectored file takes it as a
// placement, which holds it across calls until the file's entry is complete:
// the placement is named by a token, and whoever holds the token ends it, on
// any thread. While a placement is held the append position is its own:
// operations that hand out space at the append position wait when called
// from other threads and fail when called from the thread that took the
// placement (a wait there could never end; going on would give two files one
// position). Operations that only keep accounts (reservations, the free-area
// map, moving the append position back) never wait: the writer completing its
// entry needs the archive lock, which their callers may hold.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

/// Bytes of the MD5s stored behind each chunk of stored data.
constexpr int64_t ZFILE_CHUNK_MD5_SIZE = 16;

/// Widened size W(n): n stored bytes plus one 16-byte MD5 per started chunk
/// of chunkSize bytes; n itself when chunkSize <= 0 or n <= 0. Saturates at
/// INT64_MAX.
int64_t AddChunkMD5Space(int32_t chunkSize, int64_t size);

/// Splits an area of `size` widened bytes into payload and MD5 overhead:
/// *overhead = 16 × ceil(size / (chunkSize + 16)) (0 when chunkSize <= 0 or
/// size <= 0). True when the split is exact: the payload widens back to
/// exactly `size`.
bool SplitChunkMD5Space(int32_t chunkSize, int64_t size, int64_t* overhead);

/// A number of the calling thread that no other thread of the process ever
/// has, not even after the thread has ended (system thread ids are reused).
uint64_t ZFileSpaceThreadSerial();

/// The space lock of an archive (see the file comment).
class ZFileSpaceLock {
 public:
  /// Names a placement; kNoToken names none. Tokens are never reused.
  typedef uint64_t Token;
  static constexpr Token kNoToken = 0;

  ZFileSpaceLock() = default;
  ZFileSpaceLock(const ZFileSpaceLock&) = delete;
  ZFileSpaceLock& operator=(const ZFileSpaceLock&) = delete;

  /// Whether a section waits for a placement held by another thread.
  enum class Wait { ForPlacement, No };

  /// One entry into the lock, for the lifetime of the object.
  class Section {
   public:
    /// Enters the lock; with Wait::ForPlacement, first waits until no
    /// placement taken on another thread holds it.
    explicit Section(ZFileSpaceLock* lock, Wait wait = Wait::ForPlacement);
    /// Enters the lock as the holder of `token`, without waiting.
    Section(ZFileSpaceLock* lock, Token token);
    ~Section() = default;
    Section(const Section&) = delete;
    Section& operator=(const Section&) = delete;

    /// True when a placement holds the lock while this section runs: one
    /// taken on this thread (or, for a section that did not wait, anywhere).
    bool PlacementHeld() const { return lock_->holder_ != kNoToken; }
    /// True when the token given at entry holds the placement.
    bool HoldsPlacement() const { return token_ != kNoToken && lock_->holder_ == token_; }
    /// Takes a placement for the calling thread; it stays held after the
    /// section ends. kNoToken when a placement is held already.
    Token TakePlacement();
    /// Ends the placement named at entry; false when it does not hold one.
    bool EndPlacement();

   private:
    ZFileSpaceLock* lock_;
    std::unique_lock<std::mutex> hold_;
    Token token_;
  };

  /// True while a placement holds the lock (a snapshot, for tests and asserts).
  bool PlacementHeld();

 private:
  std::mutex mutex_;                  // guards the fields below and the allocator state
  std::condition_variable released_;  // signalled when a placement ends
  Token holder_ = kNoToken;           // the placement holding the lock
  uint64_t holderThread_ = 0;         // serial of the thread that took it (ZFileSpaceThreadSerial)
  Token lastToken_ = kNoToken;        // the last token issued
};
