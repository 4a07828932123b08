// The skinned control framework (see SkinWindow.h).
#include "SkinWin32/SkinWindow.h"

#include <algorithm>

#include "Skin/SkinBlit.h"
#include "Skin/SkinGeometry.h"

namespace Tessaril::Skin {

// Lets C++ objects take over existing windows and draw them from bitmaps. CKXCustomWnd swaps the
// window procedure and passes messages to the virtual OnMessage, whose answer decides whether the
// message is finished or goes on to the saved or default procedure. Above it, CKXBmpWnd paints a
// background, CKXBmpButton draws button states and CKXBmpDlg adds a caption, its buttons and
// dragging. Bitmaps set on these objects are borrowed and must outlive their use, while regions,
// the title icon and the caption font are cleaned up in OnDetach, which has to run before
// RestoreWindow clears window_.
static_assert(kSkinKeyFromPicture == kKeyFromPicture && kSkinMagenta == kMagenta);
// The portable code has its own copies of these flags and passes them on unconverted, so a
// differing value has to stop the build.
static_assert(DT_CENTER == kDtCenter && DT_RIGHT == kDtRight && DT_VCENTER == kDtVCenter && DT_BOTTOM == kDtBottom &&
              DT_WORDBREAK == kDtWordBreak && DT_SINGLELINE == kDtSingleLine && DT_NOPREFIX == kDtNoPrefix &&
              DT_PATH_ELLIPSIS == kDtPathEllipsis && DT_END_ELLIPSIS == kDtEndEllipsis &&
              DT_WORD_ELLIPSIS == kDtWordEllipsis);

// ---- Canvas ----

Canvas::Canvas(HDC target, int width, int height) {
  dc = CreateCompatibleDC(target);
  // Made compatible with the target, not with the new DC: a fresh memory DC holds a monochrome
  // bitmap and would give a monochrome canvas.
  bitmap_ = dc ? CreateCompatibleBitmap(target, width, height) : nullptr;
  if (bitmap_) old_ = SelectObject(dc, bitmap_);
}

Canvas::~Canvas() {
  if (bitmap_) {
    // GDI does not delete a bitmap that is still selected, so the old one goes back in first.
    SelectObject(dc, old_);
    DeleteObject(bitmap_);
  }
  if (dc) DeleteDC(dc);
}

// ---- MemoryDC ----

bool MemoryDC::EnsureMemoryDC() {
  // The helper DC is made on first need and shared by later calls on the same object.
  if (!memory) memory = CreateCompatibleDC(target);
  return memory != nullptr;
}

// Having no DC counts as success. If DeleteDC fails the handle is kept, so the call can be
// repeated.
bool MemoryDC::ReleaseMemoryDC() {
  if (!memory) return true;
  if (!DeleteDC(memory)) return false;
  memory = nullptr;
  return true;
}

SIZE MemoryDC::GetBitmapSize(HBITMAP bitmap) {
  BITMAP info{};
  if (!bitmap || !GetObjectW(bitmap, sizeof info, &info)) return SIZE{0, 0};
  return SIZE{info.bmWidth, info.bmHeight};
}

// Returns 0, the same value as black, when there is no bitmap or DC. The bitmap is selected out
// again at once, because it can be in only one DC at a time.
COLORREF MemoryDC::PixelAt(HBITMAP bitmap, int x, int y) {
  if (!bitmap || !EnsureMemoryDC()) return 0;
  HGDIOBJ old = SelectObject(memory, bitmap);
  COLORREF colour = GetPixel(memory, x, y);
  SelectObject(memory, old);
  return colour;
}

// Copies from the picture's top left corner without any transparency. A width or height of -1
// stands for the picture's own size.
void MemoryDC::Blit(HBITMAP bitmap, int x, int y, int width, int height) {
  if (!bitmap || !EnsureMemoryDC()) return;
  SIZE size = GetBitmapSize(bitmap);
  if (width == -1) width = size.cx;
  if (height == -1) height = size.cy;
  HGDIOBJ old = SelectObject(memory, bitmap);
  BitBlt(target, x, y, width, height, memory, 0, 0, SRCCOPY);
  SelectObject(memory, old);
}

void MemoryDC::BlendBlit(HBITMAP bitmap, int x, int y, COLORREF key, int width, int height, int sx, int sy) {
  if (!bitmap || !EnsureMemoryDC()) return;
  SIZE size = GetBitmapSize(bitmap);
  // Here -1 means the rest of the picture after the source offset: 100 wide with sx 30 leaves 70.
  if (width == -1) width = size.cx - sx;
  if (height == -1) height = size.cy - sy;
  if (width <= 0 || height <= 0) return;
  // The key is read from the top left pixel of the whole picture, not from the source offset.
  if (key == kSkinKeyFromPicture) key = PixelAt(bitmap, 0, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  // Alpha blending is tried first; if it fails, the copy leaves out pixels of the key colour
  // instead.
  if (!AlphaBlend(target, x, y, width, height, memory, sx, sy, width, height, SkinBlend()))
    TransparentBlt(target, x, y, width, height, memory, sx, sy, width, height, key);
  SelectObject(memory, old);
}

// Puts the DC's colours, mode and font back afterwards, so callers can go on drawing with their
// own settings. A null font means the one already selected.
void MemoryDC::DrawTextColored(const wchar_t* text, RECT* rect, UINT format, HFONT font, COLORREF textColour,
                               COLORREF backgroundColour, int backgroundMode) {
  COLORREF oldText = SetTextColor(target, textColour);
  COLORREF oldBackground = SetBkColor(target, backgroundColour);
  int oldMode = SetBkMode(target, backgroundMode);
  HGDIOBJ oldFont = font ? SelectObject(target, font) : nullptr;
  DrawTextW(target, text, -1, rect, format);
  SetTextColor(target, oldText);
  SetBkColor(target, oldBackground);
  SetBkMode(target, oldMode);
  if (font) SelectObject(target, oldFont);
}

// ---- CKXCustomWnd ----

CKXCustomWnd::~CKXCustomWnd() { RestoreWindow(); }

// An object serves one window at a time, so an earlier one is released first. A null window is
// ignored and leaves the present attachment alone.
void CKXCustomWnd::Attach(HWND window) {
  if (!window) return;
  if (IsAttached()) Detach();
  savedUserData_ = GetWindowLongPtrW(window, GWLP_USERDATA);
  // The pointer goes in before the procedure is replaced, because WindowProc finds its object
  // through it. While attached, the window's own code must not use GWLP_USERDATA.
  SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  savedProc_ = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&CKXCustomWnd::WindowProc)));
  window_ = window;
  // Runs last, since the overrides work on window_ and may send messages that come back through
  // WindowProc.
  OnAttach();
}

