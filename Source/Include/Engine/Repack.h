// The `repack` element: one output file in the current repack target, made
// from up to eight inputs found in the archives in scope (or on disk) by a
// Converter chosen with the element's `type`.
//
//   raw          PassthroughConverter   copy graph
//   emptyfile    EmptyFileConverter     an empty file, written at once
//   kvxcopy      KavexCopyConverter     archive-to-archive graph
//   deletemarker DeleteMarkerConverter  a delete marker, written at once
//   ogg          OggConverter           Ogg Vorbis to WAV graph
//   patch        PatchConverter         patch graph (inputs 1..7 patch input 0)
//   copypatch    CopyPatchConverter     a patch applied to an empty old file
//
// The job-building converters only build and queue a graph
// (Engine/InstallJobGraphs.h) and keep the queue bounded, by jobs and by the
// bytes the queued files hold in memory; the jobs report their own failures.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/FileOperation.h"
#include "Engine/InstallerStatus.h"
#include "Engine/RepackInputs.h"
#include "Tessaril/Kavex/ZFileHandles.h"

class InstallerJobController;
class RepackTarget;

class Converter {
 public:
  Converter() = default;
  virtual ~Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  virtual InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                                 const RepackSettings& settings) = 0;
  /// FileOperation's execution flags for a repack with this converter.
  virtual int32_t GetExecutionFlags() const = 0;
  virtual float GetDiskSpaceFactor() const { return 1.0f; }
  virtual float GetDurationFactor() const { return 1.0f; }
  /// Whether the converter takes `count` inputs (of inputs 0 and 1).
  virtual bool AcceptsInputCount(int32_t count) const { return count == 1; }

 protected:
  /// The graph builder of a single-input converter.
  using GraphBuilder = InstallerStatus (*)(HZArchive found, uint32_t flags, InstallerJobController& jobs,
                                           const RepackInputs& inputs, const RepackOutput& output,
                                           const RepackSettings& settings);
  /// Finds input 0, builds and queues its graph, then waits while the queue
  /// holds too many jobs or too many bytes.
  static InstallerStatus RunSingleInput(GraphBuilder builder, const RepackInputs& inputs,
                                        const RepackOutput& output, const RepackSettings& settings);
};

/// The job-building converters: flags 1 (no wait before or after).
class PassthroughConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return 1; }
};

class KavexCopyConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return 1; }
  float GetDurationFactor() const override { return 0.2f; }
};

class OggConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return 1; }
  float GetDiskSpaceFactor() const override { return 1.9f; }
  float GetDurationFactor() const override { return 18.0f; }
};

class PatchConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return 1; }
  float GetDurationFactor() const override { return 1.5f; }
  bool AcceptsInputCount(int32_t count) const override { return count >= 2; }
};

class CopyPatchConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return 1; }
};

/// The converters that write at once: flags 2 (the pipeline drains first).
class EmptyFileConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return FileOperation::kWaitBefore; }
  bool AcceptsInputCount(int32_t count) const override { return count == 0; }
};

class DeleteMarkerConverter : public Converter {
 public:
  InstallerStatus Repack(const RepackInputs& inputs, const RepackOutput& output,
                         const RepackSettings& settings) override;
  int32_t GetExecutionFlags() const override { return FileOperation::kWaitBefore; }
  bool AcceptsInputCount(int32_t count) const override { return count == 0; }
};

class Repack : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  /// The write job advances the progress by the operation's weight.
  void BeginProgress(bool& pushed) override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;
  int32_t GetExecutionFlags() const override;

  // The attribute handlers.
  InstallerStatus SetType(const char* value);
  void SetInput(int32_t input, int32_t channel, const char* path);
  void SetDigest(int32_t input, const char* hex);
  void SetOutputName(const char* value);
  void SetSize(const char* value);
  void SetOptions(const char* value);
  /// Sets the converter unless one is set already (an error then).
  InstallerStatus SetConverterTo(std::unique_ptr<Converter> converter);

  const ByteString& GetInputPath(int32_t input) const;
  int32_t GetInputChannel(int32_t input) const { return channels_[input]; }
  /// 16 zero bytes for an input without a digest.
  const uint8_t* GetDigest(int32_t input) const;
  const ByteString& GetOutputName() const { return outputName_; }
  int64_t GetSize() const { return size_; }
  bool IsApproximateSize() const { return approximate_; }
  Converter* GetConverter() const { return converter_.get(); }

 private:
  /// The current target, or the error "Repack target was unspecified." with the tag.
  InstallerStatus RequireTarget(const char* tag, RepackTarget** target) const;

  /// The path of the input to set; the later inputs' paths are made on the first one set.
  ByteString& InputPath(int32_t input);

  // Inputs 0 and 1, until a later input is set: then all the paths are in
  // allPaths_. Most operations have one input, and every operation of a
  // script is in memory at once.
  ByteString paths_[2];
  std::unique_ptr<ByteString[]> allPaths_;
  int32_t channels_[kRepackInputCount] = {0, 1, 0, 0, 0, 0, 0, 0};
  // Made by the first digest: most operations name none, and every
  // operation of a script is in memory at once.
  std::unique_ptr<uint8_t[][16]> digests_;
  ByteString outputName_;
  ByteString options_;
  int64_t size_ = -1;         // -1: not given
  bool approximate_ = false;  // the size ended in '?'; recorded only
  std::unique_ptr<Converter> converter_;
};
