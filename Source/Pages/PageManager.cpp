// The page manager: page state, painting, dirty rectangles, hit tests,
// hover and press states, fades and the tick.
#include "Pages/PageManager.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "Controller/FrontEnd.h"
#include "Controller/InstallerEngine.h"
#include "Controller/Program.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/ControllerServices.h"
#include "Engine/PathHelpers.h"
#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Pages/PageFont.h"
#include "Pages/PageParser.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"

namespace Pages {

namespace {

// Labels change at most once in this many milliseconds unless forced.
constexpr uint32_t kTextInterval = 100;

// The shift that keeps a widget of width w on its centre or right edge.
int32_t AlignOffset(int32_t align, int32_t width) {
  if (align == kAlignCenter) return width / 2;
  if (align == kAlignRight) return width;
  return 0;
}

// Puts the widget on its new rectangle (made at its position), keeping its
// centre or right edge for those alignments. The painted rectangle becomes
// the union of what was drawn (the painted rectangle, else the bounds) and
// the new bounds, so that the next repaint covers the old picture and the
// new one wherever the alignment moved them.
void Relayout(PageWidget* widget, const Rect& fresh) {
  const int32_t align = widget->align;
  // Read before the bounds change below; afterwards the old place of the picture would be lost and
  // stay on the screen.
  const Rect drawn = widget->paintedBounds.IsEmpty() ? widget->bounds : widget->paintedBounds;
  const int32_t oldWidth = widget->bounds.Width();
  if (oldWidth != fresh.Width()) widget->bounds = fresh;
  // A centred widget that shrinks from 100 to 60 gives 50 - 30 = 20 and moves right by 20;
  // right-aligned it moves by 40. Left-aligned widgets give 0, and so does an unchanged width.
  const int32_t difference = AlignOffset(align, oldWidth) - AlignOffset(align, widget->bounds.Width());
  if (difference != 0) {
    widget->bounds.left += difference;
    widget->bounds.right += difference;
    widget->textOrigin.x += difference;
    // The position moves along, since SetImageState and SetLabel build the next rectangle from it.
    // Left behind, it would put the next layout back at the old place.
    widget->position.x += difference;
  }
  widget->paintedBounds = drawn.IsEmpty() ? widget->bounds : UnionRects(drawn, widget->bounds);
}

// The alternative picture of states 0 to 2, when it is set.
PageImage* Alternative(const PageWidget* widget, int32_t state) {
  // Null tells SetImageState to keep the ordinary picture.
  switch (state) {
    case kImageNormal: return widget->image2;
    case kImageOver: return widget->imageOver2;
    case kImageDown: return widget->imageDown2;
    default: return nullptr;
  }
}

// The test rectangle of hit tests and overlap: the clip moved onto the
// widget, else the painted rectangle, else the bounds.
Rect TestRect(const PageWidget* widget) {
  // The clip is stored relative to the picture, the other two rectangles in page coordinates.
  if (!widget->clip.IsEmpty()) {
    Rect r = widget->clip;
    r.top += widget->bounds.top;
    r.bottom += widget->bounds.top;
    r.left += widget->bounds.left;
    r.right += widget->bounds.left;
    return r;
  }
  return widget->paintedBounds.IsEmpty() ? widget->bounds : widget->paintedBounds;
}

// Draws the picture's source rectangle at position, limited to the clip
// rectangle of the surface (the paint's update rectangle).
void BlendClipped(const PageImage* image, Point position, Rect source, uint8_t opacity, const Surface& surface,
                  const Rect& clip) {
  // The limit is turned into the picture's own coordinates: a picture at x = 100 with an update
  // from x = 120 is drawn from its column 20.
  Rect limit = clip;
  limit.top -= position.y;
  limit.bottom -= position.y;
  limit.left -= position.x;
  limit.right -= position.x;
  source = IntersectRects(source, limit);
  if (source.IsEmpty()) return;
  BlendImage(image, position, source, opacity, surface);
}

// The picture state and the colour an interaction state draws with.
struct StateLook {
  int32_t image;
  // A pointer to the colour's field rather than a colour, so one table serves every widget;
  // ApplyStateLook reads it from the widget at hand.
  uint32_t PageWidget::*colour;
};

StateLook LookOf(InteractionState state) {
  // A selected widget held down looks like any other held widget, with the same picture and
  // colour. The disabled and selected states have pictures of their own but use the plain colour.
  switch (state) {
    case kInteractionNormal: return {kImageNormal, &PageWidget::color};
    case kInteractionOver: return {kImageOver, &PageWidget::colorOver};
    case kInteractionDown: return {kImageDown, &PageWidget::colorDown};
    case kInteractionSelected: return {kImageSelected, &PageWidget::color};
    case kInteractionSelectedOver: return {kImageSelectedOver, &PageWidget::colorOver};
    case kInteractionSelectedDown: return {kImageDown, &PageWidget::colorDown};
    case kInteractionDisabled: return {kImageDisabled, &PageWidget::color};
  }
  return {kImageNormal, &PageWidget::color};
}

// Widgets whose hover shows nothing of its own.
bool HoverShowsNothing(const PageWidget* widget) {
  switch (widget->type) {
    case kVsync: case kSlideshow: case kSlide: case kSlideText: case kXofnText: return true;
    default: return false;
  }
}

// Interface sounds at their volumes: hover 35, every other 40.
void PlayInterfaceSound(const char* name, int32_t volume = 40) { InstallerPlaySound(name, false, volume); }

const char kPageLinkSound[] = "Audio\\PageLink.wav";
const char kExternalLinkSound[] = "Audio\\ExternalLink.wav";

void ReportFailure(const InstallerStatus& status) {
  (void)ReportStatus(status, FormatLocalized("{UnableToLoadData}").c_str(), FormatLocalized("{OK}").c_str(), nullptr);
}

}  // namespace

int32_t PageHost::GetCoreCount() { return Tessaril::System::GetCoreCount(); }

namespace {

PageManager& MakePageManager() {
  // The engine's picture cache is made first, so that it outlives the
  // manager: widgets left at exit give their pictures back to it.
  FlushImageCache();
  static PageManager manager;
  return manager;
}

}  // namespace

PageManager& GetPageManager() {
  // The reference is static so that MakePageManager, which also flushes the picture cache, runs
  // once and not at every call.
  static PageManager& manager = MakePageManager();
  return manager;
}

// Threads waiting for a page request are released first, with no page loaded. The host is dropped
// before ClearPage, so that no call reaches it for the native fields that are left.
PageManager::~PageManager() {
  (void)ProcessPageRequests(true);
  host_ = nullptr;
  ClearPage();
}

// The host and the input rules survive a reset, and the page generation keeps counting, so an
// action that began before it still notices that its page is gone.
void PageManager::Reset() {
  ClearPage();
  radioSelections_.clear();
  currentPage_.clear();
  pageWidth_ = 640;
  pageHeight_ = 480;
  pageCursor_.clear();
  pointer_ = kNoPointer;
  showWaitCursor_.store(false);
  fullRepaint_ = false;
  cancelRedirectsAfterInstall_ = true;
  commandsRunning_.store(0);
  pendingRedirect_.clear();
  {
    // Requests may come from other threads, hence the lock. Clearing the flag opens the queue
    // again after a release.
    Tessaril::Lock::ScopedMutex hold(requestLock_.Get());
    pageRequests_.clear();
    requestsReleased_ = false;
  }
  pageAfterDialog_.clear();
  dialogCommand_.store(false);
  lastPaint_ = lastAnimation_ = vsyncPauseUntil_ = 0;
  vsyncPaused_ = false;
  coreCount_ = 0;
  requestedInstalls_.clear();
  soundCommands_.clear();
}

int32_t PageManager::CoreCount() const {
  // 0 means not asked yet. The answer is kept because opacity and frame timing ask for it again
  // and again; an answer below 1 counts as one core.
  if (coreCount_ == 0) coreCount_ = host_ ? host_->GetCoreCount() : Tessaril::System::GetCoreCount();
  return coreCount_ < 1 ? 1 : coreCount_;
}

// The unsigned difference survives the wrap of the millisecond clock: from 0xFFFFFF00 to 0x100 is
// 512 ms, 0.512 seconds.
float PageManager::PageSeconds() const { return float(uint32_t(PageNow() - pageStartTime_)) / 1000.0f; }

// ---------------------------------------------------------------------------
// Building a page

void PageManager::AddWidget(PageWidget* widget) {
  // The manager owns the widget from here on. The order of adding is the order of painting, so
  // later widgets lie on top and WidgetAtPoint searches from the end.
  widgets_.push_back(widget);
  int32_t state = kImageNormal;
  // A ticked check box starts with its selected picture even when it has an onload one.
  if (widget->type == kCheckBox && widget->checked) {
    state = kImageSelected;
  } else if (widget->imageOnload) {
    state = kImageOnload;
  }
  // (begin_install's disk-space check comes with the install widgets.)
  SetImageState(widget, state);
  widget->currentColor = widget->color;
  InvalidateWidget(widget);
  // The slots are shortcuts into widgets_ and own nothing. A second widget of the same kind takes
  // the slot over, and ClearPage empties them.
  switch (widget->type) {
    case kProgressBar: slots_[kSlotProgressBar] = widget; break;
    case kProgressText: slots_[kSlotProgressText] = widget; break;
    case kPercentText: slots_[kSlotPercentText] = widget; break;
    case kProgressBarReplacement: slots_[kSlotProgressBarReplacement] = widget; break;
    case kProgressTextReplacement: slots_[kSlotProgressTextReplacement] = widget; break;
    case kPercentTextReplacement: slots_[kSlotPercentTextReplacement] = widget; break;
    case kCancelInstall:
      slots_[kSlotCancelInstall] = widget;
      cancelRedirectsAfterInstall_ = widget->redirectAfterInstall;
      break;
    case kSlideshow: slots_[kSlotSlideshow] = widget; break;
    case kSlideText: slots_[kSlotSlideText] = widget; break;
    case kInstallingText: installingText_ = widget; break;
    case kSystemButton:
      if (widget->command == kCommandToggleSound) slots_[kSlotSoundButton] = widget;
      if (widget->command == kCommandClose) slots_[kSlotCloseButton] = widget;
      break;
    case kXofnText: slots_[kSlotXofnText] = widget; break;
    default: break;
  }
  QueueSoundCommand(widget);
}

// The values are copied, so a queued command does not depend on its widget, which may be deleted
// before the tick runs the queue.
void PageManager::QueueSoundCommand(const PageWidget* widget) {
  if (widget->type != kSoundPlay && widget->type != kSoundStop) return;
  SoundCommand command;
  command.stop = widget->type == kSoundStop;
  command.file = widget->file;
  command.playGlobal = widget->playGlobal;
  command.loop = widget->loop;
  command.fadeinDelay = widget->fadeinDelay;
  command.fadeinDuration = widget->fadeinDuration;
  command.fadeoutDelay = widget->fadeoutDelay;
  command.fadeoutDuration = widget->fadeoutDuration;
  command.startVolume = widget->startVolume;
  command.volume = widget->volume;
  command.endVolume = widget->endVolume;
  soundCommands_.push_back(std::move(command));
}

void PageManager::RunSoundCommands() {
  if (soundCommands_.empty()) return;
  // Taken first: a command that reaches the page manager again queues anew.
  std::vector<SoundCommand> commands;
  commands.swap(soundCommands_);
  // Without a host the commands taken are dropped, not kept for a later one.
  if (!host_) return;
  for (const SoundCommand& command : commands) host_->RunSoundCommand(command);
}

void PageManager::PauseMedia() {
  // The slide text's own picture is the show's first movie, put there by OnPageLoaded; the show
  // may have moved on to another one since, so both are muted.
  PageWidget* text = slots_[kSlotSlideText];
  if (text && text->image) text->image->Mute();
  PageWidget* show = slots_[kSlotSlideshow];
  if (show && show->imageText) show->imageText->Mute();
  RedrawSoundButton();
}

void PageManager::ResumeMedia() {
  PageWidget* text = slots_[kSlotSlideText];
  if (text && text->image) text->image->ApplyVolume();
  PageWidget* show = slots_[kSlotSlideshow];
  if (show && show->imageText) show->imageText->ApplyVolume();
  RedrawSoundButton();
}

void PageManager::RedrawSoundButton() {
  PageWidget* button = slots_[kSlotSoundButton];
  if (!button) return;
  // A state the button never has, neither normal nor selected: the refresh
  // draws it hovered again with the pictures of the new mute state, and
  // plays no hover sound.
  button->interactionState = kInteractionSelectedOver;
  UpdateWidgetStates(button, false);
}

// Slides are kept apart from widgets_, so they are neither painted nor hit by the pointer as
// widgets; ClearPage deletes them too.
void PageManager::AddSlide(PageWidget* widget) { slides_.push_back(widget); }

void PageManager::ClearPage() {
  for (size_t i = widgets_.size(); i-- > 0;) {
    // The host gets the widget to find its native field, so the field goes before the widget does.
    if (widgets_[i]->nativeControl && host_) host_->DestroyTextEntryField(*widgets_[i]);
    delete widgets_[i];
  }
  for (size_t i = slides_.size(); i-- > 0;) delete slides_[i];
  widgets_.clear();
  slides_.clear();
  // Widget pointers held across an action are dead now; OnButtonUp and OnKey compare this number
  // before they touch theirs again.
  ++pageGeneration_;
  installingText_ = nullptr;
  for (PageWidget*& slot : slots_) slot = nullptr;
  ReleaseBackdrop();
  pendingLaunch_ = PendingLaunch();
  windowRegions_.reset();
}

// Runs once the page's widgets are added, since it needs the radio buttons and both slideshow
// slots in place.
void PageManager::OnPageLoaded(const ByteString& name) {
  RefreshRadioButtons();
  PageWidget* text = slots_[kSlotSlideText];
  PageWidget* show = slots_[kSlotSlideshow];
  if (text && show) {
    text->TakeOverPictures();
    // The text widget shows the show's movie with the text's own volume. SetImageState then lays
    // the text out for that movie and starts it.
    text->image = show->imageText;
    if (text->image) {
      text->image->SetVolume(text->volume);
      SetImageState(text, kImageNormal);
    }
  }
  currentPage_ = name;
  // Fades, slide pacing and the pending launch count their seconds from here.
  pageStartTime_ = PageNow();
  if (host_) host_->SetEventAllowedTime();
}

void PageManager::SetBackdrop(PageImage* picture) {
  // The size follows the picture also when the released backdrop already
  // left the field empty: a page without a picture is 640 x 480.
  const Point size = picture ? picture->GetSize() : Point{640, 480};
  // The window is resized only for a new picture or size, while the repaint below is asked for in
  // any case. The old backdrop is not given back here: ReleaseBackdrop does that, through
  // ClearPage.
  if (picture != backdrop_ || size.x != pageWidth_ || size.y != pageHeight_) {
    backdrop_ = picture;
    pageWidth_ = size.x;
    pageHeight_ = size.y;
    if (host_) host_->SetWindowSize(pageWidth_, pageHeight_);
  }
  fullRepaint_ = true;
}

void PageManager::ReleaseBackdrop() {
  ReleasePageImage(backdrop_);
  backdrop_ = nullptr;
}

void PageManager::SetPageCursor(const ByteString& cursor) {
  fullRepaint_ = true;
  // A page that names no cursor keeps the one of the page before it.
  if (!cursor.empty() && cursor != pageCursor_) pageCursor_ = cursor;
}

// Takes ownership; the regions last until the next call or ClearPage.
void PageManager::SetWindowRegions(WindowRegions* regions) { windowRegions_.reset(regions); }

namespace {
// The right and bottom edges count as inside, unlike in the rectangles used for painting, where
// they are the first pixel outside.
bool InInclusive(const Rect& r, Point p) { return p.x >= r.left && p.x <= r.right && p.y >= r.top && p.y <= r.bottom; }
}  // namespace

bool PageManager::InTitleBarRegion(Point point) const {
  return windowRegions_ && InInclusive(windowRegions_->titleBarRegion, point);
}

bool PageManager::InIconRegion(Point point) const {
  return windowRegions_ && InInclusive(windowRegions_->iconRegion, point);
}

void PageManager::SetPendingLaunch(const ByteString& program, const ByteString& arguments, int32_t delay,
                                   int32_t quitDelay, bool quit) {
  pendingLaunch_.program = program;
  pendingLaunch_.arguments = arguments;
  pendingLaunch_.delay = delay;
  // The quit never comes before the launch: a delay of 5 with a quit delay of 2 quits at 5, and 3
  // with 10 quits at 10.
  pendingLaunch_.quitTime = delay > quitDelay ? delay : quitDelay;
  pendingLaunch_.quit = quit;
}

// ---------------------------------------------------------------------------
// Picture states and layout

void PageManager::SetImageState(PageWidget* widget, int32_t state) {
  // Must be read before the picture is replaced below, as the label's shift depends on the old
  // width.
  const Point oldSize = widget->currentImage ? widget->currentImage->GetSize() : Point{};
  widget->imageState = state;
  widget->currentImage = widget->PictureOfState(state);
  // The second set of pictures shows in two cases: the cancel button once the install is complete
  // and it does not redirect, where a click launches the program instead, and the sound button
  // while the sound is muted.
  const bool alternative =
      (widget == slots_[kSlotCancelInstall] && !cancelRedirectsAfterInstall_ &&
       GetConditions().IsSet("InstallComplete")) ||
      (widget->type == kSystemButton && widget->command == kCommandToggleSound && host_ && host_->IsSoundMuted());
  // The comparison needs the normal, over and down states to be neighbours in their enumeration.
  // Without an alternative picture the ordinary one stays.
  if (alternative && state >= kImageNormal && state <= kImageDown) {
    if (PageImage* other = Alternative(widget, state)) widget->currentImage = other;
  }
  // Without a picture the bounds stay as they were, so a plain text keeps the rectangle SetLabel
  // gave it.
  if (!widget->currentImage) return;
  const Point size = widget->currentImage->GetSize();
  Rect fresh{widget->position.y, widget->position.x, widget->position.y + size.y, widget->position.x + size.x};
  if (widget->type == kRadioButton || widget->type == kCheckBox) {
    // The label follows the picture's right edge: from a width of 20 to 24 it moves 4 to the
    // right. For the first picture there is no old size, and the origin set for the page is kept.
    if (oldSize.x != 0 && oldSize.y != 0) widget->textOrigin.x += size.x - oldSize.x;
    // The label beside the picture stays inside the rectangle.
    const Point text = FontTextExtent(widget->font, widget->label, float(widget->size));
    const int32_t labelRight = widget->textOrigin.x + text.x;
    if (labelRight > fresh.right) fresh.right = labelRight;
  }
  Relayout(widget, fresh);
  // An animation begins at its first frame with each change of state, which is why
  // UpdateWidgetStates passes over widgets whose state stays the same.
  widget->currentImage->Restart();
}

void PageManager::ApplyStateLook(PageWidget* widget, InteractionState state) {
  const StateLook look = LookOf(state);
  SetImageState(widget, look.image);
  widget->currentColor = widget->*look.colour;
}

// ---------------------------------------------------------------------------
// Dirty rectangles

void PageManager::InvalidateWidget(PageWidget* widget) {
  // Marked before the neighbours are visited, and marked widgets are not entered again, so the
  // recursion ends even where two widgets overlap each other. It spreads along chains: if A
  // touches B and B touches C, a change of A marks all three.
  widget->dirty = true;
  const Rect area = widget->paintedBounds.IsEmpty() ? widget->bounds : widget->paintedBounds;
  std::vector<PageWidget*> touched;
  CollectWidgetsInRect(area, touched);
  for (PageWidget* other : touched)
    if (!other->dirty) InvalidateWidget(other);
}

void PageManager::HideWidget(PageWidget* widget) {
  // The cancel button keeps this 0, because ComputeOpacity hands its stored opacity back. For
  // other widgets the next Paint works the opacity out anew from the fade.
  widget->opacity = 0;
  InvalidateWidget(widget);
}

// Appends in painting order and does not empty the list first; the result is the list's full size.
size_t PageManager::CollectWidgetsInRect(const Rect& rect, std::vector<PageWidget*>& out) const {
  for (PageWidget* widget : widgets_)
    if (!IntersectRects(TestRect(widget), rect).IsEmpty()) out.push_back(widget);
  return out.size();
}

// Moves the painted rectangles on as it collects them, so a second call before the repaint would
// miss the old places of widgets that moved. The dirty flags stay set until ClearDirtyFlags.
void PageManager::CollectDirtyRects(std::vector<Rect>& out) {
  out.clear();
  if (fullRepaint_) {
    // Everything is drawn where it now is.
    for (PageWidget* widget : widgets_) widget->paintedBounds = widget->bounds;
    out.push_back(Rect{0, 0, pageHeight_, pageWidth_});
    return;
  }
  for (PageWidget* widget : widgets_) {
    if (!widget->dirty) continue;
    out.push_back(widget->paintedBounds.IsEmpty() ? widget->bounds : widget->paintedBounds);
    // Drawn at its bounds from this repaint on, whichever rectangle served.
    widget->paintedBounds = widget->bounds;
  }
  // Overlapping rectangles become one.
  bool merged = true;
  // A union may touch rectangles that were already compared, so the search starts over after each
  // merge. It ends because the list shrinks by one every time.
  while (merged) {
    merged = false;
    for (size_t i = 0; i < out.size() && !merged; ++i) {
      for (size_t j = i + 1; j < out.size(); ++j) {
        if (IntersectRects(out[i], out[j]).IsEmpty()) continue;
        out[i] = UnionRects(out[i], out[j]);
        // The last rectangle fills the gap; the order of the list has no meaning.
        out[j] = out.back();
        out.pop_back();
        merged = true;
        break;
      }
    }
  }
  // Two rectangles whose union wastes at most a tenth of its area merge too.
  for (size_t i = 0; i < out.size(); ++i) {
    for (size_t j = i + 1; j < out.size();) {
      const Rect u = UnionRects(out[i], out[j]);
      const Rect n = IntersectRects(out[i], out[j]);
      // The waste is the part of the union that neither rectangle covers. Two 10 x 10 squares with
      // a gap of 1 have a union of 210 and a waste of 10, under the limit of 21, and merge; with a
      // gap of 5 it is 50 of 250, over 25, and they stay apart.
      const int64_t waste = RectArea(u) - RectArea(out[i]) - RectArea(out[j]) + RectArea(n);
      if (waste <= RectArea(u) / 10) {
        out[i] = u;
        out[j] = out.back();
        out.pop_back();
        // The grown rectangle may now suit one that was turned down before, so the comparison
        // starts again behind i.
        j = i + 1;
      } else {
        ++j;
      }
    }
  }
}

void PageManager::ClearDirtyFlags() {
  for (PageWidget* widget : widgets_) widget->dirty = false;
  fullRepaint_ = false;
}

// ---------------------------------------------------------------------------
// Hit tests and states

bool PageManager::IsHittable(const PageWidget* widget) const {
  // The opacity is the one of the last paint. A widget that is still below 32 of 255 in its fade
  // takes no clicks and lets those below it have them.
  if (widget->opacity < 32) return false;
  switch (widget->type) {
    case kStaticText: case kVsync: case kProgressBar: case kProgressText: case kPercentText: case kSoundPlay:
    case kSoundStop: case kSlideshow: case kSlide: case kSlideText: case kInstallingText: case kXofnText:
    case kMovie: case kTextEntry: case kPathLabel:
      return false;
    case kRadioButton:
      // A chosen radio button cannot be clicked again; the choice changes by picking another one.
      return !widget->checked;
    default:
      // A type not listed above is hittable, so a new kind of widget that is mere decoration must
      // be added to the list.
      return true;
  }
}

bool PageManager::IsHoverable(const PageWidget* widget) const {
  // Used for the hover sound alone: the look still changes for a widget that is turned down here.
  if (widget->type == kSlideshow || widget->type == kPanel) return false;
  return IsSlideButtonShown(widget);
}

bool PageManager::IsSlideButtonShown(const PageWidget* widget) const {
  const PageWidget* show = slots_[kSlotSlideshow];
  // Without a slideshow, or with one that wraps around, both buttons stay.
  if (!show || show->wrapSlideshow) return true;
  if (widget->type == kPrevSlide && show->currentSlide == 0) return false;
  // With five slides the next button disappears at index 4. A show without slides hides it too.
  if (widget->type == kNextSlide && show->currentSlide + 1 >= int32_t(show->slideImages.size())) return false;
  return true;
}

namespace {
void ShowCompletionPageOnUIThread(void*) { ShowCompletionPage(); }
}  // namespace

// Called by Paint for the show and by Animate when a slide text's movie has ended; the pacing test
// keeps the two from skipping a slide.
void PageManager::AdvanceSlideshow(float t) {
  PageWidget* show = slots_[kSlotSlideshow];
  if (!show || show->slideImages.empty()) return;
  const int32_t n = int32_t(show->slideImages.size());
  if (t - show->lastSlideTime < show->slidePacing) return;
  if (!show->random && show->currentSlide == n - 1) {
    // Asked once: the request loads a page, which ends this slideshow.
    if (!show->completionRequested && GetConditions().IsSet("InstallComplete")) {
      show->completionRequested = true;
      // Handed over rather than called: a page load here would delete the widgets that Paint or
      // Animate is still walking through.
      InstallerRunOnMainThread(&ShowCompletionPageOnUIThread, nullptr, false);
    }
    return;
  }
  // A slide waits for its movie (or, without one, for its own picture).
  if (show->imageText) {
    if (!show->imageText->IsFinished()) return;
  } else if (show->currentImage && !show->currentImage->IsFinished()) {
    return;
  }
  // The pacing counts from the change itself, so a slide held up by a long movie does not shorten
  // the time of the next one.
  show->lastSlideTime = t;
  show->TakeOverPictures();
  if (show->random) {
    if (show->currentImage) show->currentImage->Stop();
    // Gives 0 to n - 1 and may pick the same slide again; the restart below then plays it from the
    // beginning.
    show->currentSlide = std::rand() % n;
  } else {
    ++show->currentSlide;
  }
  show->currentImage = show->slideImages[size_t(show->currentSlide)];
  if (show->currentImage) show->currentImage->Restart();
  // The movies are found by their picture, so a picture without an entry is a slide without a
  // movie.
  const auto found = show->slideTexts.find(show->currentImage);
  if (found == show->slideTexts.end()) {
    show->imageText = nullptr;
  } else {
    // Read from the old movie before it is replaced, so that a muted show stays muted from slide
    // to slide.
    const bool muted = show->imageText && show->imageText->IsMuted();
    if (show->imageText) show->imageText->Stop();
    show->imageText = found->second;
    if (muted) show->imageText->Mute();
    if (slots_[kSlotSlideText]) show->imageText->SetVolume(slots_[kSlotSlideText]->volume);
    show->imageText->Restart();
  }
  InvalidateWidget(show);
  // The text widget shows the same movie in a rectangle of its own, so it needs its own repaint.
  if (slots_[kSlotSlideText]) InvalidateWidget(slots_[kSlotSlideText]);
}

void PageManager::StepSlideshow(int32_t step, float t) {
  PageWidget* show = slots_[kSlotSlideshow];
  if (!show) return;
  const int32_t n = int32_t(show->slideImages.size());
  const int32_t next = show->currentSlide + step;
  // A step beyond either end is ignored. ActivateSlideButton turns a wrap into a step that stays
  // in range.
  if (next < 0 || next > n - 1) return;
  // A slide chosen by hand gets the full pacing time before the show moves on. Neither the pacing
  // nor a running movie holds this step back.
  show->lastSlideTime = t;
  show->TakeOverPictures();
  if (show->currentImage) show->currentImage->Stop();
  show->currentSlide = next;
  show->currentImage = show->slideImages[size_t(next)];
  if (show->currentImage) show->currentImage->Restart();
  const auto found = show->slideTexts.find(show->currentImage);
  if (found == show->slideTexts.end()) {
    show->imageText = nullptr;
  } else {
    if (show->imageText) show->imageText->Stop();
    show->imageText = found->second;
    if (slots_[kSlotSlideText]) show->imageText->SetVolume(slots_[kSlotSlideText]->volume);
    show->imageText->Restart();
  }
  InvalidateWidget(show);
  if (slots_[kSlotSlideText]) InvalidateWidget(slots_[kSlotSlideText]);
}

PageWidget* PageManager::WidgetAtPoint(Point point) const {
  std::vector<PageWidget*> found;
  // The rectangle is one pixel in size, since an empty one would intersect nothing.
  CollectWidgetsInRect(Rect{point.y, point.x, point.y + 1, point.x + 1}, found);
  // From the end, so the topmost widget wins. Texts and other widgets that cannot be hit are seen
  // through to what lies under them.
  for (size_t i = found.size(); i-- > 0;)
    if (IsHittable(found[i])) return found[i];
  return nullptr;
}

PageWidget* PageManager::WidgetForKey(char c) const {
  // Refused first, so that it cannot match a hotkey field that holds 0.
  if (c == 0) return nullptr;
  // The escape character; its widget is marked by a flag instead of a hotkey.
  if (c == 27) {
    for (PageWidget* widget : widgets_)
      if (widget->escape && IsHittable(widget)) return widget;
    return nullptr;
  }
  // Hotkeys are compared as upper-case letters: 'n' finds a widget with 'N', while a hotkey stored
  // as 'n' would not be found. Other characters are compared as they are.
  const char key = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
  for (PageWidget* widget : widgets_)
    if (widget->hotkey == key && IsHittable(widget)) return widget;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Input

void PageManager::OnPointerMove(Point point) {
  pointer_ = point;
  TrackPointer(true);
}

void PageManager::OnButtonDown(Point point) {
  pointer_ = point;
  // Set before the states are refreshed, so that the widget under the pointer shows its pressed
  // look at once. A press on empty space clears the slot.
  SetPressedWidget(WidgetAtPoint(point));
  TrackPointer(true);
}

void PageManager::OnButtonUp(Point point) {
  pointer_ = point;
  TrackPointer(true);
  PageWidget* widget = WidgetAtPoint(point);
  // A click counts only when the button is released on the widget it was pressed on; dragging off
  // it takes the press back.
  if (!widget || widget != GetPressedWidget()) {
    SetPressedWidget(nullptr);
    return;
  }
  // Noted before the action, because afterwards the widget may be deleted, and comparing numbers
  // is possible without touching it.
  const uint32_t generation = pageGeneration_;
  (void)ActivateWidget(widget);
  // An action that built a page anew took the press with the old one.
  if (generation != pageGeneration_) return;
  // Cleared before the refresh, which otherwise would show the widget as still held down.
  SetPressedWidget(nullptr);
  UpdateWidgetStates(widget, false);
}

bool PageManager::OnKey(char c) {
  // False tells the caller that no widget took the key.
  PageWidget* widget = WidgetForKey(c);
  if (!widget) return false;
  const uint32_t generation = pageGeneration_;
  // The key's widget shows its hover (and its sound) for the action, unless
  // the action has replaced the page; then the pointer's hover again.
  if (ActivateWidget(widget) && generation == pageGeneration_) UpdateWidgetStates(widget, true);
  // Returns the hover to the widget under the pointer, or to none when the pointer is outside the
  // window.
  TrackPointer(pointer_ != kNoPointer);
  return true;
}

void PageManager::OnPointerLeave() {
  pointer_ = kNoPointer;
  // An input rule decides whether leaving the window ends the press; without it, a press can be
  // completed after the pointer has come back.
  if (inputRules_.leaveEndsPress) SetPressedWidget(nullptr);
  TrackPointer(false);
}

void PageManager::TrackPointer(bool setCursor) {
  PageWidget* hovered = pointer_ == kNoPointer ? nullptr : WidgetAtPoint(pointer_);
  UpdateWidgetStates(hovered, false);
  // Once the pointer has left, the widgets lose their hover but the cursor is no longer the page's
  // to set.
  if (!setCursor || !host_) return;
  if (showWaitCursor_.load()) {
    // Where the platform shows no wait cursor, the arrow stands for it.
    host_->SetCursor(ByteString(), inputRules_.showWaitCursor);
  } else if (hovered && !hovered->cursor.empty()) {
    host_->SetCursor(hovered->cursor, false);
  } else {
    host_->SetCursor(pageCursor_, false);
  }
}

// The one place that derives the interaction states. Each widget's new state follows from its old
// one, its tick, the hovered widget, the press and whether a command runs; hovered may be null,
// which brings widgets back to rest.
void PageManager::UpdateWidgetStates(PageWidget* hovered, bool keyboard) {
  const PageWidget* pressed = slots_[kSlotPressed];
  const bool busy = commandsRunning_.load() != 0;
  for (PageWidget* p : widgets_) {
    const InteractionState a = p->interactionState;
    InteractionState b;
    if (a == kInteractionDisabled) {
      // Disabled stays disabled: no pointer movement leads out of it.
      b = kInteractionDisabled;
    } else if (p->checked) {
      // Of the ticked widgets just the check box reacts to the pointer, as a chosen radio button
      // cannot be clicked.
      b = kInteractionSelected;
      if (p->type == kCheckBox && p == hovered && !busy)
        b = p == pressed ? kInteractionSelectedDown : kInteractionSelectedOver;
    } else if (busy || p != hovered ||
               (p->type == kSystemButton && p->command == kCommandToggleSound && keyboard)) {
      // While a command runs nothing shows a hover, since clicks are ignored then. The sound
      // button also rests after its key was used.
      b = kInteractionNormal;
    } else if (HoverShowsNothing(hovered)) {
      b = kInteractionNormal;
    } else {
      b = p == pressed ? kInteractionDown : kInteractionOver;
    }
    if (b == a) continue;
    // The sound belongs to leaving rest. Going from pressed back to hovered, as after a click, is
    // silent.
    const bool leavesRest = (a == kInteractionNormal && b != kInteractionNormal) ||
                            (a == kInteractionSelected && b != kInteractionSelected);
    if (leavesRest && IsHoverable(p)) PlayInterfaceSound("Audio\\Hover.wav", 35);
    ApplyStateLook(p, b);
    p->interactionState = b;
    InvalidateWidget(p);
  }
}

// ---------------------------------------------------------------------------
// Fades, painting and the tick

uint8_t PageManager::ComputeOpacity(const PageWidget* widget, float t) const {
  // Its stored opacity stands, so HideWidget can take the button away for good.
  if (widget == slots_[kSlotCancelInstall]) return widget->opacity;
  // A single core gets no fades: the widgets are opaque at once and no repaint is spent on them.
  if (CoreCount() == 1) return 255;
  const float delay = widget->fade[0];
  const float duration = widget->fade[1];
  const float from = widget->fade[2];
  const float to = widget->fade[3];
  const float total = delay + duration;
  if (total == 0) return 255;
  // A loop needs a finite period; the default fade (infinite) never loops.
  if (widget->fadeLoop && std::isfinite(total) && total > 0) t = t - std::trunc(t / total) * total;
  float e;
  // Tested before the delay, so a fade whose time is up shows its end value even if its duration
  // is 0.
  if (t >= total) {
    e = to;
  } else if (t <= delay || t == 0) {
    e = from;
  } else {
    // With a delay of 1, a duration of 2 and a fade from 0 to 1, the time 2 gives f = 0.5 and an
    // opacity of 127, as 127.5 is cut.
    const float f = (t - delay) / duration;
    e = (1 - f) * from + f * to;
  }
  if (!(e >= 0)) e = 0;  // also NaN
  // Kept within 0 to 1 because converting a float outside the byte's range is undefined.
  if (e > 1) e = 1;
  return uint8_t(std::trunc(e * 255));
}

uint32_t PageManager::FrameInterval() const {
  const int32_t cores = CoreCount();
  const uint32_t fps = cores >= 6 ? 30 : cores >= 3 ? 15 : cores == 2 ? 10 : 5;
  // Whole milliseconds: 33 for 30 frames, 66 for 15, 100 for 10 and 200 for 5.
  return 1000 / fps;
}

// Takes the frame when it is due by moving last forward, so asking twice in a row gives true once.
// Painting and animation each pass their own clock.
bool PageManager::FrameDue(uint32_t& last) const {
  const uint32_t now = PageNow();
  if (uint32_t(now - last) < FrameInterval()) return false;
  last = now;
  return true;
}

bool PageManager::PaintDue() const {
  // Asks without taking the frame; Paint takes it. Outside an install every paint is due.
  return !GetInstallerEngine().IsInstalling() || uint32_t(PageNow() - lastPaint_) >= FrameInterval();
}

void PageManager::Paint(const Rect& update) {
  if (!host_) return;
  // During an install painting is limited to the frame rate, leaving the processor to the install.
  // A skipped paint draws nothing and leaves the dirty flags alone.
  if (GetInstallerEngine().IsInstalling() && !FrameDue(lastPaint_)) return;
  const Surface surface = host_->GetBackBuffer();
  if (!surface.pixels) return;
  const float t = PageSeconds();
  const uint32_t now = PageNow();
  // The backdrop at (0, 0): its source rectangle is the update rectangle.
  BlendImage(backdrop_, Point{0, 0}, update, 255, surface);
  std::vector<PageWidget*> touched;
  CollectWidgetsInRect(update, touched);
  for (PageWidget* widget : touched) {
    const InteractionState noted = widget->interactionState;
    // Stored as well as drawn: hit tests and Animate compare against the opacity of the last
    // paint.
    widget->opacity = ComputeOpacity(widget, t);
    const bool cancelled = GetInstallerEngine().IsCancelRequested();
    if (widget->type == kSlideshow && !cancelled) {
      if (widget->conflictWait && !GetInstallerEngine().IsInstallStarted()) continue;
      // A finished install leaves the show where it is.
      const PageWidget* bar = slots_[kSlotProgressBar];
      if (!bar || bar->progress < 1.0f) AdvanceSlideshow(t);
    }
    // Fetched at each paint, so the text follows the show when AdvanceSlideshow or a slide button
    // has changed the movie.
    if (widget->type == kSlideText && slots_[kSlotSlideshow] && !cancelled)
      widget->currentImage = slots_[kSlotSlideshow]->imageText;
    if ((widget->type == kPrevSlide || widget->type == kNextSlide) && !IsSlideButtonShown(widget)) continue;
    if (widget->type == kVsync) {
      if (CoreCount() == 1) continue;
      // The signed difference keeps the comparison right across the wrap of the clock. During the
      // pause the start moves along with the time, so the next run begins at the beginning.
      if (vsyncPaused_ && int32_t(now - vsyncPauseUntil_) < 0) {
        widget->animationStart = now;
        continue;
      }
      vsyncPaused_ = false;
      // Without a duration the picture stands at its start.
      double v = 0;
      // Runs from 0 to just below 1 and starts over: with a duration of 2000 and 2500 ms gone it
      // is 500 / 2000 = 0.25, which puts a path from x = 100 to 300 at 150.
      if (widget->duration > 0) v = double((now - widget->animationStart) % uint32_t(widget->duration)) / widget->duration;
      widget->position.x = int32_t((widget->endPosition.x - widget->startPosition.x) * v + widget->startPosition.x);
      widget->position.y = int32_t((widget->endPosition.y - widget->startPosition.y) * v + widget->startPosition.y);
      const Point size = widget->currentImage ? widget->currentImage->GetSize() : Point{};
      const Rect picture{widget->position.y, widget->position.x, widget->position.y + size.y,
                         widget->position.x + size.x};
      // The picture shows only inside its viewport. The visible part is then moved into the
      // picture's coordinates, the form PaintWidget and TestRect expect of a clip.
      Rect clip = IntersectRects(picture, widget->viewport);
      if (clip.IsEmpty()) {
        clip = Rect{};
      } else {
        clip.top -= widget->position.y;
        clip.bottom -= widget->position.y;
        clip.left -= widget->position.x;
        clip.right -= widget->position.x;
      }
      widget->clip = clip;
      // The remainder never reaches 1, so the pause begins close to the end instead of at it.
      if (v > 0.98) {
        vsyncPauseUntil_ = now + uint32_t(widget->vsyncPause);
        vsyncPaused_ = true;
      }
      // An empty intersection shows nothing of the picture.
      if (clip.IsEmpty()) continue;
    }
    PaintWidget(widget, surface, update, noted);
    // A field that could not be made is tried again at the next paint.
    if (widget->type == kTextEntry && !widget->nativeControl) (void)host_->CreateTextEntryField(*widget);
  }
  // Shown once, after the whole rectangle is drawn in the back buffer, so no half-painted page
  // appears.
  host_->BlitToScreen(update);
}

void PageManager::PaintWidget(PageWidget* widget, const Surface& surface, const Rect& clipRect,
                              InteractionState state) {
  if (widget->currentImage) {
    const Point size = widget->currentImage->GetSize();
    // An empty clip means the whole picture here, which is why Paint skips a moving picture that
    // lies outside its viewport.
    const Rect source = widget->clip.IsEmpty() ? Rect{0, 0, size.y, size.x} : widget->clip;
    BlendClipped(widget->currentImage, widget->position, source, widget->opacity, surface, clipRect);
  }
  if (!widget->label.empty()) {
    Point origin = widget->textOrigin;
    // The state from before the paint decides the shift of a pressed label; SetLabel has already
    // made room for it in the bounds.
    if (state == kInteractionDown) {
      origin.x += widget->textDepress.x;
      origin.y += widget->textDepress.y;
    }
    // The label fades with its widget: the opacity replaces the top byte of the colour. The part
    // between bars is drawn in white with the same opacity.
    const uint32_t alpha = uint32_t(widget->opacity) << 24;
    FontDrawText(widget->font, widget->label, float(widget->size), origin, (widget->currentColor & 0xFFFFFF) | alpha,
                 0xFFFFFF | alpha, widget->dropShadow, surface, &clipRect);
  }
  if ((widget->type == kProgressBar || widget->type == kProgressBarReplacement) && widget->imageProgress) {
    const Point size = widget->imageProgress->GetSize();
    // The download's bar goes first, with its own opacity, and the install's bar is laid over it.
    if (widget->downloadAlpha != 0) {
      BlendClipped(widget->imageProgress, widget->position,
                   Rect{0, 0, size.y, int32_t(std::trunc(size.x * double(widget->downloadProgress)))},
                   widget->downloadAlpha, surface, clipRect);
    }
    // The bar is the left part of its picture: 0.25 of a width of 200 shows 50 columns. A fraction
    // above 1 ends at the picture's edge, since BlendImage cuts the source there.
    BlendClipped(widget->imageProgress, widget->position,
                 Rect{0, 0, size.y, int32_t(std::trunc(size.x * double(widget->progress)))}, widget->opacity, surface,
                 clipRect);
  }
}

bool PageManager::AnimationDue() {
  InstallerEngine& engine = GetInstallerEngine();
  if (engine.IsInstalling() && !FrameDue(lastAnimation_)) return false;
  // While the engine is busy the page moves only if the product data puts the progress bar into
  // this window.
  if (engine.IsBusy() && !GetInstallerProductData().IsDefined("ProgressBarInMainWindow")) return false;
  return true;
}

void PageManager::Animate() {
  const float t = PageSeconds();
  const bool cancelled = GetInstallerEngine().IsCancelRequested();
  for (PageWidget* widget : widgets_) {
    if (widget->currentImage) {
      // A requested cancel stops the show's picture and movie; Paint then no longer advances the
      // show either.
      if (cancelled && slots_[kSlotSlideshow]) {
        PageWidget* show = slots_[kSlotSlideshow];
        if (show->currentImage) show->currentImage->Stop();
        if (show->imageText) show->imageText->Stop();
      }
      // The onload picture plays once and gives way to the normal one. The new picture waits for
      // the next round before it is updated.
      if (widget->imageState == kImageOnload && widget->currentImage->IsFinished()) {
        SetImageState(widget, kImageNormal);
        InvalidateWidget(widget);
        continue;
      }
      if (widget->type == kSlideText && !cancelled && widget->currentImage->IsFinished()) AdvanceSlideshow(t);
      if (!widget->currentImage) {
        if (ComputeOpacity(widget, t) != widget->opacity) InvalidateWidget(widget);
      } else if (widget->currentImage->Update()) {
        InvalidateWidget(widget);
      } else if (ComputeOpacity(widget, t) != widget->opacity) {
        InvalidateWidget(widget);
      }
    } else if (ComputeOpacity(widget, t) != widget->opacity) {
      // A repaint is asked for when the opacity has changed by at least one step of 255, so a
      // finished fade costs nothing.
      InvalidateWidget(widget);
    }
  }
}

// The result says whether a repaint is wanted. A tick that loads a page does nothing else, because
// everything after it would work on a page that has only just been built.
bool PageManager::Tick() {
  if (!host_ || !host_->HasWindow()) return false;
  if (!pendingRedirect_.empty()) {
    const ByteString page = pendingRedirect_;
    // Copied and cleared before the load, so that a redirect asked for by the new page is kept for
    // the next tick.
    pendingRedirect_.clear();
    (void)LoadPage(page);
    return false;
  }
  if (ProcessPageRequests(false)) return false;
  bool repaint = false;
  if (AnimationDue()) {
    Animate();
    repaint = true;
  }
  RunSoundCommands();
  ApplyPendingTexts();
  RunPendingLaunch();
  return repaint;
}

bool PageManager::ProcessPageRequests(bool release) {
  std::vector<PageRequest> served;
  {
    Tessaril::Lock::ScopedMutex hold(requestLock_.Get());
    // Set under the same lock that QueuePageRequest takes, so a request is either in the queue
    // taken here or sees the flag and is turned away; none is left waiting.
    if (release) requestsReleased_ = true;
    if (pageRequests_.empty()) return false;
    served.swap(pageRequests_);
  }
  // The last request wins; the load runs outside the queue's lock so that a
  // page may queue again.
  if (!release) (void)LoadPage(served.back().page);
  // Requests that lost to a later one are signalled too, after the load, so no waiting thread
  // hangs. On a release they are signalled without any load.
  for (const PageRequest& request : served)
    if (request.done) (void)Tessaril::Lock::EventSignal(request.done);
  return true;
}

bool PageManager::QueuePageRequest(const ByteString& page, Tessaril::Lock::Event* done) {
  {
    Tessaril::Lock::ScopedMutex hold(requestLock_.Get());
    if (!requestsReleased_) {
      pageRequests_.push_back(PageRequest{page, done});
      return true;
    }
  }
  // A refused request still signals its event, since nobody will serve it and the caller may be
  // about to wait.
  if (done) (void)Tessaril::Lock::EventSignal(done);
  return false;
}

void PageManager::RunPendingLaunch() {
  const float t = PageSeconds();
  if (!pendingLaunch_.program.empty() && t >= float(pendingLaunch_.delay)) {
    const ByteString program = pendingLaunch_.program;
    // Emptied before the launch, so that the program is started once even if the launch leads back
    // into a tick.
    pendingLaunch_.program.clear();
    (void)LaunchGame(program, pendingLaunch_.arguments);
  }
  // Tested apart from the launch: a page may ask for a quit without naming a program, and the quit
  // does not depend on how the launch ended.
  if (pendingLaunch_.quit && t >= float(pendingLaunch_.quitTime)) {
    pendingLaunch_ = PendingLaunch();
    Quit();
  }
}

// ---------------------------------------------------------------------------
// Labels

void PageManager::SetWidgetText(PageWidget* widget, const ByteString& text, const ByteString& format, bool force) {
  const ByteString label = format.empty() ? text : FormatLocalized(format.c_str(), text.c_str());
  // Progress texts may arrive far more often than they can be read. Within 100 ms of the last
  // change the text is held; a forced one goes through at once.
  if (!force && uint32_t(PageNow() - widget->textUpdatedAt) < kTextInterval) {
    // Held, not lost: the tick shows the newest text once the interval ends.
    widget->pendingText = label;
    widget->hasPendingText = true;
    return;
  }
  // A text shown directly is newer than one still held, which would otherwise replace it at a
  // later tick.
  widget->hasPendingText = false;
  widget->pendingText.clear();
  SetLabel(widget, label);
}

void PageManager::ApplyPendingTexts() {
  const uint32_t now = PageNow();
  for (PageWidget* widget : widgets_) {
    if (!widget->hasPendingText || uint32_t(now - widget->textUpdatedAt) < kTextInterval) continue;
    widget->hasPendingText = false;
    ByteString label;
    label.swap(widget->pendingText);
    SetLabel(widget, label);
  }
}

void PageManager::SetLabel(PageWidget* widget, const ByteString& newLabel) {
  ByteString label = newLabel;
  const float size = float(widget->size);
  if (!label.empty() && FontTextExtent(widget->font, label, size).x > widget->maxPixelWidth) {
    // The width an empty text measures is taken off the room. The height asked for is the label's
    // own, so a single line is not turned down for its height.
    const Point empty = FontTextExtent(widget->font, ByteString(), size);
    const Point room{widget->maxPixelWidth - empty.x, FontTextExtent(widget->font, label, size).y};
    const bool fitted = widget->type == kPathLabel ? FitPathText(room, widget->font, size, label)
                                                   : FitTextWithEllipsis(room, widget->font, size, label, "...");
    // A label that cannot be shortened to fit is not shown; the old one stays and the interval
    // does not start.
    if (!fitted) return;
  }
  widget->label = label;
  // The first picture that is set serves as the size, in a fixed order and whatever state is
  // shown, so the rectangle does not change with a hover.
  PageImage* reference = widget->image        ? widget->image
                         : widget->imageOver     ? widget->imageOver
                         : widget->imageDown     ? widget->imageDown
                         : widget->imageOnload   ? widget->imageOnload
                         : widget->imageSelected ? widget->imageSelected
                         : widget->imageProgress ? widget->imageProgress
                                                 : widget->imageDisabled;
  const Point pictureSize = reference ? reference->GetSize() : Point{};
  const Point text = FontTextExtent(widget->font, label, size);
  Rect fresh{widget->position.y, widget->position.x, widget->position.y + pictureSize.y,
             widget->position.x + pictureSize.x};
  const Rect labelRect{widget->textOrigin.y, widget->textOrigin.x, widget->textOrigin.y + text.y,
                       widget->textOrigin.x + text.x};
  // The place of the label while the widget is pressed. It joins the bounds so that the pressed
  // text is repainted and erased with the rest.
  Rect pressedRect = labelRect;
  pressedRect.top += widget->textDepress.y;
  pressedRect.bottom += widget->textDepress.y;
  pressedRect.left += widget->textDepress.x;
  pressedRect.right += widget->textDepress.x;
  fresh = UnionRects(UnionRects(fresh, labelRect), pressedRect);
  Relayout(widget, fresh);
  // Starts the interval that SetWidgetText and ApplyPendingTexts measure.
  widget->textUpdatedAt = PageNow();
  InvalidateWidget(widget);
}

bool PageManager::FitTextWithEllipsis(Point room, Font* font, float size, ByteString& text, const char* suffix) const {
  const ByteString tail = suffix ? suffix : "";
  const Point measured = FontTextExtent(font, text + tail, size);
  if (measured.y > room.y) return false;
  // Text that fits together with the suffix stays as it is, and the suffix is not added.
  if (measured.x <= room.x) return true;
  // Cut as wide text, so that the cut cannot fall inside a UTF-8 sequence.
  const WideString wide = WideFromUtf8(text);
  const WideString wideTail = WideFromUtf8(tail);
  const int64_t total = int64_t(wide.size() + wideTail.size());
  // An estimate from the average width: 20 characters with the suffix that measure 200 leave 10
  // for a room of 100, so a suffix of 3 keeps 7. The product is 64 bits wide.
  const int64_t n = measured.x > 0 ? total * room.x / measured.x : 0;
  // No room for even one character before the suffix.
  if (int64_t(wideTail.size()) >= n) return false;
  auto fits = [&](int64_t keep) {
    return FontTextExtent(font, Utf8FromWide(wide.substr(0, size_t(keep))) + tail, size).x <= room.x;
  };
  // Letters differ in width, so the estimate is corrected by measuring: down until the text fits,
  // then up for as long as one more character fits.
  int64_t keep = n - int64_t(wideTail.size());
  if (keep > int64_t(wide.size())) keep = int64_t(wide.size());
  // Never below no character at all: only the suffix then.
  while (keep > 0 && !fits(keep)) --keep;
  while (keep < int64_t(wide.size()) && fits(keep + 1)) ++keep;
  // Reached when even the suffix alone is too wide; the text is then left unchanged.
  if (keep == 0 && !fits(0)) return false;
  text = Utf8FromWide(wide.substr(0, size_t(keep))) + tail;
  return true;
}

namespace {

// The component hidden behind "...": the second (the third after
// "Volumes"), never the last; -1 for none.
int32_t PickElidedComponent(const ByteStringList& list) {
  if (list.size() <= 1) return -1;
  const size_t candidate = list[0] == "Volumes" ? 2 : 1;
  // For C:, a, b, c.txt this is index 1, for Volumes, Disk, a, b index 2. With two components
  // index 1 would be the last one, so nothing is hidden.
  return candidate + 1 < list.size() ? int32_t(candidate) : -1;
}

}  // namespace

bool PageManager::FitPathText(Point room, Font* font, float size, ByteString& path) const {
  const Point measured = FontTextExtent(font, path, size);
  if (measured.y > room.y) return false;
  if (measured.x <= room.x) return true;
  // Exactly two leading backslashes; three or more are no network path.
  const bool network = path.compare(0, 2, "\\\\") == 0 && path.compare(0, 3, "\\\\\\") != 0;
  const bool rooted = !path.empty() && path[0] == '/';
  ByteStringList list;
  SplitPathComponents(path, list);
  if (list.size() <= 1) return FitTextWithEllipsis(room, font, size, path, "...");
  const char separator[2] = {Tessaril::String::DetectPathSeparator(path.c_str()), 0};
  // Hides one component more at each pass: C:\a\b\c.txt becomes C:\...\b\c.txt, then C:\...\c.txt.
  // The loop ends because the list shrinks until no component may be hidden.
  for (;;) {
    const int32_t chosen = PickElidedComponent(list);
    // The whole path is then cut at its end like any other text; path has not been changed up to
    // here.
    if (chosen < 0) return FitTextWithEllipsis(room, font, size, path, "...");
    // The leading separators are put back by hand, as the joining below sets separators between
    // components only.
    ByteString text = network ? "\\\\" : rooted ? "/" : "";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i) text += separator;
      text += int32_t(i) == chosen ? ByteString("...") : list[i];
    }
    // The next pass hides one more component behind the same "...".
    list.erase(list.begin() + chosen);
    if (FontTextExtent(font, text, size).x <= room.x) {
      path = text;
      return true;
    }
  }
}

