// The three repack targets and the operations of `repack_into`.
//
// FileTarget writes plain files under the current target path, into the
// placeholders the conflict manager made under their temporary names.
// ForkTarget writes the data fork ("DF." source names) or the resource fork
// ("RF.") of such a file; a data fork may end in a 32-byte ":VER" trailer
// that carries Finder type, creator and flags instead of data. KVXTarget
// writes files into a Kavex archive that it opens or creates on first use
// and flushes, closes and measures when it is released.
//
// File and fork targets hold one output file: the Open ... Close sequences
// of their jobs never overlap (every job that writes into them runs on the
// write pool). KVXTarget's first use of its archive is guarded by its own
// mutex, because graphs are built on the install thread while the write
// pool writes.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/FileOperation.h"
#include "Engine/InstallerFile.h"
#include "Engine/PathHelpers.h"
#include "Engine/RepackTarget.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Process.h"

class FileTarget : public RepackTarget {
 public:
  FileTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);
  ~FileTarget() override;
  /// The options are read per output (Open); the target keeps none.
  static std::unique_ptr<RepackTarget> Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                              const char* options);

  bool SpareFlag() override { return true; }
  /// Plans the file at the target path followed by the name; refused when
  /// the name leads out of the target's folder.
  InstallerStatus ConflictCheck(const char* name, uint32_t line = 0) override;
  /// Opens the placeholder; the option "type_and_creator" (8 characters)
  /// sets the Finder codes.
  TargetOpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                        uint32_t flags) override;
  InstallerStatus Write(HZFile* handle, const void* data, uint32_t size, int64_t attributeMode) override;
  /// Adds the bytes written, rounded up to 4,096, to the installer state's
  /// count and closes the file.
  InstallerStatus Close(HZFile* handle) override;
  /// Cuts the file to 0 bytes and closes it.
  InstallerStatus DiscardFile(HZFile* handle) override;
  /// Waits while the file is the image of a running program.
  InstallerStatus Preflight(const char* name) override;
  /// On macOS a written Info.plist touches its bundle; elsewhere success.
  InstallerStatus Postflight(const char* name) override;
  /// After a cancel the open file is given up without a report.
  InstallerStatus ReleaseTarget() override;

  /// The path the output `name` is planned under: the target path and name.
  static ByteString GetOutputPath(const char* name);
  ByteString GetPlannedPath(const char* name) override { return GetOutputPath(name); }
  /// The placeholder of the output in the current pass.
  ByteString GetFillablePath(const char* name) override;
  /// Counts the bytes as written.
  InstallerStatus TakeFilledBytes(HZFile* handle, uint32_t size) override;
  /// Counts the bytes as Close does, unless the options set Finder codes.
  bool TakeFilledOutput(const char* name, uint32_t size, const char* options, bool flushed) override;

 protected:
  /// Opens the placeholder of the output, or its resource fork.
  InstallerStatus OpenPlaceholder(const char* name, bool resourceFork);
  InstallerStatus WriteBytes(const void* data, uint32_t size);
  InstallerStatus CloseCounting(uint64_t bytes);

  InstallerFile file_;       // the open output
  uint32_t bytesWritten_ = 0;  // since the last Open

 private:
  /// The key the output `name` is planned under (that of GetOutputPath), in
  /// a buffer kept for the next call.
  const ByteString& GetOutputKey(const char* name);

  // The programs that ran at the first Preflight: the target lives for one
  // pass of its scope, so each preflight pass looks once.
  std::unique_ptr<Tessaril::Process::RunningPrograms> runningPrograms_;
  // The target folder last asked about, and whether no running program lies
  // at, above or inside it.
  ByteString checkedFolder_;
  bool folderChecked_ = false;
  bool folderClear_ = false;
  // The target path whose key is folderKey_, and that key: "" when the path
  // is a root or lacks its trailing separator, each file's key then being
  // made from the whole path.
  ByteString keyedFolder_;
  ByteString folderKey_;
  ByteString outputKey_;  // GetOutputKey's, kept for its buffer
  // The link check of the folder the last output lay in.
  LinkCheckCache linkCheck_;
  // The scope, name and joined path of the last conflict check, kept for
  // their buffers.
  PathScope checkScope_;
  ByteString checkName_;
  ByteString checkPath_;
};

class ForkTarget : public FileTarget {
 public:
  /// The trailer of a data fork: eight little-endian 32-bit words.
  static constexpr uint32_t kTrailerMagic = 0x5245563A;  // ":VER"
  static constexpr uint32_t kTrailerSize = 32;
  enum : uint32_t {
    kTrailerStrip = 0x1,           // the trailer is not written
    kTrailerTypeAndCreator = 0x2,  // words 3 and 4 are the type and creator codes
    kTrailerFinderFlags = 0x8,     // the flags word's top 16 bits are the Finder flags
  };

  ForkTarget(const ConflictResolution& conflict, const UninstallInfo* uninstall);
  static std::unique_ptr<RepackTarget> Create(const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                              const char* options);

