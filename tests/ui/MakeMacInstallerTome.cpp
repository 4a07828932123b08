// Writes the installer data that MacInstaller's window tests and the demo
// start the application from:
//
//   MakeMacInstallerTome FOLDER [--short-licence|--deep-licence|--link-licence] [--progress-sheet]
//                        [--base-location=PLACE] [--media] [--game-disc=LABEL]
//
// the sample product (its game archive and Expected.lst, the list of every
// file the install must leave) whose tome also holds the page set: the
// sample's three pages, an installing page with a progress bar, a
// completion page whose Play button starts the program that the preference
// "Tessaril\Sample Game\Game" names with the arguments -from-installer
// "two words", and a login page with two text fields. The licence is long
// enough to need scrolling unless --short-licence asks for one that fits
// (--deep-licence: the long one inside 30 levels of unclosed tables,
// --link-licence: a short one of links);
// the progress shows on the installing page unless --progress-sheet asks
// for the progress sheet; --media adds the sample's media page and interface
// sounds. With --game-disc the install asks for the disc of that label, which
// holds Game.kvx (still written into FOLDER: the test moves it onto its
// volume). The user-interface data is the tome itself (the empty
// "MacOS_InstallerData").
#include <cstdio>
#include <cstring>
#include <string>

#include "SampleInstaller.h"
#include "SampleLicence.h"
#include "SampleMediaPages.h"
#include "SamplePages.h"
#include "SampleTexts.h"


