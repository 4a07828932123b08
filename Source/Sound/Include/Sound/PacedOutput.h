// A device without sound for tests: buffers play at their format's byte rate
// on a fake clock, and everything asked of them is recorded (plays, stops,
// volumes, the bytes written into rings). The device can be stalled: its
// cursors stop where they are, its buffers report that they still play, and
// its rings send no more notifications. A threaded paced output has its rings
// fed by their own thread, which waits (in real time, a millisecond at a
// time) for the fake clock to pass a segment end.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "Sound/SoundOutput.h"

namespace Tessaril {
namespace Sound {

/// A clock that moves only when told; a sleep on it moves it.
class FakeClock final : public Clock {
 public:
  uint64_t NowMilliseconds() override { return now_.load(); }
  void Sleep(uint32_t milliseconds) override { now_ += milliseconds; }
  void Advance(uint64_t milliseconds) { now_ += milliseconds; }

 private:
  std::atomic<uint64_t> now_{1000};
};

/// What one static buffer was asked.
struct PacedBufferRecord {
  PcmFormat format;
  uint32_t bytes = 0;
  bool global = false;
  bool duplicate = false;
  int plays = 0;
  int stops = 0;
  bool loop = false;
  std::vector<int32_t> volumes;  // every volume set, in order
};

/// What one ring was asked.
struct PacedStreamRecord {
  PcmFormat format;
  uint32_t segmentBytes = 0;
  uint32_t segments = 0;
  int plays = 0;
  int stops = 0;
  std::vector<int32_t> volumes;
  std::vector<uint8_t> written;  // every segment written, in order
};

class PacedOutput final : public SoundOutput {
 public:
  explicit PacedOutput(Clock& clock, bool available = true, bool threaded = false)
      : clock_(clock), available_(available), threaded_(threaded) {}

  bool IsAvailable() override { return available_; }
  std::unique_ptr<SoundBuffer> CreateBuffer(const PcmFormat& format, const uint8_t* samples, uint32_t bytes,
                                            bool global) override;
  std::unique_ptr<StreamBuffer> CreateStream(const PcmFormat& format, uint32_t segmentBytes,
                                             uint32_t segments) override;
  bool FeedsOnThread() override { return threaded_; }
  int32_t GetPrimaryVolume() override { return primaryVolume_; }
  void SetPrimaryVolume(int32_t centibels) override { primaryVolume_ = centibels; }

  /// From now on the cursors stand still and nothing ends or notifies.
  void Stall() { stalled_ = true; }
  bool Stalled() const { return stalled_; }
  Clock& GetClock() { return clock_; }

  std::vector<std::shared_ptr<PacedBufferRecord>> buffers;  // in creation order
  std::vector<std::shared_ptr<PacedStreamRecord>> streams;
  int failCreates = 0;  // the next this many creates fail

 private:
  Clock& clock_;
  bool available_;
  bool threaded_;
  std::atomic<bool> stalled_{false};
  int32_t primaryVolume_ = 0;
};

}  // namespace Sound
}  // namespace Tessaril
