// The skinned controls (see SkinControls.h).
#include "SkinWin32/SkinControls.h"

#include <algorithm>

namespace Tessaril::Skin {

namespace {

// The cast to short keeps the sign. While the mouse is captured, a point left of the window
// arrives as 0xFFFF, which must read as -1 and not as 65535.
int SignedX(LPARAM lParam) { return short(LOWORD(lParam)); }
int SignedY(LPARAM lParam) { return short(HIWORD(lParam)); }

}  // namespace

// ---- CKXScrollBar ----

CKXScrollBar::CKXScrollBar()
    : arrowHeight_(GetSystemMetrics(SM_CYVSCROLL)),
      background_(CreateSolidBrush(0x161616)),
      arrow_(CreateSolidBrush(0x585858)),
      thumb_(CreateSolidBrush(0x585858)),
      pressedPen_(CreatePen(PS_SOLID, 1, 0x585858)) {
  geometry_.thumbHeight = GetSystemMetrics(SM_CYVTHUMB);
}

// The qualified call names this class's own OnDetach, as a destructor can no longer reach an
// override. RestoreWindow comes before the deletions, so the window no longer paints through this
// object once the brushes and the pen are gone.
CKXScrollBar::~CKXScrollBar() {
  CKXScrollBar::OnDetach();
  RestoreWindow();
  DeleteObject(background_);
  DeleteObject(arrow_);
  DeleteObject(thumb_);
  DeleteObject(pressedPen_);
}

void CKXScrollBar::OnAttach() { RecalcLayout(); }

// Lays out the arrows and the thumb for the present client area, or for an empty one when no
// window is attached. The position is read back from the geometry afterwards, so that both hold
// the same value.
void CKXScrollBar::RecalcLayout() {
  RECT client{0, 0, 0, 0};
  if (window_) GetClientRect(window_, &client);
  geometry_.Layout({client.left, client.top, client.right, client.bottom}, arrowHeight_, minimum_, maximum_,
                   position_, page_);
  position_ = geometry_.position;
}

// Refuses a reversed range. While Dragging() holds, the limits are set aside, so that the thumb
// does not jump under the mouse, and the answer is true although OnButtonUp applies them later. A
// second call during the same drag replaces the first.
bool CKXScrollBar::SetRange(int minimum, int maximum, bool redraw) {
  if (maximum < minimum) return false;
  if (Dragging()) {
    rangePending_ = 1, pendingMinimum_ = minimum, pendingMaximum_ = maximum;
    return true;
  }
  minimum_ = minimum, maximum_ = maximum;
  RecalcLayout();
  if (redraw && window_) InvalidateRect(window_, nullptr, FALSE);
  return true;
}

// Answers the previous position, or 0 when the new one is out of range or a drag is going on; a
// previous position of 0 gives the same answer. The refusal during a drag keeps a parent that
// reacts to SB_THUMBTRACK from moving the thumb against the mouse.
int CKXScrollBar::SetPosition(int position, bool redraw) {
  if (position < minimum_ || position > maximum_ || Dragging()) return 0;
  int previous = position_;
  if (position != previous) {
    position_ = position;
    RecalcLayout();
    if (redraw && window_) InvalidateRect(window_, nullptr, FALSE);
  }
  return previous;
}

void CKXScrollBar::SetPageSize(int page, bool redraw) {
  page_ = page;
  RecalcLayout();
  if (redraw && window_) InvalidateRect(window_, nullptr, FALSE);
}

// Posts the request, so the parent handles it after the present mouse or timer message has ended.
// OnButtonUp relies on this: by the time the parent calls SetPosition, the press is over. The
// position travels in 16 bits, so 70000 would arrive as 4464.
void CKXScrollBar::Notify(WORD request, int position) {
  HWND parent = window_ ? GetParent(window_) : nullptr;
  if (!parent) return;
  PostMessageW(parent, WM_VSCROLL, MAKEWPARAM(request, WORD(position)), reinterpret_cast<LPARAM>(window_));
}

void CKXScrollBar::Act(int part) {
  switch (part) {
    case kScrollUpArrow: Notify(SB_LINEUP); break;
    case kScrollDownArrow: Notify(SB_LINEDOWN); break;
    case kScrollPageUp: Notify(SB_PAGEUP); break;
    case kScrollPageDown: Notify(SB_PAGEDOWN); break;
    default: break;
  }
}

// Takes the capture so that moves and the release still arrive outside the window, then acts once
// at once. Arrows and page areas repeat by timer: a button held for 400 ms steps at about 0, 250,
// 300, 350 and 400 ms. The thumb needs no timer, as OnMove reports it.
void CKXScrollBar::OnButtonDown(int x, int y) {
  SetCapture(window_);
  pressedPart_ = geometry_.HitTest(x, y);
  currentPart_ = pressedPart_;
  Act(pressedPart_);
  if (pressedPart_ != kScrollThumb && pressedPart_ != kScrollNone) SetTimer(window_, kFirstRepeatTimer, 250, nullptr);
  if (pressedPart_ == kScrollThumb) {
    dragStartX_ = x, dragStartY_ = y;
    // The drag is measured from the thumb's top at the press, so the thumb keeps its distance to
    // the mouse instead of jumping to it.
    dragStartTop_ = geometry_.thumb.top;
    lastThumbTop_ = dragStartTop_;
  }
  pressed_ = 1;
  // Drops a range left from before, so that OnButtonUp applies just what SetRange stored during
  // this drag.
  rangePending_ = 0;
  lastMouseX_ = x, lastMouseY_ = y;
  InvalidateRect(window_, nullptr, FALSE);
}

// Runs for moves without a button too, because OnTimer compares the part and the point kept here
// with the pressed part.
void CKXScrollBar::OnMove(int x, int y) {
  currentPart_ = geometry_.HitTest(x, y);
  lastMouseX_ = x, lastMouseY_ = y;
  if (!Dragging()) return;
  int top = geometry_.DraggedThumbTop(dragStartTop_, y - dragStartY_);
  int position = geometry_.PositionFromThumbTop(top);
  // Position and pixel are compared separately. Several thumb places can stand for one position,
  // so the thumb may move without a new SB_THUMBTRACK to the parent.
  if (position != lastReported_) {
    Notify(SB_THUMBTRACK, position);
    lastReported_ = position;
  }
  if (top != lastThumbTop_) {
    geometry_.PlaceThumb(top);
    InvalidateRect(window_, nullptr, FALSE);
    lastThumbTop_ = top;
  }
}

void CKXScrollBar::OnButtonUp(int x, int y) {
  ReleaseCapture();
  // Read before pressed_ is cleared, since the steps below need to know whether a drag has just
  // ended.
  const bool thumb = pressed_ && pressedPart_ == kScrollThumb;
  pressed_ = 0;
  if (thumb) {
    // The parent answers with SetPosition, as with a system scroll bar.
    Notify(SB_THUMBPOSITION, geometry_.PositionFromThumbTop(lastThumbTop_));
    // The stored limits are set directly and not through SetRange, as the RecalcLayout below lays
    // them out together with the position.
    if (rangePending_ && pendingMaximum_ >= pendingMinimum_) minimum_ = pendingMinimum_, maximum_ = pendingMaximum_;
    rangePending_ = 0;
    Notify(SB_ENDSCROLL);
  }
  // Puts the thumb back to position_, which the drag never changed. It reaches the dropped place
  // when the parent answers the posted SB_THUMBPOSITION. For arrows and page areas the timer still
  // running sends SB_ENDSCROLL.
  RecalcLayout();
  InvalidateRect(window_, nullptr, FALSE);
  lastMouseX_ = x, lastMouseY_ = y;
}

void CKXScrollBar::OnTimer(UINT_PTR id) {
  // The last mouse point is tested again because the thumb may have moved since the last mouse
  // message. Paging thus pauses when the thumb arrives under a mouse that stands still.
  const bool over = geometry_.HitTest(lastMouseX_, lastMouseY_) == pressedPart_ && currentPart_ == pressedPart_;
  if (id == kFirstRepeatTimer) {
    if (over && pressed_) Act(pressedPart_);
    // A window timer fires until it is killed, so the 250 ms delay is ended by hand before the 50
    // ms repeat takes over. If the button is already up, this tick closes the scrolling with
    // SB_ENDSCROLL instead.
    KillTimer(window_, kFirstRepeatTimer);
    if (pressed_)
      SetTimer(window_, kRepeatTimer, 50, nullptr);
    else
      Notify(SB_ENDSCROLL);
  } else if (id == kRepeatTimer) {
    if (pressed_) {
      if (over) Act(pressedPart_);
    } else {
      // The release itself does not stop the repeat. The first tick that finds the button up does,
      // and tells the parent that scrolling has ended.
      KillTimer(window_, kRepeatTimer);
      Notify(SB_ENDSCROLL);
    }
  }
}

void CKXScrollBar::PaintBar(HDC dc) {
  RECT client;
  GetClientRect(window_, &client);
  // This pen lives for one paint. It has to be selected out of the DC before it is deleted at the
  // end, which is why the old pen is kept.
  HPEN outline = CreatePen(PS_SOLID, 1, 0x2F2F2F);
  HGDIOBJ oldPen = SelectObject(dc, outline);
  HGDIOBJ oldBrush = SelectObject(dc, background_);
  Rectangle(dc, client.left, client.top, client.right, client.bottom);
  SelectObject(dc, arrow_);
  const bool upPressed = pressed_ && pressedPart_ == kScrollUpArrow;
  const bool downPressed = pressed_ && pressedPart_ == kScrollDownArrow;
  for (int i = 0; i < 2; ++i) {
    const SkinRect& r = i == 0 ? geometry_.upArrow : geometry_.downArrow;
    SelectObject(dc, (i == 0 ? upPressed : downPressed) ? pressedPen_ : outline);
    Rectangle(dc, r.left, r.top, r.right, r.bottom);
  }
  // The glyphs: an apex pixel and three widening rows, four rows high.
  const COLORREF glyph = 0x2F2F2F;
  // With both arrow tops at 0, the upper glyph has its apex at y 6 and its rows at 7 to 9, while
  // the lower one has its apex at y 10 and its rows at 9 to 7.
  int ux = (geometry_.upArrow.left + geometry_.upArrow.right) / 2, uy = geometry_.upArrow.top + 6;
  int dx = (geometry_.downArrow.left + geometry_.downArrow.right) / 2, dy = geometry_.downArrow.top + 10;
  // A pressed arrow shifts its glyph one pixel right and down, so the button looks pushed in.
  if (upPressed) ++ux, ++uy;
  if (downPressed) ++dx, ++dy;
  SetPixel(dc, ux, uy, glyph);
  SetPixel(dc, dx, dy, glyph);
  for (int i = 0; i < 3; ++i) {
    // The rows are 3, 5 and 7 pixels wide: for i = 0 x runs from ux - 1 to ux + 1, for i = 2 from
    // ux - 3 to ux + 3.
    for (int x = ux - 1 - i; x < ux + 2 + i; ++x) SetPixel(dc, x, uy + 1 + i, glyph);
    for (int x = dx - 1 - i; x < dx + 2 + i; ++x) SetPixel(dc, x, dy - 1 - i, glyph);
  }
  SelectObject(dc, outline);
  SelectObject(dc, thumb_);
  Rectangle(dc, geometry_.thumb.left, geometry_.thumb.top, geometry_.thumb.right, geometry_.thumb.bottom);
  SelectObject(dc, oldBrush);
  SelectObject(dc, oldPen);
  DeleteObject(outline);
}

// Mouse, timer and size messages answer 1, so the window's own procedure sees them as well.
// Painting, erasing and hit testing answer 0 and stop here.
int CKXScrollBar::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_SIZE:
      RecalcLayout();
      InvalidateRect(window_, nullptr, FALSE);
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // BeginPaint also marks the area as painted. Since the window's own procedure does not get
      // this WM_PAINT, leaving it out would make the message come again without end.
      HDC dc = BeginPaint(window_, &ps);
      PaintBar(dc);
      EndPaint(window_, &ps);
      *result = 0;
      return 0;
    }
    // For the erase request the 1 means that the background is done. PaintBar fills the whole
    // client area, so an erase before it would just flicker.
    case WM_ERASEBKGND:
    case WM_NCHITTEST:
      // HTCLIENT: a static answers HTTRANSPARENT, which would pass the mouse by.
      *result = 1;
      return 0;
    case WM_TIMER:
      OnTimer(wParam);
      return 1;
    case WM_MOUSEMOVE:
      OnMove(SignedX(lParam), SignedY(lParam));
      return 1;
    case WM_LBUTTONDOWN:
      OnButtonDown(SignedX(lParam), SignedY(lParam));
      return 1;
    case WM_LBUTTONUP:
      OnButtonUp(SignedX(lParam), SignedY(lParam));
      return 1;
    default:
      return 1;
  }
}

