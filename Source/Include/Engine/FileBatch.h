// The batches of small files: a small plain file written as it is
// decompressed is not queued alone; its linked chain is held in a batch, and
// the batch goes to the pools as one graph of three stage jobs (read, decode,
// write). See Engine/InstallJobGraphs.h.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/InstallerJobController.h"
#include "Engine/InstallerJobs.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/Kavex/ZFileHandles.h"

/// Files up to this many bytes (the larger of stored and plain) are batched.
constexpr uint64_t kBatchedFileLimit = 64 * 1024;
/// A batch is queued once it holds this many files or bytes.
constexpr uint32_t kBatchFileCount = 64;
constexpr uint64_t kBatchByteCount = 1024 * 1024;

/// One file of a batch: its own jobs, linked, in the order they run (the
/// decompress job null for a file stored plain).
struct BatchedFile {
  enum : int32_t { kRead = 0, kDecompress = 1, kWrite = 2, kStageCount = 3 };
  Tessaril::Jobs::RefPtr<Tessaril::Jobs::Job> jobs[kStageCount];
  /// The write job's target record, kept with the batch too: it was made on
  /// the install thread and goes there, with the batch (a write thread that
  /// freed it would contend with that thread for its allocator). Until then
  /// the file stays counted in flight.
  Tessaril::Jobs::RefPtr<Tessaril::Jobs::JobData> record;
  /// The archive file whose second handle the decompress job decodes
  /// through: opened by the decode stage, on its thread, where it goes too.
  ByteString name;
  HZArchive archive;
  uint8_t digest[16] = {};
};

/// The files of a batch, handed from stage to stage.
class FileBatch : public Tessaril::Jobs::JobData {
 public:
  std::vector<BatchedFile> files;
  uint64_t bytes = 0;
};

/// One stage of a batch (input 0: FileBatch; output: the same batch): runs
/// that stage's job of each file in order, hands its output to the file's
/// next job and lets go of it. A file's failure stays its own: its job
/// reports it and cancels the rest of that file's chain, whose write record
/// then withdraws the output, and the batch goes on. Stops early (the files
/// not run are dropped, and so withdrawn) when a cancel is requested.
class FileBatchJob : public InstallerJob {
 public:
  FileBatchJob(int32_t stage, uint32_t line) : InstallerJob(1, line), stage_(stage) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override;

 private:
  int32_t stage_;
};

/// Adds the file to the batch the job controller holds (made on first use),
/// and queues the batch once it is full.
void HoldInBatch(BatchedFile&& file, uint64_t bytes, uint32_t line, InstallerJobController& jobs);
