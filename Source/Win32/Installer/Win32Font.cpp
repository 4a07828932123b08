// The GDI font body (see Win32Font.h). GDI knows a registered font by the
// face name its resource file records after "FONTRES:"; Wine writes
// "FONTRES:??" there, so a face that is not a plain name is taken from the
// font file's own name table instead.
#include "Win32Font.h"

#include <cstring>
#include <vector>

#include "Engine/ResourceLookup.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "InstallerWindow.h"
#include "Tessaril/SystemInfo.h"
#include "WindowsText.h"

namespace {

using Bytes = std::vector<uint8_t>;

bool ReadWhole(const WideString& path, Bytes& out) {
  HANDLE file = CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (64 << 20);
  if (ok) {
    out.resize(size_t(size.QuadPart));
    DWORD read = 0;
    ok = ReadFile(file, out.data(), DWORD(out.size()), &read, nullptr) && read == out.size();
  }
  CloseHandle(file);
  return ok;
}

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

/// The font file's table directory and its "name" table, each at its offset
/// in a buffer of the file's size with the rest left zero: all that
/// ReadFontFamilyName reads, without reading the glyphs.
bool ReadNameTable(const WideString& path, Bytes& out) {
  HANDLE file = CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  auto readAt = [&](size_t offset, size_t count) {
    LARGE_INTEGER at{};
    at.QuadPart = LONGLONG(offset);
    DWORD read = 0;
    return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) &&
           ReadFile(file, out.data() + offset, DWORD(count), &read, nullptr) && read == count;
  };
  LARGE_INTEGER size{};
  bool ok = GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < (64 << 20);
  if (ok) out.assign(size_t(size.QuadPart), 0);
  // A file too short for a directory holds no name the parse would find.
  if (ok && out.size() >= 12 && readAt(0, 12)) {
    const size_t directory = 12 + size_t(Be16(out.data() + 4)) * 16;
    if (directory <= out.size() && readAt(12, directory - 12)) {
      for (size_t record = 12; record < directory; record += 16) {
        if (std::memcmp(out.data() + record, "name", 4) != 0) continue;
        const size_t offset = Be32(out.data() + record + 8);
        const size_t length = Be32(out.data() + record + 12);
        if (offset <= out.size() && length <= out.size() - offset) ok = readAt(offset, length);
        break;
      }
    }
  }
  CloseHandle(file);
  return ok;
}

/// A face name GDI can be asked for: printable, no '?', at most 31 characters.
bool IsPlainName(const ByteString& name) {
  if (name.empty() || name.size() > 31) return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == '?' || c == 0x7F) return false;
  return true;
}

/// The face the resource file names after its first "FONTRES:".
ByteString FaceFromResource(const Bytes& resource) {
  static const char kMarker[] = "FONTRES:";
  for (size_t i = 0; i + 9 <= resource.size(); ++i) {
    if (std::memcmp(resource.data() + i, kMarker, 8) != 0) continue;
    ByteString face;
    for (size_t j = i + 8; j < resource.size() && resource[j]; ++j) face += char(resource[j]);
    return face;
  }
  return ByteString();
}

/// The GDI font of the face at the character height, without GDI's own
/// smoothing (the supersampling smooths).
HFONT CreateFaceFont(const ByteString& face, int32_t height) {
  return CreateFontByName(face.c_str(), height, NONANTIALIASED_QUALITY);
}

/// The text without its bars, as UTF-16.
WideString WithoutBars(const ByteString& text) {
  ByteString plain;
  for (char c : text)
    if (c != '|') plain += c;
  return WideFromUtf8(plain);
}

struct Measure {
  int32_t width4 = 0;   // extent at four times the size
  int32_t ascent4 = 0;  // otmMacAscent
  int32_t height4 = 0;  // otmMacAscent - otmMacDescent
};

bool MeasureAt4x(const ByteString& face, const WideString& text, float size, Measure& out) {
  HDC screen = GetDC(nullptr);
  HFONT font = CreateFaceFont(face, int32_t(size * 4));
  bool ok = screen && font;
  if (ok) {
    HGDIOBJ old = SelectObject(screen, font);
    OUTLINETEXTMETRICW metrics{};
    metrics.otmSize = sizeof metrics;
    SIZE extent{};
    ok = GetOutlineTextMetricsW(screen, sizeof metrics, &metrics) != 0;
    if (ok && !text.empty()) ok = GetTextExtentPoint32W(screen, Wide(text), int(text.size()), &extent) != 0;
    SelectObject(screen, old);
    out.width4 = extent.cx;
    out.ascent4 = metrics.otmMacAscent;
    out.height4 = metrics.otmMacAscent - metrics.otmMacDescent;
  }
  if (font) DeleteObject(font);
  if (screen) ReleaseDC(nullptr, screen);
  return ok;
}

