// The install's jobs: the steps that move one file's data through the job
// pipeline, each a job of the base library's jobs framework, and the data
// records they hand each other.
//
//   ReadJob         read  the stored bytes of an archive file into memory
//   DecompressJob   dcmp  stored sectors -> plain bytes (the archive's own decoder)
//   PatchJob        ptch  old bytes + patch -> new bytes
//   OggVorbisToWavJob ogwa Ogg Vorbis -> WAV
//   CompressJob     cmpr  plain bytes -> the stored form of a target archive
//   BlockEntryJob   blke  attaches the source's archive entry to its bytes
//   WriteJob        writ  the finished bytes into the current repack target
//   PassThroughJob  psst  a large source copied into the target in chunks
//   CopyPatchJob    cppt  a large prepared file copied into the target in chunks
//
// A job reports a failure only through the installer state's status queue
// (ReportFailure), returns false, and so cancels the rest of its chain. A
// target that tolerates unreadable files (LogsJobErrors) gets a warning
// line in the install log instead, and its chain is dropped.
//
// Each job's step is its ExecuteStep, which the framework runs through Run;
// GetJobType is its type code.
// Bodies: Engine/InstallerJobs.cpp (reading and writing),
// Engine/InstallerTransformJobs.cpp (the transforms).
#pragma once

#include <cstdint>

#include "Engine/InstallerState.h"
#include "Engine/InstallerStatus.h"
#include "Tessaril/Buffer.h"
#include "Tessaril/Jobs.h"

class HZFile;
class RepackTarget;

namespace InstallerJobType {
using Tessaril::Jobs::MakeJobType;
constexpr uint32_t kRead = MakeJobType("read");
constexpr uint32_t kWrite = MakeJobType("writ");
constexpr uint32_t kPassThrough = MakeJobType("psst");
constexpr uint32_t kBlockEntry = MakeJobType("blke");
constexpr uint32_t kDecompress = MakeJobType("dcmp");
constexpr uint32_t kCompress = MakeJobType("cmpr");
constexpr uint32_t kPatchSetup = MakeJobType("psup");
constexpr uint32_t kPatch = MakeJobType("ptch");
constexpr uint32_t kOggToWav = MakeJobType("ogwa");
constexpr uint32_t kCopyPatch = MakeJobType("cppt");
constexpr uint32_t kBatchRead = MakeJobType("bred");
constexpr uint32_t kBatchDecode = MakeJobType("bdcm");
constexpr uint32_t kBatchWrite = MakeJobType("bwrt");
}  // namespace InstallerJobType

// ---------------------------------------------------------------------------
// Job data

/// The large blocks of the job buffers, kept for the next file once their
/// buffer goes. A new block from the system costs a page fault and a zeroed
/// page for every 4 KiB on the thread that fills it, and its release (a
/// munmap or a trim) stalls every thread of the process; a pipeline of
/// files of similar sizes reuses the same few hundred blocks instead. The
/// block a thread gave last serves it first, while it is in its cache. What
/// is kept is bounded by the bytes in flight; safe from any thread.
class JobBufferPool {
 public:
  /// Requests below this size go to the heap as they are.
  static constexpr uint32_t kMinimumSize = 64 * 1024;
  /// Capacities are multiples of this.
  static constexpr uint32_t kGranule = 64 * 1024;
  /// The most bytes kept: the bound of the bytes in flight.
  static constexpr uint64_t kKeptBound = 256ull * 1024 * 1024;

  /// A block of at least `size` bytes: a kept one whose capacity is at most
  /// half as large again, else a new one; null when memory is short. Its
  /// capacity goes to *capacity. The block is from new uint8_t[]. Brief: the
  /// block comes back from this thread soon, and the block this thread gave
  /// last serves it even when up to 1 MiB larger.
  static uint8_t* Take(uint32_t size, uint32_t* capacity, bool brief = false);
  /// Keeps a block from Take for reuse, or frees it when the kept bytes
  /// would exceed their bound.
  static void Give(uint8_t* block, uint32_t capacity);
  /// Frees every kept block (at the end of a phase that ran jobs).
  static void ReleaseIdle();
  /// The bytes kept now.
  static uint64_t GetIdleBytes();
};

