// The conflict manager's journal: its file (write, state, removal, read with
// its checks) and the recovery of an interrupted install. The layout and the
// lifecycle are in CommitJournal.h.
//
// Recovery decides by the state. "prepared": the commit never began, so the
// old tree stands and only the install's temporary names go. "committing":
// the new files were durable before the journal was, so the commit is
// finished, move by move, then its deletions are made; should a move be
// refused, every move is undone instead (nothing was deleted yet).
// "removing": every move stood, so only the deletions are made. Each move is
// redone or undone by what the disk shows, so a move the interrupted run
// made already is never made twice, in either direction.
#include "CommitJournal.h"

#include <cstring>
#include <map>
#include <set>

#include "Engine/InstallLog.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "FolderFlush.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/String.h"

namespace CommitJournal {

const char kFileName[] = "TessarilCommit.journal";

namespace {

constexpr char kMagic[8] = {'T', 'S', 'R', 'L', 'J', 'R', 'N', 'L'};
constexpr uint32_t kVersion = 1;
constexpr size_t kStateOffset = 8;
constexpr size_t kHeaderSize = 20;  // magic, state and padding, version, record count
constexpr size_t kDigestSize = 16;
constexpr uint64_t kMaxFileSize = 256u << 20;  // far above any install's journal
constexpr uint32_t kMaxPathLength = 32767;

enum Kind : uint8_t {
  kMoveRecord = 1,
  kFileRemoval = 2,
  kFolderRemoval = 3,
  kScratchRecord = 4,
};

using Bytes = std::vector<uint8_t, Tessaril::Memory::AllocSTL<uint8_t>>;

void PutU32(Bytes& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(uint8_t(value >> shift));
}

void PutPath(Bytes& out, const ByteString& path) {
  PutU32(out, uint32_t(path.size()));
  out.insert(out.end(), path.begin(), path.end());
}

// `length` covers at least the header.
void Digest(const Bytes& bytes, size_t length, uint8_t digest[kDigestSize]) {
  // The state byte is outside the checksum (it changes in place): hashed as
  // 0, in one pass over the bytes, without a copy of them.
  const uint8_t zero = 0;
  Tessaril::Hash::MD5Context md5;
  md5.Init();
  md5.Update(bytes.data(), kStateOffset);
  md5.Update(&zero, 1);
  md5.Update(bytes.data() + kStateOffset + 1, length - kStateOffset - 1);
  md5.Final(digest);
}

Bytes Encode(const Contents& contents) {
  // Sized once: a journal of many names is not copied as it grows.
  size_t size = kHeaderSize + kDigestSize;
  for (const Move& move : contents.moves) size += 13 + move.current.size() + move.target.size() + move.trash.size();
  for (const Removal& removal : contents.removals) size += 5 + removal.path.size();
  for (const ByteString& path : contents.scratch) size += 5 + path.size();
  Bytes out;
  out.reserve(size);
  out.insert(out.end(), kMagic, kMagic + sizeof(kMagic));
  out.push_back(contents.state);
  out.insert(out.end(), 3, 0);
  PutU32(out, kVersion);
  PutU32(out, uint32_t(contents.moves.size() + contents.removals.size() + contents.scratch.size()));
  for (const Move& move : contents.moves) {
    out.push_back(kMoveRecord);
    PutPath(out, move.current);
    PutPath(out, move.target);
    PutPath(out, move.trash);
  }
  for (const Removal& removal : contents.removals) {
    out.push_back(removal.folder ? kFolderRemoval : kFileRemoval);
    PutPath(out, removal.path);
  }
  for (const ByteString& path : contents.scratch) {
    out.push_back(kScratchRecord);
    PutPath(out, path);
  }
  uint8_t digest[kDigestSize];
  Digest(out, out.size(), digest);
  out.insert(out.end(), digest, digest + kDigestSize);
  return out;
}

// A relative path that names something inside its folder: components
// separated by '\', none empty, "." or "..", no drive, no '/', no NUL. The
// trash of a move may be empty.
bool IsConfined(const ByteString& path) {
  if (path.empty() || path.size() > kMaxPathLength) return false;
  if (path.find_first_of(ByteString("/:\0", 3)) != ByteString::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t end = path.find('\\', start);
    if (end == ByteString::npos) end = path.size();
    const size_t length = end - start;
    if (length == 0) return false;
    if (path[start] == '.' && (length == 1 || (length == 2 && path[start + 1] == '.'))) return false;
    if (end == path.size()) return true;
    start = end + 1;
  }
}

class Reader {
 public:
  Reader(const Bytes& bytes, size_t end) : bytes_(bytes), at_(kHeaderSize), end_(end) {}
  bool U8(uint8_t* value) {
    if (end_ - at_ < 1) return false;
    *value = bytes_[at_++];
    return true;
  }
  bool U32(uint32_t* value) {
    if (end_ - at_ < 4) return false;
    *value = 0;
    for (int i = 0; i < 4; ++i) *value |= uint32_t(bytes_[at_++]) << (8 * i);
    return true;
  }
  bool Path(ByteString* path, bool mayBeEmpty) {
    uint32_t length = 0;
    if (!U32(&length) || length > kMaxPathLength || end_ - at_ < length) return false;
    path->assign(reinterpret_cast<const char*>(&bytes_[at_]), length);
    at_ += length;
    return (mayBeEmpty && path->empty()) || IsConfined(*path);
  }
  bool AtEnd() const { return at_ == end_; }

