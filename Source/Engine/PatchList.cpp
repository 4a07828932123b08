// The patch list: "installerpatch.lst" into the patch table.
#include "Engine/PatchList.h"

#include "Engine/InstallerFile.h"
#include "Engine/KVXArchive.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"

namespace {

// Each line of the list holds five fields split by semicolons: digest, digest, name, digest, name.
// LoadPatchList reads the whole file, cuts it into lines and turns each sound one into an entry
// keyed by its first digest. A bad line adds an error to the returned status but does not stop the
// load, so the table may be partly filled on failure.
constexpr char kPatchListName[] = "installerpatch.lst";
constexpr size_t kDigestDigits = 32;

// A character that is not a hex digit counts as 0 and raises no error.
uint8_t NibbleOf(char c) {
  if (c >= '0' && c <= '9') return uint8_t(c - '0');
  if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
  return 0;
}

}  // namespace

PatchListEntry::PatchListEntry(const PatchDigest& firstDigest, const PatchDigest& secondDigest,
                               const PatchDigest& thirdDigest, ByteString first, ByteString second)
    : first(firstDigest),
      second(secondDigest),
      third(thirdDigest),
      firstName(std::move(first)),
      secondName(std::move(second)) {}

void PatchTable::Set(const PatchListEntry& entry) {
  const auto placed = entries_.emplace(entry.first, entry);
  // emplace leaves an existing entry alone, so it is overwritten here: the last line with a given
  // first digest wins.
  if (!placed.second) placed.first->second = entry;
}

const PatchListEntry* PatchTable::Find(const PatchDigest& key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

// A field of at most one character means no digest and gives zeros; 2 to 31 characters fail, and
// any past 32 are ignored. "A3" becomes 10 << 4 | 3 = 0xA3.
bool ParsePatchDigest(const ByteString& field, PatchDigest& digest) {
  digest.fill(0);
  if (field.size() <= 1) return true;
  if (field.size() < kDigestDigits) return false;
  for (size_t i = 0; i < digest.size(); ++i)
    digest[i] = uint8_t(NibbleOf(field[2 * i]) << 4 | NibbleOf(field[2 * i + 1]));
  return true;
}

InstallerStatus LoadPatchList(PatchTable& table, HZArchive archive) {
  ByteBuffer text;
  InstallerStatus result = KVXFile::ReadWholeFile(kPatchListName, archive, text);
  if (result.IsFatal()) return result;
  LineReader lines;
  result.Merge(lines.Attach(text.Data(), text.Count()));
  for (uint32_t number = 1; !lines.AtEnd(); ++number) {
    const ByteString line = lines.ReadLine();
    // Skipped lines still advance the number, so errors name the real line.
    if (line.size() < 2) continue;
    PatchDigest digests[3];
    const uint32_t digestFields[3] = {0, 1, 3};
    bool whole = true;
    for (int i = 0; i < 3; ++i) whole = ParsePatchDigest(GetDelimitedField(line, ';', digestFields[i]), digests[i]) && whole;
    if (!whole) {
      result.Merge(InstallerStatus::Error(FormatLocalized(
          "Line %u of %s has a digest of fewer than 32 digits. {ContactTechSupport} (LoadPatchList)", number,
          kPatchListName)));
      continue;
    }
    table.Set(PatchListEntry(digests[0], digests[1], digests[2], GetDelimitedField(line, ';', 2),
                             GetDelimitedField(line, ';', 4)));
  }
  return result;
}
