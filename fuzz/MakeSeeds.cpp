// Writes small valid inputs for every fuzz target, made by our own encoders
// and writers, so that the short runs start past the checksums and magic
// numbers: MakeSeeds <corpus root> makes <root>/<Target>/seed-N.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Storage/PartialFile.h"
#include "../tests/Support/ArchiveBuilder.h"
#include "../tests/Support/ArchiveFixture.h"
#include "../tests/Support/MachOBuilder.h"
#include "../tests/Support/OldLogBuilder.h"
#include "../tests/Support/SectorFixture.h"
#include "../tests/Support/PatchBuilder.h"
#include "../tests/Support/PictureEncoders.h"
#include "../tests/Support/SampleLicence.h"
#include "../tools/sound/MngEncoder.h"
#include "SignatureFuzzArchive.h"
#include "ZCompInternal.h"
#include "ZFileHetBet.h"

namespace {

using Bytes = std::vector<uint8_t>;
std::string root;

void Write(const char* target, int n, const Bytes& prefix, const uint8_t* data, size_t size) {
  const std::string dir = root + "/" + target;
  mkdir(root.c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  FILE* f = std::fopen((dir + "/seed-" + std::to_string(n)).c_str(), "wb");
  if (!f) return;
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

Bytes Le16(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

Bytes Text(size_t size, bool sparse) {
  static const char kWords[] = "the archive sector of the installer is compressed and a file is read ";
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = (sparse && i % 70 >= 20) ? 0 : uint8_t(kWords[(i * 7) % (sizeof kWords - 1)]);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  root = argv[1];
  using namespace System_ZComp;
  const uint32_t size = 1024;
  struct Codec { const char* target; ZCompEncodeStage encode; bool sparse; uint8_t type; };
  const Codec codecs[] = {{"ZlibFuzz", EncodeZlib, false, kZCompZlib},
                          {"Bzip2Fuzz", EncodeBzip2, false, kZCompBzip2},
                          {"LzmaFuzz", EncodeLzma, false, kZCompLzma},
                          {"SparseFuzz", EncodeSparse, true, kZCompSparse}};
  for (const Codec& c : codecs) {
    const Bytes data = Text(size, c.sparse);
    Bytes out(size + 64);
    uint32_t length = size;
    uint32_t extra = 0;
    c.encode(out.data(), &length, data.data(), size, &extra, 0);
    if (length < size) Write(c.target, 0, Le16(size - 1), out.data(), length);
  }
  // The dispatcher: each type's stored form, by Compress with that type alone.
  const uint8_t types[] = {kZCompZlib, kZCompBzip2, kZCompLzma, kZCompSparse, kZCompSparseZlib, kZCompSparseBzip2};
  int n = 0;
  for (uint8_t type : types) {
    const Bytes data = Text(size, (type & kZCompSparse) != 0);
    Bytes out(size);
    uint32_t length = size;
    uint8_t checksum = 0;
    const ZCompListEntry entry = MakeZCompListEntry(type, 0);
    if (Compress(out.data(), &length, &checksum, data.data(), size, 1, &entry) && length < size) {
      Bytes prefix = Le16(size - 1);
      prefix.push_back(uint8_t(n & 1));
      Write("DecompressFuzz", n++, prefix, out.data(), length);
    }
  }
  // Archive headers of every version, with a limit that holds their tables.
  for (uint16_t version = 0; version <= 3; ++version) {
    ZFileArchiveHeader h{};
    h.version = version;
    h.sectorShift = 3;
    h.hashTableCount = 16;
    h.blockTableCount = 4;
    h.SetHashTablePosition(0x100);
    h.SetBlockTablePosition(0x200);
    h.archiveSize32 = 0x240;
    h.archiveSize64 = 0x240;
    h.hashTableSize = 256;
    h.blockTableSize = 64;
    uint8_t out[208];
    const size_t length = ZFileWriteArchiveHeader(h, out, sizeof out);
    Write("TablesFuzz", version, {0, 0x00, 0x10, 0, 0}, out, length);
  }
  // A HET and a BET for a few files, split after the HET.
  ZFileBlockRecord records[3] = {};
  for (int i = 0; i < 3; ++i) {
    records[i].position = 0x200 + 0x100 * i;
    records[i].storedSize = 0x80 + i;
    records[i].fileSize = 0x100;
    records[i].flags = 0x80000200u;
  }
  std::unique_ptr<ZFileBetTable> bet = ZFileBetTable::Build(records, 3, 0);
  ZFileHetTable het(3, 64);
  if (bet) {
    bet->SetHashBits(het.NameHashBits());
    const char* names[3] = {"a.txt", "b\\c.dat", "(listfile)"};
    bool ok = true;
    for (uint32_t i = 0; i < 3; ++i) ok = ok && het.Insert(names[i], i, *bet);
    Bytes h(het.GetSavedSize()), b(bet->GetSavedSize());
    if (ok && het.SaveHashEntryTableToBuffer(h.data(), h.size()) && bet->SaveBlockTableToBuffer(b.data(), b.size())) {
      Bytes all = {0};
      const Bytes split = Le16(uint32_t(h.size()));
      all.insert(all.end(), split.begin(), split.end());
      all.insert(all.end(), h.begin(), h.end());
      Write("HetBetFuzz", 0, all, b.data(), b.size());
    }
  }
  // Whole archives for ArchiveFuzz and ArchiveWriteFuzz: the first bytes
  // pick the flags (see there), the rest is the image. Ordinary archives come
  // from the library's writer; an enciphered file, which it does not write,
  // from the tests' fixture.
  {
    using ArchiveBuilder::PlainFile;
    std::vector<ArchiveBuilder::Recipe> recipes(4);
    for (ArchiveBuilder::Recipe& recipe : recipes) {
      recipe.files = {PlainFile("readme.txt", "an archive made for the fuzzer\r\n"),
                      PlainFile("data\\table.bin", std::string(700, 'T')), PlainFile("empty.txt", ""),
                      ArchiveBuilder::DeleteMarker("gone.txt")};
    }
    recipes[1].compressTables = true;
    recipes[2].version = 3;
    recipes[3].userDataSize = 40;
    // Files in 512-byte sectors (several per small file): zlib (noise sectors
    // stored raw bring a checksum block), bzip2, a single unit.
    ArchiveBuilder::Recipe sectored;
    sectored.sectorSize = 512;
    const Bytes plain = SectorFixture::MixedData(3000);
    sectored.files = {ArchiveBuilder::CompressedFile("zlib.bin", plain, kZCompZlib),
                      ArchiveBuilder::CompressedFile("bzip2.bin", plain, kZCompBzip2),
                      ArchiveBuilder::CompressedFile("unit.bin", plain, kZCompZlib, true)};
    recipes.push_back(sectored);
    int n = 0;
    for (size_t i = 0; i < recipes.size(); ++i) {
      const Bytes image = ArchiveBuilder::Build(recipes[i]);
      if (image.empty()) {
        std::fprintf(stderr, "MakeSeeds: the writer could not make archive %d\n", int(i));
        return 1;
      }
      Write("ArchiveFuzz", n, {uint8_t(i == 2 ? 3 : 1)}, image.data(), image.size());
      // ArchiveWriteFuzz: byte 0 the open flags, byte 1 the changes (all of
      // them, new files plain or compressed).
      Write("ArchiveWriteFuzz", n++, {uint8_t(i == 2 ? 1 : 0), uint8_t(i % 2 ? 0x1F : 0x0F)}, image.data(),
            image.size());
    }
    // A stored file and a single unit whose bytes no longer have the digests
    // of "(attributes)": their reads end in the mismatch.
    {
      ArchiveBuilder::Recipe damaged = recipes[0];
      damaged.files.push_back(ArchiveBuilder::CompressedFile("unit.raw", PatchBuilder::Random(900, 5), kZCompZlib, true));
      Bytes image = ArchiveBuilder::Build(damaged);
      for (const char* name : {"data\\table.bin", "unit.raw"}) {
        ZFileBlockRecord record;
        if (!image.empty() && ArchiveBuilder::Locate(image, name, &record) && record.storedSize > 0)
          image[static_cast<size_t>(record.position + record.storedSize / 2)] ^= 0x20;
      }
      if (!image.empty()) Write("ArchiveFuzz", n++, {1}, image.data(), image.size());
    }

    ArchiveFixture::Recipe cipher;
    cipher.listFile = true;
    cipher.sectorShift = 0;
    SectorFixture::Options options;
    options.sectorSize = 512;
    options.encrypt = true;
    options.name = "secret.bin";
    const SectorFixture::Stored stored = SectorFixture::Encode(plain, options);
    ArchiveFixture::File file;
    file.name = options.name;
    file.stored = stored.bytes;
    file.fileSize = stored.fileSize;
    file.flags = stored.flags;
    cipher.files.push_back(file);
    const Bytes image = ArchiveFixture::Build(cipher).bytes;
    Write("ArchiveFuzz", n, {1}, image.data(), image.size());
    Write("ArchiveWriteFuzz", n++, {0, 0x0F}, image.data(), image.size());
  }

  // Patches: both containers around raw, compressed and packed BSDiff data,
  // and BSDiff data alone (byte 0 odd, then the source and target lengths).
  {
    const Bytes source = PatchBuilder::Random(700, 3);
    Bytes target = source;
    for (size_t i = 0; i < target.size(); i += 50) target[i] ^= 0x11;
    target.insert(target.end(), 90, 'e');
    const PatchBuilder::Blocks blocks = PatchBuilder::Diff(source, target, 64);
    const Bytes raw = PatchBuilder::Raw(blocks), packed = PatchBuilder::PackBSD0(raw, 24);
    const uint32_t s = uint32_t(source.size()), t = uint32_t(target.size());
    using namespace Tessaril::Patch;
    const Bytes patches[] = {PatchBuilder::Chunked(kTagBSDiff, raw, s, t, source, target),
                             PatchBuilder::Chunked(kTagBSDiff, PatchBuilder::Compressed(blocks), s, t, source, target),
                             PatchBuilder::Chunked(kTagBSDiffPacked, PatchBuilder::PackBSD0(raw, 0), s, t, source,
                                                   target),
                             PatchBuilder::Legacy(4, packed, source, t),
                             PatchBuilder::Legacy(1, target, source, t)};
    int k = 0;
    for (const Bytes& p : patches) Write("PatchFuzz", k++, {0}, p.data(), p.size());
    Bytes lengths = {1};
    PatchBuilder::Put32(&lengths, s | (t << 16));
    Write("PatchFuzz", k++, lengths, raw.data(), raw.size());
  }
  // Delta files as the library's writer stores them (header, then the patch
  // data whole or in sectors), above the older version DeltaFuzz provides.
  {
    const Bytes source = PatchBuilder::Random(2000, 5);
    Bytes target = source;
    for (size_t i = 0; i < target.size(); i += 37) target[i] ^= 0x5A;
    target.resize(2600, 'd');
    const uint32_t s = uint32_t(source.size()), t = uint32_t(target.size());
    const Bytes patch = PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff,
                                              PatchBuilder::Raw(PatchBuilder::Diff(source, target)), s, t, source,
                                              target);
    const uint32_t forms[] = {ZFILE_FLAG_PATCH, ZFILE_FLAG_PATCH | ZFILE_FLAG_COMPRESS};
    int k = 0;
    for (uint32_t form = 0; form < 2; ++form) {
      ArchiveBuilder::Recipe recipe;
      ArchiveBuilder::File file;
      file.name = "delta.bin";
      file.bytes = patch;
      file.flags = forms[form];
      recipe.files.push_back(file);
      const Bytes image = ArchiveBuilder::Build(recipe);
      ZFileBlockRecord record{};
      if (image.empty() || !ArchiveBuilder::Locate(image, "delta.bin", &record)) continue;
      const Bytes prefix = {uint8_t(form), uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16)};
      Write("DeltaFuzz", k++, prefix, image.data() + record.position, static_cast<size_t>(record.storedSize));
      const Bytes raw = {uint8_t(form | 4), uint8_t(t), uint8_t(t >> 8), uint8_t(t >> 16)};
      Write("DeltaFuzz", k++, raw, image.data() + record.position, static_cast<size_t>(record.storedSize));
    }
  }
  // The strong block: the real one with the test key, and number pairs.
  {
    const Bytes block = fuzz::SignatureBlock();
    Write("StrongSignatureFuzz", 0, {0}, block.data(), block.size());
    const Bytes numbers = {2, 40, 20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                           21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40,
                           0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xFF, 3, 0};
    Write("StrongSignatureFuzz", 1, {}, numbers.data(), numbers.size());
  }
  // Installer documents for the engine's XML frame (byte 0 picks the reader).
  const char* documents[] = {
      "<localization>\nError%dOpening%s Could not open %2$s (%1$d)\nA%s {x} %s\n# note\n"
      "ContactTechSupport Call us.\nB%d %d%%\n</localization>",
      "<doc><if true_condition='Win32' and_false_condition1='{Lang}'><item n='1'/><else><item/></else></if>"
      "<dataset name='d'><then/></dataset></doc>",
      "<!DOCTYPE l [<!ENTITY a 'aaaa'>]><localization>K &a;&amp;&#233;\r\nL\tv</localization>",
  };
  for (int i = 0; i < 3; ++i) {
    const char* text = documents[i];
    Write("EngineXmlFuzz", i, {uint8_t(i == 1 ? 1 : 0)}, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
  // Install scripts for the install-script parser (reader 3).
  const char* scripts[] = {
      "<install><if true_condition='Win32'><then><preallocate/></then><else><archive/></else></if>"
      "<dataset name='d'><uninstall_entire_folder/></dataset>text<repack x='1'/></install>",
      "<multipass_install><pass/><if><preallocate size='{A}'/></if></multipass_install>",
  };
  for (int i = 0; i < 2; ++i) {
    const char* text = scripts[i];
    Write("EngineXmlFuzz", 3 + i, {3}, reinterpret_cast<const uint8_t*>(text), std::strlen(text));
  }
  // Component descriptions and record texts (byte 0 picks the reader), and
  // Mach-O files that carry a description.
  const std::string component =
      "<?xml version=\"1.0\"?>\n<component>\n  <product>FP2</product>\n  <name>Game</name>\n"
      "  <version>2&#46;1.0.1</version>\n</component>\n";
  const char* recordTexts =
      "<records><record program=\"F2\" component=\"Game\">Main &amp; more</record>"
      "<record program=\"RoR\" component=\"x\">\nOther</record></records>";
  Write("VersionXmlFuzz", 0, {0}, reinterpret_cast<const uint8_t*>(component.data()), component.size());
  Write("VersionXmlFuzz", 1, {1}, reinterpret_cast<const uint8_t*>(recordTexts), std::strlen(recordTexts));
  {
    using namespace MachOBuilder;
    const Bytes thin[] = {WithComponentText(component), WithComponentText(component, true, true)};
    const Bytes fat = Universal({{kCpuPowerPC, WithComponentText(component, false, true)},
                                 {kCpuX86, WithComponentText(component)}});
    int n = 0;
    for (const Bytes& b : thin) Write("VersionMachOFuzz", n++, {}, b.data(), b.size());
    Write("VersionMachOFuzz", n++, {}, fat.data(), fat.size());
  }
  {
    // A partial file of three blocks with blocks 0 and 2 resident, in both
    // layouts: the whole one-file image, and the ".meta" file.
    using namespace Tessaril::Storage;
    const PartialTrailer stored{7, 2 * int64_t(kDefaultBlockSize) + 100, kDefaultBlockSize};
    Bytes one(size_t(stored.size), 0x5A);
    one.push_back(0x05);
    uint8_t trailer[kTrailerSize];
    EncodeTrailer(stored, trailer);
    one.insert(one.end(), trailer, trailer + kTrailerSize);
    Write("PartialFileFuzz", 0, {0, 0, 0}, one.data(), one.size());
    Write("PartialFileFuzz", 1, {2, 0, 0}, one.data(), one.size());
    uint8_t header[kMetaHeaderSize];
    EncodeMetaHeader(stored, header);
    Bytes meta(header, header + kMetaHeaderSize);
    meta.push_back(0x05);
    Write("PartialFileFuzz", 2, {1, 0, 0}, meta.data(), meta.size());
    Write("PartialFileFuzz", 3, {1, 1, 0}, meta.data(), meta.size());
  }
  // Streaming manifests: every item kind with its keys.
  const char* manifest =
      "usage=evening\r\n\tstarttime=18:00\r\n\tendtime=2:30\r\n\tusage=40\r\n"
      "server=east\r\n\tlocation=http://east.example/base/\r\n\tmaxretry=4\r\n\tcandeactivate=1\r\n"
      "\ttimeslotid=evening\r\n"
      "transport=md5\r\n\tmd5size=1024\r\n\tsplitsize=4096\r\n"
      "file=data\r\n\tname=Data.kvx\r\n\tsize=10000\r\n\tfileversion=3\r\n\tflags=2\r\n"
      "\tpath=game/data/\r\n\ttransportitem=md5\r\n\tvalidserver=east\r\n\tpriority=5\r\n\ttag=core\r\n"
      "serverpath=sp\r\n\tpath=/mirror/\r\n";
  Write("ManifestFuzz", 0, {}, reinterpret_cast<const uint8_t*>(manifest), std::strlen(manifest));
  {
    // An older installer's uninstall log with a record of every type.
    TestSupport::OldLogBuilder log;
    log.File("C:\\Games\\Garnox II\\Garnox II.exe").Folder("C:\\Games\\Garnox II").KeptFile("C:\\tos.txt");
    log.Skipped16().Registry("SOFTWARE\\Tessaril Entertainment\\Garnox II", "GamePath").Skipped256().Type(7);
    const std::string& bytes = log.Bytes();
    Write("EngineOldLogFuzz", 0, {}, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  {
    // Page pictures: a small JPEG (first byte odd) and an RGBA PNG (even).
    PagesTest::Rgba picture(12, 7);
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t x = 0; x < 12; ++x) picture.Set(x, y, uint8_t(x * 20), uint8_t(y * 30), 90, uint8_t(x * 21));
    const Bytes jpeg = PagesTest::EncodeJpeg(picture, 75);
    const Bytes png = PagesTest::EncodePng(picture);
    Write("PagePictureFuzz", 0, {1}, jpeg.data(), jpeg.size());
    Write("PagePictureFuzz", 1, {0}, png.data(), png.size());
    // An animation of three frames, 40 ms apart, repeating (clock steps of 33 ms).
    std::vector<Bytes> frames;
    for (uint8_t shade : {40, 120, 200}) {
      picture.Fill(shade, 90, uint8_t(255 - shade), 255);
      frames.push_back(PagesTest::EncodePng(picture));
    }
    const Bytes mng = MngEncoder::EncodeMng(frames, 12, 7, 40, true);
    Write("PagePictureFuzz", 2, {8}, mng.data(), mng.size());
  }
  {
    // The HTML view: the sample licences, a progress page with its picture
    // and style sheet by name, nested tables past the layout's budget.
    std::string tables;
    for (int i = 0; i < 14; ++i) tables += "<table><tr><td>x</td><td>";
    const std::string pages[] = {
        SampleLicence::Long(),
        SampleLicence::Short(),
        SampleLicence::Links(),
        "<html><head><link rel=\"stylesheet\" href=\"notes.css\"></head><body style='margin:0'>"
        "<div style='background:#c02020;height:40px'></div><img src=\"notes.png\" width=\"20\" height=\"10\">"
        "<p>While the game installs: what is new in this version.</p><ul><li>one<li>two</ul></body></html>",
        tables + "terms",
        "<svg><g><rect/><foreignObject><div><p><b>a<i>b</b>c</i></div></foreignObject></svg>"
        "<dl><dt>term<dd>definition</dl><pre>  kept\n  lines</pre>&copy; &#233; <!-- comment -->",
    };
    int n = 0;
    for (const std::string& page : pages) {
      const uint8_t flags = uint8_t((n * 37 + 20) << 1 | (n & 1));
      const uint8_t height = uint8_t(60 + n * 17);
      Write("HtmlViewFuzz", n++, {flags, height}, reinterpret_cast<const uint8_t*>(page.data()), page.size());
    }
  }
  return 0;
}
