// The place repacked files are written to: a plain file, a fork of a file or
// an archive. The install jobs open, write and close one output file at a
// time through this interface; the targets themselves are built on it.
//
// Open, Write and Close of a target are called by jobs of the write pool
// (one thread), OpenCompressor and SelectCompression also on the install
// thread while job graphs are built.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

class HZFile;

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
  virtual ~RepackTarget() = default;
  RepackTarget(const RepackTarget&) = delete;
  RepackTarget& operator=(const RepackTarget&) = delete;

  /// True when data for this target passes a compress job first.
  virtual bool CompressorRequired() { return false; }
  /// True when a job that cannot read or transform its data only logs a
  /// warning instead of reporting an error.
  virtual bool LogsJobErrors() { return false; }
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
  /// Opens a compressor stream for an output of `size` bytes; the base has
  /// none to offer.
  virtual InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, HZFile** out);
};