void CKXCustomWnd::Detach() {
  OnDetach();
  RestoreWindow();
}

// Puts back the procedure and user data that Attach saved. The null savedProc_ makes further calls
// do nothing, which the chain of destructors relies on. A window already destroyed is only
// forgotten.
void CKXCustomWnd::RestoreWindow() {
  if (!savedProc_) return;
  if (IsWindow(window_)) {
    SetWindowLongPtrW(window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(savedProc_));
    SetWindowLongPtrW(window_, GWLP_USERDATA, savedUserData_);
  }
  window_ = nullptr;
  savedProc_ = nullptr;
}

void CKXCustomWnd::ModifyStyle(DWORD remove, DWORD add, bool frameChanged) {
  if (!window_) return;
  LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
  // Removal is applied after adding, so a bit named in both ends up cleared.
  SetWindowLongPtrW(window_, GWL_STYLE, (style | LONG_PTR(add)) & ~LONG_PTR(remove));
  if (frameChanged)
    SetWindowPos(window_, nullptr, 0, 0, 0, 0, SWP_FRAMECHANGED | SWP_NOZORDER | SWP_NOMOVE | SWP_NOSIZE);
}

LRESULT CALLBACK CKXCustomWnd::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = reinterpret_cast<CKXCustomWnd*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  // Messages that arrive before Attach has stored window_, or after the object let go, get the
  // default handling.
  if (!self || self->window_ != window) return DefWindowProcW(window, message, wParam, lParam);
  // Kept before the handler runs: a handler may detach the object (the
  // dialogs do on WM_DESTROY), and the message still goes on to the window's
  // own procedure.
  WNDPROC saved = self->savedProc_;
  LRESULT result = 0;
  // An answer of 0 means result is final, a positive one passes the message to the window's former
  // procedure, and a negative one to DefWindowProcW.
  int answer = self->OnMessage(message, wParam, lParam, &result);
  if (answer > 0) return CallWindowProcW(saved, window, message, wParam, lParam);
  if (answer < 0) return DefWindowProcW(window, message, wParam, lParam);
  return result;
}

