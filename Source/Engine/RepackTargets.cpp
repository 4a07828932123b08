// The file, fork and archive targets. The operations of `repack_into` are in
// RepackTargetOperations.cpp; the macOS body of FileTarget::Postflight lives
// in the macOS layer (macos/Engine/).
#include "Engine/RepackTargets.h"

#include <algorithm>
#include <cstring>

#include "Engine/CommandLine.h"
#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerState.h"
#include "Engine/KVXArchive.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileErrors.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ThreadErrorContext.h"

namespace {

constexpr uint32_t kAllocationUnit = 4096;
constexpr uint32_t kArchivePriority = 2000;
constexpr uint32_t kOpenArchiveFlags = 0x10;
constexpr uint32_t kVerifiedStorage = kZFilePathUnbuffered | kZFilePathCache;
// Used for new archives of version 3 only; other versions get a chunk size of 0.
constexpr int32_t kVersion3ChunkSize = 0x4000;
constexpr uint32_t kCompressorFlag = 0x4;
constexpr uint32_t kCopyFlags = 0x200;
constexpr uint16_t kZlibCompression = 2;
constexpr uint32_t kWaitStepMilliseconds = 500;

// Compared as whole extensions and without regard to case, which is why "wav_" needs an entry
// beside "wav".
const char* const kNoCompressExtensions[] = {"kvx", "wav", "smk", "bik", "avi", "gif", "jpg", "mp3",
                                             "ogg", "ogv", "spz", "r3m", "png", "wav_", "shz"};

// Rounds up to whole units of 4096: 0 stays 0, 1 and 4096 give 4096, and 4097 gives 8192.
uint64_t RoundUpToAllocation(uint64_t bytes) {
  return (bytes + kAllocationUnit - 1) / kAllocationUnit * kAllocationUnit;
}

uint32_t CurrentPass() { return static_cast<uint32_t>(GetInstallerState().GetPass()); }

// The value of `key` in an options text of '/'-separated (key, value) pairs,
// read until a key or a value is empty; false when absent.
bool FindOption(const char* options, const char* key, ByteString& value) {
  const ByteString text(options ? options : "");
  // Steps over whole pairs, so a value that happens to equal the key is not taken for it. In
  // "a/1/b/2" the key "b" is found at field 2 and its value at field 3.
  for (uint32_t field = 0;; field += 2) {
    const ByteString name = GetDelimitedField(text, '/', field);
    ByteString found = GetDelimitedField(text, '/', field + 1);
    // An absent key ends the loop here, once the fields past the end of the text read as empty.
    // `value` is left untouched then.
    if (name.empty() || found.empty()) return false;
    if (name == key) {
      value = found;
      return true;
    }
  }
}

// The first character becomes the highest byte: "TEXT" gives 0x54455854. The casts to uint8_t keep
// characters above 0x7F from spreading their sign over the other bytes. Four readable characters
// are required.
uint32_t BigEndianCode(const char* four) {
  return (uint32_t(uint8_t(four[0])) << 24) | (uint32_t(uint8_t(four[1])) << 16) |
         (uint32_t(uint8_t(four[2])) << 8) | uint32_t(uint8_t(four[3]));
}

// Put together byte by byte, so the address needs no alignment: the bytes 78 56 34 12 give
// 0x12345678.
uint32_t LittleEndianWord(const uint8_t* bytes) {
  return uint32_t(bytes[0]) | (uint32_t(bytes[1]) << 8) | (uint32_t(bytes[2]) << 16) | (uint32_t(bytes[3]) << 24);
}

// The worse of two statuses; the first wins a tie.
InstallerStatus Worse(InstallerStatus first, const InstallerStatus& second) {
  if (second.level > first.level) first.Assign(second);
  return first;
}

InstallerStatus ArchiveError(const ByteString& message) {
  return InstallerStatus::ErrorWithAction(message, Action(kActionFile, ""));
}

}  // namespace

// ---------------------------------------------------------------------------
// FileTarget

FileTarget::FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    : RepackTarget(conflict, uninstall) {}

FileTarget::~FileTarget() = default;

