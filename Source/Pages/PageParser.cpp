// The page parser, the page-level elements and the page load.
#include "Pages/PageParser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Controller/InstallerEngine.h"
#include "Engine/AttributeParser.h"
#include "Engine/Conditions.h"
#include "Engine/ControllerServices.h"
#include "Engine/OldInstallation.h"
#include "Engine/ResourceCaches.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Pages/PageFont.h"
#include "Pages/PageManager.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tracker/StageTracker.h"

namespace Pages {

namespace {

// Page names and redirects keep at most this many characters.
constexpr size_t kMaxPageName = 259;

// Expands the text macros of an attribute value through the page localization. A null value is
// taken as an empty string, so handlers can pass the parser's pointer on unchecked.
ByteString ExpandTexts(const char* value) { return GetPageLocalization().Expand(value ? value : ""); }
// Expands through the page visuals rather than the localization. Most sizes, positions and picture
// names go through here, so the same page file can be laid out differently by a different set of
// visuals. A handler must pick the expansion that its macros are defined in.
ByteString ExpandMetrics(const char* value) { return GetPageVisuals().Expand(value ? value : ""); }

// Ignores case but accepts no other spelling: "TRUE" is true, while "1" and "yes" are false. Some
// attributes below are numeric flags instead, so the two styles cannot be swapped in a page file.
bool IsTrue(const ByteString& text) { return Tessaril::String::EqualsNoCase(text.c_str(), "true"); }

InstallerStatus ErrorText(const ByteString& text) { return InstallerStatus::Error(text); }

// "%d,%d" into a point; a part that does not parse leaves its field.
void ScanPoint(const ByteString& text, Point& point) { (void)std::sscanf(text.c_str(), "%d,%d", &point.x, &point.y); }

// ---------------------------------------------------------------------------
// The deferred page load

struct DeferredLoad {
  // The page name as it was requested. It is not resolved until LoadPage runs it.
  ByteString page;
  // Whether a failure of the deferred load is shown to the user. The code that asked for the load
  // has long returned by then, so it cannot look at the status itself.
  bool report = false;
  // Tells a waiting request from none. The page name cannot serve for that, since an empty name
  // can be requested too.
  bool pending = false;
};

// Per thread, as the page lock is: the depth of ParsePage calls and the
// load they asked for.
thread_local int32_t t_parseDepth = 0;
thread_local DeferredLoad t_deferred;

// The lock that LoadPage holds for a whole page load. It is created on first use, and the local
// static makes that first use sound when several threads arrive together.
Tessaril::Lock::Mutex* PageLock() {
  static Tessaril::Lock::OwnedMutex* lock = new Tessaril::Lock::OwnedMutex;  // lives to the process's end
  return lock->Get();
}

// Shows a failed load with localized texts and an OK button. The answer is dropped because there
// is no choice to act on.
void ReportLoadFailure(const InstallerStatus& status) {
  (void)ReportStatus(status, FormatLocalized("{UnableToLoadData}").c_str(), FormatLocalized("{OK}").c_str(), nullptr);
}

// ---------------------------------------------------------------------------
// Widget attributes

struct WidgetBuild {
  // What an attribute handler of a widget gets: the parser that reads the element and the widget
  // being filled. The widget does not belong to the page manager yet, so handlers may leave it
  // half set when they fail.
  InstallerPageParser* parser;
  PageWidget* widget;
};

using WidgetAttributes = AttributeParser<WidgetBuild>;

// Resolves a name of the installer data (the required flag set).
ByteString Resolve(const ByteString& name, InstallerStatus& status) { return ResolveResourcePath(name, status, true); }

// Loads the picture that an attribute names into one widget field. The name is resolved before the
// field is touched, so a lookup that fails leaves an earlier picture in place. Two attribute names
// can share a field, as "image_over" and "mouse_over" do, which makes the release below matter
// even when no attribute is repeated.
InstallerStatus SetPicture(PageImage*& field, const char* value) {
  InstallerStatus status;
  const ByteString path = Resolve(ExpandMetrics(value), status);
  if (status.level >= InstallerStatus::kError) return status;
  // A repeated attribute gives its first picture back.
  ReleasePageImage(field);
  // The field has just been released, so it must take the new picture before anything reads it
  // again.
  field = LoadPageImage(path);
  return status;
}

// The field is a template argument, which turns each instance into a plain function that fits the
// attribute table. The templates below work the same way.
template <PageImage* PageWidget::*Field>
InstallerStatus PictureAttribute(WidgetBuild& b, const char* value) {
  return SetPicture(b.widget->*Field, value);
}

// Stores the expanded text as it stands. A repeated attribute replaces the earlier value.
template <ByteString PageWidget::*Field>
InstallerStatus TextAttribute(WidgetBuild& b, const char* value) {
  b.widget->*Field = ExpandTexts(value);
  return InstallerStatus();
}

// Reads a decimal number from the front of the expanded text: "250ms" gives 250, and text without
// a leading number gives 0 with no error.
template <int32_t PageWidget::*Field>
InstallerStatus IntegerAttribute(WidgetBuild& b, const char* value) {
  b.widget->*Field = int32_t(std::atol(ExpandTexts(value).c_str()));
  return InstallerStatus();
}

// Anything but "true" stores false, so an attribute can also switch off a field whose default is
// on.
template <bool PageWidget::*Field>
InstallerStatus TrueAttribute(WidgetBuild& b, const char* value) {
  b.widget->*Field = IsTrue(ExpandTexts(value));
  return InstallerStatus();
}

// Parts that are missing keep the value the field had: "10" sets x to 10 and leaves y alone.
template <Point PageWidget::*Field>
InstallerStatus PointAttribute(WidgetBuild& b, const char* value) {
  ScanPoint(ExpandMetrics(value), b.widget->*Field);
  return InstallerStatus();
}

// The text is hexadecimal and the result is opaque; see ParsePageColour for how the digits are
// taken.
template <uint32_t PageWidget::*Field>
InstallerStatus ColourAttribute(WidgetBuild& b, const char* value) {
  b.widget->*Field = ParsePageColour(ExpandTexts(value).c_str());
  return InstallerStatus();
}

// The cursor attributes of widgets and pages: the platform's own names a
// cursor file, the other platform's is accepted and ignored.
#if TESSARIL_OS_WIN32
constexpr char kCursorAttribute[] = "cursor_win";
// This name stays in the attribute table so that one page file can carry the cursors of both
// platforms without the foreign one being an unknown attribute.
constexpr char kOtherCursorAttribute[] = "cursor_mac";
#else
constexpr char kCursorAttribute[] = "cursor_mac";
constexpr char kOtherCursorAttribute[] = "cursor_win";
#endif

// The cursor file a cursor attribute names (resolved); false, with the
// lookup's status, when it is found nowhere.
bool ParseCursor(const char* value, ByteString& path, InstallerStatus& status) {
  // The path is written even when the lookup fails, so callers must test the return value before
  // using it.
  path = Resolve(ExpandTexts(value), status);
  return status.level < InstallerStatus::kError;
}

// Sets the cursor only when its file was found. Otherwise the widget keeps the cursor it had and
// the lookup's status goes back to the attribute parser.
InstallerStatus WidgetCursor(WidgetBuild& b, const char* value) {
  InstallerStatus status;
  ByteString path;
  if (ParseCursor(value, path, status)) b.widget->cursor = path;
  return status;
}

// Accepts an attribute and does nothing, so that its presence is no error.
InstallerStatus IgnoredAttribute(WidgetBuild&, const char*) { return InstallerStatus(); }

// Serves both "loop" and "loop_slide". The flag is kept in the widget, and a picture that is
// already loaded gets it at once as a loop count of 1 or 0.
InstallerStatus LoopAttribute(WidgetBuild& b, const char* value) {
  b.widget->loop = IsTrue(ExpandTexts(value));
  if (b.widget->image) b.widget->image->SetLoop(b.widget->loop ? 1 : 0);
  return InstallerStatus();
}

// Looks the page up while the button is being built, so that a missing page shows now and not at
// the click. The lookup uses the raw value, whereas the stored name is expanded. A stopped lookup
// means the page cannot go on: the target is not stored, and either the running work is cancelled
// or the first page is asked for.
InstallerStatus NextPageAttribute(WidgetBuild& b, const char* value) {
  InstallerStatus status;
  (void)Resolve(value ? value : "", status);
  if (status.level == InstallerStatus::kStopped) {
    InstallerEngine& engine = GetInstallerEngine();
    // A busy engine is asked to cancel and no page is requested here. Only an idle engine is
    // followed by the request for InstallerPage.xml, which waits until the parse under way has
    // ended.
    if (engine.IsBusy()) {
      engine.RequestCancel();
    } else {
      (void)RequestPageLoad("InstallerPage.xml", false);
    }
  } else {
    b.widget->nextPage = ExpandTexts(value);
  }
  // Also returned after a stop, so the element's result still tells the caller what happened.
  return status;
}

// Maps the attribute names of widgets to their handlers. One table serves all widget types, so an
// attribute is accepted on a widget that makes no use of it. It is built once, on first use, and
// only read after that.
const WidgetAttributes& WidgetTable() {
  static const WidgetAttributes table{
      {"label", TextAttribute<&PageWidget::label>},
      {"size",
       [](WidgetBuild& b, const char* v) {
         // The font size is a metric, not a text, so it goes through the visuals unlike the other
         // plain integers.
         b.widget->size = int32_t(std::atol(ExpandMetrics(v).c_str()));
         return InstallerStatus();
       }},
      {"data", TextAttribute<&PageWidget::data>},
      {"options", TextAttribute<&PageWidget::options>},
      {"position", PointAttribute<&PageWidget::position>},
      {"start_position", PointAttribute<&PageWidget::startPosition>},
      {"end_position", PointAttribute<&PageWidget::endPosition>},
      {"duration", IntegerAttribute<&PageWidget::duration>},
      {"viewport",
       [](WidgetBuild& b, const char* v) {
         // The order in the text is top, left, bottom, right. The "clip" attribute uses left, top,
         // right, bottom, so values cannot be copied from one to the other.
         Rect& r = b.widget->viewport;
         (void)std::sscanf(ExpandMetrics(v).c_str(), "%d,%d,%d,%d", &r.top, &r.left, &r.bottom, &r.right);
         return InstallerStatus();
       }},
      {"text_depress", PointAttribute<&PageWidget::textDepress>},
      {"text_offset", PointAttribute<&PageWidget::textOrigin>},
      {"hotkey",
       [](WidgetBuild& b, const char* v) {
         const ByteString text = ExpandTexts(v);
         const char c = text.empty() ? 0 : text[0];
         // Letters are held in upper case, so "n" and "N" are the same key. The fold covers a to z
         // only; digits and the '*' that stands for "take the letter from the label" pass
         // unchanged. Empty text gives 0, which means no hotkey.
         b.widget->hotkey = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
         return InstallerStatus();
       }},
      {"escape",
       [](WidgetBuild& b, const char* v) {
         // A numeric flag: "1" is true, but "true" has no leading number, reads as 0 and is false.
         b.widget->escape = std::atol(ExpandTexts(v).c_str()) != 0;
         return InstallerStatus();
       }},
      {"font",
       [](WidgetBuild& b, const char* v) {
         InstallerStatus status;
         const ByteString path = Resolve(ExpandTexts(v), status);
         // A font that is not found leaves the page's default font, which was put in before the
         // attributes were read.
         if (status.level < InstallerStatus::kError) b.widget->font = GetCachedFont(path);
         return status;
       }},
      {"color", ColourAttribute<&PageWidget::color>},
      {"color_over", ColourAttribute<&PageWidget::colorOver>},
      {"color_down", ColourAttribute<&PageWidget::colorDown>},
      {"image", PictureAttribute<&PageWidget::image>},
      {"image_over", PictureAttribute<&PageWidget::imageOver>},
      {"image_down", PictureAttribute<&PageWidget::imageDown>},
      {"image2", PictureAttribute<&PageWidget::image2>},
      {"image_over2", PictureAttribute<&PageWidget::imageOver2>},
      {"image_down2", PictureAttribute<&PageWidget::imageDown2>},
      {"image_disabled", PictureAttribute<&PageWidget::imageDisabled>},
      {"image_onload", PictureAttribute<&PageWidget::imageOnload>},
      {"image_selected", PictureAttribute<&PageWidget::imageSelected>},
      {"image_selected_over", PictureAttribute<&PageWidget::imageSelectedOver>},
      {"image_progress", PictureAttribute<&PageWidget::imageProgress>},
      {"image_text", PictureAttribute<&PageWidget::imageText>},
      {"image_conditional", PictureAttribute<&PageWidget::imageConditional>},
      {"mouse_over", PictureAttribute<&PageWidget::imageOver>},
      {"mouse_down", PictureAttribute<&PageWidget::imageDown>},
      {"next_page", NextPageAttribute},
      {"fade",
       [](WidgetBuild& b, const char* v) {
         // Up to four numbers. With fewer in the text, the remaining entries keep their values:
         // "0,1" sets the first two.
         float* f = b.widget->fade;
         (void)std::sscanf(ExpandMetrics(v).c_str(), "%f,%f,%f,%f", &f[0], &f[1], &f[2], &f[3]);
         return InstallerStatus();
       }},
      {"fade_loop", TrueAttribute<&PageWidget::fadeLoop>},
      {"align",
       [](WidgetBuild& b, const char* v) {
         const ByteString text = ExpandMetrics(v);
         // The words are compared with their case, so "Left" is an unknown alignment and gives the
         // error below.
         if (text == "left") b.widget->align = kAlignLeft;
         else if (text == "center") b.widget->align = kAlignCenter;
         else if (text == "right") b.widget->align = kAlignRight;
         else
           return ErrorText(FormatLocalized(
               "Unrecognized alignment type \"%s\". {ContactTechSupport} (GetAlignmentFromString)", text.c_str()));
         return InstallerStatus();
       }},
      {kCursorAttribute, WidgetCursor},
      {kOtherCursorAttribute, IgnoredAttribute},
      {"native_control_size",
       [](WidgetBuild& b, const char* v) {
         // The text gives x, y, width and height, while the rectangle holds top, left, bottom and
         // right with the last pixel included. "10,20,100,30" becomes top 20, left 10, bottom 49,
         // right 109. Parts that do not parse count as 0.
         int32_t x = 0, y = 0, w = 0, h = 0;
         (void)std::sscanf(ExpandMetrics(v).c_str(), "%d,%d,%d,%d", &x, &y, &w, &h);
         b.widget->nativeRect = Rect{y, x, y + h - 1, x + w - 1};
         return InstallerStatus();
       }},
      {"password_field", TrueAttribute<&PageWidget::passwordField>},
      {"bound_symbol",
       [](WidgetBuild& b, const char* v) {
         // The text is "name=value" and is not expanded. Only the first '=' divides it: "A=b=c"
         // binds the symbol A and sets it to "b=c". Without a '=' the whole text is the name and
         // the symbol is set to an empty string.
         const ByteString text = v ? v : "";
         const size_t equals = text.find('=');
         b.widget->boundSymbol = text.substr(0, equals);
         GetInstallerLocalization().SetSymbol(b.widget->boundSymbol,
                                              equals == ByteString::npos ? ByteString() : text.substr(equals + 1));
         return InstallerStatus();
       }},
      {"file",
       [](WidgetBuild& b, const char* v) {
         InstallerStatus status;
         // A sound that plays was unpacked (and decoded) when it started:
         // the one a page stops is looked up, never unpacked for nothing.
         b.widget->file = ResolveResourcePath(ExpandTexts(v), status, b.widget->type != kSoundStop);
         return status;
       }},
      {"file_optional",
       [](WidgetBuild& b, const char* v) {
         InstallerStatus status;
         // Looked up without the required flag, and the status is dropped on purpose: a file that
         // is not there must not cost the page its widget.
         b.widget->file = ResolveResourcePath(ExpandTexts(v), status, false);
         return InstallerStatus();
       }},
      {"fadein_delay", IntegerAttribute<&PageWidget::fadeinDelay>},
      {"fadeout_delay", IntegerAttribute<&PageWidget::fadeoutDelay>},
      {"start_volume", IntegerAttribute<&PageWidget::startVolume>},
      {"volume", IntegerAttribute<&PageWidget::volume>},
      {"end_volume", IntegerAttribute<&PageWidget::endVolume>},
      {"fadein_duration", IntegerAttribute<&PageWidget::fadeinDuration>},
      {"fadeout_duration", IntegerAttribute<&PageWidget::fadeoutDuration>},
      {"loop", LoopAttribute},
      {"loop_slide", LoopAttribute},
      {"loop_slideshow",
       [](WidgetBuild& b, const char* v) {
         b.widget->loop = IsTrue(ExpandTexts(v));
         if (b.widget->type == kSlideshow) b.widget->wrapSlideshow = true;
         return InstallerStatus();
       }},
      {"random", TrueAttribute<&PageWidget::random>},
      {"vsyncpause", IntegerAttribute<&PageWidget::vsyncPause>},
      {"conflict_wait", TrueAttribute<&PageWidget::conflictWait>},
      {"slide_pacing",
       [](WidgetBuild& b, const char* v) {
         b.widget->slidePacing = float(std::atof(ExpandTexts(v).c_str()));
         return InstallerStatus();
       }},
      {"downloadAlpha",
       [](WidgetBuild& b, const char* v) {
         // The text is a fraction from 0 to 1 and the field a byte: "0.5" gives 127.5, which is
         // cut to 127. The bounds come before the cast because a value outside a byte's range has
         // no defined conversion.
         double alpha = std::atof(ExpandMetrics(v).c_str()) * 255;
         // Written as a negated comparison so that a NaN, which compares false with everything,
         // also ends up as 0.
         if (!(alpha > 0)) alpha = 0;
         if (alpha > 255) alpha = 255;
         b.widget->downloadAlpha = uint8_t(alpha);
         return InstallerStatus();
       }},
      {"maxPixelWidth",
       [](WidgetBuild& b, const char* v) {
         b.widget->maxPixelWidth = int32_t(std::atol(ExpandMetrics(v).c_str()));
         return InstallerStatus();
       }},
      {"play_global",
       [](WidgetBuild& b, const char* v) {
         b.widget->playGlobal = std::atol(ExpandTexts(v).c_str()) != 0;
         return InstallerStatus();
       }},
      {"command",
       [](WidgetBuild& b, const char* v) {
         // Taken without expansion, and compared without regard to case.
         const char* text = v ? v : "";
         if (Tessaril::String::EqualsNoCase(text, "minimize")) b.widget->command = kCommandMinimize;
         else if (Tessaril::String::EqualsNoCase(text, "close")) b.widget->command = kCommandClose;
         else if (Tessaril::String::EqualsNoCase(text, "togglesound")) b.widget->command = kCommandToggleSound;
         else return InstallerStatus::Error("Unknown value for system_button command attribute.");
         return InstallerStatus();
       }},
      {"clip",
       [](WidgetBuild& b, const char* v) {
         // The order here is left, top, right, bottom, unlike "viewport", and the text is not
         // expanded.
         Rect& r = b.widget->clip;
         (void)std::sscanf(v ? v : "", "%d,%d,%d,%d", &r.left, &r.top, &r.right, &r.bottom);
         return InstallerStatus();
       }},
      {"redirectAfterInstall",
       [](WidgetBuild& b, const char* v) {
         // Exactly 1 switches this on. Unlike "escape" and "play_global", another number such as 2
         // is false.
         b.widget->redirectAfterInstall = std::atol(v ? v : "") == 1;
         return InstallerStatus();
       }},
      {"drop_shadow", TrueAttribute<&PageWidget::dropShadow>},
  };
  return table;
}

// ---------------------------------------------------------------------------
// Elements

using ElementTable = AttributeParser<InstallerPageParser, const char**>;

// Binds a widget type to a handler, so the element table needs no type lookup of its own.
template <int32_t Type>
InstallerStatus WidgetElement(InstallerPageParser& parser, const char** attributes) {
  return parser.CreateWidgetOfType(Type, attributes);
}

// Used for end tags that have nothing to close. The row is still needed so that the end table
// knows the name.
InstallerStatus NoEffect(InstallerPageParser&, const char**) { return InstallerStatus(); }

// The end of a slideshow closes it: a later slide has none to join.
InstallerStatus EndSlideshow(InstallerPageParser& parser, const char** attributes) {
  return parser.OnEndSlideshow(attributes);
}

// The widget types that elements can create, expanded once in the start table and once in the end
// table so that both know the same names. A new type has to be added here and needs a name from
// WidgetElementName. The numbers 5 and 32 are not in the list, so no element creates those types.
#define TESSARIL_PAGE_WIDGETS(X)                                                                                  \
  X(0) X(1) X(2) X(3) X(4) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) \
  X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(33) X(34) X(35) X(36) X(37) X(38) X(39)    \
  X(40)

// Maps the start tags to parser methods. The "if", "then" and "else" rows steer which elements
// count: the handlers that test IsSkipping do nothing inside a branch that is not taken.
const ElementTable& StartTable() {
  static const ElementTable table{
      {"page", ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnPage>},
      {"overlay", ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnOverlay>},
      {"launch_app_on_page_load",
       ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnLaunchAppOnPageLoad>},
      {"install_on_page_load",
       ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnInstallOnPageLoad>},
      {"page_redirect_on_page_load",
       ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnPageRedirectOnPageLoad>},
      {"mask", ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnMask>},
      {"preload", ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnPreload>},
      {"set_condition", ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnSetCondition>},
      {"set_one_time_condition",
       ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnSetOneTimeCondition>},
      {"conditions_reset",
       ElementHandler<InstallerPageParser, InstallerPageParser, &InstallerPageParser::OnConditionsReset>},
      {"if", [](InstallerPageParser& p, const char** a) { return p.BeginIf(a); }},
      {"then", [](InstallerPageParser& p, const char** a) { return p.Then(a); }},
      {"else", [](InstallerPageParser& p, const char** a) { return p.ToggleElse(a); }},
#define TESSARIL_PAGE_WIDGET_ROW(T) {WidgetElementName(T), WidgetElement<T>},
      TESSARIL_PAGE_WIDGETS(TESSARIL_PAGE_WIDGET_ROW)
#undef TESSARIL_PAGE_WIDGET_ROW
  };
  return table;
}

// The counterpart of the start table. "else" calls ToggleElse at its start and again at its end,
// so the branch is switched for the elements between the two tags and switched back afterwards.
// "if" is closed by EndIf, and a slideshow gives up its claim on later slides.
const ElementTable& EndTable() {
  static const ElementTable table{
      {"page", NoEffect}, {"overlay", NoEffect}, {"launch_app_on_page_load", NoEffect},
      {"install_on_page_load", NoEffect}, {"page_redirect_on_page_load", NoEffect}, {"mask", NoEffect},
      {"preload", NoEffect}, {"set_condition", NoEffect}, {"set_one_time_condition", NoEffect},
      {"conditions_reset", NoEffect},
      {"if", [](InstallerPageParser& p, const char** a) { return p.EndIf(a); }},
      {"then", NoEffect},
      {"else", [](InstallerPageParser& p, const char** a) { return p.ToggleElse(a); }},
#define TESSARIL_PAGE_WIDGET_END(T) {WidgetElementName(T), T == kSlideshow ? EndSlideshow : NoEffect},
      TESSARIL_PAGE_WIDGETS(TESSARIL_PAGE_WIDGET_END)
#undef TESSARIL_PAGE_WIDGET_END
  };
  return table;
}

}  // namespace

