// The graph builders of the repack converters, their job adders and the
// patch set-up job that finishes a patch graph once the first patch is read.
//
// In every builder a step runs only while the status is at most a notice;
// the statuses of the steps are merged and returned. A graph that fails half
// built is dropped unqueued with its jobs.
#include "Engine/InstallJobGraphs.h"

#include <cstring>
#include <memory>
#include <utility>

#include "BuildParts.h"
#include "Engine/BytesInFlight.h"
#include "Engine/ControllerServices.h"
#include "Engine/FileBatch.h"
#include "Engine/InstallerState.h"
#include "Engine/KVXArchive.h"
#include "Engine/PatchApply.h"
#include "Engine/RepackTarget.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileIO.h"

using Tessaril::Jobs::JobGraph;
using Tessaril::Jobs::RefPtr;

namespace {

bool IsCompressed(HZFile* file) { return ZFileGetCompressedFlag(file); }

/// A graph under construction: the index of the last job, and the status.
struct Chain {
  JobGraph graph;
  int32_t last = -1;
  InstallerStatus status;

  /// Adds the job fed on `input` by the last job; it becomes the last job.
  void Append(const RefPtr<Tessaril::Jobs::Job>& job, int32_t input) {
    if (!Continues(status)) return;
    const int32_t index = graph.AddJob(job);
    if (index < 0 || (last >= 0 && !graph.Connect(last, index, input))) {
      status.Merge(ConnectFailure());
      return;
    }
    last = index;
  }
};

/// `inPlace`: a decompress job follows (ReadJob).
void AddReadJob(Chain& chain, const RefPtr<HZFileJobData>& source, uint32_t line, bool inPlace = false) {
  if (!Continues(chain.status)) return;
  RefPtr<ReadJob> job(new ReadJob(line, inPlace));
  job->SetInput(0, source.Get());
  chain.Append(job, 0);
}

/// `outputFile`: the disk file the plain bytes are written to as they are
/// ("" when they go elsewhere or are changed first).
void AddDecompressJob(Chain& chain, const ByteString& path, const uint8_t* digest, HZArchive archive, int32_t input,
                      const ByteString& outputFile, uint32_t line) {
  if (!Continues(chain.status)) return;
  HZFile* file = nullptr;
  chain.status.Merge(KVXFile::OpenDetached(path, archive, digest, 0, &file));
  if (!Continues(chain.status)) return;
  RefPtr<DecompressJob> job(new DecompressJob(line));
  job->SetInput(0, new HZFileJobData(file));
  job->SetOutputFile(outputFile);
  job->SetStoredSource(path, archive, digest);
  chain.Append(job, input);
}

/// The read and, for a file stored compressed, the decompress job of a source.
void AddSourceJobs(Chain& chain, const RefPtr<HZFileJobData>& source, const ByteString& path,
                   const uint8_t* digest, HZArchive archive, uint32_t line,
                   const ByteString& outputFile = ByteString()) {
  const bool compressed = IsCompressed(source->GetFile());
  AddReadJob(chain, source, line, compressed);
  if (Continues(chain.status) && compressed) AddDecompressJob(chain, path, digest, archive, 1, outputFile, line);
}

void AddCompressJob(Chain& chain, RepackTarget* target, uint32_t size, uint32_t flags, int32_t input, uint32_t line) {
  if (!Continues(chain.status) || !target->CompressorRequired()) return;
  HZFile* compressor = nullptr;
  chain.status.Merge(target->OpenCompressor(size, flags, &compressor));
  if (!Continues(chain.status)) {
    if (compressor) (void)HZFile::Release(compressor);
    return;
  }
  RefPtr<CompressJob> job(new CompressJob(line));
  job->SetInput(0, new HZFileJobData(compressor));
  chain.Append(job, input);
}

void AddPatchJob(Chain& chain, const ByteString& patchName, int32_t input, uint32_t line) {
  if (!Continues(chain.status)) return;
  RefPtr<PatchJob> job(new PatchJob(line));
  job->SetInput(0, new JobBuffer());
  job->SetInput(2, new PatchJobParams(patchName, 0));
  chain.Append(job, input);
}

struct WriteSpec {
  const ByteString& outputName;
  const ByteString& sourceName;
  RepackTarget* target;
  const ByteString& options;
  float weight;
  int64_t attributeKey;
  int32_t expectedSize;
  uint32_t padCount;
  uint64_t bufferBytes;  // counted in flight until the write job goes
  HZFile* source;        // the chain's input, kept on disk when the chain fails
};

void AddWriteJob(Chain& chain, const WriteSpec& spec, uint32_t line) {
  if (!Continues(chain.status)) return;
  RefPtr<WriteJob> job(new WriteJob(spec.outputName, spec.sourceName, spec.options, line, spec.weight,
                                    spec.attributeKey, spec.expectedSize, spec.padCount));
  RepackTargetData* record = new CountedTargetData(spec.target, spec.bufferBytes);
  record->GetWithdrawal().Arm(spec.target, spec.outputName, OutputWithdrawal::LooseSourcePath(spec.source));
  job->SetInput(0, record);
  chain.Append(job, 1);
}

/// Puts a small file into the held batch instead of queueing a chain of
/// jobs for it: its record there says what the steps of the read, the
/// decompress job (when `compressed`) and the write job need. `source`: its
/// stored bytes opened already, else the batch opens them.
void Hold(InstallerJobController& jobs, const RepackInputs& inputs, const RepackOutput& output,
          const RepackSettings& settings, HZArchive found, bool compressed, ByteString&& outputFile,
          uint64_t bytes, const RefPtr<HZFileJobData>& source) {
  BatchedFile file;
  file.name = inputs.Path(0);
  file.archive = found;
  std::memcpy(file.digest, inputs.digests[0], sizeof file.digest);
  if (settings.input0.inTables) file.place = settings.input0.place;
  file.compressed = compressed;
  file.source = source;
  file.outputFile = std::move(outputFile);
  file.params = WriteJobParams{output.name,          ByteString(),       output.options, settings.weight,
                               settings.attributeKey, output.expectedSize, output.padCount};
  RepackTargetData* record = new CountedTargetData(output.target, bytes);
  record->GetWithdrawal().Arm(output.target, output.name,
                              OutputWithdrawal::LooseSourcePath(source ? source->GetFile() : nullptr));
  file.record = record;
  file.line = settings.line;
  HoldInBatch(std::move(file), bytes, jobs);
}

void Submit(Chain& chain, InstallerJobController& jobs, int32_t action) {
  if (!Continues(chain.status)) return;
  // Read in the order queued: a held batch goes first.
  jobs.SubmitHeld();
  if (!chain.graph.Submit(&jobs)) chain.status.Merge(SubmitFailure(action));
}

WriteSpec WriteSpecOf(const RepackInputs& inputs, const RepackOutput& output, const RepackSettings& settings,
                      uint64_t bufferBytes, HZFile* source) {
  return WriteSpec{output.name,     inputs.Path(0),     output.target,   output.options, settings.weight,
                   settings.attributeKey, output.expectedSize, output.padCount, bufferBytes, source};
}

/// Opens input 0's stored bytes into a new record; false when that failed
/// (the chain holds the status).
bool OpenInput0(Chain& chain, HZArchive found, const RepackInputs& inputs, RefPtr<HZFileJobData>& source) {
  chain.status = OpenStored(inputs.Path(0), found, inputs.digests[0], source);
  return Continues(chain.status);
}

/// The read and, for input 0 stored compressed, the decompress job.
void AddInput0Jobs(Chain& chain, const RefPtr<HZFileJobData>& source, HZArchive found, const RepackInputs& inputs,
                   uint32_t line, const ByteString& outputFile = ByteString()) {
  AddSourceJobs(chain, source, inputs.Path(0), inputs.digests[0], found, line, outputFile);
}

/// The file's size for the compressor: the plain size, 4 GiB and more not
/// being possible in the block pipeline.
uint32_t PlainSize(HZFile* file) {
  const int64_t size = ZFileGetFileSize(file);
  return size < 0 ? 0 : uint32_t(size);
}

/// A small file that the lookup found in an archive's tables, stored plain
/// or compressed and nothing else, written as it is decompressed into a
/// placeholder the decompress job may fill: held in the batch unopened, its
/// stored bytes opened by the read stage on the read thread. False, with
/// nothing done, for any other file.
bool HoldUnopened(HZArchive found, InstallerJobController& jobs, const RepackInputs& inputs,
                  const RepackOutput& output, const RepackSettings& settings, InstallerStatus* status) {
  const InputEntry& entry = settings.input0;
  constexpr uint32_t kOtherForms = (ZFILE_FLAG_COMPRESS_MASK & ~ZFILE_FLAG_COMPRESS) | ZFILE_FLAG_ENCRYPT_MASK |
                                   ZFILE_FLAG_PATCH_MASK | ZFILE_FLAG_DELETE_MARKER;
  if (found.IsNull() || !entry.inTables || !(entry.flags & ZFILE_FLAG_EXISTS) || (entry.flags & kOtherForms))
    return false;
  const bool compressed = (entry.flags & ZFILE_FLAG_COMPRESS) != 0;
  if (!compressed && entry.storedSize != entry.fileSize) return false;
  const uint64_t bytes = entry.fileSize > entry.storedSize ? entry.fileSize : entry.storedSize;
  if (bytes > kBatchedFileLimit || bytes > GetInstallerState().GetJobSizeLimit()) return false;
  if (output.target->CompressorRequired() || output.padCount != 0 || settings.attributeKey >= 0 ||
      (output.expectedSize != -1 && uint32_t(output.expectedSize) != entry.fileSize))
    return false;
  ByteString outputFile = output.target->GetFillablePath(output.name.c_str());
  if (outputFile.empty()) return false;
  Hold(jobs, inputs, output, settings, found, compressed, std::move(outputFile), bytes, nullptr);
  *status = InstallerStatus();
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The builders

InstallerStatus BuildPassthroughGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackSettings& settings) {
  InstallerStatus held;
  if (HoldUnopened(found, jobs, inputs, output, settings, &held)) return held;
  Chain chain;
  RefPtr<HZFileJobData> source;
  if (!OpenInput0(chain, found, inputs, source)) return chain.status;
  HZFile* file = source->GetFile();
  // Routed by the larger of the stored and the plain size: a file that packs
  // well is small on the disc but whole in memory once decompressed.
  if (ExceedsJobSizeLimit(file, GetInstallerState().GetJobSizeLimit())) {
    HZFile* plain = nullptr;
    source->Reset(nullptr);
    chain.status.Merge(KVXFile::OpenFromArchive(inputs.Path(0), found, inputs.digests[0], 0, &plain));
    if (!Continues(chain.status)) return chain.status;
    source->Reset(plain);
    RefPtr<PassThroughJob> job(new PassThroughJob(output.target, output.name, settings.weight, settings.line));
    job->GetWithdrawal().Arm(output.target, output.name, OutputWithdrawal::LooseSourcePath(plain));
    job->SetInput(0, source.Get());
    jobs.SubmitHeld();
    if (!jobs.SubmitJob(job)) chain.status.Merge(SubmitFailure(kActionNone));
    return chain.status;
  }
  const uint32_t size = PlainSize(file);
  // Bytes written as they are decompressed go into the file on the
  // decompress job's thread, off the one write thread; not those of the
  // wrong size, which the write job refuses.
  const bool asDecompressed = !output.target->CompressorRequired() && output.padCount == 0 &&
                              (output.expectedSize == -1 || uint32_t(output.expectedSize) == size);
  ByteString outputFile = asDecompressed ? output.target->GetFillablePath(output.name.c_str()) : ByteString();
  const uint64_t bufferBytes = GetJobBufferSize(file);
  // Only a file that needs nothing of the write job but the count of what
  // the decompress job put into the file: its chain is the same three jobs
  // (or two), so batched it keeps its semantics.
  if (!outputFile.empty() && bufferBytes <= kBatchedFileLimit && settings.attributeKey < 0) {
    Hold(jobs, inputs, output, settings, found, IsCompressed(file), std::move(outputFile), bufferBytes, source);
    return chain.status;
  }
  AddInput0Jobs(chain, source, found, inputs, settings.line, outputFile);
  AddCompressJob(chain, output.target, size, flags, 1, settings.line);
  AddWriteJob(chain, WriteSpecOf(inputs, output, settings, bufferBytes, file), settings.line);
  Submit(chain, jobs, kActionNone);
  return chain.status;
}

InstallerStatus BuildKavexCopyGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackSettings& settings) {
  Chain chain;
  RefPtr<HZFileJobData> source;
  HZArchive archive;
  if (OpenInput0(chain, found, inputs, source)) chain.status.Merge(output.target->GetKVXArchive(&archive));
  HZFile* file = source ? source->GetFile() : nullptr;
  const bool sectorCopy = Continues(chain.status) && file && ZFileCanCopyFileFast(file, archive, flags, 0) &&
                          (output.expectedSize == -1 || output.expectedSize == ZFileGetFileCompressedSize(file));
  // Anything else, an open or archive failure included, is a plain copy: a
  // copy into a file or fork target is just that.
  if (!sectorCopy) return BuildPassthroughGraph(found, flags, jobs, inputs, output, settings);
  AddReadJob(chain, source, settings.line);
  if (settings.attributeKey == -1) {
    RefPtr<BlockEntryJob> entry(new BlockEntryJob(settings.line));
    entry->SetInput(0, source.Get());
    chain.Append(entry, 1);
  }
  AddWriteJob(chain, WriteSpecOf(inputs, output, settings, GetJobBufferSize(file), file), settings.line);
  Submit(chain, jobs, kActionError);
  return chain.status;
}

