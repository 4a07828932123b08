// The Sound Manager body of the sound output. A channel's call-backs come on
// the mixer's thread under the channel layer's lock; disposing of a channel
// takes that lock, so once an object's channel is gone no call-back can reach
// the object.
#include "Sound/MacOSSoundOutput.h"

#include "Compat/SoundManager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <vector>

namespace Tessaril {
namespace Sound {
namespace {

class VolumeTarget {
 public:
  virtual ~VolumeTarget() = default;
  /// Sends the object's level scaled by the master level (0 to 100).
  virtual void SendVolume(int32_t master) = 0;
  virtual void OnCallBack(int16_t param1) = 0;
};

// The master level (the primary volume) and the objects it applies to.
struct Primary {
  std::mutex lock;
  int32_t centibels = 0;
  int32_t level = 100;
  std::set<VolumeTarget*> targets;
};

void ChannelCallBack(SndChannelPtr channel, SndCommand* command) {
  VolumeTarget* owner = reinterpret_cast<VolumeTarget*>(channel->userInfo);
  if (owner != nullptr) owner->OnCallBack(command->param1);
}

SndChannelPtr AcquireChannel(VolumeTarget* owner) {
  SndChannelPtr channel = nullptr;
  if (SndNewChannel(&channel, sampledSynth, 0, ChannelCallBack) != noErr) return nullptr;
  channel->userInfo = reinterpret_cast<intptr_t>(owner);
  return channel;
}

// bufferCmd, then (when it was queued) callBackCmd carrying `tag`.
bool QueueBuffer(SndChannelPtr channel, const CmpSoundHeader* header, int16_t tag) {
  SndCommand command{bufferCmd, 0, reinterpret_cast<intptr_t>(header)};
  if (SndDoCommand(channel, &command, true) != noErr) return false;
  command = SndCommand{callBackCmd, tag, 0};
  return SndDoCommand(channel, &command, true) == noErr;
}

void FlushChannel(SndChannelPtr channel) {
  SndCommand command{quietCmd, 0, 0};
  if (SndDoImmediate(channel, &command) != noErr) return;
  command = SndCommand{flushCmd, 0, 0};
  (void)SndDoImmediate(channel, &command);
}

void SetChannelVolume(SndChannelPtr channel, int32_t left, int32_t right) {
  SndCommand command{volumeCmd, 0, intptr_t(VolumeCommandParameter(left, right))};
  (void)SndDoImmediate(channel, &command);
}

// Only PCM the channels can play: 8-bit unsigned or 16-bit little-endian, mono
// or stereo, at a rate the 16.16 header field holds.
bool PlayableFormat(const PcmFormat& format) {
  return format.formatTag == 1 && (format.channels == 1 || format.channels == 2) &&
         (format.bitsPerSample == 8 || format.bitsPerSample == 16) && format.samplesPerSecond > 0 &&
         format.samplesPerSecond <= 65535;
}

CmpSoundHeader MakeHeader(const PcmFormat& format, const uint8_t* samples, uint32_t bytes) {
  CmpSoundHeader header;
  std::memset(&header, 0, sizeof(header));
  header.samplePtr = samples;
  header.numChannels = format.channels;
  // Rates above 32767 pass as their 16-bit pattern, read back unsigned.
  header.sampleRate = FixRatio(int16_t(uint16_t(format.samplesPerSecond)), 1);
  header.baseFrequency = 60;
  header.numFrames = bytes / format.channels / (format.bitsPerSample / 8);
  if (format.bitsPerSample == 16) {
    header.encode = cmpSH;
    header.format = k16BitLittleEndianFormat;
    header.sampleSize = 16;
  } else {
    header.encode = extSH;
    header.sampleSize = 8;
  }
  return header;
}

class ChannelObject : public VolumeTarget {
 public:
  explicit ChannelObject(Primary& primary) : primary_(primary) {
    channel_ = AcquireChannel(this);
    std::lock_guard<std::mutex> hold(primary_.lock);
    primary_.targets.insert(this);
  }
  ~ChannelObject() override { ReleaseChannel(); }
  bool HasChannel() const { return channel_ != nullptr; }
  void SetLevelFromCentibels(int32_t centibels) {
    level_ = LevelFromCentibels(centibels);
    ApplyVolume();
  }
  void ApplyVolume() {
    std::lock_guard<std::mutex> hold(primary_.lock);
    SendVolume(primary_.level);
  }
  void SendVolume(int32_t master) override {
    if (channel_ == nullptr) return;
    const int32_t volume = ChannelVolumeOfLevel(level_ * master / 100);
    SetChannelVolume(channel_, volume, volume);
  }