// Reads hexadecimal digits and forces the top byte to FF, so page colours are opaque. "FF8000"
// gives 0xFFFF8000, and "80112233" loses its leading 80 and gives 0xFF112233. Null, empty or
// unreadable text gives opaque black.
uint32_t ParsePageColour(const char* text) {
  const unsigned long value = std::strtoul(text ? text : "", nullptr, 16);
  return uint32_t(value & 0xFFFFFFu) | 0xFF000000u;
}

// The origin is added to the positions of the widgets this parser creates, and the depth counts
// the overlays around it. Both stay fixed during the parse.
InstallerPageParser::InstallerPageParser(Point start, int32_t overlayDepth) : origin(start), depth(overlayDepth) {}
InstallerPageParser::~InstallerPageParser() = default;

InstallerStatus InstallerPageParser::BeginDocument() { return InstallerStatus(); }
InstallerStatus InstallerPageParser::EndDocument() { return InstallerStatus(); }
// Text between tags carries no meaning in a page file, so line breaks and indentation pass without
// effect.
InstallerStatus InstallerPageParser::CharacterData(const char*, int) { return InstallerStatus(); }

InstallerStatus InstallerPageParser::StartElement(const char* name, const char** attributes) {
  // The name "slideshow" is a widget row of the start table too.
  return StartTable().Parse(*this, name, attributes);
}