void PageManager::SetProgress(float fraction, int32_t index) {
  // Any index other than 0 means the replacement bar, whose slot must directly follow the bar's
  // own.
  PageWidget* bar = GetSlot(kSlotProgressBar + (index ? 1 : 0));
  if (!bar) return;
  bar->progress = fraction;
  InvalidateWidget(bar);
}

void PageManager::SetDownloadProgress(float fraction, int32_t index) {
  PageWidget* bar = GetSlot(kSlotProgressBar + (index ? 1 : 0));
  // The download's bar only grows. Written this way round, the test turns away a fraction that is
  // not a number as well.
  if (!bar || !(fraction > bar->downloadProgress)) return;
  bar->downloadProgress = fraction;
  InvalidateWidget(bar);
}

void PageManager::SetInstallingState(bool installing) {
  if (installingText_) SetImageState(installingText_, installing ? kImageConditional : kImageNormal);
}

// ---------------------------------------------------------------------------
// Radio groups

ByteString PageManager::GetRadioSelection(const ByteString& group) const {
  // Group names are compared without case. A group without a choice gives an empty text.
  for (const auto& entry : radioSelections_)
    if (Tessaril::String::EqualsNoCase(entry.first.c_str(), group.c_str())) return entry.second;
  return ByteString();
}

