// The controller's job wait (pumping jobs and draining their statuses) and
// the headless controller's answers.
#include <atomic>
#include <thread>

#include "Controller/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/Jobs.h"
#include "WaitUntil.h"

namespace {

using Tessaril::Jobs::Job;
using Tessaril::Jobs::JobController;
using Tessaril::Jobs::RefPtr;
using StatusQueue = Tessaril::Util::ThreadSafeQueue<InstallerStatus>;

// Pushes its status to the queue when it runs, as the install jobs do.
class StatusJob : public Job {
 public:
  StatusJob(StatusQueue* queue, InstallerStatus status) : Job(0), queue_(queue), status_(status) {}
  // A level 0 status is not queued and lets the run succeed; a status of another level is pushed
  // first and then makes the run return false.
  bool Run() override {
    if (status_.level != 0) queue_->Push(status_);
    return status_.level == 0;
  }
  uint32_t GetJobType() const override { return Tessaril::Jobs::MakeJobType("test"); }

 private:
  // Borrowed from the fixture, not owned by the job.
  StatusQueue* queue_;
  InstallerStatus status_;
};

class HeadlessControllerTest : public testing::Test {
 protected:
  // The controller and the localization table are shared by the whole process, so what an earlier
  // test left in them is dropped here.
  void SetUp() override {
    Headless::Controller::Get().Reset();
    GetInstallerLocalization().Clear();
    (void)jobs_.AddWorkerPool(2);
  }
  // The ASSERT returns from Submit only: a refused job fails the test but does not end it.
  void Submit(const InstallerStatus& status) { ASSERT_TRUE(jobs_.SubmitJob(RefPtr<Job>(new StatusJob(&queue_, status)))); }
  JobController jobs_;
  StatusQueue queue_;
};

TEST_F(HeadlessControllerTest, KeepsTheWorstStatus) {
  Submit(InstallerStatus::Warning("w1"));
  Submit(InstallerStatus());
  Submit(InstallerStatus::Warning("w2"));
  // The workers may push w1 and w2 in either order; the worst level is 2 both ways.
  const InstallerStatus status = InstallerEngine::WaitForJobs(jobs_, queue_, nullptr);
  EXPECT_EQ(status.level, 2);
  // The next wait shares this queue, so a status left behind here would count in its result.
  EXPECT_EQ(queue_.Size(), 0u);
  Submit(InstallerStatus::ErrorWithAction("e", Action(kActionFile, "f")));
  const InstallerStatus failed = InstallerEngine::WaitForJobs(jobs_, queue_, nullptr);
  EXPECT_EQ(failed.level, 3);
  EXPECT_EQ(failed.action.code, kActionFile);
}

TEST_F(HeadlessControllerTest, CancelStops) {
  // Requested before the wait begins, so level 4 must win over the warning's 2.
  Headless::Controller::Get().RequestCancel();
  Submit(InstallerStatus::Warning("w"));
  const InstallerStatus status = InstallerEngine::WaitForJobs(jobs_, queue_, nullptr);
  EXPECT_EQ(status.level, 4);
  EXPECT_EQ(status.message, "<InstallCanceled>");
}

// A held install waits at the job wait of its phase; a stop made meanwhile
// is what it finds once released.
TEST_F(HeadlessControllerTest, AHeldInstallWaitsAtItsSafePointAndFindsTheStopMadeMeanwhile) {
  InstallerEngine& engine = GetInstallerEngine();
  engine.ClearCancelRequest();
  Submit(InstallerStatus::Warning("w"));
  // Held before the thread starts; otherwise the wait could finish before the hold is in place.
  engine.HoldInstall();
  InstallerStatus status;
  // Read while the install thread may still write it, hence atomic. `status` can be plain because
  // it is read only after the join.
  std::atomic<bool> returned{false};
  std::thread install([&] {
    status = InstallerEngine::WaitForJobs(jobs_, queue_, nullptr);
    returned = true;
  });
  ASSERT_TRUE(TestSupport::WaitUntil([&] { return engine.IsWaitingAtHold(); }));
  EXPECT_FALSE(returned.load());
  // The cancel comes before the release: the other way round, the wait could end with the warning
  // first.
  engine.RequestCancel();
  engine.ReleaseInstall();
  install.join();
  EXPECT_EQ(status.level, InstallerStatus::kStopped);
  // The engine outlives this test, and a request left standing would reach the next user of it.
  engine.ClearCancelRequest();
}

TEST_F(HeadlessControllerTest, ScriptedDiscsAndProgress) {
  Headless::Controller& controller = Headless::Controller::Get();
  // One answer for two requests: the second finds none left and gets an empty path, yet both
  // requests are recorded.
  controller.discAnswers = {"E:\\"};
  EXPECT_EQ(InstallerRequestDisc("DISC1", "Setup.exe", "Disc 1"), "E:\\");
  EXPECT_EQ(InstallerRequestDisc("DISC2", "Setup.exe", "Disc 2"), "");
  ASSERT_EQ(controller.discRequests.size(), 2u);
  EXPECT_EQ(controller.discRequests[1], "DISC2");
  PostProgressValue(0.5f);
  ASSERT_EQ(controller.progress.size(), 1u);
  EXPECT_STREQ(GetBootstrapPath(), ".\\");
}

// The folder dialog's install folder reaches the script's `user` and
// `uninstall` locations and the symbol the engine keeps equal to it.
TEST_F(HeadlessControllerTest, AppliesTheInstallFolder) {
  Headless::Controller& controller = Headless::Controller::Get();
  for (const char* folder : {"/games/Sample Game", "C:\\Games\\Sample Game\\"}) {
    SCOPED_TRACE(folder);
    controller.ApplyInstallFolder(folder);
    // The symbol takes Windows separators but keeps the ending it was given: "/games/Sample Game"
    // becomes "\games\Sample Game", while the second folder stays as it is.
    const ByteString expected = std::string(folder)[0] == '/' ? "\\games\\Sample Game" : "C:\\Games\\Sample Game\\";
    // The stored locations end in a separator, so only the first folder gains one.
    const ByteString withSeparator = expected.back() == '\\' ? expected : expected + "\\";
    EXPECT_EQ(GetProductInstallFolder(), withSeparator);
    EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kInstallFolder), withSeparator);
    EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kUninstallFolder), withSeparator);
    GetSymbols().ResetToLoaded();  // a script's parse keeps it
    EXPECT_EQ(GetSymbols().Expand("{InstallTargetPath}"), expected);
  }
  // SetUp does not reset these two locations, so they are emptied here for later tests.
  GetInstallerState().SetPath(InstallerState::kInstallFolder, ByteString());
  GetInstallerState().SetPath(InstallerState::kUninstallFolder, ByteString());
}

}  // namespace
