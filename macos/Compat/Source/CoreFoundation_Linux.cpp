// Linux stand-in for the CoreFoundation subset of the macOS layer. Objects
// share one header (type and reference count); a release to zero deletes.
#include "Compat/CoreFoundation.h"

#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

// Implements reference-counted strings, byte blocks, booleans, dictionaries, arrays, URLs and the
// main bundle as C++ records behind CoreFoundation's C functions. A Create or Copy function hands
// out an object whose one reference the caller gives back through CFRelease, while a Get function
// lends a pointer without adding a reference. Containers retain what is put in and release it in
// their destructors, so freeing one can free a whole tree. The type tag in the header tells
// CFEqual which cast to use, and dictionary keys are matched through CFEqual.
enum : CFTypeID { kStringType = 7, kDataType, kBooleanType, kDictionaryType, kURLType, kBundleType, kArrayType };

}  // namespace

// The common header of every object; the derived records below start with it.
struct CompatCFObject {
  explicit CompatCFObject(CFTypeID type, bool immortal = false) : type(type), immortal(immortal) {}
  // Virtual because CFRelease deletes through this base; otherwise the derived records' text,
  // bytes and held references would not be given back.
  virtual ~CompatCFObject() = default;
  CFTypeID type;
  // Starts at 1 for the creator, so the Create functions return new objects without a retain.
  std::atomic<long> references{1};
  bool immortal;  // constant strings, the booleans and the main bundle
};

struct __CFString : CompatCFObject {
  explicit __CFString(std::string text, bool immortal = false)
      : CompatCFObject(kStringType, immortal), text(std::move(text)) {}
  std::string text;  // UTF-8
};

struct __CFData : CompatCFObject {
  __CFData(const UInt8* bytes, CFIndex length) : CompatCFObject(kDataType), bytes(bytes, bytes + length) {}
  std::vector<UInt8> bytes;
};

struct __CFBoolean : CompatCFObject {
  // Immortal because the two instances are static objects, which must not reach the delete in
  // CFRelease.
  explicit __CFBoolean(bool value) : CompatCFObject(kBooleanType, true), value(value) {}
  bool value;
};

struct __CFDictionary : CompatCFObject {
  __CFDictionary() : CompatCFObject(kDictionaryType) {}
  // Gives back the references CFDictionarySetValue took, one for the key and one for the value of
  // an entry.
  ~__CFDictionary() override {
    for (auto& entry : entries) {
      CFRelease(entry.first);
      CFRelease(entry.second);
    }
  }
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;  // few keys: a list does
};

struct __CFArray : CompatCFObject {
  __CFArray() : CompatCFObject(kArrayType) {}
  ~__CFArray() override {
    for (CFTypeRef value : values) CFRelease(value);
  }
  std::vector<CFTypeRef> values;
};

struct __CFURL : CompatCFObject {
  explicit __CFURL(std::string path) : CompatCFObject(kURLType), path(std::move(path)) {}
  std::string path;  // file-system path
};

struct __CFBundle : CompatCFObject {
  explicit __CFBundle(std::string path) : CompatCFObject(kBundleType, true), path(std::move(path)) {}
  std::string path;
};