void PageManager::SelectRadio(const ByteString& group, const ByteString& option) {
  for (size_t i = 0; i < radioSelections_.size(); ++i) {
    if (Tessaril::String::EqualsNoCase(radioSelections_[i].first.c_str(), group.c_str())) {
      // The old choice is removed and the new one added at the end, so each group has one entry
      // and the list is ordered by the latest choice. BeginInstall passes the options on in that
      // order.
      radioSelections_.erase(radioSelections_.begin() + i);
      break;
    }
  }
  radioSelections_.emplace_back(group, option);
}

void PageManager::RefreshRadioButtons() {
  for (PageWidget* widget : widgets_) {
    if (widget->type != kRadioButton) continue;
    const ByteString group = GetDelimitedField(widget->data, '/', 0);
    const ByteString option = GetDelimitedField(widget->data, '/', 1);
    // The data reads "group/option"; the option must match exactly, case included, unlike the
    // group.
    widget->checked = option == GetRadioSelection(group);
    widget->currentImage = widget->checked ? widget->imageSelected : widget->image;
    InvalidateWidget(widget);
  }
}

// ---------------------------------------------------------------------------
// The controller's part of what the widgets do

namespace {

void ReportUrlNotOpened(const ByteString& url) {
  (void)ReportStatus(InstallerStatus::Warning(FormatLocalized("{CouldntOpenURL%s}", url.c_str())),
                     FormatLocalized("{UnableToOpenURL}").c_str(), FormatLocalized("{OK}").c_str(), nullptr);
}

}  // namespace