InstallerStatus BuildOggGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                              const RepackInputs& inputs, const RepackOutput& output, const RepackSettings& settings) {
  Chain chain;
  RefPtr<HZFileJobData> source;
  if (!OpenInput0(chain, found, inputs, source)) return chain.status;
  AddInput0Jobs(chain, source, found, inputs, settings.line);
  chain.Append(RefPtr<OggVorbisToWavJob>(new OggVorbisToWavJob(settings.line)), 0);
  // A WAV is always compressed in an archive, whatever its name says.
  AddCompressJob(chain, output.target, 1, flags | RepackTarget::kCompressedFlag, 1, settings.line);
  // The WAV image is some ten times the Ogg stream.
  AddWriteJob(chain,
              WriteSpecOf(inputs, output, settings, GetJobBufferSize(source->GetFile()) * 10, source->GetFile()),
              settings.line);
  Submit(chain, jobs, kActionError);
  return chain.status;
}

InstallerStatus BuildCopyPatchGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackSettings& settings) {
  Chain chain;
  RefPtr<HZFileJobData> source;
  if (!OpenInput0(chain, found, inputs, source)) return chain.status;
  HZFile* file = source->GetFile();
  const uint32_t size = PlainSize(file);
  AddInput0Jobs(chain, source, found, inputs, settings.line);
  AddPatchJob(chain, inputs.Path(0), 1, settings.line);
  AddCompressJob(chain, output.target, size, flags, 1, settings.line);
  AddWriteJob(chain, WriteSpecOf(inputs, output, settings, GetJobBufferSize(file) * 2, file), settings.line);
  Submit(chain, jobs, kActionError);
  return chain.status;
}

