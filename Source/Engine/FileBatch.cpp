// The batch of small files the install thread gathers, and the stage jobs
// that run a batch.
#include "Engine/FileBatch.h"

#include <algorithm>
#include <memory>
#include <new>
#include <utility>

#include "BuildParts.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"

using Tessaril::Jobs::JobGraph;
using Tessaril::Jobs::RefPtr;

namespace {

/// The batch of small files the install thread is gathering, held by the
/// job controller until it is full or the controller's next pass.
class FileBatcher : public InstallerJobController::HeldWork {
 public:
  void Add(BatchedFile&& file, uint64_t bytes, InstallerJobController& jobs) {
    if (!batch_) {
      batch_ = new FileBatch();
      batch_->files.reserve(kBatchFileCount);
      line_ = file.line;
    }
    batch_->files.push_back(std::move(file));
    batch_->bytes += bytes;
    if (batch_->files.size() >= kBatchFileCount || batch_->bytes >= kBatchByteCount) {
      Submit(jobs);
      // One pass collects the batches that have run: their records go now,
      // and their memory serves the next ones. Left until the next wait at
      // the high mark, thousands of files' records stayed, and this thread's
      // heap grew page by page for the new ones.
      (void)jobs.Update();
    }
  }

  void Submit(InstallerJobController& jobs) override {
    if (!batch_) return;
    RefPtr<FileBatch> batch = batch_;
    batch_.Reset();
    JobGraph graph;
    bool linked = true;
    for (int32_t stage = 0; stage < FileBatchJob::kStageCount && linked; ++stage) {
      const int32_t index = graph.AddJob(RefPtr<Tessaril::Jobs::Job>(new FileBatchJob(stage, line_)));
      linked = index == stage && (stage == 0 || graph.Connect(stage - 1, stage, 0));
    }
    if (linked) graph.GetJob(0)->SetInput(0, batch.Get());
    if (linked && graph.Submit(&jobs)) return;
    // The files go unqueued, each withdrawn by its write record; the install
    // learns of it at its next wait.
    GetInstallerState().GetStatusQueue().Push(linked ? SubmitFailure(kActionNone) : ConnectFailure());
  }

  void Drop() override { batch_.Reset(); }

 private:
  RefPtr<FileBatch> batch_;
  uint32_t line_ = 0;
};

FileBatcher& BatcherOf(InstallerJobController& jobs) {
  if (!jobs.GetHeldWork()) jobs.SetHeldWork(std::unique_ptr<InstallerJobController::HeldWork>(new FileBatcher()));
  return static_cast<FileBatcher&>(*jobs.GetHeldWork());
}

}  // namespace

void HoldInBatch(BatchedFile&& file, uint64_t bytes, InstallerJobController& jobs) {
  BatcherOf(jobs).Add(std::move(file), bytes, jobs);
}

// ---------------------------------------------------------------------------
// The stages of a batch

uint32_t FileBatchJob::GetJobType() const {
  static constexpr uint32_t kTypes[kStageCount] = {InstallerJobType::kBatchRead, InstallerJobType::kBatchDecode,
                                                   InstallerJobType::kBatchWrite};
  return kTypes[stage_];
}

namespace {

/// Where one file's steps report: the batch job's status queue, and the
/// file's own end (the batch goes on with the others).
class FileReport : public StepReport {
 public:
  FileReport(InstallerJob& job, BatchedFile& file) : job_(job), file_(file) {}
  void ReportFailure(const InstallerStatus& status) override {
    job_.ReportFailure(status);
    file_.dropped = true;
  }
  void LogAndDetach(const ByteString& text) override {
    GetInstallLog().AddLine(text);
    file_.dropped = true;
  }

 private:
  InstallerJob& job_;
  BatchedFile& file_;
};

/// A batched file's open that failed: the file's own failure (or, tolerated,
/// its log line), which drops the rest of its steps.
void FailOpen(StepReport& report, const InstallerStatus& status) {
  if (InstallerJob::IsTolerated())
    report.LogAndDetach(status.message);
  else
    report.ReportFailure(status);
}

/// The stored bytes of neighbouring files of a batch, read at once: the
/// files' views keep them. The block is the job buffer pool's.
class BatchBytes : public ViewSource {
 public:
  explicit BatchBytes(uint32_t size) {
    block_ = size >= JobBufferPool::kMinimumSize ? JobBufferPool::Take(size, &capacity_)
                                                 : new (std::nothrow) uint8_t[size ? size : 1];
  }
  ~BatchBytes() override {
    if (block_ && capacity_)
      JobBufferPool::Give(block_, capacity_);
    else
      delete[] block_;
  }
  uint8_t* Data() const { return block_; }