bool PageManager::InstallFlowBusy() const { return GetInstallerEngine().IsBusy(); }

bool PageManager::CancelRequested() const { return GetInstallerEngine().IsCancelRequested(); }

void PageManager::StartInstall(const ByteString& conditions) { GetInstallerEngine().StartInstall(conditions.c_str()); }

void PageManager::Quit() { InstallerQuit(); }

void PageManager::RequestCancel() { GetInstallerEngine().RequestCancel(); }

void PageManager::ConfirmCancelAndQuit() {
  // Any answer but 1 leaves the installer running.
  if (::ConfirmCancelInstall() == 1) Quit();
}

// ---------------------------------------------------------------------------
// Activation

void PageManager::PageLinkTo(const ByteString& page) {
  InstallerStatus status;
  (void)ResolveResourcePath(page, status, true);
  if (status.level < InstallerStatus::kError) status = LoadPage(page);
  if (status.level < InstallerStatus::kError) {
    PlayInterfaceSound(kPageLinkSound);
    return;
  }
  ReportFailure(status);
  // With no page to go on to, a running install is cancelled; otherwise the first page is loaded
  // so that the user is not left stranded.
  if (InstallFlowBusy()) {
    RequestCancel();
  } else {
    (void)LoadPage("InstallerPage.xml");
  }
}

