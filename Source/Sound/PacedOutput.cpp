// The paced device of the tests: positions follow the fake clock at the
// format's byte rate.
#include "Sound/PacedOutput.h"

#include <algorithm>
#include <cstring>

#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Sound {
namespace {

// Bytes played at `rate` bytes a second in `milliseconds`, whole blocks only.
uint64_t BytesIn(uint64_t milliseconds, uint32_t rate, uint32_t block) {
  // The product is formed in 64 bits before the division by 1000, and the result is cut down to a
  // block boundary. For example, 5 ms at 88200 bytes a second is 441 bytes, which with blocks of 4
  // becomes 440. A block size of 0 skips the rounding, which would otherwise divide by zero.
  const uint64_t bytes = milliseconds * rate / 1000;
  return block == 0 ? bytes : bytes / block * block;
}

// No timer moves this buffer. Its position is worked out on demand from the clock reading and the
// start position noted at the last Play or Rewind, so methods that use the position or the playing
// flag call Settle first.
class PacedBuffer final : public SoundBuffer {
 public:
  PacedBuffer(PacedOutput& output, std::shared_ptr<PacedBufferRecord> record) : output_(output), record_(record) {}

  bool Play(bool loop) override {
    Settle();
    ++record_->plays;
    record_->loop = loop;
    loop_ = loop;
    // A buffer that ran to its end starts over, while one stopped midway goes on from where it
    // was. The position then becomes the base that later clock readings are added to.
    if (position_ >= record_->bytes) position_ = 0;
    playing_ = true;
    since_ = output_.GetClock().NowMilliseconds();
    startPosition_ = position_;
    return true;
  }
  void Stop() override {
    Settle();
    ++record_->stops;
    // On a stalled output the stop is counted, but the buffer goes on reporting that it plays.
    if (!output_.Stalled()) playing_ = false;
  }
  bool IsPlaying() override {
    Settle();
    return playing_;
  }
  void Rewind() override {
    Settle();
    // The base must move with the position, or the next Settle would add the time since the last
    // Play again.
    position_ = startPosition_ = 0;
    since_ = output_.GetClock().NowMilliseconds();
  }
  void SetVolume(int32_t centibels) override { record_->volumes.push_back(centibels); }
  uint32_t PlayCursor() override {
    Settle();
    return uint32_t(position_);
  }
  std::unique_ptr<SoundBuffer> Duplicate() override {
    // The copy keeps format, size and loop flag but gets its own counters. The new buffer starts
    // at position 0 and not playing, whatever this one is doing.
    auto record = std::make_shared<PacedBufferRecord>(*record_);
    record->duplicate = true;
    record->plays = record->stops = 0;
    record->volumes.clear();
    output_.buffers.push_back(record);
    return std::unique_ptr<SoundBuffer>(new PacedBuffer(output_, record));
  }

 private:
  // Brings the position to the clock's time.
  void Settle() {
    // A stall leaves the position as it is. The start time is kept too, so the stalled time counts
    // once the stall is over.
    if (!playing_ || output_.Stalled()) return;
    const uint64_t now = output_.GetClock().NowMilliseconds();
    const uint64_t played = BytesIn(now - since_, record_->format.averageBytesPerSecond, record_->format.blockAlign);
    const uint64_t at = startPosition_ + played;
    // An empty buffer must leave here, before the modulo by its size. It ends at once unless it
    // loops.
    if (record_->bytes == 0) {
      playing_ = loop_;
      return;
    }
    if (loop_) {
      // For example, 2500 bytes into a loop of 1000 bytes gives position 500.
      position_ = uint32_t(at % record_->bytes);
    } else if (at >= record_->bytes) {
      position_ = record_->bytes;
      playing_ = false;
    } else {
      position_ = uint32_t(at);
    }
  }

  PacedOutput& output_;
  std::shared_ptr<PacedBufferRecord> record_;
  bool playing_ = false;
  bool loop_ = false;
  uint32_t position_ = 0;
  uint32_t startPosition_ = 0;
  uint64_t since_ = 0;
};

class PacedStream final : public StreamBuffer {
 public:
  PacedStream(PacedOutput& output, std::shared_ptr<PacedStreamRecord> record)
      : output_(output), record_(record), ring_(size_t(record->segmentBytes) * record->segments, 0) {}

