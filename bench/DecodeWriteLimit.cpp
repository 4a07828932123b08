// The machine's limit for installing a tree from zlib sectors, in two steps.
//
//   DecodeWriteLimit pack TREE SECTORS
//     cuts every file of TREE into 16 KiB sectors, each stored with zlib
//     (level 6) or raw when that does not shrink it, as the synthetic games
//     store them, into the file SECTORS (not timed).
//   DecodeWriteLimit unpack SECTORS OUT [THREADS]
//     maps SECTORS; THREADS threads (default: the processors less 2) each
//     take the next file, decode its sectors with libdeflate into one buffer
//     and write it into a fresh file under OUT (open, write, close). Nothing
//     else an install does (archives, tables, checks, the commit) is in it:
//     timed whole, it is what an install of the same bytes cannot beat.
#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// 0x4000 is 16384, so a 40000-byte file is cut into sectors of 16384, 16384 and 7232 bytes.
constexpr size_t kSector = 0x4000;

struct Sector {
  std::vector<uint8_t> stored;  // zlib stream, or the plain bytes when raw
  size_t plain = 0;
  bool raw = false;
};

struct File {
  std::string relative;
  size_t size = 0;
  std::vector<Sector> sectors;
};

// Calls itself for each subfolder, passing the path below root so that the stored names don't
// depend on where the tree lies. A folder that cannot be opened adds nothing, and entries that are
// neither a folder nor a regular file are left out.
void Walk(const std::string& root, const std::string& relative, std::vector<File>* files,
          std::vector<std::string>* folders) {
  DIR* folder = opendir((root + "/" + relative).c_str());
  if (!folder) return;
  while (dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat status;
    if (stat((root + "/" + path).c_str(), &status) != 0) continue;
    if (S_ISDIR(status.st_mode)) {
      // A folder is listed before anything inside it, and Unpack relies on that order: its plain
      // mkdir calls need the parent to exist already.
      folders->push_back(path);
      Walk(root, path, files, folders);
    } else if (S_ISREG(status.st_mode)) {
      File file;
      file.relative = path;
      file.size = size_t(status.st_size);
      files->push_back(file);
    }
  }
  closedir(folder);
}

// Reads exactly the size Walk recorded: a file that has since become shorter makes this return
// false, and bytes added since are not read. An empty file succeeds with no sectors.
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
    // compress2 takes the room available in length and leaves the packed size there. Room for the
    // worst case means that data which doesn't shrink can't fail for lack of space.
    uLongf length = compressBound(uLong(sector.plain));
    sector.stored.resize(length);
    // A result of the same length as the plain bytes also counts as not shrinking, so such a
    // sector is kept raw and needs no decoding.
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

void Put(std::string* out, const void* bytes, size_t size) { out->append(static_cast<const char*>(bytes), size); }
// Eight bytes in the machine's own byte order, with no padding. Number reads them back the same
// way, so both steps need machines of the same byte order.
void PutNumber(std::string* out, uint64_t value) { Put(out, &value, sizeof(value)); }

// The layout is the folder count and names, the file count, then for each file its name, size,
// sector count and sector records. Each name follows its length. Everything is gathered in memory
// first, so an unreadable file ends the step before the output is opened.
int Pack(const std::string& tree, const std::string& sectors) {
  std::vector<File> files;
  std::vector<std::string> folders;
  Walk(tree, "", &files, &folders);
  std::string packed;
  PutNumber(&packed, folders.size());
  for (const std::string& folder : folders) {
    PutNumber(&packed, folder.size());
    Put(&packed, folder.data(), folder.size());
  }
  PutNumber(&packed, files.size());
  for (File& file : files) {
    if (!Store(tree + "/" + file.relative, &file)) {
      std::fprintf(stderr, "cannot read %s\n", file.relative.c_str());
      return 1;
    }
    PutNumber(&packed, file.relative.size());
    Put(&packed, file.relative.data(), file.relative.size());
    PutNumber(&packed, file.size);
    PutNumber(&packed, file.sectors.size());
    for (const Sector& sector : file.sectors) {
      // The top bit of the stored size marks a raw sector: 100 raw bytes give 0x8000000000000064.
      // Unpack must mask the bit off before using the size.
      PutNumber(&packed, sector.stored.size() | (sector.raw ? uint64_t(1) << 63 : 0));
      PutNumber(&packed, sector.plain);
      Put(&packed, sector.stored.data(), sector.stored.size());
    }
    // The bytes are now in packed, so only one file's sectors are held twice at a time.
    file.sectors.clear();
  }
  FILE* out = std::fopen(sectors.c_str(), "wb");
  bool written = out && std::fwrite(packed.data(), 1, packed.size(), out) == packed.size();
  // Buffered bytes may reach the disk only at the close, so its failure counts as a failed write.
  if (out && std::fclose(out) != 0) written = false;
  return written ? 0 : 1;
}

