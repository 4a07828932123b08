// The sample product's page set: a first page, the options page, the
// information page that begins the install, the installing page and the
// completion page, whose Play button starts the installed game
// (SampleGame.h), their localisation and metrics, the pictures (drawn here:
// a JPEG backdrop and PNG buttons with hover and press states) and the font,
// taken at run time from Debian's fonts-dejavu-core. Every file is named as
// the installer data holds it.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "PictureEncoders.h"
#include "SampleGame.h"
#include "SampleTexts.h"

namespace SamplePages {

using Bytes = std::vector<uint8_t>;
using Files = std::vector<std::pair<std::string, Bytes>>;

/// The font the pages use, as fonts-dejavu-core installs it.
constexpr const char kFontSource[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The bytes are the string's own characters with no closing zero, so the file is exactly as long
// as the text.
inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Appends to what `out` already holds instead of replacing it, so callers pass an empty vector.
// After a read error the part read so far stays in `out`, and only the result tells that it is
// incomplete.
inline bool ReadWhole(const char* path, Bytes& out) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  uint8_t buffer[65536];
  size_t count;
  while ((count = std::fread(buffer, 1, sizeof buffer, file)) > 0) out.insert(out.end(), buffer, buffer + count);
  // fread returns 0 both at the end of the file and on an error, so the loop above cannot tell
  // them apart. The error flag has to be taken before fclose, after which the handle may not be
  // used.
  const bool ok = !std::ferror(file);
  std::fclose(file);
  // An empty file counts as a failure, like one that cannot be opened.
  return ok && !out.empty();
}

/// The backdrop: a vertical gradient with a lighter panel and a band.
inline PagesTest::Rgba Backdrop(int32_t width, int32_t height) {
  PagesTest::Rgba picture(width, height);
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Runs from 0 in the top row to just under 1 in the last (479 / 480). Without the cast the
      // integer division would give 0 in every row.
      const double v = double(y) / height;
      // The top row is (20, 30, 70) and row 240 of 480, where v is 0.5, is (40, 60, 130). No
      // channel goes past 190, which leaves room for the panel's 25 below without wrapping round a
      // byte.
      uint8_t r = uint8_t(20 + 40 * v), g = uint8_t(30 + 60 * v), b = uint8_t(70 + 120 * v);
      // For 640 by 480 the panel covers x from 40 to 599 and y from 100 to 369. It adds to the
      // gradient instead of replacing it, so the gradient still shows through.
      if (x >= 40 && x < width - 40 && y >= 100 && y < height - 110) r += 25, g += 25, b += 25;
      // Four full-width rows, 60 to 63, in one fixed colour. They end above the panel's first row,
      // 100, so the two tests never touch the same pixel.
      if (y >= 60 && y < 64) r = 220, g = 180, b = 60;
      // No alpha is given: Make stores this picture as a JPEG, which holds no transparency.
      picture.Set(x, y, r, g, b);
    }
  }
  return picture;
}

/// A button: a rounded rectangle of one colour with a darker rim, its
/// corners transparent and their edges anti-aliased.
inline PagesTest::Rgba Button(int32_t width, int32_t height, uint8_t r, uint8_t g, uint8_t b) {
  PagesTest::Rgba picture(width, height);
  // Half the height less one, so the ends are half circles with a pixel of margin: 19 for a height
  // of 40. At 20 by 20 both ends share the centre x = 10 and the shape is a disc. The width must
  // be at least the height, or the left centre would lie right of the right one.
  const double radius = height / 2.0 - 1;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Distance outside the rounded shape, in pixels.
      const double cx = x + 0.5 < radius + 1 ? radius + 1 : x + 0.5 > width - radius - 1 ? width - radius - 1 : x + 0.5;
      // With cx held between the centres of the two end circles, (cx, cy) is the nearest point on
      // the line that joins them. One distance formula therefore serves both the round ends and
      // the straight sides.
      const double cy = height / 2.0;
      // Measured from the pixel's middle and negative inside the shape. In a 160 by 40 button,
      // pixel (1, 20) has its middle at (1.5, 20.5) and cx = 20, so its distance is about 18.51
      // and d about -0.49.
      const double d = std::sqrt((x + 0.5 - cx) * (x + 0.5 - cx) + (y + 0.5 - cy) * (y + 0.5 - cy)) - radius;
      // Falls in a straight line from 1 to 0 over the one pixel around the edge: d = -0.49 gives a
      // coverage of 0.99 and an alpha of 253. Along the straight sides d lands on exactly 0.5 or
      // -0.5, so those edges stay sharp.
      double coverage = d <= -0.5 ? 1.0 : d >= 0.5 ? 0.0 : 0.5 - d;
      // The rim reaches 2.5 pixels inwards from the edge. On the straight top side of a 40-pixel
      // button that is rows 1 and 2; row 3 has d = -2.5 and already takes the inner shade.
      const bool rim = d > -2.5;
      // Inside the rim the colour darkens downwards, from nearly full strength to about three
      // quarters; at y = 20 of 40 the factor is 0.875, which turns 200 into 175.
      const double shade = rim ? 0.6 : 1.0 - 0.25 * double(y) / height;
      const uint8_t a = uint8_t(std::lround(255 * coverage));
      // The colour is not multiplied by the coverage, which goes into alpha alone. The shade is at
      // most 1, so the products stay within a byte.
      picture.Set(x, y, uint8_t(r * shade), uint8_t(g * shade), uint8_t(b * shade), a);
    }
  }
  return picture;
}