 private:
  const Bytes& bytes_;
  size_t at_;
  const size_t end_;
};

int32_t KindOf(const ByteString& path) { return Tessaril::File::GetPathKind(path.c_str()); }
bool Exists(const ByteString& path) { return KindOf(path) != Tessaril::File::kPathMissing; }

// Reads and checks a journal; false with the reason when it is not whole or
// names a path outside its folder.
bool Read(const ByteString& path, Contents* contents, ByteString* why) {
  using namespace Tessaril::File;
  FileInfo info;
  if (!GetPathInfo(path.c_str(), &info) || info.kind != kPathFile) {
    *why = "it cannot be read";
    return false;
  }
  if (info.size < int64_t(kHeaderSize + kDigestSize) || uint64_t(info.size) > kMaxFileSize) {
    *why = "its size does not fit";
    return false;
  }
  Bytes bytes(size_t(info.size), 0);
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &file)) {
    *why = "it cannot be opened";
    return false;
  }
  const bool read = ReadAtExact(file, bytes.data(), 0, uint32_t(bytes.size()));
  (void)Close(file);
  if (!read) {
    *why = "it cannot be read";
    return false;
  }
  const size_t end = bytes.size() - kDigestSize;
  uint8_t digest[kDigestSize];
  Digest(bytes, end, digest);
  if (std::memcmp(bytes.data(), kMagic, sizeof(kMagic)) != 0 || std::memcmp(digest, &bytes[end], kDigestSize) != 0) {
    *why = "its checksum does not match";
    return false;
  }
  Reader reader(bytes, end);
  const uint8_t state = bytes[kStateOffset];
  auto u32At = [&bytes](size_t at) {
    return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 |
           uint32_t(bytes[at + 3]) << 24;
  };
  const uint32_t version = u32At(12);
  const uint32_t count = u32At(16);
  if (version != kVersion || state < kPrepared || state > kRemoving) {
    *why = "its format is unknown";
    return false;
  }
  contents->state = state;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t kind = 0;
    bool ok = reader.U8(&kind);
    if (ok && kind == kMoveRecord) {
      Move move;
      ok = reader.Path(&move.current, false) && reader.Path(&move.target, false) && reader.Path(&move.trash, true);
      if (ok) contents->moves.push_back(std::move(move));
    } else if (ok && (kind == kFileRemoval || kind == kFolderRemoval)) {
      Removal removal;
      removal.folder = kind == kFolderRemoval;
      ok = reader.Path(&removal.path, false);
      if (ok) contents->removals.push_back(std::move(removal));
    } else if (ok && kind == kScratchRecord) {
      ByteString scratch;
      ok = reader.Path(&scratch, false);
      if (ok) contents->scratch.push_back(std::move(scratch));
    } else {
      ok = false;
    }
    if (!ok) {
      *why = "it names a path outside its folder, or its records do not fit";
      return false;
    }
  }
  if (!reader.AtEnd()) {
    *why = "its records do not fit";
    return false;
  }
  return true;
}

// The paths of a journal, joined to its folder, checked against the links
// below the folder as the disk has them when they are used: a path that
// runs through a symbolic link or junction could lead out of the folder.
class Confinement {
 public:
  explicit Confinement(const ByteString& root) : root_(root) {}

