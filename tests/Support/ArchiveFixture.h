// A compact archive writer for the hostile and foreign shapes the library's
// writer never makes (ordinary archives come from ArchiveBuilder.h): lays out
// a whole archive image in memory (optionally written to disk) from a
// description, with the format's own record writers and the real table
// cipher: versions 0 and 2, lead-in bytes and chosen header positions, user
// data, files given as raw stored bytes at chosen positions with any record
// fields, hand-made list and attribute files, small or forced tables, chunk
// MD5 areas, and images to damage one field at a time.
//
// Layout of an image: [lead-in bytes or user-data header + user data]
// [archive header][file data in order, or at chosen positions]
// [hash table][block table][high-block table]. The archive size ends at the
// last table. Files are given as their stored bytes (whatever encoding a test
// wants) plus the block record fields; "(listfile)" and "(attributes)" are
// added as plain stored files when asked for. With chunk MD5s each file's
// data is followed by its chunk MD5 area (16 x ceil(S / C) bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileHash.h"
#include "Tessaril/ZComp/ZComp.h"

namespace ArchiveFixture {

constexpr uint64_t kAuto = UINT64_MAX;

/// One file of the archive.
struct File {
  std::string name;               // entered in the hash table; empty: a block entry without a name
  std::vector<uint8_t> stored;    // the bytes placed in the archive, as they stand
  uint64_t position = kAuto;      // data position (from the header); kAuto: after the previous data.
                                  // A chosen position must stay clear of the tables, which follow the
                                  // files placed in order (it may lie past the image: nothing is placed
                                  // for a file without stored bytes).
  uint64_t storedSize = kAuto;    // block entry's stored size; kAuto: stored.size()
  uint64_t fileSize = kAuto;      // block entry's file size; kAuto: stored.size()
  uint32_t flags = ZFILE_FLAG_EXISTS;
  uint32_t crc32 = 0;             // attribute values (written when attributes are asked for)
  uint8_t md5[16] = {};
};

inline File PlainFile(const std::string& name, const std::string& text) {
  File file;
  file.name = name;
  file.stored.assign(text.begin(), text.end());
  return file;
}

/// The archive to build.
struct Recipe {
  uint16_t version = 1;             // 0, 1, 2 (written with the 68-byte header) or 3
  uint16_t sectorShift = 3;
  std::vector<uint8_t> leadIn;      // bytes in front of the archive (no user data)
  bool userData = false;            // a user-data header at 0
  std::vector<uint8_t> userBytes;   // the user data behind it
  uint64_t headerPosition = kAuto;  // kAuto: after the lead-in, or the 512 boundary after the user data
  uint32_t hashCount = 0;           // 0: ZFileComputeHashTableSize of the block count
  bool compressTables = false;      // hash and block tables (and HET/BET data) compressed with zlib
  bool listFile = false;            // add "(listfile)" with every name
  bool attributes = false;          // add "(attributes)" from the files' values (flags from what they carry)
  uint32_t md5ChunkSize = 0;        // version 3 header field
  bool chunkMD5s = false;           // with md5ChunkSize: each file's chunk MD5 area behind its stored bytes
  bool forceHighBlock = false;      // write a high-block table even when no position needs one
  std::vector<File> files;
};

/// The built image and where things landed.
struct Image {
  std::vector<uint8_t> bytes;     // the whole storage
  ZFileArchiveHeader header;      // as written
  uint64_t headerPosition = 0;
  uint32_t headerLength = 0;
  std::vector<ZFileBlockRecord> blocks;   // every block, special files included
  std::vector<ZFileHashEntry> hashTable;  // plain

