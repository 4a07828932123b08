// Bounded path joins and read-only opens for the readers and locators.
#include "VersionPaths.h"

#include "Tessaril/Buffer.h"
#include "Tessaril/String.h"

namespace Version {

// Joins paths through a bounded buffer and opens existing files without write access; *path
// changes only after the join, so base may point into it.
bool JoinPathText(String* path, const char* base, const char* name, size_t size) {
  Tessaril::Util::Buffer<1025, char> joined;
  // The range check comes first, so the cast cannot cut a larger size down to a small one.
  if (size > UINT32_MAX || !joined.Resize(static_cast<uint32_t>(size)) ||
      !Tessaril::String::JoinPath(joined.Data(), size, base, name)) {
    path->clear();
    return false;
  }
  path->assign(joined.Data());
  return true;
}

Tessaril::File::FileHandle* OpenReadOnly(const char* path) {
  using namespace Tessaril::File;
  FileHandle* handle = nullptr;
  return Open(path, kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting, &handle) ? handle : nullptr;
}

ReadOnlyFile::ReadOnlyFile(const char* path) : handle(OpenReadOnly(path)) {}

ReadOnlyFile::~ReadOnlyFile() { (void)Tessaril::File::Close(handle); }

}  // namespace Version
