// Writes the installer data the licence dialog's window test starts
// Installer.exe from:
//
//   MakeLicenceTome FOLDER long|short|deep|links
//
// a tome ("Installer Tome.kvx") of the sample product's documents and page
// set whose product starts its install at once (AutostartInstall), so that
// the licence step opens the dialog over the first page, with the long or
// the short sample licence, the long one inside 30 levels of unclosed
// tables, or a short one of links as its "EULA.html", and the dialog's texts.
#include <cstdio>
#include <cstring>
#include <string>

#include "SampleInstaller.h"
#include "SampleLicence.h"
#include "SamplePages.h"

int main(int argc, char** argv) {
  const std::string variant = argc == 3 ? argv[2] : "";
  std::string licence;
  if (variant == "long") licence = SampleLicence::Long();
  else if (variant == "short") licence = SampleLicence::Short();
  else if (variant == "deep") licence = SampleLicence::Deep();
  else if (variant == "links") licence = SampleLicence::Links();
  else {
    std::fprintf(stderr, "usage: %s FOLDER long|short|deep|links\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, SampleInstaller::Bytes>> pages;
  std::string error;
  if (!SamplePages::Make(pages, error)) {
    std::fprintf(stderr, "MakeLicenceTome: %s\n", error.c_str());
    return 1;
  }
  using SampleInstaller::FromText;
  using SampleInstaller::SymbolDocument;
  ArchiveBuilder::Recipe tome;
  auto document = [&tome](const char* name, const std::string& text) {
    tome.files.push_back(ArchiveBuilder::CompressedFile(name, FromText(text)));
  };
  document("ProductDefs.xml", SymbolDocument("product_defs", "ProductCode TESSARIL-SAMPLE\nLocCode enUS\n"));
  document("Localization.xml",
           SymbolDocument("localization", "Installer Tessaril Installer\nOK OK\n"
                                          "EndUserLicenseAgreement End User License Agreement\n"
                                          "Agree &amp;Agree\nDisagree &amp;Disagree\n"
                                          "ScrollToEnd (To enable the Agree button, scroll to the bottom of the "
                                          "document.)\n"
                                          "ConfirmAgreement Choose Agree to accept the agreement.\n"
                                          "Win32_InstallationDestinationDirectory Installation Directory\n"));
  document("ProductVariant.xml", SymbolDocument("product_data", "DisplayProductName Tessaril Sample Game\n"));
  document("ProductData.xml", SymbolDocument("product_data", "ProductName Tessaril Sample Game\nWin32_InstallerData\n"
                                                             "AutostartInstall\n"));
  document("InstallerFileList.xml", SampleInstaller::FileList(""));
  document("EULA.html", licence);
  for (const auto& file : pages) tome.files.push_back(ArchiveBuilder::CompressedFile(file.first, file.second));
  if (!ArchiveBuilder::Write(std::string(argv[1]) + "/Installer Tome.kvx", tome)) {
    std::fprintf(stderr, "MakeLicenceTome: cannot write the tome into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
