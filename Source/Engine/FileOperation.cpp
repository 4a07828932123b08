// The operation base, its defaults and the list that owns the operations.
#include "Engine/FileOperation.h"

#include "Engine/ProgressModel.h"
#include "Engine/SymbolTable.h"

FileOperation::~FileOperation() = default;

InstallerStatus FileOperation::DefaultPhase() { return InstallerStatus(); }

InstallerStatus FileOperation::CalculateDiskSpaceAndInstallDuration() { return DefaultPhase(); }
InstallerStatus FileOperation::ConflictCheck() { return DefaultPhase(); }
InstallerStatus FileOperation::Preflight() { return DefaultPhase(); }
InstallerStatus FileOperation::Postflight() { return DefaultPhase(); }
void FileOperation::NoOp() {}
int32_t FileOperation::GetExecutionFlags() const { return kWaitBefore; }

// The cursor is read before the range is pushed, so the range starts there. With the cursor at
// 2048 and a weight of 1024, it pushes (2048, 1024) and leaves the cursor at 3072.
void FileOperation::BeginProgress(bool& pushed) {
  ProgressModel& progress = GetProgressModel();
  const float cursor = progress.GetCursor();
  progress.PushRange(cursor, durationWeight_);
  pushed = true;
  progress.SetCursor(cursor + durationWeight_);
}

// Succeeds for a null list or one whose first entry is null; any attribute at all is an error that
// names the tag.
InstallerStatus RefuseAttributes(const char** attributes, const char* tag) {
  if (!attributes || !attributes[0]) return InstallerStatus();
  return InstallerStatus::Error(FormatLocalized("Unrecognized attribute. {ContactTechSupport} (%s)", tag));
}

FileOperationList::~FileOperationList() { Clear(); }

// A null operation is dropped silently.
void FileOperationList::Add(std::unique_ptr<FileOperation> operation) {
  if (operation) operations_.push_back(std::move(operation));
}

void FileOperationList::Clear() {
  // Destroys the operations front to back; clear() alone promises no order.
  for (std::unique_ptr<FileOperation>& operation : operations_) operation.reset();
  operations_.clear();
  totalDiskSpace_ = 0;
}
