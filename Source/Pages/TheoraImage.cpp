// Movies of the pages: an Ogg Theora file played by the sound core's Ogg
// stream, which decodes its frames into 32-bit pixels and keeps them level
// with the sound it hands to the output (or with the clock without sound).
#include "Pages/PageImage.h"

#include "Engine/ResourceLookup.h"
#include "Sound/OggStream.h"
#include "Sound/SoundOutput.h"
#include "Tessaril/File.h"

namespace Pages {

namespace {

// Plays an Ogg Theora movie as a page image through a stream opened on demand: the first call that
// goes through Video() opens it with the shared output, clock and mute flag kept here, and later
// calls reuse the result. Load checks only the path, so SetMovieSound affects a movie only if it
// runs before that first use.
struct MovieSound {
  Tessaril::Sound::SoundOutput* output = nullptr;
  Tessaril::Sound::Clock* clock = nullptr;
  const std::atomic<bool>* muted = nullptr;
};

MovieSound& TheMovieSound() {
  static MovieSound sound;
  return sound;
}

}  // namespace

// Keeps the bare pointers, so the objects must outlive their use by the movies. A null output or
// clock makes Video() fall back to the silent output or the system clock.
void SetMovieSound(Tessaril::Sound::SoundOutput* output, Tessaril::Sound::Clock* clock,
                   const std::atomic<bool>* muted) {
  MovieSound& sound = TheMovieSound();
  sound.output = output;
  sound.clock = clock;
  sound.muted = muted;
}

TheoraImage::TheoraImage(const ByteString& path) : path_(path) {}
TheoraImage::~TheoraImage() = default;

// The caller owns the result. An existing file that holds no video still loads; it then reports an
// empty size, bit depth 0 and finished.
TheoraImage* TheoraImage::Load(const ByteString& path) {
  InstallerStatus status;
  const ByteString resolved = ResolveResourcePath(path, status, true);
  if (status.IsFatal()) return nullptr;
  const ByteString file = resolved.empty() ? path : resolved;
  if (Tessaril::File::GetPathKind(file.c_str()) != Tessaril::File::kPathFile) return nullptr;
  return new TheoraImage(file);
}

Tessaril::Sound::OggStream* TheoraImage::Video() const {
  if (!opened_) {
    // Set before the attempt, so a file that fails to open is not tried again on each call.
    opened_ = true;
    MovieSound& sound = TheMovieSound();
    Tessaril::Sound::SoundOutput* output = sound.output ? sound.output : &Tessaril::Sound::SilentOutput();
    Tessaril::Sound::Clock* clock = sound.clock ? sound.clock : &Tessaril::Sound::SystemClock();
    stream_ = Tessaril::Sound::OggStream::Open(path_.c_str(), output, clock, sound.muted);
    const_cast<TheoraImage*>(this)->muted_ = sound.muted;
  }
  // A stream with sound alone stays in stream_ but counts as no video here.
  return stream_ && stream_->HasVideo() ? stream_.get() : nullptr;
}

Point TheoraImage::GetSize() const {
  const Tessaril::Sound::OggStream* video = Video();
  return video ? Point{int32_t(video->Width()), int32_t(video->Height())} : Point{};
}

const uint8_t* TheoraImage::GetPixels() const {
  const Tessaril::Sound::OggStream* video = Video();
  return video ? reinterpret_cast<const uint8_t*>(video->Pixels()) : nullptr;
}

int32_t TheoraImage::GetBitDepth() const { return Video() ? 32 : 0; }

bool TheoraImage::IsFinished() const {
  Tessaril::Sound::OggStream* video = Video();
  return !video || video->IsFinished();
}

void TheoraImage::Restart() {
  if (Tessaril::Sound::OggStream* video = Video()) video->Restart();
}

bool TheoraImage::Update() {
  Tessaril::Sound::OggStream* video = Video();
  return video && video->Update();
}

void TheoraImage::Stop() {
  if (Tessaril::Sound::OggStream* video = Video()) video->Stop();
}

// Tests stream_ instead of calling Video(), so releasing a movie that was never used does not open
// it.
void TheoraImage::Release() {
  // The next holder starts it again; until then neither its frames nor its
  // sound go on.
  if (stream_ && stream_->HasVideo()) stream_->Stop();
  inUse_ = false;
}

void TheoraImage::SetLoop(int32_t loop) {
  if (Tessaril::Sound::OggStream* video = Video()) video->loop = loop != 0;
}

void TheoraImage::SetVolume(int32_t volume) {
  if (stream_) stream_->SetVolume(volume);
}

void TheoraImage::Mute() {
  if (stream_) stream_->Mute();
}

void TheoraImage::ApplyVolume() {
  if (stream_) stream_->ApplyVolume();
}

// Reads the shared flag afresh each time; false until the stream is open.
bool TheoraImage::IsMuted() const { return stream_ && muted_ && muted_->load(); }

}  // namespace Pages
