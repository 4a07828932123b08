// The file, font and image caches.
#include "Engine/ResourceCaches.h"

#include <memory>
#include <unordered_map>

#include "Engine/ControllerServices.h"
#include "Tessaril/Hash.h"

namespace {

// Holds files, fonts and decoded images by name, so that later requests skip the load. A file or
// font name has one object that its callers share, while an image name has a list of instances and
// a request gets one that is not in use. The caches own what they hand out: a reference or pointer
// stays good only until the matching flush, which deletes the objects.
template <class Entry>
using NameMap = std::unordered_map<ByteString, Entry, Tessaril::Hash::StdStringHash, Tessaril::Hash::StdStringEqual,
                                   Tessaril::Memory::AllocSTL<std::pair<const ByteString, Entry>>>;

// Eight buckets at first: a page names a handful of files.
constexpr size_t kInitialBuckets = 8;

// One map per entry type, built on first use.
template <class Entry>
NameMap<Entry>& Cache() {
  static NameMap<Entry> cache(kInitialBuckets);
  return cache;
}

}  // namespace

CachedImageList::~CachedImageList() {
  for (Image* image : instances_) delete image;
}

// Takes the first instance whose Acquire succeeds and decodes another only when none is free: with
// two instances, both taken, the call makes a third. A failed decode adds nothing to the list, so
// the next call tries again.
Image* CachedImageList::TakeFreeInstance() {
  for (Image* image : instances_)
    if (image->Acquire()) return image;
  Image* image = DecodePageImage(name_);
  if (!image) return nullptr;
  instances_.push_back(image);
  (void)image->Acquire();
  return image;
}

void CachedImageList::Reserve(size_t count) {
  while (instances_.size() < count) {
    Image* image = DecodePageImage(name_);
    if (!image) return;
    instances_.push_back(image);
  }
}

const ByteBuffer& GetCachedFile(const ByteString& name) {
  auto& cache = Cache<std::unique_ptr<ByteBuffer>>();
  std::unique_ptr<ByteBuffer>& entry = cache[name];
  if (!entry) {
    entry.reset(new ByteBuffer);
    // A failure is cached too: the file is not read again this run.
    (void)ReadFileIntoBuffer(name, *entry);
  }
  return *entry;
}

Font* GetCachedFont(const ByteString& path) {
  auto& cache = Cache<std::unique_ptr<Font>>();
  const auto found = cache.find(path);
  if (found != cache.end()) return found->second.get();
  Font* font = LoadPageFont(path);
  // A null font is stored as well, so a font that failed to load is not tried again until
  // FlushFontCache.
  cache.emplace(path, std::unique_ptr<Font>(font));
  return font;
}

Image* GetCachedImage(const ByteString& name) {
  auto& cache = Cache<std::unique_ptr<CachedImageList>>();
  std::unique_ptr<CachedImageList>& list = cache[name];
  if (!list) list.reset(new CachedImageList(name));
  return list->TakeFreeInstance();
}

void ReserveCachedImages(const ByteString& name, size_t count) {
  auto& cache = Cache<std::unique_ptr<CachedImageList>>();
  std::unique_ptr<CachedImageList>& list = cache[name];
  if (!list) list.reset(new CachedImageList(name));
  list->Reserve(count);
}

void FlushFileCache() { Cache<std::unique_ptr<ByteBuffer>>().clear(); }
void FlushFontCache() { Cache<std::unique_ptr<Font>>().clear(); }
void FlushImageCache() { Cache<std::unique_ptr<CachedImageList>>().clear(); }