 protected:
  // The derived destructors call this first: a call-back on the mixer's
  // thread must not reach an object half destroyed.
  void ReleaseChannel() {
    {
      std::lock_guard<std::mutex> hold(primary_.lock);
      primary_.targets.erase(this);
    }
    if (channel_ != nullptr) (void)SndDisposeChannel(channel_, true);
    channel_ = nullptr;
  }

  Primary& primary_;
  SndChannelPtr channel_ = nullptr;
  int32_t level_ = 100;
};

class MacOSBuffer final : public ChannelObject {
 public:
  MacOSBuffer(Primary& primary, const PcmFormat& format, std::shared_ptr<const std::vector<uint8_t>> samples)
      : ChannelObject(primary), format_(format), samples_(std::move(samples)) {
    header_ = MakeHeader(format_, samples_->data(), uint32_t(samples_->size()));
  }
  ~MacOSBuffer() override { ReleaseChannel(); }

  // A play goes on from where the buffer is, as the output promises: one
  // that sounds keeps sounding (a fade's play changes only whether it
  // loops), one heard to its end stays there until a rewind, and any other
  // starts at the beginning (a stopped channel keeps no position).
  bool Play(bool loop) {
    if (channel_ == nullptr) return false;
    loop_ = loop;  // before the look: a call-back after it sees the new flag
    if (IsPlaying()) return true;
    if (atEnd_ && !loop) return true;
    FlushChannel(channel_);
    atEnd_ = false;
    return QueueBuffer(channel_, &header_, 0);
  }
  void Stop() {
    loop_ = false;
    if (channel_ != nullptr) FlushChannel(channel_);
  }
  void Rewind() { atEnd_ = false; }
  bool IsPlaying() {
    SCStatus status;
    return channel_ != nullptr && SndChannelStatus(channel_, int16_t(sizeof(status)), &status) == noErr &&
           status.scChannelBusy;
  }
  // The call-back after each round: a looping sound repeats without a gap.
  void OnCallBack(int16_t) override {
    if (loop_)
      (void)QueueBuffer(channel_, &header_, 0);
    else
      atEnd_ = true;
  }
  std::unique_ptr<MacOSBuffer> Duplicate() {
    std::unique_ptr<MacOSBuffer> copy(new MacOSBuffer(primary_, format_, samples_));
    if (!copy->HasChannel()) return nullptr;
    return copy;
  }

 private:
  PcmFormat format_;
  std::shared_ptr<const std::vector<uint8_t>> samples_;
  CmpSoundHeader header_;
  std::atomic<bool> loop_{false};
  std::atomic<bool> atEnd_{false};
};

class BufferFace final : public SoundBuffer {
 public:
  explicit BufferFace(std::unique_ptr<MacOSBuffer> body) : body_(std::move(body)) {}
  bool Play(bool loop) override { return body_->Play(loop); }
  void Stop() override { body_->Stop(); }
  bool IsPlaying() override { return body_->IsPlaying(); }
  void Rewind() override { body_->Rewind(); }
  void SetVolume(int32_t centibels) override { body_->SetLevelFromCentibels(centibels); }
  std::unique_ptr<SoundBuffer> Duplicate() override {
    std::unique_ptr<MacOSBuffer> copy = body_->Duplicate();
    if (!copy) return nullptr;
    return std::unique_ptr<SoundBuffer>(new BufferFace(std::move(copy)));
  }

