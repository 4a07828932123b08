// The installer data of a small sample product, written with the project's
// own archive writer: the demo installs it, and so do the end-to-end tests.
//
//   Installer Tome.kvx  the documents the engine loads: ProductDefs.xml,
//                       Localization.xml, ProductVariant.xml, ProductData.xml,
//                       InstallerFileList.xml (the install script), EULA.html
//                       (the long licence of SampleLicence.h)
//   Game.kvx            the game's files, stored with every compression type
//                       the writer makes (none, zlib, bzip2, LZMA, sparse,
//                       sparse + zlib, sparse + bzip2, single unit), a patch
//                       and an Ogg Vorbis sound
//   Expected.lst        every file the install must leave, one a line: size,
//                       MD5 (hex) and the path relative to the install folder
//                       ('\' separated), tab-separated
//
// The product's SizeLimitForJob is 4 MiB, so that the largest files go
// through the chunked pass-through job and the rest through the block
// pipeline. Header-only, like the other builders; link the Ogg converter,
// the patch layer, vorbisenc and bzip2.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "ArchiveBuilder.h"
#include "OggBuilder.h"
#include "OggConverter/OggConverter.h"
#include "PatchBuilder.h"
#include "SampleLicence.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Patch.h"
#include "TestBytes.h"

namespace SampleInstaller {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kSizeLimitForJob = 4 * 1024 * 1024;

/// A file the install must leave.
struct Expected {
  std::string path;  // relative to the install folder, '\' separated
  Bytes bytes;
};

/// What to write. The full sample holds about 30 MB of game files (the bulk
/// files times scale); the compact one a few small files with one repack of
/// each kind of graph, for tests that install it many times.
struct Options {
  size_t scale = 1;
  bool compact = false;
  /// More elements for the end of the `repack_into` scope (tests that add
  /// repacks of their own, over files they put into the install folder).
  std::string extraScript;
  /// More elements after that scope, inside the game's archive (other
  /// `repack_into` scopes, e.g. an archive target).
  std::string extraScopes;
  /// More files of the game: stored in Game.kvx in its folder Data,
  /// installed at their paths and listed in Expected.lst.
  std::vector<Expected> gameFiles;
  /// The format version of Game.kvx: 3 (HET and BET), or 1, whose
  /// "(attributes)" give every file its CRC32 and MD5 as it is read.
  uint16_t gameVersion = 3;
  /// More files at the root of the installer data's tome (name, bytes).
  std::vector<std::pair<std::string, Bytes>> tomeFiles;
  /// More lines of the tome's documents: the product data and the
  /// localisation ("Key value" lines), and the licence's HTML in place of
  /// the sample's own ("" keeps it).
  std::string productData;
  std::string localization;
  std::string eula;
  /// The label of the volume that holds Game.kvx: the install script asks
  /// for that disc first and reads the archive from it ("" reads it from
  /// the installer data). The sample still writes Game.kvx into the folder.
  std::string gameDisc;
};

/// The written sample.
struct Sample {
  std::vector<Expected> files;  // what the install must leave
  uint64_t bytes = 0;           // their total size
  std::string error;            // why writing failed; "" on success
};

inline Bytes FromText(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline std::string Hex(const uint8_t digest[16]) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

/// Text with long runs of zero bytes, which the sparse coder shortens.
inline Bytes Sparse(uint32_t seed, size_t size) {
  Bytes out = TestSupport::TextLike(seed, size);
  for (size_t at = 0; at < out.size(); at += 8192)
    for (size_t i = at; i < at + 4096 && i < out.size(); ++i) out[i] = 0;
  return out;
}

inline std::string SymbolDocument(const char* element, const std::string& lines) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(element) + ">\n" + lines + "</" + element +
         ">\n";
}

/// A whole file through the file layer (created or truncated).
inline bool WriteText(const std::string& path, const std::string& text) {
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &file)) return false;
  const bool ok = text.empty() || WriteAtCount(file, text.data(), 0, uint32_t(text.size()));
  return Close(file) && ok;
}