  /// Storage offset of a header field (offset inside the header).
  size_t At(size_t headerOffset) const { return static_cast<size_t>(headerPosition) + headerOffset; }
  void Put32(size_t storageOffset, uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[storageOffset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  /// Sets a 32-bit header field and, for a version-3 header, its MD5 again.
  void SetHeader32(size_t headerOffset, uint32_t value) {
    Put32(At(headerOffset), value);
    RehashHeader();
  }
  void RehashHeader() {
    if (headerLength >= ZFILE_HEADER_SIZE_V3)
      Tessaril::Hash::ComputeMD5(&bytes[At(ZFILE_HEADER_MD5_OFFSET)], &bytes[At(0)], ZFILE_HEADER_MD5_OFFSET);
  }
  /// Writes the image to a file through the file layer; false when it cannot.
  bool WriteTo(const std::string& path) const { return WriteFile(path, bytes); }

  static bool WriteFile(const std::string& path, const std::vector<uint8_t>& data) {
    return TestSupport::WriteBytes(path, data);
  }
};

namespace detail {

inline void Place(std::vector<uint8_t>* image, uint64_t position, const uint8_t* data, size_t size) {
  if (size == 0) return;
  if (image->size() < position + size) image->resize(static_cast<size_t>(position + size), 0);
  if (size) std::memcpy(image->data() + position, data, size);
}

// Compresses a table with zlib the way the writer does; the plain bytes when
// nothing shrinks.
inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out(plain.size() + 64);
  uint32_t length = static_cast<uint32_t>(out.size());
  uint8_t checksum = 0;
  const ZCompListEntry list[] = {MakeZCompListEntry(kZCompZlib, 0)};
  if (plain.empty() || !System_ZComp::Compress(out.data(), &length, &checksum, plain.data(),
                                               static_cast<uint32_t>(plain.size()), 1, list))
    return plain;
  out.resize(length);
  return out;
}

inline std::vector<uint8_t> StoredTable(std::vector<uint8_t> plain, bool compress, uint32_t key) {
  std::vector<uint8_t> stored = compress ? Compress(plain) : plain;
  ZFileEncryptTable(stored.data(), stored.size(), key);
  return stored;
}

}  // namespace detail

/// Builds the image of a recipe.
inline Image Build(const Recipe& recipeIn) {
  Recipe recipe = recipeIn;
  Image image;

  if (recipe.listFile) {
    std::string text;
    for (const File& f : recipeIn.files)
      if (!f.name.empty()) text += f.name + "\r\n";
    File list = PlainFile(ZFILE_LISTFILE_NAME, text);
    recipe.files.push_back(list);
  }

  // Header position.
  std::vector<uint8_t>& out = image.bytes;
  uint64_t headerPosition = recipe.headerPosition;
  if (recipe.userData) {
    const uint64_t natural = (recipe.userBytes.size() + 12 + 511) / 512 * 512;
    if (headerPosition == kAuto) headerPosition = natural;
    ZFileUserDataHeader userData = {ZFILE_USER_DATA_MAGIC, static_cast<uint32_t>(recipe.userBytes.size()),
                                    static_cast<uint32_t>(headerPosition)};
    uint8_t raw[ZFILE_USER_DATA_HEADER_SIZE];
    ZFileWriteUserDataHeader(userData, raw);
    detail::Place(&out, 0, raw, sizeof raw);
    detail::Place(&out, ZFILE_USER_DATA_HEADER_SIZE, recipe.userBytes.data(), recipe.userBytes.size());
  } else {
    detail::Place(&out, 0, recipe.leadIn.data(), recipe.leadIn.size());
    if (headerPosition == kAuto) headerPosition = recipe.leadIn.size();
  }
  image.headerPosition = headerPosition;
  const uint16_t storedVersion = recipe.version;
  image.headerLength = ZFileHeaderLength(storedVersion);

  // File data, then the attribute file from the records.
  uint64_t cursor = image.headerLength;
  auto placeFile = [&](const File& f) {
    const uint64_t position = f.position == kAuto ? cursor : f.position;
    detail::Place(&out, headerPosition + position, f.stored.data(), f.stored.size());
    if (f.position == kAuto) cursor = position + f.stored.size();
    ZFileBlockRecord record = {};
    record.position = position;
    record.storedSize = f.storedSize == kAuto ? f.stored.size() : f.storedSize;
    record.fileSize = f.fileSize == kAuto ? f.stored.size() : f.fileSize;
    if (recipe.chunkMD5s && recipe.md5ChunkSize > 0) {
      // One MD5 per chunk of the S bytes placed (S: the stored size, else the
      // file size), the area at S behind them.
      const uint64_t size = record.storedSize ? record.storedSize : record.fileSize;
      std::vector<uint8_t> data(static_cast<size_t>(size), 0);
      if (!data.empty() && !f.stored.empty())
        std::memcpy(data.data(), f.stored.data(), std::min<size_t>(data.size(), f.stored.size()));
      std::vector<uint8_t> area;
      for (uint64_t at = 0; at < size; at += recipe.md5ChunkSize) {
        uint8_t digest[16];
        Tessaril::Hash::ComputeMD5(digest, data.data() + at,
                                   static_cast<size_t>(std::min<uint64_t>(recipe.md5ChunkSize, size - at)));
        area.insert(area.end(), digest, digest + 16);
      }
      detail::Place(&out, headerPosition + position + size, area.data(), area.size());
      if (f.position == kAuto) cursor = std::max(cursor, position + size + area.size());
    }
    record.flags = f.flags;
    record.crc32 = f.crc32;
    std::memcpy(record.md5, f.md5, 16);
    image.blocks.push_back(record);
  };
  for (const File& f : recipe.files) placeFile(f);
  if (recipe.attributes) {
    std::vector<uint8_t> attributes;
    ZFileAttributeLayout layout;
    if (ZFileBuildAttributeFile(image.blocks.data(), static_cast<uint32_t>(image.blocks.size()), &attributes,
                                &layout)) {
      File f;
      f.name = ZFILE_ATTRIBUTES_NAME;
      f.stored = attributes;
      recipe.files.push_back(f);
      placeFile(f);
    }
  }
  // Files at chosen positions are placed where asked; the tables follow the
  // files placed in order.

  const uint32_t blockCount = static_cast<uint32_t>(image.blocks.size());
  const uint32_t hashCount = recipe.hashCount ? recipe.hashCount : ZFileComputeHashTableSize(blockCount);

  // Hash table.
  image.hashTable.assign(hashCount, ZFileHashEntry{ZFILE_HASH_ENTRY_EMPTY, ZFILE_HASH_ENTRY_EMPTY, 0xFFFF, 0xFF,
                                                    0xFF, ZFILE_HASH_ENTRY_EMPTY});
  for (uint32_t i = 0; i < recipe.files.size(); ++i) {
    const File& f = recipe.files[i];
    if (f.name.empty()) continue;
    const int32_t slot = ZFileFindFreeHashEntry(f.name.c_str(), image.hashTable.data(), hashCount);
    if (slot < 0) continue;
    ZFileHashEntry& e = image.hashTable[slot];
    e.nameHash1 = ZFileHashName(f.name.c_str(), ZFILE_HASH_NAME_A);
    e.nameHash2 = ZFileHashName(f.name.c_str(), ZFILE_HASH_NAME_B);
    e.locale = 0;
    e.platform = 0;
    e.reserved = 0;
    e.blockIndex = i;
  }

  ZFileArchiveHeader& h = image.header;
  h = ZFileArchiveHeader();
  h.version = storedVersion;
  h.sectorShift = recipe.sectorShift;
  h.md5ChunkSize = recipe.md5ChunkSize;

  auto writeTable = [&](const std::vector<uint8_t>& stored, uint8_t md5[16]) {
    const uint64_t position = cursor;
    detail::Place(&out, headerPosition + position, stored.data(), stored.size());
    if (md5) Tessaril::Hash::ComputeMD5(md5, stored.data(), stored.size());
    cursor += stored.size();
    return position;
  };

  std::vector<uint8_t> plainHash(size_t{hashCount} * ZFILE_HASH_ENTRY_SIZE);
  ZFileWriteHashTable(image.hashTable.data(), hashCount, plainHash.data());
  std::vector<uint8_t> hashStored = detail::StoredTable(plainHash, recipe.compressTables, ZFILE_HASH_TABLE_KEY);
  h.SetHashTablePosition(writeTable(hashStored, h.md5HashTable));
  h.hashTableCount = hashCount;
  h.hashTableSize = hashStored.size();

  std::vector<uint8_t> plainBlock(size_t{blockCount} * ZFILE_BLOCK_ENTRY_SIZE);
  bool needsHigh = false;
  (void)ZFileWriteBlockTable(image.blocks.data(), blockCount, plainBlock.data(), &needsHigh);
  std::vector<uint8_t> blockStored = detail::StoredTable(plainBlock, recipe.compressTables, ZFILE_BLOCK_TABLE_KEY);
  h.SetBlockTablePosition(writeTable(blockStored, h.md5BlockTable));
  h.blockTableCount = blockCount;
  h.blockTableSize = blockStored.size();

  if ((needsHigh || recipe.forceHighBlock) && storedVersion >= 1) {
    std::vector<uint8_t> high(size_t{blockCount} * ZFILE_HIGH_BLOCK_ENTRY_SIZE);
    ZFileWriteHighBlockTable(image.blocks.data(), blockCount, high.data());
    h.highBlockTablePos = writeTable(high, h.md5HighBlockTable);
    h.highBlockTableSize = high.size();
  }
  h.archiveSize64 = cursor;
  h.archiveSize32 = static_cast<uint32_t>(cursor);

  std::vector<uint8_t> headerBytes(ZFILE_HEADER_SIZE_V3);
  const size_t written = ZFileWriteArchiveHeader(h, headerBytes.data(), headerBytes.size());
  detail::Place(&out, headerPosition, headerBytes.data(), written);
  if (out.size() < headerPosition + cursor) out.resize(static_cast<size_t>(headerPosition + cursor), 0);
  return image;
}

}  // namespace ArchiveFixture
