// The skinned controls on real windows under Wine: the decoders' bitmaps, the
// GDI blits against the memory-bitmap rules, the subclassing and its undoing,
// the picture button, the scroll bar's notifications (its timers driven by
// hand), the progress bar's messages and the colour list's erasing.
#include <windows.h>
#include <commctrl.h>

#include <vector>

#include "GTest.h"
#include "Skin/SkinBlit.h"
#include "SkinPngBuilder.h"
#include "SkinWin32/SkinControls.h"
#include "SkinWin32/SkinResMng.h"
#include "SkinWin32/SkinWindow.h"

using namespace Tessaril::Skin;

#ifndef GR_GDIOBJECTS
#define GR_GDIOBJECTS 0  // not in every SDK's headers
#endif

namespace {

// A top-level window that keeps the notifications its children post.
LRESULT CALLBACK ParentProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Nothing is recorded here. A posted message waits in the thread's queue until
  // TakeScrollRequests removes it, whereas a message that is sent arrives here directly and stays
  // invisible to the tests.
  return DefWindowProcW(window, message, wParam, lParam);
}

// Returns a hidden window (no WS_VISIBLE) without caption or border, which the caller destroys,
// and its children with it. A failure is reported but null is still returned, since a function
// with a return value cannot use ASSERT.
HWND MakeParent(int width = 400, int height = 300) {
  static bool registered = false;
  // A window class can be registered just once per process under one name, while several tests
  // call this function.
  if (!registered) {
    WNDCLASSW c{};
    c.lpfnWndProc = ParentProc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.lpszClassName = L"SkinTestParent";
    RegisterClassW(&c);
    registered = true;
  }
  HWND window = CreateWindowExW(0, L"SkinTestParent", L"parent", WS_POPUP, 0, 0, width, height, nullptr, nullptr,
                                GetModuleHandleW(nullptr), nullptr);
  // Without a display driver in the prefix no window can be made (see
  // tessaril_start_wine in scripts/setup.sh).
  EXPECT_NE(nullptr, window) << "no window: the Wine prefix has no display driver";
  return window;
}

// For a WS_CHILD window the menu parameter carries the control id, hence the casts. The window
// needs no destroying of its own: it goes with its parent.
HWND MakeChild(HWND parent, const wchar_t* cls, int id, int x, int y, int w, int h, DWORD style = 0) {
  return CreateWindowExW(0, cls, L"", WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
}

// The WM_VSCROLL requests posted to the window so far (the low words).
std::vector<int> TakeScrollRequests(HWND parent, std::vector<int>* positions = nullptr) {
  // Removes what it returns, so a second call yields just the requests posted since the first.
  // Positions are appended to the caller's vector, which must be cleared between calls if indexes
  // are to start at 0 again.
  std::vector<int> requests;
  MSG msg;
  // The filter takes WM_VSCROLL alone. Real WM_TIMER messages are therefore not dispatched, and
  // the bar's repeats advance through Tick and not through elapsed time.
  while (PeekMessageW(&msg, parent, WM_VSCROLL, WM_VSCROLL, PM_REMOVE)) {
    requests.push_back(LOWORD(msg.wParam));
    if (positions) positions->push_back(HIWORD(msg.wParam));
  }
  return requests;
}

// A DIB section's bytes.
std::vector<uint8_t> DibBytes(HBITMAP bitmap, DIBSECTION* out = nullptr) {
  DIBSECTION dib{};
  // GetObjectW fills a whole DIBSECTION just for a DIB section. For another kind of bitmap, or for
  // null, the size differs and the result is empty.
  if (GetObjectW(bitmap, sizeof dib, &dib) != sizeof dib) return {};
  if (out) *out = dib;
  const uint8_t* bits = static_cast<const uint8_t*>(dib.dsBm.bmBits);
  // The copy includes the padding at the end of the rows and stays valid after the bitmap is
  // deleted.
  return std::vector<uint8_t>(bits, bits + size_t(dib.dsBm.bmWidthBytes) * dib.dsBm.bmHeight);
}

// The caller owns the bitmap. The rows must already hold their padding, and the pointer given
// through bitsOut is valid just as long as the bitmap lives.
HBITMAP MakeDib(int w, int h, int bpp, const std::vector<uint8_t>& rows, void** bitsOut = nullptr) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = w;
  // A negative height makes the rows run top-down, so the first bytes given are the top row, as in
  // the memory-bitmap views.
  info.bmiHeader.biHeight = -h;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = WORD(bpp);
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  // Row sizes round up to 4 bytes: 2 pixels of 24 bits are 6 bytes, stored as 8. The smaller of
  // the two sizes is copied, so a short vector is not read past its end.
  if (bitmap && !rows.empty()) memcpy(bits, rows.data(), std::min(rows.size(), size_t(((w * bpp / 8 + 3) & ~3) * h)));
  if (bitsOut) *bitsOut = bits;
  return bitmap;
}

}  // namespace

