// The place repacked files are written to: a plain file, a fork of a file or
// an archive (RepackTargets.h has the three). The install jobs open, write
// and close one output file at a time through this interface; the repack
// operation asks it how its data must be prepared and sized, and the end of
// a `repack_into` element releases it.
//
// Open, Write and Close of a target are called by jobs of the write pool
// (one thread), OpenCompressor, GetKVXArchive and SelectCompression also on
// the install thread while job graphs are built. The phase methods and
// ReleaseTarget run on the thread of their phase.
#pragma once

#include <cstdint>

#include "Engine/ConflictResolution.h"
#include "Engine/InstallerStatus.h"
#include "Engine/UninstallInfo.h"
#include "Tessaril/Kavex/ZFileHandles.h"

class HZFile;
class KVXFile;

/// The result of RepackTarget::Open: the status and the output handle that
/// the caller passes to Write, Close and DiscardFile (null on failure).
struct TargetOpenResult {
  InstallerStatus status;
  HZFile* handle = nullptr;
};

class RepackTarget {
 public:
  /// Archive-file flag of a compressed output.
  static constexpr uint32_t kCompressedFlag = 0x200;

  RepackTarget() = default;
  /// The conflict policy is copied; the uninstall info (null: the shared
  /// default) belongs to the operation that made the target and outlives it.
  RepackTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall)
      : conflict_(conflict), uninstall_(uninstall) {}
  virtual ~RepackTarget() = default;
  RepackTarget(const RepackTarget&) = delete;
  RepackTarget& operator=(const RepackTarget&) = delete;

  /// Kept for the interface's shape; nothing asks it.
  virtual bool SpareFlag() { return false; }
  /// True when data for this target passes a compress job first.
  virtual bool CompressorRequired() { return false; }
  /// True when a job that cannot read or transform its data only logs a
  /// warning instead of reporting an error.
  virtual bool LogsJobErrors() { return false; }
  /// Plans the output `name` with the conflict manager; `line` is the
  /// script line that names it (for the refusal of a name that leaves the
  /// target's folder).
  virtual InstallerStatus ConflictCheck(const char* name, uint32_t line = 0);
  /// Plans the container (an archive target's archive file).
  virtual InstallerStatus ConflictCheckContainer();
  /// The archive-file flags for the output `name`; the base keeps them.
  virtual uint32_t SelectCompression(const char* name, uint32_t flags);
  /// Opens the output `name` (relative to the target) of `size` bytes.
  virtual TargetOpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                                uint32_t flags) = 0;
  /// Writes `size` bytes at the output's position.
  virtual InstallerStatus Write(HZFile* handle, const void* data, uint32_t size, int64_t attributeMode) = 0;
  virtual InstallerStatus Close(HZFile* handle) = 0;
  /// Abandons an output that was opened.
  virtual InstallerStatus DiscardFile(HZFile* handle) = 0;
  /// Kept for the interface's shape; success.
  virtual InstallerStatus SpareHookA(uint32_t, uint32_t, uint32_t, uint32_t);
  /// Before the output `name` is written in the executing phase.
  virtual InstallerStatus Preflight(const char* name);
  /// After the install wrote the output `name`.
  virtual InstallerStatus Postflight(const char* name);
  /// Opens a compressor stream for an output of `size` bytes; the base has
  /// none to offer.
  virtual InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, HZFile** out);
  /// Ends the target's work at the end of its `repack_into` scope (the
  /// installer state deletes it afterwards).
  virtual InstallerStatus ReleaseTarget();
  /// How much longer and larger output here is than plain output.
  virtual float GetDurationFactor() { return 1.0f; }
  virtual float GetDiskSpaceFactor() { return 1.0f; }
  /// Copies a file of another archive in whole; only archive targets can.
  virtual InstallerStatus DoKVXCopy(KVXFile& source, const char* name);
  /// The target's archive, opened or created on first use; only archive
  /// targets have one.
  virtual InstallerStatus GetKVXArchive(HZArchive* out);
  virtual InstallerStatus SetKVXVersion(uint32_t version);
  virtual InstallerStatus SetBitField(uint32_t, uint32_t, uint32_t, uint32_t);
  virtual void SpareHookB(uint32_t, uint32_t) {}
  virtual void SpareHookC() {}
  /// The path the conflict manager plans the output `name` under, which a
  /// failed output withdraws; "" when the target plans no file per output.
  virtual ByteString GetPlannedPath(const char* name);
  /// The empty disk file that the output `name` is, which another thread
  /// may fill with its bytes ahead of the write job (Tessaril::File::
  /// FillEmptyFile; the write job then calls TakeFilledBytes instead of
  /// Write); "" when the output goes elsewhere.
  virtual ByteString GetFillablePath(const char* name);
  /// Takes the `size` bytes that already stand in the open output as
  /// written; the default refuses (no output of the target is fillable).
  virtual InstallerStatus TakeFilledBytes(HZFile* handle, uint32_t size);
  /// Takes the output `name`, filled with exactly its `size` bytes (and
  /// flushed, when `flushed`), as written and complete without opening it
  /// again; false when the output must still be opened (the options ask for
  /// more than its bytes, or the target cannot tell): the default.
  virtual bool TakeFilledOutput(const char* name, uint32_t size, const char* options, bool flushed);

  const ConflictResolution& GetConflict() const { return conflict_; }
  const UninstallInfo* GetUninstall() const { return uninstall_; }

 private:
  ConflictResolution conflict_;               // the element's `conflict` policy
  const UninstallInfo* uninstall_ = nullptr;  // the element's `uninstall` info; null: the default
};
