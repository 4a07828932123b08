// The page documents: the parser that turns a page's XML into widgets for
// the page manager, the page-level elements, and LoadPage, the one way a
// page is shown.
//
// Loads asked for while a page is being parsed (install_on_page_load's
// next_page, a next_page whose data cannot be had) wait until the parse has
// ended: clearing the page under the parser would leave it writing into
// freed widgets.
#pragma once

#include <cstdint>

#include "Engine/ConditionalBlocks.h"
#include "Engine/InstallerStatus.h"
#include "Engine/XMLParser.h"
#include "Pages/PageTypes.h"
#include "Pages/PageWidget.h"

namespace Pages {

/// Overlays nest at most this deep (a page that overlays itself ends there).
constexpr int32_t kMaxOverlayDepth = 8;

class InstallerPageParser : public XMLParser, public ComparisonParser, public DatasetParser {
 public:
  /// origin is added to every widget position; depth counts the overlays
  /// around this parser.
  explicit InstallerPageParser(Point origin = Point{}, int32_t depth = 0);
  ~InstallerPageParser() override;

  /// The handler of every widget element: makes, checks and lays out the
  /// widget and hands it to the page manager.
  InstallerStatus CreateWidgetOfType(int32_t type, const char** attributes);

  // Page-level elements.
  InstallerStatus OnPage(const char** attributes);
  InstallerStatus OnOverlay(const char** attributes);
  InstallerStatus OnMask(const char** attributes);
  InstallerStatus OnPreload(const char** attributes);
  InstallerStatus OnLaunchAppOnPageLoad(const char** attributes);
  InstallerStatus OnInstallOnPageLoad(const char** attributes);
  InstallerStatus OnPageRedirectOnPageLoad(const char** attributes);
  InstallerStatus OnSetCondition(const char** attributes);
  InstallerStatus OnSetOneTimeCondition(const char** attributes);
  InstallerStatus OnConditionsReset(const char** attributes);
  InstallerStatus OnEndSlideshow(const char** attributes);

  bool IsSkipping() const { return ComparisonParser::IsSkipping() || DatasetParser::IsSkipping(); }

  // The defaults widgets copy when they are made (the page element sets them).
  Font* defaultFont = nullptr;
  uint32_t defaultColor = 0xFFFFFF00u;      // opaque yellow
  uint32_t defaultColorOver = 0xFFFF0000u;  // opaque red
  uint32_t defaultColorDown = 0xFFFFFFFFu;  // opaque white
  Point origin;
  PageWidget* openSlideshow = nullptr;  // owned by the page manager
  int32_t depth = 0;

 protected:
  InstallerStatus BeginDocument() override;
  InstallerStatus StartElement(const char* name, const char** attributes) override;
  InstallerStatus CharacterData(const char* bytes, int length) override;
  InstallerStatus EndElement(const char* name) override;
  InstallerStatus EndDocument() override;
};

/// The colour of an attribute: hexadecimal, low 24 bits, alpha forced to FF.
uint32_t ParsePageColour(const char* text);

/// Loads and shows the page (under the page lock): resolve, the page-enter
/// step, the parse, then any load the parse asked for.
InstallerStatus LoadPage(const ByteString& name);
/// Clears the page and builds it from the resolved document.
InstallerStatus ParsePage(const ByteString& path);
/// True while a page is being parsed on this thread.
bool IsParsingPage();
/// Asks for a page load once the parse in progress ends (at once when no
/// parse runs); with report, a result of level 2 or more is shown.
InstallerStatus RequestPageLoad(const ByteString& name, bool report);
/// The page-enter steps of the install pages, by exact page name, before
/// the page is parsed: a fresh run ("MainPage.xml", and
/// "InstallCompletePage.xml" before an install completed), the install
/// folder as "InstallTargetPath" ("FindInstall.xml", "InstallerInfo.xml"),
/// the install script and the disk-space estimate ("InstallerInfo.xml"),
/// the previous install's folder ("Installed.xml"). A script that cannot be
/// loaded is the only failure.
InstallerStatus OnPageEnter(const ByteString& page);
/// After the page is built: "InstallerInfo.xml" and "FindInstall.xml" open
/// the install-folder chooser over the page when the install folder cannot
/// be installed into; a folder it accepts shows the page again.
void PreparePageLoad(const ByteString& page);

}  // namespace Pages
