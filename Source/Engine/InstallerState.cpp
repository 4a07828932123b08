// The installer state: channel stacks, reuse and patch lists, the search
// list, the end of a phase and the launch-on-shutdown paths.
#include "Engine/InstallerState.h"

#include "Engine/PathHelpers.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/String.h"

namespace {

// The close of a popped entry; the entry is gone whatever the result.
InstallerStatus CloseEntry(const ArchiveEntry& entry, const char* tag) {
  if (entry.handle.IsNull()) return InstallerStatus();
  const ByteString name = GetArchiveNameOrAny(entry.handle);
  if (ZFileCloseArchive(entry.handle)) return InstallerStatus();
  return InstallerStatus::Error(
      FormatLocalized("{Error%dClosing%s} {ContactTechSupport} (%s)", ZFileGetLastError(), name.c_str(), tag));
}

}  // namespace

InstallerState::InstallerState() = default;

InstallerState::~InstallerState() { Reset(); }

// Reserves the number of the next push, so a caller can know it before the archive is on a stack.
// With the counter at 5 this returns 6, the next PushArchive stores 6 and the one after it 7.
uint32_t InstallerState::NextArchiveSequence() {
  ++archiveSequence_;
  sequenceTaken_ = true;
  return archiveSequence_;
}

// The range check comes before any change, so a refused push leaves the handle with the caller and
// a reserved sequence still reserved.
InstallerStatus InstallerState::PushArchive(int32_t channel, HZArchive handle) {
  if (channel < 0 || channel >= kChannelCount)
    return InstallerStatus::Error(FormatString("Archive channel %d is out of range. (InstallerState::PushArchive)",
                                               static_cast<int>(channel)));
  // A placeholder takes a sequence of its own too: two tops of one sequence
  // would let the end of the inner element close the outer archive.
  if (!sequenceTaken_) ++archiveSequence_;
  sequenceTaken_ = false;
  stacks_[channel].push_back(ArchiveEntry{handle, archiveSequence_});
  MarkStale(channel);
  return InstallerStatus();
}

// Finds the newest entry over all channels. Sequences rise within a stack, so comparing the last
// entries is enough: with 4 on top of channel 0 and 6 on top of channel 2, the answer is 2. An
// entry needs a sequence above 0 to be seen.
int32_t InstallerState::GetTopChannel() const {
  uint32_t best = 0;
  int32_t bestChannel = kNoChannel;
  for (int32_t channel = 0; channel < kChannelCount; ++channel) {
    if (stacks_[channel].empty()) continue;
    if (stacks_[channel].back().sequence > best) {
      best = stacks_[channel].back().sequence;
      bestChannel = channel;
    }
  }
  return bestChannel;
}

// Points into the stack itself, so the result must not be kept past the pop of that entry.
const ArchiveEntry* InstallerState::GetTopArchiveEntry() const {
  const int32_t channel = GetTopChannel();
  return channel == kNoChannel ? nullptr : &stacks_[channel].back();
}

size_t InstallerState::GetChannelDepth(int32_t channel) const {
  return channel >= 0 && channel < kChannelCount ? stacks_[channel].size() : 0;
}

InstallerStatus InstallerState::PopArchive() {
  const int32_t channel = GetTopChannel();
  if (channel == kNoChannel) return InstallerStatus::Error("Archive stack is unbalanced. (InstallerState::PopArchive)");
  // A copy, because the close needs the handle after the entry has left the stack.
  const ArchiveEntry entry = stacks_[channel].back();
  stacks_[channel].pop_back();
  MarkStale(channel);
  return CloseEntry(entry, "InstallerState::PopArchive");
}

// The cached list holds pointers into the stack of one channel only; a change to another channel
// leaves it valid.
void InstallerState::MarkStale(int32_t channel) {
  if (channel == searchListChannel_) searchListStale_ = true;
}

