// The skinned control framework of the Windows dialogs: objects that attach
// to windows a dialog template made and take over their window procedure
// (CKXCustomWnd), windows painted from a slice of a bitmap (CKXBmpWnd),
// picture buttons (CKXBmpButton) and the borderless skinned dialog with its
// own caption (CKXBmpDlg), and the off-screen blit helpers they draw with.
// Every bitmap handed to these objects belongs to the skin resource manager
// that made it; the objects never delete one.
#pragma once

#include <windows.h>

#include <cstdint>

namespace Tessaril::Skin {

/// A dialog hands a button's owner-draw request to the button window
/// (wParam: control id, lParam: the DRAWITEMSTRUCT).
constexpr UINT WM_SKIN_DRAWITEM = 0x83E8;
/// Sets a CKXBmpWnd's background (wParam: HBITMAP, lParam: source x in the
/// low 16 bits, source y in the high 16 bits, zero-extended).
constexpr UINT WM_SKIN_SETBITMAP = 0x83E9;
/// Posted to the parent by the colour edit and list on every paint
/// (wParam: the control's window); nothing acts on it.
constexpr UINT WM_SKIN_CHILDPAINTED = 0x8780;
/// Sent to the parent by the colour edit when its vertical scroll position
/// or range changed (wParam: the control's window, lParam: 1 when the range
/// changed, else 0).
constexpr UINT WM_SKIN_CHILDSCROLLED = 0x8781;

/// The blend of every alpha blit: the pictures are premultiplied.
inline BLENDFUNCTION SkinBlend() { return BLENDFUNCTION{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA}; }

/// Not a colour: the picture's own pixel is the transparency key.
constexpr COLORREF kSkinKeyFromPicture = 0xFFFF;
constexpr COLORREF kSkinMagenta = 0xFF00FF;

/// The off-screen helpers: a target DC and a memory DC made on first need.
struct MemoryDC {
  HDC target = nullptr;
  HDC memory = nullptr;

  explicit MemoryDC(HDC dc) : target(dc) {}
  ~MemoryDC() { (void)ReleaseMemoryDC(); }
  MemoryDC(const MemoryDC&) = delete;
  MemoryDC& operator=(const MemoryDC&) = delete;

  bool EnsureMemoryDC();
  /// True when there is none or it is deleted.
  [[nodiscard]] bool ReleaseMemoryDC();
  COLORREF PixelAt(HBITMAP bitmap, int x, int y);
  /// Copies the bitmap from its (0, 0); -1 sizes are the bitmap's.
  void Blit(HBITMAP bitmap, int x, int y, int width = -1, int height = -1);
  /// Alpha-blends from (sx, sy) to (x, y); -1 sizes run to the bitmap's
  /// edge. When the blend fails (a picture without alpha), a copy keyed by
  /// the colour (kSkinKeyFromPicture: the bitmap's pixel (0, 0)).
  void BlendBlit(HBITMAP bitmap, int x, int y, COLORREF key = kSkinKeyFromPicture, int width = -1, int height = -1,
                 int sx = 0, int sy = 0);
  void DrawTextColored(const wchar_t* text, RECT* rect, UINT format, HFONT font, COLORREF textColour,
                       COLORREF backgroundColour, int backgroundMode);
  static SIZE GetBitmapSize(HBITMAP bitmap);
};

/// A bitmap like the target's, selected into a DC of its own, for painting
/// off screen; both go with it. False when either could not be made.
struct Canvas {
  HDC dc = nullptr;

  Canvas(HDC target, int width, int height);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  explicit operator bool() const { return bitmap_ != nullptr; }

 private:
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
};

/// The subclassing base: Attach replaces the window's procedure and user
/// data, Detach gives them back. OnMessage's answer: above 0 the message goes
/// on to the window's own procedure, below 0 to DefWindowProcW, 0 it is
/// handled with *result.
class CKXCustomWnd {
 public:
  CKXCustomWnd() = default;
  virtual ~CKXCustomWnd();
  CKXCustomWnd(const CKXCustomWnd&) = delete;
  CKXCustomWnd& operator=(const CKXCustomWnd&) = delete;

  virtual int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) = 0;
  virtual void OnAttach() {}
  virtual void OnDetach() {}