std::unique_ptr<RepackTarget> FileTarget::Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                                 const char*) {
  return std::unique_ptr<RepackTarget>(new FileTarget(conflict, uninstall));
}

// Folder and name are joined as they stand, with no separator added, so the folder has to bring
// its own. A null name gives the folder alone.
ByteString FileTarget::GetOutputPath(const char* name) {
  // Made for every file (its withdrawal keeps it): in one allocation.
  const ByteString& folder = GetInstallerState().GetPath(InstallerState::kTargetPath);
  const size_t length = name ? std::strlen(name) : 0;
  ByteString path;
  path.reserve(folder.size() + length);
  path += folder;
  if (length) path.append(name, length);
  return path;
}

InstallerStatus FileTarget::ConflictCheck(const char* name, uint32_t line) {
  GetInstallerState().GetScope(InstallerState::kTargetPath, checkScope_);
  checkName_.assign(name ? name : "");
  // One resolution checks the name against the scope and yields both the path and, where possible,
  // its key. Scope, name and path are members, so their buffers serve file after file.
  const InstallerStatus resolved =
      ResolveDataPath(checkScope_, checkName_, line, PathUse::kWrite, checkPath_, &linkCheck_);
  if (resolved.IsFatal()) return resolved;
  // The path's key is made already: the registration takes it as it stands,
  // and what the check just read of its folder.
  if (linkCheck_.keyed) {
    // Points into linkCheck_, which the next file's check reuses, so it is good for this call
    // only. A negative parentKind means there is no reading of the folder to pass on.
    const ConflictManager::DiskReading folder{&linkCheck_.parent, linkCheck_.parentKind};
    return GetConflictManager().AddFileAtKey(CurrentPass(), linkCheck_.key, GetUninstall(), GetConflict(), false,
                                             linkCheck_.parentKind >= 0 ? &folder : nullptr);
  }
  // Without a ready key the conflict manager is given the whole resolved path instead.
  return GetConflictManager().AddFile(CurrentPass(), checkPath_, GetUninstall(), GetConflict(), false);
}

const ByteString& FileTarget::GetOutputKey(const char* name) {
  // Every file of the target lies below one folder: its key is made once,
  // not from each file's whole path again.
  const ByteString& folder = GetInstallerState().GetPath(InstallerState::kTargetPath);
  // The folder key is made again only when the target folder changes, so a target reused with
  // another folder does not build keys on the old one.
  if (folder != keyedFolder_) {
    keyedFolder_ = folder;
    folderKey_ = ConflictManager::NormalizePath(folder);
    const bool separated = !folder.empty() && (folder.back() == '\\' || folder.back() == '/');
    // The folder's key can serve as a prefix only if the folder ends in a separator and its key
    // goes beyond the root. Otherwise it is cleared, which sends GetOutputKey to the whole path
    // for each name.
    if (!separated || Tessaril::File::GetRootLength(folderKey_.c_str()) >= int32_t(folderKey_.size()))
      folderKey_.clear();
  }
  if (folderKey_.empty() || !name || !*name) {
    outputKey_ = ConflictManager::NormalizePath(GetOutputPath(name));
  } else {
    ConflictManager::SetChildKey(outputKey_, folderKey_, name);
  }
  // The reference is to a member that the next call overwrites: use it or copy it before asking
  // for another name's key.
  return outputKey_;
}

ByteString FileTarget::GetFillablePath(const char* name) {
  // Two writers of one placeholder would mix their bytes.
  ByteString disk;
  if (!GetConflictManager().HasSingleWriterAtKey(CurrentPass(), GetOutputKey(name), &disk)) return ByteString();
  std::replace(disk.begin(), disk.end(), '/', '\\');  // in Windows form, without a copy
  return disk;
}

InstallerStatus FileTarget::OpenPlaceholder(const char* name, bool resourceFork) {
  const ByteString disk = GetConflictManager().GetDiskPath(CurrentPass(), GetOutputPath(name));
  // A resource fork has its own way of opening, so the attempt to open in place below is for the
  // data only.
  if (resourceFork) return file_.OpenRF(disk);
  // The placeholder lies at exactly this path: opened in place, the file
  // lookup (a disk query per file) is spared. Anything else takes it.
  if (file_.OpenInPlace(disk).level < InstallerStatus::kError) return InstallerStatus();
  // The status of the failed attempt in place is dropped; this call's result is the one reported.
  return file_.Open(disk);
}

