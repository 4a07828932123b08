// The skinned error and progress dialogs and their layout (see SkinDialogs.h).
#include "SkinWin32/SkinDialogs.h"

#include <richedit.h>

#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/SymbolTable.h"

namespace Tessaril::Skin {

// Puts pictures, self-drawn buttons and coloured text on two existing dialog windows, one for
// errors and one for progress. While SkinnedDialogsEnabled is zero the attach and detach functions
// at the end return false; when it is set, attaching hands settings to a shared skin object and
// then runs its OnAttach. The error dialog places its controls by fixed coordinates, whereas the
// progress dialog builds a SkinLayout table whose flags decide which control objects are made.
// Both draw with bitmaps taken from pictures_, which OnDetach releases, so those handles must not
// be used afterwards.
uint8_t SkinnedDialogsEnabled = 0;

namespace {

constexpr int kTitleIconId = 174;

// Converts UTF-8 text for the wide Windows calls. Null, empty or unconvertible text gives an empty
// string.
std::wstring Wide(const char* text) {
  if (!text || !*text) return std::wstring();
  // The length -1 makes the count include the terminator, so "OK" gives 3; the resize below brings
  // the string back to 2 characters.
  int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
  out.resize(size_t(n - 1));
  return out;
}

// The skin manager's locale: the product's, else enUS.
void SetSkinLocale(CSkinResMng& pictures) {
  const ByteString* code = GetInstallerProductData().Find("ProductLocaleCode");
  (void)pictures.SetLocale(code ? code->c_str() : "enUS");
}

// Loaded without LR_SHARED, so the icon has to be destroyed by its holder; CKXBmpDlg::OnDetach
// does that for titleIcon_.
HICON LoadTitleIcon() {
  return static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kTitleIconId), IMAGE_ICON, 16, 16, LR_DEFAULTCOLOR));
}

// The four pictures of a picture button: "<stem>_off/_over/_down/_disabled.png".
struct ButtonPictures {
  HBITMAP off, over, down, disabled;
};

// A stem of btn_ok asks for btn_ok_off.png, btn_ok_over.png and so on. The handles belong to the
// picture cache, so callers must not delete them.
ButtonPictures LoadButtonPictures(CSkinResMng& pictures, const char* stem) {
  const std::string s = stem;
  return {pictures.GetImage((s + "_off.png").c_str()), pictures.GetImage((s + "_over.png").c_str()),
          pictures.GetImage((s + "_down.png").c_str()), pictures.GetImage((s + "_disabled.png").c_str())};
}

// Three files are read, because the off picture also serves as the disabled one. For which, 1
// means close and 2 means minimize.
void SetCaptionPictures(CKXBmpDlg& dialog, CSkinResMng& pictures, int which, const char* stem) {
  const std::string s = stem;
  HBITMAP off = pictures.GetImage((s + "_off.png").c_str());
  dialog.SetCaptionButtonBitmaps(which, off, pictures.GetImage((s + "_over.png").c_str()),
                                 pictures.GetImage((s + "_down.png").c_str()), off);
}

// Lets DialogSkinsMade answer without calling GetDialogSkins, which would itself create the skins.
bool g_skinsMade = false;

}  // namespace

// ---- SkinLayout ----

CKXCustomWnd* SkinLayout::FindControl(int id) const {
  // Null means either an unknown id or a record for which Apply has not made a control object.
  ControlLayout* record = FindRecord(id);
  return record ? record->control : nullptr;
}

// Positions are worked out from the current client size, so the dialog must have its final size
// and frame before this runs.
void SkinLayout::Resolve(HWND dialog) {
  RECT client{0, 0, 0, 0};
  GetClientRect(dialog, &client);
  SkinLayoutTable::Resolve(client.right - client.left, client.bottom - client.top);
}

