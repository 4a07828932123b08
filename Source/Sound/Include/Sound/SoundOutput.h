// The sound core's view of a platform: a clock, and an output that makes
// static buffers (one per WAV file) and streamed rings (one per playing Ogg
// stream). The core (SoundSystem, OggStream) is platform-neutral; the
// DirectSound body, the macOS body and the paced null output of the tests
// implement these classes. Volumes are hundredths of a decibel (0 loudest,
// -10000 silent), as the attenuation table gives them.
#pragma once

#include <cstdint>
#include <memory>

namespace Tessaril {
namespace Sound {

/// The PCM format of a buffer: the fields of a WAVEFORMATEX without the
/// extra-format size (always 0).
struct PcmFormat {
  uint16_t formatTag = 1;               // 1 = PCM
  uint16_t channels = 0;
  uint32_t samplesPerSecond = 0;
  uint32_t averageBytesPerSecond = 0;
  uint16_t blockAlign = 0;
  uint16_t bitsPerSample = 0;
};

/// Milliseconds and sleeps. The system clock reads the tick count; a fake one
/// lets tests advance time by hand (a sleep on it advances the clock).
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t NowMilliseconds() = 0;
  virtual void Sleep(uint32_t milliseconds) = 0;
};

/// The clock of the tick count and Lock::Sleep.
Clock& SystemClock();

/// One static buffer holding a whole sound.
class SoundBuffer {
 public:
  virtual ~SoundBuffer() = default;
  /// Plays from the current position, once or looping; false when it fails.
  virtual bool Play(bool loop) = 0;
  /// Stops, keeping the position.
  virtual void Stop() = 0;
  virtual bool IsPlaying() = 0;
  virtual void Rewind() = 0;
  virtual void SetVolume(int32_t centibels) = 0;
  /// The play cursor, a byte offset in the samples (0 where the body cannot tell).
  virtual uint32_t PlayCursor() { return 0; }
  /// A second buffer on the same samples (overlapping plays); null on failure.
  virtual std::unique_ptr<SoundBuffer> Duplicate() = 0;
};

/// A ring of `segments` segments played looping and refilled segment by
/// segment as the play cursor passes them.
class StreamBuffer {
 public:
  virtual ~StreamBuffer() = default;
  /// Rewinds to 0 and plays looping; false when it fails.
  virtual bool Play() = 0;
  virtual void Stop() = 0;
  /// Copies `bytes` bytes into the ring at `offset` (wrapping at its end).
  [[nodiscard]] virtual bool Write(uint32_t offset, const void* data, uint32_t bytes) = 0;
  /// The play cursor, a byte offset in the ring.
  virtual uint32_t PlayCursor() = 0;
  /// Waits at most `milliseconds` for the cursor to pass a segment end, or for
  /// Wake; the number of segment ends passed (0 on time-out or wake). A body
  /// that cannot tell how many passed reports 1 per notification.
  virtual uint32_t WaitSegments(uint32_t milliseconds) = 0;
  /// Ends a wait in WaitSegments at once.
  virtual void Wake() = 0;
  virtual void SetVolume(int32_t centibels) = 0;
};

/// A sound device, or none (IsAvailable false: every create fails).
class SoundOutput {
 public:
  virtual ~SoundOutput() = default;
  virtual bool IsAvailable() = 0;
  /// A buffer holding a copy of the samples; `global` keeps it audible while
  /// another application has the focus. Null on failure.
  virtual std::unique_ptr<SoundBuffer> CreateBuffer(const PcmFormat& format, const uint8_t* samples,
                                                    uint32_t bytes, bool global) = 0;
  /// A ring of segments × segmentBytes bytes. Null on failure.
  virtual std::unique_ptr<StreamBuffer> CreateStream(const PcmFormat& format, uint32_t segmentBytes,
                                                     uint32_t segments) = 0;
  /// Whether the ring's feeding runs on a thread of its own (a real device) or
  /// is done by the stream's Update (the paced null output, single-threaded).
  virtual bool FeedsOnThread() = 0;
  virtual int32_t GetPrimaryVolume() = 0;
  virtual void SetPrimaryVolume(int32_t centibels) = 0;
};

/// An output without a device: nothing is available and nothing fails.
SoundOutput& SilentOutput();
/// One of its own, for an owner that keeps its output.
std::unique_ptr<SoundOutput> CreateSilentOutput();

/// The attenuation of a level 0 to 100 (levels outside are clamped).
int32_t LevelToCentibels(int32_t level);

}  // namespace Sound
}  // namespace Tessaril