// ---- CKXBmpWnd ----

CKXBmpWnd::~CKXBmpWnd() {
  CKXBmpWnd::OnDetach();
  RestoreWindow();
}

// Stores the handle and offset without copying or repainting. Two negative offsets make Paint use
// a plain copy instead of blending.
void CKXBmpWnd::SetBitmap(HBITMAP bitmap, int sx, int sy) {
  background_ = bitmap;
  sourceX_ = sx;
  sourceY_ = sy;
}

int CKXBmpWnd::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    // BeginPaint and EndPaint run even when there is no background, because an unvalidated window
    // would keep receiving WM_PAINT.
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window_, &ps);
      Paint(dc);
      EndPaint(window_, &ps);
      *result = 0;
      return 0;
    }
    case WM_SKIN_SETBITMAP:
      // The offsets travel as unsigned 16-bit halves, so this message can set only 0 to 65535.
      SetBitmap(reinterpret_cast<HBITMAP>(wParam), int(LOWORD(lParam)), int(HIWORD(lParam)));
      *result = 0;
      return 0;
    default:
      return 1;
  }
}

void CKXBmpWnd::Paint(HDC dc) {
  if (!background_) return;
  RECT client;
  GetClientRect(window_, &client);
  SIZE size = MemoryDC::GetBitmapSize(background_);
  // Draws no more than the picture has left or the client can show: 500 wide from offset 120
  // leaves 380, and a client of 300 cuts that to 300.
  int width = std::min<int>(size.cx - sourceX_, client.right - client.left);
  int height = std::min<int>(size.cy - sourceY_, client.bottom - client.top);
  MemoryDC memory(dc);
  if (sourceX_ < 0 && sourceY_ < 0)
    memory.Blit(background_, client.left, client.top, width, height);
  else
    memory.BlendBlit(background_, client.left, client.top, kSkinKeyFromPicture, width, height, sourceX_, sourceY_);
}

// Sets the outer window size, so the client area matches the picture only when the window has no
// frame.
void CKXBmpWnd::SizeToBitmap() {
  if (!background_ || !window_) return;
  SIZE size = MemoryDC::GetBitmapSize(background_);
  SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  InvalidateRect(window_, nullptr, TRUE);
}

// ---- CKXBmpButton ----

CKXBmpButton::~CKXBmpButton() {
  CKXBmpButton::OnDetach();
  RestoreWindow();
}

// An owner-drawn button sends WM_DRAWITEM to its parent, and ForwardDrawItem returns that request
// to the button as WM_SKIN_DRAWITEM.
void CKXBmpButton::OnAttach() { ModifyStyle(0, BS_OWNERDRAW, false); }

void CKXBmpButton::OnDetach() {
  // The region belongs to the window once given; a detached button forgets it.
  if (region_ && window_ && IsWindow(window_)) SetWindowRgn(window_, nullptr, FALSE);
  else if (region_) DeleteObject(region_);
  region_ = nullptr;
  // Hover tracking belonged to the old window; clearing it lets the next window start its own.
  tracking_ = 0;
  hover_ = 0;
}

// Only stores the handles; the caller repaints if the change must show at once.
void CKXBmpButton::SetBitmaps(HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled, COLORREF key,
                              int keyX, int keyY) {
  normal_ = normal, hoverBitmap_ = hover, pressed_ = pressed, disabled_ = disabled;
  key_ = key, keyX_ = keyX, keyY_ = keyY;
}