bool PageManager::SaveTextEntryFields() {
  if (!host_) return true;
  Symbols& symbols = GetSymbols();
  for (PageWidget* widget : widgets_) {
    // A field is saved only once its native control exists and a symbol is bound to it.
    if (widget->type != kTextEntry || !widget->nativeControl || widget->boundSymbol.empty()) continue;
    ByteString text;
    // Defined, not only set: every parse of the install script drops the
    // symbols that were only set, and the script is read after the page.
    if (host_->ReadTextEntryField(*widget, text)) symbols.DefineSymbol(widget->boundSymbol, text);
  }
  return true;
}

void PageManager::BeginDialogCommand() {
  // The flag makes the pair count once: a second begin, or an end after the command was already
  // ended, leaves the number of running commands alone.
  if (!dialogCommand_.exchange(true)) BeginCommand();
}

void PageManager::EndDialogCommand() {
  if (dialogCommand_.exchange(false)) EndCommand();
}

void PageManager::BeginInstall(PageWidget* widget) {
  PlayInterfaceSound("Audio\\BeginInstall.wav");
  // Copied now, because loading the next page deletes the widget.
  ByteString conditions = widget->data;
  for (const auto& entry : radioSelections_) {
    if (entry.second.empty()) continue;
    if (!conditions.empty()) conditions += ',';
    // Data "a" with the choices "b" and "c" gives "a,b,c"; groups with an empty choice add no
    // comma.
    conditions += entry.second;
  }
  if (!widget->nextPage.empty()) {
    const InstallerStatus status = LoadPage(widget->nextPage);
    // Even a warning stops here, before the install has begun.
    if (status.level >= InstallerStatus::kWarning) {
      ReportFailure(status);
      return;
    }
  }
  StartInstall(conditions);
}