// ---- CKXProgressBar ----

CKXProgressBar::~CKXProgressBar() {
  CKXProgressBar::OnDetach();
  RestoreWindow();
}

// Stores the pictures without repainting, and keeps the former fill area when none is given. The
// filled edge follows at the next Recompute, for example on attaching or on a new range or
// position.
void CKXProgressBar::SetBitmaps(HBITMAP fill, HBITMAP frame, const RECT* fillArea) {
  fillBitmap_ = fill;
  frameBitmap_ = frame;
  if (fillArea) fill_ = *fillArea;
}

// Turns the position into the pixel column where the fill ends and answers whether it moved.
// Callers repaint just on true, so small steps that stay within one pixel cost no paint.
bool CKXProgressBar::Recompute() {
  int edge = ProgressFillEdge({fill_.left, fill_.top, fill_.right, fill_.bottom}, minimum_, maximum_, position_);
  if (edge == edge_) return false;
  edge_ = edge;
  return true;
}

// The new limits are kept in either case; false means that the picture stays as it was, not that
// the range was refused.
bool CKXProgressBar::SetRange(int minimum, int maximum, bool redraw) {
  minimum_ = minimum, maximum_ = maximum;
  if (!Recompute()) return false;
  if (redraw && window_) InvalidateRect(window_, nullptr, FALSE);
  return true;
}

