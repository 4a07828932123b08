// The patch list of a patch archive: "installerpatch.lst" names, line by
// line, the patches the archive carries, and LoadPatchList enters one
// PatchListEntry per line in the installer state's PatchTable, keyed by its
// first digest.
//
// A line holds five ';'-separated fields: first digest, second digest,
// first name, third digest, second name. A digest is 32 hexadecimal digits
// (any other character counts as 0); a field of at most one character is
// the zero digest; a field of 2 to 31 characters is refused, so that no
// digest is ever read past its own field.
#pragma once

#include <array>
#include <cstdint>
#include <map>

#include "Engine/InstallerStatus.h"
#include "Tessaril/Kavex/ZFileHandles.h"

using PatchDigest = std::array<uint8_t, 16>;

struct PatchListEntry {
  PatchListEntry(const PatchDigest& first, const PatchDigest& second, const PatchDigest& third, ByteString firstName,
                 ByteString secondName);

  PatchDigest first;  // the key
  PatchDigest second;
  PatchDigest third;
  ByteString firstName;
  ByteString secondName;
};

class PatchTable {
 public:
  /// Stores a copy under the entry's first digest, replacing an entry with
  /// the same key.
  void Set(const PatchListEntry& entry);
  /// The entry under the key; null when there is none.
  const PatchListEntry* Find(const PatchDigest& key) const;
  size_t GetCount() const { return entries_.size(); }
  void Clear() { entries_.clear(); }

 private:
  // std::array compares as unsigned bytes from the first on.
  std::map<PatchDigest, PatchListEntry, std::less<PatchDigest>,
           Tessaril::Memory::AllocSTL<std::pair<const PatchDigest, PatchListEntry>>>
      entries_;
};

/// Reads "installerpatch.lst" from the archive whole and enters its lines.
/// A failed read is the result and enters nothing; a line with a cut digest
/// is not entered and makes the result an error naming its line.
InstallerStatus LoadPatchList(PatchTable& table, HZArchive archive);

/// A digest field as 16 bytes; false (and the zero digest) for a field of
/// 2 to 31 characters. Characters after the 32nd are ignored.
bool ParsePatchDigest(const ByteString& field, PatchDigest& digest);
