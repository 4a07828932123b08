// The known-name iterator: a pool's names, then the special files the pool
// does not name, so that both builders reach every special file.
#include <cstring>

#include "ZFileKnownNames.h"

namespace ZFileKnownNames {

namespace {

// In the order the names left over come out at the end.
constexpr const char* kSpecialNames[] = {"(listfile)", "(attributes)", "(signature)"};
constexpr size_t kSpecialCount = sizeof(kSpecialNames) / sizeof(kSpecialNames[0]);
constexpr uint8_t kAllSpecial = (1u << kSpecialCount) - 1;
// Marked wherever it stands in a path, but never yielded at the end.
constexpr const char kPatchMetadata[] = "(patch_metadata)";

const char* LastComponent(const char* name) {
  const char* last = name;
  for (const char* p = name; *p; ++p)
    if (*p == '\\' || *p == '/') last = p + 1;
  return last;
}

}  // namespace

Iterator::Iterator(const NamePool* pool)
    : pool_(pool), cursor_(0), current_(nullptr), special_(0), notSeen_(kAllSpecial) {}

void Iterator::Reset() {
  cursor_ = 0;
  special_ = 0;
}

bool Iterator::Next() {
  if (cursor_ >= pool_->namePointers.size()) {
    for (size_t i = 0; i < kSpecialCount; ++i) {
      if (!(notSeen_ & (1u << i))) continue;
      notSeen_ &= static_cast<uint8_t>(~(1u << i));
      current_ = kSpecialNames[i];
      special_ = 1;
      return false;
    }
    return true;
  }
  current_ = pool_->namePointers[cursor_++];
  special_ = 0;
  if (!current_) return false;
  for (size_t i = 0; i < kSpecialCount; ++i) {
    if (std::strcmp(current_, kSpecialNames[i]) == 0) {
      special_ = 1;
      notSeen_ &= static_cast<uint8_t>(~(1u << i));
      return false;
    }
  }
  if (std::strcmp(LastComponent(current_), kPatchMetadata) == 0) special_ = 1;
  return false;
}

}  // namespace ZFileKnownNames
