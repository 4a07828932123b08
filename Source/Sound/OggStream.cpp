// OggStream and OggAudioStream: the header scan, the two decoders, the
// frame conversion, and the feeding of the ring. Every read of the file and
// every use of the sync, stream and decoder states is under the stream's lock,
// since the ring's feeding thread decodes sound (and the frames that keep the
// video level with it) while the owner's thread drives the stream.
#include "Sound/OggStream.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Tessaril/File.h"

namespace Tessaril {
namespace Sound {
namespace {

// Bytes asked of the file at a time, 262144; a read may return fewer, and ReadPage passes on the
// real count.
constexpr long kReadSize = 0x40000;
// The largest frame side accepted from a header; bounds the pixel buffer.
constexpr uint32_t kMaxFrameSide = 4096;
// A wait for a ring notification never lasts longer than this, so that a
// stalled device cannot keep the feeding thread (and its joiner) waiting.
constexpr uint32_t kNotificationWaitLimit = 250;
// Extra time after a full ring for the last data to be heard before the end
// is assumed (a device whose cursor stopped).
constexpr uint32_t kEndMargin = 500;

File::FileHandle* OpenForReading(const char* path) {
  File::FileHandle* file = nullptr;
  if (!File::Open(path, File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &file)) return nullptr;
  return file;
}

inline uint8_t Clamp255(int32_t v) { return uint8_t(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Scales by 32767 and rounds to the nearest step: 0.5 gives 16384 and -1.0 gives -32767. The range
// is checked before the cast because converting an out-of-range float to an integer is undefined.
// The negated comparison is what catches NaN, for which every ordered comparison is false.
inline int16_t ToSample(float sample) {
  const float v = std::floor(sample * 32767.0f + 0.5f);
  if (!(v > -32768.0f)) return -32768;  // NaN too
  if (v > 32767.0f) return 32767;
  return int16_t(v);
}

}  // namespace

// Converts video-range YCbCr to RGB in fixed point with 8 fraction bits; adding 128 rounds before
// the shift. Luma 16 with neutral chroma gives 0, and luma 235 gives (298 * 219 + 128) >> 8 = 255.
// Each pixel has red in its top byte and an opaque alpha in its lowest.
void ConvertFrame(const th_ycbcr_buffer planes, uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                  uint32_t* pixels) {
  const th_img_plane& luma = planes[0];
  const int chromaStride = planes[1].stride;
  for (uint32_t y = 0; y < height; ++y) {
    const unsigned char* yRow = luma.data + ptrdiff_t(y0 + y) * luma.stride + x0;
    // Chroma has half the resolution both ways, and the halving is done on the coded frame's
    // coordinates. With y0 = 1, picture rows 0, 1 and 2 use chroma rows 0, 1 and 1. This holds
    // only for 4:2:0, the one layout Load accepts.
    const ptrdiff_t chromaRow = ptrdiff_t((y0 + y) / 2) * chromaStride;
    uint32_t* out = pixels + size_t(y) * width;
    for (uint32_t x = 0; x < width; ++x) {
      const int32_t c = 298 * (int32_t(yRow[x]) - 16);
      const ptrdiff_t chroma = chromaRow + (x0 + x) / 2;
      const int32_t cb = int32_t(planes[1].data[chroma]) - 128;
      const int32_t cr = int32_t(planes[2].data[chroma]) - 128;
      const uint8_t r = Clamp255((c + 409 * cr + 128) >> 8);
      const uint8_t g = Clamp255((c - 100 * cb - 208 * cr + 128) >> 8);
      const uint8_t b = Clamp255((c + 516 * cb + 128) >> 8);
      out[x] = uint32_t(r) << 24 | uint32_t(g) << 16 | uint32_t(b) << 8 | 255u;
    }
  }
}

// ---------------------------------------------------------------------------
// OggAudioStream

OggAudioStream::OggAudioStream(uint32_t segments, OggStream* owner) : owner_(owner) {
  // An early return leaves buffer_ empty, which Start turns into the stopped state.
  SoundOutput* output = owner->output_;
  if (output == nullptr || !output->IsAvailable() || segments == 0) return;
  PcmFormat format;
  format.channels = uint16_t(owner->vorbisInfo_.channels);
  format.samplesPerSecond = uint32_t(owner->vorbisInfo_.rate);
  format.bitsPerSample = 16;
  format.blockAlign = uint16_t(format.channels * 2);
  format.averageBytesPerSecond = format.blockAlign * format.samplesPerSecond;
  bytesPerSecond_ = format.averageBytesPerSecond;
  // Rounded down to whole sample frames, so a segment never splits one. At 11025 Hz mono with 10
  // segments, 22050 / 10 = 2205 becomes 2204 bytes, and the ring is 22040.
  segmentSize_ = format.averageBytesPerSecond / segments / format.blockAlign * format.blockAlign;
  if (segmentSize_ == 0) return;
  ringSize_ = segments * segmentSize_;
  buffer_ = output->CreateStream(format, segmentSize_, segments);
  threaded_ = output->FeedsOnThread();
}

OggAudioStream::~OggAudioStream() {
  // Stopping comes first so that Feed returns false, then the wake ends a wait in progress. The
  // buffer may go only after the join, because the thread uses it until it returns.
  Stop();
  if (thread_ != nullptr) {
    if (buffer_) buffer_->Wake();
    (void)Thread::Join(thread_);
    Thread::Release(thread_);
    thread_ = nullptr;
  }
  buffer_.reset();
}

void OggAudioStream::Start() {
  // Data is written only when Feed is told of passed segments, so the first write goes to offset 0
  // after the ring has begun to play.
  writePosition_ = 0;
  if (!buffer_ || !buffer_->Play()) {
    // Nothing will play: stopped, which the owner sees as finished.
    state_ = kStopped;
    return;
  }
  // Set before the thread is created: its Feed reads the state and would end at once on a stopped
  // one.
  state_ = kPlaying;
  // Without its feeding thread the ring would never get data, so the start is undone. The null
  // handle tells the destructor there is nothing to join.
  if (threaded_ && !Thread::Create(FeedingThread, this, &thread_, "OggAudioStream", 0, 0)) {
    thread_ = nullptr;
    buffer_->Stop();
    state_ = kStopped;
  }
}

void OggAudioStream::Stop() {
  // The exchanges let just one side end the playing, the owner here or the feeding thread in Feed,
  // and a finished state is not overwritten by stopped. Two variables are needed because a failed
  // exchange overwrites the expected value.
  int32_t playing = kPlaying;
  int32_t last = kLastWritten;
  if (state_.compare_exchange_strong(playing, kStopped) || state_.compare_exchange_strong(last, kStopped)) {
    buffer_->Stop();
    buffer_->Wake();
  }
}

void OggAudioStream::SetVolume(int32_t level) {
  if (buffer_) buffer_->SetVolume(LevelToCentibels(level));
}

int32_t OggAudioStream::FeedingThread(void* argument) {
  OggAudioStream* self = static_cast<OggAudioStream*>(argument);
  for (;;) {
    // Once the last data is written, what matters is the cursor rather than new segments, so it is
    // looked at about every 2 ms.
    const uint32_t wait = self->state_.load() == kLastWritten ? 2 : kNotificationWaitLimit;
    if (!self->Feed(self->buffer_->WaitSegments(wait))) break;
  }
  return 0;
}

// For outputs that do not feed on a thread, the owner's Update does one step of the feeding here,
// without waiting.
void OggAudioStream::Service() {
  if (buffer_ && !threaded_) (void)Feed(buffer_->WaitSegments(0));
}

// Takes the stream from kPlaying through kLastWritten to kFinished, and returns false when feeding
// is over. While playing, each notification means one segment to refill. After the last data, it
// only watches the cursor until that data has been heard.
bool OggAudioStream::Feed(uint32_t notifications) {
  const int32_t state = state_.load();
  if (state == kStopped || state == kFinished) return false;
  if (state == kPlaying) {
    // The state is read again each round, since the owner may call Stop between two segments.
    for (uint32_t i = 0; i < notifications && state_.load() == kPlaying; ++i) {
      // Kept for the end test below, which needs to know where the cursor stood when the last data
      // was written.
      cursorAtLast_ = buffer_->PlayCursor();
      (void)owner_->FillAudio(segmentSize_, totalBytes_.load());
      // Only decoded bytes count here, without the padding, so less than a segment means that the
      // file has run out.
      const uint32_t n = std::min(owner_->availableBytes_, segmentSize_);
      if (n > 0) {
        // The end of the real sound, which can lie inside the padded segment. In a ring of 176400
        // bytes with segments of 17640, writing 5000 bytes at 158760 ends at 163760, while the
        // write position wraps to 0.
        endPosition_ = (writePosition_ + n) % ringSize_;
        totalBytes_ += n;
        Lock::ScopedMutex hold(&owner_->lock_);
        // The queue holds at least a segment: the decoder padded it with silence.
        if (!buffer_->Write(writePosition_, owner_->queue_.data(), segmentSize_)) {
          state_ = kStopped;
          buffer_->Stop();
          return false;
        }
        writePosition_ = (writePosition_ + segmentSize_) % ringSize_;
        // The queue holds 16-bit samples, so a segment of 17640 bytes takes 8820 entries from its
        // front.
        owner_->queue_.erase(owner_->queue_.begin(), owner_->queue_.begin() + segmentSize_ / 2);
      } else {
        // Nothing new: what was written before ends at the write position.
        endPosition_ = writePosition_;
      }
      // Sound that ends exactly on a segment boundary gets here one notification later, with n =
      // 0.
      if (n < segmentSize_) {
        int32_t playing = kPlaying;
        // Fails when Stop came in meanwhile; the stopped state then stands and the feeding ends.
        if (!state_.compare_exchange_strong(playing, kLastWritten)) return false;
        wrapped_ = false;
        // The longest wait for the end is one full ring plus the margin: a ring of one second
        // gives 1500 ms.
        endDeadline_ = owner_->clock_->NowMilliseconds() + uint64_t(ringSize_) * 1000 / bytesPerSecond_ + kEndMargin;
        break;
      }
    }
    return true;
  }
  // The last data is in the ring: wait until the cursor is past its end.
  const uint32_t cursor = buffer_->PlayCursor();
  bool heard;
  // The end lies ahead of the old cursor, so passing it or wrapping round both mean it was heard.
  // With the cursor at 35280 and the end at 50000, a cursor of 52920 or of 0 will do.
  if (endPosition_ >= cursorAtLast_) {
    heard = cursor > endPosition_ || cursor < cursorAtLast_;
  } else {
    // The end lies behind the old cursor, so the cursor must wrap before it can count. From 158760
    // with the end at 5000, a cursor of 0 sets wrapped_ and 17640 then ends the wait. The flag is
    // a member because these two looks usually fall in different calls.
    if (cursor < cursorAtLast_) wrapped_ = true;
    heard = wrapped_ && cursor > endPosition_;
  }
  if (!heard && owner_->clock_->NowMilliseconds() < endDeadline_) return true;
  int32_t last = kLastWritten;
  // Only a change from kLastWritten counts as finishing, so a Stop from the owner at the same
  // moment is kept.
  if (state_.compare_exchange_strong(last, kFinished)) buffer_->Stop();
  return false;
}

// ---------------------------------------------------------------------------
// OggStream

OggStream::OggStream(SoundOutput* output, Clock* clock, const std::atomic<bool>* muted)
    : output_(output), clock_(clock != nullptr ? clock : &SystemClock()), muted_(muted) {
  // This lock is taken again by a thread that already holds it: Reset calls Load, Load calls
  // ReadVideoFrame, and FillAudio calls DecodeAudio and VideoTime. It therefore has to be
  // re-entrant.
  Lock::InitMutex(&lock_);
}

// Returns an object even for a null path or a failed load; such a stream is closed again and not
// open.
std::unique_ptr<OggStream> OggStream::Open(const char* path, SoundOutput* output, Clock* clock,
                                           const std::atomic<bool>* muted) {
  std::unique_ptr<OggStream> stream(new OggStream(output, clock, muted));
  if (path == nullptr || !stream->Load(path)) stream->Close(true);
  return stream;
}

OggStream::~OggStream() {
  // Close ends the feeding thread and frees the decoders first. The Vorbis decoder state points to
  // vorbisInfo_, so the info structures are cleared last.
  Close(true);
  for (auto& entry : streams_) ogg_stream_clear(&entry.second->state);
  streams_.clear();
  vorbis_comment_clear(&vorbisComment_);
  vorbis_info_clear(&vorbisInfo_);
  th_comment_clear(&theoraComment_);
  th_info_clear(&theoraInfo_);
  Lock::DestroyMutex(&lock_);
}

// Takes pages out of the sync buffer and reads the file only when no whole page is ready. The page
// points into that buffer and is good only until the sync state is used again. End of file and a
// read error both give false.
bool OggStream::ReadPage(ogg_page* page) {
  while (ogg_sync_pageout(&sync_, page) != 1) {
    char* buffer = ogg_sync_buffer(&sync_, kReadSize);
    if (buffer == nullptr || file_ == nullptr) return false;
    uint32_t n = uint32_t(kReadSize);
    if (!File::Read(file_, buffer, &n) || n == 0) return false;
    ogg_sync_wrote(&sync_, long(n));
  }
  return true;
}

// Gets the next packet of one stream. Pages of the other used stream met on the way are queued in
// its own state, so reading sound ahead does not lose video, nor the reverse. Pages of unused
// streams are dropped.
bool OggStream::NextPacket(StreamRecord* record, ogg_packet* packet) {
  while (ogg_stream_packetout(&record->state, packet) != 1) {
    ogg_page page;
    if (!ReadPage(&page)) return false;
    auto it = streams_.find(ogg_page_serialno(&page));
    if (it != streams_.end() && it->second->used) (void)ogg_stream_pagein(&it->second->state, &page);
  }
  return true;
}

// Scans the headers and sets up the decoders. A null path means the file already open is read
// again from its start, which is how Reset loops without reopening it.
bool OggStream::Load(const char* path) {
  Lock::ScopedMutex hold(&lock_);
  if (path != nullptr) {
    file_ = OpenForReading(path);
  } else if (file_ != nullptr && !File::SetPosition(file_, File::kOriginStart, 0)) {
    return false;
  }
  if (file_ == nullptr) return false;
  ogg_sync_init(&sync_);
  th_comment_init(&theoraComment_);
  th_info_init(&theoraInfo_);
  vorbis_info_init(&vorbisInfo_);
  vorbis_comment_init(&vorbisComment_);

  int theoraHeaders = 0;
  int vorbisHeaders = 0;
  bool scanning = true;
  ogg_page page;
  while (scanning && ReadPage(&page)) {
    const int serial = ogg_page_serialno(&page);
    // Only a page that begins a stream makes a record; pages with a serial number not seen that
    // way are passed over below.
    if (ogg_page_bos(&page) && streams_.find(serial) == streams_.end()) {
      std::unique_ptr<StreamRecord> record(new StreamRecord);
      record->serial = serial;
      ogg_stream_init(&record->state, serial);
      streams_[serial] = std::move(record);
    }
    auto it = streams_.find(serial);
    if (it == streams_.end()) continue;
    StreamRecord* record = it->second.get();
    if (ogg_stream_pagein(&record->state, &page) != 0) continue;
    ogg_packet packet;
    // The packet is only peeked at, so that the first data packet, which ends the scan, is still
    // there for NextPacket.
    while (scanning && ogg_stream_packetpeek(&record->state, &packet) == 1) {
      bool end = false;
      // Kind 0 is a stream not yet recognised and is tried with both readers; 1 is Theora and 2 is
      // Vorbis. Once known, its packets go to its own reader only.
      if (record->kind == 0 || record->kind == 1) {
        const int result = th_decode_headerin(&theoraInfo_, &theoraComment_, &theoraSetup_, &packet);
        if (result > 0) {
          ++theoraHeaders;
          record->kind = 1;
          record->used = true;
          theora_ = record;
        } else if (result != TH_ENOTFORMAT) {
          end = true;
        }
      }
      if (record->kind == 0 || record->kind == 2) {
        const int result = vorbis_synthesis_headerin(&vorbisInfo_, &vorbisComment_, &packet);
        if (result == 0) {
          ++vorbisHeaders;
          record->kind = 2;
          record->used = true;
          vorbis_ = record;
          // Theora's reader may have taken this packet for the end of its own headers; since it is
          // a Vorbis header after all, the scan goes on.
          end = false;
        } else if (record->kind == 2) {
          // The first data packet, or a damaged header: the scan ends.
          end = true;
        }
      }
      // When the last missing header ends the scan, it is not taken out of its stream. The decoder
      // later refuses it as data, and the loops in ReadVideoFrame and DecodeAudio pass over it.
      if (end || (theoraHeaders >= 3 && vorbisHeaders >= 3)) {
        scanning = false;
      } else {
        (void)ogg_stream_packetout(&record->state, &packet);
      }
    }
  }

  // A stream counts only with its three headers: the decoders are not to be
  // set up from part of them.
  hasAudio_ = vorbis_ != nullptr && vorbisHeaders >= 3 && output_ != nullptr && output_->IsAvailable() &&
              vorbisInfo_.channels > 0 && vorbisInfo_.channels <= 8 && vorbisInfo_.rate > 0;
  hasVideo_ = theora_ != nullptr && theoraHeaders >= 3;
  if (hasVideo_) {
    // A rate from the file: a zero denominator or less than a frame a second
    // gives no frame period, and such a movie is refused.
    const uint32_t numerator = theoraInfo_.fps_numerator;
    const uint32_t denominator = theoraInfo_.fps_denominator;
    // Whole frames only: 30000 / 1001 gives 29, and so a period of 34 ms. A rate above 1000 is
    // refused because its period would come to 0.
    framesPerSecond_ = denominator == 0 ? 0 : numerator / denominator;
    if (framesPerSecond_ == 0 || framesPerSecond_ > 1000) hasVideo_ = false;
    // These bounds keep ConvertFrame inside the decoded planes. The sums are made in 64 bits so
    // that a large offset cannot wrap round and pass.
    if (theoraInfo_.pic_width == 0 || theoraInfo_.pic_height == 0 || theoraInfo_.pic_width > kMaxFrameSide ||
        theoraInfo_.pic_height > kMaxFrameSide ||
        uint64_t(theoraInfo_.pic_x) + theoraInfo_.pic_width > theoraInfo_.frame_width ||
        uint64_t(theoraInfo_.pic_y) + theoraInfo_.pic_height > theoraInfo_.frame_height ||
        theoraInfo_.pixel_fmt != TH_PF_420)
      hasVideo_ = false;
  }
  if (!hasAudio_ && !hasVideo_) return false;
  if (hasAudio_) {
    if (vorbis_synthesis_init(&vorbisDsp_, &vorbisInfo_) != 0) return false;
    if (vorbis_block_init(&vorbisDsp_, &vorbisBlock_) != 0) {
      // Cleared here because Close clears the Vorbis states only when vorbisReady_ is set.
      vorbis_dsp_clear(&vorbisDsp_);
      return false;
    }
    vorbisReady_ = true;
  }
  if (hasVideo_) {
    theoraDecoder_ = th_decode_alloc(&theoraInfo_, theoraSetup_);
    if (theoraDecoder_ == nullptr) return false;
    width_ = theoraInfo_.pic_width;
    height_ = theoraInfo_.pic_height;
    pixels_.assign(size_t(width_) * height_, 0u);
    // The first frame is decoded right after this, so the pixels are filled before the first
    // Update.
    framePeriod_ = 1000 / framesPerSecond_;
    (void)ReadVideoFrame();
  }
  open_ = true;
  return true;
}

void OggStream::Close(bool closeFile) {
  // Before the lock is taken: destroying the sound joins the feeding thread, which itself needs
  // the lock to decode, so joining under it could wait forever.
  audio_.reset();
  Lock::ScopedMutex hold(&lock_);
  if (closeFile && file_ != nullptr) {
    (void)File::Close(file_);
    file_ = nullptr;
  }
  if (vorbisReady_) {
    vorbis_block_clear(&vorbisBlock_);
    vorbis_dsp_clear(&vorbisDsp_);
    vorbisReady_ = false;
  }
  th_setup_free(theoraSetup_);
  theoraSetup_ = nullptr;
  if (theoraDecoder_ != nullptr) th_decode_free(theoraDecoder_);
  theoraDecoder_ = nullptr;
  ogg_sync_clear(&sync_);
  pixels_.clear();
  open_ = false;
}

// Goes back to the start of the open file by clearing what Load builds and loading again. The
// requested volume is kept. Load's result shows only in open_, which callers have to look at.
void OggStream::Reset() {
  Close(false);
  Lock::ScopedMutex hold(&lock_);
  for (auto& entry : streams_) ogg_stream_clear(&entry.second->state);
  streams_.clear();
  vorbis_ = theora_ = nullptr;
  hasAudio_ = hasVideo_ = ended_ = false;
  // No frame yet; VideoTime answers -1.0 for it.
  granule_ = -1;
  queue_.clear();
  availableBytes_ = 0;
  width_ = height_ = 0;
  lastSyncTime_ = 0;
  // Load initialises these four structures anew, so what they own must be freed first.
  vorbis_comment_clear(&vorbisComment_);
  vorbis_info_clear(&vorbisInfo_);
  th_comment_clear(&theoraComment_);
  th_info_clear(&theoraInfo_);
  (void)Load(nullptr);
}

bool OggStream::ReadVideoFrame() {
  Lock::ScopedMutex hold(&lock_);
  if (theora_ == nullptr || theoraDecoder_ == nullptr) return false;
  ogg_packet packet;
  // Packets the decoder refuses are passed over; the next good one is the frame.
  while (NextPacket(theora_, &packet)) {
    ogg_int64_t granule = -1;
    const int result = th_decode_packetin(theoraDecoder_, &packet, &granule);
    // A repeated frame has no new picture: pixels_ stays as it is and only the time moves on.
    if (result == TH_DUPFRAME) {
      granule_ = granule;
      return true;
    }
    if (result != 0) continue;
    granule_ = granule;
    th_ycbcr_buffer planes;
    if (th_decode_ycbcr_out(theoraDecoder_, planes) != 0) continue;
    // The picture region of the coded frame, not its padding.
    ConvertFrame(planes, theoraInfo_.pic_x, theoraInfo_.pic_y, width_, height_, pixels_.data());
    return true;
  }
  return false;
}

// Serves movies without sound. A looping movie out of frames starts again, and since Load has
// already decoded its first frame, an open stream counts as advanced.
bool OggStream::AdvanceFrame() {
  if (file_ == nullptr) return false;
  if (ReadVideoFrame()) return true;
  if (loop) {
    Reset();
    // Reset has dropped the sound object. Any state but 1 lets Update make a new one, and the flag
    // makes that one take the current level.
    playbackState_ = 2;
    volumeDirty_ = true;
    return open_;
  }
  ended_ = true;
  return false;
}

// Fills the queue to at least the wanted bytes and returns how many of them are real sound.
// Wanting 17640 bytes with 3000 samples left at the end of the file returns 6000, and the queue is
// padded with silence to 8820 samples. Whole decoder blocks are queued, so there may be more than
// asked; the rest serves the next call.
uint32_t OggStream::DecodeAudio(uint32_t wanted) {
  Lock::ScopedMutex hold(&lock_);
  const size_t wantedSamples = wanted / 2;
  const int channels = vorbisInfo_.channels;
  for (;;) {
    // Samples the decoder still holds come before the next packet.
    float** pcm = nullptr;
    int frames;
    while (queue_.size() < wantedSamples && (frames = vorbis_synthesis_pcmout(&vorbisDsp_, &pcm)) > 0) {
      for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c) queue_.push_back(ToSample(pcm[c][i]));
      // Tells the decoder these frames are used; without it the next call would hand out the same
      // ones.
      vorbis_synthesis_read(&vorbisDsp_, frames);
    }
    if (queue_.size() >= wantedSamples) break;
    ogg_packet packet;
    if (vorbis_ == nullptr || !NextPacket(vorbis_, &packet)) {
      const uint32_t before = uint32_t(queue_.size() * 2);
      queue_.resize(wantedSamples, 0);
      return before;
    }
    if (vorbis_synthesis(&vorbisBlock_, &packet) == 0) (void)vorbis_synthesis_blockin(&vorbisDsp_, &vorbisBlock_);
  }
  return uint32_t(std::min<size_t>(queue_.size() * 2, UINT32_MAX));
}

double OggStream::VideoTime() {
  Lock::ScopedMutex hold(&lock_);
  if (theoraDecoder_ == nullptr || granule_ < 0) return -1.0;
  return th_granule_time(theoraDecoder_, granule_);
}

// Seconds of sound given to the ring, not yet all heard. The 0.5 stands for two bytes a sample:
// 176400 bytes at 44100 Hz stereo make 1.0.
double OggStream::AudioTime() const {
  if (!audio_ || vorbisInfo_.rate <= 0 || vorbisInfo_.channels <= 0) return 0.0;
  return double(audio_->TotalBytes()) / double(vorbisInfo_.rate) / double(vorbisInfo_.channels) * 0.5;
}

bool OggStream::FillAudio(uint32_t segmentBytes, uint64_t handedBytes) {
  Lock::ScopedMutex hold(&lock_);
  availableBytes_ = DecodeAudio(segmentBytes);
  if (hasVideo_) {
    // From the ring's own count: the owner may be taking the ring down.
    const double audioTime = double(handedBytes) / double(vorbisInfo_.rate) / double(vorbisInfo_.channels) * 0.5;
    // Also what VideoTime returns without a frame, so the loop is not entered then. Later it stops
    // the loop when a read leaves the time unchanged.
    double last = -1.0;
    double video = VideoTime();
    // The video follows the sound handed to the ring; at its end it holds
    // its last frame (a looping movie starts again with its sound).
    while (audioTime > video && video != last) {
      last = video;
      if (!ReadVideoFrame()) break;
      lastSyncTime_ = clock_->NowMilliseconds();
      video = VideoTime();
    }
  }
  return availableBytes_ > 0;
}

int32_t OggStream::OutputLevel() const { return Muted() ? 0 : appliedVolume_.load(); }

bool OggStream::Update() {
  // With sound, the ring sets the pace and FillAudio moves the video along. Only a movie without
  // usable sound runs by the clock, further down.
  if (hasAudio_) {
    if (!audio_ && playbackState_ != 1) {
      audio_.reset(new OggAudioStream(10, this));
      // The level is set before Start, so the first segment is not heard at the wrong volume.
      if (volumeDirty_.exchange(false)) audio_->SetVolume(OutputLevel());
      audio_->Start();
      playbackState_ = 2;
    } else if (audio_) {
      if (volumeDirty_.exchange(false)) audio_->SetVolume(OutputLevel());
      audio_->Service();
      if (loop && audio_->GetState() == OggAudioStream::kFinished && open_) Restart();
    }
    return true;
  }
  if (hasVideo_) {
    const uint64_t now = clock_->NowMilliseconds();
    // Set back so that the first call shows a frame at once: at 1000 with a period of 40 it
    // becomes 959, and 959 + 40 < 1000. Zero means not yet set, hence the floor of 1.
    if (nextFrameTime_ == 0) nextFrameTime_ = now > framePeriod_ + 1 ? now - framePeriod_ - 1 : 1;
    bool advanced = false;
    // A late call catches up frame by frame. From 999 with a period of 40, a call at 1130 advances
    // three frames and leaves 1119. The flags are tested again because a looping AdvanceFrame
    // reloads the stream.
    while (hasVideo_ && !ended_ && nextFrameTime_ + framePeriod_ < now) {
      if (!AdvanceFrame()) break;
      advanced = true;
      nextFrameTime_ += framePeriod_;
    }
    return advanced;
  }
  return true;
}

bool OggStream::IsFinished() {
  if (ended_) return true;
  if (!hasAudio_ && !hasVideo_) return true;
  if (hasAudio_ && !audio_ && playbackState_ == 1) return true;
  if (audio_) {
    const OggAudioStream::State state = audio_->GetState();
    // A looping stream is not over here, since the next Update restarts it.
    if (!loop && state == OggAudioStream::kFinished) return true;
    // Also covers a device that refused to play, as Start leaves the sound stopped.
    if (hasAudio_ && state == OggAudioStream::kStopped) return true;
  }
  return false;
}

// Called from Update and calls it in turn. Reset has removed the sound object, so for a stream
// with sound the inner call makes and starts a new one and does not come back here.
void OggStream::Restart() {
  if (file_ == nullptr) return;
  Reset();
  playbackState_ = 2;
  volumeDirty_ = true;
  (void)Update();
}

void OggStream::Stop() {
  playbackState_ = 1;
  if (audio_) audio_->Stop();
}

void OggStream::SetVolume(int32_t level) {
  // Remembered even while muted; ApplyVolume brings it into force later.
  requestedVolume_ = level;
  if (!Muted()) {
    appliedVolume_ = level;
    volumeDirty_ = true;
  }
}

// The requested level is left alone, so ApplyVolume can restore it.
void OggStream::Mute() {
  appliedVolume_ = 0;
  if (audio_) audio_->SetVolume(0);
  volumeDirty_ = true;
}

void OggStream::ApplyVolume() {
  appliedVolume_ = requestedVolume_.load();
  if (audio_) audio_->SetVolume(appliedVolume_);
  volumeDirty_ = true;
}

}  // namespace Sound
}  // namespace Tessaril
