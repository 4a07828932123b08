// The skin pictures' lookup and cache (see SkinLookup.h).
#include "Skin/SkinLookup.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/String.h"

namespace Tessaril::Skin {

uint32_t LocaleCodeFromText(const char* text) {
  uint32_t code = 0;
  size_t i = 0;
  // The cast to an unsigned byte keeps characters above 0x7F from spreading their sign bit over
  // the code.
  for (; text && i < 4 && text[i]; ++i) code = (code << 8) | static_cast<uint8_t>(text[i]);
  // "en" gives 0x656E shifted by 16, so 0x656E0000. Empty text is handled apart because a shift by
  // 32 bits would be undefined.
  return i ? code << (8 * (4 - i)) : 0;
}

void LocaleText(uint32_t code, char text[5]) {
  for (int i = 0; i < 4; ++i) text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xFF);
  text[4] = 0;
}

uint32_t FallbackLocale(uint32_t code) {
  switch (code) {
    case 0x656E434E: return 0x7A68434E;  // enCN → zhCN
    case 0x656E4742: return kLocaleEnUS;  // enGB → enUS
    case 0x656E5457: return 0x7A685457;  // enTW → zhTW
    default: return 0;
  }
}

bool IsPngFileName(const char* name) {
  const char* ext = String::FindExtensionAt(name, 1);
  if (!*ext) return false;
  static const char kPng[] = "png";
  // Only three characters are compared, so a longer extension such as "pngx" passes. A shorter one
  // fails at its terminator, before anything behind it is read.
  for (int i = 0; i < 3; ++i) {
    char c = ext[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPng[i]) return false;
  }
  return true;
}

namespace {

// One place a picture may be: its path and the locale of its folder.
struct Candidate {
  // snprintf cuts a longer path to 259 characters and a terminator.
  char path[260];
  uint32_t locale;
};

// The candidates in lookup order; their number (1 to 3).
int Candidates(const char* name, uint32_t locale, Candidate out[3]) {
  int n = 0;
  char text[5];
  LocaleText(locale, text);
  snprintf(out[n].path, sizeof out[n].path, "%s/%s", text, name);
  out[n++].locale = locale;
  if (uint32_t fallback = FallbackLocale(locale)) {
    LocaleText(fallback, text);
    snprintf(out[n].path, sizeof out[n].path, "%s/%s", text, name);
    out[n++].locale = fallback;
  }
  snprintf(out[n].path, sizeof out[n].path, "%s", name);
  out[n++].locale = 0;
  return n;
}

uint32_t EffectiveLocale(uint32_t given, uint32_t current) {
  return given ? given : current ? current : kLocaleEnUS;
}

}  // namespace

SkinImageCache::~SkinImageCache() { ReleaseAll(); }

// Null or empty text stores 0, which makes lookups use enUS. Pictures already cached stay valid,
// because their paths include the folder.
bool SkinImageCache::SetLocale(const char* text) {
  locale_ = LocaleCodeFromText(text);
  return true;
}

bool SkinImageCache::SetLocaleCode(uint32_t code) {
  locale_ = code;
  return true;
}

uintptr_t SkinImageCache::GetImage(const char* name, uint32_t locale, bool asDibSection) {
  if (!name) return 0;
  Candidate candidates[3];
  int count = Candidates(name, EffectiveLocale(locale, locale_), candidates);
  void* data = nullptr;
  uint32_t size = 0;
  const Candidate* loaded = nullptr;
  for (int i = 0; i < count && !loaded; ++i) {
    auto found = byPath_.find(candidates[i].path);
    // Cache and source are asked in turn for each candidate, so a cached fallback picture is
    // returned only after the locale's own file has failed to load again. The key is the path
    // alone, so asDibSection has no effect on a cached picture.
    if (found != byPath_.end() && found->second->image) return found->second->image;
    // The search ends at the first file that loads. If that file does not decode, later candidates
    // are not tried.
    if (source_.LoadFile(candidates[i].path, &data, &size)) loaded = &candidates[i];
  }
  if (!loaded) return 0;
  uintptr_t image = 0;
  // Decode expects a size above 0, so an empty file skips it and ends as a failure; its data is
  // still freed below.
  if (size) image = source_.Decode(name, static_cast<const uint8_t*>(data), size, asDibSection);
  source_.FreeFileData(data);
  if (!image) return 0;
  auto* entry = new SkinImageEntry{name, loaded->path, loaded->locale, image, asDibSection};
  // A path loaded again after a failed decode replaces nothing: failures are
  // never cached, so a path maps to at most one entry.
  byPath_[entry->path] = entry;
  // Both maps point to the same entry. byPath_ is the one that owns it.
  byImage_[image] = entry;
  return image;
}

// Walks byPath_ only, so each shared entry is deleted once. Handles given out earlier are invalid
// afterwards. The destructor calls this too, so the source must outlive the cache.
void SkinImageCache::ReleaseAll() {
  for (auto& [path, entry] : byPath_) {
    if (entry->image) source_.Release(entry->image);
    delete entry;
  }
  byPath_.clear();
  byImage_.clear();
}

const SkinImageEntry* SkinImageCache::FindByPath(const std::string& path) const {
  auto found = byPath_.find(path);
  return found == byPath_.end() ? nullptr : found->second;
}

const SkinImageEntry* SkinImageCache::FindByImage(uintptr_t image) const {
  auto found = byImage_.find(image);
  return found == byImage_.end() ? nullptr : found->second;
}

bool FindSkinFile(SkinImageSource& source, const char* name, uint32_t locale, void** data, uint32_t* size,
                  std::string* path) {
  if (!name) return false;
  Candidate candidates[3];
  // There is no current locale here, so a locale of 0 means enUS.
  int count = Candidates(name, EffectiveLocale(locale, 0), candidates);
  for (int i = 0; i < count; ++i) {
    if (source.LoadFile(candidates[i].path, data, size)) {
      if (path) *path = candidates[i].path;
      return true;
    }
  }
  return false;
}

namespace {
std::atomic<uint64_t> g_loads{0};
}

SkinFileLoader& SkinFileLoader::Instance() {
  // Never deleted, so it can still be used while other static objects are destroyed at exit.
  static SkinFileLoader* loader = new SkinFileLoader;  // lives for the whole process
  return *loader;
}

bool SkinFileLoader::LoadFile(const char* path, void** data, uint32_t* size) {
  // Counted before the load is tried, so failed attempts are included.
  ++g_loads;
  return ZFileLoadFile(HZArchive(), path, data, size, 0);  // every open archive, then plain files
}

// The counterpart of LoadFile for the data it returned; null is ignored.
void SkinFileLoader::FreeSkinFileData(void* data) {
  if (data) ZFileFreeLoadedFile(data);
}

uint64_t SkinFileLoader::LoadCount() { return g_loads.load(); }

}  // namespace Tessaril::Skin