void CKXProgressBar::OnAttach() {
  LRESULT ignored = 0;
  PBRANGE range{};
  OnMessage(PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range), &ignored);
  minimum_ = range.iLow, maximum_ = range.iHigh;
  LRESULT position = 0;
  OnMessage(PBM_GETPOS, 0, 0, &position);
  position_ = int32_t(position);
  Recompute();
}

// The window first takes the frame picture's size. An empty fill area then becomes the whole
// client area, so it has to be read after the resize.
void CKXProgressBar::SizeToBitmap() {
  if (!window_) return;
  if (frameBitmap_) {
    SIZE size = MemoryDC::GetBitmapSize(frameBitmap_);
    SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER);
  }
  if (IsRectEmpty(&fill_)) {
    GetClientRect(window_, &fill_);
    Recompute();
  }
}

// Composes the background slice, the frame and then the fill on a canvas and copies the result in
// one step, so no half-drawn state is seen. Without both pictures nothing is drawn.
void CKXProgressBar::Paint(HDC dc) {
  if (!fillBitmap_ || !frameBitmap_) return;
  RECT client;
  GetClientRect(window_, &client);
  const int width = client.right - client.left, height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  Canvas canvas(dc, width, height);
  if (!canvas) return;
  HDC canvasDC = canvas.dc;
  CKXBmpWnd::Paint(canvasDC);
  {
    MemoryDC memory(canvasDC);
    memory.BlendBlit(frameBitmap_, client.left, client.top);
    // Source and target use the same offsets, so the fill picture is laid out like the frame. With
    // fill_.left 10 and edge_ 60, 50 columns starting at the picture's x 10 are drawn at the
    // window's x 10.
    const int fillWidth = edge_ - fill_.left;
    // An empty bar must skip the blit, and not just for speed: to BlendBlit a width of -1 means
    // everything up to the picture's edge.
    if (fillWidth > 0)
      memory.BlendBlit(fillBitmap_, client.left + fill_.left, client.top + fill_.top, kSkinKeyFromPicture, fillWidth,
                       fill_.bottom - fill_.top, fill_.left, fill_.top);
  }
  BitBlt(dc, client.left, client.top, width, height, canvasDC, 0, 0, SRCCOPY);
}