TargetOpenResult FileTarget::Open(const char* name, const char*, uint32_t, const char* options, uint32_t) {
  TargetOpenResult result;
  result.status = OpenPlaceholder(name, false);
  // Anything worse than a notice returns without a handle, and bytesWritten_ keeps its old value.
  if (result.status.level > InstallerStatus::kNotice) return result;
  ByteString codes;
  // The value is used only at exactly eight characters, four for the type and four for the
  // creator: "TEXTttxt" gives 0x54455854 and 0x74747874. Other lengths are ignored.
  if (FindOption(options, "type_and_creator", codes) && codes.size() == 8)
    result.status.Merge(file_.SetTypeAndCreator(BigEndianCode(codes.c_str()), BigEndianCode(codes.c_str() + 4)));
  // The handle is only lent: file_ goes on owning it, and Close and DiscardFile act on file_
  // whatever handle they are given.
  result.handle = file_.GetHandle();
  bytesWritten_ = 0;
  return result;
}

InstallerStatus FileTarget::WriteBytes(const void* data, uint32_t size) {
  bytesWritten_ += size;
  if (!file_.GetHandle()) return file_.Overwrite(size, data);  // the closed file's report
  return OverwriteFileHandle(file_.GetHandle(), size, data);
}

// Handle and position are ignored: the bytes go to file_ in the order they arrive, so a target has
// one output open at a time.
InstallerStatus FileTarget::Write(HZFile*, const void* data, uint32_t size, int64_t) { return WriteBytes(data, size); }

InstallerStatus FileTarget::TakeFilledBytes(HZFile*, uint32_t size) {
  if (!file_.GetHandle()) return file_.Overwrite(size, nullptr);  // the closed file's report
  // Nothing is written here; the size is only counted, so that Close reports these bytes together
  // with those that went through WriteBytes.
  bytesWritten_ += size;
  return InstallerStatus();
}

// Takes an output that was filled without Open and Close, and so does the counting that
// CloseCounting would have done. A type and creator can be set only through an open file, so an
// output with that option is refused before anything is counted.
bool FileTarget::TakeFilledOutput(const char* name, uint32_t size, const char* options, bool flushed) {
  ByteString codes;
  if (FindOption(options, "type_and_creator", codes)) return false;
  GetInstallerState().AddBytesWritten(RoundUpToAllocation(size));
  GetInstallerState().AddFileBytes(size);
  // The fill flushed the bytes, and nothing writes the file after them.
  if (flushed) GetConflictManager().NoteDurable(CurrentPass(), GetOutputPath(name));
  return true;
}

InstallerStatus FileTarget::CloseCounting(uint64_t bytes) {
  // Two totals are kept, one in whole allocation units and one exact: a file of 5000 bytes adds
  // 8192 here and 5000 below.
  GetInstallerState().AddBytesWritten(RoundUpToAllocation(bytes));
  GetInstallerState().AddFileBytes(bytes);
  return file_.Close();
}

InstallerStatus FileTarget::Close(HZFile*) { return CloseCounting(bytesWritten_); }

InstallerStatus FileTarget::DiscardFile(HZFile*) {
  // Resizing needs the open file, so it comes before the close. The file stays behind empty,
  // nothing is counted, and the worse of the two results is returned.
  const InstallerStatus resized = file_.Resize(0);
  return Worse(resized, file_.Close());
}

