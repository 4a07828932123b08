// The licence sheet's document view (see LicenceView.h).
#import "LicenceView.h"

#include <functional>
#include <memory>
#include <vector>

#include "HtmlView/HtmlView.h"
#include "Tessaril/Thread.h"
#include "Tessaril/URL/Browser.h"

namespace {

/// The layout recurses once per level of the document's nesting.
constexpr uint32_t kLayoutStackBytes = 8u << 20;

int32_t RunLayoutTask(void* argument) {
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
  return 0;
}

bool StartLayoutTask(std::function<void()> task) {
  auto* owned = new std::function<void()>(std::move(task));
  Tessaril::Thread::ThreadRecord* record = nullptr;
  if (!Tessaril::Thread::Create(&RunLayoutTask, owned, &record, "HtmlView layout", 0, kLayoutStackBytes)) {
    delete owned;
    return false;
  }
  (void)Tessaril::Thread::Release(record);
  return true;
}

bool OpenLink(const std::string& address) {
  const char* text = address.c_str();
  return Tessaril::URL::IsMailUrl(text) ? Tessaril::URL::OpenMailUrl(text) : Tessaril::URL::OpenURLInBrowser(text);
}

}  // namespace

struct LicenceViewState {
  HtmlView::View document;
  std::vector<uint8_t> pixels;  // the surface the view draws into
};

@implementation LicenceView

- (void)stopLayoutTimer {
  [layoutTimer invalidate];
  [layoutTimer release];
  layoutTimer = nil;
}

// While a layout is under way: shows it once it is done.
- (void)lookForLayout:(NSTimer*)timer {
  (void)timer;
  if (state->document.Update()) [self setNeedsDisplay:YES];
  if (state->document.GetReadyState() != HtmlView::kReadyLoading) [self stopLayoutTimer];
}

- (void)watchLayout {
  if (layoutTimer || state->document.GetReadyState() != HtmlView::kReadyLoading) return;
  layoutTimer = [[NSTimer timerWithTimeInterval:0.02
                                         target:self
                                       selector:@selector(lookForLayout:)
                                       userInfo:nil
                                        repeats:YES] retain];
  // (the sheets run modal loops)
  NSArray* modes = [NSArray arrayWithObjects:NSDefaultRunLoopMode, NSModalPanelRunLoopMode,
                                             NSEventTrackingRunLoopMode, nil];
  for (NSUInteger i = 0; i < [modes count]; ++i)
    [[NSRunLoop currentRunLoop] addTimer:layoutTimer forMode:[modes objectAtIndex:i]];
}

- (id)initWithFrame:(NSRect)frame {
  self = [super initWithFrame:frame];
  if (!self) return nil;
  state = new LicenceViewState;
  state->document.Resize(int32_t(frame.size.width), int32_t(frame.size.height));
  state->document.SetBackgroundLayout(&StartLayoutTask, nullptr);
  state->document.SetLinkOpener(&OpenLink);
  return self;
}

- (void)dealloc {
  [self stopLayoutTimer];
  delete state;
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

- (BOOL)loadFile:(const char*)path {
  const NSSize size = [self bounds].size;
  state->document.Resize(int32_t(size.width), int32_t(size.height));
  bool loaded = false;
  if (path) loaded = state->document.LoadFile(path);
  else state->document.Refuse("no document was named");
  [self watchLayout];
  [self setNeedsDisplay:YES];
  return loaded ? YES : NO;
}

- (BOOL)isScrolledToEnd {
  return state->document.GetReadyState() == HtmlView::kReadyComplete &&
                 state->document.GetScrollTop() >= state->document.GetMaxScrollTop()
             ? YES
             : NO;
}

- (int32_t)scrollTop {
  return state->document.GetScrollTop();
}

- (int32_t)maxScrollTop {
  return state->document.GetMaxScrollTop();
}

- (void)drawRect:(NSRect)dirty {
  (void)dirty;
  const int32_t width = int32_t([self bounds].size.width);
  const int32_t height = int32_t([self bounds].size.height);
  if (width <= 0 || height <= 0) return;
  state->pixels.assign(size_t(width) * height * 4, 0);
  const HtmlView::Surface surface{state->pixels.data(), width * 4, width, height};
  state->document.Draw(surface);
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
  const uint8_t* in = state->pixels.data();
  for (size_t i = 0, n = size_t(width) * height; i < n; ++i, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  [bitmap drawInRect:[self bounds]];
  [bitmap release];
}

// A link opens when the button is released over the link it was pressed on.
- (void)mouseDown:(NSEvent*)event {
  [[self window] makeFirstResponder:self];
  const NSPoint at = [self convertPoint:[event locationInWindow] fromView:nil];
  state->document.MouseDown(int32_t(at.x), int32_t([self bounds].size.height - at.y));
}

- (void)mouseUp:(NSEvent*)event {
  const NSPoint at = [self convertPoint:[event locationInWindow] fromView:nil];
  (void)state->document.MouseUp(int32_t(at.x), int32_t([self bounds].size.height - at.y));
}

- (void)moved:(bool)moved {
  if (moved) [self setNeedsDisplay:YES];
}

- (void)scrollWheel:(NSEvent*)event {
  // Up (away from the user) is positive on both sides.
  const double notches = [event deltaY];
  if (notches == 0) return;
  [self moved:state->document.ScrollWheel(int32_t(notches * HtmlView::kWheelDelta))];
}

- (void)keyDown:(NSEvent*)event {
  NSString* characters = [event charactersIgnoringModifiers];
  if ([characters length] == 0) return;
  HtmlView::View& document = state->document;
  switch ([characters characterAtIndex:0]) {
    case NSDownArrowFunctionKey: [self moved:document.ScrollLines(1)]; break;
    case NSUpArrowFunctionKey: [self moved:document.ScrollLines(-1)]; break;
    case NSPageDownFunctionKey:
    case ' ': [self moved:document.ScrollPages(1)]; break;
    case NSPageUpFunctionKey: [self moved:document.ScrollPages(-1)]; break;
    case NSEndFunctionKey: [self moved:document.ScrollTo(document.GetMaxScrollTop())]; break;
    case NSHomeFunctionKey: [self moved:document.ScrollTo(0)]; break;
    default: [super keyDown:event]; break;
  }
}

@end
