// Writes the installer data of the sample product (tests/Support/
// SampleInstaller.h has what it holds) into a folder:
//
//   MakeSampleInstaller FOLDER [--scale N] [--compact] [--progress-dialog] [--autostart]
//                       [--game-disc LABEL]
//
// --scale multiplies the sizes of the bulk files (default 1: about 30 MB of
// game files); --compact writes a few small files instead. The tome also
// holds the page set of SamplePages.h, the texts of the program's dialogs
// and its settings: the progress shows on the installing page, or with
// --progress-dialog in the progress dialog; --autostart begins the install
// as the program starts; --game-disc makes the install ask for the volume of
// that label and read Game.kvx from it (the caller puts Game.kvx there).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SampleInstaller.h"
#include "SampleMediaPages.h"
#include "SamplePages.h"

int main(int argc, char** argv) {
  SampleInstaller::Options options;
  bool progressDialog = false;
  bool autostart = false;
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
    } else {
      usage = true;
    }
  }
  if (usage) {
    std::fprintf(stderr, "usage: %s FOLDER [--scale N] [--compact] [--progress-dialog] [--autostart]\n"
                         "       [--game-disc LABEL]\n", argv[0]);
    return 2;
  }
  options.localization = SamplePages::kDialogTexts;
  if (!options.gameDisc.empty()) options.localization += "PleaseInsertCD%s Please insert %s to go on.\n";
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
  const SampleInstaller::Sample sample = SampleInstaller::Write(argv[1], options);
  if (!sample.error.empty()) {
    std::fprintf(stderr, "MakeSampleInstaller: %s\n", sample.error.c_str());
    return 1;
  }
  std::printf("sample installer data in %s: %zu files, %llu bytes to install\n", argv[1], sample.files.size(),
              static_cast<unsigned long long>(sample.bytes));
  return 0;
}
