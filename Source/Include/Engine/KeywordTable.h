// Name tables: a byte-for-byte, case-sensitive map from a name to a 32-bit
// value, for the fixed words of installer XML (origins, types, strategies).
// Tables are function-local statics built once and only read afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "Engine/InstallerStatus.h"

class KeywordTable {
 public:
  struct Entry {
    const char* name;
    int32_t value;
  };
  KeywordTable();
  KeywordTable(std::initializer_list<Entry> entries);

  /// Room for this many names without a rebuild.
  void Reserve(size_t count);
  /// A later value for the same name replaces the earlier one.
  void Insert(const char* name, int32_t value);
  /// False when the name is absent (null included); else *value is set.
  [[nodiscard]] bool Find(const char* name, int32_t* value) const;

 private:
  // Open addressing over a power-of-two array at most half full: every
  // element and attribute of a document is looked up, so a lookup hashes the
  // name once as it finds its end and builds no string.
  struct Slot {
    ByteString name;
    uint32_t hash = 0;
    int32_t value = 0;
    bool used = false;
  };
  void Rehash(size_t slots);

  std::vector<Slot, Tessaril::Memory::AllocSTL<Slot>> slots_;
  uint32_t count_ = 0;
};