InstallerStatus FileTarget::Preflight(const char* name) {
  // One look at the running programs serves the target's whole pass: a walk
  // of the process table per file cost more than everything else the
  // install does with a small file. The wait below looks again each time.
  if (!runningPrograms_) runningPrograms_.reset(new Tessaril::Process::RunningPrograms());
  // Where no program runs at, above or inside the target folder, none of its
  // files can be part of one: the usual case asks nothing per file.
  const ByteString& folder = GetInstallerState().GetPath(InstallerState::kTargetPath);
  // folderChecked_ is needed beside the comparison: an empty target folder would equal the initial
  // checkedFolder_ and pass as already checked.
  if (!folderChecked_ || folder != checkedFolder_) {
    checkedFolder_ = folder;
    folderChecked_ = true;
    folderClear_ = !runningPrograms_->MayHaveBelow(ToWindowsPath(folder).c_str());
  }
  if (folderClear_) return InstallerStatus();
  const ByteString path = GetOutputPath(name);
  // An output the conflict manager finds no object for cannot be a running program, so there is
  // nothing to wait for.
  if (!GetConflictManager().FindObject(path)) return InstallerStatus();
  uint32_t processId = 0;
  if (!runningPrograms_->Has(ToWindowsPath(path).c_str(), &processId, false)) return InstallerStatus();
  // The program is known to run, so the loop waits before it asks again. Each round shows the
  // message for 500 ms and blanks it for 500 ms, and a cancel is noticed once a round.
  do {
    PostProgressStatus(FormatLocalized("{WaitingForFileClose}").c_str(), "", false);
    Tessaril::Thread::Sleep(kWaitStepMilliseconds);
    PostProgressStatus("", "", false);
    Tessaril::Thread::Sleep(kWaitStepMilliseconds);
    if (IsCancelRequested()) return InstallerStatus::Stopped(FormatLocalized("{FilesMustBeClosed}"));
  } while (Tessaril::Process::IsProgramRunning(ToWindowsPath(path).c_str(), &processId, false));
  // Replaces the blank status that the last round of waiting left behind.
  PostProgressStatus(FormatLocalized("{PreparingToInstall}").c_str(), "", false);
  return InstallerStatus();
}

InstallerStatus FileTarget::ReleaseTarget() {
  // A cancelled install keeps nothing half written.
  if (IsCancelRequested() && file_.GetHandle()) {
    (void)ZFileSetFileSize(file_.GetHandle(), 0);
    // Follows the truncation, which still needs the handle.
    file_.ReleaseHandle();
  }
  (void)file_.Close();
  // The result of the last close is dropped, so releasing a file target succeeds in every case.
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// ForkTarget

ForkTarget::ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
    : FileTarget(conflict, uninstall) {}

std::unique_ptr<RepackTarget> ForkTarget::Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                                 const char*) {
  return std::unique_ptr<RepackTarget>(new ForkTarget(conflict, uninstall));
}

TargetOpenResult ForkTarget::Open(const char* name, const char* sourceName, uint32_t size, const char*, uint32_t) {
  // The announced size is kept for Write, which needs it to recognise the last block, and for
  // Close, which counts it.
  openSize_ = size;
  received_ = 0;
  bytesWritten_ = 0;
  const char* fileName = Tessaril::String::FindFileName(sourceName ? sourceName : "");
  TargetOpenResult result;
  // The prefix is read from the source's file name, not from the output's, and case does not
  // matter: "Art\RF.Icon" goes to the resource fork, "Art\DF.Icon" to the data fork, and
  // "Art\Icon" is refused.
  const bool data = Tessaril::String::EqualsNoCaseN(fileName, "DF.", 3);
  const bool resource = Tessaril::String::EqualsNoCaseN(fileName, "RF.", 3);
  if (!data && !resource) {
    result.status = InstallerStatus::Error(FormatLocalized(
        "Couldn't identify destination fork of \"%s\"; the destination filename wasn't prefixed with either "
        "\"DF.\" or \"RF.\" {ContactTechSupport} (ForkTarget::Open)",
        ToWindowsPath(sourceName ? sourceName : "").c_str()));
    return result;
  }
  // Kept for Write, which looks for a trailer in the data fork only.
  resourceFork_ = resource;
  result.status = OpenPlaceholder(name, resourceFork_);
  result.handle = file_.GetHandle();
  return result;
}