TEST(SkinDecoderTest, PngBecomesTopDownDibSection) {
  // 2 × 2 RGBA: the first row red half transparent and clear, the second opaque.
  std::vector<uint8_t> file =
      SkinTest::BuildRgbaPng(2, 2, {0x80FF0000, 0x00FFFFFF, 0xFF0000FF, 0xFF102030});
  HBITMAP bitmap = LoadSkinPng(file.data(), file.size());
  ASSERT_NE(nullptr, bitmap);
  DIBSECTION dib{};
  std::vector<uint8_t> bytes = DibBytes(bitmap, &dib);
  EXPECT_EQ(32, dib.dsBm.bmBitsPixel);
  // The colours come out premultiplied and in BGRA order. 0x80FF0000 has red 255 × 128 / 255 =
  // 128, giving 0, 0, 128, 128; clear white becomes four zeros; the opaque pixels keep their
  // values.
  EXPECT_EQ(std::vector<uint8_t>({0, 0, 128, 128, 0, 0, 0, 0, 255, 0, 0, 255, 0x30, 0x20, 0x10, 255}), bytes);
  DeleteObject(bitmap);
  // RGB: 24 bits per pixel, rows padded to 4 bytes.
  file = SkinTest::BuildRgbPng(1, 2, {0x010203, 0x040506});
  bitmap = LoadSkinPng(file.data(), file.size());
  ASSERT_NE(nullptr, bitmap);
  bytes = DibBytes(bitmap, &dib);
  EXPECT_EQ(24, dib.dsBm.bmBitsPixel);
  // One 24-bit pixel takes 3 bytes, so each of the two rows ends in one padding byte.
  EXPECT_EQ(std::vector<uint8_t>({3, 2, 1, 0, 6, 5, 4, 0}), bytes);
  DeleteObject(bitmap);
}

TEST(SkinDecoderTest, DamagedPngIsNullAndLeavesNoBitmap) {
  std::vector<uint8_t> file = SkinTest::BuildRgbaPng(8, 8, std::vector<uint32_t>(64, 0xFF336699));
  // A bitmap created before the decoder noticed the damage, and then not deleted, would raise this
  // count.
  const DWORD before = GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS);
  // The cuts give no data, a part of the 8-byte signature, the signature with the complete 25-byte
  // IHDR chunk (33), a cut halfway, and a loss of the 12-byte IEND chunk plus the last byte of the
  // chunk before it.
  for (size_t cut : {size_t(0), size_t(7), size_t(33), file.size() / 2, file.size() - 13}) {
    std::string error;
    EXPECT_EQ(nullptr, LoadSkinPng(file.data(), cut, &error)) << cut;
    EXPECT_FALSE(error.empty()) << cut;
  }
  EXPECT_EQ(before, GetGuiResources(GetCurrentProcess(), GR_GDIOBJECTS));
  EXPECT_EQ(nullptr, LoadOlePicture(file.data(), 10, false));
}

