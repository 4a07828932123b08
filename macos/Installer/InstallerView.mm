// The page view and its page host (see InstallerView.h): the surface, the
// 60 Hz timer, painting of the dirty rectangles, mouse and keys, cursors,
// the window's size and title, the text fields of the pages, the platform's
// game launch, and the tests' back-buffer dump.
#import "InstallerView.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "Compat/CarbonEvents.h"
#include "Controller/ProgressDisplay.h"
#include "Controller/TestHooks.h"
#include "MacOSFont.h"
#include "Pages/PageManager.h"
#include "PlatformServices.h"
#include "Sound/InstallerSound.h"
#include "Tessaril/File.h"
#include "Tessaril/URL/Browser.h"

namespace {

InstallerView* gView = nil;
bool gWindowCentred = false;

/// The page's point under a point of the view: y counted from the top.
Pages::Point PagePoint(InstallerView* view, NSPoint location) {
  return Pages::Point{int32_t(location.x), view->windowHeight - int32_t(location.y)};
}

NSRect ViewRect(InstallerView* view, const Pages::Rect& r) {
  return NSMakeRect(r.left, view->windowHeight - r.bottom, r.right - r.left, r.bottom - r.top);
}

/// Cursors from files, one per resolved path; a file that does not load
/// keeps nil, and the current cursor stays.
NSCursor* CursorFromFile(const ByteString& path) {
  static std::map<ByteString, NSCursor*> cursors;
  auto found = cursors.find(path);
  if (found != cursors.end()) return found->second;
  NSCursor* cursor = nil;
  NSImage* image = [[NSImage alloc] initWithContentsOfFile:[NSString stringWithUTF8String:path.c_str()]];
  if (image && [image isValid]) cursor = [[NSCursor alloc] initWithImage:image hotSpot:NSMakePoint(0, 0)];
  [image release];
  cursors.emplace(path, cursor);
  return cursor;
}

/// The page runtime's view of the main window.
class ViewPageHost : public Pages::PageHost {
 public:
  Pages::Surface GetBackBuffer() override { return gView ? [gView backBuffer] : Pages::Surface{}; }
  void BlitToScreen(const Pages::Rect& r) override {
    if (!gView) return;
    [gView blitToScreen:r];
    const Pages::Surface surface = [gView backBuffer];
    TestHooks::DumpBackBuffer(surface.pixels, surface.stride, surface.width, surface.height,
                              Pages::GetPageManager().GetCurrentPage());
  }
  bool HasWindow() override { return gView != nil; }
  void SetWindowSize(int32_t width, int32_t height) override {
    const Vector2I size{width, height};
    InstallerSetWindowSize(&size);
  }
  void SetWindowTitle(const ByteString& title) override { InstallerSetWindowTitle(title.c_str()); }
  void SetEventAllowedTime() override { InstallerSetEventAllowedTime(); }
  void MinimizeWindow() override {
    if (gView) [[gView window] miniaturize:nil];
  }
  void ToggleSound() override { Tessaril::Sound::InstallerToggleSound(); }
  bool IsSoundMuted() override { return Tessaril::Sound::InstallerIsSoundMuted(); }
  void RunSoundCommand(const Pages::SoundCommand& c) override { Pages::RunInstallerSoundCommand(c); }
  void SetCursor(const ByteString& file, bool) override {
    static NSCursor* current = nil;
    NSCursor* cursor = file.empty() ? [NSCursor arrowCursor] : CursorFromFile(file);
    if (!cursor || cursor == current) return;
    current = cursor;
    [cursor set];
  }
  bool OpenURL(const char* url) override { return Tessaril::URL::OpenURLInBrowser(url); }
  bool CreateTextEntryField(Pages::PageWidget& widget) override;
  bool ReadTextEntryField(const Pages::PageWidget& widget, ByteString& text) override;
  void DestroyTextEntryField(Pages::PageWidget& widget) override;
  // The pages' launches take the application's own: the arguments as words,
  // and only a program that no other user could have replaced.
  bool LaunchGame(const ByteString& programs, const ByteString& arguments) override {
    return ::InstallerLaunchGame(programs, arguments);
  }
};

NSColor* ColourOf(uint32_t argb) {
  return [NSColor colorWithCalibratedRed:CGFloat((argb >> 16) & 0xFF) / 255
                                   green:CGFloat((argb >> 8) & 0xFF) / 255
                                    blue:CGFloat(argb & 0xFF) / 255
                                   alpha:CGFloat(argb >> 24) / 255];
}

// A borderless field over the widget's rectangle, the page showing through
// it, in the widget's colour and font. Made while the page paints: it is
// drawn with the widget's next repaint, which the invalidation asks for.
bool ViewPageHost::CreateTextEntryField(Pages::PageWidget& widget) {
  if (!gView || widget.type != Pages::kTextEntry || widget.nativeControl) return false;
  NSTextField* field = [[(widget.passwordField ? [NSSecureTextField class] : [NSTextField class]) alloc]
      initWithFrame:ViewRect(gView, widget.nativeRect)];
  if (!field) return false;
  [field setTextColor:ColourOf(widget.color)];
  [field setFont:MacOSFont::GetNSFont(widget.font, float(widget.size))];
  [field setBackgroundColor:[NSColor whiteColor]];
  [field setDrawsBackground:NO];
  [field setBordered:NO];
  [field setBezeled:NO];
  [field setEditable:YES];
  [field setSelectable:YES];
  [field setFocusRingType:NSFocusRingTypeNone];
  [gView addSubview:field];
  widget.nativeControl = field;  // the widget keeps the allocation's reference
  [field setNeedsDisplay:YES];
  Pages::GetPageManager().InvalidateWidget(&widget);
  return true;
}

bool ViewPageHost::ReadTextEntryField(const Pages::PageWidget& widget, ByteString& text) {
  NSTextField* field = static_cast<NSTextField*>(widget.nativeControl);
  if (!field) return false;
  // A field being edited holds its text in the field editor until it ends.
  NSWindow* window = [field window];
  if (window && [window firstResponder] == [field currentEditor]) [field validateEditing];
  const char* utf8 = [[field stringValue] UTF8String];
  text = utf8 ? utf8 : "";
  return true;
}

void ViewPageHost::DestroyTextEntryField(Pages::PageWidget& widget) {
  NSTextField* field = static_cast<NSTextField*>(widget.nativeControl);
  widget.nativeControl = nullptr;
  if (!field) return;
  // A field that is being edited gives its editor back before it goes.
  NSWindow* window = [field window];
  if (window && [field currentEditor]) [window makeFirstResponder:gView];
  [field removeFromSuperview];
  [field release];
}

NSArray* TimerModes() {
  return [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode, NSEventTrackingRunLoopMode, nil];
}

}  // namespace