InstallerStatus BuildPatchGraph(HZArchive, uint32_t, InstallerJobController& jobs, const RepackInputs& inputs,
                                const RepackOutput& output, const RepackSettings& settings) {
  int32_t patch = 1;
  while (patch < kRepackInputCount && inputs.Path(patch).empty()) ++patch;
  if (patch == kRepackInputCount) return InstallerStatus();
  const HZArchive archive = FindInputFile(inputs.Path(patch), inputs.digests[patch], inputs.channels[patch]);
  Chain chain;
  RefPtr<HZFileJobData> source;
  chain.status = OpenStored(inputs.Path(patch), archive, inputs.digests[patch], source);
  if (!Continues(chain.status)) return chain.status;
  HZFile* file = source->GetFile();
  const int64_t size = ZFileGetFileSize(file);
  if (size > int64_t(kPatchPipelineLimit)) {
    RefPtr<CopyPatchJob> job(new CopyPatchJob(output.target, output.name, settings.line));
    job->GetWithdrawal().Arm(output.target, output.name, ByteString());
    job->SetInput(0, source.Get());
    jobs.SubmitHeld();
    if (!jobs.SubmitJob(job)) chain.status.Merge(SubmitFailure(kActionError));
    return chain.status;
  }
  RefPtr<PatchSetupData> data(new PatchSetupData());
  for (int32_t i = 0; i < kRepackInputCount; ++i) {
    data->channels[i] = inputs.channels[i];
    data->names[i] = inputs.Path(i);
    std::memcpy(data->digests[i], inputs.digests[i], 16);
  }
  data->firstPatch = patch;
  data->target = output.target;
  data->outputName = output.name;
  data->options = output.options;
  data->weight = settings.weight;
  data->attributeMode = settings.attributeKey;
  data->expectedSize = output.expectedSize;
  data->sourceArchive = settings.sourceArchive;
  data->withdrawal.Arm(output.target, output.name, ByteString());
  AddSourceJobs(chain, source, inputs.Path(patch), inputs.digests[patch], archive, settings.line);
  RefPtr<PatchSetupJob> setup(new PatchSetupJob(settings.line));
  setup->SetInput(1, data.Get());
  chain.Append(setup, 0);
  Submit(chain, jobs, kActionError);
  return chain.status;
}