void CKXBmpButton::SetOverlayBitmaps(HBITMAP enabled, HBITMAP disabled) {
  overlayEnabled_ = enabled;
  overlayDisabled_ = disabled;
}

// Zero or a negative value makes ApplyRegion return early, so a region already set stays in place.
void CKXBmpButton::SetCornerCut(int n) {
  cornerCut_ = n;
  ApplyRegion();
}

void CKXBmpButton::SizeToBitmap() {
  if (window_ && normal_) {
    SIZE size = MemoryDC::GetBitmapSize(normal_);
    SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  }
  // The cut corners depend on the window size, so the region is rebuilt after the resize.
  ApplyRegion();
}

void CKXBmpButton::ApplyRegion() {
  if (cornerCut_ <= 0 || !window_) return;
  RECT rect;
  // Window regions are measured from the window's own top left corner, so only the width and
  // height of this screen rectangle are used.
  GetWindowRect(window_, &rect);
  SkinPoint points[8];
  ButtonCornerPolygon(rect.right - rect.left, rect.bottom - rect.top, cornerCut_, points);
  POINT gdi[8];
  for (int i = 0; i < 8; ++i) gdi[i] = POINT{points[i].x, points[i].y};
  HRGN region = CreatePolygonRgn(gdi, 8, WINDING);
  if (!region) return;
  // The window owns the region it is given and deletes the one it had.
  if (SetWindowRgn(window_, region, FALSE))
    region_ = region;
  else
    DeleteObject(region);
}

// With the picture sentinel the key is the pixel at keyX_, keyY_ of the picture being drawn, so
// each picture may have its own key colour.
COLORREF CKXBmpButton::KeyOf(MemoryDC& dc, HBITMAP picture) {
  return key_ == kSkinKeyFromPicture ? dc.PixelAt(picture, keyX_, keyY_) : key_;
}

// Returns 0 when it has nothing to draw with, so the caller can pass the request on. Disabled wins
// over pressed and pressed over hover; a state without a picture falls back to the normal one.
int CKXBmpButton::DrawButton(const DRAWITEMSTRUCT* item) {
  if (!normal_ || !item || !window_) return 0;
  HDC dc = GetWindowDC(window_);
  if (!dc) return 0;
  HBITMAP picture = (item->itemState & ODS_DISABLED) ? disabled_
                    : (item->itemState & ODS_SELECTED) ? pressed_
                    : hover_                            ? hoverBitmap_
                                                        : normal_;
  if (!picture) picture = normal_;
  {
    // The inner scope ends the helper DC's life before the window DC it refers to is released.
    MemoryDC memory(dc);
    // The dialog's background goes down first, so it shows through the transparent parts of the
    // button picture.
    if (background_) {
      SIZE size = MemoryDC::GetBitmapSize(background_);
      memory.BlendBlit(background_, 0, 0, kSkinKeyFromPicture, size.cx - sourceX_, size.cy - sourceY_, sourceX_,
                       sourceY_);
    }
    memory.BlendBlit(picture, 0, 0, KeyOf(memory, picture));
    // The overlay shows the checked state, and it needs both of its pictures to be set.
    if (overlayEnabled_ && overlayDisabled_ && checked_) {
      HBITMAP overlay = IsWindowEnabled(window_) ? overlayEnabled_ : overlayDisabled_;
      memory.BlendBlit(overlay, 0, 0, KeyOf(memory, overlay));
    }
  }
  ReleaseDC(window_, dc);
  return 1;
}

