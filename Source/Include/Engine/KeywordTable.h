// Name tables: a byte-for-byte, case-sensitive map from a name to a 32-bit
// value, for the fixed words of installer XML (origins, types, strategies).
// Tables are function-local statics built once and only read afterwards.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>

#include "Engine/InstallerStatus.h"
#include "Tessaril/Hash.h"

class KeywordTable {
 public:
  struct Entry {
    const char* name;
    int32_t value;
  };
  KeywordTable();
  KeywordTable(std::initializer_list<Entry> entries);

  void Insert(const char* name, int32_t value);
  /// False when the name is absent (null included); else *value is set.
  [[nodiscard]] bool Find(const char* name, int32_t* value) const;

 private:
  std::unordered_map<ByteString, int32_t, Tessaril::Hash::StdStringHash, Tessaril::Hash::StdStringEqual,
                     Tessaril::Memory::AllocSTL<std::pair<const ByteString, int32_t>>>
      map_;
};