void PageManager::OpenFolderDialogThenPage(const ByteString& page) {
  // A copy, since page may refer to a field of a widget. It is read back after the dialog, so a
  // change made to the member while the dialog was open counts.
  pageAfterDialog_ = page;
  BeginDialogCommand();
  InstallerEngine& engine = GetInstallerEngine();
  const ByteString before = GetInstallerState().GetPath(InstallerState::kInstallFolder);
  engine.ShowInstallFolderDialog();
  // If the dialog command was ended while the dialog was still open, the dialog counts as refused.
  // This must be read before EndDialogCommand clears the flag itself.
  const bool refused = !dialogCommand_.load();
  // The dialog has returned: the page takes clicks again, whatever its answer.
  EndDialogCommand();
  const ByteString next = pageAfterDialog_;
  pageAfterDialog_.clear();
  // A cancel request with the folder unchanged comes from closing the chooser and is taken back,
  // so that the page can be used further; with a changed folder it stands.
  if (refused || engine.IsCancelRequested() || next.empty()) {
    // A chooser closed without a folder only leaves the page as it was.
    if (!refused && GetInstallerState().GetPath(InstallerState::kInstallFolder) == before) engine.ClearCancelRequest();
    return;
  }
  const InstallerStatus status = LoadPage(next);
  if (status.level >= InstallerStatus::kError) ReportFailure(status);
}