  bool Play() override {
    ++record_->plays;
    // A stream counts its bytes from the latest Play, so the segments already reported and the
    // frozen position go back to 0 with the start time.
    since_ = output_.GetClock().NowMilliseconds();
    reported_ = 0;
    frozen_ = 0;
    playing_ = true;
    return true;
  }
  void Stop() override {
    ++record_->stops;
    // The position is taken while the stream still counts as playing, since afterwards Played
    // returns only the frozen value.
    frozen_ = Played();
    playing_ = false;
  }
  bool Write(uint32_t offset, const void* data, uint32_t bytes) override {
    if (ring_.empty()) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // Writes wrap around the ring: 4 bytes at offset 6 of an 8-byte ring land at 6, 7, 0 and 1.
    // The record gets them in the order written, without regard to the offset.
    for (uint32_t i = 0; i < bytes; ++i) ring_[(size_t(offset) + i) % ring_.size()] = p[i];
    record_->written.insert(record_->written.end(), p, p + bytes);
    return true;
  }
  uint32_t PlayCursor() override { return ring_.empty() ? 0 : uint32_t(Played() % ring_.size()); }
  uint32_t WaitSegments(uint32_t milliseconds) override {
    // Unthreaded, a paced ring never blocks: it reports the segment ends
    // passed since the last call. Threaded, it waits for one or a wake.
    for (uint32_t waited = 0;; ++waited) {
      // The exchange uses up the wake. Segments passed by then are not marked as reported, so a
      // later call still returns them.
      if (woken_.exchange(false)) return 0;
      const uint32_t n = Passed();
      if (n > 0 || !output_.FeedsOnThread() || waited >= milliseconds) return n;
      (void)Tessaril::Thread::Sleep(1);
    }
  }
  void Wake() override { woken_ = true; }
  void SetVolume(int32_t centibels) override { record_->volumes.push_back(centibels); }

 private:
  uint32_t Passed() {
    if (!playing_ || output_.Stalled() || record_->segmentBytes == 0) return 0;
    // Both counts run from Play, and their difference is what is new: with segments of 1000 bytes,
    // 2500 played and 1 reported, the result is 1.
    const uint64_t passed = Played() / record_->segmentBytes;
    const uint32_t n = uint32_t(passed - reported_);
    reported_ = passed;
    return n;
  }
  uint64_t Played() {
    if (!playing_) return frozen_;
    if (output_.Stalled()) {
      // The first caller to see the stall stores the position, and the exchange fails for later
      // ones, so both threads read the same frozen value. A value of -1 means that none is stored
      // yet.
      int64_t expected = -1;
      (void)stalledAt_.compare_exchange_strong(expected, int64_t(Compute()));
      return uint64_t(stalledAt_.load());
    }
    return Compute();
  }
  uint64_t Compute() {
    return BytesIn(output_.GetClock().NowMilliseconds() - since_, record_->format.averageBytesPerSecond,
                   record_->format.blockAlign);
  }

  PacedOutput& output_;
  std::shared_ptr<PacedStreamRecord> record_;
  std::vector<uint8_t> ring_;
  // The feeding thread and the owner's thread both ask for positions.
  std::atomic<bool> playing_{false};
  std::atomic<bool> woken_{false};
  std::atomic<uint64_t> since_{0};
  uint64_t reported_ = 0;  // the feeding side only
  std::atomic<uint64_t> frozen_{0};
  std::atomic<int64_t> stalledAt_{-1};
};

}  // namespace

std::unique_ptr<SoundBuffer> PacedOutput::CreateBuffer(const PcmFormat& format, const uint8_t*, uint32_t bytes,
                                                       bool global) {
  if (!available_) return nullptr;
  // Each failed creation uses up one count, shared by buffers and streams. An unavailable output
  // returns earlier and uses up none.
  if (failCreates > 0) {
    --failCreates;
    return nullptr;
  }
  auto record = std::make_shared<PacedBufferRecord>();
  record->format = format;
  record->bytes = bytes;
  record->global = global;
  // The record is shared with the buffer, so a test can still read it after the buffer is gone.
  buffers.push_back(record);
  return std::unique_ptr<SoundBuffer>(new PacedBuffer(*this, record));
}

std::unique_ptr<StreamBuffer> PacedOutput::CreateStream(const PcmFormat& format, uint32_t segmentBytes,
                                                        uint32_t segments) {
  if (!available_) return nullptr;
  if (failCreates > 0) {
    --failCreates;
    return nullptr;
  }
  auto record = std::make_shared<PacedStreamRecord>();
  record->format = format;
  record->segmentBytes = segmentBytes;
  record->segments = segments;
  streams.push_back(record);
  return std::unique_ptr<StreamBuffer>(new PacedStream(*this, record));
}

}  // namespace Sound
}  // namespace Tessaril
