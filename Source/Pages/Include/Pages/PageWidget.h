// The widget record of the pages: one PageWidget per widget element of a
// page document, made by the page parser and owned by the page manager.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Pages/PageImage.h"
#include "Pages/PageTypes.h"

namespace Pages {

/// The kinds of widget; the numbers index the runtime's tables and are the
/// same on every platform. 5 and 32 are not assigned.
enum WidgetType : int32_t {
  kStaticText = 0,
  kVsync = 1,
  kLaunchAppAndQuit = 2,
  kLaunchAppBootstrapAndQuit = 3,
  kLaunchAppAndWait = 4,
  kBeginInstall = 6,
  kInstallAgainButton = 7,
  kPageLink = 8,
  kUrlLink = 9,
  kFileLink = 10,
  kLoginButton = 11,
  kRadioButton = 12,
  kCheckBox = 13,
  kExitButton = 14,
  kProgressBar = 15,
  kProgressText = 16,
  kPercentText = 17,
  kProgressBarReplacement = 18,
  kProgressTextReplacement = 19,
  kPercentTextReplacement = 20,
  kCancelInstall = 21,
  kSoundPlay = 22,
  kSoundStop = 23,
  kSlideshow = 24,
  kSlide = 25,
  kPrevSlide = 26,
  kNextSlide = 27,
  kSlideText = 28,
  kInstallingText = 29,
  kSystemButton = 30,
  kPanel = 31,
  kXofnText = 33,
  kMovie = 34,
  kTextEntry = 35,
  kChooseFolder = 36,
  kBrowseFolder = 37,
  kShowEula = 38,
  kShowEula2 = 39,
  kPathLabel = 40,
};

/// The element name of a type, or null for 5, 32 and values outside 0..40.
const char* WidgetElementName(int32_t type);

/// Picture states (imageState) and the picture field each one shows.
enum ImageState : int32_t {
  kImageNormal = 0,       // image
  kImageOver = 1,         // image_over
  kImageDown = 2,         // image_down
  kImageDisabled = 3,     // image_disabled
  kImageOnload = 4,       // image_onload
  kImageSelected = 5,     // image_selected
  kImageSelectedOver = 6, // image_selected_over
  kImageConditional = 7,  // image_conditional
  kImageNone = 8,
};

/// What a widget shows of the pointer, the button and its own state
/// (interactionState). Each draws a picture state and one of the colours:
/// normal, over and down the image, image_over and image_down with color,
/// colorOver and colorDown; selected, selected-over and selected-down
/// image_selected, image_selected_over and image_down with the same three
/// colours; disabled image_disabled with color.
enum InteractionState : int32_t {
  kInteractionNormal = 0,
  kInteractionOver = 1,
  kInteractionDown = 2,
  kInteractionSelected = 3,
  kInteractionSelectedOver = 4,
  kInteractionSelectedDown = 5,
  kInteractionDisabled = 6,
};

/// system_button commands.
enum : int32_t { kCommandMinimize = 1, kCommandClose = 2, kCommandToggleSound = 3 };
/// Alignments.
enum : int32_t { kAlignLeft = 0, kAlignCenter = 1, kAlignRight = 2 };

/// One widget. Fields in the order of the page format; defaults as it sets
/// them. The widget holds one claim of each picture field and gives them back
/// when it is destroyed.
struct PageWidget {
  PageWidget() = default;
  ~PageWidget();
  PageWidget(const PageWidget&) = delete;
  PageWidget& operator=(const PageWidget&) = delete;

  int32_t type = kStaticText;
  bool fadeLoop = false;
  ByteString label;            // a bar marks the next character as the hotkey letter
  int32_t size = 16;           // point size of the label font
  ByteString data;             // element-specific data
  ByteString options;          // argument text of the program data names
  Point textOrigin;            // text_offset while parsing, then the label's top-left
  Point position;              // position plus the parser origin, shifted by the alignment
  Rect bounds;                 // the widget's rectangle
  Rect paintedBounds;          // the rectangle as last painted
  Rect clip;                   // part of the picture drawn (picture pixels); empty: all
  Point textDepress;           // label offset while pressed
  int32_t maxPixelWidth = std::numeric_limits<int32_t>::max();
  char hotkey = 0;             // upper-case letter, 0 none, '*' until the parser resolves it
  bool escape = false;         // Esc activates the widget
  Font* font = nullptr;        // label font; null the default
  uint32_t color = 0, colorOver = 0, colorDown = 0;  // ARGB
  bool dropShadow = true;
  int32_t imageState = kImageNone;
  PageImage* image = nullptr;
  PageImage* imageText = nullptr;
  PageImage* imageOver = nullptr;
  PageImage* imageDown = nullptr;
  PageImage* image2 = nullptr;
  PageImage* imageOver2 = nullptr;
  PageImage* imageDown2 = nullptr;
  PageImage* imageDisabled = nullptr;
  PageImage* imageOnload = nullptr;
  float fade[4] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(), 1.0f, 1.0f};
  int32_t align = kAlignLeft;
  ByteString cursor;           // cursor file of the widget (resolved path); the front end loads it
  Rect nativeRect;             // native control rectangle, inclusive
  void* nativeControl = nullptr;  // the front end's text field; null until made
  bool passwordField = false;
  ByteString boundSymbol;
  PageImage* imageSelected = nullptr;
  PageImage* imageSelectedOver = nullptr;
  bool checked = false;
  PageImage* imageProgress = nullptr;
  float progress = 0;
  float downloadProgress = 0;
  uint8_t downloadAlpha = 0;
  PageImage* imageConditional = nullptr;
  ByteString nextPage;
  InteractionState interactionState = kInteractionNormal;
  PageImage* currentImage = nullptr;  // repeats a picture field
  uint32_t currentColor = 0;
  bool dirty = false;
  uint8_t opacity = 255;
  int32_t fadeinDelay = 0, fadeoutDelay = 0;
  int32_t startVolume = 100, volume = 100, endVolume = 100;
  int32_t fadeinDuration = 0, fadeoutDuration = 0;
  bool loop = false;
  bool playGlobal = false;
  ByteString file;
  Point startPosition, endPosition;
  Rect viewport;
  int32_t duration = 0;        // milliseconds of one vsync travel
  int32_t vsyncPause = 0;
  uint32_t animationStart = 0;
  bool random = false;
  bool redirectAfterInstall = true;
  std::vector<PageImage*> slideImages;           // repeat picture fields of the slides
  std::map<PageImage*, PageImage*> slideTexts;   // slide picture -> text picture
  int32_t currentSlide = 0;
  float lastSlideTime = 0;
  float slidePacing = 12.0f;
  bool completionRequested = false;  // the last slide has asked for the completion page
  bool conflictWait = false;
  uint32_t textUpdatedAt = 0;
  bool wrapSlideshow = false;
  int32_t command = 0;

  /// A slideshow's imageText and a slide_text's image come to show pictures
  /// other widgets hold: the widget then gives back the claims it had of its
  /// own when the fields were first taken over.
  bool picturesTaken = false;
  PageImage* ownImage = nullptr;
  PageImage* ownImageText = nullptr;
  void TakeOverPictures() {
    if (picturesTaken) return;
    picturesTaken = true;
    ownImage = image;
    ownImageText = imageText;
  }

  /// A label change the throttle held back, applied once the interval has
  /// passed so that the last text is always shown.
  bool hasPendingText = false;
  ByteString pendingText;

  /// The picture of a state (none for values outside 0..7).
  PageImage* PictureOfState(int32_t state) const;
};

}  // namespace Pages
