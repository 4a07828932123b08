// The page's files unpacked ahead (see PagePrefetch.h).
#include "Pages/PagePrefetch.h"

#include <cstring>
#include <map>
#include <set>

#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/SymbolTable.h"
#include "Engine/XMLParser.h"
#include "Pages/PageImage.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/Thread.h"

namespace Pages {

namespace {

bool IsClean(const InstallerStatus& status) {
  return status.level == InstallerStatus::kSuccess && status.message.empty() && status.action.code == kActionNone;
}

/// The pictures and fonts a page loads when it is parsed; its sounds are
/// left to the page (a music is decoded only when it plays).
bool IsPrefetchedKind(const ByteString& name) {
  static const char* const kExtensions[] = {".png", ".jpg", ".jpeg", ".mng", ".bmp", ".ttf", ".otf", ".cur", ".ani"};
  for (const char* extension : kExtensions) {
    const size_t length = std::char_traits<char>::length(extension);
    if (name.size() > length && Tessaril::String::CompareNoCase(name.c_str() + name.size() - length, extension) == 0)
      return true;
  }
  return false;
}

/// Unpacks the file into the temporary data root. A result the load would
/// see otherwise (a warning, a second archive's notice) takes the copy away
/// again, so that the load unpacks it itself and reports what it reports.
bool UnpackAhead(const ByteString& name) {
  const InstallerStatus status = UnpackResource(name);
  if (IsClean(status)) return true;
  char joined[Tessaril::File::kPathBufferSize];
  if (Tessaril::String::JoinPath(joined, sizeof joined, GetInstallerTempFolder().c_str(), name.c_str()) &&
      Tessaril::File::GetPathKind(joined) == Tessaril::File::kPathFile)
    (void)Tessaril::File::Delete(joined);
  return false;
}

bool StartsWith(const char* text, const char* start) {
  return std::strncmp(text, start, std::strlen(start)) == 0;
}

/// Collects every attribute value that names a picture or a font, and,
/// outside the conditional blocks (whose choice is the parse's), the pictures
/// and fonts the page's load will take from the caches, each picture as
/// often as widgets hold it at once.
class PrefetchParser final : public XMLParser {
 public:
  std::set<ByteString> names;
  std::set<ByteString> fonts;
  std::map<ByteString, size_t> pictures;

 protected:
  InstallerStatus BeginDocument() override { return InstallerStatus(); }
  InstallerStatus StartElement(const char* element, const char** attributes) override {
    if (IsConditional(element)) ++conditional_;
    for (const char** pair = attributes; pair && pair[0] && pair[1]; pair += 2) {
      const ByteString texts = GetPageLocalization().Expand(pair[1]);
      const ByteString metrics = GetPageVisuals().Expand(pair[1]);
      for (const ByteString* name : {&texts, &metrics})
        if (IsPrefetchedKind(*name)) names.insert(*name);
      if (conditional_) continue;
      // Expanded as the page's parse expands each of them.
      const char* attribute = pair[0];
      if (std::strcmp(attribute, "font") == 0 && IsPrefetchedKind(texts)) {
        fonts.insert(texts);
      } else if (std::strcmp(attribute, "backdrop") == 0 && IsPrefetchedKind(texts)) {
        ++pictures[texts];
      } else if ((StartsWith(attribute, "image") || StartsWith(attribute, "mouse_")) && IsPrefetchedKind(metrics)) {
        ++pictures[metrics];
      }
    }
    return InstallerStatus();
  }
  InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
  bool ReadsCharacterData() const override { return false; }
  InstallerStatus EndElement(const char* element) override {
    if (IsConditional(element) && conditional_) --conditional_;
    return InstallerStatus();
  }
  InstallerStatus EndDocument() override { return InstallerStatus(); }

 private:
  static bool IsConditional(const char* element) {
    return std::strcmp(element, "if") == 0 || std::strcmp(element, "dataset") == 0;
  }
  int32_t conditional_ = 0;  // open conditional blocks
};

/// The path the page's load resolves an unpacked name to.
ByteString UnpackedPath(const ByteString& name) {
  InstallerStatus status;
  return ResolveResourcePath(name, status, false);
}

struct Prefetch {
  ByteString page;
  Tessaril::Thread::ThreadRecord* thread = nullptr;
};

Prefetch gPrefetch;

int32_t RunPrefetch(void* argument) {
  const ByteString& page = static_cast<const Prefetch*>(argument)->page;
  // One archive open for all of the page's files, as the load keeps it.
  const ResourceLoadScope scope;
  if (!UnpackAhead(page)) return 0;
  InstallerStatus status;
  const ByteString path = ResolveResourcePath(page, status, false);
  PrefetchParser parser;
  if (parser.LoadXMLFromFile(path).IsFatal()) return 0;
  std::set<ByteString> unpacked;
  for (const ByteString& name : parser.names)
    if (UnpackAhead(name)) unpacked.insert(name);
  // The caches belong to the UI thread, which makes its window meanwhile and
  // takes them back after the join.
  for (const ByteString& name : parser.fonts)
    if (unpacked.count(name)) (void)GetCachedFont(UnpackedPath(name));
  for (const auto& picture : parser.pictures) {
    if (!unpacked.count(picture.first)) continue;
    const ByteString path = ReplaceChar(UnpackedPath(picture.first), '/', '\\');
    if (GetImageLoader(path)) ReserveCachedImages(path, picture.second);
  }
  return 0;
}

}  // namespace

void StartPagePrefetch(const ByteString& page) {
  if (gPrefetch.thread) return;
  gPrefetch.page = page;
  if (!Tessaril::Thread::Create(&RunPrefetch, &gPrefetch, &gPrefetch.thread, "Page prefetch", 0, 0))
    gPrefetch.thread = nullptr;
}

void FinishPagePrefetch() {
  if (!gPrefetch.thread) return;
  (void)Tessaril::Thread::Join(gPrefetch.thread);
  (void)Tessaril::Thread::Release(gPrefetch.thread);
  gPrefetch.thread = nullptr;
}

}  // namespace Pages