// An end tag has no attributes, so its handlers get null and must not read them.
InstallerStatus InstallerPageParser::EndElement(const char* name) { return EndTable().Parse(*this, name, nullptr); }

// Forgets the slideshow without deleting it, since the page manager holds it by now. Called at the
// end tag, this makes a slide that follows outside the element an error.
InstallerStatus InstallerPageParser::OnEndSlideshow(const char**) {
  openSlideshow = nullptr;
  return InstallerStatus();
}

// Builds one widget: defaults, attributes, hotkey, label fitting, layout, alignment, then the
// extras of its type. The steps depend on one another, as the layout needs the fitted label and
// the alignment needs the finished bounds. Until AddWidget or AddSlide the widget belongs to this
// method, so an early return has to delete it.
InstallerStatus InstallerPageParser::CreateWidgetOfType(int32_t type, const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  PageManager& manager = GetPageManager();
  PageWidget* widget = new PageWidget;
  // Set before the attributes are read because some handlers look at it: "file" decides by the
  // type whether the file is required, and "loop_slideshow" tests for a slideshow.
  widget->type = type;
  // The page's defaults go in first, so the widget's own attributes override them. They apply to
  // widgets that come after the page element has set them.
  widget->font = defaultFont;
  widget->color = defaultColor;
  widget->colorOver = defaultColorOver;
  widget->colorDown = defaultColorDown;
  widget->animationStart = PageNow();
  WidgetBuild build{this, widget};
  InstallerStatus result = WidgetTable().ParseAttributes(build, attributes);
  // A warning keeps the widget and travels back in the result. Anything above it drops the widget
  // before the page manager has heard of it.
  if (result.level > InstallerStatus::kWarning) {
    delete widget;
    return result;
  }
  // The picture whose size stands for the widget in the layout: the first one present, in this
  // fixed order. A button with only a disabled picture is still measured by it.
  PageImage* reference = widget->image        ? widget->image
                         : widget->imageOver     ? widget->imageOver
                         : widget->imageDown     ? widget->imageDown
                         : widget->imageOnload   ? widget->imageOnload
                         : widget->imageSelected ? widget->imageSelected
                         : widget->imageProgress ? widget->imageProgress
                                                 : widget->imageDisabled;
  // A slide is not laid out on its own. It hands its picture to the open slideshow and leaves
  // before the position, hotkey and bounds steps.
  if (type == kSlide) {
    InstallerStatus failure;
    if (!widget->image) failure = InstallerStatus::Error("Slide tags must have an image attribute.");
    else if (!openSlideshow) failure = InstallerStatus::Error("Slide tags must exist in a slideshow tag.");
    if (failure.level) {
      delete widget;
      return failure;
    }
    // Slides are shown in the order of this list, behind the slideshow's own picture. The picture
    // pointer is also the key for the slide's text picture, so it has to stay valid as long as the
    // slideshow.
    openSlideshow->slideImages.push_back(widget->image);
    if (widget->imageText) openSlideshow->slideTexts[widget->image] = widget->imageText;
    manager.AddSlide(widget);
    return result;
  }
  // Moves the widget by the overlay's place on the page. With an origin of 100,50 a position of
  // 10,20 becomes 110,70. The text origin is derived from this further down, so the order matters.
  widget->position.x += origin.x;
  widget->position.y += origin.y;
  // The hotkey letter that the label marks with a bar.
  const size_t bar = widget->label.find('|');
  if (bar != ByteString::npos) {
    // The character behind the bar, or 0 when the bar ends the label. "Save |as" marks 'a', which
    // is folded to 'A' to match the form the hotkey attribute is stored in.
    const char marked = bar + 1 < widget->label.size() ? widget->label[bar + 1] : 0;
    const char letter = (marked >= 'a' && marked <= 'z') ? char(marked - 'a' + 'A') : marked;
    // '*' asks for the label's letter: the label "|Next" with the hotkey "*" gets 'N'. Any other
    // hotkey has to agree with the label. A mismatch is merged into the result, but the widget
    // stays and keeps the hotkey from the attribute.
    if (widget->hotkey == '*') {
      widget->hotkey = letter;
    } else if (letter != widget->hotkey) {
      // Two-character strings, because the messages print the letters with "%.1s" and need a
      // terminator. A letter of 0 prints as nothing.
      const char written[2] = {marked, 0};
      const char given[2] = {widget->hotkey, 0};
      result.Merge(InstallerStatus::Error(FormatString(
          "Inconsistent hotkey for \"%s\": labeled as '%.1s', XML hotkeyed as '%.1s'. "
          "(InstallerPageParser::CreateWidgetOfType)",
          widget->label.c_str(), written, given)));
    }
    // The widget itself is not in the manager yet, so a match here is always another widget of the
    // page.
    if (widget->hotkey) {
      if (const PageWidget* other = manager.WidgetForKey(widget->hotkey)) {
        const char key[2] = {widget->hotkey, 0};
        result.Merge(InstallerStatus::Error(
            FormatString("Hotkey '%.1s' used multiple times ('%s' and '%s'). (InstallerPageParser::CreateWidgetOfType)",
                         key, other->label.c_str(), widget->label.c_str())));
      }
    }
  } else if (widget->hotkey == '*') {
    // Without a bar there is nothing for '*' to refer to, and left in place it would be taken for
    // a real key.
    widget->hotkey = 0;  // no letter to take
  }
  // The font measures in floating point, so the integer size is converted once for all the calls
  // below.
  const float size = float(widget->size);
  Point text = FontTextExtent(widget->font, widget->label, size);
  // Shortens a label that is wider than the widget allows, then measures again, since the layout
  // below must use the text that is drawn.
  if (text.x > widget->maxPixelWidth) {
    // The extent of an empty string is what the font adds whatever the text is. It is taken off
    // the width so that the fitted label stays within the limit with it.
    const Point room{widget->maxPixelWidth - FontTextExtent(widget->font, ByteString(), size).x, text.y};
    // A copy is fitted, so that the widget keeps its full label when fitting does not succeed.
    ByteString label = widget->label;
    // A path label has a fitting of its own, while other labels are cut and end in "...".
    const bool fitted = type == kPathLabel ? manager.FitPathText(room, widget->font, size, label)
                                           : manager.FitTextWithEllipsis(room, widget->font, size, label, "...");
    if (fitted) widget->label = label;
    text = FontTextExtent(widget->font, widget->label, size);
  }
  Point picture;
  if (reference) picture = reference->GetSize();
  // At this point textOrigin still holds the offset from "text_offset", and the branches add the
  // place of the text to it. Without a picture the text starts at the widget's position.
  if (!reference) {
    widget->textOrigin.x += widget->position.x;
    widget->textOrigin.y += widget->position.y;
  } else if (type == kRadioButton || type == kCheckBox) {
    // The text of a radio button or check box stands to the right of the picture, centred on its
    // height. A picture 16 high with text 20 high puts the text 2 pixels above the top of the
    // picture.
    widget->textOrigin.x += widget->position.x + picture.x;
    widget->textOrigin.y += widget->position.y + (picture.y - text.y) / 2;
  } else {
    // Other widgets centre the text on the picture both ways. At x 100, with a picture 80 wide and
    // text 40 wide, the text starts at 100 + 40 - 20 = 120.
    widget->textOrigin.x += widget->position.x + (picture.x / 2 - text.x / 2);
    widget->textOrigin.y += widget->position.y + (picture.y / 2 - text.y / 2);
  }
  // A rectangle given by "native_control_size" wins over the measured one, whatever pictures and
  // text the widget has.
  if (!widget->nativeRect.IsEmpty()) {
    widget->bounds = widget->nativeRect;
  } else {
    const Rect pictureRect{widget->position.y, widget->position.x, widget->position.y + picture.y,
                           widget->position.x + picture.x};
    const Rect labelRect{widget->textOrigin.y, widget->textOrigin.x, widget->textOrigin.y + text.y,
                         widget->textOrigin.x + text.x};
    // The label as it stands while the widget is pressed. Joining it in keeps the bounds large
    // enough for both states: a label from 120 to 160 with a depress of 2 needs room up to 162.
    const Rect pressedRect{labelRect.top + widget->textDepress.y, labelRect.left + widget->textDepress.x,
                           labelRect.bottom + widget->textDepress.y, labelRect.right + widget->textDepress.x};
    widget->bounds = UnionRects(UnionRects(pictureRect, labelRect), pressedRect);
  }
  // This type keeps its left edge and gets a width of 1. It comes before the alignment, which
  // therefore works with that width: centring moves such a widget by 0 and right alignment by 1.
  if (type == kXofnText) widget->bounds.right = widget->bounds.left + 1;
  // Alignment treats the position as an anchor: the widget is centred on it or ends at it. Bounds
  // from 100 to 180 move by -40 when centred, to 60 to 140, and by -80 when aligned right, to 20
  // to 100. Left alignment moves nothing.
  int32_t shift = 0;
  if (widget->align == kAlignCenter) shift = -((widget->bounds.right - widget->bounds.left) / 2);
  else if (widget->align == kAlignRight) shift = widget->bounds.left - widget->bounds.right;
  // Bounds, text origin and position move by the same amount, or the picture, the label and the
  // area of the widget would drift apart.
  widget->bounds.left += shift;
  widget->bounds.right += shift;
  widget->textOrigin.x += shift;
  widget->position.x += shift;
  if (type == kRadioButton || type == kCheckBox) {
    const char* kind = type == kRadioButton ? "Radio button" : "Check box";
    // The data has the form "group/option/default". "size/full/1" is the option full in the group
    // size, and a third field that is not empty marks it as the initial choice. Group and option
    // are demanded of check boxes too.
    const ByteString group = GetDelimitedField(widget->data, '/', 0);
    const ByteString option = GetDelimitedField(widget->data, '/', 1);
    InstallerStatus failure;
    if (group.empty()) failure = InstallerStatus::Error(FormatString("%s \"%s\" has no group", kind, widget->label.c_str()));
    else if (option.empty())
      failure = InstallerStatus::Error(FormatString("%s \"%s\" has no option", kind, widget->label.c_str()));
    if (failure.level) {
      delete widget;
      return failure;
    }
    // The marked option is chosen only while its group has no selection, so an existing choice
    // survives and the first marked button of a group wins. A check box instead takes its state
    // from the condition named by its option.
    if (type == kRadioButton) {
      if (!GetDelimitedField(widget->data, '/', 2).empty() && manager.GetRadioSelection(group).empty())
        manager.SelectRadio(group, option);
    } else {
      widget->checked = GetConditions().IsSet(option);
    }
  }
  if (type == kSlideshow) {
    if (!widget->image) {
      delete widget;
      return InstallerStatus::Error("Slideshow tag must have an image attribute.");
    }
    // Opened only once it is sure to stay: a discarded one would dangle.
    openSlideshow = widget;
    // The slideshow's own picture is slide 0 and is shown first. The slide elements inside the tag
    // append theirs behind it.
    widget->currentSlide = 0;
    widget->currentImage = widget->image;
    widget->slideImages.push_back(widget->image);
    widget->lastSlideTime = 0;
    if (widget->imageText) widget->slideTexts[widget->image] = widget->imageText;
  }
  // From here on the widget is the manager's and must not be deleted by the parser. Errors about
  // hotkeys can still be in the result returned with it.
  manager.AddWidget(widget);
  return result;
}

