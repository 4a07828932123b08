// The batches of small files: a small plain file written as it is
// decompressed is not queued alone as a chain of jobs; the install thread
// keeps a record of what its read, decode and write need in a batch, and
// the batch goes to the pools as one graph of three stage jobs (read,
// decode, write), each running its step for every file of the batch. See
// Engine/InstallJobGraphs.h.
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

/// One file of a batch: its source, its output, and what one step hands
/// the next. The steps are those of the read, decompress and write jobs
/// (ReadJob::ReadStored, DecompressJob::Decode, WriteJob::WriteOutput),
/// with their errors, retries, checks and progress; a file's failure stays
/// its own.
struct BatchedFile {
  /// Input 0 of the operation; its stored bytes are opened by the read
  /// stage (on the one thread that reads) unless `source` holds them open,
  /// and decoded through a second handle the decode stage opens.
  ByteString name;
  HZArchive archive;
  uint8_t digest[16] = {};
  /// Where the install thread's lookup found it in `archive`: both opens
  /// take it from there instead of looking the name up again.
  KVXFoundEntry place;
  bool compressed = false;
  Tessaril::Jobs::RefPtr<HZFileJobData> source;
  /// The empty disk file the decode fills ("" for a file stored plain,
  /// which the write stage writes).
  ByteString outputFile;
  /// The write's parameters (its source name: `name`) and its target
  /// record, which counts the file in flight and withdraws the output
  /// unless the write completes it. The record was made on the install
  /// thread and goes there, with the batch (a write thread that freed it
  /// would contend with that thread for its allocator); until then the
  /// file stays counted in flight.
  WriteJobParams params;
  Tessaril::Jobs::RefPtr<RepackTargetData> record;
  /// The install-script line of the operation, for its error notes.
  uint32_t line = 0;

  /// The stored bytes once read, the plain ones once decoded.
  Tessaril::Jobs::RefPtr<JobBuffer> bytes;
  /// A step failed (and reported) or dropped the rest of the file: no later
  /// step runs, and the record withdraws the output.
  bool dropped = false;
};

/// The files of a batch, handed from stage to stage.
class FileBatch : public Tessaril::Jobs::JobData {
 public:
  std::vector<BatchedFile> files;
  uint64_t bytes = 0;
};

/// One stage of a batch (input 0: FileBatch; output: the same batch): runs
/// that stage's step of each file in order and hands its bytes on. Stops
/// early (the files not run are dropped, and so withdrawn) when a cancel
/// is requested.
class FileBatchJob : public InstallerJob {
 public:
  enum : int32_t { kRead = 0, kDecode = 1, kWrite = 2, kStageCount = 3 };
  FileBatchJob(int32_t stage, uint32_t line) : InstallerJob(1, line), stage_(stage) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override;

 private:
  int32_t stage_;
};

/// Adds the file to the batch the job controller holds (made on first use),
/// and queues the batch once it is full.
void HoldInBatch(BatchedFile&& file, uint64_t bytes, InstallerJobController& jobs);
