// The floor under an install of a tree from zlib sectors: what the machine
// takes to decode the same sectors and write the files, with nothing else
// an install does. Two steps:
//
//   DecodeWriteFloor pack TREE SECTORS [ARCHIVE...]
//     lists every folder and file of TREE (the installed tree) and stores
//     each file's sectors in the file SECTORS, with an index of the files in
//     front (not timed). A file found in one of the archives (by its path
//     below the tree, as is or below "Data\"), stored there in sectors of
//     zlib streams or raw (or one unit so), keeps the archive's own sectors,
//     byte for byte; any other file (another codec, no archive given) is cut into
//     16 KiB sectors packed with zlib at level 6, and the count of such
//     files is printed.
//   DecodeWriteFloor unpack [--durable] SECTORS OUT [DECODERS [WRITERS]]
//     maps SECTORS and reads its index; DECODERS threads (default: one per
//     processor) each take the next file, decode its sectors with libdeflate
//     into a buffer and hand it to WRITERS threads (default: as many), which
//     create the file under OUT and write it whole (open, write, close), the
//     bytes in flight bounded. With --durable each file's writeback starts
//     as soon as it is written and one syncfs of OUT's file system ends the
//     run: the same files made durable the quickest way found for them.
//     Timed whole by the caller.
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileFormat.h"
#include "Tessaril/Kavex/ZFileIO.h"

namespace {

constexpr size_t kSector = 0x4000;
constexpr uint64_t kRawBit = uint64_t(1) << 63;
constexpr uint8_t kZlibCode = 0x02;          // the compression dispatcher's code of a zlib sector
constexpr uint32_t kOpenStoredBytes = 0x400;  // an archive file's stored bytes, not decoded

struct Sector {
  std::vector<uint8_t> stored;  // a zlib stream, or the plain bytes when raw
  size_t plain = 0;
  bool raw = false;
};

struct File {
  std::string relative;
  size_t size = 0;
  std::vector<Sector> sectors;
};

void Walk(const std::string& root, const std::string& relative, std::vector<File>* files,
          std::vector<std::string>* folders) {
  DIR* folder = opendir((root + "/" + relative).c_str());
  if (!folder) return;
  std::vector<std::string> names;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(folder);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (stat((root + "/" + path).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      folders->push_back(path);
      Walk(root, path, files, folders);
    } else if (S_ISREG(status.st_mode)) {
      File file;
      file.relative = path;
      file.size = size_t(status.st_size);
      files->push_back(file);
    }
  }
}

// Packs the tree's file anew: 16 KiB sectors, zlib level 6, raw where that
// does not shrink them.
bool Store(const std::string& path, File* file) {
  std::vector<uint8_t> bytes(file->size);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  close(fd);
  if (done != bytes.size()) return false;
  for (size_t at = 0; at < bytes.size(); at += kSector) {
    Sector sector;
    sector.plain = std::min(kSector, bytes.size() - at);
    uLongf length = compressBound(uLong(sector.plain));
    sector.stored.resize(length);
    if (compress2(sector.stored.data(), &length, bytes.data() + at, uLong(sector.plain), 6) == Z_OK &&
        length < sector.plain) {
      sector.stored.resize(length);
    } else {
      sector.raw = true;
      sector.stored.assign(bytes.begin() + long(at), bytes.begin() + long(at + sector.plain));
    }
    file->sectors.push_back(std::move(sector));
  }
  return true;
}

uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
         uint32_t(bytes[at + 3]) << 24;
}