// GDI's blend of a premultiplied picture agrees with the memory-bitmap rule
// (to one step of rounding); a 24-bit picture is keyed by its colour.
TEST(SkinBlitTest, GdiBlitsFollowTheMemoryRules) {
  const std::vector<uint8_t> background = {200, 100, 50, 255, 10, 20, 30, 255, 0, 0, 0, 255, 90, 90, 90, 255};
  const std::vector<uint8_t> picture = {64, 0, 32, 128, 0, 0, 0, 0, 255, 255, 255, 255, 1, 2, 3, 200};
  // GDI draws straight into this memory, so the result can be read without copying it out of the
  // device context.
  void* targetBits = nullptr;
  HBITMAP target = MakeDib(4, 1, 32, background, &targetBits);
  HBITMAP source = MakeDib(4, 1, 32, picture);
  HDC dc = CreateCompatibleDC(nullptr);
  HGDIOBJ old = SelectObject(dc, target);
  {
    MemoryDC memory(dc);
    memory.BlendBlit(source, 0, 0);
  }
  // GDI may batch drawing calls. Without the flush the bits could be read before the blend has
  // reached them.
  GdiFlush();
  std::vector<uint8_t> expected = background, src = picture;
  // Both views are 4 × 1 with a stride of 16 bytes. BlendOver works in place, so the copy of the
  // background turns into the expected result; its first blue byte becomes 164, from 64 plus about
  // half of 200.
  SkinBitmapView dst{4, 1, 16, 32, expected.data()}, pic{4, 1, 16, 32, src.data()};
  ASSERT_TRUE(BlendOver(dst, 0, 0, pic, 0, 0, 4, 1));
  const uint8_t* got = static_cast<const uint8_t*>(targetBits);
  for (int i = 0; i < 16; ++i) {
    if (i % 4 == 3) continue;  // the alpha GDI leaves is its own business
    EXPECT_NEAR(expected[size_t(i)], got[i], 1) << i;
  }
  // 24 bits: magenta is transparent, the rest copied.
  HBITMAP keyed = MakeDib(2, 1, 24, {255, 0, 255, 7, 8, 9, 0, 0});
  // The bitmap is still selected from above. The return value is dropped on purpose of order: old
  // must keep the handle the context started with, for the restore at the end.
  SelectObject(dc, target);
  // The first blend changed the target, so the background is put back before the keyed copy.
  memcpy(targetBits, background.data(), background.size());
  {
    MemoryDC memory(dc);
    memory.BlendBlit(keyed, 0, 0, kSkinMagenta);
    EXPECT_EQ(kSkinMagenta, memory.PixelAt(keyed, 0, 0));
    EXPECT_EQ(SIZE({2, 1}).cx, MemoryDC::GetBitmapSize(keyed).cx);
  }
  GdiFlush();
  EXPECT_EQ(std::vector<uint8_t>({200, 100, 50}), std::vector<uint8_t>(got, got + 3));
  // The target has 4 bytes per pixel, so its second pixel starts at byte 4, although the picture
  // has 3 per pixel.
  EXPECT_EQ(std::vector<uint8_t>({7, 8, 9}), std::vector<uint8_t>(got + 4, got + 7));
  // A bitmap cannot be deleted while it is selected into a device context, so the original one
  // goes back first.
  SelectObject(dc, old);
  DeleteDC(dc);
  DeleteObject(target);
  DeleteObject(source);
  DeleteObject(keyed);
}

namespace {

// Counts what reaches it and answers one message itself.
class Probe : public CKXCustomWnd {
 public:
  int seen = 0;
  // Returning 0 ends the message here with *result as the answer. Returning 1 lets it go on to the
  // window's own procedure, which is how the static below still stores its text.
  int OnMessage(UINT message, WPARAM, LPARAM, LRESULT* result) override {
    ++seen;
    if (message == WM_USER + 1) {
      *result = 42;
      return 0;
    }
    if (message == WM_USER + 2) return -1;
    return 1;
  }
};

}  // namespace