// Walks the records up to the one with id 0 and turns the matching dialog controls into skinned
// ones. Resolve comes first because both the placement and the background offsets read the
// resolved coordinates.
void SkinLayout::Apply(HWND dialog) {
  if (!Table()) return;
  Resolve(dialog);
  for (ControlLayout* r = Table(); r->id; ++r) {
    HWND control = GetDlgItem(dialog, r->id);
    if (!control) continue;
    if (r->flags & kLayoutHidden) ShowWindow(control, SW_HIDE);
    if (r->flags & kLayoutDisabled) EnableWindow(control, FALSE);
    // Without kLayoutPlace a record can only hide or disable its control; no object is made for
    // it.
    if (!(r->flags & kLayoutPlace)) continue;
    SetWindowPos(control, nullptr, r->x, r->y, r->width, r->height, SWP_NOZORDER);
    const SkinImageSet* set = FindImageSet(r->id);
    auto picture = [](uintptr_t image) { return reinterpret_cast<HBITMAP>(image); };
    if (r->flags & (kLayoutPushButton | kLayoutCheckButton)) {
      // The object is made once and kept in the record. Setting kLayoutHidden afterwards does not
      // hide the window in this pass, since the flag was tested above; it marks the object as one
      // for DeleteControls to delete.
      if (!r->control) r->control = new CKXBmpButton, r->flags |= kLayoutHidden;
      auto* button = static_cast<CKXBmpButton*>(r->control);
      if (set) {
        button->SetBitmaps(picture(set->normal), picture(set->hover), picture(set->pressed), picture(set->disabled),
                           kSkinMagenta, 0, 0);
        if ((r->flags & kLayoutCheckButton) && set->overlayEnabled)
          button->SetOverlayBitmaps(picture(set->overlayEnabled), picture(set->overlayDisabled));
      }
      button->Attach(control);
      // The control's position doubles as the offset into the dialog's background, so a button at
      // 200, 260 paints the piece of the picture that starts there and blends in with its
      // surroundings.
      button->SetBitmap(background_, r->x, r->y);
      if (!(r->flags & kLayoutCheckButton)) button->SetCornerCut(5);
      // When there is a normal picture its size replaces the table's width and height.
      button->SizeToBitmap();
    } else if (r->flags & kLayoutStatic) {
      if (!r->control) r->control = new CKXStatic, r->flags |= kLayoutHidden;
      auto* text = static_cast<CKXStatic*>(r->control);
      text->Attach(control);
      text->SetBitmap(background_, r->x, r->y);
      if (r->text && *r->text) SetWindowTextW(control, Wide(r->text).c_str());
      text->SetColours(r->textColour, r->backgroundColour);
      text->SetExtraFormat(((r->flags & kLayoutVCenter) ? DT_VCENTER : 0) | ((r->flags & kLayoutBottom) ? DT_BOTTOM : 0));
      text->SetAlwaysUnderline((r->flags & kLayoutUnderline) != 0);
    } else if (r->flags & kLayoutProgressBar) {
      if (!r->control) r->control = new CKXProgressBar, r->flags |= kLayoutHidden;
      auto* bar = static_cast<CKXProgressBar*>(r->control);
      if (set) {
        // The rectangle leaves 12 pixels free at both ends: a bar 400 wide gets 12 to 388.
        RECT fill{12, 0, r->width - 12, r->height};
        bar->SetBitmaps(picture(set->normal), picture(set->hover), &fill);
      }
      bar->Attach(control);
      bar->SetBitmap(background_, r->x, r->y);
      bar->SizeToBitmap();
    } else if (r->flags & kLayoutColourList) {
      if (!r->control) r->control = new CColorListCtrl, r->flags |= kLayoutHidden;
      auto* list = static_cast<CColorListCtrl*>(r->control);
      list->Attach(control);
      list->SetColours(0xFFFFFF, 0, 0);
      list->Header().SetColours(0xFFFFFF, 0, 0, 0x393939);
    }
  }
}

// Draws table texts straight onto the given DC. Hidden records are skipped, and disabled ones are
// drawn in grey instead of their own colour.
void SkinLayout::DrawTexts(HWND, HDC dc) {
  if (!Table()) return;
  for (ControlLayout* r = Table(); r->id; ++r) {
    if (!(r->flags & kLayoutDrawText) || (r->flags & kLayoutHidden)) continue;
    // The table stores sizes but DrawText wants edges: x 20 with width 300 gives a right edge of
    // 320.
    RECT rect{r->x, r->y, r->x + r->width, r->y + r->height};
    MemoryDC memory(dc);
    std::wstring text = Wide(r->text);
    memory.DrawTextColored(text.c_str(), &rect, DT_WORDBREAK, nullptr,
                           (r->flags & kLayoutDisabled) ? 0x7F7F7F : r->textColour, 0xFFFFFF, TRANSPARENT);
  }
}

void SkinLayout::SetButtonBitmaps(int id, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled) {
  ControlLayout* record = FindButtonRecord(id);
  // The cast gives null for a missing control or one of another class, so a call made before Apply
  // changes nothing.
  if (auto* button = record ? dynamic_cast<CKXBmpButton*>(record->control) : nullptr)
    button->SetBitmaps(normal, hover, pressed, disabled, kSkinMagenta, 0, 0);
}