// The file's sectors as an archive stores them: its stored bytes begin with
// the table of the sectors' offsets (n + 1 of them, one more when a block of
// sector checksums follows the last sector), or they are one unit; a sector
// (or unit) of its plain length is raw, any other one starts with its
// compression code. False when the file is not stored so (the caller packs
// it anew).
bool TakeArchiveSectors(const std::vector<HZArchive>& archives, File* file) {
  std::string name = file->relative;
  std::replace(name.begin(), name.end(), '/', '\\');
  for (const HZArchive& archive : archives) {
    for (const std::string& candidate : {name, "Data\\" + name}) {
      HZFile* stored = nullptr;
      if (!ZFileOpenFileEx(archive, candidate.c_str(), nullptr, kOpenStoredBytes, &stored, nullptr, -1) || !stored)
        continue;
      const ZFileBlockRecord entry = stored->unit ? stored->unit->entry : ZFileBlockRecord();
      std::vector<uint8_t> bytes(size_t(entry.storedSize));
      uint32_t done = 0;
      const bool read = bytes.empty() ||
                        (ZFileReadFile(stored, bytes.data(), uint32_t(bytes.size()), &done) && done == bytes.size());
      (void)HZFile::Release(stored);
      constexpr uint32_t kOtherForms = (ZFILE_FLAG_COMPRESS_MASK & ~ZFILE_FLAG_COMPRESS) | ZFILE_FLAG_ENCRYPT_MASK |
                                       ZFILE_FLAG_PATCH_MASK | ZFILE_FLAG_DELETE_MARKER;
      if (!read || entry.fileSize != file->size || (entry.flags & kOtherForms)) return false;
      if (file->size == 0) return true;  // no sectors
      const bool plain = !(entry.flags & ZFILE_FLAG_TRANSFORM_MASK);
      if (plain && bytes.size() != file->size) return false;
      // One unit, or a file stored plain: the whole stored bytes, as a
      // sector is stored.
      if (plain || (entry.flags & ZFILE_FLAG_SINGLE_UNIT)) {
        Sector sector;
        sector.plain = file->size;
        sector.raw = bytes.size() == file->size;
        if (!sector.raw && bytes[0] != kZlibCode) return false;
        sector.stored.assign(bytes.begin() + (sector.raw ? 0 : 1), bytes.end());
        file->sectors.push_back(std::move(sector));
        return true;
      }
      if (bytes.size() < 8) return false;
      // The sector count from the table's length; the sector size from the
      // count and the file's size.
      const uint32_t first = Word(bytes, 0);
      for (const uint32_t extra : {1u, 2u}) {
        if (first % 4 != 0 || first / 4 <= extra) continue;
        const size_t count = first / 4 - extra;
        size_t sectorSize = 512;
        while (sectorSize * count < file->size) sectorSize *= 2;
        if (count == 0 || (file->size + sectorSize - 1) / sectorSize != count || first > bytes.size()) continue;
        std::vector<Sector> sectors;
        bool fits = true;
        for (size_t i = 0; i < count && fits; ++i) {
          const uint32_t begin = Word(bytes, i * 4), end = Word(bytes, i * 4 + 4);
          Sector sector;
          sector.plain = std::min(sectorSize, file->size - i * sectorSize);
          fits = begin < end && end <= bytes.size();
          if (!fits) break;
          sector.raw = end - begin == sector.plain;
          if (sector.raw) {
            sector.stored.assign(bytes.begin() + begin, bytes.begin() + end);
          } else {
            fits = bytes[begin] == kZlibCode;
            sector.stored.assign(bytes.begin() + begin + 1, bytes.begin() + end);
          }
          sectors.push_back(std::move(sector));
        }
        if (!fits) continue;
        file->sectors = std::move(sectors);
        return true;
      }
      return false;
    }
  }
  return false;
}

void Put(std::string* out, const void* bytes, size_t size) { out->append(static_cast<const char*>(bytes), size); }
void PutNumber(std::string* out, uint64_t value) { Put(out, &value, sizeof(value)); }