TEST(SkinWindowTest, SubclassingAndItsUndoing) {
  HWND parent = MakeParent();
  HWND window = MakeChild(parent, L"STATIC", 10, 0, 0, 50, 20);
  // Subclassing puts the object's address into this same slot, so a known value is planted first
  // to show that it is restored.
  SetWindowLongPtrW(window, GWLP_USERDATA, 1234);
  const LONG_PTR own = GetWindowLongPtrW(window, GWLP_WNDPROC);
  {
    Probe probe;
    probe.Attach(window);
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&CKXCustomWnd::WindowProc), GetWindowLongPtrW(window, GWLP_WNDPROC));
    // The window holds the object's address, so an attached object must stay where it is; a copy
    // or a move would leave the window pointing at the old one.
    EXPECT_EQ(reinterpret_cast<LONG_PTR>(&probe), GetWindowLongPtrW(window, GWLP_USERDATA));
    EXPECT_EQ(42, SendMessageW(window, WM_USER + 1, 0, 0));
    SetWindowTextW(window, L"kept");  // passed on: the static stores it
    wchar_t text[16];
    GetWindowTextW(window, text, 16);
    EXPECT_EQ(0, lstrcmpW(L"kept", text));
    const int seen = probe.seen;
    // The first argument is the style bits to remove, the second those to add. Changing a style
    // sends WM_STYLECHANGING and WM_STYLECHANGED, which the counter picks up.
    probe.ModifyStyle(0, SS_CENTER, false);
    EXPECT_TRUE(GetWindowLongPtrW(window, GWL_STYLE) & SS_CENTER);
    probe.ModifyStyle(SS_CENTER, 0, true);
    EXPECT_FALSE(GetWindowLongPtrW(window, GWL_STYLE) & SS_CENTER);
    EXPECT_GT(probe.seen, seen);  // the style messages went through it
    // The object goes while the window lives.
  }
  // The destructor has to undo the subclassing by itself. Otherwise the next message would be
  // handled through an object that no longer exists.
  EXPECT_EQ(own, GetWindowLongPtrW(window, GWLP_WNDPROC));
  EXPECT_EQ(1234, GetWindowLongPtrW(window, GWLP_USERDATA));
  EXPECT_EQ(0, SendMessageW(window, WM_USER + 1, 0, 0));  // only the window's own procedure now
  // Attach, detach, attach again.
  Probe again;
  again.Attach(window);
  again.Detach();
  EXPECT_FALSE(again.IsAttached());
  EXPECT_EQ(own, GetWindowLongPtrW(window, GWLP_WNDPROC));
  again.Attach(window);
  EXPECT_TRUE(again.IsAttached());
  // The child is destroyed while still attached, so its last messages pass through the object,
  // whose destructor then runs for a window that is already gone.
  DestroyWindow(parent);
}

