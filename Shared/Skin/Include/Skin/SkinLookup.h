// The skin pictures' lookup: locale codes and their folders, the fallback
// folders, and a cache of decoded pictures per loaded path. Platform-neutral:
// the Windows skin resource manager decodes into GDI bitmaps through it, the
// macOS front end takes only the found bytes.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace Tessaril::Skin {

/// A locale as a four-character code, the first character in the most
/// significant byte ("enUS" is 0x656E5553).
constexpr uint32_t kLocaleEnUS = 0x656E5553;

/// The code of the first four bytes of the text, a shorter text padded with
/// zero bytes; 0 for a null text.
uint32_t LocaleCodeFromText(const char* text);
/// The code's four characters, most significant byte first, and a terminator
/// (a code with zero bytes gives a shorter text).
void LocaleText(uint32_t code, char text[5]);
/// The folder tried when the locale's own lacks a file: enCN → zhCN,
/// enGB → enUS, enTW → zhTW; 0 for every other locale.
uint32_t FallbackLocale(uint32_t code);
/// Whether the extension of the name's last path component begins with "png"
/// in any letter case.
bool IsPngFileName(const char* name);

/// Where pictures come from and how they become images. The image handles
/// are the platform's (a GDI bitmap on Windows); 0 is no image.
class SkinImageSource {
 public:
  virtual ~SkinImageSource() = default;
  /// The whole file at path; false when it cannot be loaded.
  [[nodiscard]] virtual bool LoadFile(const char* path, void** data, uint32_t* size) = 0;
  virtual void FreeFileData(void* data) = 0;
  /// The image of the file's bytes (size above 0), or 0 when they do not decode.
  virtual uintptr_t Decode(const char* name, const uint8_t* data, uint32_t size, bool asDibSection) = 0;
  virtual void Release(uintptr_t image) = 0;
};

/// One loaded picture.
struct SkinImageEntry {
  std::string name;     // the name asked for
  std::string path;     // the path that was loaded: the cache key
  uint32_t locale = 0;  // the folder's locale; 0 for the bare name
  uintptr_t image = 0;
  bool asDibSection = false;
};

/// The lookup with its cache: a picture is looked for in the locale's folder
/// ("enUS/name"), then in the locale's fallback folder, then under its bare
/// name; each candidate is first looked up among the pictures loaded before.
/// The cache owns every image it hands out until ReleaseAll; a failure is
/// not cached, so a later request tries again.
class SkinImageCache {
 public:
  explicit SkinImageCache(SkinImageSource& source) : source_(source) {}
  virtual ~SkinImageCache();
  SkinImageCache(const SkinImageCache&) = delete;
  SkinImageCache& operator=(const SkinImageCache&) = delete;

  bool SetLocale(const char* text);
  bool SetLocaleCode(uint32_t code);
  uint32_t Locale() const { return locale_; }

  /// The picture of the name for the locale (0: the current locale, and
  /// "enUS" without one); 0 when no candidate loads or its bytes do not decode.
  uintptr_t GetImage(const char* name, uint32_t locale, bool asDibSection);
  /// Releases every image and forgets every entry.
  void ReleaseAll();

  size_t Count() const { return byPath_.size(); }
  /// The entry loaded from path, or null.
  const SkinImageEntry* FindByPath(const std::string& path) const;
  /// The entry of an image this cache handed out, or null.
  const SkinImageEntry* FindByImage(uintptr_t image) const;

 private:
  SkinImageSource& source_;
  std::map<std::string, SkinImageEntry*> byPath_;
  std::map<uintptr_t, SkinImageEntry*> byImage_;
  uint32_t locale_ = 0;
};

/// The lookup without decoding or caching (the macOS front end's): the bytes
/// of the first candidate that loads, for the caller to free through the
/// source; false when none loads. `path` receives the path that loaded.
[[nodiscard]] bool FindSkinFile(SkinImageSource& source, const char* name, uint32_t locale, void** data,
                                uint32_t* size, std::string* path);

/// Loads skin files through the archive library: every open archive, then
/// plain files.
class SkinFileLoader {
 public:
  static SkinFileLoader& Instance();
  [[nodiscard]] bool LoadFile(const char* path, void** data, uint32_t* size);
  static void FreeSkinFileData(void* data);
  /// Files loaded so far by this process (what the tests count).
  static uint64_t LoadCount();
};

}  // namespace Tessaril::Skin
