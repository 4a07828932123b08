// The operations of an install script and the list that owns them.
//
// Every element of the script that does something becomes one FileOperation,
// made by its class's static Create factory while the script is parsed and
// kept in the one FileOperationList in script order. The phase runner then
// calls the same virtual phase method on every operation, phase after phase
// (FileOperationList::Validate ... Postflight).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/PathHelpers.h"
#include "Tessaril/Sys/Allocator_STL.h"

class FileOperation {
 public:
  /// Execution flags: wait until every queued job is done before Execute, or
  /// after it. The runner tests no other value.
  enum : int32_t {
    kWaitBefore = 2,
    kWaitAfter = 4,
  };

  FileOperation() = default;
  virtual ~FileOperation();
  FileOperation(const FileOperation&) = delete;
  FileOperation& operator=(const FileOperation&) = delete;

  // The phase methods, in phase order. Validate and Execute have no body in
  // the base: every class says what it checks and what it does, or shares
  // DefaultPhase for nothing.
  virtual InstallerStatus Validate() = 0;
  /// Sets the disk size and the duration weight; the default leaves both 0.
  virtual InstallerStatus CalculateDiskSpaceAndInstallDuration();
  virtual InstallerStatus ConflictCheck();
  virtual InstallerStatus Preflight();
  /// Lays the operation's slice of the phase on the progress model (its
  /// weight from the cursor on) and moves the cursor past it; pushed tells
  /// the caller to pop the range after the phase method.
  virtual void BeginProgress(bool& pushed);
  virtual void NoOp();
  virtual InstallerStatus Execute() = 0;
  virtual InstallerStatus Postflight();
  /// kWaitBefore unless the class queues jobs of its own.
  virtual int32_t GetExecutionFlags() const;

  /// Success; changes nothing.
  static InstallerStatus DefaultPhase();

  float GetDurationWeight() const { return durationWeight_; }
  void SetDurationWeight(float weight) { durationWeight_ = weight; }
  uint64_t GetDiskSize() const { return diskSize_; }
  void SetDiskSize(uint64_t size) { diskSize_ = size; }
  /// The line of the install script the operation was made from (for the
  /// messages that name it); 0 when no script made it.
  uint32_t GetScriptLine() const { return scriptLine_; }
  void SetScriptLine(uint32_t line) { scriptLine_ = line; }

 private:
  float durationWeight_ = 0;  // share of the install's duration (all together 1 after phase 2)
  uint64_t diskSize_ = 0;     // bytes the operation adds to the install
  uint32_t scriptLine_ = 0;   // 0: not from a script
};

/// A factory: a class's static Create. out receives the new operation or
/// stays null; the status is the worst of its attributes.
using FileOperationFactory = InstallerStatus (*)(std::unique_ptr<FileOperation>& out, const char** attributes);

/// Success without attributes, else "Unrecognized attribute.
/// {ContactTechSupport} (tag)".
InstallerStatus RefuseAttributes(const char** attributes, const char* tag);

/// The factory of a class that takes no attributes: any attribute refuses
/// the element and creates nothing.
template <class T>
InstallerStatus CreateWithoutAttributes(std::unique_ptr<FileOperation>& out, const char** attributes,
                                        const char* tag) {
  InstallerStatus status = RefuseAttributes(attributes, tag);
  if (status.level == InstallerStatus::kSuccess) out.reset(new T());
  return status;
}

/// The factory of a class with an attribute table (an AttributeParser of
/// T): a new operation with every attribute applied in document order. The
/// operation is returned even when an attribute failed.
template <class T, class Table>
InstallerStatus CreateWithAttributes(std::unique_ptr<FileOperation>& out, const char** attributes,
                                     const Table& table) {
  std::unique_ptr<T> operation(new T());
  const InstallerStatus status = table.ParseAttributes(*operation, attributes);
  out = std::move(operation);
  return status;
}

class FileOperationList {
 public:
  using Errors = std::vector<InstallerStatus, Tessaril::Memory::AllocSTL<InstallerStatus>>;

  FileOperationList() = default;
  ~FileOperationList();
  FileOperationList(const FileOperationList&) = delete;
  FileOperationList& operator=(const FileOperationList&) = delete;

  /// Appends; the list owns the operation from then on.
  void Add(std::unique_ptr<FileOperation> operation);
  /// Deletes every operation in list order; the total becomes 0.
  void Clear();
  bool IsEmpty() const { return operations_.empty(); }
  size_t GetCount() const { return operations_.size(); }
  FileOperation& GetAt(size_t index) const { return *operations_[index]; }
  uint64_t GetTotalDiskSpace() const { return totalDiskSpace_; }
  /// The disk sizes by target folder (the `target` current at each
  /// operation), as the last conflict phase found them: what the free-space
  /// check before the placeholders measures each volume against.
  const TargetSpaceList& GetTargetSpace() const { return targetSpace_; }

  // The six phases. Each calls its method on every operation in script
  // order, judges each result and stops at the first fatal one; warnings and
  // errors are appended to errors. True when the phase went through.
  bool Validate(Errors& errors);
  /// Also sums the disk sizes and makes the weights add up to 1; a phase that
  /// stops leaves both as they were.
  bool CalculateDiskSpaceAndInstallDuration(Errors& errors);
  bool ConflictCheck(Errors& errors);
  bool Preflight(Errors& errors);
  bool Execute(Errors& errors);
  bool Postflight(Errors& errors);

  /// The result check: a cancel turns the status into "{InstallCanceled}"
  /// (once per phase run), an error inside a nonfatal block becomes a notice,
  /// warnings and errors are listed, every result is logged. False: stop.
  static bool CheckOperationResult(InstallerStatus& status, const char* phaseName, const FileOperation* operation,
                                   Errors& errors, bool& cancelMark);

 private:
  enum class Phase { kValidate, kDiskSpace, kConflictCheck, kPreflight, kExecute, kPostflight };
  bool RunPhase(Phase phase, const char* phaseName, Errors& errors);
  static InstallerStatus RunStep(Phase phase, FileOperation& operation);
  void NoteTargetSpace(const FileOperation& operation);

  std::vector<std::unique_ptr<FileOperation>, Tessaril::Memory::AllocSTL<std::unique_ptr<FileOperation>>>
      operations_;               // script order
  uint64_t totalDiskSpace_ = 0;  // 0 until the disk-space phase has run
  TargetSpaceList targetSpace_;  // filled by the conflict phase
};
