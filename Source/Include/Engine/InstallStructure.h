// The operations that give an install script its structure rather than
// moving files: the start and end of the install, conflict-manager passes,
// nonfatal blocks, and the base, source and target folders that later
// operations work relative to. Each acts on the installer state in the
// phases its class names and leaves the other phases to the defaults.
//
// What scripts rely on: source and target paths are set in every phase but
// the disk-space one; the base path only while executing; passes are counted
// in every phase (so an operation sees the number of `pass` elements before
// it, `install` counting as one); nonfatal blocks act only while executing.
// Nested `source` or `target` elements are not stacked: the inner close
// clears the path.
#pragma once

#include <cstdint>
#include <memory>

#include "Engine/FileOperation.h"
#include "Engine/PathHelpers.h"

/// `install` and `multipass_install`: the heading line of the install log.
class BeginInstall : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Preflight() override;
  InstallerStatus Execute() override { return DefaultPhase(); }
};

/// The end of `install` and `multipass_install`: the install log joins the
/// install's files; postflighting reports the success.
class FinishInstall : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus ConflictCheck() override;
  InstallerStatus Execute() override { return DefaultPhase(); }
  InstallerStatus Postflight() override;
};

/// `pass` (and the start of `install`): the next conflict-manager pass, in
/// every phase.
class OpenPass : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return Advance(); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Advance(); }
  InstallerStatus ConflictCheck() override { return Advance(); }
  InstallerStatus Preflight() override { return Advance(); }
  InstallerStatus Execute() override { return Advance(); }
  InstallerStatus Postflight() override { return Advance(); }

 private:
  static InstallerStatus Advance();
};

/// `nonfatal` and its end: errors between them are notices while executing.
class BeginNonfatal : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override;
};

class EndNonfatal : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override;
};

/// `base` and its end: the base path, set while executing (empty when the
/// element has no `path`).
class OpenBasePath : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return Apply(); }

  static InstallerStatus SetPath(OpenBasePath& op, const char* value);
  const ByteString& GetPath() const { return path_; }

 private:
  InstallerStatus Apply();
  ByteString path_;  // symbols expanded
};

class CloseBasePath : public FileOperation {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return Apply(); }

 private:
  static InstallerStatus Apply();
};

/// `source` and `target`: the current source or target path becomes the
/// folder of a location.
class OpenSourceOrTargetPath : public FileOperation {
 public:
  /// The locations; 0 while the element names none.
  enum : int32_t {
    kNoLocation = 0,
    kRoot = 1,            // the current target path when the operation runs
    kUser = 2,            // the install folder
    kUninstall = 3,       // the uninstall folder
    kDesktop = 4,
    kStartMenu = 5,
    kStartMenuUser = 6,
    kStartMenuUserRoot = 7,
    kMyDocumentsUser = 8,
    kAppDataUser = 9,
    kAppDataCommon = 10,
  };

  InstallerStatus Validate() override;
  InstallerStatus ConflictCheck() override { return InternalExecute(); }
  InstallerStatus Preflight() override { return InternalExecute(); }
  InstallerStatus Execute() override { return InternalExecute(); }
  InstallerStatus Postflight() override { return InternalExecute(); }
  /// Sets the path this class opens: the scope's base, with the folder that
  /// paths joined to it must stay in.
  virtual void SetCurrentPath(const PathScope& scope) = 0;

  /// The handler of `location` and `destination`: the value as written.
  static InstallerStatus SetLocation(OpenSourceOrTargetPath& op, const char* value);
  int32_t GetLocation() const { return location_; }

 protected:
  template <class T>
  static InstallerStatus CreateOf(std::unique_ptr<FileOperation>& out, const char** attributes);

 private:
  InstallerStatus InternalExecute();
  int32_t location_ = kNoLocation;
};

class OpenSourcePath : public OpenSourceOrTargetPath {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  void SetCurrentPath(const PathScope& scope) override;
};

class OpenTargetPath : public OpenSourceOrTargetPath {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  void SetCurrentPath(const PathScope& scope) override;
};

/// The ends of `source` and `target`: the path is cleared, not restored.
class CloseSourceOrTargetPath : public FileOperation {
 public:
  InstallerStatus Validate() override { return Clear(); }
  InstallerStatus ConflictCheck() override { return Clear(); }
  InstallerStatus Preflight() override { return Clear(); }
  InstallerStatus Execute() override { return Clear(); }
  InstallerStatus Postflight() override { return Clear(); }
  virtual void ClearCurrentPath() = 0;

 private:
  InstallerStatus Clear() {
    ClearCurrentPath();
    return DefaultPhase();
  }
};

class CloseSourcePath : public CloseSourceOrTargetPath {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  void ClearCurrentPath() override;
};

class CloseTargetPath : public CloseSourceOrTargetPath {
 public:
  static InstallerStatus Create(std::unique_ptr<FileOperation>& out, const char** attributes);
  void ClearCurrentPath() override;
};