InstallerStatus ForkTarget::Write(HZFile*, const void* data, uint32_t size, int64_t) {
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  // Only the block that ends the file can end in the trailer: a chunk in the
  // middle of a long copy may hold the same bytes by chance.
  const bool lastBlock = uint64_t(received_) + size >= openSize_;
  // Counts the block as it arrived, before a trailer is cut off. With 100000 bytes announced,
  // blocks of 65536 and 34464 make the second one the last. The sum above is taken in 64 bits so
  // that it cannot wrap.
  received_ += size;
  InstallerStatus status;
  if (!resourceFork_ && lastBlock && size >= kTrailerSize) {
    // The trailer is the very end of the block and is looked at only when the block holds it
    // whole. Its words are little-endian: the magic at offset 0, the flags at 8, the type at 12
    // and the creator at 16.
    const uint8_t* trailer = bytes + size - kTrailerSize;
    if (LittleEndianWord(trailer) == kTrailerMagic) {
      const uint32_t flags = LittleEndianWord(trailer + 8);
      // Only `size` shrinks, which keeps the trailer out of the file; the words below are still
      // read from the block.
      if (flags & kTrailerStrip) size -= kTrailerSize;
      if (flags & kTrailerTypeAndCreator) {
        status.Merge(file_.SetTypeAndCreator(LittleEndianWord(trailer + 12), LittleEndianWord(trailer + 16)));
        if (status.IsFatal()) return status;
      }
      if (flags & kTrailerFinderFlags) {
        // The upper half of the flags word carries the Finder flags: 0x04000000 yields 0x0400. The
        // lower half is cut off by the shift.
        status.Merge(file_.SetFinderFlags(static_cast<uint16_t>(flags >> 16)));
        if (status.IsFatal()) return status;
      }
    }
  }
  // Reached after the attributes are set, so a fatal failure there leaves this block unwritten. A
  // stripped block may have no bytes left to write.
  return Worse(status, WriteBytes(bytes, size));
}

// Counts the announced size and not bytesWritten_, so a trailer that was cut off is included.
InstallerStatus ForkTarget::Close(HZFile*) { return CloseCounting(openSize_); }

// Replaces the wait for running programs that FileTarget does here.
InstallerStatus ForkTarget::Preflight(const char*) { return InstallerStatus(); }
InstallerStatus ForkTarget::Postflight(const char*) { return InstallerStatus(); }

// ---------------------------------------------------------------------------
// KVXTarget

bool KVXTarget::IsNoCompressName(const char* name) {
  const char* extension = Tessaril::String::FindExtension(name ? name : "");
  for (const char* listed : kNoCompressExtensions)
    if (Tessaril::String::EqualsNoCase(extension, listed)) return true;
  return false;
}

// Only stores its arguments. The archive is opened by the first call of GetKVXArchive, so a phase
// that never asks for it leaves the file alone.
KVXTarget::KVXTarget(const ByteString& path, uint32_t version, const ConflictResolution& conflict,
                     const UninstallInfo* uninstall)
    : RepackTarget(conflict, uninstall), path_(path), version_(version) {}

KVXTarget::~KVXTarget() {
  // Only a target that was never released still holds its archive.
  if (!archive_.IsNull()) (void)ZFileCloseArchive(archive_);
}

std::unique_ptr<RepackTarget> KVXTarget::Create(const ByteString& path, uint32_t version,
                                                const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                                const char*) {
  return std::unique_ptr<RepackTarget>(new KVXTarget(path, version, conflict, uninstall));
}

// The archive file is what gets registered, under the same path that OpenArchiveLocked later turns
// into a disk path.
InstallerStatus KVXTarget::ConflictCheckContainer() {
  return GetConflictManager().AddFile(CurrentPass(), path_, GetUninstall(), GetConflict(), false);
}

uint32_t KVXTarget::SelectCompression(const char* name, uint32_t flags) {
  // The flag is only ever added: a caller who passes it for a listed extension gets it back.
  return IsNoCompressName(name) ? flags : flags | kCompressedFlag;
}

