// The install jobs' common base, the read retries, and the jobs that read
// from the archives and write into the repack target.
#include "Engine/InstallerJobs.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "Engine/ConflictManager.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallLog.h"
#include "Engine/PathHelpers.h"
#include "Engine/ProgressModel.h"
#include "Engine/RepackTarget.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/FileMapping.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Patch.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Time.h"

// ---------------------------------------------------------------------------
// Mapped archives (the views' side; the lookup is with the reading below)

/// One archive storage mapped whole; unmapped when the last holder goes.
/// The pages of the views that went are let go of in runs, so that the
/// process's mappings do not hold every page of the archive to the end,
/// where the unmapping would take them all on one thread, nor each view
/// interrupt every other thread for its own.
class MappedArchive : public ViewSource {
 public:
  explicit MappedArchive(Tessaril::File::FileMapping* mapping) : mapping_(mapping) {
    Tessaril::Lock::InitMutex(&lock_);
  }
  ~MappedArchive() override {
    Tessaril::File::UnmapFile(mapping_);
    Tessaril::Lock::DestroyMutex(&lock_);
  }
  Tessaril::File::FileMapping* Get() const { return mapping_; }

  uint32_t GetFaults() const override { return mapping_->faults.load(std::memory_order_acquire); }

  void Done(const uint8_t* bytes, uint32_t size) override {
    std::vector<Range> runs;
    {
      Tessaril::Lock::ScopedMutex hold(&lock_);
      done_.push_back(Range{uint64_t(bytes - mapping_->bytes), size});
      doneBytes_ += size;
      if (doneBytes_ < kRunBytes) return;
      runs.swap(done_);
      doneBytes_ = 0;
    }
    std::sort(runs.begin(), runs.end(), [](const Range& a, const Range& b) { return a.offset < b.offset; });
    Range run = runs[0];
    for (size_t i = 1; i <= runs.size(); ++i) {
      if (i < runs.size() && runs[i].offset <= run.offset + run.size) {
        run.size = std::max(run.size, runs[i].offset + runs[i].size - run.offset);
        continue;
      }
      Tessaril::File::AdviseMapping(mapping_, run.offset, run.size, Tessaril::File::kMapDone);
      if (i < runs.size()) run = runs[i];
    }
  }

 private:
  static constexpr uint64_t kRunBytes = 16 * 1024 * 1024;

  struct Range {
    uint64_t offset;
    uint64_t size;
  };

  Tessaril::File::FileMapping* mapping_;
  Tessaril::Lock::Mutex lock_;
  std::vector<Range> done_;  // gone views whose pages are still mapped
  uint64_t doneBytes_ = 0;
};

// ---------------------------------------------------------------------------
// Job data

template <uint32_t N>
ManagedBuffer<N>::ManagedBuffer(uint32_t size, HZFile* file) : ManagedBuffer(size, file, false) {}

template <uint32_t N>
ManagedBuffer<N>::ManagedBuffer(uint32_t size, Brief) : ManagedBuffer(size, nullptr, true) {}

template <uint32_t N>
ManagedBuffer<N>::ManagedBuffer(uint32_t size, HZFile* file, bool brief) {
  if (size >= JobBufferPool::kMinimumSize) {
    pooled_ = JobBufferPool::Take(size, &capacity_, brief);
    if (pooled_) bytes_.Adopt(pooled_, size);
    allocated_ = pooled_ != nullptr;
  } else {
    allocated_ = bytes_.Resize(size);
  }
  allocated_ = SetBlockEntry(file) && allocated_;
}

template <uint32_t N>
ManagedBuffer<N>::~ManagedBuffer() {
  SetBlockEntry(nullptr);
  ReleaseView();
  // A resize through Bytes() may have replaced the block (and freed it).
  if (pooled_ && bytes_.Data() == pooled_) JobBufferPool::Give(bytes_.Detach(), capacity_);
}

template <uint32_t N>
void ManagedBuffer<N>::GiveUpFilledBytes() {
  if (!filled_ || view_ || given_) return;
  viewSize_ = bytes_.Count();
  given_ = true;
  if (pooled_ && bytes_.Data() == pooled_)
    JobBufferPool::Give(bytes_.Detach(), capacity_);
  else
    (void)bytes_.Resize(0);
  pooled_ = nullptr;
}