void PageManager::ShowEulaThenPage(const ByteString& page) {
  pageAfterDialog_ = page;
  BeginDialogCommand();
  InstallerEngine& engine = GetInstallerEngine();
  const InstallerStatus status = engine.ShowEula();
  EndDialogCommand();
  const ByteString next = pageAfterDialog_;
  pageAfterDialog_.clear();
  if (status.level >= InstallerStatus::kError) {
    ReportFailure(status);
    return;
  }
  // A licence that was not accepted leaves the page as it is, without a message.
  if (!engine.IsEulaAccepted() || next.empty()) return;
  const InstallerStatus loaded = LoadPage(next);
  if (loaded.level >= InstallerStatus::kError) ReportFailure(loaded);
}

bool PageManager::ActivateWidget(PageWidget* widget) {
  // While a command such as a dialog or a waited program runs, clicks and keys do nothing but
  // count as handled.
  if (!widget || commandsRunning_.load() != 0) return true;
  // Saved before the action, as it may read the symbols, or load a page and take the fields away
  // with the old one.
  SaveTextEntryFields();
  switch (widget->type) {
    case kPageLink:
    case kUrlLink:
      return ActivateLink(widget);
    case kRadioButton:
    case kCheckBox:
      return ActivateToggle(widget);
    case kBeginInstall:
    case kCancelInstall:
    case kInstallAgainButton:
      return ActivateInstallControl(widget);
    case kSystemButton:
    case kExitButton:
      return ActivateWindowButton(widget);
    case kPrevSlide:
    case kNextSlide:
      return ActivateSlideButton(widget);
    case kChooseFolder:
    case kBrowseFolder:
    case kShowEula:
    case kShowEula2:
      return ActivateDialog(widget);
    case kLaunchAppAndQuit:
    case kLaunchAppBootstrapAndQuit:
    case kLaunchAppAndWait:
    case kFileLink:
    case kLoginButton:
      return ActivateLaunchWidget(widget);
    default:
      // The remaining widgets do nothing when activated.
      return true;
  }
}

