// What the tests of the macOS application's pieces share: the application
// object (made once, before any test, in a home folder of the test's own for
// GNUstep's defaults), an autorelease pool per test, and views and images
// rendered offscreen into RGBA pixels.
#pragma once

#import <AppKit/AppKit.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/File.h"

namespace MacTest {

/// Makes the shared application (of the class given, when it is the first)
/// once per process.
inline void EnsureApplication(Class applicationClass = Nil) {
  static bool made = false;
  if (made) return;
  made = true;
  if (const char* home = std::getenv("HOME")) (void)Tessaril::File::CreateDirectory(home, true);
  if (applicationClass)
    [applicationClass sharedApplication];
  else
    [NSApplication sharedApplication];
}

/// A pool per test; the application exists before the test body runs.
class AppKitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureApplication();
    pool_ = [[NSAutoreleasePool alloc] init];
  }
  void TearDown() override { [pool_ release]; }

 private:
  NSAutoreleasePool* pool_ = nil;
};

/// Pixels of an offscreen drawing: width x height RGBA words (r in the low
/// byte), rows top-down.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> rgba;
  uint32_t At(int x, int y) const { return rgba[size_t(y) * size_t(width) + size_t(x)]; }
  uint8_t Alpha(int x, int y) const { return uint8_t(At(x, y) >> 24); }
};

/// Reads back what was drawn into the image's focused representation.
inline Pixels ReadFocused(int width, int height) {
  Pixels out;
  NSBitmapImageRep* rep = [[NSBitmapImageRep alloc] initWithFocusedViewRect:NSMakeRect(0, 0, width, height)];
  if (!rep) return out;
  out.width = int([rep pixelsWide]);
  out.height = int([rep pixelsHigh]);
  const int samples = int([rep samplesPerPixel]);
  const long rowBytes = long([rep bytesPerRow]);
  const unsigned char* data = [rep bitmapData];
  out.rgba.resize(size_t(out.width) * size_t(out.height));
  for (int y = 0; y < out.height; ++y)
    for (int x = 0; x < out.width; ++x) {
      const unsigned char* p = data + y * rowBytes + x * samples;
      const uint32_t a = samples == 4 ? p[3] : 255;
      out.rgba[size_t(y) * size_t(out.width) + size_t(x)] = p[0] | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | a << 24;
    }
  [rep release];
  return out;
}

/// The view drawn (drawRect: over its bounds) into a transparent image of
/// its size.
inline Pixels RenderView(NSView* view) {
  const NSSize size = [view bounds].size;
  NSImage* image = [[NSImage alloc] initWithSize:size];
  [image lockFocus];
  [view drawRect:[view bounds]];
  Pixels pixels = ReadFocused(int(size.width), int(size.height));
  [image unlockFocus];
  [image release];
  return pixels;
}

/// An image of one colour (RGBA word as in Pixels).
inline NSImage* SolidImage(int width, int height, uint32_t rgba) {
  NSImage* image = [[[NSImage alloc] initWithSize:NSMakeSize(width, height)] autorelease];
  [image lockFocus];
  [[NSColor colorWithDeviceRed:(rgba & 0xFF) / 255.0
                         green:((rgba >> 8) & 0xFF) / 255.0
                          blue:((rgba >> 16) & 0xFF) / 255.0
                         alpha:(rgba >> 24) / 255.0] set];
  NSRectFill(NSMakeRect(0, 0, width, height));
  [image unlockFocus];
  return image;
}

// GNUstep's count of live objects per class (NSDebug.h declares it only
// without NDEBUG; the library always has it).
extern "C" BOOL GSDebugAllocationActive(BOOL active);
extern "C" int GSDebugAllocationCount(Class c);
extern "C" Class* GSDebugAllocationClassList(void);

/// The class's name, its own objects gone before the counts are read on.
inline std::string ClassName(Class c) {
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  const std::string name = [NSStringFromClass(c) UTF8String];
  [pool release];
  return name;
}

/// Runs `use` three times (its own autorelease pool each time): once to fill
/// the system's caches, once with GNUstep counting the objects of every
/// class, once more; after the last, every class has as many live objects
/// as after the second: what `use` made, it released.
inline void ExpectNoObjectLeft(const std::function<void()>& use) {
  auto pooled = [&] {
    NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
    use();
    [pool release];
  };
  pooled();
  GSDebugAllocationActive(YES);
  pooled();
  std::map<std::string, int> before;
  Class* counted = GSDebugAllocationClassList();
  for (Class* c = counted; c && *c; ++c) before[ClassName(*c)] = GSDebugAllocationCount(*c);
  std::free(counted);
  pooled();
  counted = GSDebugAllocationClassList();
  for (Class* c = counted; c && *c; ++c)
    EXPECT_EQ(before[ClassName(*c)], GSDebugAllocationCount(*c)) << ClassName(*c) << " objects left";
  std::free(counted);
  GSDebugAllocationActive(NO);
}

}  // namespace MacTest