template <uint32_t N>
void ManagedBuffer<N>::SetView(ViewSource* source, const uint8_t* bytes, uint32_t size) {
  if (source) source->AddRef();
  ReleaseView();
  viewSource_ = source;
  viewFaults_ = source ? source->GetFaults() : 0;
  view_ = bytes;
  viewSize_ = size;
}

template <uint32_t N>
bool ManagedBuffer<N>::IsViewDamaged() const {
  return viewSource_ && viewSource_->GetFaults() != viewFaults_;
}

template <uint32_t N>
bool ManagedBuffer<N>::MakeOwned() {
  if (!view_) return true;
  uint32_t capacity = 0;
  uint8_t* block = viewSize_ >= JobBufferPool::kMinimumSize ? JobBufferPool::Take(viewSize_, &capacity) : nullptr;
  if (block) {
    bytes_.Adopt(block, viewSize_);
  } else if (!bytes_.Resize(viewSize_)) {
    return false;
  }
  if (viewSize_) std::memcpy(bytes_.Data(), view_, viewSize_);
  pooled_ = block;
  capacity_ = capacity;
  ReleaseView();
  return true;
}

template <uint32_t N>
void ManagedBuffer<N>::ReleaseView() {
  if (viewSource_) {
    if (view_) viewSource_->Done(view_, viewSize_);
    viewSource_->Release();
  }
  viewSource_ = nullptr;
  view_ = nullptr;
  viewSize_ = 0;
}

template <uint32_t N>
bool ManagedBuffer<N>::Resize(uint32_t size) {
  if (!MakeOwned()) return false;
  const bool holdsBlock = pooled_ && bytes_.Data() == pooled_;
  if (holdsBlock && size <= capacity_) {
    bytes_.Adopt(bytes_.Detach(), size);
    return true;
  }
  if (!bytes_.Resize(size)) return false;
  pooled_ = nullptr;  // the pooled block went with the old bytes
  given_ = false;     // bytes of the record's own again
  return true;
}

template <uint32_t N>
bool ManagedBuffer<N>::SetBlockEntry(HZFile* file) {
  if (blockEntry_) (void)HZFile::Release(blockEntry_);
  blockEntry_ = file ? ZFileWrapIOUnit(file->unit) : nullptr;
  return blockEntry_ || !file;
}

template class ManagedBuffer<0>;

HZFileJobData::~HZFileJobData() { Reset(nullptr); }

void HZFileJobData::Reset(HZFile* file) {
  if (file_) (void)HZFile::Release(file_);
  file_ = file;
}

InstallerStatus RepackTargetData::OpenOutput(const ByteString& outputName, const ByteString& sourceName,
                                             uint32_t size, const ByteString& options) {
  TargetOpenResult opened = target_->Open(outputName.c_str(), sourceName.c_str(), size, options.c_str(), 1024);
  handle_ = opened.handle;
  return opened.status;
}

void OutputWithdrawal::Arm(RepackTarget* target, const ByteString& outputName, const ByteString& sourcePath) {
  pass_ = static_cast<uint32_t>(GetInstallerState().GetPass());
  output_ = target ? target->GetPlannedPath(outputName.c_str()) : ByteString();
  source_ = sourcePath;
}

// A file of no archive was opened from the disk under its own path.
ByteString OutputWithdrawal::LooseSourcePath(HZFile* source) {
  return source && HZFile::GetOwnerArchive(source).IsNull() ? ByteString(HZFile::GetName(source)) : ByteString();
}

void OutputWithdrawal::Withdraw() {
  if (pass_ == 0) return;
  ConflictManager& conflicts = GetConflictManager();
  if (!output_.empty()) (void)conflicts.WithdrawCreation(pass_, output_);
  if (!source_.empty()) (void)conflicts.WithdrawDeletion(pass_, source_);
  pass_ = 0;
}

// ---------------------------------------------------------------------------
// The common base

InstallerJob::InstallerJob(int32_t inputCount, uint32_t line)
    : Job(inputCount), context_{&GetInstallerState().GetStatusQueue(), line} {}

bool InstallerJob::Run() {
  try {
    return ExecuteStep();
  } catch (const std::bad_alloc&) {
  }
  try {
    ReportFailure(InstallerStatus::Error(
        FormatString("Out of memory while executing line %u of the file list. (InstallerJob::Run)", GetLine())));
  } catch (const std::bad_alloc&) {  // nothing left even for the report: the chain still stops
  }
  return false;
}

uint32_t InstallerJob::GetLine() const { return context_.line; }

