// Writes the installer data of a small sample product, made with the
// project's own archive writer, into a folder:
//
//   Installer Tome.kvx  the documents the engine loads: ProductDefs.xml,
//                       Localization.xml, ProductVariant.xml, ProductData.xml,
//                       InstallerFileList.xml (the install script), EULA.html
//   Game.kvx            the game's files, stored with every compression type
//                       the writer makes (none, zlib, bzip2, LZMA, sparse,
//                       sparse + zlib, sparse + bzip2, single unit), a patch
//                       and an Ogg Vorbis sound
//   Expected.lst        every file the install must leave, one a line:
//                       size, MD5 (hex) and the path relative to the install
//                       folder ('\' separated), tab-separated
//
//   MakeSampleInstaller FOLDER [--scale N]
//
// --scale multiplies the sizes of the bulk files (default 1: about 30 MB of
// game files). The product's SizeLimitForJob is 4 MiB, so that the largest
// files go through the chunked pass-through job and the rest through the
// block pipeline.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "OggBuilder.h"
#include "OggConverter/OggConverter.h"
#include "PatchBuilder.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Patch.h"
#include "TestBytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSizeLimitForJob = 4 * 1024 * 1024;

struct Expected {
  std::string path;  // relative to the install folder, '\' separated
  Bytes bytes;
};

Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

std::string Hex(const uint8_t digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

/// Text with long runs of zero bytes, which the sparse coder shortens.
Bytes Sparse(uint32_t seed, size_t size) {
  Bytes out = TestSupport::TextLike(seed, size);
  for (size_t at = 0; at < out.size(); at += 8192)
    for (size_t i = at; i < at + 4096 && i < out.size(); ++i) out[i] = 0;
  return out;
}

std::string SymbolDocument(const char* element, const std::string& lines) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(element) + ">\n" + lines + "</" + element +
         ">\n";
}