// ---------------------------------------------------------------------------
// Page-level elements

namespace {

using PageAttributes = AttributeParser<InstallerPageParser>;

// The attributes of the page element. Some act on the page manager or the window at once, while
// font and colours become defaults in the parser for the widgets that follow.
const PageAttributes& PageTable() {
  static const PageAttributes table{
      {"backdrop",
       [](InstallerPageParser&, const char* v) {
         // The old backdrop is released before the new one is loaded. When the lookup fails the
         // page gets none, so a backdrop from before cannot remain on it.
         PageManager& manager = GetPageManager();
         manager.ReleaseBackdrop();
         InstallerStatus status;
         const ByteString path = Resolve(ExpandTexts(v), status);
         manager.SetBackdrop(status.level < InstallerStatus::kError ? LoadPageImage(path) : nullptr);
         return status;
       }},
      {"font",
       [](InstallerPageParser& p, const char* v) {
         InstallerStatus status;
         const ByteString path = Resolve(ExpandTexts(v), status);
         if (status.level < InstallerStatus::kError) p.defaultFont = GetCachedFont(path);
         return status;
       }},
      {"title",
       [](InstallerPageParser&, const char* v) {
         // The manager can be without a host; the title is then skipped without an error.
         if (PageHost* host = GetPageManager().GetHost()) host->SetWindowTitle(ExpandTexts(v));
         return InstallerStatus();
       }},
      {"color",
       [](InstallerPageParser& p, const char* v) {
         p.defaultColor = ParsePageColour(ExpandTexts(v).c_str());
         return InstallerStatus();
       }},
      {"color_over",
       [](InstallerPageParser& p, const char* v) {
         p.defaultColorOver = ParsePageColour(ExpandTexts(v).c_str());
         return InstallerStatus();
       }},
      {"color_down",
       [](InstallerPageParser& p, const char* v) {
         p.defaultColorDown = ParsePageColour(ExpandTexts(v).c_str());
         return InstallerStatus();
       }},
      {"redirect",
       [](InstallerPageParser&, const char* v) {
         InstallerStatus status;
         // The resolved path is stored with backslashes and cut to the length limit after that,
         // since resolving can make it longer than the attribute was.
         ByteString path = ReplaceChar(Resolve(v ? v : "", status), '/', '\\');
         if (path.size() > kMaxPageName) path.resize(kMaxPageName);
         GetPageManager().SetPendingRedirect(path);
         return status;
       }},
      {kCursorAttribute,
       [](InstallerPageParser&, const char* v) {
         InstallerStatus status;
         ByteString path;
         if (ParseCursor(v, path, status)) GetPageManager().SetPageCursor(path);
         return status;
       }},
      {kOtherCursorAttribute, [](InstallerPageParser&, const char*) { return InstallerStatus(); }},
  };
  return table;
}

struct OverlayRecord {
  ByteString page;
  Point position;
};

// Collects the attributes of launch_app_on_page_load before anything is passed on, as they can
// come in any order.
struct LaunchRecord {
  ByteString program;
  ByteString args;
  int32_t delay = 0;
  int32_t quitDelay = 0;
  bool quit = false;
  // Set once a program was named, even by an empty text. The program string alone could not show
  // that.
  bool programSet = false;
};

struct InstallRecord {
  ByteString data;
  ByteString nextPage;
};

struct NameRecord {
  ByteString name;
};

}  // namespace