TEST(SkinWindowTest, BitmapMessagesAndPictureButton) {
  HWND parent = MakeParent();
  HWND window = MakeChild(parent, L"BUTTON", 1004, 10, 10, 80, 20);
  HBITMAP background = MakeDib(200, 100, 24, {});
  HBITMAP normal = MakeDib(111, 33, 32, {});
  CKXBmpButton button;
  button.SetBitmaps(normal, normal, normal, normal, kSkinMagenta, 0, 0);
  button.Attach(window);
  // The button types are numbers in a masked field and not separate flags, so the field is
  // compared as a whole. The window was created without this type; attaching sets it.
  EXPECT_EQ(LONG_PTR(BS_OWNERDRAW), GetWindowLongPtrW(window, GWL_STYLE) & BS_TYPEMASK);
  // The low word is the source x and the high word the source y. They differ here, so swapping
  // them would fail the checks.
  SendMessageW(window, WM_SKIN_SETBITMAP, reinterpret_cast<WPARAM>(background), MAKELPARAM(10, 12));
  EXPECT_EQ(background, button.Bitmap());
  EXPECT_EQ(10, button.SourceX());
  EXPECT_EQ(12, button.SourceY());
  button.SetCornerCut(5);
  button.SizeToBitmap();
  RECT rect;
  GetWindowRect(window, &rect);
  EXPECT_EQ(111, rect.right - rect.left);
  EXPECT_EQ(33, rect.bottom - rect.top);
  // GetWindowRgn copies into a region that must exist already and returns ERROR when the window
  // has none. The copy belongs to the test, which deletes it.
  HRGN region = CreateRectRgn(0, 0, 0, 0);
  EXPECT_NE(ERROR, GetWindowRgn(window, region));
  // (55, 16) is the centre of the 111 × 33 window and (110, 32) its last pixel. The corners were
  // cut before the resize, and the region has to fit the new size.
  EXPECT_TRUE(PtInRegion(region, 55, 16));
  EXPECT_FALSE(PtInRegion(region, 0, 0));    // a cut corner
  EXPECT_FALSE(PtInRegion(region, 110, 32));
  DeleteObject(region);
  EXPECT_EQ(0, SendMessageW(window, BM_GETCHECK, 0, 0));
  SendMessageW(window, BM_SETCHECK, 1, 0);
  // An ordinary owner-drawn button answers 0 to BM_GETCHECK, so this 1 comes from a state the
  // skinned button keeps itself.
  EXPECT_EQ(1, SendMessageW(window, BM_GETCHECK, 0, 0));
  // The parent's draw request comes back to the button; it answers 0 either way.
  DRAWITEMSTRUCT item{};
  item.CtlType = ODT_BUTTON;
  item.CtlID = 1004;
  item.hwndItem = window;
  EXPECT_EQ(0, ForwardDrawItem(parent, 1004, &item));
  EXPECT_EQ(1, button.DrawButton(&item));
  item.CtlType = ODT_LISTBOX;
  EXPECT_EQ(0, ForwardDrawItem(parent, 1004, &item));
  CKXBmpButton bare;
  EXPECT_EQ(0, bare.DrawButton(&item));
  button.Detach();
  DestroyWindow(parent);
  DeleteObject(background);
  DeleteObject(normal);
}

// Puts an 11 × 168 bar on a hidden parent, with range 0 to 1000 and page 170, so the highest
// position is 1000 − 170 = 830. Input is sent and handled at once; the bar's answers are posted to
// the parent and collected with TakeScrollRequests.
class ScrollBarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = MakeParent();
    window_ = MakeChild(parent_, L"STATIC", 1100, 0, 0, 11, 168);
    bar_.Attach(window_);
    ASSERT_TRUE(bar_.SetRange(0, 1000, false));
    bar_.SetPageSize(170, false);
    // Empties the queue, so that a test sees just the requests its own input causes.
    TakeScrollRequests(parent_);
    // The arrow height depends on the system, so the tests work out their y values from it.
    h_ = GetSystemMetrics(SM_CYVSCROLL);
  }
  void TearDown() override {
    bar_.Detach();
    DestroyWindow(parent_);
  }
  void Mouse(UINT message, int x, int y) { SendMessageW(window_, message, 0, MAKELPARAM(x, y)); }
  void Tick(UINT_PTR timer) { SendMessageW(window_, WM_TIMER, timer, 0); }

  HWND parent_ = nullptr, window_ = nullptr;
  CKXScrollBar bar_;
  int h_ = 16;
};