bool WriteText(const std::string& path, const std::string& text) {
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &file)) return false;
  const bool ok = text.empty() || WriteAtCount(file, text.data(), 0, uint32_t(text.size()));
  return Close(file) && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [--scale N]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  size_t scale = 1;
  if (argc >= 4 && std::strcmp(argv[2], "--scale") == 0) scale = size_t(std::strtoul(argv[3], nullptr, 10));
  if (scale == 0) scale = 1;
  if (!Tessaril::File::CreateDirectory(folder.c_str(), true)) {
    std::fprintf(stderr, "MakeSampleInstaller: cannot create %s\n", folder.c_str());
    return 1;
  }

  // The game's files: each (archive name, install name, stored form).
  ArchiveBuilder::Recipe game;
  game.version = 3;
  std::vector<Expected> expected;
  std::string script;
  auto add = [&](ArchiveBuilder::File file, const std::string& installName) {
    script += "    <repack from=\"" + file.name + "\" to=\"" + installName + "\" size=\"" +
              std::to_string(file.bytes.size()) + "\"/>\n";
    expected.push_back({installName, file.bytes});
    game.files.push_back(std::move(file));
  };
  const size_t k = 1024;
  ArchiveBuilder::File stored = ArchiveBuilder::PlainFile("Data\\Readme.txt", "");
  stored.bytes = TestSupport::TextLike(1, 12 * k);
  add(stored, "Readme.txt");
  add(ArchiveBuilder::CompressedFile("Data\\Maps\\Level1.map", TestSupport::TextLike(2, 900 * k * scale), kZCompZlib),
      "Maps\\Level1.map");
  add(ArchiveBuilder::CompressedFile("Data\\Maps\\Level2.map", TestSupport::TextLike(3, 700 * k * scale), kZCompBzip2),
      "Maps\\Level2.map");
  add(ArchiveBuilder::CompressedFile("Data\\Maps\\Level3.map", TestSupport::TextLike(4, 800 * k * scale), kZCompLzma),
      "Maps\\Level3.map");
  add(ArchiveBuilder::CompressedFile("Data\\Textures\\Sky.tex", Sparse(5, 1200 * k * scale), kZCompSparse),
      "Textures\\Sky.tex");
  add(ArchiveBuilder::CompressedFile("Data\\Textures\\Ground.tex", Sparse(6, 1000 * k * scale), kZCompSparseZlib),
      "Textures\\Ground.tex");
  add(ArchiveBuilder::CompressedFile("Data\\Textures\\Water.tex", Sparse(7, 600 * k * scale), kZCompSparseBzip2),
      "Textures\\Water.tex");
  add(ArchiveBuilder::CompressedFile("Data\\Game.cfg", TestSupport::TextLike(8, 3 * k), kZCompZlib, true),
      "Game.cfg");
  add(ArchiveBuilder::CompressedFile("Data\\Noise.bin", TestSupport::Noise(9, 300 * k), kZCompZlib),
      "Noise.bin");
  // Above SizeLimitForJob, stored and plain: the chunked pass-through job.
  add(ArchiveBuilder::CompressedFile("Data\\Movies\\Intro.big", TestSupport::TextLike(10, 9 * 1024 * k * scale)),
      "Movies\\Intro.big");
  ArchiveBuilder::File big = ArchiveBuilder::PlainFile("Data\\Movies\\Credits.big", "");
  big.bytes = TestSupport::Noise(11, 5 * 1024 * k);
  add(big, "Movies\\Credits.big");
  // Small above the limit only once decompressed.
  add(ArchiveBuilder::CompressedFile("Data\\Blank.dat", Bytes(6 * 1024 * k, 0), kZCompZlib), "Blank.dat");
  for (uint32_t i = 0; i < 24; ++i)
    add(ArchiveBuilder::CompressedFile("Data\\Scripts\\Script" + std::to_string(i) + ".lua",
                                       TestSupport::TextLike(100 + i, (20 + 7 * i) * k), kZCompZlib),
        "Scripts\\Script" + std::to_string(i) + ".lua");

  // A patch: version 1.0 of a file patched to 1.1 while it installs.
  const Bytes oldExe = TestSupport::TextLike(50, 400 * k);
  Bytes newExe = oldExe;
  for (size_t i = 100; i < newExe.size(); i += 997) newExe[i] ^= 0x5A;
  newExe.insert(newExe.end(), 5000, 'P');
  const Bytes patch =
      PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff, PatchBuilder::Raw(PatchBuilder::Diff(oldExe, newExe)),
                            uint32_t(oldExe.size()), uint32_t(newExe.size()), oldExe, newExe);
  game.files.push_back(ArchiveBuilder::CompressedFile("Data\\Game.exe", oldExe, kZCompZlib));
  game.files.push_back(ArchiveBuilder::CompressedFile("Patches\\Game.exe.ptch", patch, kZCompBzip2));
  script += "    <repack type=\"patch\" from=\"Data\\Game.exe\" input1=\"Patches\\Game.exe.ptch\" to=\"Game.exe\" size=\"" +
            std::to_string(newExe.size()) + "\"/>\n";
  expected.push_back({"Game.exe", newExe});

  // An Ogg Vorbis sound, installed as WAV.
  const Bytes ogg = OggBuilder::EncodeTone(2, 22050, 22050 * 3);
  OggConverter::WavBytes wav;
  if (ogg.empty() || !OggConverter::ConvertOggToWav(ogg.data(), uint32_t(ogg.size()), wav)) {
    std::fprintf(stderr, "MakeSampleInstaller: cannot make the Ogg sound\n");
    return 1;
  }
  game.files.push_back(ArchiveBuilder::PlainFile("Data\\Sound\\Theme.ogg", ""));
  game.files.back().bytes = ogg;
  script += "    <repack type=\"ogg\" from=\"Data\\Sound\\Theme.ogg\" to=\"Sound\\Theme.wav\" size=\"" +
            std::to_string(ogg.size()) + "\"/>\n";
  expected.push_back({"Sound\\Theme.wav", Bytes(wav.Data(), wav.Data() + wav.Count())});

  const std::string fileList = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install>\n"
                               "  <archive path=\"Game.kvx\" origin=\"installer\">\n"
                               "  <repack_into type=\"file\">\n" +
                               script +
                               "  </repack_into>\n"
                               "  </archive>\n"
                               "</install>\n";

  ArchiveBuilder::Recipe tome;
  tome.files.push_back(ArchiveBuilder::CompressedFile(
      "ProductDefs.xml", FromText(SymbolDocument("product_defs", "ProductCode TESSARIL-SAMPLE\nLocCode enUS\n"))));
  tome.files.push_back(ArchiveBuilder::CompressedFile(
      "Localization.xml",
      FromText(SymbolDocument("localization",
                              "InstallFailed The installation failed.\n"
                              "InstallCanceled The installation was cancelled.\n"
                              "ContactTechSupport Please contact technical support.\n"
                              "Installing%s Installing %s\n"
                              "Warning Warning\n"
                              "Error Error\n"))));
  tome.files.push_back(ArchiveBuilder::CompressedFile(
      "ProductVariant.xml", FromText(SymbolDocument("product_data", "DisplayProductName Tessaril Sample Game\n"))));
  tome.files.push_back(ArchiveBuilder::CompressedFile(
      "ProductData.xml",
      FromText(SymbolDocument("product_data", "SizeLimitForJob " + std::to_string(kSizeLimitForJob) +
                                                  "\nLogFileName Install Log\n"))));
  tome.files.push_back(ArchiveBuilder::CompressedFile("InstallerFileList.xml", FromText(fileList)));
  tome.files.push_back(ArchiveBuilder::CompressedFile(
      "EULA.html", FromText("<html><body><p>The sample game may be installed for testing.</p></body></html>\n")));

  if (!ArchiveBuilder::Write(folder + "/Game.kvx", game) ||
      !ArchiveBuilder::Write(folder + "/Installer Tome.kvx", tome)) {
    std::fprintf(stderr, "MakeSampleInstaller: cannot write the archives in %s\n", folder.c_str());
    return 1;
  }
  std::string list;
  uint64_t total = 0;
  for (const Expected& file : expected) {
    uint8_t digest[16];
    Tessaril::Hash::ComputeMD5(digest, file.bytes.data(), file.bytes.size());
    list += std::to_string(file.bytes.size()) + "\t" + Hex(digest) + "\t" + file.path + "\n";
    total += file.bytes.size();
  }
  if (!WriteText(folder + "/Expected.lst", list)) {
    std::fprintf(stderr, "MakeSampleInstaller: cannot write %s/Expected.lst\n", folder.c_str());
    return 1;
  }
  std::printf("sample installer data in %s: %zu files, %llu bytes to install\n", folder.c_str(), expected.size(),
              static_cast<unsigned long long>(total));
  return 0;
}