void InstallerJob::ReportFailure(const InstallerStatus& status) { context_.statusQueue->Push(status); }

void InstallerJob::LogAndDetach(const ByteString& text) {
  SetTarget(nullptr, 0);
  GetInstallLog().AddLine(text);
}

bool InstallerJob::IsTolerated() {
  RepackTarget* target = GetInstallerState().GetRepackTarget();
  return target && target->LogsJobErrors();
}

namespace {

// The name a read failure gives: the archive's file name, else the file's own.
ByteString ArchiveNameOf(HZFile* file) {
  char name[kZFilePathSize] = "";
  if (!ZFileGetArchiveName(HZFile::GetOwnerArchive(file), name, sizeof(name))) name[0] = 0;
  return name;
}

// The media error of a reading job, or (tolerated) its warning line.
// `fileName` names the file, `archiveName` gives the disc's root.
void ReportReadFailure(StepReport& job, bool tolerated, const char* warning, const char* error,
                       const ByteString& fileName, const ByteString& archiveName, int32_t actionCode) {
  const ByteString windowsName = ToWindowsPath(fileName);
  if (tolerated) {
    job.LogAndDetach(FormatString(warning, int(GetLastErrorCode()), windowsName.c_str()));
    return;
  }
  const ByteString message = FormatLocalized(error, int(GetLastErrorCode()), windowsName.c_str(),
                                             GetPathRootOrUnknown(archiveName).c_str());
  job.ReportFailure(actionCode == kActionFile ? InstallerStatus::ErrorWithAction(message, Action(kActionFile, ""))
                                              : InstallerStatus(InstallerStatus::kError, message, Action()));
}

// A write that found the disk full says so, naming the folder the output
// goes to rather than the temporary name written to. Asked right after the
// failing call, while the thread's last error is still the one it left.
InstallerStatus ExplainDiskFull(const InstallerStatus& status, RepackTarget* target, const ByteString& outputName,
                                uint64_t bytes, const char* tag) {
  if (status.level <= InstallerStatus::kNotice || !IsDiskFullFailure()) return status;
  ByteString path = target ? target->GetPlannedPath(outputName.c_str()) : ByteString();
  if (path.empty()) path = GetInstallerState().GetPath(InstallerState::kTargetPath) + outputName;
  return DiskFullError(path, bytes, tag);
}

// The failure path of a writing job: tolerated, the message goes to the log.
void ReportWriteFailure(StepReport& job, const InstallerStatus& status) {
  if (InstallerJob::IsTolerated())
    job.LogAndDetach(status.message);
  else
    job.ReportFailure(status);
}

}  // namespace

// ---------------------------------------------------------------------------
// The size limit of the block pipeline

uint64_t GetJobBufferSize(HZFile* file) {
  if (!file || !file->unit) return 0;
  const ZFileBlockRecord& entry = file->unit->entry;
  return entry.fileSize > entry.storedSize ? entry.fileSize : entry.storedSize;
}

// A file that packs well is small on the disc but whole in memory once
// decompressed: the limit holds for the larger of the two sizes.
bool ExceedsJobSizeLimit(HZFile* file, uint32_t limit) { return GetJobBufferSize(file) > limit; }

// ---------------------------------------------------------------------------
// Read retries

ReadRetry::ReadRetry(Clock clock) : clock_(clock ? clock : &Tessaril::Time::GetTickSeconds) {}

ReadRetry::Verdict ReadRetry::Next(const InstallerStatus& status, bool discLookup, bool* reopen) {
  ++attempts_;
  if (attempts_ == 1) return kRetry;
  if (attempts_ == 2) {
    if (IsCancelRequested()) return kStop;
    GetInstallLog().AddLine(FormatString("Error encountered. Retrying: %s", status.message.c_str()));
    firstRetry_ = clock_();
    return kRetry;
  }
  if (attempts_ != kDiscAttempt) {
    if (IsCancelRequested()) return kStop;
    if (clock_() - firstRetry_ > kGiveUpSeconds) return kGaveUp;
  }
  return RequestInstallerDataDisc(discLookup, reopen) ? kRetry : kStop;
}