/// What the bytes of views lie in, kept alive by a reference from each view:
/// an archive mapped whole, or the bytes that one read brought in for the
/// files of a batch.
class ViewSource : public Tessaril::Lock::RefCounted {
 public:
  /// The view of `size` bytes at `bytes` is gone.
  virtual void Done(const uint8_t* bytes, uint32_t size) {
    (void)bytes;
    (void)size;
  }
  /// A count that changes when bytes of the source were found gone (a page
  /// of a mapping, read as zeros): what a view read meanwhile cannot be
  /// trusted.
  virtual uint32_t GetFaults() const { return 0; }
};

/// A byte buffer (from operator new[], freed with the record; a large one
/// from the JobBufferPool, given back with the record) and an optional
/// block entry: a handle on the archive file its bytes come from.
///
/// Or a view: read-only bytes that lie in a view source (SetView), which a
/// reference keeps alive. Its bytes are never written through Data();
/// Resize and MakeOwned copy them into a buffer of the record's own first.
template <uint32_t N>
class ManagedBuffer : public Tessaril::Jobs::JobData {
 public:
  ManagedBuffer() = default;
  /// Allocates `size` bytes and takes a new handle on `file` as the block
  /// entry (none for a null file); IsAllocated tells whether both worked.
  ManagedBuffer(uint32_t size, HZFile* file);
  /// Briefly held: a large buffer that goes back to the pool from this
  /// thread soon (GiveUpFilledBytes), see JobBufferPool::Take.
  enum Brief { kBrief };
  ManagedBuffer(uint32_t size, Brief);
  ~ManagedBuffer() override;

  /// True when the buffer holds the size and the block entry it was made with.
  bool IsAllocated() const { return allocated_; }
  /// The bytes as a heap buffer, for filling an empty record (its resize
  /// gives up a pooled block: use Resize to keep it). Not for a view.
  Tessaril::Util::Buffer<N, uint8_t>& Bytes() { return bytes_; }
  uint8_t* Data() { return view_ ? const_cast<uint8_t*>(view_) : bytes_.Data(); }
  uint32_t Size() const { return view_ || given_ ? viewSize_ : bytes_.Count(); }
  /// Makes the buffer `size` bytes long, keeping the first ones; within the
  /// pooled block's capacity without a new block. False when memory is short
  /// (the buffer is then unchanged).
  [[nodiscard]] bool Resize(uint32_t size);

  /// Makes an empty record a view of `size` bytes of a view source, kept
  /// alive by a reference on it while the view lasts.
  void SetView(ViewSource* source, const uint8_t* bytes, uint32_t size);
  bool IsView() const { return view_ != nullptr; }
  /// True when bytes of the source were found gone (a page of a mapping,
  /// read as zeros) since the view was made: what was read from it cannot
  /// be trusted.
  bool IsViewDamaged() const;
  /// Turns a view into bytes of the record's own (a copy); true at once for
  /// a record that is no view. False when memory is short (still a view).
  [[nodiscard]] bool MakeOwned();

  HZFile* GetBlockEntry() const { return blockEntry_; }
  /// Replaces the block entry with a new handle on `file` (null: none);
  /// false when the handle could not be had (the buffer then has none).
  bool SetBlockEntry(HZFile* file);

  /// True when the bytes already stand in the output file (put there by the
  /// job that made them): the write job takes them as written. Flushed:
  /// they are durable too, and the commit need not flush the file again.
  bool IsFilled() const { return filled_; }
  bool IsFilledFlushed() const { return filled_ && flushed_; }
  void SetFilled(bool filled, bool flushed) {
    filled_ = filled;
    flushed_ = flushed;
  }
  /// Gives the bytes of a filled record back at once, on the thread that
  /// wrote them, where the next file's decode finds them still in its
  /// cache: the record keeps their size, and Data() is null from then on.
  void GiveUpFilledBytes();