// The range and position messages handled here stop here, so the members of this object hold the
// state and the control underneath does not learn of it.
int CKXProgressBar::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case PBM_SETRANGE:
      // Both limits come in one value, the minimum in the low and the maximum in the high 16 bits:
      // 0x00640000 is the range 0 to 100.
      SetRange(LOWORD(lParam), HIWORD(lParam), true);
      *result = 0;
      return 0;
    case PBM_SETPOS:
      position_ = int32_t(wParam);
      if (Recompute() && window_) InvalidateRect(window_, nullptr, FALSE);
      *result = 0;
      return 0;
    case PBM_GETRANGE:
      *result = wParam ? minimum_ : maximum_;
      // The structure is optional; a caller may ask for just the one limit that wParam selects.
      if (lParam) {
        auto* range = reinterpret_cast<PBRANGE*>(lParam);
        range->iLow = minimum_;
        range->iHigh = maximum_;
      }
      return 0;
    case PBM_GETPOS:
      *result = position_;
      return 0;
    case WM_ERASEBKGND:
      *result = 1;
      return 0;
    default:
      return CKXBmpWnd::OnMessage(message, wParam, lParam, result);
  }
}

// ---- CKXStatic ----

CKXStatic::~CKXStatic() {
  CKXStatic::OnDetach();
  RestoreWindow();
}

// The underlined font is made by Paint and owned here, so it goes with the attachment. Clearing
// the tracking flag lets a window attached later ask for mouse tracking again.
void CKXStatic::OnDetach() {
  if (underlineFont_) DeleteObject(underlineFont_);
  underlineFont_ = nullptr;
  tracking_ = 0;
  hover_ = 0;
}

// Draws background, text and icon on a canvas in that order and copies it at the end. The text is
// read from the window at each paint, up to 512 characters; longer text is cut.
void CKXStatic::Paint(HDC dc) {
  RECT client;
  GetClientRect(window_, &client);
  const int width = client.right - client.left, height = client.bottom - client.top;
  if (width <= 0 || height <= 0) return;
  Canvas canvas(dc, width, height);
  if (!canvas) return;
  HDC canvasDC = canvas.dc;
  if (!background_) {
    HBRUSH brush = CreateSolidBrush(backgroundColour_);
    FillRect(canvasDC, &client, brush);
    DeleteObject(brush);
  }
  CKXBmpWnd::Paint(canvasDC);
  wchar_t text[513] = {0};
  GetWindowTextW(window_, text, 513);
  if (text[0]) {
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(window_, WM_GETFONT, 0, 0));
    if (alwaysUnderline_) {
      if (!underlineFont_) {
        // The underlined font is a copy of the window's font, or of the default GUI font when none
        // is set, with the underline switched on. It is built once and reused until OnDetach.
        LOGFONTW description{};
        if (GetObjectW(font ? static_cast<HGDIOBJ>(font) : GetStockObject(DEFAULT_GUI_FONT), sizeof description,
                       &description)) {
          description.lfUnderline = 1;
          underlineFont_ = CreateFontIndirectW(&description);
        }
      }
      if (underlineFont_) font = underlineFont_;
    }
    if (!font) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    HGDIOBJ oldFont = SelectObject(canvasDC, font);
    COLORREF oldColour = SetTextColor(canvasDC, IsWindowEnabled(window_) ? textColour_ : disabledColour_);
    int oldMode = SetBkMode(canvasDC, TRANSPARENT);
    UINT format = StaticTextFormat(extraFormat_, UINT(GetWindowLongPtrW(window_, GWL_STYLE)));
    RECT rect = client;
    int offset = 0;
    // DrawTextW centres vertically or aligns to the bottom just for single lines. The text is
    // therefore measured first and its rectangle moved down by the computed offset.
    if (!(format & (DT_END_ELLIPSIS | DT_PATH_ELLIPSIS | DT_WORD_ELLIPSIS)) && (format & (DT_VCENTER | DT_BOTTOM))) {
      RECT measured = client;
      // DT_CALCRECT draws nothing but overwrites the rectangle it is given, hence the copy.
      DrawTextW(canvasDC, text, -1, &measured, format | DT_CALCRECT);
      offset = StaticTextOffset(format, height, measured.bottom - measured.top);
    }
    OffsetRect(&rect, 0, offset);
    DrawTextW(canvasDC, text, -1, &rect, format);
    SetTextColor(canvasDC, oldColour);
    SetBkMode(canvasDC, oldMode);
    SelectObject(canvasDC, oldFont);
  }
  if (icon_) DrawIcon(canvasDC, 0, 0, icon_);
  BitBlt(dc, client.left, client.top, width, height, canvasDC, 0, 0, SRCCOPY);
}

