// The page manager: the run-time side of a page. It owns the widgets the
// parser hands it, draws them into the back buffer the front end gives it,
// works out which rectangles must be repainted, finds the widget under the
// mouse or behind a key, keeps the hover and press states with their
// pictures and colours, fades widgets, runs the page's timed work on the
// front end's 16 ms tick, and acts when a widget is activated.
//
// Everything runs on the UI thread, but the page-request queue (its own
// lock) and the running-command count (atomic).
//
// Not yet here: the install, launch, sound, text-entry, folder and licence
// widgets are created and drawn but do nothing when activated (they come
// with the install flow's, the launcher's, the sound's and the dialogs'
// steps); slideshows show their first slide and do not advance.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Pages/PageTypes.h"
#include "Pages/PageWidget.h"
#include "Tessaril/Lock.h"

namespace Pages {

/// What the page runtime asks of its front end: the back buffer, the window
/// and the system services a widget reaches. A test answers it in memory.
class PageHost {
 public:
  virtual ~PageHost() = default;
  /// The 32-bit back buffer the page draws into.
  virtual Surface GetBackBuffer() = 0;
  /// Copies a painted rectangle of the back buffer to the screen.
  virtual void BlitToScreen(const Rect&) {}
  /// False before the main window exists: the tick does nothing.
  virtual bool HasWindow() { return true; }
  virtual void SetWindowSize(int32_t, int32_t) {}
  virtual void SetWindowTitle(const ByteString&) {}
  /// Drops mouse input queued while the page loaded.
  virtual void SetEventAllowedTime() {}
  virtual void MinimizeWindow() {}
  virtual void ToggleSound() {}
  virtual bool IsSoundMuted() { return false; }
  /// The cursor to show: a cursor file (resolved path), "" for the arrow;
  /// wait asks for the wait cursor.
  virtual void SetCursor(const ByteString&, bool) {}
  /// Opens an address in the user's browser (the front end's is the base
  /// library's OpenURLInBrowser); false when it could not.
  virtual bool OpenURL(const char* url) = 0;
  /// Processor cores: the frame rate while installing and whether anything fades.
  virtual int32_t GetCoreCount();
};

/// A page-load request of another thread.
struct PageRequest {
  ByteString page;
  Tessaril::Lock::Event* done = nullptr;  // signalled when served or released
};

/// The pending launch of a page (launch_app_on_page_load).
struct PendingLaunch {
  ByteString program;
  ByteString arguments;
  int32_t delay = 0;     // seconds
  int32_t quitTime = 0;  // seconds
  bool quit = false;
};

/// The page's mask record: the held mask picture and the window regions.
struct WindowRegions {
  ~WindowRegions() { ReleasePageImage(picture); }
  PageImage* picture = nullptr;
  uint32_t hitValue = 0;
  Point sysMenuPosition;
  Rect iconRegion;      // edges inclusive
  Rect titleBarRegion;  // edges inclusive
};

class PageManager {
 public:
  /// The special-widget slots.
  enum Slot : int32_t {
    kSlotProgressBar = 0,
    kSlotProgressBarReplacement = 1,
    kSlotProgressText = 2,
    kSlotProgressTextReplacement = 3,
    kSlotPercentText = 4,
    kSlotPercentTextReplacement = 5,
    kSlotXofnText = 6,
    kSlotCancelInstall = 7,
    kSlotCloseButton = 8,
    kSlotSlideshow = 9,
    kSlotSlideText = 10,
    kSlotPressed = 11,
    kSlotSoundButton = 12,
    kSlotCount = 13,
  };

  PageManager() = default;
  ~PageManager();
  PageManager(const PageManager&) = delete;
  PageManager& operator=(const PageManager&) = delete;

  /// Back to a fresh manager: no page, no radio selections, no requests or
  /// pending work, no command running (the host stays).
  void Reset();

  /// The front end; none: nothing is drawn and links open nothing.
  void SetHost(PageHost* host) { host_ = host; }
  PageHost* GetHost() const { return host_; }

