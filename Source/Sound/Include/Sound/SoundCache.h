// A name cache of the sound system: an open-addressing table keyed by file
// name without regard to case (FNV-1a of the name with the top bit set; hash
// 0 marks a free entry), grown to twice its size (at least 8) before an
// insertion would fill it past three quarters. Values are not owned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/Hash.h"
#include "Tessaril/String.h"

namespace Tessaril {
namespace Sound {

template <typename Value>
class NameCache {
 public:
  /// Whether the name is present; *value gets its value (which may be null:
  /// a failed load is cached too).
  bool Find(const char* name, Value** value) const {
    if (capacity_ == 0) return false;
    const uint32_t hash = HashOf(name);
    for (size_t i = hash & (capacity_ - 1);; i = (i + 1) & (capacity_ - 1)) {
      const Entry& entry = entries_[i];
      if (entry.hash == 0) return false;
      if (entry.hash == hash && String::EqualsNoCase(entry.key.c_str(), name)) {
        *value = entry.value;
        return true;
      }
    }
  }

  /// Adds the name unless it is present.
  void Insert(const char* name, Value* value) {
    Value* present = nullptr;
    if (Find(name, &present)) return;
    if (count_ >= capacity_ * 3 / 4) Grow();
    Place(Entry{name, HashOf(name), value});
    ++count_;
  }

  size_t Count() const { return count_; }
  size_t Capacity() const { return capacity_; }
  /// Empties the table without touching the values.
  void Clear() {
    entries_.clear();
    capacity_ = count_ = 0;
  }

 private:
  struct Entry {
    std::string key;
    uint32_t hash = 0;
    Value* value = nullptr;
  };

  static uint32_t HashOf(const char* name) { return Hash::FNV1a32NoCaseString(name) | 0x80000000u; }

  void Place(Entry entry) {
    size_t i = entry.hash & (capacity_ - 1);
    while (entries_[i].hash != 0) i = (i + 1) & (capacity_ - 1);
    entries_[i] = std::move(entry);
  }

  void Grow() {
    std::vector<Entry> old;
    old.swap(entries_);
    capacity_ = capacity_ * 2 > 8 ? capacity_ * 2 : 8;
    entries_.resize(capacity_);
    for (Entry& entry : old)
      if (entry.hash != 0) Place(std::move(entry));
  }

  std::vector<Entry> entries_;
  size_t capacity_ = 0;  // a power of two, or 0
  size_t count_ = 0;
};

}  // namespace Sound
}  // namespace Tessaril
