// Writes the installer data of a synthetic game for the install benchmarks
// (bench/compare_install.sh): the documents of the sample product with an
// install script that repacks every file of "Game.kvx" into a plain file,
// and Expected.lst, as MakeSampleInstaller writes them.
//
//   MakeSyntheticGame FOLDER --files N --bytes TOTAL [--compressible PERCENT] [--pages 1]
//
// The N files add up to TOTAL bytes; their sizes spread from a quarter to
// 1.75 times the mean. PERCENT of the bytes (default 60) are text-like
// (zlib packs them about 3:1), the rest random; every file is stored with
// zlib in 16 KiB sectors (random sectors stay as they are). Files go 100 to
// a folder ("Dir000/File00000.dat", ...). Each file is made, written and
// dropped in turn, so the generator holds one file in memory at a time.
// With --pages 1 the tome also holds the sample's page set and the
// program's texts, and the install begins as Installer.exe starts (the
// comparison of the program with the headless install).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SampleInstaller.h"
#include "SamplePages.h"

namespace {

constexpr uint32_t kFilesPerFolder = 100;

struct Settings {
  std::string folder;
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t compressible = 60;
  bool pages = false;
};

bool Parse(int argc, char** argv, Settings* settings) {
  if (argc < 2) return false;
  settings->folder = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    char* end = nullptr;
    const uint64_t value = std::strtoull(argv[i + 1], &end, 10);
    if (!end || *end) return false;
    if (std::strcmp(argv[i], "--files") == 0)
      settings->files = value;
    else if (std::strcmp(argv[i], "--bytes") == 0)
      settings->bytes = value;
    else if (std::strcmp(argv[i], "--compressible") == 0)
      settings->compressible = value;
    else if (std::strcmp(argv[i], "--pages") == 0)
      settings->pages = value != 0;
    else
      return false;
  }
  return argc % 2 == 0 && settings->files > 0 && settings->files <= 1000000 && settings->compressible <= 100 &&
         settings->bytes / settings->files < 0x40000000;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  if (!Parse(argc, argv, &settings)) {
    std::fprintf(stderr, "usage: %s FOLDER --files N --bytes TOTAL [--compressible PERCENT] [--pages 1]\n",
                 argv[0]);
    return 2;
  }
  if (!Tessaril::File::CreateDirectory(settings.folder.c_str(), true)) {
    std::fprintf(stderr, "MakeSyntheticGame: cannot create %s\n", settings.folder.c_str());
    return 1;
  }
  ArchiveBuilder::Recipe recipe;
  recipe.version = 3;
  recipe.sectorSize = 0x4000;
  ArchiveBuilder::Writer game(settings.folder + "/Game.kvx", recipe);
  std::string script, list;
  const uint64_t mean = settings.bytes / settings.files;
  uint64_t written = 0, text = 0;
  uint32_t state = 12345;
  bool ok = game.IsOpen();
  for (uint64_t i = 0; ok && i < settings.files; ++i) {
    state = state * 1103515245u + 12345u;
    // The last file takes what is left, so that the total is exact.
    uint64_t size = mean / 4 + (mean * 3 / 2) * ((state >> 8) & 0xFFFF) / 0xFFFF;
    if (i + 1 == settings.files || written + size > settings.bytes) size = settings.bytes - written;
    // Text while the text bytes lag behind their share of what is written.
    const bool textLike = text * 100 < (written + size) * settings.compressible;
    char relative[64];
    std::snprintf(relative, sizeof relative, "Dir%03u\\File%05u.dat", unsigned(i / kFilesPerFolder), unsigned(i));
    const uint32_t seed = uint32_t(i) + 1;
    ArchiveBuilder::File file = ArchiveBuilder::CompressedFile(
        std::string("Data\\") + relative,
        textLike ? TestSupport::TextLike(seed, size_t(size)) : TestSupport::Noise(seed, size_t(size)));
    ok = game.Add(file);
    script += SampleInstaller::RepackLine(file.name, relative, file.bytes.size());
    list += SampleInstaller::ExpectedLine(relative, file.bytes.data(), file.bytes.size());
    written += size;
    if (textLike) text += size;
  }
  SamplePages::Files pages;
  std::string error;
  SampleInstaller::Options more;
  if (settings.pages) {
    ok = ok && SamplePages::Make(pages, error);
    more.localization = SamplePages::kDialogTexts;
    more.productData = "Win32_InstallerData\nProgressBarInMainWindow 1\nAutostartInstall 1\n";
  }
  ok = ok && game.Close() &&
       SampleInstaller::WriteTome(settings.folder, script, SampleInstaller::kSizeLimitForJob, std::string(), pages,
                                  &more) &&
       SampleInstaller::WriteText(settings.folder + "/Expected.lst", list);
  if (!ok) {
    std::fprintf(stderr, "MakeSyntheticGame: cannot write the installer data in %s\n", settings.folder.c_str());
    return 1;
  }
  std::printf("synthetic game in %s: %llu files, %llu bytes to install (%llu text-like)\n", settings.folder.c_str(),
              static_cast<unsigned long long>(settings.files), static_cast<unsigned long long>(written),
              static_cast<unsigned long long>(text));
  return 0;
}