 private:
  uint8_t* block_ = nullptr;
  uint32_t capacity_ = 0;  // from the pool when not 0
};

/// Stored bytes of the files of one storage that lie at most this far
/// apart are read with the ones before them, and one read takes at most
/// this many bytes.
constexpr int64_t kReadGap = 4096;
constexpr int64_t kReadSpan = 2 * 1024 * 1024;

/// Where the stored bytes of a compressed file lie, when they may be read
/// from its storage directly.
struct StoredPlace {
  size_t file;  // its index in the batch
  Tessaril::File::FileHandle* storage;
  int64_t offset;
  uint32_t size;
};

/// Reads the stored bytes of the compressed files in runs of neighbours,
/// one read per run, each file's bytes a view of its run's. A run whose
/// read fails leaves its files to their own reads, with the retries.
void ReadTogether(FileBatch& batch) {
  std::vector<StoredPlace> places;
  places.reserve(batch.files.size());
  for (size_t i = 0; i < batch.files.size(); ++i) {
    BatchedFile& file = batch.files[i];
    if (file.dropped || !file.compressed || !file.source || !file.source->GetFile()) continue;
    HZFile* stored = file.source->GetFile();
    StoredPlace place{i, nullptr, 0, 0};
    const int64_t size = ZFileGetFileCompressedSize(stored);
    if (size <= 0 || size > kReadSpan || !ZFileGetStoredBytesLocation(stored, &place.storage, &place.offset))
      continue;
    place.size = uint32_t(size);
    places.push_back(place);
  }
  size_t first = 0;
  while (first < places.size()) {
    if (IsCancelRequested()) return;
    const StoredPlace& start = places[first];
    int64_t end = start.offset + start.size;
    size_t last = first + 1;
    while (last < places.size()) {
      const StoredPlace& next = places[last];
      if (next.storage != start.storage || next.offset < end || next.offset - end > kReadGap ||
          next.offset + next.size - start.offset > kReadSpan)
        break;
      end = next.offset + next.size;
      ++last;
    }
    const uint32_t span = uint32_t(end - start.offset);
    RefPtr<BatchBytes> run(new (std::nothrow) BatchBytes(span));
    if (run && run->Data() && Tessaril::File::ReadAtExact(start.storage, run->Data(), start.offset, span)) {
      for (size_t i = first; i < last; ++i) {
        const StoredPlace& place = places[i];
        RefPtr<JobBuffer> view(new JobBuffer());
        view->SetView(run.Get(), run->Data() + (place.offset - start.offset), place.size);
        batch.files[place.file].bytes = view;
      }
    }
    first = last;
  }
}

/// Runs one file's step; a step that runs out of memory fails that file
/// alone, as its own job would have.
template <class Step>
void RunStep(InstallerJob& job, BatchedFile& file, Step step) {
  FileReport report(job, file);
  try {
    step(report);
    return;
  } catch (const std::bad_alloc&) {
  }
  file.dropped = true;
  file.bytes.Reset();
  try {
    job.ReportFailure(InstallerStatus::Error(FormatString(
        "Out of memory while executing line %u of the file list. (InstallerJob::Run)", file.line)));
  } catch (const std::bad_alloc&) {  // nothing left even for the report: the file still stops
  }
}

}  // namespace

bool FileBatchJob::ExecuteStep() {
  FileBatch* batch = InputAs<FileBatch>(0);
  if (!batch) return false;
  static const ByteString kNoSource;
  // Asked once for the batch: each file's question was a walk of the file
  // layers that every decoding thread made at once.
  const bool flush = stage_ == kDecode && !Tessaril::File::CanFlushVolumes();
  std::vector<uint8_t> openedHere;
  if (stage_ == kRead) {
    // A file held unopened: its stored bytes are opened here, on the one
    // thread that reads, and let go of once read.
    openedHere.assign(batch->files.size(), 0);
    for (size_t i = 0; i < batch->files.size(); ++i) {
      BatchedFile& file = batch->files[i];
      if (IsCancelRequested()) return false;
      if (file.dropped || file.source) continue;
      RunStep(*this, file, [&](StepReport& report) {
        RefPtr<HZFileJobData> source;
        const InstallerStatus status = OpenStored(file.name, file.archive, file.digest, source, &file.place);
        if (Continues(status)) {
          file.source = source;
          openedHere[i] = 1;
        } else {
          FailOpen(report, status);
        }
      });
    }
    ReadTogether(*batch);
  }
  // The jobs' records stay in the batch, released with it on the thread that
  // pumps the controller, as the records of jobs queued alone are: freed here
  // they would contend with that thread for its allocator. A file's bytes
  // still leave memory as each step hands them on (and the write lets go of
  // them).
  for (size_t i = 0; i < batch->files.size(); ++i) {
    BatchedFile& file = batch->files[i];
    if (IsCancelRequested()) return false;
    if (file.dropped) {
      file.bytes.Reset();
      continue;
    }
    switch (stage_) {
      case kRead:
        if (!file.bytes) {
          RunStep(*this, file, [&](StepReport& report) {
            file.bytes = ReadJob::ReadStored(report, file.source->GetFile(), file.compressed);
            if (!file.bytes) file.dropped = true;
          });
        }
        if (openedHere[i]) file.source.Reset();
        break;
      case kDecode:
        if (!file.compressed) break;  // its stored bytes are the file's
        RunStep(*this, file, [&](StepReport& report) {
          RefPtr<JobBuffer> stored = std::move(file.bytes);
          HZFile* handle = nullptr;
          const InstallerStatus status =
              KVXFile::OpenFound(file.name, file.archive, file.digest, file.place, 0, true, &handle);
          if (!Continues(status)) {
            FailOpen(report, status);
            return;
          }
          // Found by a search of every archive, the name might find another
          // file: such a file's stored bytes are not read again.
          const DecompressJob::StoredSource again{file.archive.IsNull() ? kNoSource : file.name, file.archive,
                                                  file.digest};
          RefPtr<JobBuffer> plain;
          if (DecompressJob::Decode(report, handle, stored.Get(), file.outputFile, flush, again, &plain))
            file.bytes = plain;
          else
            file.dropped = true;
          (void)HZFile::Release(handle);
        });
        break;
      default:
        RunStep(*this, file, [&](StepReport& report) {
          (void)WriteJob::WriteOutput(report, file.params, file.name, file.record.Get(), file.bytes.Get());
        });
        file.bytes.Reset();
        break;
    }
  }
  SetOutput(batch);
  return true;
}