@implementation InstallerView

- (void)awakeFromNib {
  captionHit = NO;
  mouseIsDown = NO;
  rectsToUpdate = nullptr;
  eventTimeAllowed = 0;
  windowHeight = int32_t([self frame].size.height);
  gView = self;
  // In the modal modes too: the page keeps animating under a sheet.
  timer = [[NSTimer timerWithTimeInterval:1.0 / 60.0
                                   target:self
                                 selector:@selector(updateTimer)
                                 userInfo:nil
                                  repeats:YES] retain];
  NSArray* modes = TimerModes();
  for (NSUInteger i = 0; i < [modes count]; ++i) [[NSRunLoop currentRunLoop] addTimer:timer forMode:[modes objectAtIndex:i]];
  [[self window] center];
}

- (void)stopTimer {
  [timer invalidate];
  [timer release];
  timer = nil;
}

- (void)dealloc {
  [self stopTimer];
  if (gView == self) gView = nil;
  std::free(surface);
  [super dealloc];
}

- (BOOL)isOpaque {
  return YES;
}

- (BOOL)acceptsFirstResponder {
  return YES;
}

- (BOOL)acceptsFirstMouse:(NSEvent*)event {
  (void)event;
  return YES;
}

- (int32_t)windowHeight {
  return windowHeight;
}

- (double)getEventAllowedTime {
  return eventTimeAllowed;
}

- (void)setEventAllowedTime:(double)time {
  eventTimeAllowed = time;
}

- (Pages::Surface)backBuffer {
  const int32_t width = int32_t([self bounds].size.width);
  const int32_t height = windowHeight;
  if (width <= 0 || height <= 0) return Pages::Surface{};
  if (!surface || width != surfaceWidth || height != surfaceHeight) {
    std::free(surface);
    surface = static_cast<uint8_t*>(std::calloc(size_t(width) * height, 4));
    surfaceWidth = surface ? width : 0;
    surfaceHeight = surface ? height : 0;
    if (!surface) return Pages::Surface{};
  }
  return Pages::Surface{surface, surfaceWidth * 4, surfaceWidth, surfaceHeight};
}

- (void)blitToScreen:(const Pages::Rect&)rect {
  if (!painting || !surface) return;
  Pages::Rect r = Pages::IntersectRects(rect, Pages::Rect{0, 0, surfaceHeight, surfaceWidth});
  if (r.IsEmpty()) return;
  const int32_t width = r.Width();
  const int32_t height = r.Height();
  NSBitmapImageRep* bitmap = [[NSBitmapImageRep alloc] initWithBitmapDataPlanes:NULL
                                                                    pixelsWide:width
                                                                    pixelsHigh:height
                                                                 bitsPerSample:8
                                                               samplesPerPixel:3
                                                                      hasAlpha:NO
                                                                      isPlanar:NO
                                                                colorSpaceName:NSDeviceRGBColorSpace
                                                                   bytesPerRow:width * 3
                                                                  bitsPerPixel:24];
  uint8_t* out = [bitmap bitmapData];
  for (int32_t y = 0; y < height; ++y) {
    const uint8_t* pixel = surface + (size_t(r.top + y) * surfaceWidth + r.left) * 4;
    uint8_t* target = out + size_t(y) * width * 3;
    for (int32_t x = 0; x < width; ++x, pixel += 4, target += 3) {
      target[0] = pixel[2];
      target[1] = pixel[1];
      target[2] = pixel[0];
    }
  }
  [bitmap drawInRect:ViewRect(self, r)];
  [bitmap release];
}