InstallerStatus InstallerPageParser::OnPage(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  return PageTable().ParseAttributes(*this, attributes);
}

// Reads another page file into the page being parsed. It runs a parser of its own directly and not
// through ParsePage, which would clear the widgets already made. The new parser starts with its
// own default font and colours and its own open slideshow.
InstallerStatus InstallerPageParser::OnOverlay(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  static const AttributeParser<OverlayRecord> table{
      {"page",
       [](OverlayRecord& r, const char* v) {
         r.page = v ? v : "";
         return InstallerStatus();
       }},
      {"position",
       [](OverlayRecord& r, const char* v) {
         ScanPoint(ExpandTexts(v), r.position);
         return InstallerStatus();
       }},
  };
  OverlayRecord record;
  InstallerStatus result = table.ParseAttributes(record, attributes);
  // The attributes have to be whole before the page name is looked up; a position that failed
  // would put the overlay in the wrong place.
  if (result.level >= InstallerStatus::kError) return result;
  InstallerStatus resolved;
  const ByteString path = Resolve(record.page, resolved);
  result.Merge(resolved);
  if (resolved.level >= InstallerStatus::kError) return result;
  // Stops a page that overlays itself, directly or through others, from recursing without end.
  // Each level adds one to the depth, and the error names the page that went too deep.
  if (depth >= kMaxOverlayDepth) {
    result.Merge(InstallerStatus::Error(FormatString("Overlays nest deeper than %d pages at \"%s\".",
                                                     int(kMaxOverlayDepth), record.page.c_str())));
    return result;
  }
  InstallerPageParser overlay(record.position, depth + 1);
  // Problems inside the overlay are merged, so the outer page's result carries them. Widgets that
  // the overlay had already added stay on the page.
  result.Merge(overlay.LoadXMLFromFile(path));
  return result;
}