// The file: the folder count and names, the file count, then each file's
// name, size, sector count and the offset of its sector records (the index,
// read at once), then the sector records (stored size with the raw bit,
// plain size, bytes).
int Pack(const std::string& tree, const std::string& sectors, const std::vector<std::string>& archivePaths) {
  std::vector<HZArchive> archives;
  for (const std::string& path : archivePaths) {
    HZArchive archive;
    if (!ZFileOpenArchive(path.c_str(), 1, ZFILE_OPEN_EXTENDED_TABLES | ZFILE_OPEN_LOAD_TABLES, &archive)) {
      std::fprintf(stderr, "cannot open the archive %s\n", path.c_str());
      return 1;
    }
    archives.push_back(archive);
  }
  std::vector<File> files;
  std::vector<std::string> folders;
  Walk(tree, "", &files, &folders);
  size_t anew = 0;
  std::string records;
  std::vector<uint64_t> offsets;
  for (File& file : files) {
    if (!TakeArchiveSectors(archives, &file)) {
      ++anew;
      if (!Store(tree + "/" + file.relative, &file)) {
        std::fprintf(stderr, "cannot read %s\n", file.relative.c_str());
        return 1;
      }
    }
    offsets.push_back(records.size());
    for (const Sector& sector : file.sectors) {
      PutNumber(&records, sector.stored.size() | (sector.raw ? kRawBit : 0));
      PutNumber(&records, sector.plain);
      Put(&records, sector.stored.data(), sector.stored.size());
    }
    file.sectors.clear();
  }
  for (const HZArchive& archive : archives) (void)ZFileCloseArchive(archive);
  std::string index;
  PutNumber(&index, folders.size());
  for (const std::string& folder : folders) {
    PutNumber(&index, folder.size());
    Put(&index, folder.data(), folder.size());
  }
  PutNumber(&index, files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    PutNumber(&index, files[i].relative.size());
    Put(&index, files[i].relative.data(), files[i].relative.size());
    PutNumber(&index, files[i].size);
    PutNumber(&index, offsets[i]);
  }
  std::string head;
  PutNumber(&head, index.size() + sizeof(uint64_t));  // where the records begin
  FILE* out = std::fopen(sectors.c_str(), "wb");
  bool written = out && std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
                 std::fwrite(index.data(), 1, index.size(), out) == index.size() &&
                 std::fwrite(records.data(), 1, records.size(), out) == records.size();
  if (out && std::fclose(out) != 0) written = false;
  std::printf("%zu files, %zu folders; %zu packed anew, the others with their archive's sectors\n", files.size(),
              folders.size(), anew);
  return written ? 0 : 1;
}

// One file of the mapped sectors.
struct Mapped {
  std::string path;  // under OUT
  size_t size = 0;
  const uint8_t* records = nullptr;
};

uint64_t Number(const uint8_t** at) {
  uint64_t value;
  std::memcpy(&value, *at, sizeof(value));
  *at += sizeof(value);
  return value;
}