  void Attach(HWND window);
  void Detach();
  void ModifyStyle(DWORD remove, DWORD add, bool frameChanged);
  HWND Window() const { return window_; }
  bool IsAttached() const { return savedProc_ != nullptr; }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  /// Gives the window back its own procedure and user data (when attached).
  void RestoreWindow();

  HWND window_ = nullptr;
  LONG_PTR savedUserData_ = 0;
  WNDPROC savedProc_ = nullptr;
};

/// A window painted from its slice of a background bitmap.
class CKXBmpWnd : public CKXCustomWnd {
 public:
  ~CKXBmpWnd() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnDetach() override {}
  virtual void Paint(HDC dc);
  virtual void SizeToBitmap();

  void SetBitmap(HBITMAP bitmap, int sx, int sy);
  HBITMAP Bitmap() const { return background_; }
  int SourceX() const { return sourceX_; }
  int SourceY() const { return sourceY_; }

 protected:
  HBITMAP background_ = nullptr;
  int32_t sourceX_ = 0;
  int32_t sourceY_ = 0;
};

/// A push button drawn from normal, hover, pressed and disabled pictures
/// over its slice of the background, with an overlay while checked.
class CKXBmpButton : public CKXBmpWnd {
 public:
  ~CKXBmpButton() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void SizeToBitmap() override;

  void SetBitmaps(HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled, COLORREF key, int keyX, int keyY);
  void SetOverlayBitmaps(HBITMAP enabled, HBITMAP disabled);
  void SetCornerCut(int n);
  /// 1 when drawn; 0 without a normal picture.
  int DrawButton(const DRAWITEMSTRUCT* item);

  HBITMAP NormalBitmap() const { return normal_; }
  HBITMAP DisabledBitmap() const { return disabled_; }
  bool Hovering() const { return hover_ != 0; }
  bool Checked() const { return checked_ != 0; }

 private:
  void ApplyRegion();
  COLORREF KeyOf(MemoryDC& dc, HBITMAP picture);

  HBITMAP normal_ = nullptr, hoverBitmap_ = nullptr, pressed_ = nullptr, disabled_ = nullptr;
  HBITMAP overlayEnabled_ = nullptr, overlayDisabled_ = nullptr;
  int32_t tracking_ = 0;
  int32_t hover_ = 0;
  int32_t checked_ = 0;
  int32_t cornerCut_ = 0;
  HRGN region_ = nullptr;
  COLORREF key_ = kSkinKeyFromPicture;
  int32_t keyX_ = 0, keyY_ = 0;
};

/// The borderless skinned dialog: the background picture's size and shape,
/// its caption text, title icon and Close and Minimize caption buttons.
class CKXBmpDlg : public CKXBmpWnd {
 public:
  static constexpr int kCloseButtonId = 0xFF;
  static constexpr int kMinimizeButtonId = 0xFE;

  ~CKXBmpDlg() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void Paint(HDC dc) override;
  virtual void LayoutCaptionButtons();

  /// which: 1 Close, 2 Minimize (any other value only joins the mask).
  void SetCaptionButtonBitmaps(int which, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled);
  HWND CloseButtonWindow() const { return closeWindow_; }
  HWND MinimizeButtonWindow() const { return minimizeWindow_; }
  HICON TitleIcon() const { return titleIcon_; }
  HRGN Region() const { return region_; }

 protected:
  void SetTitleIcon(HICON icon) { titleIcon_ = icon; }
  void DestroyCaptionButtons();
  void ApplyRoundedRegion();
  void PrepareSystemMenu();

  HICON titleIcon_ = nullptr;
  int32_t roundedCorners_ = 1;
  HRGN region_ = nullptr;
  HWND closeWindow_ = nullptr, minimizeWindow_ = nullptr;
  CKXBmpButton closeButton_, minimizeButton_;
  HBITMAP closeBitmaps_[4] = {};
  HBITMAP minimizeBitmaps_[4] = {};
  RECT iconRect_ = {8, 8, 24, 24};
  uint32_t captionButtons_ = 0;
  HFONT captionFont_ = nullptr;
};

/// Hands a button's WM_DRAWITEM to the button window as WM_SKIN_DRAWITEM;
/// its answer, or 0 for anything but a button.
LRESULT ForwardDrawItem(HWND dialog, WPARAM wParam, const DRAWITEMSTRUCT* item);

}  // namespace Tessaril::Skin