// Describes the shape of the window: a mask picture and the regions for the system menu, icon and
// title bar. Picture names use the visuals, while the numbers are taken as written.
InstallerStatus InstallerPageParser::OnMask(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  static const AttributeParser<WindowRegions> table{
      {"image",
       [](WindowRegions& r, const char* v) {
         InstallerStatus status;
         const ByteString path = Resolve(ExpandMetrics(v), status);
         if (status.level < InstallerStatus::kError) {
           ReleasePageImage(r.picture);
           r.picture = LoadPageImage(path);
         }
         return status;
       }},
      {"hitvalue",
       [](WindowRegions& r, const char* v) {
         // Hexadecimal, like the colours, but kept as it is without an opaque top byte.
         r.hitValue = uint32_t(std::strtoul(v ? v : "", nullptr, 16));
         return InstallerStatus();
       }},
      {"sysmenu_position",
       [](WindowRegions& r, const char* v) {
         ScanPoint(v ? v : "", r.sysMenuPosition);
         return InstallerStatus();
       }},
      {"icon_region",
       [](WindowRegions& r, const char* v) {
         Rect& x = r.iconRegion;
         (void)std::sscanf(v ? v : "", "%d,%d,%d,%d", &x.top, &x.left, &x.bottom, &x.right);
         return InstallerStatus();
       }},
      {"titlebar_region",
       [](WindowRegions& r, const char* v) {
         Rect& x = r.titleBarRegion;
         (void)std::sscanf(v ? v : "", "%d,%d,%d,%d", &x.top, &x.left, &x.bottom, &x.right);
         return InstallerStatus();
       }},
  };
  WindowRegions* regions = new WindowRegions;
  const InstallerStatus result = table.ParseAttributes(*regions, attributes);
  // The manager takes the regions over here, so they are not deleted in this method. That happens
  // for a failed attribute as well, with the fields read so far.
  GetPageManager().SetWindowRegions(regions);
  return result;
}

