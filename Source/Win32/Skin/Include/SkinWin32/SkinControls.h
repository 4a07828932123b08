// The skinned controls of the dialogs, on the framework of SkinWindow.h: the
// dark scroll bar beside a rich edit (CKXScrollBar), the picture progress bar
// (CKXProgressBar), the static drawn over its background slice (CKXStatic),
// and the colour edit, list and header (CColorEdit, CColorListCtrl,
// CColorListHeader).
#pragma once

#include <windows.h>
#include <commctrl.h>

#include "Skin/SkinGeometry.h"
#include "SkinWin32/SkinWindow.h"

namespace Tessaril::Skin {

/// A self-drawn vertical scroll bar that reports to its parent with the
/// standard WM_VSCROLL requests (lParam: its own window).
class CKXScrollBar : public CKXCustomWnd {
 public:
  static constexpr UINT_PTR kFirstRepeatTimer = 1115;  // 250 ms after the press
  static constexpr UINT_PTR kRepeatTimer = 1116;       // every 50 ms after that

  CKXScrollBar();
  ~CKXScrollBar() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;

  /// False when maximum < minimum; during a thumb drag the range waits for
  /// the button's release.
  bool SetRange(int minimum, int maximum, bool redraw);
  /// The previous position; 0 and no change outside the range or during a drag.
  int SetPosition(int position, bool redraw);
  void SetPageSize(int page, bool redraw);

  const ScrollBarGeometry& Geometry() const { return geometry_; }
  int Position() const { return geometry_.position; }
  bool Dragging() const { return pressed_ && pressedPart_ == kScrollThumb; }

 private:
  void RecalcLayout();
  void Notify(WORD request, int position = 0);
  void Act(int part);
  void OnButtonDown(int x, int y);
  void OnMove(int x, int y);
  void OnButtonUp(int x, int y);
  void OnTimer(UINT_PTR id);
  void PaintBar(HDC dc);

  int32_t arrowHeight_;
  ScrollBarGeometry geometry_;
  int32_t minimum_ = 0, maximum_ = 0, position_ = 0;
  int32_t dragStartX_ = 0, dragStartY_ = 0, dragStartTop_ = 0;
  int32_t lastReported_ = -1;
  int32_t lastThumbTop_ = -1;
  int32_t pressedPart_ = 0, currentPart_ = 0;
  int32_t pressed_ = 0;
  int32_t rangePending_ = 0, pendingMinimum_ = 0, pendingMaximum_ = 0;
  int32_t page_ = -1;
  HBRUSH background_, arrow_, thumb_;
  HPEN pressedPen_;
  int32_t lastMouseX_ = -1, lastMouseY_ = -1;
};

/// A progress bar drawn from a frame picture (the empty bar) and a fill
/// picture shown up to the position's edge; answers the PBM_ messages.
class CKXProgressBar : public CKXBmpWnd {
 public:
  ~CKXProgressBar() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void Paint(HDC dc) override;
  void SizeToBitmap() override;

  void SetBitmaps(HBITMAP fill, HBITMAP frame, const RECT* fillArea);
  /// True when the fill edge moved.
  bool SetRange(int minimum, int maximum, bool redraw);
  int FillEdge() const { return edge_; }
  RECT FillArea() const { return fill_; }

 private:
  bool Recompute();

  HBITMAP fillBitmap_ = nullptr, frameBitmap_ = nullptr;
  RECT fill_ = {0, 0, 0, 0};
  int32_t minimum_ = 0, maximum_ = 100, position_ = 0;
  int32_t edge_ = -1;
};

/// A static text drawn over its background slice in its own colours.
class CKXStatic : public CKXBmpWnd {
 public:
  ~CKXStatic() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnDetach() override;
  void Paint(HDC dc) override;

  void SetColours(COLORREF text, COLORREF background) { textColour_ = text, backgroundColour_ = background; }
  void SetDisabledColour(COLORREF colour) { disabledColour_ = colour; }
  void SetExtraFormat(UINT format) { extraFormat_ = format; }
  void SetAlwaysUnderline(bool on) { alwaysUnderline_ = on ? 1 : 0; }
  COLORREF TextColour() const { return textColour_; }
  UINT ExtraFormat() const { return extraFormat_; }

 private:
  COLORREF textColour_ = 0xFFFFFF, disabledColour_ = 0x7F7F7F, backgroundColour_ = 0;
  int32_t tracking_ = 0, hover_ = 0;
  HFONT underlineFont_ = nullptr;
  UINT extraFormat_ = 0;
  HICON icon_ = nullptr;
  int32_t alwaysUnderline_ = 0;
};

/// An edit control without frame or scroll bar (a CKXScrollBar stands beside
/// it). It tells its parent when its vertical scrolling changed, whatever
/// scrolled it (WM_SKIN_CHILDSCROLLED).
class CColorEdit : public CKXCustomWnd {
 public:
  ~CColorEdit() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  /// While set the window has no non-client area.
  void SetFullClient(bool on);

 private:
  void ReportScrolling();

  int32_t fullClient_ = 0;
  SCROLLINFO seen_{};  // the vertical scroll information last told
};

/// The header of a CColorListCtrl, painted in its colours.
class CColorListHeader : public CKXCustomWnd {
 public:
  ~CColorListHeader() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  virtual void Paint(HDC dc);
  void SetColours(COLORREF text, COLORREF textBackground, COLORREF background, COLORREF line);
  void SetListWindow(HWND list) { list_ = list; }

 private:
  COLORREF textColour_ = 0, textBackground_ = 0xFFFFFF, background_ = 0, line_ = 0x7F7F7F;
  HWND list_ = nullptr;
};

/// A report-style list view painted in its own colours, with its header.
class CColorListCtrl : public CKXCustomWnd {
 public:
  ~CColorListCtrl() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void SetColours(COLORREF text, COLORREF textBackground, COLORREF background);
  CColorListHeader& Header() { return header_; }

 private:
  void Erase(HDC dc);
  void DrawItem(const DRAWITEMSTRUCT* item);

  COLORREF textColour_ = 0, textBackground_ = 0xFFFFFF, background_ = 0xFFFFFF;
  CColorListHeader header_;
};

}  // namespace Tessaril::Skin
