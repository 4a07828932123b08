// The operation base's defaults, the factory of classes without attributes
// and the list's ownership.
#include <memory>

#include "Engine/FileOperation.h"
#include "Engine/ProgressModel.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"

namespace {

// Counts destructor calls across the whole program, so a test that reads it sets it to zero first.
int gDestroyed = 0;

class PlainOp : public FileOperation {
 public:
  ~PlainOp() override { ++gDestroyed; }
  InstallerStatus Validate() override { return DefaultPhase(); }
  InstallerStatus Execute() override { return DefaultPhase(); }
};

TEST(FileOperationTest, DefaultsChangeNothingAndWaitBeforeExecuting) {
  PlainOp op;
  for (const InstallerStatus& status : {op.CalculateDiskSpaceAndInstallDuration(), op.ConflictCheck(),
                                        op.Preflight(), op.Postflight()}) {
    EXPECT_EQ(status.level, 0);
    EXPECT_EQ(status.message, "");
    EXPECT_EQ(status.action.code, kActionNone);
  }
  EXPECT_EQ(op.GetDiskSize(), 0u);
  EXPECT_EQ(op.GetDurationWeight(), 0.0f);
  EXPECT_EQ(op.GetExecutionFlags(), FileOperation::kWaitBefore);
}

TEST(FileOperationTest, BeginProgressLaysTheWeightFromTheCursor) {
  ProgressModel& progress = GetProgressModel();
  progress.Reset();
  progress.SetCursor(0.25f);
  PlainOp op;
  // With the cursor at 0.25, a weight of 0.5 makes the pushed range run from 0.25 to 0.75.
  // Position 1 inside it therefore reports 0.75, and popping the range leaves the cursor there for
  // the next operation.
  op.SetDurationWeight(0.5f);
  bool pushed = false;
  op.BeginProgress(pushed);
  EXPECT_TRUE(pushed);
  EXPECT_EQ(progress.GetDepth(), 2u);
  progress.SetPosition(1);
  EXPECT_FLOAT_EQ(progress.GetLastReported(), 0.75f);
  progress.PopRange();
  EXPECT_FLOAT_EQ(progress.GetCursor(), 0.75f);
  progress.Reset();
}

TEST(FileOperationTest, ClassWithoutAttributesRefusesAnyAndCreatesNothing) {
  GetInstallerLocalization().Clear();
  std::unique_ptr<FileOperation> out;
  const char* attributes[] = {"x", "1", nullptr};
  const InstallerStatus refused = CreateWithoutAttributes<PlainOp>(out, attributes, "BeginInstall::Create");
  EXPECT_EQ(refused.level, 3);
  EXPECT_EQ(refused.message, "Unrecognized attribute. <ContactTechSupport> (BeginInstall::Create)");
  // A refusal leaves the pointer null, so the caller has no half-made operation to run.
  EXPECT_EQ(out, nullptr);
  const char* none[] = {nullptr};
  // An array holding just the ending null and, below, a null pointer both count as no attributes.
  EXPECT_EQ(CreateWithoutAttributes<PlainOp>(out, none, "BeginInstall::Create").level, 0);
  EXPECT_NE(out, nullptr);
  EXPECT_EQ(CreateWithoutAttributes<PlainOp>(out, nullptr, "BeginInstall::Create").level, 0);
}

TEST(FileOperationTest, ListOwnsItsOperationsUntilCleared) {
  gDestroyed = 0;
  {
    FileOperationList list;
    list.Clear();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_EQ(list.GetTotalDiskSpace(), 0u);
    list.Add(std::unique_ptr<FileOperation>(new PlainOp));
    list.Add(std::unique_ptr<FileOperation>(new PlainOp));
    EXPECT_EQ(list.GetCount(), 2u);
    list.Clear();
    // Clear destroys both operations at once, not when the list goes, and the list stays usable:
    // one more is added after it.
    EXPECT_EQ(gDestroyed, 2);
    EXPECT_TRUE(list.IsEmpty());
    list.Add(std::unique_ptr<FileOperation>(new PlainOp));
  }
  // The third operation was still in the list when the scope ended, so the list's destructor had
  // to destroy it.
  EXPECT_EQ(gDestroyed, 3);
}

}  // namespace