/// The install script of a product whose repacks (the lines of `repacks`)
/// all come from "Game.kvx" of the installer data into plain files in the
/// install folder; `scopes` are elements after that scope, inside the
/// archive (other `repack_into` scopes).
inline std::string FileList(const std::string& repacks, const std::string& scopes = std::string(),
                            const std::string& gameDisc = std::string()) {
  const std::string disc =
      gameDisc.empty() ? std::string()
                       : "  <disc name=\"Disc 2\" with_title=\"" + gameDisc + "\" with_file=\"Game.kvx\">\n";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<install>\n"
         "  <target location=\"user\">\n" +
         disc + "  <archive path=\"Game.kvx\" origin=\"" + (gameDisc.empty() ? "installer" : "disc") +
         "\">\n"
         "  <repack_into type=\"file\">\n" +
         repacks +
         "  </repack_into>\n" +
         scopes +
         "  </archive>\n" +
         (gameDisc.empty() ? "" : "  </disc>\n") +
         "  </target>\n"
         "</install>\n";
}

/// The engine's own texts of every sample tome: its messages, the log's
/// lines and the install's steps (the programs add theirs, tools/sample/
/// SampleTexts.h).
constexpr const char kEngineTexts[] =
    "InstallFailed The installation failed.\n"
    "InstallCanceled The installation was cancelled.\n"
    "ContactTechSupport Please contact technical support.\n"
    "PathTooLong%s The path %s is too long.\n"
    "Installing%s Installing %s\n"
    "Installing%sTo%sOn%s Installing %s to %s on %s\n"
    "InstallSuccessful The installation was successful.\n"
    "InstalledFile%s Installed file %s\n"
    "InstalledFolder%s Installed folder %s\n"
    "Line%dPath%sLeavesFolder%s Line %d of the install script names "
    "%s, which leads outside the folder %s.\n"
    "Line%dPath%sLeavesFolder%sThroughLink%s Line %d of the install "
    "script names %s, which leads outside the folder %s through a "
    "link (%s).\n"
    "Warning Warning\n"
    "Error Error\n"
    "NotEnoughDiskSpaceOn%sFree%sNeeded%s "
    "Not enough disk space on %1$s: %3$s needed, %2$s free.\n"
    "%.1fMB %.1f MB\n"
    "%.1fGB %.1f GB\n"
    "File%sIsReadOnly The file %s is read-only.\n";

/// Writes "Installer Tome.kvx" into folder: the documents the engine loads,
/// with FileList(repacks, scopes) as the install script.
inline bool WriteTome(const std::string& folder, const std::string& repacks, uint32_t sizeLimitForJob,
                      const std::string& scopes = std::string(),
                      const std::vector<std::pair<std::string, Bytes>>& extraFiles = {},
                      const Options* more = nullptr) {
  ArchiveBuilder::Recipe tome;
  auto document = [&tome](const char* name, const std::string& text) {
    tome.files.push_back(ArchiveBuilder::CompressedFile(name, FromText(text)));
  };
  document("ProductDefs.xml", SymbolDocument("product_defs", "ProductCode TESSARIL-SAMPLE\nLocCode enUS\n"));
  document("Localization.xml",
           SymbolDocument("localization", kEngineTexts + (more ? more->localization : std::string())));
  document("ProductVariant.xml", SymbolDocument("product_data", "DisplayProductName Tessaril Sample Game\n"));
  // The product's own name, which its uninstall data go by (Windows files
  // them under "Tessaril Entertainment\<name>").
  document("ProductData.xml", SymbolDocument("product_data", "ProductName Tessaril Sample Game\nSizeLimitForJob " +
                                                                 std::to_string(sizeLimitForJob) +
                                                                 "\nLogFileName Install Log\n" +
                                                                 (more ? more->productData : std::string())));
  document("InstallerFileList.xml", FileList(repacks, scopes, more ? more->gameDisc : std::string()));
  document("EULA.html", more && !more->eula.empty() ? more->eula : SampleLicence::Long());
  for (const auto& file : extraFiles) tome.files.push_back(ArchiveBuilder::CompressedFile(file.first, file.second));
  return ArchiveBuilder::Write(folder + "/Installer Tome.kvx", tome);
}

