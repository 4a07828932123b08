// The install's progress display, in the main window (the page
// "Installing.xml" with its bar, percent and step texts and its cancel
// widget) or in the front end's progress sheet, as the product chooses. One
// set of rules for every program: the front end only carries the calls to
// its UI thread and shows its sheet; the page's widgets are the page
// runtime's (Controller/PageRuntime.h).
//
// The install's threads post values and texts from anywhere; they wait in
// one record (ProgressCoalescer) and one wake-up at most is on its way to
// the UI thread, whose tick looks again by itself.
#pragma once

#include <cstdint>

#include "Controller/ProgressCoalescer.h"
#include "Engine/StringHelpers.h"

class ProgressDisplay {
 public:
  /// The product data define "ProgressBarInMainWindow"; asked at every call.
  static bool InMainWindow();
  /// The page the progress sheet shows above its bar: the product data's
  /// "ProgressPage" ("" when it names none: the plain sheet).
  static ByteString SheetPage();

  /// The install thread: opens the display and returns once the UI thread
  /// has. In the main window the page "Installing.xml" (a failure to load it
  /// is reported, and the one-time condition "InstallProgress" is set in
  /// every case); else the sheet.
  void Open();
  /// Any thread: a value of 0 to 1 (0 moves nothing), a step text.
  void PostValue(float value);
  void PostText(const char* text, const char* format, bool force);
  /// The UI thread: shows what waited since the last look. With rearm the
  /// next post wakes the UI thread again; without, its tick will look.
  void ShowWaiting(bool rearm);
  /// Any thread: takes the display's stop control away (the cancel widget,
  /// the sheet's stop button); posted, not waited for.
  void DisableStop();
  /// The UI thread, as the install's completion page comes: what still
  /// waited is shown, then the sheet is put away.
  void Close();

 private:
  void ApplyValue(float value);
  void ApplyText(const ByteString& text, const ByteString& format, bool force);
  void Wake();

  ProgressCoalescer waiting_;
  float shownValue_ = 0;     // the value the percent text shows (the page's, from its load)
  int32_t lastPercent_ = 0;  // the percentage last written into it, for the process
};

/// The one display of the process. Never destroyed: a worker's late post
/// during the exit still finds it.
ProgressDisplay& GetProgressDisplay();