// ---------------------------------------------------------------------------
// The patch set-up job

PatchSetupJob::PatchSetupJob(uint32_t line) : InstallerJob(2, line) { SetRunInline(true); }

bool PatchSetupJob::ExecuteStep() {
  JobBuffer* firstPatch = InputAs<JobBuffer>(0);
  PatchSetupData* data = InputAs<PatchSetupData>(1);
  if (!firstPatch || !data) return false;
  Chain chain;
  uint64_t bufferBytes = uint64_t(firstPatch->Size());

  // The old file, unless the first patch makes its output from nothing.
  int32_t sourceJob = -1;
  HZFile* oldFile = nullptr;  // the loose file patched, if it is one
  if (PatchNeedsSource(firstPatch->Data(), firstPatch->Size())) {
    const HZArchive archive = data->sourceArchive.IsNull()
                                  ? FindInputFile(data->names[0], data->digests[0], data->channels[0])
                                  : data->sourceArchive;
    RefPtr<HZFileJobData> source;
    chain.status.Merge(OpenStored(data->names[0], archive, data->digests[0], source));
    if (Continues(chain.status)) {
      bufferBytes += GetJobBufferSize(source->GetFile());
      oldFile = source->GetFile();
      AddSourceJobs(chain, source, data->names[0], data->digests[0], archive, GetLine());
      sourceJob = chain.last;
    }
  }

  // The first patch: fed the old file (or nothing) and this job's bytes.
  if (Continues(chain.status)) {
    RefPtr<PatchJob> job(new PatchJob(GetLine()));
    if (sourceJob < 0) job->SetInput(0, new JobBuffer());
    job->SetInput(1, firstPatch);
    job->SetInput(2, new PatchJobParams(data->names[data->firstPatch], 0));
    chain.Append(job, 0);
  }

  // Each later patch applies to the result of the one before.
  for (int32_t i = data->firstPatch + 1; i < kRepackInputCount && Continues(chain.status); ++i) {
    if (data->names[i].empty()) continue;
    const int32_t previous = chain.last;
    const HZArchive archive = FindInputFile(data->names[i], data->digests[i], data->channels[i]);
    RefPtr<HZFileJobData> source;
    chain.status.Merge(OpenStored(data->names[i], archive, data->digests[i], source));
    if (!Continues(chain.status)) break;
    bufferBytes += GetJobBufferSize(source->GetFile());
    chain.last = -1;  // a new read chain starts
    AddSourceJobs(chain, source, data->names[i], data->digests[i], archive, GetLine());
    RefPtr<PatchJob> job(new PatchJob(GetLine()));
    job->SetInput(2, new PatchJobParams(data->names[i], 0));
    chain.Append(job, 1);
    if (Continues(chain.status) && !chain.graph.Connect(previous, chain.last, 0))
      chain.status.Merge(ConnectFailure());
  }

  if (Continues(chain.status)) {
    const uint32_t flags = data->target->SelectCompression(data->outputName.c_str(), 1);
    AddCompressJob(chain, data->target, 0, flags, 1, GetLine());
    AddWriteJob(chain,
                WriteSpec{data->outputName, data->names[0], data->target, data->options, data->weight,
                          data->attributeMode, data->expectedSize, 0, bufferBytes, oldFile},
                GetLine());
    Submit(chain, GetInstallerState().GetJobController(), kActionError);
    // From here the write job's record answers for the output.
    if (Continues(chain.status)) data->withdrawal.Complete();
  }
  if (chain.status.IsFatal()) ReportFailure(chain.status);
  return Continues(chain.status);
}