  // Building a page.
  void AddWidget(PageWidget* widget);
  void AddSlide(PageWidget* widget);
  void ClearPage();
  void OnPageLoaded(const ByteString& name);
  void SetBackdrop(PageImage* picture);
  void ReleaseBackdrop();
  void SetPageCursor(const ByteString& cursor);
  void SetWindowRegions(WindowRegions* regions);
  const WindowRegions* GetWindowRegions() const { return windowRegions_.get(); }
  bool InTitleBarRegion(Point point) const;
  bool InIconRegion(Point point) const;
  void SetPendingRedirect(const ByteString& name) { pendingRedirect_ = name; }
  const ByteString& GetPendingRedirect() const { return pendingRedirect_; }
  void SetPendingLaunch(const ByteString& program, const ByteString& arguments, int32_t delay, int32_t quitDelay,
                        bool quit);
  const PendingLaunch& GetPendingLaunch() const { return pendingLaunch_; }

  // Drawing.
  /// Draws the update rectangle into the back buffer and hands it to the
  /// screen.
  void Paint(const Rect& update);
  /// The rectangles to repaint (the whole page after a full-repaint mark).
  void CollectDirtyRects(std::vector<Rect>& out);
  void ClearDirtyFlags();
  void InvalidateWidget(PageWidget* widget);
  void HideWidget(PageWidget* widget);
  /// Widgets whose test rectangle meets the rectangle, in draw order.
  size_t CollectWidgetsInRect(const Rect& rect, std::vector<PageWidget*>& out) const;

  // Input.
  PageWidget* WidgetAtPoint(Point point) const;
  PageWidget* WidgetForKey(char c) const;
  void TrackMouse(Point point, bool buttonDown, bool setCursor);
  void UpdateWidgetStates(PageWidget* hovered, bool keyboard);
  bool IsPressed(const PageWidget* widget) const { return widget && slots_[kSlotPressed] == widget; }
  /// The window's press and release: the pressed widget is slot 11.
  void SetPressedWidget(PageWidget* widget) { slots_[kSlotPressed] = widget; }
  PageWidget* GetPressedWidget() const { return slots_[kSlotPressed]; }
  /// What the widget does (false when it started a page change).
  bool ActivateWidget(PageWidget* widget);

  // Time.
  /// The front end's 16 ms tick; true when the dirty rectangles must be
  /// invalidated.
  bool Tick();
  /// Serves (or, with release, only releases) the queued page requests;
  /// true when there were any.
  bool ProcessPageRequests(bool release);
  /// Queues a page request of another thread; false once released (the
  /// event is then signalled at once).
  bool QueuePageRequest(const ByteString& page, Tessaril::Lock::Event* done);
  /// Opacity of the widget t seconds after the page load (0..255).
  uint8_t ComputeOpacity(const PageWidget* widget, float t) const;
  /// Seconds since the page was loaded.
  float PageSeconds() const;

  // Widgets.
  void SetImageState(PageWidget* widget, int32_t state);
  /// Sets a label (formatted with format when not empty), throttled to one
  /// change per 100 ms unless forced; a held change is applied by a later
  /// tick.
  void SetWidgetText(PageWidget* widget, const ByteString& text, const ByteString& format, bool force);
  bool FitTextWithEllipsis(Point room, Font* font, float size, ByteString& text, const char* suffix) const;
  bool FitPathText(Point room, Font* font, float size, ByteString& path) const;
  void SetProgress(float fraction, int32_t index);
  void SetDownloadProgress(float fraction, int32_t index);
  PageWidget* GetSlot(int32_t slot) const { return slot >= 0 && slot < kSlotCount ? slots_[slot] : nullptr; }
  PageWidget* GetCancelWidget() const { return slots_[kSlotCancelInstall]; }
  PageWidget* GetSlideshow() const { return slots_[kSlotSlideshow]; }
  void SetInstallingState(bool installing);
  bool GetCancelRedirectsAfterInstall() const { return cancelRedirectsAfterInstall_; }
  void BeginCommand() { ++commandsRunning_; }
  void EndCommand() { --commandsRunning_; }
  /// The command of a folder or licence dialog a widget opened: begun
  /// once, ended once (the refusal of a folder and the dialog's return may
  /// both end it; the second end does nothing).
  void BeginDialogCommand();
  void EndDialogCommand();
  const ByteString& GetPageAfterDialog() const { return pageAfterDialog_; }
  int32_t GetCommandsRunning() const { return commandsRunning_.load(); }
  void SetShowWaitCursor(bool show) { showWaitCursor_ = show; }

