// The skinned variants of the error and progress dialogs and the
// table-driven layout of their controls. They stay behind the process-wide
// switch SkinnedDialogsEnabled, which starts clear and which nothing in the
// installer sets: with it clear no skin object is made and no skin picture
// is loaded, and the dialogs keep their plain look.
#pragma once

#include <windows.h>

#include <string>

#include "Skin/SkinLayoutTable.h"
#include "SkinWin32/SkinControls.h"
#include "SkinWin32/SkinResMng.h"
#include "SkinWin32/SkinWindow.h"

namespace Tessaril::Skin {

/// The switch of the skinned dialogs (a byte: 0 clear).
extern uint8_t SkinnedDialogsEnabled;

/// Places and skins a dialog's controls from a layout table.
class SkinLayout : public SkinLayoutTable {
 public:
  ~SkinLayout() { Clear(); }

  void SetTable(ControlLayout* table, HBITMAP background) {
    SkinLayoutTable::SetTable(table);
    background_ = background;
  }
  HBITMAP Background() const { return background_; }
  /// The control skin the layout made for the first record with the id, or null.
  CKXCustomWnd* FindControl(int id) const;
  void Apply(HWND dialog);
  void DrawTexts(HWND dialog, HDC dc);
  void Resolve(HWND dialog);
  void SetButtonBitmaps(int id, HBITMAP normal, HBITMAP hover, HBITMAP pressed, HBITMAP disabled);
  /// Destroys the control skins the layout made (their windows keep living).
  void DeleteControls();
  void Reset();
  void Clear() { Reset(); }

 private:
  HBITMAP background_ = nullptr;
};

/// The skinned error dialog: the background "pref_backgnd.png", a Close
/// caption button, the dark message area 1032 with the scroll bar 1100, and
/// the picture buttons 1004 and 1005 whose pictures follow their labels.
class CErrorDlg : public CKXBmpDlg {
 public:
  ~CErrorDlg() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void Paint(HDC dc) override { CKXBmpDlg::Paint(dc); }

  /// The labels of the dialog's buttons (UTF-8; an empty second: one button).
  void SetButtonLabels(const std::string& first, const std::string& second) { first_ = first, second_ = second; }
  CSkinResMng& Pictures() { return pictures_; }
  CKXBmpButton& FirstButton() { return firstButton_; }
  CKXBmpButton& SecondButton() { return secondButton_; }
  CKXScrollBar& ScrollBar() { return scrollBar_; }

 private:
  void SetupButtons();
  void SetButtonPictures(CKXBmpButton& button, const std::string& label);
  void LayoutButtons();
  void SyncScrollBar(bool range);

  CSkinResMng pictures_;
  HWND messageArea_ = nullptr;
  CColorEdit messageSkin_;
  CKXScrollBar scrollBar_;
  CKXBmpButton firstButton_;
  CKXBmpButton secondButton_;
  std::string first_, second_;
};

/// The skinned progress dialog: the background "main_backgnd.png" (or
/// "main_backgnd_patchnote.png" with the HTML page), Close and Minimize
/// caption buttons, its controls placed and skinned by the layout table.
class CProgressDlg : public CKXBmpDlg {
 public:
  ~CProgressDlg() override;
  int OnMessage(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
  void OnAttach() override;
  void OnDetach() override;
  void Paint(HDC dc) override;

  void SetPatchNotesLayout(bool on) { patchNotes_ = on ? 1 : 0; }
  /// The button 1004 takes the OK pictures.
  void SetOkButtonPictures();
  SkinLayout& Layout() { return layout_; }
  CSkinResMng& Pictures() { return pictures_; }

 private:
  void BuildLayout();
  HBITMAP BackgroundPicture();

  SkinLayout layout_;
  CSkinResMng pictures_;
  uint8_t patchNotes_ = 0;
};

/// The two skins of the process.
struct DialogSkins {
  DialogSkins();
  CErrorDlg error;
  CProgressDlg progress;
};

/// The process's skins, made by the first call (only while the switch is set).
DialogSkins& GetDialogSkins();
/// Whether GetDialogSkins has made them.
bool DialogSkinsMade();

// The dialogs' calls into their skins: each does nothing and answers false
// while the switch is clear.

/// At the end of the error dialog's WM_INITDIALOG, with its button labels.
bool AttachErrorDialogSkin(HWND dialog, const std::string& firstLabel, const std::string& secondLabel);
/// At the end of the progress dialog's WM_INITDIALOG.
bool AttachProgressDialogSkin(HWND dialog, bool hasHtmlPage);
/// When the progress dialog's button becomes OK.
bool SetProgressDialogSkinOk();
/// At WM_DESTROY of either dialog.
bool DetachErrorDialogSkin();
bool DetachProgressDialogSkin();

}  // namespace Tessaril::Skin
