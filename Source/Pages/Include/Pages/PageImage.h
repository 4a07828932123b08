// The pictures of the pages: the page runtime's side of the engine's Image
// (Engine/ResourceCaches.h, which caches instances by name), its still
// JPEG pictures (libjpeg, from memory) and its PNG and MNG pictures
// (libmng), and the blit that draws a picture into a 32-bit surface with
// per-pixel and overall opacity.
//
// Pixel layouts, rows top-down without padding: 24 bits are red, green,
// blue bytes (JPEG); 32 bits are alpha, blue, green, red bytes, the colours
// premultiplied by alpha (libmng's canvas style 0xB001).
//
// An MNG plays its frames at their times on the page clock; a movie (Ogg
// Theora, with or without Vorbis sound) plays through an Ogg stream of the
// sound core, its frames kept level with its sound.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "Engine/InstallerStatus.h"
#include "Engine/ResourceCaches.h"
#include "Pages/PageTypes.h"

namespace Pages {

/// A picture of the pages. The base's Acquire and Release stay pure.
class PageImage : public Image {
 public:
  /// Width and height in pixels.
  virtual Point GetSize() const = 0;
  /// The top row, or null.
  virtual const uint8_t* GetPixels() const = 0;
  /// 24 or 32; 0 for a picture without pixels.
  virtual int32_t GetBitDepth() const = 0;
  /// True when there is nothing more to play.
  virtual bool IsFinished() const = 0;
  /// Starts an animation again.
  virtual void Restart() = 0;
  /// Advances to the frame due now; true when new pixels were drawn.
  virtual bool Update() = 0;
  virtual void Stop() = 0;
  virtual void SetLoop(int32_t) {}
  virtual void SetVolume(int32_t) {}
  virtual void Mute() {}
  virtual void ApplyVolume() {}
  virtual bool IsMuted() const { return false; }
};

/// A still JPEG picture: 24-bit RGB pixels. One instance serves every user.
class JPEGImage : public PageImage {
 public:
  ~JPEGImage() override;
  /// The file's picture, or null when it cannot be read or decoded.
  static JPEGImage* Load(const ByteString& path);
  /// The picture of the bytes, or null: a damaged, truncated or oversized
  /// picture ends with null, never with a wait for more data or an exit.
  static JPEGImage* Decode(const uint8_t* data, size_t size);

  Point GetSize() const override { return {width_, height_}; }
  const uint8_t* GetPixels() const override { return pixels_; }
  int32_t GetBitDepth() const override { return 24; }
  bool IsFinished() const override { return true; }
  void Restart() override {}
  bool Update() override { return false; }
  void Stop() override {}
  bool Acquire() override { return true; }
  void Release() override {}

 private:
  JPEGImage() = default;
  int32_t width_ = 0;
  int32_t height_ = 0;
  uint8_t* pixels_ = nullptr;  // width x height x 3, owned
};

class MngAnimation;

/// A PNG or MNG picture decoded by libmng into a 32-bit premultiplied
/// canvas, an animation drawing its frames as the page clock reaches them;
/// one user at a time (the in-use flag).
class MNGImage : public PageImage {
 public:
  ~MNGImage() override;
  /// The picture of the file (through the engine's file cache), or null.
  static MNGImage* Load(const ByteString& path);
  /// The picture of the bytes (copied), or null when libmng finds no
  /// header or a size of 0 or above the limits. A stream that fails after
  /// its header gives a picture whose pixels stay transparent.
  static MNGImage* Decode(const uint8_t* data, size_t size);

  Point GetSize() const override { return {width_, height_}; }
  const uint8_t* GetPixels() const override { return pixels_; }
  int32_t GetBitDepth() const override { return 32; }
  /// True only when libmng could not be started: a still picture, and an
  /// animation played to its end, still answer false.
  bool IsFinished() const override;
  /// Back to the first frame; a still picture stays.
  void Restart() override;
  /// Draws the frames due now; true when the pixels changed.
  bool Update() override;
  void Stop() override {}
  bool Acquire() override {
    if (inUse_) return false;
    inUse_ = true;
    return true;
  }
  void Release() override { inUse_ = false; }

 private:
  MNGImage() = default;
  int32_t width_ = 0;
  int32_t height_ = 0;
  MngAnimation* decoder_ = nullptr;  // owned
  uint8_t* pixels_ = nullptr;        // the decoder's canvas, width x height x 4
  bool inUse_ = false;
};

}  // namespace Pages

namespace Tessaril {
namespace Sound {
class Clock;
class OggStream;
class SoundOutput;
}  // namespace Sound
}  // namespace Tessaril

namespace Pages {

/// Where movies play their sound, the clock that times their frames and the
/// program's mute flag (may be null). Without a call, or with a null output:
/// no sound (the frames follow the clock), the system clock.
void SetMovieSound(Tessaril::Sound::SoundOutput* output, Tessaril::Sound::Clock* clock,
                   const std::atomic<bool>* muted);

/// An Ogg Theora movie ("ogv", "ogm"): its stream opens on first use; frames
/// are 32-bit pixels with alpha 255. A movie whose stream does not open, or
/// that has no video, has no pixels and counts as finished. One user at a
/// time; giving the claim back stops the movie and its sound.
class TheoraImage : public PageImage {
 public:
  ~TheoraImage() override;
  /// The movie of the path; null when the path does not resolve to a file.
  static TheoraImage* Load(const ByteString& path);

  Point GetSize() const override;
  const uint8_t* GetPixels() const override;
  int32_t GetBitDepth() const override;
  bool IsFinished() const override;
  void Restart() override;
  bool Update() override;
  void Stop() override;
  bool Acquire() override {
    if (inUse_) return false;
    inUse_ = true;
    return true;
  }
  void Release() override;
  void SetLoop(int32_t loop) override;
  void SetVolume(int32_t volume) override;
  void Mute() override;
  void ApplyVolume() override;
  bool IsMuted() const override;

 private:
  explicit TheoraImage(const ByteString& path);
  /// The stream when it carries video, opening it first; null otherwise.
  Tessaril::Sound::OggStream* Video() const;

  ByteString path_;
  mutable std::unique_ptr<Tessaril::Sound::OggStream> stream_;
  mutable bool opened_ = false;
  const std::atomic<bool>* muted_ = nullptr;
  bool inUse_ = false;
};

/// The decoder of a name: by the extension after the last full stop of the
/// last component, ignoring case: "jpg" JPEG, "png" and "mng" libmng, "ogv"
/// and "ogm" Theora; none for everything else (also "jpeg" and names without
/// extension).
using ImageLoader = PageImage* (*)(const ByteString& path);
ImageLoader GetImageLoader(const ByteString& name);
/// A new decoded instance of the named picture, or null: what the front end
/// answers the engine's DecodePageImage with.
Image* DecodePageImageFile(const ByteString& name);
/// The page picture of a path (slashes made backslashes), acquired, from
/// the engine's picture cache; null when no decoder takes it or it fails.
PageImage* LoadPageImage(const ByteString& path);
/// Gives a holder's claim back; null does nothing.
void ReleasePageImage(PageImage* image);

/// Draws the source rectangle of the picture (picture pixels, top, left,
/// bottom, right) with its top-left at position into the surface, with
/// overall opacity 0 to 255. The rectangle is clipped to the picture and to
/// the surface; a null picture clears the rectangle to 0. Pictures of a
/// depth other than 24 or 32 are not drawn.
void BlendImage(const PageImage* image, Point position, Rect source, uint8_t opacity, const Surface& surface);

}  // namespace Pages