bool PageManager::ActivateLink(PageWidget* widget) {
  if (widget->type == kPageLink) {
    if (widget->data.empty()) return true;
    PageLinkTo(widget->data);
    // False because the link has most likely replaced the page; the widget must not be used from
    // here on.
    return false;
  }
  if (host_ && host_->OpenURL(widget->data.c_str())) {
    PlayInterfaceSound(kExternalLinkSound);
  } else {
    ReportUrlNotOpened(widget->data);
  }
  // This may replace the page although the result is true, so callers also compare the page
  // generation.
  if (!widget->nextPage.empty()) {
    const InstallerStatus status = LoadPage(widget->nextPage);
    if (status.level >= InstallerStatus::kWarning) ReportFailure(status);
  }
  return true;
}

bool PageManager::ActivateToggle(PageWidget* widget) {
  if (widget->type == kRadioButton) {
    SelectRadio(GetDelimitedField(widget->data, '/', 0), GetDelimitedField(widget->data, '/', 1));
    PlayInterfaceSound(kPageLinkSound);
    // Takes the tick from the group's former button as well, since every radio button is compared
    // with the new choice.
    RefreshRadioButtons();
    return true;
  }
  const ByteString option = GetDelimitedField(widget->data, '/', 1);
  PlayInterfaceSound(kPageLinkSound);
  // The picture directly; the states' next refresh draws the new state.
  widget->checked = !widget->checked;
  widget->currentImage = widget->checked ? widget->imageSelected : widget->image;
  Conditions& conditions = GetConditions();
  // The option follows the tick, and both marks say that the user changed something, also when a
  // second click brings the old value back.
  conditions.Set(option, widget->checked);
  conditions.SetChanged(option);
  conditions.Set("OptionsChanged", true);
  InvalidateWidget(widget);
  return true;
}

bool PageManager::ActivateInstallControl(PageWidget* widget) {
  switch (widget->type) {
    case kBeginInstall:
      // Disabled while the install folder has no room.
      if (widget->interactionState == kInteractionDisabled) return true;
      BeginInstall(widget);
      return false;
    case kCancelInstall:
      // The same test gives the button its other picture in SetImageState, so the look and the
      // action change together.
      if (!cancelRedirectsAfterInstall_ && GetConditions().IsSet("InstallComplete")) {
        (void)LaunchAppAndQuit(widget->data, widget->options);
        return true;
      }
      // A cancel already on its way is not asked about again.
      if (CancelRequested()) return true;
      PlayInterfaceSound(kExternalLinkSound);
      ConfirmCancelAndQuit();
      return true;
    default:  // install again
      if (widget->nextPage.empty()) return true;
      // The conditions are set before the link, so that the page it loads already finds them.
      GetConditions().SetOneTime("InstallAgainButtonClicked", true);
      DetectOriginalInstall(GetConditions());
      GetConditions().Set("OptionsChanged", true);
      PageLinkTo(widget->nextPage);
      return false;
  }
}

bool PageManager::ActivateWindowButton(PageWidget* widget) {
  if (widget->type == kExitButton) {
    PlayInterfaceSound(kPageLinkSound);
    Quit();
    return true;
  }
  // The sound button makes no click of its own.
  if (widget->command != kCommandToggleSound) PlayInterfaceSound(kExternalLinkSound);
  switch (widget->command) {
    case kCommandMinimize:
      if (host_) host_->MinimizeWindow();
      break;
    case kCommandClose:
      // During an install the close asks first; once a cancel is asked for
      // it quits at once.
      if (InstallFlowBusy() && !CancelRequested())
        ConfirmCancelAndQuit();
      else
        Quit();
      break;
    case kCommandToggleSound:
      if (host_) host_->ToggleSound();
      break;
    default:
      break;
  }
  return true;
}

bool PageManager::ActivateSlideButton(PageWidget* widget) {
  PageWidget* show = slots_[kSlotSlideshow];
  if (!show || !IsSlideButtonShown(widget)) return true;
  PlayInterfaceSound(kPageLinkSound);
  const int32_t n = int32_t(show->slideImages.size());
  int32_t step = widget->type == kPrevSlide ? -1 : 1;
  // With five slides, back from 0 steps by 4 to the last, and forward from 4 steps by -4 to the
  // first, so StepSlideshow needs to know nothing of wrapping.
  if (show->wrapSlideshow && widget->type == kPrevSlide && show->currentSlide == 0) step = n - 1;
  if (show->wrapSlideshow && widget->type == kNextSlide && show->currentSlide == n - 1) step = 1 - n;
  StepSlideshow(step, PageSeconds());
  return true;
}

bool PageManager::ActivateDialog(PageWidget* widget) {
  switch (widget->type) {
    case kChooseFolder:
    case kBrowseFolder:
      PlayInterfaceSound(kPageLinkSound);
      // Set before the dialog opens, so that it is in force while the folder is chosen; the plain
      // chooser leaves the condition alone.
      if (widget->type == kBrowseFolder) GetConditions().Set("FindInstall", true);
      OpenFolderDialogThenPage(widget->nextPage);
      return false;
    default:  // the licence, with its sound for show_eula
      if (widget->type == kShowEula) PlayInterfaceSound("Audio\\Eula.wav");
      ShowEulaThenPage(widget->nextPage);
      return false;
  }
}

}  // namespace Pages
