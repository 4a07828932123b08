// The conflict manager's journal: what an install has made on disk and what
// its commit moves and deletes, kept in one file inside the install folder,
// so that the next start on that folder can finish or undo an install that
// a kill or a power loss interrupted.
//
// Lifecycle. Before the first placeholder is made the journal is written in
// the state "prepared" with the temporary names the install will make.
// Before the first rename of the commit it is written again, "committing",
// with every planned move (temporary name to own name, own name to trash
// name), every deletion the commit makes afterwards and the temporary names.
// Before the first deletion its state becomes "removing" (one byte written
// in place). A rollback of the commit turns it back to "prepared". The
// install removes it once its clean-up is done.
//
// Durability. A journal is written to "<name>.new", flushed, then renamed to
// its own name (the old one deleted first) and the folder flushed: the own
// name always holds a whole journal, and a commit never begins before it
// does. The state byte lies outside the checksum, so that one byte written
// in place (never torn) changes it.
//
// File layout (little-endian): "TSRLJRNL", the state byte, three zero bytes,
// the format version (4 bytes), the count of records (4 bytes), the records,
// then the MD5 of everything before it with the state byte taken as 0. A
// record is its kind (1 byte: move, file to delete, folder to delete,
// temporary name) and its paths (a move three: temporary, own, trash, the
// trash empty when nothing is moved aside; the others one), each a 4-byte
// length and its bytes. Paths are relative to the journal's folder, in
// Windows form; on read every path must stay inside that folder.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"

namespace CommitJournal {

enum State : uint8_t {
  kPrepared = 1,    // placeholders may exist; nothing has moved
  kCommitting = 2,  // moves may have been made; nothing deleted
  kRemoving = 3,    // every move stands; deletions may have begun
};

/// One planned move of the commit; relative paths.
struct Move {
  ByteString current;  // the temporary name
  ByteString target;   // the own name
  ByteString trash;    // where what stood at the own name goes; empty when nothing did
};

/// One deletion after the moves; a relative path.
struct Removal {
  ByteString path;
  bool folder = false;  // an emptied folder, else a file
};

struct Contents {
  uint8_t state = kPrepared;
  std::vector<Move, Tessaril::Memory::AllocSTL<Move>> moves;             // in the order they are made
  std::vector<Removal, Tessaril::Memory::AllocSTL<Removal>> removals;    // children before their folders
  ByteStringList scratch;  // the install's temporary names (files, or folders with all they hold)
};

/// The journal's file name inside the folder.
extern const char kFileName[];

/// The journal's path in the folder (a key, Windows form).
ByteString PathIn(const ByteString& folder);
/// The path relative to the folder (both keys); empty when it is not inside.
ByteString RelativeTo(const ByteString& folder, const ByteString& path);

/// Writes the journal durably; false when a call failed (the previous
/// journal, if any, then still stands).
[[nodiscard]] bool Write(const ByteString& folder, const Contents& contents);
/// Changes the state of the journal that stands, durably.
[[nodiscard]] bool SetState(const ByteString& folder, uint8_t state);
/// Removes the journal (and a half-written one) durably; true when none is left.
[[nodiscard]] bool Remove(const ByteString& folder);

/// Finishes (rolls forward) or undoes (rolls back) the commit that the
/// journal in the folder describes and removes what that install left: its
/// temporary names, then the journal. Success when there was none, or when
/// the folder now holds one consistent tree; an error, with nothing changed,
/// for a journal that is damaged or names paths outside the folder, and an
/// error, with the journal kept for the next start, when the disk refused
/// both ways. What could not be deleted afterwards becomes warnings in
/// results.
InstallerStatus Recover(const ByteString& folder, StatusList& results);

}  // namespace CommitJournal