int CKXStatic::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    // The window's own procedure stores the text first, and the repaint then covers whatever it
    // drew itself. The answer is 0 because the call has already been made; 1 would set the text
    // twice.
    case WM_SETTEXT:
      *result = CallWindowProcW(savedProc_, window_, message, wParam, lParam);
      InvalidateRect(window_, nullptr, FALSE);
      return 0;
    case STM_SETICON:
      // The icon is noted for Paint, and the answer 1 lets the static keep it as well, so that it
      // can still be asked for its icon.
      icon_ = reinterpret_cast<HICON>(wParam);
      if (IsWindowVisible(window_)) InvalidateRect(window_, nullptr, FALSE);
      return 1;
    case WM_ERASEBKGND:
      // With a background picture nothing is erased here, since Paint replaces the whole client
      // area from its canvas.
      if (!background_) {
        RECT client;
        GetClientRect(window_, &client);
        HBRUSH brush = CreateSolidBrush(backgroundColour_);
        FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
        DeleteObject(brush);
      }
      *result = 0;
      return 0;
    case WM_MOUSEMOVE:
      // One tracking request lasts until the mouse leaves. The flag avoids asking on every move,
      // and WM_MOUSELEAVE clears it so that the next visit asks again.
      if (!tracking_) {
        TRACKMOUSEEVENT track{sizeof track, TME_HOVER | TME_LEAVE, window_, 1};
        tracking_ = TrackMouseEvent(&track);
      }
      return 1;
    case WM_MOUSEHOVER:
      hover_ = 1;
      InvalidateRect(window_, nullptr, TRUE);
      return 1;
    case WM_MOUSELEAVE:
      tracking_ = 0;
      if (hover_) {
        hover_ = 0;
        InvalidateRect(window_, nullptr, TRUE);
      }
      return 1;
    default:
      return CKXBmpWnd::OnMessage(message, wParam, lParam, result);
  }
}

// ---- CColorEdit ----

CColorEdit::~CColorEdit() {
  CColorEdit::OnDetach();
  RestoreWindow();
}

void CColorEdit::SetFullClient(bool on) {
  fullClient_ = on ? 1 : 0;
  if (!window_) return;
  RECT rect;
  GetWindowRect(window_, &rect);
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  // Resizing by one pixel and back makes the system send WM_NCCALCSIZE, where the new flag takes
  // effect. Setting the same size at once could pass without it.
  SetWindowPos(window_, nullptr, 0, 0, w - 1, h - 1, SWP_NOMOVE | SWP_NOZORDER);
  SetWindowPos(window_, nullptr, 0, 0, w, h, SWP_NOMOVE | SWP_NOZORDER);
}

int CColorEdit::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    // The default handling takes borders and scroll bars off the client area, and the full width
    // and height are then put back. A 200 pixel wide edit with a 17 pixel scroll bar goes from 183
    // back to 200, leaving the bar no room. Whether lParam is a RECT or NCCALCSIZE_PARAMS, a RECT
    // comes first.
    case WM_NCCALCSIZE: {
      if (!fullClient_) return 1;
      // The proposed window rectangle, before the default handling shrinks it.
      RECT* first = reinterpret_cast<RECT*>(lParam);
      const RECT window = *first;
      *result = DefWindowProcW(window_, message, wParam, lParam);
      first->right = first->left + (window.right - window.left);
      first->bottom = first->top + (window.bottom - window.top);
      return 0;
    }
    // Swallowed so that the edit neither draws its own frame and scroll bar nor reacts to the
    // mouse on them.
    case WM_NCPAINT:
    case WM_NCMOUSEMOVE:
    case WM_NCLBUTTONDOWN:
    case WM_PRINTCLIENT:
      *result = 0;
      return 0;
    case WM_STYLECHANGING:
      // WM_STYLECHANGING comes before the style is stored, so a bit removed here never takes
      // effect. This keeps the scroll bar from moving to the left side.
      if (wParam == WPARAM(GWL_EXSTYLE)) {
        auto* styles = reinterpret_cast<STYLESTRUCT*>(lParam);
        styles->styleNew &= ~DWORD(WS_EX_LEFTSCROLLBAR);
      }
      *result = 0;
      return 0;
    case WM_PAINT:
      if (HWND parent = GetParent(window_))
        PostMessageW(parent, WM_SKIN_CHILDPAINTED, reinterpret_cast<WPARAM>(window_), 0);
      return 1;
    // Passed on by the answer 1 instead of being called below, because after it there is no window
    // left whose scrolling could be looked at.
    case WM_NCDESTROY:
      return 1;
    default:
      break;
  }
  // The edit scrolls itself on the wheel, the keys, a selection dragged past
  // its edge and scroll requests, and notifies none of that unless its event
  // mask asks (the keys never): the scroll information is looked at after
  // each message it handled.
  HWND window = window_;
  *result = CallWindowProcW(savedProc_, window, message, wParam, lParam);
  // The message may have detached this object, or attached it elsewhere, while it was handled. The
  // scroll state is read just when the window is still the same.
  if (window_ == window) ReportScrolling();
  return 0;
}

void CColorEdit::OnAttach() {
  seen_ = SCROLLINFO{};
  seen_.cbSize = sizeof seen_;
  seen_.fMask = SIF_ALL;
  // Without scroll information the impossible maximum -1 is remembered, so the first real range
  // differs from it and is reported, even one from 0 to 0.
  if (!GetScrollInfo(window_, SB_VERT, &seen_)) seen_.nMax = -1;
}

