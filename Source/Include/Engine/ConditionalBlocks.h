// Mix-ins of the parsers for the conditional parts of installer XML: if,
// then and else (ComparisonParser) and dataset (DatasetParser). A parser asks
// both before it acts on an element and passes it over while either skips.
// The decision is made at parse time from the conditions set then.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/InstallerStatus.h"

class ComparisonParser {
 public:
  /// Folds the condition attributes left to right (no attributes: false) and
  /// pushes a level that skips when the value is false. An if whose
  /// attributes fail pushes a skipping level, so that its end pops its own.
  InstallerStatus BeginIf(const char** attributes);
  /// Pops the innermost level.
  InstallerStatus EndIf(const char** attributes = nullptr);
  /// Flips the innermost level (start and end of else).
  InstallerStatus ToggleElse(const char** attributes = nullptr);
  /// The start and end of then: nothing.
  InstallerStatus Then(const char** attributes = nullptr);
  /// True while any open level is skipped.
  bool IsSkipping() const { return skipBits_ != 0; }

 private:
  uint32_t skipBits_ = 0;  // one bit per open if, the innermost in bit 0; 1 = skip
};

class DatasetParser {
 public:
  /// Pushes the dataset's name.
  InstallerStatus BeginDataset(const char** attributes);
  InstallerStatus EndDataset(const char** attributes = nullptr);
  bool IsSkipping() const { return !active_; }

 private:
  void Recompute();

  bool active_ = true;  // the innermost dataset's content is processed
  std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>> names_;  // innermost last
};