int CKXBmpButton::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_SIZE:
      ApplyRegion();
      *result = 0;
      return 0;
    // Skipping the erase avoids a flash of plain background before the pictures are drawn.
    case WM_ERASEBKGND:
      *result = 0;
      return 0;
    // Keeps the base class from painting here; the button's own procedure turns the paint into an
    // owner-draw request.
    case WM_PAINT:
      return 1;
    // An owner-drawn button keeps no check state of its own, so the object answers from checked_.
    case BM_GETCHECK:
      *result = checked_ ? 1 : 0;
      return 0;
    case BM_SETCHECK:
      checked_ = int32_t(wParam);
      InvalidateRect(window_, nullptr, FALSE);
      if (IsWindowVisible(window_)) InvalidateRect(window_, nullptr, FALSE);
      return 1;
    case WM_MOUSEMOVE:
      if (!tracking_) {
        // Windows reports hover and leave only on request. If the request fails, tracking_ stays 0
        // and the next mouse move tries again.
        TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, window_, 1};
        tracking_ = TrackMouseEvent(&track);
      }
      return 1;
    case WM_MOUSEHOVER:
      if (!hover_) {
        hover_ = 1;
        InvalidateRect(window_, nullptr, FALSE);
      }
      return 1;
    case WM_MOUSELEAVE:
      // The leave message ends the request, so the next mouse move has to make a new one.
      tracking_ = 0;
      if (hover_) {
        hover_ = 0;
        InvalidateRect(window_, nullptr, FALSE);
      }
      return 1;
    case WM_SKIN_DRAWITEM:
      if (DrawButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) {
        *result = 0;
        return 0;
      }
      return CKXBmpWnd::OnMessage(message, wParam, lParam, result);
    default:
      return CKXBmpWnd::OnMessage(message, wParam, lParam, result);
  }
}

// ---- CKXBmpDlg ----

CKXBmpDlg::~CKXBmpDlg() {
  CKXBmpDlg::OnDetach();
  RestoreWindow();
}

// The value of which is also the bit that makes OnAttach create the button: 1 for close, 2 for
// minimize. Call it before attaching, since the handles are copied to the button only when it is
// created.
void CKXBmpDlg::SetCaptionButtonBitmaps(int which, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled) {
  HBITMAP* group = which == 1 ? closeBitmaps_ : which == 2 ? minimizeBitmaps_ : nullptr;
  if (group) group[0] = normal, group[1] = hover, group[2] = pressed, group[3] = disabled;
  captionButtons_ |= uint32_t(which);
}

void CKXBmpDlg::OnAttach() {
  // The window takes the size of its background first, because the caption buttons are placed from
  // the client rectangle.
  SizeToBitmap();
  struct Caption {
    uint32_t bit;
    const wchar_t* text;
    int id;
    HWND* window;
    CKXBmpButton* button;
    HBITMAP* bitmaps;
  } captions[] = {{1, L"Close", kCloseButtonId, &closeWindow_, &closeButton_, closeBitmaps_},
                  {2, L"Minimize", kMinimizeButtonId, &minimizeWindow_, &minimizeButton_, minimizeBitmaps_}};
  for (const Caption& c : captions) {
    // Skips buttons without pictures requested and those that already exist, so a repeated call
    // makes no duplicates.
    if (!(captionButtons_ & c.bit) || *c.window) continue;
    *c.window = CreateWindowExW(0, L"BUTTON", c.text, WS_CHILD | WS_VISIBLE | BS_OWNERDRAW, 0, 0, 0, 0, window_,
                                reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), GetModuleHandleW(nullptr),
                                nullptr);
    if (!*c.window) continue;
    c.button->SetBitmaps(c.bitmaps[0], c.bitmaps[1], c.bitmaps[2], c.bitmaps[3], kSkinMagenta, 0, 0);
    c.button->Attach(*c.window);
    // The button was created with no size at all and gets it from its normal picture.
    c.button->SizeToBitmap();
  }
  LayoutCaptionButtons();
  if (!captionFont_) {
    LOGFONTW font{};
    if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof font, &font)) {
      HDC dc = GetDC(window_);
      // Without a DC the usual 96 dots per inch are assumed, so the font height can still be
      // computed.
      int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSY) : 96;
      if (dc) ReleaseDC(window_, dc);
      font.lfWeight = FW_HEAVY;
      font.lfHeight = CaptionFontHeight(font.lfHeight, dpi);
      captionFont_ = CreateFontIndirectW(&font);
    }
  }
}