TEST_F(ScrollBarTest, HoldingAnArrowRepeatsUntilTheRelease) {
  // The middle of the lower arrow: with arrows 17 high, 168 − 8 = 160.
  const int downY = 168 - h_ / 2;
  Mouse(WM_LBUTTONDOWN, 5, downY);
  EXPECT_EQ(std::vector<int>({SB_LINEDOWN}), TakeScrollRequests(parent_));
  Tick(CKXScrollBar::kFirstRepeatTimer);  // after 250 ms
  EXPECT_EQ(std::vector<int>({SB_LINEDOWN}), TakeScrollRequests(parent_));
  Tick(CKXScrollBar::kRepeatTimer);  // every 50 ms
  Tick(CKXScrollBar::kRepeatTimer);
  EXPECT_EQ(std::vector<int>({SB_LINEDOWN, SB_LINEDOWN}), TakeScrollRequests(parent_));
  Mouse(WM_MOUSEMOVE, 5, 80);  // off the arrow: paused, not ended
  Tick(CKXScrollBar::kRepeatTimer);
  EXPECT_TRUE(TakeScrollRequests(parent_).empty());
  Mouse(WM_MOUSEMOVE, 5, downY);
  Tick(CKXScrollBar::kRepeatTimer);
  EXPECT_EQ(std::vector<int>({SB_LINEDOWN}), TakeScrollRequests(parent_));
  Mouse(WM_LBUTTONUP, 5, downY);
  // The release posts nothing by itself. SB_ENDSCROLL follows with the next timer tick, so a test
  // must drive one more tick to see it.
  EXPECT_TRUE(TakeScrollRequests(parent_).empty());
  Tick(CKXScrollBar::kRepeatTimer);  // the next tick ends it
  EXPECT_EQ(std::vector<int>({SB_ENDSCROLL}), TakeScrollRequests(parent_));
}

TEST_F(ScrollBarTest, PressesOnEachPart) {
  const ScrollBarGeometry& g = bar_.Geometry();
  struct Press { int y; int request; } presses[] = {
      {h_ / 2, SB_LINEUP}, {g.thumb.bottom + 5, SB_PAGEDOWN},
  };
  // The parent does not answer the requests, so the thumb stays at position 0 and the y values
  // computed beforehand remain right for both presses.
  for (const Press& p : presses) {
    Mouse(WM_LBUTTONDOWN, 5, p.y);
    Mouse(WM_LBUTTONUP, 5, p.y);
    EXPECT_EQ(std::vector<int>({p.request}), TakeScrollRequests(parent_)) << p.y;
    Tick(CKXScrollBar::kFirstRepeatTimer);  // released before the first repeat
    EXPECT_EQ(std::vector<int>({SB_ENDSCROLL}), TakeScrollRequests(parent_));
  }
  // SetPosition returns the previous position, here 0. The thumb has to leave the top first, as at
  // position 0 there is no page-up area above it.
  EXPECT_EQ(0, bar_.SetPosition(500, false));
  Mouse(WM_LBUTTONDOWN, 5, bar_.Geometry().thumb.top - 2);
  EXPECT_EQ(std::vector<int>({SB_PAGEUP}), TakeScrollRequests(parent_));
  Mouse(WM_LBUTTONUP, 5, 0);
}