  /// The absolute path; false when a folder on the way below the root is a
  /// link. `lastIsLink` tells whether the path itself is one.
  bool Resolve(const ByteString& relative, ByteString* path, bool* lastIsLink) {
    ByteString folder = root_;
    size_t start = 0;
    for (;;) {
      size_t end = relative.find('\\', start);
      const bool last = end == ByteString::npos;
      if (last) end = relative.size();
      const ByteString name = relative.substr(start, end - start);
      const bool link = IsLinkIn(folder, name);
      if (last) {
        *lastIsLink = link;
        *path = folder + '\\' + name;
        return true;
      }
      if (link) return false;
      folder += '\\';
      folder += name;
      start = end + 1;
    }
  }
  /// The entries of the folder changed (a move in it).
  void Changed(const ByteString& folder) { links_.erase(folder); }

 private:
  using NameSet = std::set<ByteString, Tessaril::String::LessNoCase, Tessaril::Memory::AllocSTL<ByteString>>;
  static bool CollectLink(const Tessaril::File::WalkEntry* entry) {
    if (entry->isLink) static_cast<NameSet*>(entry->user)->insert(ByteString(entry->name));
    return true;
  }
  bool IsLinkIn(const ByteString& folder, const ByteString& name) {
    auto found = links_.find(folder);
    if (found == links_.end()) {
      NameSet names;
      // A folder that cannot be listed (missing) holds no links.
      (void)Tessaril::File::ProcessDirFast(folder.c_str(), &names, CollectLink, Tessaril::File::kWalkLinksUnresolved);
      found = links_.emplace(folder, std::move(names)).first;
    }
    // Compared ignoring case: on a volume that tells the two apart a link
    // that differs in case only refuses the path too, the safe side.
    return found->second.count(name) != 0;
  }

  ByteString root_;
  std::map<ByteString, NameSet, std::less<ByteString>,
           Tessaril::Memory::AllocSTL<std::pair<const ByteString, NameSet>>>
      links_;
};

// One recovery: the journal's paths made absolute, the moves redone or
// undone, the deletions, the folders to flush and what went wrong.
class Recovery {
 public:
  Recovery(const ByteString& root, const Contents& contents, StatusList& results)
      : contents_(contents), results_(results), confinement_(root) {}

  // Every move not yet made is made, in order; false at the first refused.
  bool Forward() {
    for (const Move& move : contents_.moves) {
      ByteString current, target, trash;
      if (!Paths(move, &current, &target, &trash)) return false;
      const bool hasCurrent = Exists(current);
      if (!hasCurrent) continue;  // made (or its object was never made: then nothing is to move)
      if (!trash.empty() && Exists(target)) {
        if (Exists(trash) || !MoveIn(target, trash)) return false;
      }
      if (Exists(target) || !MoveIn(current, target)) return false;
    }
    return true;
  }

  // Every move that was made is undone, last first; false at the first
  // refused or when an old object is no longer where its move put it.
  bool Backward() {
    for (size_t i = contents_.moves.size(); i-- > 0;) {
      const Move& move = contents_.moves[i];
      ByteString current, target, trash;
      if (!Paths(move, &current, &target, &trash)) return false;
      if (Exists(target) && !Exists(current)) {
        // The new object stands at its own name: its old one must still be
        // under the trash name to come back.
        if (!trash.empty() && !Exists(trash)) return false;
        if (!MoveIn(target, current)) return false;
      }
      if (!trash.empty() && Exists(trash)) {
        if (Exists(target) || !MoveIn(trash, target)) return false;
      }
    }
    return true;
  }

  // The commit's deletions, children first as listed.
  void Removals() {
    for (const Removal& removal : contents_.removals) {
      ByteString path;
      bool link = false;
      if (!confinement_.Resolve(removal.path, &path, &link)) {
        Warn("{ErrorDeletingFile%s} (CommitJournal::Recover/link)", path.empty() ? removal.path : path);
        continue;
      }
      const int32_t kind = KindOf(path);
      if (kind == Tessaril::File::kPathMissing) continue;
      bool deleted;
      if (kind == Tessaril::File::kPathDirectory && !link) {
        deleted = Tessaril::File::RemoveDirectory(path.c_str());
      } else {
        (void)Tessaril::File::ResetAttributes(path.c_str());
        deleted = Tessaril::File::Delete(path.c_str());
      }
      if (deleted) {
        Touched(path);
      } else {
        Warn(removal.folder ? "{ErrorDeletingFolder%s} (CommitJournal::Recover)"
                            : "{ErrorDeletingFile%s} (CommitJournal::Recover)",
             path);
      }
    }
  }