InstallerStatus KVXTarget::GetKVXArchive(HZArchive* out) {
  // Held over both the test and the opening, so that two threads cannot open the archive twice.
  // After a failure archive_ is still null, `out` receives null, and the next call tries again.
  Tessaril::Lock::ScopedMutex hold(lock_.Get());
  InstallerStatus status;
  if (archive_.IsNull()) status = OpenArchiveLocked();
  if (out) *out = archive_;
  return status;
}

// The caller must hold lock_. archive_ is set only once the archive is really open, so a null
// archive_ means "not open" to the other methods.
InstallerStatus KVXTarget::OpenArchiveLocked() {
  const ByteString disk = ToWindowsPath(GetConflictManager().GetDiskPath(CurrentPass(), path_));
  const bool nondestructive = GetCommandLineOption(kOptionNondestructive)[0] != '\0';
  // An option counts as given when its text is not empty. Either of the two drops the extra
  // storage flags.
  const bool unverified = nondestructive || GetCommandLineOption(kOptionNoverify)[0] != '\0';
  HZFile* storage = nullptr;
  if (!ZFileOpenPathIOUnit(disk.c_str(), kZFilePathWrite | (unverified ? 0 : kVerifiedStorage), nullptr, &storage) ||
      !storage)
    return ArchiveError(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (KVXTarget::Open/IOUnit)",
                                        ToWindowsPath(path_).c_str()));
  const int64_t size = ZFileGetFileSize(storage);
  if (size < 0) {
    (void)HZFile::Release(storage);
    return ArchiveError(FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (KVXTarget::Open)",
                                        GetLastErrorCode(), ToWindowsPath(path_).c_str()));
  }
  // The starting point for ReportConsumedDiskSpace, which counts only growth beyond it.
  sizeAtOpen_ = size;
  HZArchive archive;
  bool opened;
  // An existing file with content is opened as an archive and keeps what it holds; an empty one
  // gets a new archive created in it.
  if (size > 0) {
    opened = ZFileOpenArchiveFromIOUnit(storage, disk.c_str(), kArchivePriority, kOpenArchiveFlags, &archive);
  } else {
    ZFileCreateArchiveParams params;
    params.md5ChunkSize = version_ == 3 ? kVersion3ChunkSize : 0;
    opened = ZFileCreateArchive(storage, disk.c_str(), kArchivePriority, 0, &archive, &params);
  }
  (void)HZFile::Release(storage);
  // By now this method has given up its own reference to the storage, whether or not the opening
  // worked.
  if (!opened || archive.IsNull())
    return ArchiveError(FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (KVXTarget::Open/ZFile)",
                                        ToWindowsPath(path_).c_str()));
  archive_ = archive;
  if (nondestructive) {
    // No compression list: the library refuses an empty one and keeps its own.
    (void)ZFileSetChecksumFlags(archive_, 1);
  } else {
    (void)ZFileSetChecksumFlags(archive_, 5);
    (void)ZFileSetArchiveCompressionTypes(archive_, 1, &kZlibCompression);
  }
  return InstallerStatus();
}

// For messages only: the archive's path and the name within it, as in "Data\a.kvx : b\c.txt".
ByteString KVXTarget::NameInArchive(const ByteString& name) const { return ToWindowsPath(path_ + " : " + name); }

TargetOpenResult KVXTarget::Open(const char* name, const char*, uint32_t size, const char* options, uint32_t flags) {
  TargetOpenResult result;
  HZArchive archive;
  result.status = GetKVXArchive(&archive);
  // Set whatever the caller passed, so a file of the same name already in the archive is replaced.
  flags |= ZFILE_CREATE_REPLACE;
  const ByteString file(name ? name : "");
  ByteString marker;
  // Only the option's presence counts, its value is not used. The marker is skipped when the
  // archive did not open.
  if (result.status.level <= InstallerStatus::kNotice && FindOption(options, "delete_marker", marker))
    (void)ZFileCreateDeleteMarker(archive, file.c_str());
  if (file.empty()) {
    result.status = ArchiveError(
        FormatLocalized("{CouldntOpenFile%s} {ContactTechSupport} (KVXTarget::Open/path)", "<unknown>"));
    return result;
  }
  HZFile* handle = nullptr;
  if (!ZFileCreateFile(archive, file.c_str(), size, flags, &handle) || !handle) {
    result.status = ArchiveError(
        FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVXTarget::Write/ZFileCreateFile)",
                        ZFileGetLastError(), NameInArchive(file).c_str()));
    return result;
  }
  // The caller holds this handle until it passes it to Close or DiscardFile, one of which must
  // follow.
  result.handle = handle;
  return result;
}