TEST_F(ScrollBarTest, ThumbClickAndDrag) {
  ASSERT_EQ(0, bar_.SetPosition(415, false));
  // Taken by value, because the geometry changes when the thumb is dragged. 415 is half of 830 and
  // puts the thumb midway.
  const int top = bar_.Geometry().thumb.top;
  // A click without moving: the current position, then the end.
  Mouse(WM_LBUTTONDOWN, 5, top + 2);
  Mouse(WM_LBUTTONUP, 5, top + 2);
  std::vector<int> positions;
  EXPECT_EQ(std::vector<int>({SB_THUMBPOSITION, SB_ENDSCROLL}), TakeScrollRequests(parent_, &positions));
  // The position is worked out again from the thumb's pixel, and several positions can share one
  // pixel, so the comparison is with that conversion and not with 415.
  EXPECT_EQ(bar_.Geometry().PositionFromThumbTop(top), positions[0]);
  // A drag: tracking positions, a range change and a position change wait.
  Mouse(WM_LBUTTONDOWN, 5, top + 2);
  Mouse(WM_MOUSEMOVE, 5, top + 12);
  Mouse(WM_MOUSEMOVE, 5, top + 2000);
  positions.clear();
  EXPECT_EQ(std::vector<int>({SB_THUMBTRACK, SB_THUMBTRACK}), TakeScrollRequests(parent_, &positions));
  // The pointer went far past the end of the track, and the position stops at 1000 − 170 = 830.
  EXPECT_EQ(830, positions[1]);
  // The new range is accepted but held back during the drag: the maximum stays 1000 until the
  // release and is 2000 afterwards.
  EXPECT_TRUE(bar_.SetRange(0, 2000, false));
  EXPECT_EQ(1000, bar_.Geometry().maximum);  // not yet
  EXPECT_EQ(0, bar_.SetPosition(100, false));
  Mouse(WM_LBUTTONUP, 5, top + 2000);
  positions.clear();
  EXPECT_EQ(std::vector<int>({SB_THUMBPOSITION, SB_ENDSCROLL}), TakeScrollRequests(parent_, &positions));
  // The final position is still the one reached under the old range.
  EXPECT_EQ(830, positions[0]);
  EXPECT_EQ(2000, bar_.Geometry().maximum);
  EXPECT_FALSE(bar_.SetRange(10, 5, false));
  // Neither the drag nor the 100 given during it changed the stored position, so the previous
  // value returned is 415.
  EXPECT_EQ(415, bar_.SetPosition(830, false));  // the parent's answer places the thumb
  EXPECT_EQ(830, bar_.SetPosition(100, false));
  // A 0 can mean a refusal as well as a previous position of 0, so the next line checks that 100
  // was kept.
  EXPECT_EQ(0, bar_.SetPosition(5000, false));  // outside the range
  EXPECT_EQ(100, bar_.Position());
}

TEST(SkinProgressBarTest, AnswersTheProgressMessages) {
  HWND parent = MakeParent();
  HWND window = MakeChild(parent, PROGRESS_CLASSW, 1022, 9, 200, 300, 20);
  SendMessageW(window, PBM_SETRANGE, 0, MAKELPARAM(0, 50));
  SendMessageW(window, PBM_SETPOS, 25, 0);
  HBITMAP fill = MakeDib(511, 40, 32, {}), frame = MakeDib(511, 40, 32, {});
  CKXProgressBar bar;
  // The part of the 511-wide bitmap that fills up, from x = 12 to x = 499, which is 487 pixels.
  RECT area{12, 0, 499, 40};
  bar.SetBitmaps(fill, frame, &area);
  bar.Attach(window);  // takes its own range and position, not the control's
  // With wParam 0 the message returns the upper limit: 100 of the bar itself, not the 50 set
  // before attaching.
  EXPECT_EQ(100, SendMessageW(window, PBM_GETRANGE, 0, 0));
  EXPECT_EQ(0, SendMessageW(window, PBM_GETPOS, 0, 0));
  EXPECT_EQ(12, bar.FillEdge());
  bar.SizeToBitmap();
  RECT rect;
  GetWindowRect(window, &rect);
  EXPECT_EQ(511, rect.right - rect.left);
  SendMessageW(window, PBM_SETRANGE, 0, MAKELPARAM(0, 10000));
  PBRANGE range{};
  EXPECT_EQ(0, SendMessageW(window, PBM_GETRANGE, 1, reinterpret_cast<LPARAM>(&range)));
  EXPECT_EQ(10000, range.iHigh);
  // The edge is 12 + 487 × position / 10000. Halfway that is 243.5, cut to 243; at the end it is
  // 499.
  struct Step { int position, edge; } steps[] = {{0, 12}, {5000, 12 + 243}, {10000, 499}};
  for (const Step& s : steps) {
    SendMessageW(window, PBM_SETPOS, WPARAM(s.position), 0);
    EXPECT_EQ(s.position, SendMessageW(window, PBM_GETPOS, 0, 0));
    EXPECT_EQ(s.edge, bar.FillEdge()) << s.position;
  }
  // A non-zero answer tells Windows that the background needs no further erasing.
  EXPECT_EQ(1, SendMessageW(window, WM_ERASEBKGND, 0, 0));
  bar.Detach();
  DestroyWindow(parent);
  DeleteObject(fill);
  DeleteObject(frame);
}