  // The install's temporary names, with all that a temporary folder holds.
  void Scratch() {
    for (size_t i = contents_.scratch.size(); i-- > 0;) {
      ByteString path;
      bool link = false;
      if (!confinement_.Resolve(contents_.scratch[i], &path, &link)) continue;
      const int32_t kind = KindOf(path);
      if (kind == Tessaril::File::kPathMissing) continue;
      const bool deleted = kind == Tessaril::File::kPathDirectory && !link
                               ? Tessaril::File::RemoveDirectoryTree(path.c_str(), true)
                               : (static_cast<void>(Tessaril::File::ResetAttributes(path.c_str())),
                                  Tessaril::File::Delete(path.c_str()));
      if (deleted) {
        Touched(path);
      } else {
        Warn("{ErrorDeletingFile%s} (CommitJournal::Recover/temporary)", path);
      }
    }
  }

  void FlushTouched() {
    for (const ByteString& folder : touched_) (void)FlushFolder(folder);
    touched_.clear();
  }

 private:
  bool Paths(const Move& move, ByteString* current, ByteString* target, ByteString* trash) {
    bool link = false;
    if (!confinement_.Resolve(move.current, current, &link) || !confinement_.Resolve(move.target, target, &link))
      return false;
    trash->clear();
    return move.trash.empty() || confinement_.Resolve(move.trash, trash, &link);
  }
  bool MoveIn(const ByteString& from, const ByteString& to) {
    if (!Tessaril::File::Move(from.c_str(), to.c_str())) return false;
    confinement_.Changed(FolderOf(from));
    Touched(to);
    return true;
  }
  // The folder a resolved path lies in, as Confinement names folders.
  static ByteString FolderOf(const ByteString& path) { return path.substr(0, path.rfind('\\')); }
  void Touched(const ByteString& path) { touched_.insert(FolderOf(path)); }
  void Warn(const char* format, const ByteString& path) {
    results_.push_back(InstallerStatus::Warning(FormatLocalized(format, ToWindowsPath(path).c_str())));
  }

  const Contents& contents_;
  StatusList& results_;
  Confinement confinement_;
  std::set<ByteString, Tessaril::String::LessNoCase, Tessaril::Memory::AllocSTL<ByteString>> touched_;
};

ByteString TempPath(const ByteString& folder) { return PathIn(folder) + ".new"; }

bool WriteWhole(const ByteString& path, const Bytes& bytes) {
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &file)) return false;
  bool ok = true;
  constexpr size_t kPiece = 1u << 24;
  for (size_t at = 0; ok && at < bytes.size(); at += kPiece) {
    const size_t count = bytes.size() - at < kPiece ? bytes.size() - at : kPiece;
    ok = WriteAtCount(file, bytes.data() + at, int64_t(at), uint32_t(count));
  }
  ok = ok && Flush(file);
  return Close(file) && ok;
}

// Gone for sure: deleted, or a query found nothing there (a query that
// failed proves nothing, and the journal would stay unreported).
bool DeleteIfThere(const ByteString& path) {
  return Tessaril::File::Delete(path.c_str()) || IsKnownMissing(path);
}

InstallerStatus Damaged(const ByteString& path, const ByteString& why) {
  return InstallerStatus::Error(FormatLocalized(
      "The journal \"%s\" of an interrupted install cannot be used: %s. Nothing was changed; the files "
      "of that install may lie under temporary (\".temp\") or trash (\".Trash\") names. (CommitJournal::Recover)",
      ToWindowsPath(path).c_str(), why.c_str()));
}

}  // namespace

ByteString PathIn(const ByteString& folder) { return folder + '\\' + kFileName; }

ByteString RelativeTo(const ByteString& folder, const ByteString& path) {
  if (path.size() <= folder.size() + 1 || path[folder.size()] != '\\' ||
      !Tessaril::String::EqualsNoCaseN(path.c_str(), folder.c_str(), folder.size()))
    return ByteString();
  ByteString relative = path.substr(folder.size() + 1);
  return IsConfined(relative) ? relative : ByteString();
}

