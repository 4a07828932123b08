// What the controller asks of the page runtime (pages, slideshows, their
// sounds and pictures), which lies above it: the page runtime sets itself
// here when a program starts it (Pages::StartPageRuntime). A program without
// pages (the headless tools and tests) sets none, and every call is then a
// page that loads and shows nothing.
//
// Everything but the sounds and pictures runs on the UI thread.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

class Image;

class PageRuntime {
 public:
  virtual ~PageRuntime() = default;

  /// Loads the page document ("InstallerPage.xml") and shows it.
  virtual InstallerStatus LoadPage(const ByteString& page) = 0;
  /// Unpacks the page's pictures and fonts on a thread of their own, for its
  /// load after FinishPrefetch; what fails there the load does again.
  virtual void StartPrefetch(const ByteString&) {}
  /// Waits for the prefetch to end.
  virtual void FinishPrefetch() {}
  /// Removes the page (and its widgets).
  virtual void ClearPage() = 0;
  /// Releases every queued page request without serving it, so that no
  /// thread stays waiting on one.
  virtual void ReleasePageRequests() = 0;
  /// Ends the page's running command (a folder chooser a widget opened).
  virtual void EndPageCommand() = 0;
  /// Stops the picture of the page's slideshow, when there is one.
  virtual void StopSlideshowPicture() = 0;

  /// A new instance of the picture, decoded for the name's extension; null
  /// when it cannot be. Any thread.
  virtual Image* DecodeImage(const ByteString& name) = 0;
  /// An interface sound of the installer data; any thread.
  virtual void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) = 0;
  /// Mutes every playing sound.
  virtual void PauseSounds() = 0;
  /// Stops and releases every sound player, waiting a bounded time for each.
  virtual void ShutdownSound() = 0;

  // The installing page's widgets, for the progress display.
  /// The bar at the value (above 0) and the percent text shown, forced or
  /// when it changed.
  virtual void ShowProgress(float value, const ByteString& percentText, bool forcePercent) = 0;
  /// The step text: the format with the text, or the text alone.
  virtual void ShowProgressText(const ByteString& text, const ByteString& format, bool force) = 0;
  /// Hides the page's cancel widget (the install commits).
  virtual void HideCancelWidget() = 0;

  // The install flow's marks on the page.
  /// Any thread: the install's wait flag. While it is set the pointer over
  /// the page shows the wait cursor; the page's tick takes a change to the
  /// screen.
  virtual void SetWaitCursor(bool show) = 0;
  /// The UI thread: the cursor for the pointer now, for a UI thread that is
  /// about to be busy without a tick.
  virtual void ShowCursorNow() = 0;
  /// False when the page's cancel widget keeps the page after a successful
  /// install (its redirectAfterInstall off); true without one.
  virtual bool CancelRedirectsAfterInstall() = 0;
  /// The page stays after the install: its cancel widget shows again,
  /// redrawn as the hovered widget with its after-install pictures.
  virtual void ShowCancelWidgetAfterInstall() = 0;
};

/// Sets the page runtime (null: none).
void SetPageRuntime(PageRuntime* runtime);
/// The page runtime set; null without pages.
PageRuntime* GetPageRuntime();

// The controller's ways to the page runtime: each does nothing (a load
// succeeds) without one.
InstallerStatus InstallerLoadPage(const char* page);
void InstallerClearPage();
void InstallerReleasePageRequests();
void InstallerEndPageCommand();
void InstallerStopSlideshowPicture();
void InstallerPauseSounds();
void InstallerShutdownSound();
/// Any thread: the install's wait flag (the page's tick shows it).
void InstallerSetWaitCursor(bool show);
/// True without a page runtime: the completion page follows the install.
bool InstallerCancelRedirectsAfterInstall();
void InstallerShowCancelWidgetAfterInstall();

/// The wait cursor over the page while the UI thread works through a step
/// of the install flow (no tick runs meanwhile): shown at once, taken away
/// when the scope ends or at End, before the step shows a sheet.
class InstallerWaitCursorScope {
 public:
  InstallerWaitCursorScope();
  ~InstallerWaitCursorScope() { End(); }
  InstallerWaitCursorScope(const InstallerWaitCursorScope&) = delete;
  InstallerWaitCursorScope& operator=(const InstallerWaitCursorScope&) = delete;
  void End();

 private:
  bool shown_ = true;
};