// Compares the vertical scroll state with the one last seen and tells the parent when range, page
// or position differ. The parent can thus keep a separate scroll bar in step.
void CColorEdit::ReportScrolling() {
  SCROLLINFO now{};
  now.cbSize = sizeof now;
  now.fMask = SIF_ALL;
  if (!GetScrollInfo(window_, SB_VERT, &now)) return;
  const bool range = now.nMin != seen_.nMin || now.nMax != seen_.nMax || now.nPage != seen_.nPage;
  if (!range && now.nPos == seen_.nPos) return;
  // Stored before the parent is told. If the parent scrolls the edit in its answer, OnMessage
  // comes back here, and an old state would report the same change again.
  seen_ = now;
  if (HWND parent = GetParent(window_))
    SendMessageW(parent, WM_SKIN_CHILDSCROLLED, reinterpret_cast<WPARAM>(window_), range ? 1 : 0);
}

// ---- CColorListHeader ----

CColorListHeader::~CColorListHeader() {
  CColorListHeader::OnDetach();
  RestoreWindow();
}

void CColorListHeader::SetColours(COLORREF text, COLORREF textBackground, COLORREF background, COLORREF line) {
  textColour_ = text, textBackground_ = textBackground, background_ = background, line_ = line;
}

// Draws each item at the rectangle the header gives for it, so columns the user has reordered
// still land in the right place. An item without a rectangle is skipped.
void CColorListHeader::Paint(HDC dc) {
  const int count = int(SendMessageW(window_, HDM_GETITEMCOUNT, 0, 0));
  HFONT font = reinterpret_cast<HFONT>(SendMessageW(window_, WM_GETFONT, 0, 0));
  if (!font) font = static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
  for (int i = 0; i < count; ++i) {
    RECT rect{};
    if (!SendMessageW(window_, HDM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&rect))) continue;
    int saved = SaveDC(dc);
    HBRUSH brush = CreateSolidBrush(background_);
    HPEN pen = CreatePen(PS_SOLID, 1, line_);
    FillRect(dc, &rect, brush);
    SelectObject(dc, pen);
    // Each item draws the line at its right side, which also separates it from its neighbour; the
    // first one needs a left line too. LineTo leaves out its end point, so in an item from 0 to 24
    // the line covers y 2 to 20.
    if (i == 0) {
      MoveToEx(dc, rect.left, rect.top + 2, nullptr);
      LineTo(dc, rect.left, rect.bottom - 3);
    }
    MoveToEx(dc, rect.right - 1, rect.top + 2, nullptr);
    LineTo(dc, rect.right - 1, rect.bottom - 3);
    MoveToEx(dc, rect.left, rect.bottom - 1, nullptr);
    LineTo(dc, rect.right, rect.bottom - 1);
    RECT textRect{rect.left + 5, rect.top + 2, rect.right - 5, rect.bottom - 2};
    SelectObject(dc, font);
    wchar_t text[256] = {0};
    HDITEMW item{};
    item.mask = HDI_WIDTH | HDI_TEXT | HDI_FORMAT | HDI_ORDER;
    item.pszText = text;
    // One less than the buffer, which leaves room for the closing zero.
    item.cchTextMax = 255;
    if (SendMessageW(window_, HDM_GETITEMW, WPARAM(i), reinterpret_cast<LPARAM>(&item))) {
      UINT format = DT_END_ELLIPSIS | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER;
      if (item.fmt & HDF_CENTER) format |= DT_CENTER;
      else if (item.fmt & HDF_RIGHT) format |= DT_RIGHT;
      SetTextColor(dc, textColour_);
      SetBkColor(dc, textBackground_);
      SetBkMode(dc, OPAQUE);
      DrawTextW(dc, text, -1, &textRect, format);
    }
    // Restoring the DC takes the pen and the font out of it, so it has to come before the pen is
    // deleted.
    RestoreDC(dc, saved);
    DeleteObject(brush);
    DeleteObject(pen);
  }
}

int CColorListHeader::OnMessage(UINT message, WPARAM wParam, LPARAM, LRESULT* result) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window_, &ps);
      Paint(dc);
      EndPaint(window_, &ps);
      *result = 0;
      return 0;
    }
    // Paint covers just the items, so the strip to the right of the last column gets its colour
    // here.
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(window_, &client);
      HBRUSH brush = CreateSolidBrush(background_);
      FillRect(reinterpret_cast<HDC>(wParam), &client, brush);
      DeleteObject(brush);
      *result = 0;
      return 0;
    }
    case WM_MOUSEMOVE:
      // A move with the button down may be dragging a column divider. The whole list is redrawn,
      // with its background, so that cells and grid lines follow the new widths.
      if ((wParam & MK_LBUTTON) && list_) InvalidateRect(list_, nullptr, TRUE);
      return 1;
    case WM_LBUTTONUP:
      if (list_) InvalidateRect(list_, nullptr, TRUE);
      return 1;
    default:
      return 1;
  }
}

// ---- CColorListCtrl ----

CColorListCtrl::~CColorListCtrl() {
  CColorListCtrl::OnDetach();
  RestoreWindow();
}

// May be called before there is a window: the colours are kept and OnAttach applies them.
void CColorListCtrl::SetColours(COLORREF text, COLORREF textBackground, COLORREF background) {
  textColour_ = text, textBackground_ = textBackground, background_ = background;
  if (!window_) return;
  SendMessageW(window_, LVM_SETBKCOLOR, 0, LPARAM(background_));
  SendMessageW(window_, LVM_SETTEXTBKCOLOR, 0, LPARAM(textBackground_));
  SendMessageW(window_, LVM_SETTEXTCOLOR, 0, LPARAM(textColour_));
}

