// Name tables.
#include "Engine/KeywordTable.h"

namespace {
constexpr size_t kInitialBuckets = 8;
}  // namespace

KeywordTable::KeywordTable() : map_(kInitialBuckets) {}

KeywordTable::KeywordTable(std::initializer_list<Entry> entries) : map_(kInitialBuckets) {
  for (const Entry& entry : entries) Insert(entry.name, entry.value);
}

void KeywordTable::Insert(const char* name, int32_t value) {
  if (name) map_[name] = value;
}

bool KeywordTable::Find(const char* name, int32_t* value) const {
  if (!name) return false;
  const auto found = map_.find(name);
  if (found == map_.end()) return false;
  *value = found->second;
  return true;
}