 private:
  ManagedBuffer(uint32_t size, HZFile* file, bool brief);
  /// Drops the view (no view afterwards), its pages let go of.
  void ReleaseView();

  Tessaril::Util::Buffer<N, uint8_t> bytes_;
  const uint8_t* view_ = nullptr;  // a view's bytes; null for no view
  uint32_t viewSize_ = 0;          // a view's size, or that of the bytes given up
  bool given_ = false;             // the filled bytes were given up
  ViewSource* viewSource_ = nullptr;  // where they lie; one reference while the view lasts
  uint32_t viewFaults_ = 0;          // its faults when the view was made
  uint8_t* pooled_ = nullptr;  // the block from the pool, while bytes_ holds it
  uint32_t capacity_ = 0;      // its capacity
  HZFile* blockEntry_ = nullptr;
  bool allocated_ = true;
  bool filled_ = false;
  bool flushed_ = false;
};

using JobBuffer = ManagedBuffer<0>;

/// One open archive file, released with the record.
class HZFileJobData : public Tessaril::Jobs::JobData {
 public:
  /// Takes over the caller's handle (may be null).
  explicit HZFileJobData(HZFile* file = nullptr) : file_(file) {}
  ~HZFileJobData() override;
  HZFile* GetFile() const { return file_; }
  /// Releases the held handle and takes over `file`.
  void Reset(HZFile* file);

 private:
  HZFile* file_;
};

/// What a file's chain gives up when it ends without its output written
/// (failed, cancelled, or dropped half built): the conflict manager withdraws
/// the output's creation, so that its empty or partial placeholder never
/// replaces what stands at the path, and the same pass's deletion of the
/// loose file the chain copies, so that a move whose copy failed keeps its
/// source. Held by the record or job that lives as long as the chain can
/// still write; it withdraws when destroyed unless completed.
class OutputWithdrawal {
 public:
  OutputWithdrawal() = default;
  ~OutputWithdrawal() { Withdraw(); }
  OutputWithdrawal(const OutputWithdrawal&) = delete;
  OutputWithdrawal& operator=(const OutputWithdrawal&) = delete;

  /// Arms it for the output `outputName` of `target` in the current pass;
  /// `sourcePath` is the loose file the chain copies ("" for none).
  void Arm(RepackTarget* target, const ByteString& outputName, const ByteString& sourcePath);
  /// The path on disk of a source that lies in no archive; "" otherwise.
  static ByteString LooseSourcePath(HZFile* source);
  /// The output was written: nothing to withdraw.
  void Complete() { pass_ = 0; }
  /// Withdraws now (once) unless completed.
  void Withdraw();

 private:
  uint32_t pass_ = 0;  // 0: nothing to withdraw
  ByteString output_;  // the output's planned path; "" when the target plans none
  ByteString source_;  // the loose source's path on disk; "" for an archive file
};

/// The target a write job writes into and the output it opened there.
class RepackTargetData : public Tessaril::Jobs::JobData {
 public:
  explicit RepackTargetData(RepackTarget* target) : target_(target) {}
  /// Opens the output in the target (flags 1024) and keeps its handle.
  InstallerStatus OpenOutput(const ByteString& outputName, const ByteString& sourceName, uint32_t size,
                             const ByteString& options);
  RepackTarget* GetTarget() const { return target_; }
  HZFile* GetHandle() const { return handle_; }
  /// Armed by the graph builder, completed by the write job that wrote the
  /// output: the record outlives the chain's every job.
  OutputWithdrawal& GetWithdrawal() { return withdrawal_; }

 private:
  RepackTarget* target_;
  HZFile* handle_ = nullptr;
  OutputWithdrawal withdrawal_;
};

/// The name of a patch, for the patch application's messages.
class PatchJobParams : public Tessaril::Jobs::JobData {
 public:
  explicit PatchJobParams(const ByteString& patchName, uint32_t value = 0) : name(patchName), extra(value) {}
  ByteString name;
  uint32_t extra;
};

