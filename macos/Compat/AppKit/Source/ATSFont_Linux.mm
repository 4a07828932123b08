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
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct ActivatedFont {
  ATSFontContainerRef container;
  std::string postScriptName;
};

// Process-wide, as the activations are; the files go when the process
// that made them ends (a child forked after an activation makes its own).
struct OwnedPath {
  std::string path;
  pid_t owner;
};
struct Activations {
  std::mutex lock;
  bool exitHandler = false;
  std::deque<OwnedPath> folders;  // a deque: the texts handed out stay put
  std::vector<OwnedPath> files;      // container n is files[n - 1]
  std::vector<ActivatedFont> fonts;  // font n is fonts[n - 1]
};

Activations& State() {
  static Activations* state = new Activations;  // outlives the exit handler's use
  return *state;
}

void RemoveActivatedFiles() {
  Activations& state = State();
  std::lock_guard<std::mutex> hold(state.lock);
  const pid_t self = getpid();
  for (const OwnedPath& file : state.files)
    if (file.owner == self) unlink(file.path.c_str());
  for (const OwnedPath& folder : state.folders)
    if (folder.owner == self) rmdir(folder.path.c_str());
}

// This process's private folder, made on first use; "" when it cannot be.
std::string Folder(Activations& state) {
  const pid_t self = getpid();
  for (const OwnedPath& folder : state.folders)
    if (folder.owner == self) return folder.path;
  const char* base = std::getenv("TMPDIR");
  struct stat info;
  std::string pattern = (base && *base && stat(base, &info) == 0 && S_ISDIR(info.st_mode)) ? base : "/tmp";
  pattern += "/TessarilFonts.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) return std::string();
  if (!state.exitHandler) {
    state.exitHandler = true;  // a forked child runs the handler it inherits
    std::atexit(RemoveActivatedFiles);
  }
  state.folders.push_back(OwnedPath{buffer.data(), self});
  return buffer.data();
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
  const std::string folder = Folder(state);
  if (folder.empty()) return kATSInvalidFontData;
  std::string pattern = folder + "/font-XXXXXX";
  const int file = mkostemp(&pattern[0], O_CLOEXEC);  // mode 0600
  if (file < 0) return kATSInvalidFontData;
  const std::string path = pattern;
  const bool written = WriteAll(file, static_cast<const uint8_t*>(data), length);
  const bool closed = close(file) == 0;
  const std::vector<std::string> names = written && closed ? FaceNames(path) : std::vector<std::string>();
  if (names.empty() || !FcConfigAppFontAddFile(nullptr, reinterpret_cast<const FcChar8*>(path.c_str()))) {
    unlink(path.c_str());
    return kATSInvalidFontData;
  }
  state.files.push_back(OwnedPath{path, getpid()});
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
  const pid_t self = getpid();
  for (const OwnedPath& folder : state.folders)
    if (folder.owner == self) return folder.path.c_str();  // kept until the process ends
  return "";
}