/// The line of Expected.lst for a file: size, MD5 (hex) and path.
inline std::string ExpectedLine(const std::string& path, const uint8_t* bytes, size_t size) {
  uint8_t digest[16];
  Tessaril::Hash::ComputeMD5(digest, bytes, size);
  return std::to_string(size) + "\t" + Hex(digest) + "\t" + path + "\n";
}

/// The repack line of the install script for one file.
inline std::string RepackLine(const std::string& from, const std::string& to, size_t size) {
  return "    <repack from=\"" + from + "\" to=\"" + to + "\" size=\"" + std::to_string(size) + "\"/>\n";
}

/// Writes the sample into folder (made when missing).
inline Sample Write(const std::string& folder, const Options& options = Options()) {
  Sample sample;
  if (!Tessaril::File::CreateDirectory(folder.c_str(), true)) {
    sample.error = "cannot create " + folder;
    return sample;
  }
  const size_t scale = options.scale ? options.scale : 1;
  const size_t k = 1024;
  ArchiveBuilder::Recipe game;
  game.version = options.gameVersion;
  std::string script;
  auto add = [&](ArchiveBuilder::File file, const std::string& installName) {
    script += RepackLine(file.name, installName, file.bytes.size());
    sample.files.push_back({installName, file.bytes});
    game.files.push_back(std::move(file));
  };

  ArchiveBuilder::File readme = ArchiveBuilder::PlainFile("Data\\Readme.txt", "");
  readme.bytes = TestSupport::TextLike(1, 12 * k);
  add(readme, "Readme.txt");
  add(ArchiveBuilder::CompressedFile("Data\\Maps\\Level1.map", TestSupport::TextLike(2, 900 * k * scale), kZCompZlib),
      "Maps\\Level1.map");
  if (!options.compact) {
    add(ArchiveBuilder::CompressedFile("Data\\Maps\\Level2.map", TestSupport::TextLike(3, 700 * k * scale),
                                       kZCompBzip2),
        "Maps\\Level2.map");
    add(ArchiveBuilder::CompressedFile("Data\\Maps\\Level3.map", TestSupport::TextLike(4, 800 * k * scale),
                                       kZCompLzma),
        "Maps\\Level3.map");
    add(ArchiveBuilder::CompressedFile("Data\\Textures\\Sky.tex", Sparse(5, 1200 * k * scale), kZCompSparse),
        "Textures\\Sky.tex");
    add(ArchiveBuilder::CompressedFile("Data\\Textures\\Ground.tex", Sparse(6, 1000 * k * scale), kZCompSparseZlib),
        "Textures\\Ground.tex");
    add(ArchiveBuilder::CompressedFile("Data\\Textures\\Water.tex", Sparse(7, 600 * k * scale), kZCompSparseBzip2),
        "Textures\\Water.tex");
    add(ArchiveBuilder::CompressedFile("Data\\Game.cfg", TestSupport::TextLike(8, 3 * k), kZCompZlib, true),
        "Game.cfg");
    add(ArchiveBuilder::CompressedFile("Data\\Noise.bin", TestSupport::Noise(9, 300 * k), kZCompZlib), "Noise.bin");
    // Above SizeLimitForJob stored and plain: the chunked pass-through job.
    add(ArchiveBuilder::CompressedFile("Data\\Movies\\Intro.big", TestSupport::TextLike(10, 9 * 1024 * k * scale)),
        "Movies\\Intro.big");
    ArchiveBuilder::File credits = ArchiveBuilder::PlainFile("Data\\Movies\\Credits.big", "");
    credits.bytes = TestSupport::Noise(11, 5 * 1024 * k);
    add(credits, "Movies\\Credits.big");
    // Small when stored, above the limit once decompressed.
    add(ArchiveBuilder::CompressedFile("Data\\Blank.dat", Bytes(6 * 1024 * k, 0), kZCompZlib), "Blank.dat");
    for (uint32_t i = 0; i < 24; ++i)
      add(ArchiveBuilder::CompressedFile("Data\\Scripts\\Script" + std::to_string(i) + ".lua",
                                         TestSupport::TextLike(100 + i, (20 + 7 * i) * k), kZCompZlib),
          "Scripts\\Script" + std::to_string(i) + ".lua");
  } else {
    add(ArchiveBuilder::CompressedFile("Data\\Blank.dat", Bytes(kSizeLimitForJob + 1, 0), kZCompZlib), "Blank.dat");
  }

  for (const Expected& file : options.gameFiles)
    add(ArchiveBuilder::CompressedFile("Data\\" + file.path, file.bytes, kZCompZlib), file.path);

  // A patch: version 1.0 of a file patched to 1.1 while it installs.
  const Bytes oldExe = TestSupport::TextLike(50, (options.compact ? 40 : 400) * k);
  Bytes newExe = oldExe;
  for (size_t i = 100; i < newExe.size(); i += 997) newExe[i] ^= 0x5A;
  newExe.insert(newExe.end(), 5000, 'P');
  const Bytes patch =
      PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff, PatchBuilder::Raw(PatchBuilder::Diff(oldExe, newExe)),
                            uint32_t(oldExe.size()), uint32_t(newExe.size()), oldExe, newExe);
  game.files.push_back(ArchiveBuilder::CompressedFile("Data\\Game.exe", oldExe, kZCompZlib));
  game.files.push_back(ArchiveBuilder::CompressedFile("Patches\\Game.exe.ptch", patch, kZCompBzip2));
  script += "    <repack type=\"patch\" from=\"Data\\Game.exe\" input1=\"Patches\\Game.exe.ptch\" to=\"Game.exe\" "
            "size=\"" +
            std::to_string(newExe.size()) + "\"/>\n";
  sample.files.push_back({"Game.exe", newExe});

  // An Ogg Vorbis sound, installed as WAV.
  const Bytes ogg = OggBuilder::EncodeTone(2, 22050, options.compact ? 2205 : 22050 * 3);
  OggConverter::WavBytes wav;
  if (ogg.empty() || !OggConverter::ConvertOggToWav(ogg.data(), uint32_t(ogg.size()), wav)) {
    sample.error = "cannot make the Ogg sound";
    return sample;
  }
  game.files.push_back(ArchiveBuilder::PlainFile("Data\\Sound\\Theme.ogg", ""));
  game.files.back().bytes = ogg;
  script += "    <repack type=\"ogg\" from=\"Data\\Sound\\Theme.ogg\" to=\"Sound\\Theme.wav\" size=\"" +
            std::to_string(ogg.size()) + "\"/>\n";
  sample.files.push_back({"Sound\\Theme.wav", Bytes(wav.Data(), wav.Data() + wav.Count())});

  if (!ArchiveBuilder::Write(folder + "/Game.kvx", game) ||
      !WriteTome(folder, script + options.extraScript, kSizeLimitForJob, options.extraScopes, options.tomeFiles,
                 &options)) {
    sample.error = "cannot write the archives in " + folder;
    return sample;
  }
  std::string list;
  for (const Expected& file : sample.files) {
    list += ExpectedLine(file.path, file.bytes.data(), file.bytes.size());
    sample.bytes += file.bytes.size();
  }
  if (!WriteText(folder + "/Expected.lst", list)) sample.error = "cannot write " + folder + "/Expected.lst";
  return sample;
}

}  // namespace SampleInstaller
