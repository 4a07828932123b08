// The process-wide caches of the pages' raw files, fonts and decoded
// pictures, each keyed by name (byte for byte) and kept from the first load
// until the shutdown flushes them: a file or font is read once per process.
//
// The caches have no lock: the user-interface thread, which loads and draws
// the pages, is their only user.
#pragma once

#include <vector>

#include "Engine/InstallerFile.h"
#include "Engine/InstallerStatus.h"

/// A decoded picture instance; one widget shows it at a time. The page
/// runtime's pictures derive from it.
class Image {
 public:
  virtual ~Image() = default;
  /// Marks the instance in use; false when it already was.
  virtual bool Acquire() = 0;
  /// Frees it for the next widget.
  virtual void Release() = 0;
};

/// A loaded font; the page runtime's fonts derive from it.
class Font {
 public:
  virtual ~Font() = default;
};

/// The instances of one picture, in the order they were made: as many as
/// were ever shown at the same time.
class CachedImageList {
 public:
  explicit CachedImageList(const ByteString& name) : name_(name) {}
  ~CachedImageList();
  CachedImageList(const CachedImageList&) = delete;
  CachedImageList& operator=(const CachedImageList&) = delete;

  /// The first instance that acquires itself; else a newly decoded one,
  /// acquired; null when the picture cannot be decoded (nothing is kept).
  Image* TakeFreeInstance();
  /// Decodes free instances until the list holds count of them in all.
  void Reserve(size_t count);

 private:
  ByteString name_;                // the picture's name, as the decoder takes it
  std::vector<Image*> instances_;  // owned
};

/// The file's bytes, read on the first request; a file that could not be
/// read stays cached as an empty buffer.
const ByteBuffer& GetCachedFile(const ByteString& name);
/// The font of the file, loaded on the first request (null stays null).
Font* GetCachedFont(const ByteString& path);
/// A free instance of the picture; null when it cannot be decoded.
Image* GetCachedImage(const ByteString& name);

/// Decodes free instances of the picture until its list holds count, for a
/// load ahead on another thread while the UI thread leaves the caches alone.
void ReserveCachedImages(const ByteString& name, size_t count);
void FlushFileCache();
void FlushFontCache();
void FlushImageCache();