  bool SpareFlag() override { return false; }
  /// The source's file name says the fork: "DF." data, "RF." resource
  /// (case ignored); the options are ignored.
  TargetOpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                        uint32_t flags) override;
  /// A data fork's last block (the one that reaches the size given to Open)
  /// is searched for the trailer; every other block is written as it is.
  InstallerStatus Write(HZFile* handle, const void* data, uint32_t size, int64_t attributeMode) override;
  /// Adds the size given to Open, rounded up to 4,096, and closes the file.
  InstallerStatus Close(HZFile* handle) override;
  InstallerStatus Preflight(const char* name) override;
  InstallerStatus Postflight(const char* name) override;
  /// None: which fork the output fills, and with what, only the write
  /// finds out.
  ByteString GetFillablePath(const char*) override { return ByteString(); }
  bool TakeFilledOutput(const char*, uint32_t, const char*, bool) override { return false; }

 private:
  bool resourceFork_ = false;  // set by Open
  uint32_t openSize_ = 0;      // the size given to the last Open
  uint32_t received_ = 0;      // bytes Write received since Open
};

class KVXTarget : public RepackTarget {
 public:
  /// The extensions of files that are stored without the compress flag.
  static bool IsNoCompressName(const char* name);

  KVXTarget(const ByteString& path, uint32_t version, const ConflictResolution& conflict,
            const UninstallInfo* uninstall);
  ~KVXTarget() override;
  static std::unique_ptr<RepackTarget> Create(const ByteString& path, uint32_t version,
                                              const ConflictResolution& conflict, const UninstallInfo* uninstall,
                                              const char* options);

  bool SpareFlag() override { return true; }
  bool CompressorRequired() override { return true; }
  /// Plans the archive file.
  InstallerStatus ConflictCheckContainer() override;
  /// Adds the compress flag unless the extension is one of the compressed
  /// formats.
  uint32_t SelectCompression(const char* name, uint32_t flags) override;
  /// Creates the file in the archive; the option "delete_marker" first hides
  /// the name in the archives below.
  TargetOpenResult Open(const char* name, const char* sourceName, uint32_t size, const char* options,
                        uint32_t flags) override;
  InstallerStatus Write(HZFile* handle, const void* data, uint32_t size, int64_t attributeMode) override;
  InstallerStatus Close(HZFile* handle) override;
  /// Releases the handle and removes the name's entry; always success.
  InstallerStatus DiscardFile(HZFile* handle) override;
  InstallerStatus OpenCompressor(uint32_t size, uint32_t flags, HZFile** out) override;
  /// Waits for the jobs, then flushes, closes and measures the archive (or
  /// drops its pending writes after a cancel). The archive is closed in
  /// every case.
  InstallerStatus ReleaseTarget() override;
  float GetDurationFactor() override { return 6.0f; }
  float GetDiskSpaceFactor() override { return 0.5f; }
  InstallerStatus DoKVXCopy(KVXFile& source, const char* name) override;
  InstallerStatus GetKVXArchive(HZArchive* out) override;

  const ByteString& GetPath() const { return path_; }

 protected:
  /// A handle of its own on the archive's storage (ZFileGetArchiveIOUnit);
  /// tests replace it to take the storage away.
  virtual bool GetArchiveStorage(HZArchive archive, HZFile** out);

 private:
  InstallerStatus OpenArchiveLocked();
  InstallerStatus ReportConsumedDiskSpace(HZFile* storage);
  ByteString NameInArchive(const ByteString& name) const;

  HZArchive archive_;          // 0 until first used
  ByteString path_;            // the archive's path as planned
  int64_t sizeAtOpen_ = 0;     // the storage's size when opened, then when last measured
  uint32_t version_ = 0;       // 3: new archives get format version 3
  Tessaril::Lock::OwnedMutex lock_;  // held for the whole of GetKVXArchive
};

/// The start of `repack_into`: makes a fresh target current in every phase
/// but the first.
class OpenRepackTarget : public FileOperation {
 public:
  enum : int32_t {
    kTypeNone = 0,
    kTypeKvx = 1,
    kTypeFile = 2,
    kTypeFork = 3,
    kTypeStreamKvx = 4,
    kTypeMigrateKvx = 5,
  };

  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  void BeginProgress(bool& pushed) override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

  // The attribute handlers.
  InstallerStatus SetType(const char* value);
  InstallerStatus SetContainer(const char* value);
  InstallerStatus SetConflict(const char* value);
  InstallerStatus SetUninstall(const char* value);
  InstallerStatus SetOptions(const char* value);
  InstallerStatus SetKvxCopy(const char* value);
  InstallerStatus SetSize(const char* value);
  InstallerStatus SetKvxVersion(const char* value);

  int32_t GetType() const { return type_; }
  UninstallInfo& GetUninstallInfo() { return uninstall_; }

 private:
  /// Creates the target of the type and makes it current.
  InstallerStatus InternalExecute();

  int32_t type_ = kTypeNone;
  ByteString container_;
  ConflictResolution conflict_;
  UninstallInfo uninstall_;
  ByteString options_;
  ByteString kvxCopy_;
  int32_t size_ = -1;     // -1 when not given
  uint32_t version_ = 0;  // the `kvxversion` attribute
};

/// The end of `repack_into`: releases the current target.
class CloseRepackTarget : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);

  InstallerStatus Validate() override;
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override;
  InstallerStatus ConflictCheck() override;
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override;
  InstallerStatus Postflight() override;

 private:
  InstallerStatus Release();
};
