// The AppKit font body (see MacOSFont.h). A run is drawn in white into a
// transparent image of the run's size, its top at the image's top; the
// image's alpha is the run's coverage.
#import "MacOSFont.h"

#import <AppKit/AppKit.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Compat/ATSFont.h"
#include "Engine/InstallerFile.h"

namespace {

NSString* NameString(CFStringRef name) {
  if (!name) return nil;
#if TESSARIL_OS_DARWIN
  return (NSString*)name;
#else
  char text[256];
  if (!CFStringGetCString(name, text, sizeof text, kCFStringEncodingUTF8)) return nil;
  return [NSString stringWithUTF8String:text];
#endif
}

// The text without its bars, as AppKit takes it.
NSString* PlainText(const ByteString& text) {
  ByteString plain;
  for (char c : text)
    if (c != '|') plain += c;
  NSString* string = [NSString stringWithUTF8String:plain.c_str()];
  return string ? string : @"";
}

NSDictionary* Attributes(NSFont* font, NSColor* colour) {
  NSMutableDictionary* attributes = [NSMutableDictionary dictionary];
  if (font) [attributes setObject:font forKey:NSFontAttributeName];
  if (colour) [attributes setObject:colour forKey:NSForegroundColorAttributeName];
  return attributes;
}

int32_t Ceiling(double value) { return value > 0 ? int32_t(std::ceil(value - 1e-6)) : 0; }

}  // namespace

MacOSFont::~MacOSFont() {
  if (postScriptName_) CFRelease(postScriptName_);
}

MacOSFont* MacOSFont::Load(const ByteString& path) {
  ByteBuffer buffer;
  if (ReadFileIntoBuffer(path, buffer).IsFatal() || buffer.Count() == 0) return nullptr;
  ATSFontContainerRef container = 0;
  if (ATSFontActivateFromMemory(const_cast<uint8_t*>(buffer.Data()), buffer.Count(), kATSFontContextLocal,
                                kATSFontFormatUnspecified, nullptr, kATSOptionFlagsDefault, &container) != noErr)
    return nullptr;
  ATSFontRef fonts[100];
  ItemCount count = 0;
  if (ATSFontFindFromContainer(container, kATSOptionFlagsDefault, 100, fonts, &count) != noErr || count == 0)
    return nullptr;
  CFStringRef name = nullptr;
  if (ATSFontGetPostScriptName(fonts[0], kATSOptionFlagsDefault, &name) != noErr || !name) return nullptr;
  MacOSFont* font = new MacOSFont;
  font->postScriptName_ = name;
  return font;
}

MacOSFont* MacOSFont::Default() { return new MacOSFont; }

NSFont* MacOSFont::GetNSFont(const Font* font, float size) {
  const MacOSFont* mac = dynamic_cast<const MacOSFont*>(font);
  NSString* name = mac ? NameString(mac->postScriptName_) : nil;
  NSFont* face = name ? [NSFont fontWithName:name size:size] : nil;
  return face ? face : [NSFont boldSystemFontOfSize:size];
}

ByteString MacOSFont::GetFaceName() const {
  NSString* name = NameString(postScriptName_);
  return name ? ByteString([name UTF8String]) : ByteString();
}

int32_t MacOSFont::MeasureWidth(const ByteString& text, float size) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSString* plain = PlainText(text);
  // GNUstep gives an empty text a width of 1.
  const NSSize extent = [plain length] ? [plain sizeWithAttributes:Attributes(GetNSFont(this, size), nil)] : NSZeroSize;
  const int32_t width = Ceiling(extent.width);
  [pool release];
  return width;
}

int32_t MacOSFont::LineHeight(float size) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSFont* font = GetNSFont(this, size);
  const int32_t height = Ceiling([font ascender] - [font descender]);
  [pool release];
  return height;
}

void MacOSFont::Rasterise(const ByteString& text, float size, uint8_t* mask, int32_t width, int32_t height) {
  if (!mask || width <= 0 || height <= 0) return;
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  NSFont* font = GetNSFont(this, size);
  NSImage* image = [[NSImage alloc] initWithSize:NSMakeSize(width, height)];
  [image lockFocus];
  // The line's box: its top at the image's top (AppKit's y grows upward).
  const CGFloat line = CGFloat(Ceiling([font ascender] - [font descender]));
  [PlainText(text) drawAtPoint:NSMakePoint(0, height - line) withAttributes:Attributes(font, [NSColor whiteColor])];
  NSBitmapImageRep* drawn = [[NSBitmapImageRep alloc] initWithFocusedViewRect:NSMakeRect(0, 0, width, height)];
  [image unlockFocus];
  if (drawn && [drawn samplesPerPixel] == 4 && [drawn bitsPerSample] == 8) {
    const int32_t rows = std::min<int32_t>(height, int32_t([drawn pixelsHigh]));
    const int32_t columns = std::min<int32_t>(width, int32_t([drawn pixelsWide]));
    const unsigned char* data = [drawn bitmapData];
    const long rowBytes = long([drawn bytesPerRow]);
    for (int32_t y = 0; y < rows; ++y)  // rows top-down, as the mask's
      for (int32_t x = 0; x < columns; ++x) mask[size_t(y) * size_t(width) + size_t(x)] = data[y * rowBytes + x * 4 + 3];
  }
  [drawn release];
  [image release];
  [pool release];
}