/// An earlier load's registration (this run's or a crashed one's).
// True when no file is left there.
bool RemoveStaleResource(const WideString& resource) {
  if (GetFileAttributesW(Wide(resource)) == INVALID_FILE_ATTRIBUTES) return true;
  RemoveFontResourceExW(Wide(resource), FR_PRIVATE, nullptr);
  PostMessageW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0);
  return DeleteFileW(Wide(resource)) != 0;
}

}  // namespace

ByteString ReadFontFamilyName(const uint8_t* bytes, size_t size) {
  if (!bytes || size < 12) return ByteString();
  const uint16_t tables = Be16(bytes + 4);
  if (12 + size_t(tables) * 16 > size) return ByteString();
  for (uint16_t t = 0; t < tables; ++t) {
    const uint8_t* record = bytes + 12 + size_t(t) * 16;
    if (std::memcmp(record, "name", 4) != 0) continue;
    const uint32_t offset = Be32(record + 8);
    const uint32_t length = Be32(record + 12);
    if (offset > size || length > size - offset || length < 6) return ByteString();
    const uint8_t* name = bytes + offset;
    const uint16_t count = Be16(name + 2);
    const uint32_t strings = Be16(name + 4);
    if (6 + size_t(count) * 12 > length || strings > length) return ByteString();
    ByteString mac;
    for (uint16_t i = 0; i < count; ++i) {
      const uint8_t* entry = name + 6 + size_t(i) * 12;
      const uint16_t platform = Be16(entry), encoding = Be16(entry + 2), id = Be16(entry + 6);
      const uint32_t textLength = Be16(entry + 8), textOffset = Be16(entry + 10);
      if (id != 1 || strings + textOffset + textLength > length) continue;
      const uint8_t* text = name + strings + textOffset;
      if (platform == 3 && (encoding == 1 || encoding == 0)) {
        WideString wide;
        for (uint32_t k = 0; k + 1 < textLength; k += 2) wide += Tessaril::String::WideChar(Be16(text + k));
        return Utf8FromWide(wide);
      }
      if (platform == 1 && mac.empty()) {
        for (uint32_t k = 0; k < textLength; ++k)
          if (text[k] < 0x80) mac += char(text[k]);
      }
    }
    return mac;
  }
  return ByteString();
}

Win32Font* Win32Font::Load(const ByteString& path) {
  const WideString fontPath = WideFromUtf8(ReplaceChar(path, '/', '\\'));
  if (GetFileAttributesW(Wide(fontPath)) == INVALID_FILE_ATTRIBUTES) return nullptr;
  const size_t slash = path.find_last_of("\\/");
  const ByteString fileName = slash == ByteString::npos ? path : path.substr(slash + 1);
  const ByteString baseName = fileName.substr(0, fileName.find('.'));
  WideString resource = WideFromUtf8(ReplaceChar(GetInstallerTempFolder() + baseName + ".fot", '/', '\\'));
  WideString registered = fontPath;
  WideString copy;
  bool resourceGone = false;  // the resource path is known to hold no file
  // The font and its resource file live in the all-users application-data
  // folder while the font is registered. When the copy cannot be made the
  // given file is registered from where it is, and nothing of it is deleted.
  char common[MAX_PATH];
  if (Tessaril::System::GetCommonAppDataPath(common, sizeof common)) {
    ByteString folder = ReplaceChar(common, '/', '\\');
    if (!folder.empty() && folder.back() != '\\') folder += '\\';
    folder += "Tessaril Entertainment\\";
    const WideString wideFolder = WideFromUtf8(folder);
    const WideString target = WideFromUtf8(folder + fileName);
    (void)CreateDirectoryW(Wide(wideFolder), nullptr);
    // Its earlier registration holds the old copy.
    const bool staleGone = RemoveStaleResource(WideFromUtf8(folder + baseName + ".fon"));
    if (lstrcmpiW(Wide(target), Wide(fontPath)) == 0 || CopyFileW(Wide(fontPath), Wide(target), FALSE)) {
      resource = WideFromUtf8(folder + baseName + ".fon");
      resourceGone = staleGone;
      registered = target;
      if (lstrcmpiW(Wide(target), Wide(fontPath)) != 0) copy = target;
    }
  }
  if (!resourceGone) (void)RemoveStaleResource(resource);
  // A failed load removes its copy at once; a registered resource stays
  // until the next load of the same name removes it.
  auto fail = [&copy]() -> Win32Font* {
    if (!copy.empty()) DeleteFileW(Wide(copy));
    return nullptr;
  };
  if (!CreateScalableFontResourceW(0, Wide(resource), Wide(registered), nullptr)) return fail();
  if (AddFontResourceExW(Wide(resource), FR_PRIVATE, nullptr) == 0) return fail();
  PostMessageW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0);

  Bytes bytes;
  if (!ReadWhole(resource, bytes)) return fail();
  ByteString face = FaceFromResource(bytes);
  if (!IsPlainName(face)) {
    Bytes file;
    face = ReadNameTable(registered, file) ? ReadFontFamilyName(file.data(), file.size()) : ByteString();
    if (!IsPlainName(face)) return fail();
  }
  // GDI must know the face by that name: a substitute would still measure.
  HDC screen = GetDC(nullptr);
  HFONT probe = CreateFaceFont(face, 12);
  bool usable = false;
  if (screen && probe) {
    HGDIOBJ old = SelectObject(screen, probe);
    WCHAR chosen[LF_FACESIZE] = {};
    SIZE extent{};
    usable = GetTextExtentPoint32W(screen, L"test", 4, &extent) && extent.cx > 0 &&
             GetTextFaceW(screen, LF_FACESIZE, chosen) > 0 && lstrcmpiW(chosen, Wide(WideFromUtf8(face))) == 0;
    SelectObject(screen, old);
  }
  if (probe) DeleteObject(probe);
  if (screen) ReleaseDC(nullptr, screen);
  if (!usable) return fail();
  Win32Font* font = new Win32Font;
  font->faceName_ = face;
  font->resourcePath_ = resource;
  font->copyPath_ = copy;
  return font;
}

