// The job graphs of the repack converters: each builder opens a file's
// sources, links the jobs that move its data (Engine/InstallerJobs.h) and
// queues them on the install's job controller.
//
//   raw        read, [dcmp], [cmpr], writ             or psst alone
//   kvxcopy    read, [blke], writ                     or the raw shapes
//   ogg        read, [dcmp], ogwa, [cmpr], writ
//   copypatch  read, [dcmp], ptch, [cmpr], writ
//   patch      read, [dcmp], psup -> (on the install thread) [read, [dcmp]],
//              ptch, {read, [dcmp], ptch}..., [cmpr], writ   or cppt alone
//
// A file goes through the block pipeline whole, one buffer per job, unless
// the larger of its stored and plain sizes is above the installer state's
// job size limit: then one chunked job copies it. The bytes that the queued
// files hold in memory are counted (GetBytesInFlight) so that the repack can
// bound them as well as the number of jobs.
//
// A small plain file written as it is decompressed (its max(stored, plain)
// size at most kBatchedFileLimit) is not queued alone: a record of it is
// held in a batch of such files, and the batch goes to the pools as one
// graph of three stage jobs (read, decode, write), each running its step of
// every file (Engine/FileBatch.h). That takes the jobs, the queueing, the
// hand-offs and the wake-ups of the controller off each file, and the read
// stage reads the stored bytes of neighbouring files at once; each file
// still runs the steps of its own jobs, with their errors, retries, checks,
// progress and withdrawal. The held batch is queued before every pass of
// the controller (and so before every wait), before any other graph, and
// dropped by a cancel.
//
// Builders run on the install thread while the pools run earlier graphs.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/BytesInFlight.h"
#include "Engine/InstallerJobs.h"
#include "Engine/RepackInputs.h"
#include "Tessaril/Jobs.h"

/// Patch files above this size are applied by one copy-and-patch job.
constexpr uint64_t kPatchPipelineLimit = 104857600;

/// What the patch set-up job needs to finish a patch graph.
class PatchSetupData : public Tessaril::Jobs::JobData {
 public:
  int32_t channels[kRepackInputCount] = {};
  ByteString names[kRepackInputCount];
  uint8_t digests[kRepackInputCount][16] = {};
  int32_t firstPatch = 1;  // the input whose bytes are the job's input 0
  RepackTarget* target = nullptr;
  ByteString outputName;
  ByteString options;
  float weight = 0;
  int64_t attributeMode = -1;
  int32_t expectedSize = -1;
  HZArchive sourceArchive;  // 0: locate input 0
  uint64_t bufferBytes = 0; // counted in flight until the write job goes
  // The file's output until the set-up job has built the rest of its chain
  // (a patch that cannot be read cancels the set-up job).
  OutputWithdrawal withdrawal;
};

/// Input 0: the first patch's bytes, input 1: PatchSetupData. Runs inline on
/// the thread that pumps the controller and submits the rest of the graph.
class PatchSetupJob : public InstallerJob {
 public:
  explicit PatchSetupJob(uint32_t line);
  bool ExecuteStep() override;
  uint32_t GetJobType() const override { return InstallerJobType::kPatchSetup; }
};

// The builders, one per job-building converter. `found` is the archive that
// holds input 0 (0: the archive library searches), `flags` the target's
// SelectCompression of the output.
InstallerStatus BuildPassthroughGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                      const RepackInputs& inputs, const RepackOutput& output,
                                      const RepackSettings& settings);
InstallerStatus BuildKavexCopyGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackSettings& settings);
InstallerStatus BuildOggGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                              const RepackInputs& inputs, const RepackOutput& output, const RepackSettings& settings);
InstallerStatus BuildCopyPatchGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                    const RepackInputs& inputs, const RepackOutput& output,
                                    const RepackSettings& settings);
InstallerStatus BuildPatchGraph(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                const RepackInputs& inputs, const RepackOutput& output,
                                const RepackSettings& settings);
