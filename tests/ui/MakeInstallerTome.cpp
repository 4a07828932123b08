// Writes the installer data the window tests start Installer.exe from:
//
//   MakeInstallerTome FOLDER
//
// a tome ("Installer Tome.kvx") of the sample product's documents and its
// page set, whose user-interface data is the tome itself (the empty
// "Win32_InstallerData").
#include <cstdio>
#include <string>

#include "SampleInstaller.h"
#include "SampleMediaPages.h"
#include "SamplePages.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::vector<std::pair<std::string, SampleInstaller::Bytes>> pages;
  std::string error;
  if (!SamplePages::Make(pages, error) || !SampleMediaPages::Add(pages, error)) {
    std::fprintf(stderr, "MakeInstallerTome: %s\n", error.c_str());
    return 1;
  }
  using SampleInstaller::FromText;
  using SampleInstaller::SymbolDocument;
  ArchiveBuilder::Recipe tome;
  auto document = [&tome](const char* name, const std::string& text) {
    tome.files.push_back(ArchiveBuilder::CompressedFile(name, FromText(text)));
  };
  document("ProductDefs.xml", SymbolDocument("product_defs", "ProductCode TESSARIL-SAMPLE\nLocCode enUS\n"));
  document("Localization.xml", SymbolDocument("localization", "Installer Tessaril Installer\nOK OK\n"));
  document("ProductVariant.xml", SymbolDocument("product_data", "DisplayProductName Tessaril Sample Game\n"));
  document("ProductData.xml", SymbolDocument("product_data", "ProductName Tessaril Sample Game\nWin32_InstallerData\n"));
  document("InstallerFileList.xml", SampleInstaller::FileList(""));
  for (const auto& file : pages) tome.files.push_back(ArchiveBuilder::CompressedFile(file.first, file.second));
  if (!ArchiveBuilder::Write(std::string(argv[1]) + "/Installer Tome.kvx", tome)) {
    std::fprintf(stderr, "MakeInstallerTome: cannot write the tome into %s\n", argv[1]);
    return 1;
  }
  return 0;
}