// The decoded files on their way to the writers, their bytes bounded.
class Queue {
 public:
  explicit Queue(size_t bound) : bound_(bound) {}
  void Push(size_t file, std::vector<uint8_t>&& bytes) {
    std::unique_lock<std::mutex> hold(lock_);
    roomy_.wait(hold, [&] { return held_ == 0 || held_ + bytes.size() <= bound_; });
    held_ += bytes.size();
    items_.push_back(Item{file, std::move(bytes)});
    ready_.notify_one();
  }
  void Close() {
    std::lock_guard<std::mutex> hold(lock_);
    closed_ = true;
    ready_.notify_all();
  }
  // False once closed and empty.
  bool Pop(size_t* file, std::vector<uint8_t>* bytes) {
    std::unique_lock<std::mutex> hold(lock_);
    ready_.wait(hold, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    *file = items_.front().file;
    *bytes = std::move(items_.front().bytes);
    items_.pop_front();
    held_ -= bytes->size();
    roomy_.notify_all();
    return true;
  }

 private:
  struct Item {
    size_t file;
    std::vector<uint8_t> bytes;
  };
  std::mutex lock_;
  std::condition_variable ready_, roomy_;
  std::deque<Item> items_;
  size_t held_ = 0;
  const size_t bound_;
  bool closed_ = false;
};

int Unpack(const std::string& sectors, const std::string& out, int decoders, int writers, bool durable) {
  const int fd = open(sectors.c_str(), O_RDONLY);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return 1;
  void* map = mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return 1;
  const uint8_t* base = static_cast<const uint8_t*>(map);
  const uint8_t* at = base;
  const uint8_t* records = base + Number(&at);
  std::vector<std::string> folders(Number(&at));
  for (std::string& folder : folders) {
    const size_t length = Number(&at);
    folder.assign(reinterpret_cast<const char*>(at), length);
    at += length;
  }
  std::vector<Mapped> files(Number(&at));
  for (Mapped& file : files) {
    const size_t length = Number(&at);
    file.path = out + "/" + std::string(reinterpret_cast<const char*>(at), length);
    at += length;
    file.size = Number(&at);
    file.records = records + Number(&at);
  }
  mkdir(out.c_str(), 0777);
  for (const std::string& folder : folders) mkdir((out + "/" + folder).c_str(), 0777);
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  Queue queue(size_t(256) << 20);
  std::vector<std::thread> writing;
  for (int t = 0; t < writers; ++t) {
    writing.emplace_back([&] {
      size_t index = 0;
      std::vector<uint8_t> bytes;
      while (queue.Pop(&index, &bytes)) {
        const int target = open(files[index].path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (target < 0 || (!bytes.empty() && write(target, bytes.data(), bytes.size()) != ssize_t(bytes.size())))
          failed = true;
        if (durable && target >= 0 && sync_file_range(target, 0, 0, SYNC_FILE_RANGE_WRITE) != 0) failed = true;
        if (target >= 0) close(target);
      }
    });
  }
  std::vector<std::thread> decoding;
  for (int t = 0; t < decoders; ++t) {
    decoding.emplace_back([&] {
      libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
      for (size_t i = next++; i < files.size() && decompressor; i = next++) {
        const Mapped& file = files[i];
        std::vector<uint8_t> plain(file.size);
        const uint8_t* record = file.records;
        size_t done = 0;
        while (done < file.size) {
          const uint64_t word = Number(&record);
          const size_t stored = size_t(word & ~kRawBit);
          const size_t length = size_t(Number(&record));
          if (length == 0 || done + length > file.size) {
            failed = true;
            break;
          }
          if (word & kRawBit) {
            std::memcpy(plain.data() + done, record, length);
          } else if (libdeflate_zlib_decompress(decompressor, record, stored, plain.data() + done, length, nullptr) !=
                     LIBDEFLATE_SUCCESS) {
            failed = true;
          }
          record += stored;
          done += length;
        }
        queue.Push(i, std::move(plain));
      }
      libdeflate_free_decompressor(decompressor);
    });
  }
  for (std::thread& thread : decoding) thread.join();
  queue.Close();
  for (std::thread& thread : writing) thread.join();
  munmap(map, size_t(status.st_size));
  if (durable) {
    const int folder = open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || syncfs(folder) != 0) failed = true;
    if (folder >= 0) close(folder);
  }
  if (failed) std::fprintf(stderr, "a decode or write failed\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "pack" && argc >= 4) return Pack(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
  const bool durable = step == "unpack" && argc > 2 && std::strcmp(argv[2], "--durable") == 0;
  if (durable) {
    for (int i = 2; i + 1 < argc; ++i) argv[i] = argv[i + 1];
    --argc;
  }
  if (step == "unpack" && argc >= 4 && argc <= 6) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    const int decoders = argc >= 5 ? std::atoi(argv[4]) : int(processors > 0 ? processors : 1);
    const int writers = argc >= 6 ? std::atoi(argv[5]) : decoders;
    return Unpack(argv[2], argv[3], decoders > 0 ? decoders : 1, writers > 0 ? writers : 1, durable);
  }
  std::fprintf(stderr,
               "usage: %s pack TREE SECTORS [ARCHIVE...] | unpack [--durable] SECTORS OUT [DECODERS [WRITERS]]\n",
               argv[0]);
  return 2;
}