TEST(SkinStaticTest, TextAndColours) {
  HWND parent = MakeParent();
  HWND window = MakeChild(parent, L"STATIC", 1024, 30, 200, 356, 19);
  CKXStatic text;
  text.Attach(window);
  text.SetColours(0xC8C8C8, 0);
  // Stored by the static's own procedure, and reported as stored.
  EXPECT_TRUE(SetWindowTextW(window, L"Copying"));
  wchar_t buffer[16];
  GetWindowTextW(window, buffer, 16);
  EXPECT_EQ(0, lstrcmpW(L"Copying", buffer));
  // Painting into a memory DC over no background: the background colour.
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  // Made from the screen's context, because a new memory context holds a monochrome bitmap and a
  // bitmap compatible with it could not store the colour.
  HBITMAP canvas = CreateCompatibleBitmap(screen, 356, 19);
  HGDIOBJ old = SelectObject(dc, canvas);
  text.SetColours(0xC8C8C8, 0x123456);
  text.Paint(dc);
  // Near the right end of the 356-pixel canvas, out of reach of the short text when it is
  // left-aligned.
  EXPECT_EQ(COLORREF(0x123456), GetPixel(dc, 350, 1));
  SelectObject(dc, old);
  DeleteObject(canvas);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  text.Detach();
  DestroyWindow(parent);
}

TEST(SkinColourControlsTest, EditLosesItsFrameAndEmptyListErasesAll) {
  InitCommonControls();
  HWND parent = MakeParent();
  HWND edit = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"", WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_MULTILINE, 20,
                              52, 200, 168, parent, reinterpret_cast<HMENU>(1032), GetModuleHandleW(nullptr), nullptr);
  CColorEdit skin;
  skin.Attach(edit);
  RECT client;
  GetClientRect(edit, &client);
  // The sunken edge and the vertical scroll bar still take their share of the 200 pixels;
  // attaching alone does not change that.
  EXPECT_LT(client.right, 200);
  skin.SetFullClient(true);
  GetClientRect(edit, &client);
  // With the full client area on, it covers the whole 200 × 168 window, including the places of
  // the edge and the scroll bar.
  EXPECT_EQ(200, client.right);
  EXPECT_EQ(168, client.bottom);
  skin.Detach();

  HWND list = CreateWindowExW(0, WC_LISTVIEWW, L"", WS_CHILD | WS_VISIBLE | LVS_REPORT, 0, 0, 200, 100, parent,
                              reinterpret_cast<HMENU>(1200), GetModuleHandleW(nullptr), nullptr);
  CColorListCtrl colours;
  colours.Attach(list);
  colours.SetColours(0xFFFFFF, 0, 0x204060);
  // The third colour is the background, and it is handed to the list control itself, which reports
  // it back.
  EXPECT_EQ(COLORREF(0x204060), COLORREF(SendMessageW(list, LVM_GETBKCOLOR, 0, 0)));
  HDC screen = GetDC(nullptr);
  HDC dc = CreateCompatibleDC(screen);
  HBITMAP canvas = CreateCompatibleBitmap(screen, 200, 100);
  HGDIOBJ old = SelectObject(dc, canvas);
  // The message carries its device context in wParam, so the erase can be aimed at a memory bitmap
  // while the window stays hidden.
  EXPECT_EQ(1, SendMessageW(list, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0));
  // With no items or columns, points near the bottom left and the top right must both have the
  // background colour.
  EXPECT_EQ(COLORREF(0x204060), GetPixel(dc, 5, 95));
  EXPECT_EQ(COLORREF(0x204060), GetPixel(dc, 190, 5));
  SelectObject(dc, old);
  DeleteObject(canvas);
  DeleteDC(dc);
  ReleaseDC(nullptr, screen);
  colours.Detach();
  DestroyWindow(parent);
}
