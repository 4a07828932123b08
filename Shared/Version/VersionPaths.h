// Private helpers of the version layer: bounded path joins into texts and
// read-only opens of other products' files.
#pragma once

#include <cstddef>

#include "Tessaril/File.h"
#include "Version/Version.h"

namespace Version {

/// Joined paths keep to MAX_PATH (with the terminator).
constexpr size_t kJoinedPathSize = 261;

/// base and name joined (Tessaril::String::JoinPath) into *path, at most
/// size - 1 bytes; false with "" when it does not fit.
bool JoinPathText(String* path, const char* base, const char* name, size_t size = kJoinedPathSize);

/// The file opened for reading only (others may read and write it); null
/// when it cannot be opened.
[[nodiscard]] Tessaril::File::FileHandle* OpenReadOnly(const char* path);

/// A file opened for reading only (others may read and write it), closed at
/// the end of its scope; handle is null when the open failed.
struct ReadOnlyFile {
  Tessaril::File::FileHandle* handle = nullptr;

  explicit ReadOnlyFile(const char* path);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
};

}  // namespace Version
