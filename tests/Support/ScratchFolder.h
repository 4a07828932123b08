// A fresh folder per test under the working folder, made and named through
// the file API, so that parallel test programs and repeated tests never meet.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "Tessaril/File.h"

namespace TestSupport {

inline uint32_t ProcessId() {
#if TESSARIL_OS_WIN32
  return GetCurrentProcessId();
#else
  return uint32_t(getpid());
#endif
}

/// True where permission bits do not bind the test (root on POSIX): a
/// read-only file stays writable there.
inline bool PermissionsIgnored() {
#if TESSARIL_OS_WIN32
  return false;
#else
  return geteuid() == 0;
#endif
}

/// Makes the folder "<working>/<prefix>_<pid>_<n>" and returns its path, with
/// *created telling whether it was made; "" when no system file layer answers
/// in this build (the caller skips). A name already in use is passed over: a
/// program killed mid-test leaves its folder behind, and Wine hands out the
/// same few process ids again, from the same start for each server. With a
/// parent the folder goes there instead (made first when missing): for tests
/// that need a particular volume.
inline std::string MakeScratchFolder(const char* prefix, bool* created, const char* parent = nullptr) {
  *created = false;
  char working[Tessaril::File::kPathBufferSize];
  if (parent) {
    if (!Tessaril::File::CreateDirectory(parent, true)) return parent;  // not made: the caller fails
  } else if (!Tessaril::File::GetWorkingDirectory(working, sizeof(working))) {
    return "";
  }
  static std::atomic<int> counter{0};
  const std::string stem =
      std::string(parent ? parent : working) + "/" + prefix + "_" + std::to_string(ProcessId()) + "_";
  std::string root;
  // CreateDirectory also succeeds for a folder that exists: look first, so
  // that a test never starts in a left-over folder with left-over files.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    root = stem + std::to_string(counter.fetch_add(1));
    const int32_t kind = Tessaril::File::GetPathKind(root.c_str());
    if (kind != Tessaril::File::kPathMissing) continue;
    *created = Tessaril::File::CreateDirectory(root.c_str(), false);
    break;
  }
  return root;
}

/// The bytes of the file at path; empty when it cannot be read. `share`
/// adds share flags (kOpenShareRead, kOpenShareWrite) for a file another
/// process holds open.
inline std::vector<uint8_t> ReadBytes(const std::string& path, uint32_t share = 0) {
  std::vector<uint8_t> out;
  Tessaril::File::FileHandle* handle = nullptr;
  if (!Tessaril::File::Open(path.c_str(), Tessaril::File::kOpenRead | share, &handle)) return out;
  uint8_t buffer[65536];
  for (;;) {
    uint32_t count = sizeof buffer;
    if (!Tessaril::File::Read(handle, buffer, &count)) {
      out.clear();
      break;
    }
    out.insert(out.end(), buffer, buffer + count);
    if (count < sizeof buffer) break;
  }
  (void)Tessaril::File::Close(handle);
  return out;
}

/// Writes bytes to path through the file layer; false when it cannot.
inline bool WriteBytes(const std::string& path, const std::vector<uint8_t>& data) {
  Tessaril::File::FileHandle* file = nullptr;
  if (!Tessaril::File::Open(path.c_str(),
                            Tessaril::File::kOpenRead | Tessaril::File::kOpenWrite | Tessaril::File::kOpenTruncate,
                            &file))
    return false;
  const bool ok = data.empty() || Tessaril::File::WriteCount(file, data.data(), static_cast<uint32_t>(data.size()));
  return Tessaril::File::Close(file) && ok;
}

}  // namespace TestSupport
