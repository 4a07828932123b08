// One Ogg file played from disk: its Vorbis stream as sound through an
// OggAudioStream (a streamed ring of the sound output), its Theora stream as
// frames decoded into 32-bit pixels (R << 24 | G << 16 | B << 8 | 255), kept
// in step with the sound handed to the ring when there is sound and with the
// clock when there is none.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <ogg/ogg.h>
#include <theora/theoradec.h>
#include <vorbis/codec.h>

#include "Sound/SoundOutput.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"

namespace Tessaril {
namespace Sound {

class OggStream;

/// Converts the width × height picture at (x0, y0) of a 4:2:0 frame into
/// pixels (rows top down, BT.601 integer arithmetic); both chroma planes use
/// the first chroma plane's stride.
void ConvertFrame(const th_ycbcr_buffer planes, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                  uint32_t* pixels);

/// The ring that an OggStream's sound is fed into.
class OggAudioStream {
 public:
  enum State : int32_t { kStopped = 0, kLastWritten = 1, kFinished = 2, kPlaying = 3 };

  OggAudioStream(uint32_t segments, OggStream* owner);
  ~OggAudioStream();
  OggAudioStream(const OggAudioStream&) = delete;
  OggAudioStream& operator=(const OggAudioStream&) = delete;

  void Start();
  void Stop();
  void SetVolume(int32_t level);
  State GetState() const { return State(state_.load()); }
  uint64_t TotalBytes() const { return totalBytes_.load(); }
  /// The feeding done without a thread (outputs that do not feed on a thread).
  void Service();

 private:
  static int32_t FeedingThread(void* argument);
  /// Feeds the segments whose ends the cursor passed and ends the play once
  /// the last data was heard; false once nothing more is to be done.
  bool Feed(uint32_t notifications);

  OggStream* owner_;
  std::unique_ptr<StreamBuffer> buffer_;
  uint32_t writePosition_ = 0;
  uint32_t segmentSize_ = 0;
  uint32_t ringSize_ = 0;
  uint32_t bytesPerSecond_ = 0;
  uint32_t endPosition_ = 0;        // where the last data ends in the ring
  uint32_t cursorAtLast_ = 0;       // the cursor at the last notification
  uint64_t endDeadline_ = 0;        // clock time by which the last data has played, stalled device or not
  bool wrapped_ = false;            // the cursor wrapped since the last notification
  bool threaded_ = false;
  Thread::ThreadRecord* thread_ = nullptr;
  std::atomic<uint64_t> totalBytes_{0};
  std::atomic<int32_t> state_{kStopped};
};

class OggStream {
 public:
  /// Opens and loads the file; never null. A file that does not load gives a
  /// stream with neither audio nor video, finished at once. Audio needs an
  /// available output; `muted` (may be null) is read when volumes are applied.
  static std::unique_ptr<OggStream> Open(const char* path, SoundOutput* output, Clock* clock,
                                         const std::atomic<bool>* muted);
  ~OggStream();
  OggStream(const OggStream&) = delete;
  OggStream& operator=(const OggStream&) = delete;

  /// Drives playback; for a movie without sound, whether a frame was decoded.
  bool Update();
  bool IsFinished();
  void Restart();
  void Stop();
  void SetVolume(int32_t level);
  void Mute();
  void ApplyVolume();

  bool IsOpen() const { return open_; }
  bool HasAudio() const { return hasAudio_; }
  bool HasVideo() const { return hasVideo_; }
  uint32_t Width() const { return width_; }
  uint32_t Height() const { return height_; }
  const uint32_t* Pixels() const { return pixels_.empty() ? nullptr : pixels_.data(); }
  uint32_t FramePeriod() const { return framePeriod_; }
  /// Seconds of the last decoded frame (-1 before the first).
  double VideoTime();
  /// Seconds of sound handed to the ring.
  double AudioTime() const;
  std::atomic<bool> loop{false};

 private:
  friend class OggAudioStream;
  struct StreamRecord {
    int serial = 0;
    ogg_stream_state state{};
    int kind = 0;  // 0 undetermined, 1 Theora, 2 Vorbis
    bool used = false;
  };

  OggStream(SoundOutput* output, Clock* clock, const std::atomic<bool>* muted);
  bool Load(const char* path);
  void Close(bool closeFile);
  void Reset();
  bool ReadPage(ogg_page* page);
  bool NextPacket(StreamRecord* record, ogg_packet* packet);
  bool ReadVideoFrame();
  bool AdvanceFrame();
  /// Decodes into the queue until it holds `wanted` bytes (padding with
  /// silence at the end of the data); the bytes held before the padding.
  uint32_t DecodeAudio(uint32_t wanted);
  /// One segment's audio for the ring, with the video brought level with
  /// the `handedBytes` bytes the ring has had.
  bool FillAudio(uint32_t segmentBytes, uint64_t handedBytes);
  int32_t OutputLevel() const;
  bool Muted() const { return muted_ != nullptr && muted_->load(); }

  SoundOutput* output_;
  Clock* clock_;
  const std::atomic<bool>* muted_;
  ogg_int64_t granule_ = -1;
  std::unique_ptr<OggAudioStream> audio_;
  StreamRecord* vorbis_ = nullptr;
  StreamRecord* theora_ = nullptr;
  vorbis_info vorbisInfo_{};
  vorbis_comment vorbisComment_{};
  vorbis_dsp_state vorbisDsp_{};
  vorbis_block vorbisBlock_{};
  bool vorbisReady_ = false;      // dsp and block initialised
  std::vector<int16_t> queue_;    // decoded, not yet handed to the ring
  uint32_t availableBytes_ = 0;
  ogg_sync_state sync_{};
  th_info theoraInfo_{};
  th_comment theoraComment_{};
  th_setup_info* theoraSetup_ = nullptr;
  th_dec_ctx* theoraDecoder_ = nullptr;
  File::FileHandle* file_ = nullptr;
  bool open_ = false;
  bool hasAudio_ = false;
  bool hasVideo_ = false;
  bool ended_ = false;
  std::vector<uint32_t> pixels_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  uint64_t nextFrameTime_ = 0;
  uint32_t framesPerSecond_ = 0;
  uint32_t framePeriod_ = 0;
  Lock::Mutex lock_;
  std::map<int, std::unique_ptr<StreamRecord>> streams_;
  std::atomic<int32_t> requestedVolume_{100};
  std::atomic<int32_t> appliedVolume_{100};
  std::atomic<bool> volumeDirty_{true};
  uint64_t lastSyncTime_ = 0;
  std::atomic<int32_t> playbackState_{0};  // 0 not started, 1 stop requested, 2 playing
};

}  // namespace Sound
}  // namespace Tessaril