// Builds the list from lowest to highest priority, since FindInputFile walks it from the back.
// There is one cache for all channels: a call for another channel refills the list an earlier
// reference still names.
const InstallerState::SearchList& InstallerState::GetArchiveList(int32_t channel) {
  if (!searchListStale_ && searchListChannel_ == channel) return searchList_;
  searchList_.clear();
  for (const ArchiveEntry& entry : reuse_) searchList_.push_back(&entry);
  for (const ArchiveEntry& entry : patch_) searchList_.push_back(&entry);
  // A channel out of range still gets the reuse and patch archives.
  if (channel >= 0 && channel < kChannelCount)
    for (const ArchiveEntry& entry : stacks_[channel]) searchList_.push_back(&entry);
  searchListChannel_ = channel;
  searchListStale_ = false;
  return searchList_;
}

void InstallerState::AddReuseArchive(HZArchive handle) {
  // The fixed sequence marks the entry's kind for FindInputFile. These entries are on no channel
  // stack, so PopArchive does not reach them.
  reuse_.push_back(ArchiveEntry{handle, kReuseSequence});
  searchListStale_ = true;
}

void InstallerState::AddPatchArchive(HZArchive handle) {
  patch_.push_back(ArchiveEntry{handle, kPatchSequence});
  searchListStale_ = true;
}

// Closes from the back and stops at the first fatal failure. The failed entry is already off the
// list, so another call goes on with the ones before it.
InstallerStatus InstallerState::ClearList(EntryList& list, const char* tag) {
  while (!list.empty()) {
    const ArchiveEntry entry = list.back();
    list.pop_back();
    searchListStale_ = true;
    InstallerStatus status = CloseEntry(entry, tag);
    if (status.IsFatal()) return status;
  }
  return InstallerStatus();
}

InstallerStatus InstallerState::ClearReuseArchives() {
  return ClearList(reuse_, "InstallerState::ClearReuseArchives");
}

InstallerStatus InstallerState::ClearPatchArchives() {
  return ClearList(patch_, "InstallerState::ClearPatchArchives");
}

// The target stays the caller's and must outlive its use here; one adopted earlier is destroyed.
void InstallerState::SetRepackTarget(RepackTarget* target) {
  ownedTarget_.reset();
  repackTarget_ = target;
}

void InstallerState::AdoptRepackTarget(std::unique_ptr<RepackTarget> target) {
  // Read before the move, which leaves the parameter null.
  repackTarget_ = target.get();
  ownedTarget_ = std::move(target);
}

// Serves borrowed and adopted targets alike. The target is forgotten even if its release fails, so
// a second call does nothing and succeeds.
InstallerStatus InstallerState::ReleaseRepackTarget() {
  if (!repackTarget_) return InstallerStatus();
  InstallerStatus status = repackTarget_->ReleaseTarget();
  repackTarget_ = nullptr;
  ownedTarget_.reset();
  return status;
}

void InstallerState::EndPhase() {
  // Only a script error leaves a target current here; its end tag never came.
  if (ownedTarget_) (void)ReleaseRepackTarget();
  // Counted up front: PopArchive removes one entry even when its close fails, so stacks of 2, 0
  // and 1 entries take exactly three calls, newest first.
  size_t entries = 0;
  for (const EntryList& stack : stacks_) entries += stack.size();
  for (size_t i = 0; i < entries; ++i) (void)PopArchive();
  SetPath(kSourcePath, ByteString());
  SetPath(kBasePath, ByteString());
  SetPath(kTargetPath, ByteString());
  // Restarted only once the stacks are empty; an older entry left with a higher number would hide
  // new pushes from GetTopChannel.
  archiveSequence_ = kFirstArchiveSequence;
  sequenceTaken_ = false;
  pass_ = 0;
}

void InstallerState::SetScopedPath(int32_t index, const ByteString& path, const ByteString& root, bool confined) {
  paths_[index] = path;
  roots_[index] = root;
  confined_[index] = confined;
}

