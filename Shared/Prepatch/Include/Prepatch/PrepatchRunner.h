// The prepatch runner: carries out the short script "prepatch.lst" that
// travels inside a signed archive. Its lines extract files of the archive
// into the archive's folder, launch programs there and delete files there:
//
//   "extract " name    the archive's file name, written to <folder>\name
//   "execute " name    the program <folder>\name, started without arguments
//   "delete " name     <folder>\name removed when it exists
//
// Each line ends in CR LF; other lines are ignored. The archive runs only
// when its strong signature verifies against the runner's key, and every
// name must stay inside the archive's folder. The first failure ends the
// run: nothing after it is done, nothing before it undone.
//
// All the work happens in the constructor; the object then holds the result.
#pragma once

#include <cstdint>

#include "Tessaril/Sys/Allocator_STL.h"

struct HZArchive;

/// The key the archives are signed for: a 2048-bit RSA public key
/// (little-endian bytes) and the tag the signer adds to the signed digest.
struct PrepatchKey {
  const uint8_t* modulus;   // 256 bytes
  const uint8_t* exponent;  // 4 bytes
  const char* tag;
};

class PrepatchRunner {
 public:
  /// Result codes.
  enum : int32_t {
    kRunning = 0,            // never the final value
    kDone = 1,               // every line was run
    kCannotOpen = 3,         // detail: the archive path
    kNotSigned = 4,          // no strong signature, or one that does not verify; detail: the archive path
    kNoList = 5,             // "prepatch.lst" cannot be read; detail: the archive path
    kExecuteFailed = 7,      // detail: the program, the refused name, or empty for an empty name
    kExtractFailed = 8,      // detail: the archive path (read), the target (write), the refused name, or empty
    kDeleteFailed = 9,       // detail: the file, the refused name, or empty for an empty name
  };
  /// Skip flags: a skipped line counts as done.
  enum : uint32_t {
    kSkipExtract = 1,
    kSkipDelete = 2,
    kSkipExecute = 4,
  };

  /// The installer's own key and tag.
  static const PrepatchKey& DefaultKey();

  PrepatchRunner(const char* archivePath, uint32_t skipFlags);
  PrepatchRunner(const char* archivePath, uint32_t skipFlags, const PrepatchKey& key);
  PrepatchRunner(const PrepatchRunner&) = delete;
  PrepatchRunner& operator=(const PrepatchRunner&) = delete;

  int32_t GetResult() const { return result_; }
  const Tessaril::Sys::String& GetDetail() const { return detail_; }

 private:
  void Run(const PrepatchKey& key);
  void RunList(const char* list, uint32_t size, const HZArchive& archive);
  bool ExtractFile(const Tessaril::Sys::String& name, const HZArchive& archive);
  bool ExecuteFile(const Tessaril::Sys::String& name);
  bool DeleteFile(const Tessaril::Sys::String& name);
  /// Base folder + name into path; false, with the result and detail set,
  /// for a name that is empty, leaves the folder or does not fit.
  bool MakePath(const Tessaril::Sys::String& name, int32_t failure, Tessaril::Sys::String& path);
  void Fail(int32_t result, const Tessaril::Sys::String& detail);

  int32_t result_ = kRunning;
  Tessaril::Sys::String archivePath_;  // as given
  Tessaril::Sys::String baseFolder_;   // the archive path up to its file name
  Tessaril::Sys::String detail_;       // what a failure concerns, or empty
  uint32_t skipFlags_;
};
