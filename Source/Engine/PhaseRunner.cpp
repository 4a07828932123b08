// The phase runner: one pass over the operation list per phase, the result
// check, the wait for jobs around Execute, the cancelAt stop and the weights
// of the disk-space phase.
#include <cstdlib>

#include "Engine/CommandLine.h"
#include "Engine/ControllerServices.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerJobs.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/String.h"

namespace {

// Pops the operation's progress range however the phase method ends.
class RangeGuard {
 public:
  RangeGuard() = default;
  ~RangeGuard() {
    if (pushed) GetProgressModel().PopRange();
  }
  RangeGuard(const RangeGuard&) = delete;
  RangeGuard& operator=(const RangeGuard&) = delete;
  bool pushed = false;
};

// True once the cursor has reached the `cancelAt` percentage; never without
// the option. Text that is not a number reads as 0.
bool CancelAtReached() {
  const char* option = GetCommandLineOption(kOptionCancelAt);
  if (!option[0]) return false;
  const long value = std::strtol(option, nullptr, 10);
  return double(GetProgressModel().GetCursor()) >= double(float(value)) / 100.0;
}

}  // namespace

InstallerStatus FileOperationList::RunStep(Phase phase, FileOperation& operation) {
  switch (phase) {
    case Phase::kValidate:
      return operation.Validate();
    case Phase::kDiskSpace:
      return operation.CalculateDiskSpaceAndInstallDuration();
    case Phase::kConflictCheck:
      return operation.ConflictCheck();
    case Phase::kPreflight:
    case Phase::kPostflight: {
      RangeGuard range;
      operation.BeginProgress(range.pushed);
      return phase == Phase::kPreflight ? operation.Preflight() : operation.Postflight();
    }
    case Phase::kExecute: {
      InstallerStatus status;
      if (operation.GetExecutionFlags() == FileOperation::kWaitBefore) status = WaitForJobs(false);
      if (status.IsFatal()) return status;  // a failed job keeps the operation from running
      RangeGuard range;
      operation.BeginProgress(range.pushed);
      const InstallerStatus executed = operation.Execute();
      if (executed.level >= status.level) status.Assign(executed);
      if (!status.IsFatal() && operation.GetExecutionFlags() == FileOperation::kWaitAfter)
        status.Merge(WaitForJobs(false));
      return status;
    }
  }
  return InstallerStatus();
}

void FileOperationList::NoteTargetSpace(const FileOperation& operation) {
  if (operation.GetDiskSize() == 0) return;
  const ByteString& folder = GetInstallerState().GetPath(InstallerState::kTargetPath);
  if (folder.empty()) return;
  // A target's operations come one after the other: the last entry is the
  // one to add to, but for a folder that is the target again later.
  for (size_t i = targetSpace_.size(); i-- > 0;) {
    if (!Tessaril::String::EqualsNoCase(targetSpace_[i].folder.c_str(), folder.c_str())) continue;
    targetSpace_[i].bytes += operation.GetDiskSize();
    return;
  }
  TargetSpace space;
  space.folder = folder;
  space.bytes = operation.GetDiskSize();
  targetSpace_.push_back(space);
}

bool FileOperationList::RunPhase(Phase phase, const char* phaseName, Errors& errors) {
  bool cancelMark = false;
  GetProgressModel().SetCursor(0);
  bool result = true;
  if (phase == Phase::kConflictCheck) targetSpace_.clear();
  for (const std::unique_ptr<FileOperation>& operation : operations_) {
    InstallerStatus status = RunStep(phase, *operation);
    if (phase == Phase::kConflictCheck) NoteTargetSpace(*operation);
    bool ok = CheckOperationResult(status, phaseName, operation.get(), errors, cancelMark);
    if (phase == Phase::kExecute && CancelAtReached()) ok = false;
    if (!ok) {
      RequestCancel();
      WaitForJobsAndClearStatusQueue();
      result = false;
      break;
    }
  }
  if (result) {
    InstallerStatus status = WaitForJobs(false);
    result = CheckOperationResult(status, phaseName, nullptr, errors, cancelMark);
  }
  // The files' blocks and the mapped archives are of no use to the phases that follow.
  if (phase == Phase::kExecute) {
    JobBufferPool::ReleaseIdle();
    ReleaseMappedArchives();
  }
  GetInstallerState().EndPhase();
  return result;
}

bool FileOperationList::CheckOperationResult(InstallerStatus& status, const char*, const FileOperation*,
                                             Errors& errors, bool& cancelMark) {
  bool ok = !cancelMark;
  if (ok && IsCancelRequested() && status.level != InstallerStatus::kStopped) {
    cancelMark = true;
    status.Assign(InstallerStatus::Stopped(FormatLocalized("{InstallCanceled}")));
  }
  if (status.level == InstallerStatus::kStopped) {
    ok = false;
  } else if (status.level == InstallerStatus::kError) {
    if (GetInstallerState().IsNonfatal()) {
      status.Assign(InstallerStatus(InstallerStatus::kNotice, status.message, status.action));
      // A job error stopped the pools (the wait that found it cancels them);
      // the install goes on, so the jobs of the files after it must run.
      GetInstallerState().GetJobController().ResumeAll();
    } else
      ok = false;
  }
  if (status.level == InstallerStatus::kWarning || status.level == InstallerStatus::kError)
    errors.push_back(status);
  GetInstallLog().AddResult(status);
  return ok;
}

bool FileOperationList::Validate(Errors& errors) { return RunPhase(Phase::kValidate, "validating", errors); }

bool FileOperationList::CalculateDiskSpaceAndInstallDuration(Errors& errors) {
  if (!RunPhase(Phase::kDiskSpace, "calculating disk space and install durations on", errors)) return false;
  uint64_t total = 0;
  double weights = 0;
  for (const std::unique_ptr<FileOperation>& operation : operations_) {
    total += operation->GetDiskSize();
    weights += double(operation->GetDurationWeight());
  }
  totalDiskSpace_ = total;
  // With nothing weighted the weights stay 0 rather than becoming 0/0.
  if (weights != 0)
    for (const std::unique_ptr<FileOperation>& operation : operations_)
      operation->SetDurationWeight(float(double(operation->GetDurationWeight()) / weights));
  return true;
}

bool FileOperationList::ConflictCheck(Errors& errors) {
  return RunPhase(Phase::kConflictCheck, "checking for conflicts on", errors);
}
bool FileOperationList::Preflight(Errors& errors) { return RunPhase(Phase::kPreflight, "preflighting", errors); }
bool FileOperationList::Execute(Errors& errors) { return RunPhase(Phase::kExecute, "executing", errors); }
bool FileOperationList::Postflight(Errors& errors) { return RunPhase(Phase::kPostflight, "postflighting", errors); }
