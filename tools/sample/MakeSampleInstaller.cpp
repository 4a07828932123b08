// Writes the installer data of the sample product (tests/Support/
// SampleInstaller.h has what it holds) into a folder:
//
//   MakeSampleInstaller FOLDER [--scale N] [--compact] [--progress-dialog] [--autostart]
//                       [--game-disc LABEL] [--directx] [--save-name-field]
//
// --scale multiplies the sizes of the bulk files (default 1: about 30 MB of
// game files); --compact writes a few small files instead. The tome also
// holds the page set of SamplePages.h, the texts of the program's dialogs
// and its settings: the progress shows on the installing page, or with
// --progress-dialog in the progress dialog; --autostart begins the install
// as the program starts; --game-disc makes the install ask for the volume of
// that label and read Game.kvx from it (the caller puts Game.kvx there);
// --directx makes the install ask for DirectX 9.0c from the DirectX folder
// of the installer data (the caller puts the setup there);
// --save-name-field puts a text field for the symbol SaveName on the options
// page, and the install makes the folder "Saves\{SaveName}". Built for
// Windows, the sample also installs the stand-in of its game (SampleGame.h)
// and records it for the completion page's Play button.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SampleGame.h"
#include "SampleInstaller.h"
#include "SampleMediaPages.h"
#include "SamplePages.h"
#include "Tessaril/Sys/Platform.h"

int main(int argc, char** argv) {
  SampleInstaller::Options options;
  bool progressDialog = false;
  bool autostart = false;
  bool directX = false;
  bool saveNameField = false;
  bool usage = argc < 2;
  for (int i = 2; i < argc && !usage; ++i) {
    if (std::strcmp(argv[i], "--scale") == 0 && i + 1 < argc) {
      options.scale = size_t(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--compact") == 0) {
      options.compact = true;
    } else if (std::strcmp(argv[i], "--progress-dialog") == 0) {
      progressDialog = true;
    } else if (std::strcmp(argv[i], "--autostart") == 0) {
      autostart = true;
    } else if (std::strcmp(argv[i], "--game-disc") == 0 && i + 1 < argc) {
      options.gameDisc = argv[++i];
    } else if (std::strcmp(argv[i], "--directx") == 0) {
      directX = true;
    } else if (std::strcmp(argv[i], "--save-name-field") == 0) {
      saveNameField = true;
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s FOLDER [--scale N] [--compact] [--progress-dialog] [--autostart]\n"
                         "       [--game-disc LABEL] [--directx] [--save-name-field]\n", argv[0]);
    return 2;
  }
  // Every text the program asks for, the disc's and DirectX's included.
  options.localization = SamplePages::kDialogTexts;
  if (directX) options.extraScopes += "    <install_directx minimum_version=\"9,c\" version_string=\"9.0c\"/>\n";
#if TESSARIL_OS_WIN32
  // Elsewhere a batch file is no program, and its record would only be
  // written into the preferences of the user who runs the headless install.
  options.gameFiles.push_back({SampleGame::kFile, SampleGame::Script()});
  options.extraScopes += SampleGame::RegistryRecord();
#endif
  // The tome is also the program's user-interface data.
  options.productData = "Win32_InstallerData\nAppendToInstallLocation Tessaril Sample Game\n"
                             "CanCreateDesktopShortcut 1\n";
  if (!progressDialog) options.productData += "ProgressBarInMainWindow 1\n";
  if (autostart) options.productData += "AutostartInstall 1\n";
  // The pages, their pictures and font go into the installer data's tome.
  std::string error;
  if (!SamplePages::Make(options.tomeFiles, error) || !SampleMediaPages::Add(options.tomeFiles, error)) {
    std::fprintf(stderr, "MakeSampleInstaller: %s\n", error.c_str());
    return 1;
  }
  if (saveNameField) {
    for (auto& file : options.tomeFiles) {
      if (file.first != "MainPage.xml") continue;
      const std::string page(file.second.begin(), file.second.end());
      const size_t end = page.rfind("</page>");
      if (end == std::string::npos) break;
      const std::string field =
          "  <text_entry native_control_size=\"340,250,240,28\" size=\"16\" bound_symbol=\"SaveName\"/>\n";
      file.second = SampleInstaller::FromText(page.substr(0, end) + field + page.substr(end));
    }
    options.extraScopes += "    <create_folder path=\"Saves\\{SaveName}\"/>\n";
  }
  const SampleInstaller::Sample sample = SampleInstaller::Write(argv[1], options);
  if (!sample.error.empty()) {
    std::fprintf(stderr, "MakeSampleInstaller: %s\n", sample.error.c_str());
    return 1;
  }
  std::printf("sample installer data in %s: %zu files, %llu bytes to install\n", argv[1], sample.files.size(),
              static_cast<unsigned long long>(sample.bytes));
  return 0;
}