// ---------------------------------------------------------------------------
// The common base

/// Where a job reports, and the install-script line of the operation that
/// built it.
struct InstallerJobContext {
  InstallerState::StatusQueue* statusQueue;
  uint32_t line;
};

/// Where the steps of one file report its failure: the job that ran the
/// step, or the file's record in a batch of small files (FileBatch.h).
class StepReport {
 public:
  virtual ~StepReport() = default;
  /// Pushes a copy of the status (level, message and action unchanged).
  virtual void ReportFailure(const InstallerStatus& status) = 0;
  /// Drops the rest of the file's chain and writes the text as one line
  /// into the install log.
  virtual void LogAndDetach(const ByteString& text) = 0;
};

class InstallerJob : public Tessaril::Jobs::Job, public StepReport {
 public:
  /// A job of `inputCount` inputs reporting to the installer state's
  /// status queue.
  InstallerJob(int32_t inputCount, uint32_t line);

  /// Runs the step. A step that runs out of memory fails with an error
  /// rather than ending the worker thread.
  bool Run() final;
  /// The job's step: reads the inputs, sets the output, true on success.
  virtual bool ExecuteStep() = 0;

  uint32_t GetLine() const;
  /// Pushes a copy of the status (level, message and action unchanged).
  void ReportFailure(const InstallerStatus& status) override;
  /// Drops the rest of the chain (the target job) and writes the text as
  /// one line into the install log.
  void LogAndDetach(const ByteString& text) override;
  /// True when the current repack target tolerates unreadable files.
  static bool IsTolerated();

 protected:
  /// Input `slot` as the record type it carries; null when empty or other.
  template <class T>
  T* InputAs(int32_t slot) const {
    return dynamic_cast<T*>(GetInput(slot));
  }

 private:
  InstallerJobContext context_;  // held in the job: one allocation fewer per job
};

// ---------------------------------------------------------------------------
// The size limit of the block pipeline

/// The memory a file takes in the block pipeline: the larger of its stored
/// and its plain size (a decompress job holds the whole plain file). 0 for
/// no file.
uint64_t GetJobBufferSize(HZFile* file);
/// True when the file is too large for the block pipeline under the
/// installer state's job size limit `limit` and goes through one chunked
/// pass-through job instead.
bool ExceedsJobSizeLimit(HZFile* file, uint32_t limit);

// ---------------------------------------------------------------------------
// Read retries

/// The retry verdict of one execution of a reading job.
class ReadRetry {
 public:
  enum Verdict : int32_t { kRetry = 0, kGaveUp = 1, kStop = 2 };
  /// Seconds since retries started after which a reading job gives up.
  static constexpr uint64_t kGiveUpSeconds = 60;
  /// The attempt that asks for the installer-data disc at once.
  static constexpr uint32_t kDiscAttempt = 50;

  using Clock = uint64_t (*)();
  /// Retries timed by `clock` (monotonic seconds).
  explicit ReadRetry(Clock clock = nullptr);

  /// Called after each failed read. The first retry is immediate; the second
  /// logs "Error encountered. Retrying: " with the status's message and
  /// starts the clock; later ones stop on a cancel, give up after 60 seconds
  /// and otherwise ask for the installer-data disc (at once on attempt 50),
  /// setting *reopen when it was found.
  Verdict Next(const InstallerStatus& status, bool discLookup, bool* reopen);
  uint32_t GetAttempts() const { return attempts_; }

 private:
  Clock clock_;
  uint32_t attempts_ = 0;
  uint64_t firstRetry_ = 0;
};

/// With disc lookup on and "Win32_InstallerData" ("title:label:file")
/// defined: looks for the mounted volume, else asks the user for it; true,
/// with *reopen set, when a disc was found or supplied.
bool RequestInstallerDataDisc(bool discLookup, bool* reopen);

// ---------------------------------------------------------------------------
// Reading and writing