// Resolving the file with the required flag is the whole work; the path in the record is not used
// afterwards.
InstallerStatus InstallerPageParser::OnPreload(const char** attributes) {
  static const AttributeParser<NameRecord> table{
      {"file", [](NameRecord& r, const char* v) {
         InstallerStatus status;
         r.name = Resolve(v ? v : "", status);
         return status;
       }}};
  NameRecord record;
  return table.ParseAttributes(record, attributes);
}

// Only notes the launch in the page manager. Nothing starts during the parse, when the page is not
// complete.
InstallerStatus InstallerPageParser::OnLaunchAppOnPageLoad(const char** attributes) {
  // The program is named once, by either attribute.
  constexpr auto program = [](LaunchRecord& r, const char* v) {
    // Read before the flag is set. The second naming still replaces the program, but its error
    // keeps the record from being passed on below.
    const bool twice = r.programSet;
    r.program = v ? v : "";
    r.programSet = true;
    return twice ? InstallerStatus::Error(
                       "Both regpath and data attributes are present in launch_app_on_page_load element!")
                 : InstallerStatus();
  };
  static const AttributeParser<LaunchRecord> table{
      {"data", program},
      {"regpath", program},
      {"args",
       [](LaunchRecord& r, const char* v) {
         r.args = v ? v : "";
         return InstallerStatus();
       }},
      {"delay",
       [](LaunchRecord& r, const char* v) {
         r.delay = int32_t(std::atol(v ? v : ""));
         return InstallerStatus();
       }},
      {"quitdelay",
       [](LaunchRecord& r, const char* v) {
         r.quitDelay = int32_t(std::atol(v ? v : ""));
         return InstallerStatus();
       }},
      {"quit",
       [](LaunchRecord& r, const char* v) {
         const char* text = v ? v : "";
         // More generous than the other flags: "1", "true" and "yes" all count, the words in any
         // case.
         r.quit = std::strcmp(text, "1") == 0 || Tessaril::String::EqualsNoCase(text, "true") ||
                  Tessaril::String::EqualsNoCase(text, "yes");
         return InstallerStatus();
       }},
  };
  LaunchRecord record;
  const InstallerStatus result = table.ParseAttributes(record, attributes);
  if (result.level <= InstallerStatus::kNotice)
    GetPageManager().SetPendingLaunch(record.program, record.args, record.delay, record.quitDelay, record.quit);
  return result;
}