// One file of the mapped sectors.
struct Mapped {
  std::string relative;
  size_t size = 0;
  // Points into the mapping, so it must not be used after munmap.
  const uint8_t* sectors = nullptr;  // its sector records
  size_t count = 0;
};

uint64_t Number(const uint8_t** at) {
  uint64_t value;
  // Names of any length come before the numbers, so a number may lie at an unaligned address;
  // memcpy reads it there correctly.
  std::memcpy(&value, *at, sizeof(value));
  *at += sizeof(value);
  return value;
}

int Unpack(const std::string& sectors, const std::string& out, int threads) {
  const int fd = open(sectors.c_str(), O_RDONLY);
  struct stat status;
  if (fd < 0 || fstat(fd, &status) != 0) return 1;
  void* map = mmap(nullptr, size_t(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  if (map == MAP_FAILED) return 1;
  const uint8_t* at = static_cast<const uint8_t*>(map);
  std::vector<std::string> folders(Number(&at));
  for (std::string& folder : folders) {
    const size_t length = Number(&at);
    folder.assign(reinterpret_cast<const char*>(at), length);
    at += length;
  }
  std::vector<Mapped> files(Number(&at));
  for (Mapped& file : files) {
    const size_t length = Number(&at);
    file.relative.assign(reinterpret_cast<const char*>(at), length);
    at += length;
    file.size = Number(&at);
    file.count = Number(&at);
    file.sectors = at;
    // No offsets are stored, so the next file is found by stepping over this one's records: two
    // numbers and the stored bytes for each sector.
    for (size_t i = 0; i < file.count; ++i) {
      const uint64_t stored = Number(&at) & ~(uint64_t(1) << 63);
      (void)Number(&at);
      at += stored;
    }
  }
  mkdir(out.c_str(), 0777);
  for (const std::string& folder : folders) mkdir((out + "/" + folder).c_str(), 0777);
  // Shared by the workers: each increment hands out a different index, so no two threads write the
  // same file.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
      // Kept from file to file, so its memory is allocated again only when a larger file comes.
      std::vector<uint8_t> plain;
      for (size_t i = next++; i < files.size() && decompressor; i = next++) {
        const Mapped& file = files[i];
        plain.resize(file.size);
        const uint8_t* record = file.sectors;
        size_t done = 0;
        for (size_t s = 0; s < file.count; ++s) {
          const uint64_t word = Number(&record);
          const size_t stored = size_t(word & ~(uint64_t(1) << 63));
          const size_t length = size_t(Number(&record));
          // Checked before decoding, so a sector is never written past the end of plain.
          if (done + length > file.size) {
            failed = true;
            break;
          }
          // With no place given for the actual size, libdeflate also reports an error when a
          // stream yields fewer than length bytes.
          if (word >> 63) {
            std::memcpy(plain.data() + done, record, length);
          } else if (libdeflate_zlib_decompress(decompressor, record, stored, plain.data() + done, length, nullptr) !=
                     LIBDEFLATE_SUCCESS) {
            failed = true;
          }
          record += stored;
          done += length;
        }
        const int target = open((out + "/" + file.relative).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // An empty file is only created. A write that takes fewer bytes than asked counts as a
        // failure.
        if (target < 0 || (file.size && write(target, plain.data(), file.size) != ssize_t(file.size))) failed = true;
        if (target >= 0) close(target);
      }
      libdeflate_free_decompressor(decompressor);
    });
  }
  // The workers read their records from the mapping, so all must have ended before it is removed.
  for (std::thread& worker : workers) worker.join();
  munmap(map, size_t(status.st_size));
  if (failed) std::fprintf(stderr, "a decode or write failed\n");
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string step = argc > 1 ? argv[1] : "";
  if (step == "pack" && argc == 4) return Pack(argv[2], argv[3]);
  if (step == "unpack" && (argc == 4 || argc == 5)) {
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    // 8 processors give 6 threads and 4 give 2; 3 or fewer, or an unknown count (-1), give 1.
    const int threads = argc == 5 ? std::atoi(argv[4]) : int(processors > 3 ? processors - 2 : 1);
    // atoi gives 0 for text that is not a number, which becomes one thread here, as a negative
    // count does.
    return Unpack(argv[2], argv[3], threads > 0 ? threads : 1);
  }
  std::fprintf(stderr, "usage: %s pack TREE SECTORS | unpack SECTORS OUT [THREADS]\n", argv[0]);
  return 2;
}