void CKXBmpDlg::LayoutCaptionButtons() {
  if (!window_) return;
  RECT client;
  GetClientRect(window_, &client);
  SkinRect rect{client.left, client.top, client.right, client.bottom};
  if (closeWindow_) {
    SkinPoint p = CloseButtonPosition(rect);
    SetWindowPos(closeWindow_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
  if (minimizeWindow_) {
    SkinPoint p = MinimizeButtonPosition(rect);
    SetWindowPos(minimizeWindow_, nullptr, p.x, p.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  }
}

// The skins are detached first, so the windows are destroyed under their own procedure. The
// IsWindow test covers buttons that went away with their parent.
void CKXBmpDlg::DestroyCaptionButtons() {
  if (closeButton_.IsAttached()) closeButton_.Detach();
  if (minimizeButton_.IsAttached()) minimizeButton_.Detach();
  for (HWND* w : {&closeWindow_, &minimizeWindow_}) {
    if (*w && IsWindow(*w)) DestroyWindow(*w);
    *w = nullptr;
  }
}

// Releases what the dialog skin holds. It needs window_ still set, so it must come before
// RestoreWindow, and clearing the handles lets the destructors call it again.
void CKXBmpDlg::OnDetach() {
  if (titleIcon_) DestroyIcon(titleIcon_);
  titleIcon_ = nullptr;
  if (captionFont_) DeleteObject(captionFont_);
  captionFont_ = nullptr;
  DestroyCaptionButtons();
  // A region given to the window is the window's; take it back first.
  if (region_) {
    if (window_ && IsWindow(window_)) SetWindowRgn(window_, nullptr, FALSE);
    else DeleteObject(region_);
  }
  region_ = nullptr;
}

// The shape follows the size of the background picture, not that of the window, and applies only
// when rounded corners were asked for.
void CKXBmpDlg::ApplyRoundedRegion() {
  if (!roundedCorners_ || !background_ || !window_) return;
  SIZE size = MemoryDC::GetBitmapSize(background_);
  SkinPoint points[kRoundedTopPoints];
  RoundedTopPolygon(size.cx, size.cy, points);
  POINT gdi[kRoundedTopPoints];
  for (int i = 0; i < kRoundedTopPoints; ++i) gdi[i] = POINT{points[i].x, points[i].y};
  HRGN region = CreatePolygonRgn(gdi, kRoundedTopPoints, WINDING);
  if (!region) return;
  if (SetWindowRgn(window_, region, FALSE))
    region_ = region;
  else
    DeleteObject(region);
}

// Runs whenever the menu is about to open, because Restore and Minimize depend on the state at
// that moment: a minimised window can be restored but not minimised again. Removing an item that
// is already gone merely fails.
void CKXBmpDlg::PrepareSystemMenu() {
  HMENU menu = GetSystemMenu(window_, FALSE);
  if (!menu) return;
  RemoveMenu(menu, SC_SIZE, MF_BYCOMMAND);
  RemoveMenu(menu, SC_MAXIMIZE, MF_BYCOMMAND);
  const bool minimised = IsIconic(window_) != 0;
  EnableMenuItem(menu, SC_RESTORE, MF_BYCOMMAND | (minimised ? MF_ENABLED : MF_GRAYED));
  EnableMenuItem(menu, SC_MINIMIZE, MF_BYCOMMAND | (minimised ? MF_GRAYED : MF_ENABLED));
  EnableMenuItem(menu, SC_MOVE, MF_BYCOMMAND | MF_GRAYED);
  SetMenuDefaultItem(menu, SC_CLOSE, FALSE);
}

// Composes background, icon and caption on a canvas and copies it in one step, which prevents
// flicker.
void CKXBmpDlg::Paint(HDC dc) {
  RECT client;
  GetClientRect(window_, &client);
  const int width = client.right - client.left, height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  Canvas canvas(dc, width, height);
  if (!canvas) return;
  HDC memory = canvas.dc;
  HBRUSH magenta = CreateSolidBrush(kSkinMagenta);
  RECT all{0, 0, width, height};
  // What the background leaves uncovered stays magenta, and the final copy skips that colour, so
  // the window's existing pixels remain there.
  FillRect(memory, &all, magenta);
  DeleteObject(magenta);
  CKXBmpWnd::Paint(memory);
  if (titleIcon_) DrawIconEx(memory, 8, 8, titleIcon_, 16, 16, 0, nullptr, DI_IMAGE);
  wchar_t text[80] = {0};
  // The buffer holds 79 characters and the terminator; a longer title is cut off.
  GetWindowTextW(window_, text, 80);
  SkinRect r = CaptionTextRect(width, titleIcon_ != nullptr);
  RECT caption{r.left, r.top, r.right, r.bottom};
  // Restoring the saved state also takes captionFont_ out of the DC, so the font can be deleted
  // later.
  int saved = SaveDC(memory);
  SelectObject(memory, captionFont_ ? static_cast<HGDIOBJ>(captionFont_) : GetStockObject(SYSTEM_FONT));
  SetTextColor(memory, 0xFFFFFF);
  SetBkMode(memory, TRANSPARENT);
  DrawTextW(memory, text, -1, &caption, DT_SINGLELINE | DT_VCENTER);
  RestoreDC(memory, saved);
  TransparentBlt(dc, client.left, client.top, width, height, memory, 0, 0, width, height, kSkinMagenta);
}

int CKXBmpDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_DESTROY:
      DestroyCaptionButtons();
      break;
    case WM_SIZE:
      if (background_) ApplyRoundedRegion();
      LayoutCaptionButtons();
      break;
    case WM_SETTEXT: {
      // The new text is stored first, since Paint reads it back from the window; then only the
      // caption area is redrawn.
      DefWindowProcW(window_, message, wParam, lParam);
      RECT client;
      GetClientRect(window_, &client);
      SkinRect r = CaptionTextRect(client.right - client.left, titleIcon_ != nullptr);
      RECT caption{r.left, r.top, r.right, r.bottom};
      InvalidateRect(window_, &caption, FALSE);
      break;
    }
    case WM_COMMAND:
      // Caption buttons act through the system commands, so closing and minimising take the same
      // path as with a standard title bar.
      if (LOWORD(wParam) == kCloseButtonId)
        SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
      else if (LOWORD(wParam) == kMinimizeButtonId)
        SendMessageW(window_, WM_SYSCOMMAND, SC_MINIMIZE, 0);
      break;
    case WM_INITMENU:
      PrepareSystemMenu();
      return 1;
    case WM_LBUTTONDOWN: {
      RECT client;
      GetClientRect(window_, &client);
      // The casts to short keep negative coordinates: 0xFFFE becomes -2 instead of 65534.
      POINT p{short(LOWORD(lParam)), short(HIWORD(lParam))};
      SkinRect band{client.left, client.top, client.right, std::min<LONG>(client.bottom, client.top + kCaptionBandHeight)};
      // A press in the top band is posted again as a press on a title bar, which the drawn caption
      // lacks. Left clicks end here in either case and do not reach the dialog's own procedure.
      if (band.Contains(p.x, p.y) && !IsZoomed(window_)) {
        // The non-client message takes screen coordinates.
        POINT screen = p;
        ClientToScreen(window_, &screen);
        PostMessageW(window_, WM_NCLBUTTONDOWN, HTCAPTION, MAKELPARAM(screen.x, screen.y));
      }
      *result = 0;
      return 0;
    }
    case WM_LBUTTONDBLCLK: {
      POINT p{short(LOWORD(lParam)), short(HIWORD(lParam))};
      // A double click on the title icon closes the window, as it does on a standard system menu
      // icon.
      if (titleIcon_ && PtInRect(&iconRect_, p)) SendMessageW(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    }
    default:
      break;
  }
  return CKXBmpWnd::OnMessage(message, wParam, lParam, result);
}

// Sends an owner-draw request from the dialog back to the button it concerns and returns that
// button's answer. Requests from menus, which have a zero wParam, and from other control types
// give 0.
LRESULT ForwardDrawItem(HWND dialog, WPARAM wParam, const DRAWITEMSTRUCT* item) {
  if (!wParam || !item || item->CtlType != ODT_BUTTON) return 0;
  HWND control = GetDlgItem(dialog, int(item->CtlID));
  if (!control) return 0;
  return SendMessageW(control, WM_SKIN_DRAWITEM, item->CtlID, reinterpret_cast<LPARAM>(item));
}

}  // namespace Tessaril::Skin