  // Radio groups (group names ignore case, options do not).
  ByteString GetRadioSelection(const ByteString& group) const;
  void SelectRadio(const ByteString& group, const ByteString& option);
  void RefreshRadioButtons();

  // What a page load asked for and what tests read.
  const std::vector<PageWidget*>& GetWidgets() const { return widgets_; }
  const std::vector<PageWidget*>& GetSlides() const { return slides_; }
  const ByteString& GetCurrentPage() const { return currentPage_; }
  Point GetPageSize() const { return Point{pageWidth_, pageHeight_}; }
  PageImage* GetBackdrop() const { return backdrop_; }
  const ByteString& GetPageCursor() const { return pageCursor_; }
  bool NeedsFullRepaint() const { return fullRepaint_; }
  void SetFullRepaint() { fullRepaint_ = true; }
  /// The conditions an install_on_page_load asked to start the install with
  /// (the install flow's start comes with the install widgets).
  void RequestInstall(const ByteString& conditions) { requestedInstalls_.push_back(conditions); }
  const std::vector<ByteString>& GetRequestedInstalls() const { return requestedInstalls_; }

  /// The frame interval while installing: 1000 / fps by the core count.
  uint32_t FrameInterval() const;

 private:
  bool FrameDue(uint32_t& last) const;
  bool AnimationDue();
  void Animate();
  void RunPendingLaunch();
  void ApplyPendingTexts();
  void SetLabel(PageWidget* widget, const ByteString& label);
  void ApplyStateLook(PageWidget* widget, int32_t state);
  bool IsHittable(const PageWidget* widget) const;
  bool IsHoverable(const PageWidget* widget) const;
  void PaintWidget(PageWidget* widget, const Surface& surface, const Rect& clip, int32_t state);
  void PageLinkTo(const ByteString& page);
  void BeginInstall(PageWidget* widget);
  void OpenFolderDialogThenPage(const ByteString& page);
  void ShowEulaThenPage(const ByteString& page);
  int32_t ConfirmCancelInstall();
  void Quit();
  int32_t CoreCount() const;

  PageHost* host_ = nullptr;
  std::vector<PageWidget*> widgets_;  // owned, in draw order
  std::vector<PageWidget*> slides_;   // owned, never drawn
  PageWidget* installingText_ = nullptr;
  PageWidget* slots_[kSlotCount] = {};
  std::vector<std::pair<ByteString, ByteString>> radioSelections_;  // group -> option, in insertion order
  ByteString currentPage_;
  int32_t pageWidth_ = 640;
  int32_t pageHeight_ = 480;
  PageImage* backdrop_ = nullptr;
  ByteString pageCursor_;
  bool showWaitCursor_ = false;
  bool fullRepaint_ = false;
  bool cancelRedirectsAfterInstall_ = true;
  std::atomic<int32_t> commandsRunning_{0};
  uint32_t pageStartTime_ = 0;
  ByteString pendingRedirect_;
  Tessaril::Lock::OwnedMutex requestLock_;  // guards pageRequests_ and requestsReleased_
  std::vector<PageRequest> pageRequests_;
  bool requestsReleased_ = false;
  std::unique_ptr<WindowRegions> windowRegions_;
  PendingLaunch pendingLaunch_;
  ByteString pageAfterDialog_;
  std::atomic<bool> dialogCommand_{false};
  uint32_t lastPaint_ = 0;       // FrameDue's stamp of the paint
  uint32_t lastAnimation_ = 0;   // and of the animation
  uint32_t vsyncPauseUntil_ = 0; // one deadline for every vsync widget
  bool vsyncPaused_ = false;     // the deadline is in force
  mutable int32_t coreCount_ = 0;
  std::vector<ByteString> requestedInstalls_;
};

/// The one page manager of the process.
PageManager& GetPageManager();

}  // namespace Pages