int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s FOLDER [--short-licence|--deep-licence|--link-licence] [--progress-sheet] "
                 "[--base-location=PLACE] [--media] "
                 "[--game-disc=LABEL]\n",
                 argv[0]);
    return 2;
  }
  std::string licence;  // empty: the sample's own
  bool progressSheet = false;
  bool media = false;
  std::string baseLocation;
  std::string gameDisc;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--short-licence") == 0) {
      licence = SampleLicence::Short();
    } else if (std::strcmp(argv[i], "--deep-licence") == 0) {
      licence = SampleLicence::Deep();
    } else if (std::strcmp(argv[i], "--link-licence") == 0) {
      licence = SampleLicence::Links();
    } else if (std::strcmp(argv[i], "--progress-sheet") == 0) {
      progressSheet = true;
    } else if (std::strcmp(argv[i], "--media") == 0) {
      media = true;
    } else if (std::strncmp(argv[i], "--game-disc=", 12) == 0 && argv[i][12]) {
      gameDisc = argv[i] + 12;
    } else if (std::strncmp(argv[i], "--base-location=", 16) == 0 && argv[i][16] == '/') {
      // The product data's paths are in the Windows form, the folder's with
      // its separator at the end.
      baseLocation = argv[i] + 16;
      for (char& c : baseLocation)
        if (c == '/') c = '\\';
      if (baseLocation.back() != '\\') baseLocation += '\\';
    } else {
      std::fprintf(stderr, "MakeMacInstallerTome: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  SamplePages::Files pages;
  std::string error;
  if (!SamplePages::Make(pages, error) || (media && !SampleMediaPages::Add(pages, error))) {
    std::fprintf(stderr, "MakeMacInstallerTome: %s\n", error.c_str());
    return 1;
  }
  using SamplePages::FromText;
  // This tome's own pages take the place of the sample's of the same name.
  const auto put = [&pages](const char* name, const SamplePages::Bytes& bytes) {
    for (auto& file : pages)
      if (file.first == name) {
        file.second = bytes;
        return;
      }
    pages.emplace_back(name, bytes);
  };
  pages.emplace_back("Images\\ProgressEmpty.png", PagesTest::EncodePng(SamplePages::Button(520, 24, 70, 70, 90)));
  pages.emplace_back("Images\\ProgressFull.png", PagesTest::EncodePng(SamplePages::Button(520, 24, 80, 200, 90)));
  const std::string button = " image=\"Images\\Button.png\" image_over=\"Images\\ButtonOver.png\""
                             " image_down=\"Images\\ButtonDown.png\" size=\"{ButtonTextSize}\" text_depress=\"1,1\"";
  const std::string page = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                           "<page backdrop=\"Images\\Backdrop.jpg\" font=\"Fonts\\DejaVuSans.ttf\" title=\"{WindowTitle}\""
                           " color=\"FFFFFF\" color_over=\"FFE080\" color_down=\"C0C0C0\">\n";
  put("Installing.xml",
                     FromText(page +
                              "  <static_text label=\"Installing the Tessaril Sample Game\" size=\"{TitleSize}\""
                              " position=\"{TitlePosition}\" align=\"center\"/>\n"
                              "  <progress_bar image=\"Images\\ProgressEmpty.png\""
                              " image_progress=\"Images\\ProgressFull.png\" position=\"60,220\"/>\n"
                              "  <percent_text label=\"0%\" size=\"16\" position=\"520,190\"/>\n"
                              "  <progress_text label=\" \" size=\"16\" position=\"60,260\"/>\n"
                              "</page>\n"));
  // The login page (shown by --xml=LoginPage.xml): two text fields that the
  // login button checks before it shows the completion page.
  put("LoginPage.xml",
      FromText(page +
               "  <static_text label=\"Log in to play\" size=\"{TitleSize}\" position=\"{TitlePosition}\""
               " align=\"center\"/>\n"
               "  <text_entry native_control_size=\"60,120,300,28\" size=\"16\" bound_symbol=\"VeltAccountName\"/>\n"
               "  <text_entry native_control_size=\"60,170,300,28\" size=\"16\" bound_symbol=\"VeltAccountPassword\""
               " password_field=\"true\"/>\n"
               "  <login_button label=\"|Log in\" hotkey=\"*\" next_page=\"InstallCompletePage.xml\" position=\"{NextPosition}\"" +
               button + "/>\n</page>\n"));
  put("InstallCompletePage.xml",
                     FromText(page +
                              "  <static_text label=\"The sample game is installed\" size=\"{TitleSize}\""
                              " position=\"{TitlePosition}\" align=\"center\"/>\n"
                              "  <launch_app_and_quit label=\"Play\" data=\"Tessaril\\Sample Game\\Game\""
                              " options=\"-from-installer &quot;two words&quot;\" position=\"250,300\"" + button + "/>\n"
                              "  <exit_button label=\"{Exit}\" hotkey=\"*\" escape=\"1\" position=\"{ExitPosition}\"" +
                              button + "/>\n</page>\n"));

  SampleInstaller::Options options;
  options.tomeFiles = pages;
  options.productData = "AppendToInstallLocation Tessaril Sample Game\n"
                        "MacOS_InstallerData\n";
  if (!progressSheet) options.productData += "ProgressBarInMainWindow 1\n";
  if (!baseLocation.empty()) options.productData += "MacOS_BaseInstallLocation " + baseLocation + "\n";
  // The application's own texts (SampleTexts.h), then the rest of the
  // sample's: every text the application asks for.
  std::string own = SampleTexts::kMacOS;
  if (!gameDisc.empty()) {
    options.gameDisc = gameDisc;
    own += "Installer Insert Disc\nPleaseInsertCD%s Please insert %s.\n";
  }
  options.localization = SampleTexts::MacOS(own);
  // The sample's own licence is the long one.
  if (!licence.empty()) options.eula = licence;
  // A value of the user's preferences, so that their file is written at quit.
  options.extraScopes = "  <registry_key where='user' key_name='Tessaril\\Sample Game' value_name='Installed' dword='1'/>\n";
  const SampleInstaller::Sample sample = SampleInstaller::Write(argv[1], options);
  if (!sample.error.empty()) {
    std::fprintf(stderr, "MakeMacInstallerTome: %s\n", sample.error.c_str());
    return 1;
  }
  return 0;
}