void CColorListCtrl::OnAttach() {
  SetColours(textColour_, textBackground_, background_);
  HWND header = reinterpret_cast<HWND>(SendMessageW(window_, LVM_GETHEADER, 0, 0));
  // A list may have no header window, in which case just the list itself is skinned. Otherwise the
  // header needs the list's handle to redraw it when columns are resized.
  if (header) {
    header_.Attach(header);
    header_.SetListWindow(window_);
  }
}

void CColorListCtrl::OnDetach() {
  if (header_.IsAttached()) header_.Detach();
}

// Fills just what the rows do not cover, the strip right of the columns and the space below the
// last row, as DrawItem paints the rows and filling them twice would flicker. Columns of 120 and
// 80 in a client area 300 wide leave x 200 to 300; a header of 20 and three rows of 18 leave
// everything from y 74.
void CColorListCtrl::Erase(HDC dc) {
  RECT client;
  GetClientRect(window_, &client);
  HBRUSH brush = CreateSolidBrush(background_);
  const int items = int(SendMessageW(window_, LVM_GETITEMCOUNT, 0, 0));
  if (items <= 0) {
    FillRect(dc, &client, brush);
    DeleteObject(brush);
    return;
  }
  HWND header = reinterpret_cast<HWND>(SendMessageW(window_, LVM_GETHEADER, 0, 0));
  const int columns = header ? int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
  int width = 0;
  for (int i = 0; i < columns; ++i) width += int(SendMessageW(window_, LVM_GETCOLUMNWIDTH, WPARAM(i), 0));
  RECT right{client.left + width, client.top, client.right, client.bottom};
  // Columns wider than the window give a rectangle with its left beyond its right, which counts as
  // empty and is skipped.
  if (!IsRectEmpty(&right)) FillRect(dc, &right, brush);
  int top = client.top;
  if (header) {
    RECT headerRect;
    GetWindowRect(header, &headerRect);
    top += headerRect.bottom - headerRect.top;
  }
  for (int i = 0; i < items; ++i) {
    RECT bounds{};
    // The message reads the wanted part of the item from the left field before it fills the
    // rectangle in.
    bounds.left = LVIR_BOUNDS;
    if (SendMessageW(window_, LVM_GETITEMRECT, WPARAM(i), reinterpret_cast<LPARAM>(&bounds)))
      top += bounds.bottom - bounds.top;
  }
  RECT below{client.left, top, client.right, client.bottom};
  if (!IsRectEmpty(&below)) FillRect(dc, &below, brush);
  DeleteObject(brush);
}

