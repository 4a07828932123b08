// Linux stand-in for ATS font activation from memory (see Compat/ATSFont.h).
//
// The faces' PostScript names come from FreeType, as fontconfig records
// them; GNUstep's AppKit lists the fonts once and keeps the list, so every
// activation asks its font enumerator to list them again.
#import <Foundation/Foundation.h>
#import <GNUstepGUI/GSFontInfo.h>

#include "Compat/ATSFont.h"

#include <fcntl.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <fontconfig/fontconfig.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ActivatedFont {
  ATSFontContainerRef container;
  std::string postScriptName;
};

// Process-wide, as the activations are; the files go when the process ends.
struct Activations {
  std::mutex lock;
  std::string folder;
  std::vector<std::string> files;  // container n is files[n - 1]
  std::vector<ActivatedFont> fonts;  // font n is fonts[n - 1]
};

Activations& State() {
  static Activations* state = new Activations;  // outlives the exit handler's use
  return *state;
}

void RemoveActivatedFiles() {
  Activations& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  for (const std::string& file : state.files) unlink(file.c_str());
  if (!state.folder.empty()) rmdir(state.folder.c_str());
}

// The private folder, made on first use; "" when it cannot be.
const std::string& Folder(Activations& state) {
  if (state.folder.empty()) {
    const char* base = std::getenv("TMPDIR");
    struct stat info;
    std::string pattern = (base && *base && stat(base, &info) == 0 && S_ISDIR(info.st_mode)) ? base : "/tmp";
    pattern += "/TessarilFonts.XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data())) {
      state.folder = buffer.data();
      std::atexit(RemoveActivatedFiles);
    }
  }
  return state.folder;
}

bool WriteAll(int file, const uint8_t* bytes, size_t length) {
  while (length > 0) {
    const ssize_t written = write(file, bytes, length);
    if (written <= 0) return false;
    bytes += written;
    length -= size_t(written);
  }
  return true;
}

// The PostScript names of the file's faces, in its order; none when
// FreeType cannot read it.
std::vector<std::string> FaceNames(const std::string& path) {
  std::vector<std::string> names;
  FT_Library library = nullptr;
  if (FT_Init_FreeType(&library) != 0) return names;
  FT_Long faces = 1;
  for (FT_Long index = 0; index < faces; ++index) {
    FT_Face face = nullptr;
    if (FT_New_Face(library, path.c_str(), index, &face) != 0) break;
    faces = face->num_faces;
    const char* name = FT_Get_Postscript_Name(face);
    names.push_back(name ? name : "");
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
  return names;
}

}  // namespace

extern "C" OSStatus ATSFontActivateFromMemory(LogicalAddress data, ByteCount length, ATSFontContext context,
                                              ATSFontFormat format, void* reserved, ATSOptionFlags options,
                                              ATSFontContainerRef* container) {
  (void)format;
  (void)reserved;
  (void)options;
  if (container) *container = 0;
  if (!data || length == 0 || !container || context == kATSFontContextGlobal) return paramErr;
  Activations& state = State();
  std::unique_lock<std::mutex> hold(state.lock);
  const std::string& folder = Folder(state);
  if (folder.empty()) return kATSInvalidFontData;
  const std::string path = folder + "/font-" + std::to_string(state.files.size() + 1);
  const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file < 0) return kATSInvalidFontData;
  const bool written = WriteAll(file, static_cast<const uint8_t*>(data), length);
  const bool closed = close(file) == 0;
  const std::vector<std::string> names = written && closed ? FaceNames(path) : std::vector<std::string>();
  if (names.empty() || !FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    unlink(path.c_str());
    return kATSInvalidFontData;
  }
  state.files.push_back(path);
  const ATSFontContainerRef made = ATSFontContainerRef(state.files.size());
  for (const std::string& name : names) state.fonts.push_back(ActivatedFont{made, name});
  hold.unlock();
  // AppKit's list of fonts, read again with the new ones.
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  [[GSFontEnumerator sharedEnumerator] enumerateFontsAndFamilies];
  [pool release];
  *container = made;
  return noErr;
}

extern "C" OSStatus ATSFontFindFromContainer(ATSFontContainerRef container, ATSOptionFlags options, ItemCount count,
                                             ATSFontRef* fonts, ItemCount* found) {
  (void)options;
  Activations& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (container == 0 || container > state.files.size()) return kATSInvalidFontContainerAccess;
  ItemCount total = 0;
  for (size_t i = 0; i < state.fonts.size(); ++i) {
    if (state.fonts[i].container != container) continue;
    if (fonts && total < count) fonts[total] = ATSFontRef(i + 1);
    ++total;
  }
  if (found) *found = total;
  return noErr;
}

extern "C" OSStatus ATSFontGetPostScriptName(ATSFontRef font, ATSOptionFlags options, CFStringRef* name) {
  (void)options;
  if (!name) return paramErr;
  *name = nullptr;
  Activations& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  if (font == 0 || font > state.fonts.size() || state.fonts[font - 1].postScriptName.empty())
    return kATSInvalidFontAccess;
  *name = CFStringCreateWithCString(kCFAllocatorDefault, state.fonts[font - 1].postScriptName.c_str(),
                                    kCFStringEncodingUTF8);
  return *name ? OSStatus(noErr) : OSStatus(kATSInvalidFontAccess);
}

const char* CompatActivatedFontFolder() {
  Activations& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.folder.c_str();
}