// Also drops what EndPhase leaves for the next phase: the uninstall lines, the counters and the
// reuse and patch archives.
void InstallerState::Reset() {
  EndPhase();
  uninstallLines_.clear();
  nonfatalDepth_ = 0;
  bytesWritten_ = 0;
  fileBytes_ = 0;
  (void)ClearReuseArchives();
  (void)ClearPatchArchives();
}

// Sets both paths together, and null clears both. The second gets ".patch" before the extension: a
// launch path ending in Launcher.exe gives one ending in Launcher.patch.exe.
void InstallerState::SetLaunchOnShutdown(const char* path) {
  if (!path) {
    launchPath_.clear();
    patchProcessPath_.clear();
    return;
  }
  launchPath_ = ToWindowsPath(path);
  const size_t dot = static_cast<size_t>(Tessaril::String::FindExtensionDot(launchPath_.c_str()) - launchPath_.c_str());
  patchProcessPath_ = launchPath_.substr(0, dot) + ".patch" + launchPath_.substr(dot);
}

InstallerState& GetInstallerState() {
  static InstallerState state;
  return state;
}

// ---------------------------------------------------------------------------
// The input lookup

namespace {

bool IsAllZero(const uint8_t* digest) {
  for (int i = 0; i < 16; ++i)
    if (digest[i]) return false;
  return true;
}

}  // namespace

// Returns the first archive that answers for the path, or a null handle. The handle still belongs
// to the state, which closes it when its entry is popped or cleared.
HZArchive FindInputFile(const ByteString& path, const uint8_t* digest, int32_t channel, InputEntry* found) {
  InstallerState& state = GetInstallerState();
  // Held until the return, because the list is a shared cache that another lookup could rebuild
  // during the walk.
  Tessaril::Lock::ScopedMutex hold(state.GetArchiveLookupLock());
  const InstallerState::SearchList& list = state.GetArchiveList(channel);
  if (list.empty()) return HZArchive();
  const bool anyContent = !digest || IsAllZero(digest);
  // Without a base path the name is the path itself: no copy per file.
  const ByteString& base = state.GetPath(InstallerState::kBasePath);
  // Joined without a separator, so the base path has to bring its own.
  const ByteString joined = base.empty() ? ByteString() : base + path;
  const ByteString& name = base.empty() ? path : joined;
  // From the back: the channel's newest archive first, then its older ones, then patch archives,
  // then reuse archives.
  for (auto at = list.rbegin(); at != list.rend(); ++at) {
    const ArchiveEntry* entry = *at;
    // Reuse and patch archives only answer for a particular content.
    if (anyContent &&
        (entry->sequence == InstallerState::kReuseSequence || entry->sequence == InstallerState::kPatchSequence))
      continue;
    // Placeholders have no archive to ask.
    if (entry->handle.IsNull()) continue;
    ZFileBlockRecord record;
    int32_t blockIndex = -1;
    const int code = GetFileBlockEntry(name.c_str(), anyContent ? nullptr : digest, entry->handle, 0, nullptr,
                                       nullptr, &blockIndex, nullptr, -1, &record);
    // A delete marker does not end the search, so an older archive can still supply the file. Any
    // other code settles on this archive.
    if (code == ZFILE_LOOKUP_NOT_FOUND || code == ZFILE_LOOKUP_DELETE_MARKER) continue;
    // Only an entry of the very name the builders open (no base path).
    if (found && code == ZFILE_LOOKUP_IN_TABLES && name.size() == path.size()) {
      // Written only for a hit in the tables; otherwise the record keeps what the caller put
      // there, so it should come in initialised.
      found->inTables = true;
      found->storedSize = record.storedSize;
      found->fileSize = record.fileSize;
      found->flags = record.flags;
      found->place.blockIndex = blockIndex;
      found->place.record = record;
    }
    return entry->handle;
  }
  return HZArchive();
}