// Draws one row: the parent may choose its colours, then come the row background, the first
// column's text, the other cells and the focus frame. All selections into the DC lie between
// SaveDC and RestoreDC, so the objects made here can be deleted at the end.
void CColorListCtrl::DrawItem(const DRAWITEMSTRUCT* draw) {
  HDC dc = draw->hDC;
  const int index = int(draw->itemID);
  int saved = SaveDC(dc);
  LVITEMW item{};
  item.mask = LVIF_IMAGE | LVIF_PARAM | LVIF_STATE;
  item.iItem = index;
  item.stateMask = 0xFFFF;
  SendMessageW(window_, LVM_GETITEMW, 0, reinterpret_cast<LPARAM>(&item));
  RECT bounds{}, label{};
  bounds.left = LVIR_BOUNDS;
  SendMessageW(window_, LVM_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&bounds));
  label.left = LVIR_LABEL;
  SendMessageW(window_, LVM_GETITEMRECT, WPARAM(index), reinterpret_cast<LPARAM>(&label));
  const LONG_PTR style = GetWindowLongPtrW(window_, GWL_STYLE);
  const bool focused = GetFocus() == window_;
  // A drop target is always highlighted. A selected row is highlighted while the list has the
  // focus, or without it when the list has the style LVS_SHOWSELALWAYS.
  const bool highlighted =
      (item.state & LVIS_DROPHILITED) || ((item.state & LVIS_SELECTED) && (focused || (style & LVS_SHOWSELALWAYS)));

  wchar_t text[1025] = {0};
  LVITEMW textItem{};
  textItem.iSubItem = 0;
  textItem.pszText = text;
  textItem.cchTextMax = 1024;
  SendMessageW(window_, LVM_GETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&textItem));
  SIZE space{};
  GetTextExtentPoint32W(dc, L" ", 1, &space);
  // Two spaces of the current font. With a space 4 pixels wide the margin is 8: the first column's
  // text starts 4 in and ends 8 before the edge, the other cells keep 8 on both sides.
  const int margin = 2 * space.cx;

  RECT selection = bounds;
  selection.left = label.left;
  // A COLORREF holds blue in its high byte, so this is red 0x31, green 0x61 and blue 0xC5, a blue.
  HBRUSH highlight = CreateSolidBrush(0xC56131);
  HBRUSH backgroundBrush = CreateSolidBrush(background_);
  HPEN grid = CreatePen(PS_SOLID, 1, 0x393939);
  SelectObject(dc, grid);

  // A custom draw notice built by hand, through which the parent can colour single rows. The two
  // colours go out as 0, so a parent that answers CDRF_NEWFONT has to set both.
  NMLVCUSTOMDRAW custom{};
  custom.nmcd.hdr.hwndFrom = window_;
  custom.nmcd.hdr.idFrom = UINT_PTR(GetDlgCtrlID(window_));
  custom.nmcd.hdr.code = NM_CUSTOMDRAW;
  custom.nmcd.dwDrawStage = CDDS_ITEMPREPAINT;
  custom.nmcd.hdc = dc;
  custom.nmcd.rc = draw->rcItem;
  custom.nmcd.dwItemSpec = DWORD_PTR(index);
  COLORREF textColour = textColour_, textBackground = textBackground_;
  if (SendMessageW(GetParent(window_), WM_NOTIFY, custom.nmcd.hdr.idFrom, reinterpret_cast<LPARAM>(&custom)) ==
      CDRF_NEWFONT)
    textColour = custom.clrText, textBackground = custom.clrTextBk;
  SetTextColor(dc, textColour);
  SetBkColor(dc, textBackground);

  if (highlighted) {
    SelectObject(dc, highlight);
    Rectangle(dc, selection.left, selection.top - 1, selection.right, selection.bottom);
  } else {
    SelectObject(dc, backgroundBrush);
    // The top is raised by one pixel so that neighbouring rows share a grid line. A row from 18 to
    // 36 draws its upper line at y 17, where the row above has drawn its lower one.
    Rectangle(dc, bounds.left, bounds.top - 1, bounds.right, bounds.bottom);
  }

  const int firstWidth = int(SendMessageW(window_, LVM_GETCOLUMNWIDTH, 0, 0));
  // The bounds span all columns, so the first column's text is clipped to that column's own width.
  // The DC copies the region, which can therefore be deleted straight after the selection.
  HRGN clip = CreateRectRgn(bounds.left, bounds.top, std::min<LONG>(bounds.right, bounds.left + firstWidth),
                            bounds.bottom);
  SelectClipRgn(dc, clip);
  DeleteObject(clip);
  RECT first = label;
  first.right -= margin;
  first.left += margin / 2;
  SetBkMode(dc, TRANSPARENT);
  DrawTextW(dc, text, -1, &first, DT_END_ELLIPSIS | DT_NOPREFIX | DT_NOCLIP | DT_SINGLELINE | DT_VCENTER);

  RECT wide = bounds;
  wide.left = std::min(wide.left, selection.left);
  wide.right = std::max(wide.right, selection.right);
  // Widens the clipping to the whole row again, as the cells of the other columns would otherwise
  // be cut off.
  clip = CreateRectRgn(wide.left, wide.top, wide.right, wide.bottom);
  SelectClipRgn(dc, clip);
  DeleteObject(clip);
  HWND header = reinterpret_cast<HWND>(SendMessageW(window_, LVM_GETHEADER, 0, 0));
  const int columns = header ? int(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0)) : 0;
  int left = bounds.left + firstWidth;
  // Starts at 1 because the first column is already drawn. With a first width of 120 and further
  // columns of 80 and 60, the cells run from 120 to 200 and from 200 to 260.
  for (int i = 1; i < columns; ++i) {
    LVCOLUMNW column{};
    column.mask = LVCF_FMT | LVCF_WIDTH;
    if (!SendMessageW(window_, LVM_GETCOLUMNW, WPARAM(i), reinterpret_cast<LPARAM>(&column))) break;
    RECT cell{left, bounds.top, left + column.cx, bounds.bottom};
    left = cell.right;
    // Left out in a highlighted row, where the cell's background would cover the selection bar.
    if (!highlighted) Rectangle(dc, cell.left - 1, cell.top - 1, cell.right, cell.bottom);
    wchar_t sub[1025] = {0};
    LVITEMW subItem{};
    subItem.iSubItem = i;
    subItem.pszText = sub;
    subItem.cchTextMax = 1024;
    SendMessageW(window_, LVM_GETITEMTEXTW, WPARAM(index), reinterpret_cast<LPARAM>(&subItem));
    // An empty cell still has its frame, and left has already moved on, so the cells after it stay
    // in place.
    if (!sub[0]) continue;
    RECT textRect{cell.left + margin, cell.top, cell.right - margin, cell.bottom};
    UINT align = (column.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_RIGHT    ? DT_RIGHT
                 : (column.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_CENTER ? DT_CENTER
                                                                      : DT_LEFT;
    DrawTextW(dc, sub, -1, &textRect, align | DT_END_ELLIPSIS | DT_NOPREFIX | DT_SINGLELINE | DT_VCENTER);
  }
  // Removes the clipping before the focus frame, which encloses the whole selection and not one
  // column.
  SelectClipRgn(dc, nullptr);
  if ((item.state & LVIS_FOCUSED) && focused) {
    RECT focus = selection;
    focus.bottom -= 1;
    DrawFocusRect(dc, &focus);
  }
  // Puts the earlier pen, brush and font back, so that none of the three objects below is still
  // selected when it is deleted.
  RestoreDC(dc, saved);
  DeleteObject(highlight);
  DeleteObject(backgroundBrush);
  DeleteObject(grid);
}

int CColorListCtrl::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_PAINT:
      // The parent is told by a posted message, so it acts after this paint; the answer 1 then
      // lets the list paint itself.
      if (HWND parent = GetParent(window_))
        PostMessageW(parent, WM_SKIN_CHILDPAINTED, reinterpret_cast<WPARAM>(window_), 0);
      return 1;
    case WM_ERASEBKGND:
      Erase(reinterpret_cast<HDC>(wParam));
      *result = 1;
      return 0;
    // Owner-draw requests go to a control's parent, so a row is drawn here when the request is
    // handed on to the list window.
    case WM_DRAWITEM:
      DrawItem(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
      *result = 0;
      return 0;
    default:
      return 1;
  }
}

}  // namespace Tessaril::Skin