/// Input 0: HZFileJobData of the source. Output: its stored bytes.
///
/// `inPlace`: only a decompress job reads them, and it decodes them where
/// they lie; they may then be a view of the archive mapped whole (a local
/// fixed disk whose reads no file layer needs to see, see MapStoredBytes),
/// and nothing is read here.
class ReadJob : public InstallerJob {
 public:
  explicit ReadJob(uint32_t line, bool inPlace = false) : InstallerJob(1, line), inPlace_(inPlace) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kRead; }
  /// The step on its input: the stored bytes of `file`, null when they
  /// could not be had (the failure went to `report`).
  static Tessaril::Jobs::RefPtr<JobBuffer> ReadStored(StepReport& report, HZFile* file, bool inPlace);

 private:
  bool inPlace_;
};

/// The stored bytes of an archive file as a view of its archive's storage,
/// mapped whole and shared by every view of it; null where they must be
/// read (see ReadJob): a storage that is not a plain disk file (enciphered,
/// streamed, in memory), a file layer above the system layer that must see
/// its reads, a removable, network or disc volume, a file too large to map.
/// A storage found refused once stays refused until
/// ReleaseMappedArchives. Safe from any thread.
Tessaril::Jobs::RefPtr<JobBuffer> MapStoredBytes(HZFile* file, uint32_t size);
/// Lets go of the mapped archives (the views still alive keep theirs): at
/// the end of a phase that ran jobs.
void ReleaseMappedArchives();

/// What a write job writes and where.
struct WriteJobParams {
  ByteString outputName;  // the file in the target
  ByteString sourceName;  // the install-script input the data came from
  ByteString options;     // the operation's option text
  float weight;           // share of the overall progress; 0 or less: no step
  int64_t attributeMode;  // negative: the output takes the buffer's stored attributes (or its size)
  int32_t expectedSize;   // expected data bytes; -1 when not given
  uint32_t padCount;      // zero bytes appended before writing
};

/// Input 0: RepackTargetData, input 1: the data. No output. Both inputs are
/// let go of once the job has run, written or not: the file's bytes leave
/// memory (and the count of bytes in flight) on the write thread, not when
/// the owner collects the job.
class WriteJob : public InstallerJob {
 public:
  WriteJob(const ByteString& outputName, const ByteString& sourceName, const ByteString& options, uint32_t line,
           float weight, int64_t attributeMode, int32_t expectedSize, uint32_t padCount);
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kWrite; }
  const WriteJobParams& GetParams() const { return params_; }

  /// The progress step of one written file: the range {cursor, weight}
  /// filled, the cursor moved past it and "{Installing%s}" posted with the
  /// name (when not empty), all under the progress model's lock.
  static void UpdateProgress(float weight, const ByteString& name);

  /// The step on its inputs: `data` written as `params` say into the
  /// output of `output`; false when it was not (the failure went to
  /// `report`). `sourceName` names the input in a message.
  static bool WriteOutput(StepReport& report, const WriteJobParams& params, const ByteString& sourceName,
                          RepackTargetData* output, JobBuffer* data);

 private:
  WriteJobParams params_;
};

/// Size of the chunks of the pass-through and copy-and-patch jobs.
constexpr uint32_t kCopyChunkSize = 0xA00000;

/// Input 0: HZFileJobData of a large source, copied into the target in
/// chunks. No output.
class PassThroughJob : public InstallerJob {
 public:
  PassThroughJob(RepackTarget* target, const ByteString& outputName, float weight, uint32_t line);
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kPassThrough; }
  /// Chunks smaller than kCopyChunkSize (for tests).
  void SetChunkSize(uint32_t size) { chunkSize_ = size; }
  /// Armed by the graph builder; completed when the copy went through.
  OutputWithdrawal& GetWithdrawal() { return withdrawal_; }

 private:
  RepackTarget* target_;
  ByteString outputName_;
  float weight_;
  uint32_t chunkSize_ = kCopyChunkSize;
  OutputWithdrawal withdrawal_;
};

/// Input 0: HZFileJobData of the source, input 1: its bytes. Output: the
/// same buffer with a block entry on the source.
class BlockEntryJob : public InstallerJob {
 public:
  explicit BlockEntryJob(uint32_t line) : InstallerJob(2, line) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kBlockEntry; }
};