namespace {

// The cast is unchecked: it holds only for pointers to records that begin with CompatCFObject.
const CompatCFObject* Header(CFTypeRef object) { return static_cast<const CompatCFObject*>(object); }

// The objects behind the public constants, never freed.
__CFBoolean g_true(true);
__CFBoolean g_false(false);

// Finds the bundle folder from the running executable, or the executable's own folder when it is
// in no bundle. An empty result means the link could not be read, which CFBundleGetMainBundle
// turns into null.
std::string MainBundlePath() {
  char executable[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) return std::string();
  // readlink writes no terminating zero, so the length has to be passed.
  std::string path(executable, static_cast<size_t>(length));
  // An executable in "X.app/Contents/MacOS/" belongs to the bundle X.app.
  const size_t bundle = path.rfind(".app/Contents/MacOS/");
  // The 4 keeps ".app": in "/opt/X.app/Contents/MacOS/x" the match is at 6, and the first 10
  // characters are "/opt/X.app".
  if (bundle != std::string::npos) return path.substr(0, bundle + 4);
  const size_t slash = path.rfind('/');
  // For an executable directly under the root, cutting at the slash would leave an empty path,
  // which stands for failure.
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;
const CFBooleanRef kCFBooleanTrue = &g_true;
const CFBooleanRef kCFBooleanFalse = &g_false;
// The contents of these callback tables are never read: containers here use CFRetain, CFRelease
// and CFEqual whatever is passed, so keys and values must be objects of this layer.
const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks = {0};
const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks = {0};
const CFArrayCallBacks kCFTypeArrayCallBacks = {0};

// Equal texts give the same immortal object, so callers need not release it. The lock keeps two
// threads from adding the same text at once.
CFStringRef __CFStringMakeConstantString(const char* text) {
  static std::mutex lock;
  static auto* constants = new std::map<std::string, __CFString*>();  // lives as long as the process
  std::lock_guard<std::mutex> hold(lock);
  auto found = constants->find(text);
  if (found != constants->end()) return found->second;
  auto* string = new __CFString(text, true);
  constants->emplace(text, string);
  return string;
}

CFTypeRef CFRetain(CFTypeRef object) {
  if (object && !Header(object)->immortal) const_cast<CompatCFObject*>(Header(object))->references.fetch_add(1);
  return object;
}

void CFRelease(CFTypeRef object) {
  if (!object || Header(object)->immortal) return;
  auto* header = const_cast<CompatCFObject*>(Header(object));
  // fetch_sub returns the count before the subtraction, so only the thread that takes it from 1 to
  // 0 deletes.
  if (header->references.fetch_sub(1) == 1) delete header;
}

CFTypeID CFGetTypeID(CFTypeRef object) { return Header(object)->type; }

Boolean CFEqual(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  if (!a || !b || CFGetTypeID(a) != CFGetTypeID(b)) return false;
  switch (CFGetTypeID(a)) {
    case kStringType:
      return static_cast<CFStringRef>(a)->text == static_cast<CFStringRef>(b)->text;
    case kDataType:
      return static_cast<CFDataRef>(a)->bytes == static_cast<CFDataRef>(b)->bytes;
    case kURLType:
      return static_cast<CFURLRef>(a)->path == static_cast<CFURLRef>(b)->path;
    // Booleans, dictionaries, arrays and bundles are equal only when they are the same object,
    // which the pointer test has settled; two dictionaries with the same entries differ.
    default:
      return false;
  }
}

CFTypeID CFStringGetTypeID(void) { return kStringType; }

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding encoding) {
  if (!text || encoding != kCFStringEncodingUTF8) return nullptr;
  return new __CFString(text);
}

CFStringRef CFStringCreateWithCharacters(CFAllocatorRef, const UniChar* characters, CFIndex count) {
  if (!characters && count > 0) return nullptr;
  std::string text;
  for (CFIndex i = 0; i < count; ++i) {
    uint32_t c = characters[i];
    // Joins a surrogate pair and steps over its second half: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600. A half without its partner becomes U+FFFD.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < count && characters[i + 1] >= 0xDC00 && characters[i + 1] < 0xE000)
      c = 0x10000 + ((c - 0xD800) << 10) + (characters[++i] - 0xDC00);
    else if (c >= 0xD800 && c < 0xE000)
      c = 0xFFFD;
    if (c < 0x80) {
      text += static_cast<char>(c);
    } else if (c < 0x800) {
      // Two bytes, with the top bits first: 0xE9 becomes C3 A9.
      text += static_cast<char>(0xC0 | (c >> 6));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      text += static_cast<char>(0xE0 | (c >> 12));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      text += static_cast<char>(0xF0 | (c >> 18));
      text += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      text += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      text += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return new __CFString(text);
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex size, CFStringEncoding encoding) {
  if (!string || !buffer || encoding != kCFStringEncodingUTF8) return false;
  // The terminator counts: "abc" needs a size of 4, and with 3 the buffer stays untouched.
  // Negative sizes are refused first, as the cast would make them huge.
  if (size < 0 || string->text.size() + 1 > static_cast<size_t>(size)) return false;
  memcpy(buffer, string->text.c_str(), string->text.size() + 1);
  return true;
}

CFTypeID CFDataGetTypeID(void) { return kDataType; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  if (length < 0 || (!bytes && length > 0)) return nullptr;
  return new __CFData(bytes, length);
}

CFIndex CFDataGetLength(CFDataRef data) { return static_cast<CFIndex>(data->bytes.size()); }

void CFDataGetBytes(CFDataRef data, CFRange range, UInt8* buffer) {
  // The caller must keep the range within CFDataGetLength and the buffer large enough.
  memcpy(buffer, data->bytes.data() + range.location, static_cast<size_t>(range.length));
}

CFTypeID CFBooleanGetTypeID(void) { return kBooleanType; }

CFTypeID CFDictionaryGetTypeID(void) { return kDictionaryType; }

CFMutableDictionaryRef CFDictionaryCreateMutable(CFAllocatorRef, CFIndex, const CFDictionaryKeyCallBacks*,
                                                 const CFDictionaryValueCallBacks*) {
  return new __CFDictionary();
}

void CFDictionarySetValue(CFMutableDictionaryRef dictionary, const void* key, const void* value) {
  // Retained before the old value is released: setting the same object again could otherwise free
  // it in between.
  CFRetain(value);
  for (auto& entry : dictionary->entries) {
    if (!CFEqual(entry.first, key)) continue;
    CFRelease(entry.second);
    // The stored key stays, and the equal key passed in is not retained.
    entry.second = value;
    return;
  }
  dictionary->entries.emplace_back(CFRetain(key), value);
}

// The value is borrowed: a caller that needs it after the entry is replaced or the dictionary
// freed must retain it.
const void* CFDictionaryGetValue(CFDictionaryRef dictionary, const void* key) {
  for (const auto& entry : dictionary->entries)
    if (CFEqual(entry.first, key)) return entry.second;
  return nullptr;
}

CFTypeID CFArrayGetTypeID(void) { return kArrayType; }

CFArrayRef CFArrayCreate(CFAllocatorRef, const void** values, CFIndex count, const CFArrayCallBacks*) {
  if (count < 0 || (!values && count > 0)) return nullptr;
  auto* array = new __CFArray();
  for (CFIndex i = 0; i < count; ++i) array->values.push_back(CFRetain(values[i]));
  return array;
}

CFIndex CFArrayGetCount(CFArrayRef array) { return array ? static_cast<CFIndex>(array->values.size()) : 0; }

const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index) {
  return array->values[static_cast<size_t>(index)];
}

CFBundleRef CFBundleGetMainBundle(void) {
  // The path is worked out once, on the first call, and a failure then makes later calls return
  // null too.
  static auto* bundle = new __CFBundle(MainBundlePath());  // lives as long as the process
  return bundle->path.empty() ? nullptr : bundle;
}

CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle) { return bundle ? new __CFURL(bundle->path) : nullptr; }

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  // The size includes the terminator, so "/opt" needs 5 bytes.
  if (!url || !buffer || maxBufLen < 0 || url->path.size() + 1 > static_cast<size_t>(maxBufLen)) return false;
  memcpy(buffer, url->path.c_str(), url->path.size() + 1);
  return true;
}

}  // extern "C"
