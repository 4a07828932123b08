// The page manager: the run-time side of a page. It owns the widgets the
// parser hands it, draws them into the back buffer the front end gives it,
// works out which rectangles must be repainted, finds the widget under the
// mouse or behind a key, keeps the hover and press states with their
// pictures and colours, fades widgets, runs the page's timed work on the
// front end's 16 ms tick, and acts when a widget is activated.
//
// Everything runs on the UI thread, but the page-request queue (its own
// lock) and the running-command count (atomic).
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

/// The request of a sound_play (play) or sound_stop (stop) widget, with a
/// copy of the widget's sound fields: the page's sounds start on the first
/// tick after it was built.
struct SoundCommand {
  bool stop = false;
  ByteString file;  // resolved path
  bool playGlobal = false;
  bool loop = false;
  int32_t fadeinDelay = 0, fadeinDuration = 0, fadeoutDelay = 0, fadeoutDuration = 0;
  int32_t startVolume = 100, volume = 100, endVolume = 100;
};

/// Connects the pages to the installer's sound core once it has started:
/// the movies' sound (their clocks alone when nothing plays) and the pause of
/// the pages' media while the sound is muted.
void AttachInstallerSound(bool playing);
/// A sound widget's request run on the installer's sound core (what the
/// front ends' page hosts answer RunSoundCommand with).
void RunInstallerSoundCommand(const SoundCommand& command);
/// An interface sound, a file of the installer data (the current locale's
/// first), on the installer's sound core; a missing one plays nothing and is
/// no error.
void PlayInstallerSound(const char* name, bool playGlobal, int32_t volume);
/// Makes the page runtime the controller's (Controller/PageRuntime.h): its
/// pages, slideshows, pictures, sounds and the installing page's widgets.
/// A program that shows pages calls it before its start-up.
void StartPageRuntime();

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
  /// Plays or stops a page sound (the sound system's PlaySoundFile and
  /// StopSoundFile); nothing without a sound system.
  virtual void RunSoundCommand(const SoundCommand&) {}
  /// The cursor to show: a cursor file (resolved path), "" for the arrow;
  /// wait asks for the wait cursor.
  virtual void SetCursor(const ByteString&, bool) {}
  /// Opens an address in the user's browser (the front end's is the base
  /// library's OpenURLInBrowser); false when it could not.
  virtual bool OpenURL(const char* url) = 0;
  /// Processor cores: the frame rate while installing and whether anything fades.
  virtual int32_t GetCoreCount();
  /// Opens a document of the installer data (a resolved path of a file that
  /// exists) with the program the system gives its kind; false when it could not.
  virtual bool OpenDocument(const ByteString&) { return false; }
  /// The text field of a text_entry widget: made at its first paint (false
  /// when it could not be; the widget's nativeControl then stays null),
  /// read when a widget is activated, destroyed with its page.
  virtual bool CreateTextEntryField(PageWidget&) { return false; }
  virtual bool ReadTextEntryField(const PageWidget&, ByteString&) { return false; }
  virtual void DestroyTextEntryField(PageWidget& widget) { widget.nativeControl = nullptr; }
  /// The launch of the installed program that the launch widgets and a
  /// page's pending launch ask for (the contract of InstallerLaunchGame);
  /// a platform with a launch of its own puts it here.
  virtual bool LaunchGame(const ByteString& programs, const ByteString& arguments);
};

/// Launches the first program that an entry of the comma-separated list of
/// registry entries names (a key and a value name after its last '\'),
/// with the argument text; false without a message when no entry names an
/// existing file, false with a report when the launch fails.
bool InstallerLaunchGame(const ByteString& programs, const ByteString& arguments);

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

/// Where the pointer is when it is over no part of the page: it left the
/// window, or another window is in front.
constexpr Point kNoPointer{INT32_MIN, INT32_MIN};

/// What the platforms make differently of the same input; the front end
/// sets the rules of its own (the defaults are the Windows program's).
struct InputRules {
  /// While the install's wait flag is set the pointer shows the system's
  /// wait cursor. Without: the arrow stands for it (macOS has no wait
  /// cursor to show over a page).
  bool showWaitCursor = true;
  /// The pointer leaving the page ends a press: the window does not follow
  /// the mouse outside, and the release there never reaches it. Without: a
  /// press lasts until the button is let go wherever the pointer went (the
  /// macOS view is sent the release of its own press).
  bool leaveEndsPress = true;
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
  /// False while an install runs and the frame interval has not passed
  /// since the last paint: a Paint now would draw nothing.
  bool PaintDue() const;
  /// The rectangles to repaint (the whole page after a full-repaint mark).
  void CollectDirtyRects(std::vector<Rect>& out);
  void ClearDirtyFlags();
  void InvalidateWidget(PageWidget* widget);
  void HideWidget(PageWidget* widget);
  /// Widgets whose test rectangle meets the rectangle, in draw order.
  size_t CollectWidgetsInRect(const Rect& rect, std::vector<PageWidget*>& out) const;