// Asks for an installation and, if one is named, for the page to show with it. A warning in the
// attributes is enough to do neither.
InstallerStatus InstallerPageParser::OnInstallOnPageLoad(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  static const AttributeParser<InstallRecord> table{
      {"data",
       [](InstallRecord& r, const char* v) {
         r.data = v ? v : "";
         return InstallerStatus();
       }},
      {"next_page",
       [](InstallRecord& r, const char* v) {
         r.nextPage = v ? v : "";
         return InstallerStatus();
       }},
  };
  InstallRecord record;
  InstallerStatus result = table.ParseAttributes(record, attributes);
  if (result.level >= InstallerStatus::kWarning) return result;
  // The new page replaces this one after the parse, not under it.
  if (!record.nextPage.empty()) result = RequestPageLoad(record.nextPage, true);
  // The page request comes first. Under a parse it is only noted, so the install request is made
  // while this page is still being read.
  GetPageManager().RequestInstall(record.data);
  return result;
}

// Notes the page to move on to. An empty or missing name leaves a redirect that was set earlier
// untouched.
InstallerStatus InstallerPageParser::OnPageRedirectOnPageLoad(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  static const AttributeParser<NameRecord> table{{"page", [](NameRecord& r, const char* v) {
                                                    r.name = v ? v : "";
                                                    return InstallerStatus();
                                                  }}};
  NameRecord record;
  const InstallerStatus result = table.ParseAttributes(record, attributes);
  if (result.level <= InstallerStatus::kNotice && !record.name.empty())
    GetPageManager().SetPendingRedirect(record.name);
  return result;
}

// The condition is set while the attribute is read, so later "if" elements and check boxes of the
// same page already see it.
InstallerStatus InstallerPageParser::OnSetCondition(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  static const AttributeParser<NameRecord> table{{"name", [](NameRecord&, const char* v) {
                                                    GetConditions().Set(v ? v : "", true);
                                                    return InstallerStatus();
                                                  }}};
  NameRecord record;
  return table.ParseAttributes(record, attributes);
}

// Like OnSetCondition, but through SetOneTime, which the conditions keep apart from the lasting
// ones.
InstallerStatus InstallerPageParser::OnSetOneTimeCondition(const char** attributes) {
  if (IsSkipping()) return InstallerStatus();
  static const AttributeParser<NameRecord> table{{"name", [](NameRecord&, const char* v) {
                                                    GetConditions().SetOneTime(v ? v : "", true);
                                                    return InstallerStatus();
                                                  }}};
  NameRecord record;
  return table.ParseAttributes(record, attributes);
}

// Runs the detection of the original installation over the conditions again. Attributes are
// ignored.
InstallerStatus InstallerPageParser::OnConditionsReset(const char**) {
  if (IsSkipping()) return InstallerStatus();
  DetectOriginalInstall(GetConditions());
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// Loading

bool IsParsingPage() { return t_parseDepth > 0; }

// The way to ask for a page from code that may be running inside a parse. Outside one, the page
// loads at once and its status is returned. Inside one, replacing the page would delete the
// widgets under the parser, so the request is stored for LoadPage to run later, and the success
// returned says only that it was accepted.
InstallerStatus RequestPageLoad(const ByteString& name, bool report) {
  if (t_parseDepth == 0) {
    const InstallerStatus status = LoadPage(name);
    if (report && status.level >= InstallerStatus::kWarning) ReportLoadFailure(status);
    return status;
  }
  // The last request wins, as a page would have been replaced again.
  t_deferred.page = name;
  // Stored with the name, so a later request also replaces the earlier one's wish to report.
  t_deferred.report = report;
  t_deferred.pending = true;
  return InstallerStatus();
}

// Replaces the widgets of the page with those of a file. The old page is gone even if the new file
// then fails to parse, so callers check the file beforehand, as LoadPage does.
InstallerStatus ParsePage(const ByteString& path) {
  StageTracker::OnPageShown(path.c_str());
  PageManager& manager = GetPageManager();
  manager.ClearPage();
  InstallerStatus result;
  // Raised before the parser exists and lowered after it is destroyed, so page requests made
  // anywhere in between are deferred.
  ++t_parseDepth;
  {
    InstallerPageParser parser;
    result = parser.LoadXMLFromFile(path);
  }
  --t_parseDepth;
  return result;
}

// Loads a page by name: look it up, check that the file exists, run the page-enter steps, parse,
// tell the manager, then run a load the parse asked for. Everything that can refuse the page comes
// before ParsePage, because that call clears the old one. The lock is held throughout, including
// the nested load below, so it has to let the thread that owns it in again.
InstallerStatus LoadPage(const ByteString& name) {
  Tessaril::Lock::ScopedMutex hold(PageLock());
  // The page's files come from one open archive, each name looked up once.
  const ResourceLoadScope scope;
  ByteString page = name;
  if (page.size() > kMaxPageName) page.resize(kMaxPageName);
  InstallerStatus status;
  const ByteString path = Resolve(page, status);
  // Stricter than the test after the page-enter steps: here a warning is enough to stop, there it
  // is not.
  if (status.level > InstallerStatus::kNotice) return status;
  // A page that is not there leaves the page on screen as it is.
  if (Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathFile) {
    status.Merge(InstallerStatus::ErrorWithAction(FormatLocalized("{CouldntOpenFile%s}", path.c_str()),
                                                  Action(kActionFile, path.c_str())));
    return status;
  }
  // The page-enter steps; a failing one leaves the old page on screen.
  status.Merge(OnPageEnter(page));
  // The page-enter steps may leave a warning, which stays in the status while the load goes on.
  if (status.level > InstallerStatus::kWarning) return status;
  status.Merge(ParsePage(path));
  // Called whatever the parse returned, because the old page has been cleared and this one is now
  // current.
  GetPageManager().OnPageLoaded(page);
  // Over the page on screen: not under a parse, not for a page that is
  // about to give way to the load its parse asked for.
  if (t_parseDepth == 0 && !t_deferred.pending && status.level < InstallerStatus::kError) PreparePageLoad(page);
  // A load the parse asked for runs now that the page is whole.
  if (t_parseDepth == 0 && t_deferred.pending) {
    // Copied and reset before the load, since the next page's parse may defer a load of its own.
    // Clearing afterwards would wipe that request out, and not clearing would run this one again.
    const DeferredLoad next = t_deferred;
    t_deferred = DeferredLoad();
    const InstallerStatus loaded = LoadPage(next.page);
    if (next.report && loaded.level >= InstallerStatus::kWarning) ReportLoadFailure(loaded);
  }
  // The status of the page that was asked for. The outcome of a deferred load is reported above if
  // wanted, but never merged in here.
  return status;
}

}  // namespace Pages