/// The installer localisation's texts of the program's dialogs, steps and
/// messages.
constexpr const char* kDialogTexts = SampleTexts::kInstaller;

/// Every file of the page set; false (with the reason) when one cannot be
/// made.
inline bool Make(Files& files, std::string& error) {
  // The names are the ones the page markup below uses, backslash included, so a renamed picture
  // must be renamed there too.
  files.emplace_back("Images\\Backdrop.jpg", PagesTest::EncodeJpeg(Backdrop(640, 480), 90));
  // The three states of a button have the same size and differ only in colour, lighter for over
  // and darker for down, so a change of state does not move the outline.
  files.emplace_back("Images\\Button.png", PagesTest::EncodePng(Button(160, 40, 60, 110, 200)));
  files.emplace_back("Images\\ButtonOver.png", PagesTest::EncodePng(Button(160, 40, 90, 160, 250)));
  files.emplace_back("Images\\ButtonDown.png", PagesTest::EncodePng(Button(160, 40, 30, 60, 130)));
  files.emplace_back("Images\\Check.png", PagesTest::EncodePng(Button(20, 20, 200, 200, 200)));
  files.emplace_back("Images\\CheckSelected.png", PagesTest::EncodePng(Button(20, 20, 80, 200, 80)));
  // The track and its filled picture must stay the same size, since the installing page lays one
  // over the other.
  files.emplace_back("Images\\Bar.png", PagesTest::EncodePng(Button(520, 24, 40, 40, 60)));
  files.emplace_back("Images\\BarFull.png", PagesTest::EncodePng(Button(520, 24, 60, 200, 90)));
  // An empty result is how a failed encoding shows. The loop looks at everything in `files` so
  // far, including entries the caller passed in, and on failure leaves them all there.
  for (const auto& file : files) {
    if (file.second.empty()) {
      error = "cannot encode " + file.first;
      return false;
    }
  }
  // A fresh vector, because ReadWhole adds to what it is given.
  Bytes font;
  if (!ReadWhole(kFontSource, font)) {
    error = std::string("cannot read ") + kFontSource + " (package fonts-dejavu-core)";
    return false;
  }
  files.emplace_back("Fonts\\DejaVuSans.ttf", font);
  // One "Key text" line for each text, the key ending at the first space. The pages name these
  // keys in braces, so a key renamed here must be renamed in every page that uses it.
  files.emplace_back("PageLocalization.xml",
                     FromText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<localization>\n"
                              "WindowTitle Tessaril Sample Game Setup\n"
                              "Welcome Welcome to the Tessaril Sample Game\n"
                              "Intro This program installs the sample game on your computer.\n"
                              "Next |Next\n"
                              "Back |Back\n"
                              "Exit E|xit\n"
                              "Website Visit the website\n"
                              "WebsiteAddress https://www.example.com/\n"
                              "Options Choose what to install\n"
                              "Extras Extra content\n"
                              "English English\n"
                              "German Deutsch\n"
                              "Install |Install\n"
                              "InfoTitle Ready to install\n"
                              "InfoText Install copies the sample game to the folder you choose next.\n"
                              "InstallingTitle Installing the sample game\n"
                              "Cancel |Cancel\n"
                              "CompleteTitle Setup has finished\n"
                              "CompleteText Thank you for choosing the Tessaril Sample Game.\n"
                              "CancelCameTooLate The cancel came too late: the game is installed.\n"
                              "Finish |Finish\n"
                              "Play |Play\n"
                              "</localization>\n"));
  // Sizes and positions in the same line form, also named in braces by the pages. Back, Exit and
  // Next lie 210 pixels apart, which leaves 50 between buttons 160 wide. Play may share Exit's
  // place because the completion page has no Exit there: its Finish button stands at Next's
  // position.
  files.emplace_back("PageVisuals.xml",
                     FromText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<metrics>\n"
                              "TitleSize 24\n"
                              "TextSize 16\n"
                              "ButtonTextSize 18\n"
                              "NextPosition 460,410\n"
                              "BackPosition 40,410\n"
                              "ExitPosition 250,410\n"
                              "PlayPosition 250,410\n"
                              "TitlePosition 320,20\n"
                              "BarPosition 60,220\n"
                              "StatusPosition 60,260\n"
                              "PercentPosition 590,190\n"
                              "</metrics>\n"));
  // The attributes the push buttons share. The text starts with a space so it can follow a closing
  // quote directly, and it leaves the element open for the caller to close.
  const std::string button = " image=\"Images\\Button.png\" image_over=\"Images\\ButtonOver.png\""
                             " image_down=\"Images\\ButtonDown.png\" size=\"{ButtonTextSize}\" text_depress=\"1,1\"";
  // A link's `data` is the name of another entry in `files`. The chain runs from here to
  // MainPage.xml and InstallerInfo.xml, with Back links the other way.
  files.emplace_back(
      "InstallerPage.xml",
      FromText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<page backdrop=\"Images\\Backdrop.jpg\" font=\"Fonts\\DejaVuSans.ttf\" title=\"{WindowTitle}\""
               " color=\"FFFFFF\" color_over=\"FFE080\" color_down=\"C0C0C0\">\n"
               "  <static_text label=\"{Welcome}\" size=\"{TitleSize}\" position=\"{TitlePosition}\" align=\"center\"/>\n"
               "  <static_text label=\"{Intro}\" size=\"{TextSize}\" position=\"60,120\"/>\n"
               "  <url_link label=\"{Website}\" data=\"{WebsiteAddress}\" size=\"{TextSize}\" position=\"60,160\""
               " drop_shadow=\"false\"/>\n"
               "  <page_link label=\"{Next}\" hotkey=\"*\" data=\"MainPage.xml\" position=\"{NextPosition}\"" +
               button + "/>\n"
                        "  <exit_button label=\"{Exit}\" hotkey=\"*\" escape=\"1\" position=\"{ExitPosition}\"" +
               button + "/>\n</page>\n"));
  // Both radio buttons begin their `data` with "language", and only the English one ends in
  // "default". The check box has a path of its own under "content".
  files.emplace_back(
      "MainPage.xml",
      FromText("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<page backdrop=\"Images\\Backdrop.jpg\" font=\"Fonts\\DejaVuSans.ttf\" title=\"{WindowTitle}\""
               " color=\"FFFFFF\" color_over=\"FFE080\" color_down=\"C0C0C0\">\n"
               "  <static_text label=\"{Options}\" size=\"{TitleSize}\" position=\"{TitlePosition}\" align=\"center\"/>\n"
               "  <check_box label=\"{Extras}\" data=\"content/Extras\" image=\"Images\\Check.png\""
               " image_selected=\"Images\\CheckSelected.png\" size=\"{TextSize}\" position=\"60,130\"/>\n"
               "  <radio_button label=\"{English}\" data=\"language/English/default\" image=\"Images\\Check.png\""
               " image_selected=\"Images\\CheckSelected.png\" size=\"{TextSize}\" position=\"60,180\"/>\n"
               "  <radio_button label=\"{German}\" data=\"language/German\" image=\"Images\\Check.png\""
               " image_selected=\"Images\\CheckSelected.png\" size=\"{TextSize}\" position=\"60,210\"/>\n"
               "  <page_link label=\"{Back}\" hotkey=\"*\" data=\"InstallerPage.xml\" position=\"{BackPosition}\"" +
               button + "/>\n"
                        "  <page_link label=\"{Next}\" hotkey=\"*\" data=\"InstallerInfo.xml\" position=\"{NextPosition}\"" +
               button + "/>\n"
                        "  <exit_button label=\"{Exit}\" hotkey=\"*\" escape=\"1\" position=\"{ExitPosition}\"" +
               button + "/>\n</page>\n"));
  // Leaves the page element open, so each page built on it must end with its own closing tag. The
  // two pages above spell out the same opening, and a change to the look has to be made there as
  // well.
  const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<page backdrop=\"Images\\Backdrop.jpg\" font=\"Fonts\\DejaVuSans.ttf\" title=\"{WindowTitle}\""
                           " color=\"FFFFFF\" color_over=\"FFE080\" color_down=\"C0C0C0\">\n";
  const std::string exit = "  <exit_button label=\"{Exit}\" hotkey=\"*\" escape=\"1\" position=\"{ExitPosition}\"" +
                           button + "/>\n";
  // No page link leads onwards from here: begin_install takes the place of Next. The two pages
  // after this one are named by no link in the set, so whatever shows them has to know their file
  // names.
  files.emplace_back(
      "InstallerInfo.xml",
      FromText(head +
               "  <static_text label=\"{InfoTitle}\" size=\"{TitleSize}\" position=\"{TitlePosition}\" align=\"center\"/>\n"
               "  <static_text label=\"{InfoText}\" size=\"{TextSize}\" position=\"60,120\"/>\n"
               "  <page_link label=\"{Back}\" hotkey=\"*\" data=\"MainPage.xml\" position=\"{BackPosition}\"" +
               button + "/>\n  <begin_install label=\"{Install}\" hotkey=\"*\" position=\"{NextPosition}\"" + button +
               "/>\n" + exit + "</page>\n"));
  // The installing page: the bar over its track, the step line, the
  // percentage and the cancel button.
  files.emplace_back(
      "Installing.xml",
      FromText(head +
               "  <static_text label=\"{InstallingTitle}\" size=\"{TitleSize}\" position=\"{TitlePosition}\""
               " align=\"center\"/>\n"
               "  <progress_bar image=\"Images\\Bar.png\" image_progress=\"Images\\BarFull.png\""
               " position=\"{BarPosition}\"/>\n"
               "  <percent_text label=\"0%\" size=\"{TextSize}\" position=\"{PercentPosition}\"/>\n"
               "  <progress_text label=\" \" size=\"{TextSize}\" position=\"{StatusPosition}\"/>\n"
               "  <cancel_install label=\"{Cancel}\" hotkey=\"*\" escape=\"1\" position=\"{ExitPosition}\"" +
               button + "/>\n</page>\n"));
  // The registry entry and the arguments go into quoted attributes just as they are, so they must
  // hold no character that XML would need escaped there. CancelCameTooLate serves twice, as the
  // name of a condition and as the key of the text it shows.
  files.emplace_back(
      "InstallCompletePage.xml",
      FromText(head +
               "  <static_text label=\"{CompleteTitle}\" size=\"{TitleSize}\" position=\"{TitlePosition}\""
               " align=\"center\"/>\n"
               "  <static_text label=\"{CompleteText}\" size=\"{TextSize}\" position=\"60,120\"/>\n"
               // A cancel the install could no longer take: the user must
               // not think the game is gone.
               "  <if true_condition=\"CancelCameTooLate\">\n"
               "    <static_text label=\"{CancelCameTooLate}\" size=\"{TextSize}\" position=\"60,170\"/>\n"
               "  </if>\n"
               // Only after an install that succeeded: a stopped or failed
               // one leaves no game to start.
               "  <if true_condition=\"InstallComplete\">\n"
               "    <launch_app_and_quit label=\"{Play}\" hotkey=\"*\" data=\"" + SampleGame::RegistryEntry() +
               "\" options=\"" + SampleGame::kArguments + "\" position=\"{PlayPosition}\"" + button + "/>\n"
               "  </if>\n"
               "  <exit_button label=\"{Finish}\" hotkey=\"*\" escape=\"1\" position=\"{NextPosition}\"" +
               button + "/>\n</page>\n"));
  return true;
}

}  // namespace SamplePages