 private:
  std::unique_ptr<MacOSBuffer> body_;
};

// A ring: every segment is queued with a call-back after it; the call-back of
// a finished segment queues it again behind the others, so the ring plays
// round while the feeder rewrites the segments already heard.
class MacOSStream final : public ChannelObject {
 public:
  MacOSStream(Primary& primary, const PcmFormat& format, uint32_t segmentBytes, uint32_t segments)
      : ChannelObject(primary), segmentBytes_(segmentBytes), ring_(size_t(segmentBytes) * segments, 0) {
    for (uint32_t i = 0; i < segments; ++i)
      headers_.push_back(MakeHeader(format, ring_.data() + size_t(i) * segmentBytes, segmentBytes));
  }
  ~MacOSStream() override { ReleaseChannel(); }

  bool Play() {
    if (channel_ == nullptr) return false;
    FlushChannel(channel_);
    {
      std::lock_guard<std::mutex> hold(lock_);
      current_ = 0;
      passed_ = 0;
    }
    playing_ = true;
    for (uint32_t i = 0; i < headers_.size(); ++i) {
      if (!QueueBuffer(channel_, &headers_[i], int16_t(i))) {
        Stop();
        return false;
      }
    }
    return true;
  }
  void Stop() {
    playing_ = false;
    if (channel_ != nullptr) FlushChannel(channel_);
  }
  bool Write(uint32_t offset, const void* data, uint32_t bytes) {
    if (ring_.empty() || bytes > ring_.size()) return false;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    offset %= uint32_t(ring_.size());
    const uint32_t first = std::min<uint32_t>(bytes, uint32_t(ring_.size()) - offset);
    std::memcpy(ring_.data() + offset, p, first);
    std::memcpy(ring_.data(), p + first, bytes - first);
    return true;
  }
  uint32_t PlayCursor() {
    Poll();
    std::lock_guard<std::mutex> hold(lock_);
    return current_ * segmentBytes_;
  }
  uint32_t WaitSegments(uint32_t milliseconds) {
    Poll();
    std::unique_lock<std::mutex> hold(lock_);
    if (passed_ == 0 && !woken_ && milliseconds > 0)
      wake_.wait_for(hold, std::chrono::milliseconds(milliseconds), [this] { return passed_ > 0 || woken_; });
    const uint32_t passed = woken_ ? 0 : passed_;
    passed_ = 0;
    woken_ = false;
    return passed;
  }
  void Wake() {
    std::lock_guard<std::mutex> hold(lock_);
    woken_ = true;
    wake_.notify_all();
  }
  void OnCallBack(int16_t segment) override {
    if (!playing_) return;
    (void)QueueBuffer(channel_, &headers_[size_t(segment)], segment);
    std::lock_guard<std::mutex> hold(lock_);
    current_ = (uint32_t(segment) + 1) % uint32_t(headers_.size());
    ++passed_;
    wake_.notify_all();
  }

 private:
  // Asks the channel how it does: a mix that runs only when called (the
  // paced output) catches up here. Never under lock_, which the call-backs take.
  void Poll() {
    SCStatus status;
    if (channel_ != nullptr) (void)SndChannelStatus(channel_, int16_t(sizeof(status)), &status);
  }

  uint32_t segmentBytes_;
  std::vector<uint8_t> ring_;
  std::vector<CmpSoundHeader> headers_;
  std::atomic<bool> playing_{false};
  std::mutex lock_;
  std::condition_variable wake_;
  uint32_t current_ = 0;
  uint32_t passed_ = 0;
  bool woken_ = false;
};

class StreamFace final : public StreamBuffer {
 public:
  explicit StreamFace(std::unique_ptr<MacOSStream> body) : body_(std::move(body)) {}
  bool Play() override { return body_->Play(); }
  void Stop() override { body_->Stop(); }
  bool Write(uint32_t offset, const void* data, uint32_t bytes) override { return body_->Write(offset, data, bytes); }
  uint32_t PlayCursor() override { return body_->PlayCursor(); }
  uint32_t WaitSegments(uint32_t milliseconds) override { return body_->WaitSegments(milliseconds); }
  void Wake() override { body_->Wake(); }
  void SetVolume(int32_t centibels) override { body_->SetLevelFromCentibels(centibels); }