- (void)drawRect:(NSRect)rect {
  Pages::PageManager& pages = Pages::GetPageManager();
  painting = YES;
  if (!rectsToUpdate) {
    // A redraw the system asked for.
    const Pages::Rect update{windowHeight - int32_t(rect.origin.y + rect.size.height), int32_t(rect.origin.x),
                             windowHeight - int32_t(rect.origin.y), int32_t(rect.origin.x + rect.size.width)};
    pages.Paint(update);
  } else {
    for (auto r = rectsToUpdate->rbegin(); r != rectsToUpdate->rend(); ++r) pages.Paint(*r);
  }
  painting = NO;
}

- (void)setWindowSize:(const Vector2I*)size {
  windowHeight = size->y;
  NSWindow* window = [self window];
  [window setContentSize:NSMakeSize(size->x, size->y)];
  [self setFrame:NSMakeRect(0, 0, size->x, size->y)];
  [window makeKeyAndOrderFront:nil];
  [self setNeedsDisplay:YES];
}

- (void)flushDirtyRects {
  Pages::PageManager& pages = Pages::GetPageManager();
  std::vector<Pages::Rect> rects;
  pages.CollectDirtyRects(rects);
  if (!rects.empty()) {
    Pages::Rect all = rects.front();
    for (const Pages::Rect& r : rects) all = Pages::UnionRects(all, r);
    rectsToUpdate = &rects;
    [self displayRect:ViewRect(self, all)];
    rectsToUpdate = nullptr;
  }
  pages.ClearDirtyFlags();
}

- (void)updateTimer {
  Pages::PageManager& pages = Pages::GetPageManager();
  NSWindow* window = [self window];
  // The view is sent no moves: the pointer is read on every tick. Outside
  // the view, or with another window in front, no widget stays hot.
  const NSPoint location = [self convertPoint:[window mouseLocationOutsideOfEventStream] fromView:nil];
  if ([window isKeyWindow] && NSPointInRect(location, [self bounds]))
    pages.OnPointerMove(PagePoint(self, location));
  else
    pages.OnPointerLeave();
  GetProgressDisplay().ShowWaiting(true);
  (void)pages.Tick();
  [self flushDirtyRects];
}

- (void)mouseDown:(NSEvent*)event {
  if ([event timestamp] <= eventTimeAllowed) return;
  mouseIsDown = YES;
  initialLocation = [event locationInWindow];
  Pages::GetPageManager().OnButtonDown(PagePoint(self, [self convertPoint:initialLocation fromView:nil]));
  [self flushDirtyRects];
}

- (void)mouseUp:(NSEvent*)event {
  if ([event timestamp] <= eventTimeAllowed) return;
  mouseIsDown = NO;
  captionHit = NO;
  Pages::GetPageManager().OnButtonUp(PagePoint(self, [self convertPoint:[event locationInWindow] fromView:nil]));
  [self flushDirtyRects];
}

- (void)keyDown:(NSEvent*)event {
  // Dead keys give no characters; keys beyond Latin-1 name no hotkey.
  NSString* characters = [event characters];
  if ([characters length] == 0) return;
  const unichar c = [characters characterAtIndex:0];
  if (c == 0 || c > 0xFF) return;
  if (Pages::GetPageManager().OnKey(char(c))) [self flushDirtyRects];
}

@end

InstallerView* InstallerGetView() { return gView; }

void InstallerSetWindowSize(const Vector2I* size) {
  if (!gView || !size || size->x <= 0 || size->y <= 0) return;
  [gView setWindowSize:size];
  if (!gWindowCentred) {
    gWindowCentred = true;
    [[gView window] center];
  }
}

void InstallerSetWindowTitle(const char* title) {
  if (!gView) return;
  NSString* text = title ? [NSString stringWithUTF8String:title] : nil;
  [[gView window] setTitle:text ? text : @""];
}

void InstallerSetEventAllowedTime() {
  if (gView) [gView setEventAllowedTime:GetCurrentEventTime()];
}

void InstallerInstallPageHost() {
  static ViewPageHost host;
  Pages::PageManager& pages = Pages::GetPageManager();
  pages.SetHost(&host);
  // The arrow stands for the wait cursor, and a press lasts while the
  // pointer is outside: AppKit sends the view the release of its press.
  Pages::InputRules rules;
  rules.showWaitCursor = false;
  rules.leaveEndsPress = false;
  pages.SetInputRules(rules);
}
