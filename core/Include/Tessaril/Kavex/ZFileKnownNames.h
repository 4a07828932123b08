// The name pool of an archive's writers and its iterator. The pool keeps
// the names read from "(listfile)" and those of files created since; the
// iterator walks them for the builders of the name list and of the HET,
// which must treat the archive's special files apart.
//
// Bodies: core/Source/Packages/Kavex/ZFileKnownNames.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ZFileKnownNames {

/// The archive's name pool. The walkers need only its name pointers; the
/// storage behind them belongs to whoever fills the pool.
struct NamePool {
  std::vector<const char*> namePointers;  // every name of the pool in order; a null entry is a name without text
};

/// Walks a pool's names in order, then each of "(listfile)", "(attributes)"
/// and "(signature)" that the pool did not contain, marking the archive's
/// special names: those three (with case) and any name whose last path
/// component is "(patch_metadata)".
class Iterator {
 public:
  /// The pool is not owned and must outlive the iterator.
  explicit Iterator(const NamePool* pool);

  /// Starts the walk of the pool again; special names already yielded or
  /// met keep counting as seen.
  void Reset();

  /// True when the walk is over; otherwise CurrentName and IsSpecial describe
  /// the next name.
  [[nodiscard]] bool Next();

  /// The name of the last Next that returned false (owned by the pool, or a
  /// constant for the names yielded at the end); null before the first.
  const char* CurrentName() const { return current_; }
  bool IsSpecial() const { return special_ != 0; }

 private:
  const NamePool* pool_;
  size_t cursor_;         // next position in the pool's name pointers
  const char* current_;   // last name yielded
  uint8_t special_;       // the current name is special
  uint8_t notSeen_;       // special names not met yet: bit i for kSpecialNames[i]
};

}  // namespace ZFileKnownNames