 private:
  std::unique_ptr<MacOSStream> body_;
};

class MacOSOutput final : public SoundOutput {
 public:
  explicit MacOSOutput(bool feedsOnThread) : feedsOnThread_(feedsOnThread) {}

  bool IsAvailable() override { return true; }
  std::unique_ptr<SoundBuffer> CreateBuffer(const PcmFormat& format, const uint8_t* samples, uint32_t bytes,
                                            bool) override {
    if (!PlayableFormat(format) || samples == nullptr || bytes == 0) return nullptr;
    if (bytes / format.channels / (format.bitsPerSample / 8) == 0) return nullptr;
    auto copy = std::make_shared<const std::vector<uint8_t>>(samples, samples + bytes);
    std::unique_ptr<MacOSBuffer> body(new MacOSBuffer(primary_, format, std::move(copy)));
    if (!body->HasChannel()) return nullptr;
    return std::unique_ptr<SoundBuffer>(new BufferFace(std::move(body)));
  }
  std::unique_ptr<StreamBuffer> CreateStream(const PcmFormat& format, uint32_t segmentBytes,
                                             uint32_t segments) override {
    if (!PlayableFormat(format) || segments == 0 || segments > 64) return nullptr;
    if (segmentBytes / format.channels / (format.bitsPerSample / 8) == 0) return nullptr;
    std::unique_ptr<MacOSStream> body(new MacOSStream(primary_, format, segmentBytes, segments));
    if (!body->HasChannel()) return nullptr;
    return std::unique_ptr<StreamBuffer>(new StreamFace(std::move(body)));
  }
  bool FeedsOnThread() override { return feedsOnThread_; }
  int32_t GetPrimaryVolume() override {
    std::lock_guard<std::mutex> hold(primary_.lock);
    return primary_.centibels;
  }
  void SetPrimaryVolume(int32_t centibels) override {
    // Under the lock: a target leaves the set before its channel goes.
    std::lock_guard<std::mutex> hold(primary_.lock);
    primary_.centibels = centibels;
    primary_.level = LevelFromCentibels(centibels);
    for (VolumeTarget* target : primary_.targets) target->SendVolume(primary_.level);
  }

 private:
  bool feedsOnThread_;
  Primary primary_;
};

}  // namespace

int32_t LevelFromCentibels(int32_t centibels) {
  if (centibels >= 0) return 100;
  int32_t level = 0;
  for (int32_t l = 1; l <= 100; ++l)
    if (LevelToCentibels(l) <= centibels) level = l;
  return level;
}

int32_t ChannelVolumeOfLevel(int32_t level) {
  level = level < 0 ? 0 : (level > 100 ? 100 : level);
  return level * 256 / 100;
}

uint32_t VolumeCommandParameter(int32_t left, int32_t right) {
  return (uint32_t(right & 0xFFFF) << 16) | uint32_t(left & 0xFFFF);
}

std::unique_ptr<SoundOutput> CreateMacOSSoundOutput(bool feedsOnThread) {
  return std::unique_ptr<SoundOutput>(new MacOSOutput(feedsOnThread));
}

std::unique_ptr<SoundOutput> OpenMacOSDeviceOutput(const char* channelRecord) {
#if defined(__APPLE__)
  (void)channelRecord;
#else
  if (channelRecord != nullptr && channelRecord[0]) (void)TessarilSoundCompat::RecordChannels(channelRecord);
  if (!TessarilSoundCompat::UseAlsaOutput(nullptr)) return nullptr;
#endif
  return CreateMacOSSoundOutput(true);
}

void CloseMacOSDeviceOutput() {
#if !defined(__APPLE__)
  TessarilSoundCompat::CloseOutput();
#endif
}

}  // namespace Sound
}  // namespace Tessaril