bool Write(const ByteString& folder, const Contents& contents) {
  const ByteString path = PathIn(folder);
  const ByteString temp = TempPath(folder);
  // The journal that stands goes only once the new one is durable: until
  // the rename one of the two is whole, and the older one tells the truth
  // (the new one describes work that has not begun).
  return DeleteIfThere(temp) && WriteWhole(temp, Encode(contents)) && DeleteIfThere(path) &&
         Tessaril::File::Move(temp.c_str(), path.c_str()) && FlushFolder(folder);
}

bool SetState(const ByteString& folder, uint8_t state) {
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  if (!Open(PathIn(folder).c_str(), kOpenRead | kOpenWrite | kOpenExisting, &file)) return false;
  const bool ok = WriteAtCount(file, &state, int64_t(kStateOffset), 1) && Flush(file);
  return Close(file) && ok;
}

bool Remove(const ByteString& folder) {
  const bool removed = DeleteIfThere(PathIn(folder)) && DeleteIfThere(TempPath(folder));
  return FlushFolder(folder) && removed;
}

InstallerStatus Recover(const ByteString& folder, StatusList& results) {
  const ByteString path = PathIn(folder);
  const ByteString temp = TempPath(folder);
  const bool standing = Exists(path);
  if (!standing && !Exists(temp)) return InstallerStatus();
  Contents contents;
  ByteString why;
  if (standing) {
    if (!Read(path, &contents, &why)) return Damaged(path, why);
  } else if (!Read(temp, &contents, &why)) {
    // Half written, and no journal under its own name: nothing of the
    // install it was to describe has begun.
    if (!Remove(folder)) return Damaged(temp, "it cannot be deleted");
    return InstallerStatus();
  } else if (contents.state == kCommitting) {
    // Whole, but the rename to its own name never came: the commit it
    // describes had not begun, only the placeholders stood. (One that says
    // "removing" was written once every move stood, and holds.)
    contents.state = kPrepared;
  }

  InstallLog& log = GetInstallLog();
  Recovery recovery(folder, contents, results);
  switch (contents.state) {
    case kCommitting:
      if (recovery.Forward()) {
        recovery.FlushTouched();  // every move durable before the first deletion
        recovery.Removals();
        log.AddLine(FormatString("Finished the commit of an interrupted install in %s.",
                                 ToWindowsPath(folder).c_str()));
        break;
      }
      if (!recovery.Backward()) {
        recovery.FlushTouched();
        return InstallerStatus::Error(FormatLocalized(
            "The interrupted install in \"%s\" can be neither finished nor undone: a file or folder of it "
            "cannot be moved. Its journal \"%s\" is kept for the next start. {ContactTechSupport} "
            "(CommitJournal::Recover)",
            ToWindowsPath(folder).c_str(), ToWindowsPath(path).c_str()));
      }
      log.AddLine(FormatString("Undid the commit of an interrupted install in %s.", ToWindowsPath(folder).c_str()));
      break;
    case kRemoving:
      if (!recovery.Forward()) {
        recovery.FlushTouched();
        return InstallerStatus::Error(FormatLocalized(
            "The interrupted install in \"%s\" cannot be finished: a file or folder of it cannot be moved. "
            "Its journal \"%s\" is kept for the next start. {ContactTechSupport} (CommitJournal::Recover)",
            ToWindowsPath(folder).c_str(), ToWindowsPath(path).c_str()));
      }
      recovery.FlushTouched();
      recovery.Removals();
      log.AddLine(FormatString("Finished the clean-up of an interrupted install in %s.",
                               ToWindowsPath(folder).c_str()));
      break;
    default:
      log.AddLine(FormatString("Removed what an interrupted install left in %s.", ToWindowsPath(folder).c_str()));
      break;
  }
  recovery.Scratch();
  recovery.FlushTouched();
  if (!Remove(folder)) {
    results.push_back(InstallerStatus::Warning(
        FormatLocalized("{ErrorDeletingFile%s} (CommitJournal::Recover/journal)", ToWindowsPath(path).c_str())));
  }
  return InstallerStatus();
}

}  // namespace CommitJournal