// Deletes the control objects that Apply marked with kLayoutHidden. The flag is cleared as well,
// because a later Apply over the same record would otherwise hide its window.
void SkinLayout::DeleteControls() {
  for (ControlLayout* r = Table(); r && r->id; ++r) {
    if (!(r->flags & kLayoutHidden) || !r->control) continue;
    delete r->control;  // its destructor gives the window back its own procedure
    r->control = nullptr;
    r->flags &= ~uint32_t(kLayoutHidden);
  }
}

void SkinLayout::Reset() {
  // DeleteControls finds its objects by walking the table, so it has to run before the table is
  // reset.
  DeleteControls();
  ResetTable();
  background_ = nullptr;
}

// ---- CErrorDlg ----

CErrorDlg::~CErrorDlg() {
  // Cleanup runs here while this class's members still exist. The base destructors repeat their
  // own part, which is harmless because released handles are set to null.
  CErrorDlg::OnDetach();
  RestoreWindow();
}

void CErrorDlg::OnAttach() {
  SetSkinLocale(pictures_);
  // The background and caption pictures must be set before the base OnAttach, which sizes the
  // window to the background and creates the caption buttons from those pictures.
  SetBitmap(pictures_.GetImage("pref_backgnd.png"), 0, 0);
  SetTitleIcon(LoadTitleIcon());
  SetCaptionPictures(*this, pictures_, 1, "btn_window_close");
  CKXBmpDlg::OnAttach();
  // Removing the caption and frame changes the client area, so it is done before LayoutButtons
  // measures the client height.
  ModifyStyle(WS_CAPTION | WS_THICKFRAME | DS_MODALFRAME, 0, true);
  messageArea_ = GetDlgItem(window_, 1032);
  if (messageArea_) {
    const int w = GetSystemMetrics(SM_CXVSCROLL);
    // The skinned bar takes its width from the text area: with a 17-pixel system scroll bar the
    // text is 393 wide from x 20, and the bar runs from 412 to 429.
    SetWindowPos(messageArea_, nullptr, 20, 52, 410 - w, 168, SWP_NOZORDER);
    if (HWND bar = GetDlgItem(window_, 1100)) {
      SetWindowPos(bar, nullptr, 429 - w, 52, w, 168, SWP_NOZORDER);
      scrollBar_.Attach(bar);
      scrollBar_.SetPageSize(170, false);
    }
    messageSkin_.Attach(messageArea_);
    messageSkin_.SetFullClient(true);
    SyncScrollBar(true);
  }
  SetupButtons();
  LayoutButtons();
}

// Copies the text control's own scroll state to the skinned bar. With range false only the
// position is copied. Nothing happens until both the text area and the bar are present.
void CErrorDlg::SyncScrollBar(bool range) {
  if (!messageArea_ || !scrollBar_.IsAttached()) return;
  SCROLLINFO info{};
  info.cbSize = sizeof info;
  info.fMask = SIF_ALL;
  if (!GetScrollInfo(messageArea_, SB_VERT, &info)) return;
  if (range) (void)scrollBar_.SetRange(info.nMin, info.nMax, false);
  (void)scrollBar_.SetPosition(info.nPos, true);
}

// An empty second label hides the second button and leaves it unskinned; the first is skinned
// whenever the dialog has it.
void CErrorDlg::SetupButtons() {
  HWND second = GetDlgItem(window_, 1005);
  if (!second_.empty() && second) {
    secondButton_.Attach(second);
    SetButtonPictures(secondButton_, second_);
    secondButton_.SizeToBitmap();
    secondButton_.SetCornerCut(5);
    ShowWindow(second, SW_SHOW);
  } else if (second) {
    ShowWindow(second, SW_HIDE);
  }
  if (HWND first = GetDlgItem(window_, 1004)) {
    firstButton_.Attach(first);
    SetButtonPictures(firstButton_, first_);
    // The cut may come before the sizing, because SizeToBitmap builds the region again for the new
    // size.
    firstButton_.SetCornerCut(5);
    firstButton_.SizeToBitmap();
  }
}

// Picks the pictures by comparing the label with the localised button texts, so the label must be
// in the same language as FormatLocalized returns. OK and Install share one set.
void CErrorDlg::SetButtonPictures(CKXBmpButton& button, const std::string& label) {
  const char* stem = nullptr;
  if (label == FormatLocalized("{OK}").c_str() || label == FormatLocalized("{Install}").c_str())
    stem = "btn_ok";
  else if (label == FormatLocalized("{Cancel}").c_str())
    stem = "btn_cancel";
  else if (label == FormatLocalized("{RepairButton}").c_str())
    stem = "btn_repair";
  // No match: no pictures (not those of an earlier dialog, which are gone).
  ButtonPictures p{};
  // With no stem the button gets null pictures, and CKXBmpButton::DrawButton then declines to
  // draw.
  if (stem) p = LoadButtonPictures(pictures_, stem);
  button.SetBitmaps(p.off, p.over, p.down, p.disabled, kSkinMagenta, 0, 0);
}