  // Input. The front end hands the page its pointer, button and key events
  // in page pixels; the page keeps the one hover and press state they
  // drive: the widgets' interaction states, the hover sound and the cursor.
  void SetInputRules(const InputRules& rules) { inputRules_ = rules; }
  const InputRules& GetInputRules() const { return inputRules_; }
  /// The pointer is at the point: the widget under it is hovered (with its
  /// sound) and the cursor is chosen for it.
  void OnPointerMove(Point point);
  /// The button went down at the point: the widget there is pressed.
  void OnButtonDown(Point point);
  /// The button was let go at the point: the pressed widget acts when the
  /// pointer is on it still; the press ends either way.
  void OnButtonUp(Point point);
  /// A key's character: the widget whose hotkey it is (Esc: the escape
  /// widget) acts, then the hover follows the pointer again. False when no
  /// widget has the key.
  bool OnKey(char c);
  /// The pointer left the page: nothing is hovered, and the press ends
  /// under leaveEndsPress.
  void OnPointerLeave();
  /// The last pointer position, kNoPointer after a leave.
  Point GetPointer() const { return pointer_; }
  PageWidget* WidgetAtPoint(Point point) const;
  PageWidget* WidgetForKey(char c) const;
  bool IsPressed(const PageWidget* widget) const { return widget && slots_[kSlotPressed] == widget; }
  /// The pressed widget (slot 11), or none.
  PageWidget* GetPressedWidget() const { return slots_[kSlotPressed]; }
  /// What the widget does (false when it started a page change).
  bool ActivateWidget(PageWidget* widget);
  /// Copies the text fields' texts into the symbols they are bound to, as
  /// defined values that the install script's parse keeps.
  bool SaveTextEntryFields();
  /// Launches the program (the host's LaunchGame) and quits; reloads the
  /// page when nothing was launched. True when it launched.
  bool LaunchAppAndQuit(const ByteString& programs, const ByteString& arguments);
  /// Re-detects the previous installation and rebuilds the current page.
  void ReloadCurrentPage();
  /// Sets key1, key2, ... (as far as the localisation defines them) to the
  /// texts of source1, source2, ... (empty where undefined, or for no source).
  void SetIndexedMessage(const ByteString& key, const char* source);
  void RefreshBoundLabels();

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
  /// The slideshow's own advance, t seconds after the page load: a slide
  /// stays slidePacing seconds at least and until its media have finished;
  /// the advance stops at the last slide (and, once the install is
  /// complete, asks for the completion page from there).
  void AdvanceSlideshow(float t);
  /// The buttons' step by `step` slides; nothing past either end.
  void StepSlideshow(int32_t step, float t);
  /// False for a prev_slide on the first and a next_slide on the last slide
  /// of a slideshow that does not wrap.
  bool IsSlideButtonShown(const PageWidget* widget) const;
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
  /// The install's wait flag; any thread may set it.
  void SetShowWaitCursor(bool show) { showWaitCursor_.store(show); }

  // Sounds and the movies' sound.
  /// Queues the command of a sound_play or sound_stop widget; other widgets
  /// queue nothing.
  void QueueSoundCommand(const PageWidget* widget);
  const std::vector<SoundCommand>& GetSoundCommands() const { return soundCommands_; }
  /// The sound system paused (Pause) or resumed: the movies of the slide
  /// text and of the slideshow follow, and the sound button is redrawn with
  /// the pictures of the new state.
  void PauseMedia();
  void ResumeMedia();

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
  /// The host's launch; the shared one without a host.
  bool LaunchGame(const ByteString& programs, const ByteString& arguments);
  void RunSoundCommands();
  void ApplyPendingTexts();
  void SetLabel(PageWidget* widget, const ByteString& label);
  void ApplyStateLook(PageWidget* widget, InteractionState state);
  /// The interaction state every widget takes for the hovered widget (or
  /// none); keyboard: the hover comes from a key, not the pointer.
  void UpdateWidgetStates(PageWidget* hovered, bool keyboard);
  /// The hover at the pointer, and the cursor when asked for.
  void TrackPointer(bool setCursor);
  void SetPressedWidget(PageWidget* widget) { slots_[kSlotPressed] = widget; }
  bool IsHittable(const PageWidget* widget) const;
  bool IsHoverable(const PageWidget* widget) const;
  void PaintWidget(PageWidget* widget, const Surface& surface, const Rect& clip, InteractionState state);
  void RedrawSoundButton();
  // What the widgets do, by family.
  bool ActivateLink(PageWidget* widget);
  bool ActivateToggle(PageWidget* widget);
  bool ActivateInstallControl(PageWidget* widget);
  bool ActivateWindowButton(PageWidget* widget);
  bool ActivateSlideButton(PageWidget* widget);
  bool ActivateDialog(PageWidget* widget);
  bool ActivateLaunchWidget(PageWidget* widget);
  void PageLinkTo(const ByteString& page);
  void BeginInstall(PageWidget* widget);
  void OpenFolderDialogThenPage(const ByteString& page);
  void ShowEulaThenPage(const ByteString& page);
  // The controller's part of what the widgets do.
  bool InstallFlowBusy() const;
  bool CancelRequested() const;
  void StartInstall(const ByteString& conditions);
  void RequestCancel();
  /// Asks (the install held meanwhile), and on "stop" cancels the install
  /// and quits.
  void ConfirmCancelAndQuit();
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
  InputRules inputRules_;
  Point pointer_ = kNoPointer;
  uint32_t pageGeneration_ = 0;  // counts the cleared pages: tells an action that replaced its widget's page
  std::atomic<bool> showWaitCursor_{false};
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
  std::vector<SoundCommand> soundCommands_;
};

/// The one page manager of the process.
PageManager& GetPageManager();

}  // namespace Pages
