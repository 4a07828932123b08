// Writes the installer data the window tests start Installer.exe from:
//
//   MakeInstallerTome FOLDER [--damaged-music]
//
// a tome ("Installer Tome.kvx") of the sample product's documents and its
// page set, whose user-interface data is the tome itself (the empty
// "Win32_InstallerData"). --damaged-music keeps the media page's music as an
// Ogg file that does not decode: its first bytes, the rest overwritten.
#include <cstdio>
#include <string>

#include "SampleInstaller.h"
#include "SampleMediaPages.h"
#include "SamplePages.h"

int main(int argc, char** argv) {
  const bool damagedMusic = argc == 3 && std::string(argv[2]) == "--damaged-music";
  if (argc != 2 && !damagedMusic) {
    std::fprintf(stderr, "usage: %s FOLDER [--damaged-music]\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, SampleInstaller::Bytes>> pages;
  std::string error;
  if (!SamplePages::Make(pages, error) || !SampleMediaPages::Add(pages, error)) {
    std::fprintf(stderr, "MakeInstallerTome: %s\n", error.c_str());
    return 1;
  }
  if (damagedMusic)
    for (auto& file : pages)
      if (file.first == "Audio\\Music.ogg")
        for (size_t i = 20; i < file.second.size(); ++i) file.second[i] = uint8_t(0xA5 ^ i);
  using SampleInstaller::FromText;
  using SampleInstaller::SymbolDocument;
  ArchiveBuilder::Recipe tome;
  auto document = [&tome](const char* name, const std::string& text) {
    tome.files.push_back(ArchiveBuilder::CompressedFile(name, FromText(text)));
  };
  document("ProductDefs.xml", SymbolDocument("product_defs", "ProductCode TESSARIL-SAMPLE\nProductTypeCode TESSARIL-SAMPLE\nLocCode enUS\n"));
  document("Localization.xml", SymbolDocument("localization", "Installer Tessaril Installer\nOK OK\n"));
  document("ProductVariant.xml", SymbolDocument("product_data", "DisplayProductName Tessaril Sample Game\n"));
  document("ProductData.xml", SymbolDocument("product_data", "ProductName Tessaril Sample Game\nWin32_InstallerData\n"));
  document("InstallerFileList.xml", SampleInstaller::FileList(""));
  for (const auto& file : pages) tome.files.push_back(ArchiveBuilder::CompressedFile(file.first, file.second));
  // The window tests' own pages (started with --xml=LoginPage.xml): two text
  // fields that the login button checks, then a page whose button starts the
  // installed game that the registry entry "Sample Game\Path" names.
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<page backdrop=\"Images\\Backdrop.jpg\" font=\"Fonts\\DejaVuSans.ttf\" title=\"Tessaril Login Test\""
      " color=\"FFFFFF\" color_over=\"FFE080\" color_down=\"C0C0C0\">\n";
  const std::string button = " image=\"Images\\Button.png\" image_over=\"Images\\ButtonOver.png\""
                             " image_down=\"Images\\ButtonDown.png\" size=\"18\"";
  document("LoginPage.xml",
           head + "  <text_entry native_control_size=\"60,120,300,28\" size=\"16\" bound_symbol=\"VeltAccountName\"/>\n"
                  "  <text_entry native_control_size=\"60,170,300,28\" size=\"16\" bound_symbol=\"VeltAccountPassword\""
                  " password_field=\"true\"/>\n"
                  "  <login_button label=\"Log in\" next_page=\"PlayPage.xml\" position=\"460,410\"" + button + "/>\n"
                  "</page>\n");
  document("PlayPage.xml",
           head + "  <check_box label=\"Ready\" data=\"play/Ready\" image=\"Images\\Check.png\""
                  " image_selected=\"Images\\CheckSelected.png\" size=\"16\" position=\"60,130\"/>\n"
                  "  <launch_app_and_quit label=\"Play\" data=\"No Such Game\\Path,Sample Game\\Path\""
                  " options=\"--from-installer&#10;--level 2\" position=\"460,410\"" + button + "/>\n"
                  "</page>\n");
  if (!ArchiveBuilder::Write(std::string(argv[1]) + "/Installer Tome.kvx", tome)) {
    std::fprintf(stderr, "MakeInstallerTome: cannot write the tome into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
