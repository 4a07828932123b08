// The remote form of a streamed file, as the streaming transport expects it
// on a server: the data cut into blocks of B bytes, each followed by the 32
// hexadecimal digits of its MD5, the whole stream stored as piece files of
// P data bytes (P a whole number of blocks) with their digests, named
// "<name>.<n>". Header-only, for tests and benchmarks alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Hash.h"

namespace TestSupport {

/// The digest-interleaved stream of `data`; `upperCase` writes A-F.
inline std::vector<uint8_t> InterleaveMD5Blocks(const std::vector<uint8_t>& data, size_t blockSize,
                                                bool upperCase = false) {
  static const char kLower[] = "0123456789abcdef";
  static const char kUpper[] = "0123456789ABCDEF";
  const char* digits = upperCase ? kUpper : kLower;
  std::vector<uint8_t> out;
  out.reserve(data.size() + 32 * (data.size() / blockSize + 1));
  for (size_t at = 0; at < data.size(); at += blockSize) {
    size_t n = data.size() - at < blockSize ? data.size() - at : blockSize;
    uint8_t digest[16];
    Tessaril::Hash::ComputeMD5(digest, data.data() + at, n);
    out.insert(out.end(), data.begin() + long(at), data.begin() + long(at + n));
    for (uint8_t b : digest) {
      out.push_back(uint8_t(digits[b >> 4]));
      out.push_back(uint8_t(digits[b & 15]));
    }
  }
  return out;
}

/// The piece files of `data` for blocks of `blockSize` and pieces of
/// `splitSize` data bytes, in order (piece n is element n).
inline std::vector<std::vector<uint8_t>> MakeStreamedPieces(const std::vector<uint8_t>& data, size_t blockSize,
                                                            size_t splitSize) {
  std::vector<uint8_t> stream = InterleaveMD5Blocks(data, blockSize);
  size_t piece = splitSize + 32 * (splitSize / blockSize);
  std::vector<std::vector<uint8_t>> pieces;
  for (size_t at = 0; at < stream.size(); at += piece) {
    size_t n = stream.size() - at < piece ? stream.size() - at : piece;
    pieces.emplace_back(stream.begin() + long(at), stream.begin() + long(at + n));
  }
  return pieces;
}

/// "<name>.<n>"
inline std::string PieceName(const std::string& name, size_t n) { return name + "." + std::to_string(n); }

/// Flips one byte of a streamed file's local copy at `at`, on the layers
/// below the streaming layer: the copy goes bad under the archive library.
inline bool FlipLocalByte(const std::string& path, int64_t at) {
  namespace File = Tessaril::File;
  File::FileHandle* raw = nullptr;
  if (!File::OpenOnStack(File::FileStack::BorrowDefaultBelowStreaming(), path.c_str(),
                         File::kOpenRead | File::kOpenWrite | File::kOpenShareRead | File::kOpenShareWrite |
                             File::kOpenExisting,
                         &raw))
    return false;
  uint8_t byte = 0;
  bool ok = File::ReadAtExact(raw, &byte, at, 1);
  byte ^= 0xFF;
  ok = ok && File::WriteAtCount(raw, &byte, at, 1);
  return File::Close(raw) && ok;
}

}  // namespace TestSupport