InstallerStatus KVXTarget::Write(HZFile* handle, const void* data, uint32_t size, int64_t) {
  // The handle alone selects the file, unlike in FileTarget, where the target's one open file is
  // written. A null handle is reported as a write error.
  if (handle && ZFileWriteFile(handle, data, size)) return InstallerStatus();
  return ArchiveError(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KVXTarget::Write/ZFileWriteFile)",
                                      NameInArchive(HZFile::GetNameForWrapper(handle)).c_str()));
}

InstallerStatus KVXTarget::Close(HZFile* handle) {
  if (!handle) return InstallerStatus();
  // Read before the release, since the handle cannot be asked for its name afterwards and the
  // error message needs it.
  const ByteString name = HZFile::GetNameForWrapper(handle);
  if (HZFile::Release(handle)) return InstallerStatus();
  return ArchiveError(FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (KVXTarget::Close)",
                                      ZFileGetLastError(), NameInArchive(name).c_str()));
}

InstallerStatus KVXTarget::DiscardFile(HZFile* handle) {
  if (!handle) return InstallerStatus();
  // The name has to be taken while the handle is still valid; the deletion below needs it. A
  // handle without a name is just closed.
  const ByteString name = HZFile::GetNameForWrapper(handle);
  (void)ZFileDiscardAndCloseFile(handle);
  if (!name.empty()) (void)ZFileDeleteFile(archive_, name.c_str(), 0);
  return InstallerStatus();
}

InstallerStatus KVXTarget::OpenCompressor(uint32_t size, uint32_t flags, HZFile** out) {
  // Cleared first, so that the caller finds null when the archive cannot be opened.
  if (out) *out = nullptr;
  HZArchive archive;
  InstallerStatus status = GetKVXArchive(&archive);
  if (status.IsFatal()) return status;
  if (!ZFileOpenKavexCompressor(archive, size, flags | kCompressorFlag, out) || !out || !*out)
    return ArchiveError(FormatLocalized("{Error%dOpening%s} {ContactTechSupport} (KVXTarget::OpenCompressor)",
                                        ZFileGetLastError(), ToWindowsPath(path_).c_str()));
  return status;
}

InstallerStatus KVXTarget::ReportConsumedDiskSpace(HZFile* storage) {
  const int64_t size = ZFileGetFileSize(storage);
  if (size < 0)
    return ArchiveError(
        FormatLocalized("{Error%dGettingSizeOf%s} {ContactTechSupport} (KVXTarget::ReportConsumedDiskSpace)",
                        GetLastErrorCode(), ToWindowsPath(path_).c_str()));
  // Only growth is counted: an archive opened at 1000000 bytes and now at 1250000 adds 250000,
  // while one that shrank adds nothing.
  if (size > sizeAtOpen_) {
    GetInstallerState().AddBytesWritten(static_cast<uint64_t>(size - sizeAtOpen_));
    GetInstallerState().AddFileBytes(static_cast<uint64_t>(size - sizeAtOpen_));
  }
  // Moves the starting point, so that a second report does not count the same growth again.
  sizeAtOpen_ = size;
  return InstallerStatus();
}

bool KVXTarget::GetArchiveStorage(HZArchive archive, HZFile** out) { return ZFileGetArchiveIOUnit(archive, out); }