Win32Font::~Win32Font() {
  if (GetFileAttributesW(Wide(resourcePath_)) != INVALID_FILE_ATTRIBUTES) {
    RemoveFontResourceExW(Wide(resourcePath_), FR_PRIVATE, nullptr);
    PostMessageW(HWND_BROADCAST, WM_FONTCHANGE, 0, 0);
    DeleteFileW(Wide(resourcePath_));
  }
  if (!copyPath_.empty()) DeleteFileW(Wide(copyPath_));
}

int32_t Win32Font::MeasureWidth(const ByteString& text, float size) {
  const WideString plain = WithoutBars(text);
  // No text has no width, measured or not (a run without a span asks twice).
  if (plain.empty()) return 0;
  Measure m;
  if (!MeasureAt4x(faceName_, plain, size, m)) return 0;
  return (m.width4 + 3) / 4;
}

int32_t Win32Font::LineHeight(float size) {
  const auto known = lineHeights_.find(size);
  if (known != lineHeights_.end()) return known->second;
  Measure m;
  if (!MeasureAt4x(faceName_, WideString(), size, m)) return 0;
  const int32_t height = (m.height4 + 3) / 4;
  lineHeights_.emplace(size, height);
  return height;
}

void Win32Font::Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) {
  if (!mask || width <= 0 || height <= 0) return;
  const WideString plain = WithoutBars(text);
  Measure m;
  if (!MeasureAt4x(faceName_, plain, size, m)) return;
  DIBSurface* surface = CreateDIBSurface(width * 4, height * 4, 32);
  if (!surface) return;
  HFONT font = CreateFaceFont(faceName_, int32_t(size * 4));
  if (font) {
    HGDIOBJ old = SelectObject(surface->dc, font);
    SetTextColor(surface->dc, RGB(0, 0, 0));
    SetBkColor(surface->dc, RGB(255, 255, 255));
    SetTextAlign(surface->dc, TA_BASELINE | TA_LEFT);
    const RECT all{0, 0, width * 4, height * 4};
    ExtTextOutW(surface->dc, 0, m.ascent4, ETO_CLIPPED | ETO_OPAQUE, &all, Wide(plain), UINT(plain.size()), nullptr);
    GdiFlush();
    SelectObject(surface->dc, old);
    DeleteObject(font);
    const uint8_t* pixels = static_cast<const uint8_t*>(surface->pixels);
    for (int32_t y = 0; y < height; ++y) {
      for (int32_t x = 0; x < width; ++x) {
        int32_t count = 0;
        for (int32_t sy = 0; sy < 4; ++sy) {
          const uint8_t* row = pixels + size_t(y * 4 + sy) * surface->stride + size_t(x) * 16;
          for (int32_t sx = 0; sx < 4; ++sx) count += row[sx * 4 + 1] < 128;  // the green byte
        }
        mask[size_t(y) * width + x] = uint8_t(count * 255 >> 4);
      }
    }
  }
  surface->Destroy();
  delete surface;
}