// Places both buttons 43 pixels above the client bottom, so a client height of 300 puts them at y
// 257. Their sizes stay as SetupButtons left them.
void CErrorDlg::LayoutButtons() {
  RECT client;
  GetClientRect(window_, &client);
  if (HWND second = GetDlgItem(window_, 1005))
    SetWindowPos(second, nullptr, 200, client.bottom - 43, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
  if (HWND first = GetDlgItem(window_, 1004))
    SetWindowPos(first, nullptr, 321, client.bottom - 43, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// The child skins are detached before ReleaseAll, since the buttons hold bitmaps from that cache.
void CErrorDlg::OnDetach() {
  CKXBmpDlg::OnDetach();
  scrollBar_.Detach();
  messageSkin_.Detach();
  firstButton_.Detach();
  secondButton_.Detach();
  messageArea_ = nullptr;
  pictures_.ReleaseAll();
}

int CErrorDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  switch (message) {
    case WM_DRAWITEM:
      if (ForwardDrawItem(window_, wParam, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) {
        *result = 0;
        return 0;
      }
      break;
    case WM_SKIN_CHILDSCROLLED:
      if (messageArea_ && reinterpret_cast<HWND>(wParam) == messageArea_) {
        // A nonzero lParam asks for the range to be read again as well as the position.
        SyncScrollBar(lParam != 0);
        *result = 0;
        return 0;
      }
      break;
    case WM_COMMAND:
      if (messageArea_ && reinterpret_cast<HWND>(lParam) == messageArea_) {
        // EN_UPDATE means the text changed and with it perhaps the range; EN_VSCROLL only moves
        // the position.
        if (HIWORD(wParam) == EN_UPDATE) SyncScrollBar(true);
        else if (HIWORD(wParam) == EN_VSCROLL) SyncScrollBar(false);
      }
      break;
    case WM_VSCROLL:
      if (scrollBar_.IsAttached() && reinterpret_cast<HWND>(lParam) == scrollBar_.Window() && messageArea_) {
        const WORD request = LOWORD(wParam);
        switch (request) {
          case SB_LINEUP: case SB_LINEDOWN: case SB_PAGEUP: case SB_PAGEDOWN:
            // The skinned bar holds no text, so line and page requests are passed to the text
            // control, which does the scrolling.
            SendMessageW(messageArea_, EM_SCROLL, request, 0);
            break;
          case SB_THUMBPOSITION:
            SendMessageW(messageArea_, WM_VSCROLL, MAKEWPARAM(SB_THUMBPOSITION, HIWORD(wParam)), 0);
            SyncScrollBar(false);
            break;
          case SB_THUMBTRACK:
            SendMessageW(messageArea_, WM_VSCROLL, MAKEWPARAM(SB_THUMBTRACK, HIWORD(wParam)), 0);
            break;
          default:
            break;
        }
      }
      break;
    case WM_CTLCOLOREDIT:
    // A read-only edit control asks for its colours with this message instead of WM_CTLCOLOREDIT.
    // The brush returned is a stock object, so nobody has to delete it.
    case WM_CTLCOLORSTATIC:
      if (messageArea_ && reinterpret_cast<HWND>(lParam) == messageArea_) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetBkMode(dc, OPAQUE);
        SetBkColor(dc, 0);
        SetTextColor(dc, 0xCCCCCC);
        *result = reinterpret_cast<LRESULT>(GetStockObject(BLACK_BRUSH));
        return 0;
      }
      break;
    default:
      break;
  }
  return CKXBmpDlg::OnMessage(message, wParam, lParam, result);
}

// ---- CProgressDlg ----

CProgressDlg::~CProgressDlg() {
  CProgressDlg::OnDetach();
  RestoreWindow();
}

HBITMAP CProgressDlg::BackgroundPicture() {
  return pictures_.GetImage(patchNotes_ ? "main_backgnd_patchnote.png" : "main_backgnd.png");
}

// Reset drops the controls and table of an earlier attachment. The image sets are added after
// SetTable, and Apply later looks them up by control id.
void CProgressDlg::BuildLayout() {
  layout_.Reset();
  layout_.SetTable(ProgressLayoutTable(patchNotes_ != 0), BackgroundPicture());
  ButtonPictures cancel = LoadButtonPictures(pictures_, "btn_cancel");
  // For the progress bar, 1022, the normal and hover slots carry the filled and the empty picture,
  // which is how Apply hands them to CKXProgressBar.
  const SkinImageSet sets[] = {
      {1004, uintptr_t(cancel.off), uintptr_t(cancel.over), uintptr_t(cancel.down), uintptr_t(cancel.disabled), 0, 0},
      {1022, uintptr_t(pictures_.GetImage("progressbar.png")), uintptr_t(pictures_.GetImage("progressbar_empty.png")),
       0, 0, 0, 0},
  };
  (void)layout_.AddImageSets(sets, 2);
}

// The table is built before the base sizes the window, but Apply waits until the size and the
// frame are final, because it resolves positions from the client area.
void CProgressDlg::OnAttach() {
  SetSkinLocale(pictures_);
  SetBitmap(BackgroundPicture(), 0, 0);
  BuildLayout();
  SetTitleIcon(LoadTitleIcon());
  SetCaptionPictures(*this, pictures_, 1, "btn_window_close");
  SetCaptionPictures(*this, pictures_, 2, "btn_window_minimum");
  CKXBmpDlg::OnAttach();
  ModifyStyle(WS_CAPTION | WS_THICKFRAME | DS_MODALFRAME, WS_MINIMIZEBOX, true);
  layout_.Apply(window_);
  if (auto* bar = dynamic_cast<CKXProgressBar*>(layout_.FindControl(1022))) (void)bar->SetRange(0, 10000, false);
}

void CProgressDlg::OnDetach() {
  CKXBmpDlg::OnDetach();
  pictures_.ReleaseAll();
}

void CProgressDlg::Paint(HDC dc) {
  CKXBmpDlg::Paint(dc);
  // The base copies a finished canvas over the client area, so texts drawn earlier would be
  // covered.
  layout_.DrawTexts(window_, dc);
}

// Swaps the pictures of button 1004, which BuildLayout set to the cancel ones. Only the handles
// change, so the new look shows at the button's next drawing.
void CProgressDlg::SetOkButtonPictures() {
  ButtonPictures ok = LoadButtonPictures(pictures_, "btn_ok");
  layout_.SetButtonBitmaps(1004, ok.off, ok.over, ok.down, ok.disabled);
}

int CProgressDlg::OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) {
  if (message == WM_DRAWITEM && ForwardDrawItem(window_, wParam, reinterpret_cast<const DRAWITEMSTRUCT*>(lParam))) {
    *result = 0;
    return 0;
  }
  return CKXBmpDlg::OnMessage(message, wParam, lParam, result);
}

// ---- The process's skins ----

DialogSkins::DialogSkins() { g_skinsMade = true; }

// The skins are created at the first call and then live until the process ends, so the same
// objects serve one dialog after another.
DialogSkins& GetDialogSkins() {
  static DialogSkins skins;
  return skins;
}

bool DialogSkinsMade() { return g_skinsMade; }

bool AttachErrorDialogSkin(HWND dialog, const std::string& firstLabel, const std::string& secondLabel) {
  if (!SkinnedDialogsEnabled || !dialog) return false;
  CErrorDlg& skin = GetDialogSkins().error;
  // SetupButtons reads the labels during Attach, so they have to be set first.
  skin.SetButtonLabels(firstLabel, secondLabel);
  skin.Attach(dialog);
  return true;
}

bool AttachProgressDialogSkin(HWND dialog, bool hasHtmlPage) {
  if (!SkinnedDialogsEnabled || !dialog) return false;
  CProgressDlg& skin = GetDialogSkins().progress;
  // Attach chooses the table and background by this setting, so changing it later has no effect on
  // the layout already built.
  skin.SetPatchNotesLayout(hasHtmlPage);
  skin.Attach(dialog);
  return true;
}

bool SetProgressDialogSkinOk() {
  if (!SkinnedDialogsEnabled) return false;
  GetDialogSkins().progress.SetOkButtonPictures();
  return true;
}

// The result tells whether skinning is switched on, not whether a dialog was attached.
bool DetachErrorDialogSkin() {
  if (!SkinnedDialogsEnabled) return false;
  GetDialogSkins().error.Detach();
  return true;
}

bool DetachProgressDialogSkin() {
  if (!SkinnedDialogsEnabled) return false;
  GetDialogSkins().progress.Detach();
  return true;
}

}  // namespace Tessaril::Skin