bool RequestInstallerDataDisc(bool discLookup, bool* reopen) {
  if (!discLookup || !GetSymbols().IsDefined("Win32_InstallerData")) return false;
  const ByteString disc = GetSymbols().Expand("{Win32_InstallerData}");
  const ByteString title = GetDelimitedField(disc, ':', 0);
  const ByteString label = GetDelimitedField(disc, ':', 1);
  const ByteString file = GetDelimitedField(disc, ':', 2);
  ByteString root = InstallerFindDisc(label.c_str(), file.c_str());
  if (root.empty()) root = InstallerRequestDisc(label.c_str(), file.c_str(), title.c_str());
  if (root.empty()) return false;
  if (reopen) *reopen = true;
  return true;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

void ReopenIfAsked(HZFile* file, bool* reopen) {
  if (!*reopen) return;
  (void)ZFileReopenArchiveStorage(HZFile::GetOwnerArchive(file));
  *reopen = false;
}

// One whole read of `count` bytes from the start of the file.
bool ReadWhole(HZFile* file, void* buffer, uint32_t count) {
  if (count == 0) return true;
  if (ZFileSetFilePointer(file, 0, 0) != 0) return false;
  uint32_t done = 0;
  return ZFileReadFile(file, buffer, count, &done) && done == count;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mapped archives
//
// The one read thread would otherwise copy every stored byte out of the page
// cache by itself; mapped, the bytes are read where they lie by the threads
// that decode them. Each storage is mapped whole once, on first use, and its
// mapping is shared by the views of its files.

namespace {

/// What was decided for one storage, found by its open file. The handle is
/// only compared, never followed: a handle freed and made again at the same
/// address is told apart by the mapping's file identity.
struct MappedStorage {
  const Tessaril::File::FileHandle* handle;
  Tessaril::Jobs::RefPtr<MappedArchive> mapped;  // null: refused
};

// A 32-bit process keeps its address space for the install's buffers.
constexpr uint64_t kMappableSize = sizeof(void*) >= 8 ? (uint64_t(1) << 40) : (uint64_t(256) << 20);

struct MappedArchives {
  Tessaril::Lock::Mutex lock;
  std::vector<MappedStorage> storages;
};

MappedArchives& GetMappedArchives() {
  static MappedArchives* archives = [] {
    MappedArchives* made = new MappedArchives();
    Tessaril::Lock::InitMutex(&made->lock);
    return made;
  }();
  return *archives;
}

// A new mapping of the whole storage; null when it must be read instead.
Tessaril::Jobs::RefPtr<MappedArchive> MapStorage(Tessaril::File::FileHandle* storage) {
  Tessaril::File::FileInfo info{};
  if (!Tessaril::File::GetHandleInfo(storage, &info) || info.size == 0 || info.size > kMappableSize ||
      !storage->path || GetDriveTypeOfPath(ToWindowsPath(storage->path).c_str()))
    return nullptr;
  Tessaril::File::FileMapping* mapping = nullptr;
  if (!Tessaril::File::MapFile(storage, 0, info.size, Tessaril::File::kMapSequential, &mapping)) return nullptr;
  return Tessaril::Jobs::RefPtr<MappedArchive>(new MappedArchive(mapping));
}

Tessaril::Jobs::RefPtr<MappedArchive> FindMappedArchive(Tessaril::File::FileHandle* storage) {
  MappedArchives& archives = GetMappedArchives();
  Tessaril::Lock::ScopedMutex hold(&archives.lock);
  for (MappedStorage& known : archives.storages) {
    if (known.handle != storage) continue;
    // A page that went away reads as zeros in this mapping from then on, even
    // once the file holds it again: views of a mapping with faults go only to
    // the readers that hold them already.
    if (!known.mapped || (Tessaril::File::IsMappingOf(known.mapped->Get(), storage) &&
                          known.mapped->Get()->faults.load(std::memory_order_acquire) == 0))
      return known.mapped;
    known.mapped = MapStorage(storage);  // another file, the same one changed, or damaged: decided again
    return known.mapped;
  }
  archives.storages.push_back(MappedStorage{storage, MapStorage(storage)});
  return archives.storages.back().mapped;
}

}  // namespace

Tessaril::Jobs::RefPtr<JobBuffer> MapStoredBytes(HZFile* file, uint32_t size) {
  Tessaril::File::FileHandle* storage = nullptr;
  int64_t offset = 0;
  // A layer above the system layer may come and go between installs: it
  // refuses the mapping without a verdict on the storage.
  if (size == 0 || !Tessaril::File::CanMapFiles() || !ZFileGetStoredBytesLocation(file, &storage, &offset))
    return nullptr;
  Tessaril::Jobs::RefPtr<MappedArchive> mapped = FindMappedArchive(storage);
  if (!mapped) return nullptr;
  Tessaril::File::FileMapping* mapping = mapped->Get();
  if (uint64_t(offset) < mapping->offset || uint64_t(offset) - mapping->offset > mapping->size ||
      size > mapping->size - (uint64_t(offset) - mapping->offset))
    return nullptr;
  const uint64_t at = uint64_t(offset) - mapping->offset;
  // Brings the bytes in ahead of the decode, as the read would have.
  Tessaril::File::AdviseMapping(mapping, at, size, Tessaril::File::kMapWillNeed);
  Tessaril::Jobs::RefPtr<JobBuffer> view(new JobBuffer());
  view->SetView(mapped.Get(), mapping->bytes + at, size);
  return view;
}

void ReleaseMappedArchives() {
  std::vector<MappedStorage> released;
  MappedArchives& archives = GetMappedArchives();
  {
    Tessaril::Lock::ScopedMutex hold(&archives.lock);
    released.swap(archives.storages);
  }
  // Unmapped here, outside the lock, when no view holds them any more.
}

bool ReadJob::ExecuteStep() {
  HZFileJobData* source = InputAs<HZFileJobData>(0);
  Tessaril::Jobs::RefPtr<JobBuffer> output = ReadStored(*this, source ? source->GetFile() : nullptr, inPlace_);
  if (!output) return false;
  SetOutput(output.Get());
  return true;
}

Tessaril::Jobs::RefPtr<JobBuffer> ReadJob::ReadStored(StepReport& report, HZFile* file, bool inPlace) {
  const uint32_t size = static_cast<uint32_t>(ZFileGetFileCompressedSize(file));
  if (file && inPlace) {
    Tessaril::Jobs::RefPtr<JobBuffer> view = MapStoredBytes(file, size);
    if (view) return view;
  }
  Tessaril::Jobs::RefPtr<JobBuffer> output(new JobBuffer(file ? size : 0, nullptr));
  if (file && output->IsAllocated()) {
    ReadRetry retry;
    bool reopen = false;
    for (;;) {
      ReopenIfAsked(file, &reopen);
      if (ReadWhole(file, output->Data(), size)) return output;
      if (retry.Next(InstallerStatus(), false, &reopen) != ReadRetry::kRetry) break;
    }
  }
  ByteString name = ArchiveNameOf(file);
  if (name.empty()) name = HZFile::GetName(file);
  ReportReadFailure(report, InstallerJob::IsTolerated(), "WARNING: error %d reading %s from disk ",
                    "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (ReadJob::Execute)", name, name, kActionFile);
  return nullptr;
}

bool BlockEntryJob::ExecuteStep() {
  HZFileJobData* source = InputAs<HZFileJobData>(0);
  JobBuffer* buffer = InputAs<JobBuffer>(1);
  if (!source || !buffer) return false;
  if (!buffer->SetBlockEntry(source->GetFile())) {
    ReportFailure(InstallerStatus::Error("Out of memory. (BlockEntryJob::Execute)"));
    return false;
  }
  SetOutput(buffer);
  return true;
}

// ---------------------------------------------------------------------------
// Writing

WriteJob::WriteJob(const ByteString& outputName, const ByteString& sourceName, const ByteString& options,
                   uint32_t line, float weight, int64_t attributeMode, int32_t expectedSize, uint32_t padCount)
    : InstallerJob(2, line),
      params_{outputName, sourceName, options, weight, attributeMode, expectedSize, padCount} {}

void WriteJob::UpdateProgress(float weight, const ByteString& name) {
  if (!(weight > 0.0f)) return;
  GetProgressModel().CompleteStep(weight);
  if (!name.empty()) PostProgressStatus(name.c_str(), "{Installing%s}", false);
}

bool WriteJob::ExecuteStep() {
  const bool written =
      WriteOutput(*this, params_, params_.sourceName, InputAs<RepackTargetData>(0), InputAs<JobBuffer>(1));
  SetInput(1, nullptr);
  SetInput(0, nullptr);
  return written;
}

bool WriteJob::WriteOutput(StepReport& report, const WriteJobParams& params, const ByteString& sourceName,
                           RepackTargetData* output, JobBuffer* data) {
  auto Fail = [&report](const InstallerStatus& status) {
    ReportWriteFailure(report, status);
    return false;
  };
  if (!output || !data) return false;
  const uint32_t length = data->Size();
  if (params.padCount) {
    if (!data->Resize(length + params.padCount))
      return Fail(InstallerStatus::Error(
          ToDisplayText(FormatString("Out of memory padding %s. (WriteJob::Execute)", ToWindowsPath(params.outputName).c_str()))));
    std::memset(data->Data() + length, 0, params.padCount);
  }
  const uint32_t finalLength = data->Size();
  // A file of another size than the script expects is not written, and that
  // is an error: reported as success it would install nothing in its place.
  if (params.expectedSize != -1 && uint32_t(params.expectedSize) + params.padCount != finalLength) {
    const ByteString message = ToDisplayText(FormatString(
        "WARNING: writing file %s to %s. Expected size to be %d bytes but actual was %d bytes. (WriteJob::Execute)",
        params.outputName.c_str(), sourceName.c_str(), int(params.expectedSize), int(finalLength)));
    return Fail(InstallerStatus::ErrorWithAction(message, Action(kActionFile, "")));
  }

  RepackTarget* target = output->GetTarget();
  // The decompress job wrote exactly these bytes into the empty file
  // (Tessaril::File::FillEmptyFile): its size is right, and a target that
  // needs nothing more of the file counts it without a system call here,
  // on the one write thread.
  if (data->IsFilled() && params.padCount == 0 && params.attributeMode < 0 && !data->GetBlockEntry() &&
      target->TakeFilledOutput(params.outputName.c_str(), finalLength, params.options.c_str(),
                               data->IsFilledFlushed())) {
    UpdateProgress(params.weight, params.outputName);
    output->GetWithdrawal().Complete();
    return true;
  }
  InstallerStatus status = output->OpenOutput(params.outputName, sourceName, finalLength, params.options);
  if (status.level > InstallerStatus::kNotice)
    return Fail(ExplainDiskFull(status, target, params.outputName, finalLength, "WriteJob::Execute"));
  HZFile* handle = output->GetHandle();
  if (params.attributeMode < 0 && handle) {
    if (data->GetBlockEntry())
      (void)ZFileCopyFileAttributes(handle, data->GetBlockEntry());
    else
      (void)ZFileSetFileSize(handle, finalLength);
  }
  UpdateProgress(params.weight, params.outputName);
  status = data->IsFilled() && params.padCount == 0
               ? target->TakeFilledBytes(handle, finalLength)
               : target->Write(handle, data->Data(), finalLength, params.attributeMode);
  status = ExplainDiskFull(status, target, params.outputName, finalLength, "WriteJob::Execute");
  const uint32_t flags = target->SelectCompression(params.outputName.c_str(), 0);
  if (handle && (flags & RepackTarget::kCompressedFlag) &&
      ZFileGetArchiveMD5ChunkSize(HZFile::GetOwnerArchive(handle)) > 0)
    (void)ZFileAddChunkMD5Overhead(handle);
  const bool written = status.level <= InstallerStatus::kNotice;
  if (!written) ReportWriteFailure(report, status);
  const InstallerStatus closed =
      ExplainDiskFull(target->Close(handle), target, params.outputName, finalLength, "WriteJob::Execute");
  if (written && closed.level > InstallerStatus::kNotice) ReportWriteFailure(report, closed);
  status.Merge(closed);
  if (status.level > InstallerStatus::kNotice) return false;
  output->GetWithdrawal().Complete();
  return true;
}

// ---------------------------------------------------------------------------
// Chunked copies

namespace {

// A chunk copy of a source into a target output, the loop of the
// pass-through and copy-and-patch jobs. `firstChunk`, when given, sees the
// first chunk before it is written and may refuse it (with its status).
struct ChunkCopy {
  InstallerJob& job;
  RepackTarget* target;
  const ByteString& outputName;
  uint32_t chunkSize;
  const char* tag;  // "PassThroughJob::Execute" or "CopyPatchJob::Execute"
  int32_t readAction;
  bool (*firstChunk)(const uint8_t* bytes, uint32_t count, const ByteString& outputName, InstallerStatus* refusal);
  float weight;

  bool Run(HZFile* file) {
    const uint32_t size = static_cast<uint32_t>(ZFileGetFileSize(file));
    TargetOpenResult opened = target->Open(outputName.c_str(), "", size, "", 0);
    if (opened.status.level > InstallerStatus::kNotice) {
      ReportWriteFailure(job, ExplainDiskFull(opened.status, target, outputName, size, tag));
      return false;
    }
    JobBuffer buffer(chunkSize, nullptr);
    if (!buffer.IsAllocated()) {
      (void)target->Close(opened.handle);
      job.ReportFailure(InstallerStatus::Error(ToDisplayText(FormatString("Out of memory copying %s. (%s)",
                                                                          ToWindowsPath(outputName).c_str(), tag))));
      return false;
    }
    InstallerStatus written;
    ReadRetry retry;
    bool reopen = false;
    bool first = true;
    ReadRetry::Verdict readFailure = ReadRetry::kRetry;
    bool readFailed = false;
    bool writeFailed = false;
    while (!readFailed && !writeFailed) {
      ReopenIfAsked(file, &reopen);
      uint32_t count = 0;
      if (!ZFileReadFile(file, buffer.Data(), chunkSize, &count)) {
        readFailure = retry.Next(InstallerStatus(), true, &reopen);
        readFailed = readFailure != ReadRetry::kRetry;
        continue;
      }
      if (count == 0) break;
      if (first && firstChunk) {
        InstallerStatus refusal;
        if (!firstChunk(buffer.Data(), count, outputName, &refusal)) {
          (void)target->Close(opened.handle);
          job.ReportFailure(refusal);
          return false;
        }
      }
      first = false;
      written = ExplainDiskFull(target->Write(opened.handle, buffer.Data(), count, -1), target, outputName, size, tag);
      if (written.level >= InstallerStatus::kError) {
        job.ReportFailure(written);
        writeFailed = true;
      }
    }
    WriteJob::UpdateProgress(weight, outputName);
    const InstallerStatus closed = ExplainDiskFull(target->Close(opened.handle), target, outputName, size, tag);
    if (writeFailed) return false;
    if (readFailed) {
      const ByteString archive = ArchiveNameOf(file);
      ByteString error = "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (";
      error += tag;
      error += ")";
      ReportReadFailure(job, readFailure == ReadRetry::kGaveUp && InstallerJob::IsTolerated(),
                        "WARNING: error %d reading %s from disk ", error.c_str(), HZFile::GetName(file), archive,
                        readAction);
      return false;
    }
    if (closed.level > InstallerStatus::kNotice) {
      ReportWriteFailure(job, closed);
      return false;
    }
    return true;
  }
};

}  // namespace

PassThroughJob::PassThroughJob(RepackTarget* target, const ByteString& outputName, float weight, uint32_t line)
    : InstallerJob(1, line), target_(target), outputName_(outputName), weight_(weight) {}

bool PassThroughJob::ExecuteStep() {
  HZFileJobData* source = InputAs<HZFileJobData>(0);
  if (!source || !target_) return false;
  ChunkCopy copy{*this, target_, outputName_, chunkSize_, "PassThroughJob::Execute", kActionNone, nullptr, weight_};
  if (!copy.Run(source->GetFile())) return false;
  withdrawal_.Complete();
  return true;
}

namespace {

// A prepared file that is itself a patch cannot be copied in place of its
// result: the job has no old file to apply it to.
bool RefusePatch(const uint8_t* bytes, uint32_t count, const ByteString& outputName, InstallerStatus* refusal) {
  Tessaril::Patch::Patch* patch = Tessaril::Patch::OpenPatch(bytes, count);
  if (!patch) return true;
  const int32_t tag = static_cast<int32_t>(patch->GetTransformType());
  delete patch;
  ByteString message = FormatLocalized("{ErrorApplyingPatch%s} ", outputName.c_str());
  message += FormatLocalized("(Unknown patch type: %d.) {ContactTechSupport} (CopyPatchJob::Execute)", int(tag));
  *refusal = InstallerStatus(InstallerStatus::kError, message, Action());
  return false;
}

}  // namespace

CopyPatchJob::CopyPatchJob(RepackTarget* target, const ByteString& outputName, uint32_t line)
    : InstallerJob(1, line), target_(target), outputName_(outputName) {}

bool CopyPatchJob::ExecuteStep() {
  HZFileJobData* source = InputAs<HZFileJobData>(0);
  if (!source || !target_) return false;
  ChunkCopy copy{*this, target_, outputName_, chunkSize_, "CopyPatchJob::Execute", kActionFile, &RefusePatch, 0.0f};
  if (!copy.Run(source->GetFile())) return false;
  withdrawal_.Complete();
  return true;
}