InstallerStatus KVXTarget::ReleaseTarget() {
  if (archive_.IsNull()) return InstallerStatus();
  // Outstanding jobs come first: the archive must not be closed or discarded under them. Their
  // status is kept and takes precedence over later failures if it is fatal.
  InstallerStatus status = WaitForJobs(false);
  const HZArchive archive = archive_;
  // Cleared before any of the returns below, so that neither the destructor nor a second release
  // closes the same archive again.
  archive_ = HZArchive();
  // A cancelled installation discards the archive instead of flushing and closing it, and counts
  // no disk space.
  if (IsCancelRequested()) {
    (void)ZFileDiscardArchive(archive);
    return status;
  }
  const ByteString windows = ToWindowsPath(path_);
  HZFile* storage = nullptr;
  // This reference to the storage outlives the archive: the size is read through it after the
  // close, when nothing more is written, and it is released last.
  if (!GetArchiveStorage(archive, &storage) || !storage) {
    // Still closed: an archive left open would keep its file from the
    // commit's move.
    (void)ZFileCloseArchive(archive);
    return ArchiveError(FormatLocalized(
        "Unable to retrieve the IOUnit for \"%s\". {ContactTechSupport} (KVXTarget::ReleaseTarget)", windows.c_str()));
  }
  // The archive's last bytes go out here: a full disk is said as such.
  if (!ZFileFlushArchiveStorage(archive) && !status.IsFatal())
    status.Assign(IsDiskFullFailure() ? DiskFullError(path_, 0, "KVXTarget::ReleaseTarget")
                                      : ArchiveError(FormatLocalized("{ErrorVerifying%sonDisk%s} {ContactTechSupport}",
                                                                     windows.c_str(),
                                                                     GetPathRootOrUnknown(windows).c_str())));
  // The archive is closed even when the flush failed or the jobs did; the first fatal error is the
  // one that stays in the status.
  if (!ZFileCloseArchive(archive) && !status.IsFatal())
    status.Assign(IsDiskFullFailure() ? DiskFullError(path_, 0, "KVXTarget::ReleaseTarget")
                                      : ArchiveError(FormatLocalized("{Error%dClosing%s} {ContactTechSupport}",
                                                                     ZFileGetLastError(), windows.c_str())));
  // Consumed space is counted only for an archive that was flushed and closed without a fatal
  // error.
  if (!status.IsFatal()) status.Merge(ReportConsumedDiskSpace(storage));
  (void)HZFile::Release(storage);
  return status;
}

InstallerStatus KVXTarget::DoKVXCopy(KVXFile& source, const char* name) {
  HZArchive archive;
  InstallerStatus status = GetKVXArchive(&archive);
  if (status.IsFatal()) return status;
  uint32_t size = 0;
  // The size serves only the message about a full disk, but a source that cannot tell it is not
  // copied at all.
  status.Merge(source.GetFileSize(&size));
  if (status.IsFatal()) return status;
  // Copies straight from the source file into the archive, without Open, Write or Close of this
  // target.
  if (ZFileCopyFile(source.GetHandle(), archive, name, kCopyFlags, 0)) return status;
  // Fetched at once, before the calls that build the messages can replace the library's last
  // error.
  const int32_t code = ZFileGetLastError();
  const ByteString target = NameInArchive(name ? name : "");
  // This code is reported as a failure to read, so the message names the source archive and its
  // disk, not the target.
  if (code == 2002) {
    const ByteString from = ToWindowsPath(source.GetArchiveName());
    return ArchiveError(
        FormatLocalized("{MediaError%dReading%sin%sonDisk%s} {ContactTechSupport} (KVXTarget::DoKVXCopy)", code,
                        ToWindowsPath(source.GetFileName()).c_str(), from.c_str(), GetPathRootOrUnknown(from).c_str()));
  }
  // Code 2003 alone does not prove a full disk; IsDiskFullFailure has to confirm it. This test
  // must precede the plain 2003 case below, which would otherwise report every such failure as a
  // simple write error.
  if (code == ZFILE_ERROR_DISK_FULL || (code == 2003 && IsDiskFullFailure()))
    return DiskFullError(path_, size, "KVXTarget::DoKVXCopy");
  if (code == 2003)
    return ArchiveError(FormatLocalized("{ErrorWriting%s} {ContactTechSupport} (KVXTarget::DoKVXCopy)", target.c_str()));
  return ArchiveError(
      FormatLocalized("{Error%dWriting%s} {ContactTechSupport} (KVXTarget::DoKVXCopy)", code, target.c_str()));
}
