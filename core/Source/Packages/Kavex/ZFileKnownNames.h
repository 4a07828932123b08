// The name pool of an archive's writers and its iterator. The pool keeps
// the names read from "(listfile)" and those of files created since; the
// iterator walks them for the builders of the name list and of the HET,
// which must treat the archive's special files apart.
//
// Bodies: core/Source/Packages/Kavex/ZFileKnownNames.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Tessaril/Kavex/ZFileHandles.h"

namespace ZFileKnownNames {

/// One block of a pool's name storage.
struct PoolBlock {
  std::unique_ptr<char[]> bytes;  // the block's text
  size_t size;                    // bytes in the block
  size_t used;                    // bytes taken from its start
};

/// The archive's name pool. The walkers need only its name pointers; the
/// blocks hold the text behind them: the first the list file's text split in
/// place, later ones (kPoolBlockSize each) the names added one by one.
struct NamePool {
  std::vector<const char*> namePointers;  // every name of the pool in order; a null entry is a name without text
  std::vector<PoolBlock> blocks;          // the text behind the pointers; blocks never move their bytes
};

/// Bytes of each pool block that receives added names.
constexpr size_t kPoolBlockSize = 260000;

/// Cuts length bytes of text in place into lines, one name each. A CR or an
/// LF ends a line and takes one LF right behind it along, so CR LF (and LF LF
/// too) is one line end. Line ends are overwritten with zeros and each line's
/// start joins the pool's name pointers. An empty line is a name too; a last
/// line without a line end is not taken.
void SplitLines(NamePool* pool, char* text, size_t length);
/// Replaces the pool by one block holding a copy of text, split into lines.
[[nodiscard]] bool LoadText(NamePool* pool, const char* text, size_t length);
/// Replaces the pool by the lines of the archive's "(listfile)"; false when
/// it cannot be opened or read (the pool is then empty). An empty file
/// counts as loaded.
[[nodiscard]] bool LoadListFile(NamePool* pool, HZArchive archive);
/// Stores a copy of name in the first added-name block with room (a new
/// block when none has it) and appends it to the name pointers; the stored
/// copy, null for a name that cannot fit a block.
const char* AddName(NamePool* pool, const char* name);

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