// ---------------------------------------------------------------------------
// Transforms

/// Input 0: a second handle on the archive file, input 1: its stored
/// bytes. Output: the plain bytes.
class DecompressJob : public InstallerJob {
 public:
  explicit DecompressJob(uint32_t line) : InstallerJob(2, line) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kDecompress; }
  /// The empty disk file that the plain bytes go to as they are: they are
  /// written into it here, on a transform thread, when the system allows
  /// (Tessaril::File::FillEmptyFile), and the write job takes them as
  /// written instead of copying them on the one write thread.
  void SetOutputFile(const ByteString& path) { outputFile_ = path; }
  /// Where the stored bytes are read again when they do not decode to the
  /// file (damaged, or read damaged: the digests of a single unit are
  /// compared only as it decodes): the file the read job read, opened by
  /// name, archive and digest (the archive handle not 0). Without one a
  /// failed decode is final.
  void SetStoredSource(const ByteString& name, HZArchive archive, const uint8_t digest[16]);

  /// Where the stored bytes are read again (see SetStoredSource); no name:
  /// nowhere.
  struct StoredSource {
    const ByteString& name;
    HZArchive archive;
    const uint8_t* digest;
  };
  /// The step on its inputs: the plain bytes of `file` decoded from
  /// `stored` into *plain (filled into `outputFile` when one is given, and
  /// flushed there when `flush`, where no flush of whole volumes makes them
  /// durable: !Tessaril::File::CanFlushVolumes()); false when they could
  /// not be had (the failure went to `report`). `file` is of no further use
  /// afterwards.
  static bool Decode(StepReport& report, HZFile* file, JobBuffer* stored, const ByteString& outputFile, bool flush,
                     const StoredSource& again, Tessaril::Jobs::RefPtr<JobBuffer>* plain);

 private:
  /// Reads the stored bytes again into `stored`; false when they cannot be.
  static bool ReadStoredAgain(JobBuffer& stored, const StoredSource& again);

  ByteString outputFile_;
  ByteString storedName_;  // empty: no stored source
  HZArchive storedArchive_;
  uint8_t storedDigest_[16] = {};
};

/// Input 0: the compressor stream the target opened for this file, input
/// 1: the plain bytes. Output: the stored form, with a block entry on the
/// compressor stream.
class CompressJob : public InstallerJob {
 public:
  explicit CompressJob(uint32_t line) : InstallerJob(2, line) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kCompress; }
};

/// Input 0: the old bytes (empty when there are none), input 1: the patch,
/// input 2: PatchJobParams. Output: the new bytes.
class PatchJob : public InstallerJob {
 public:
  explicit PatchJob(uint32_t line) : InstallerJob(3, line) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kPatch; }
};

/// Adds a PatchJob with its PatchJobParams in input 2; its index, -1 when
/// the graph refused it.
int32_t AddPatchJobToGraph(Tessaril::Jobs::JobGraph& graph, const ByteString& patchName, uint32_t line);

/// Input 0: Ogg Vorbis bytes. Output: the WAV image.
class OggVorbisToWavJob : public InstallerJob {
 public:
  explicit OggVorbisToWavJob(uint32_t line) : InstallerJob(1, line) {}
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kOggToWav; }
};

/// Input 0: HZFileJobData of a prepared file too large for the patch
/// pipeline, copied into the target in chunks; a first chunk that is a
/// patch is refused. No output.
class CopyPatchJob : public InstallerJob {
 public:
  CopyPatchJob(RepackTarget* target, const ByteString& outputName, uint32_t line);
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kCopyPatch; }
  void SetChunkSize(uint32_t size) { chunkSize_ = size; }
  OutputWithdrawal& GetWithdrawal() { return withdrawal_; }

 private:
  RepackTarget* target_;
  ByteString outputName_;
  uint32_t chunkSize_ = kCopyChunkSize;
  OutputWithdrawal withdrawal_;
};
