// Install-stage statistics on a clock the test sets.
#include <string>
#include <vector>

#include "GTest.h"
#include "Tracker/ReportV2.h"
#include "Tracker/StageTracker.h"
#include "Tracker/Tracker.h"

namespace {

// Checks how StageTracker turns install events into the "sta", "stg", "err" and "rt" entries of
// the ReportV2 list. Each test calls StageTracker and reads the result with ReportV2::Snapshot, so
// the fixture resets both. Time comes from g_now through TestClock, which makes every run time an
// exact number. A setter moves its entry to the end of the list, which is why many checks look
// only at the last one.
uint64_t g_now = 0;
uint64_t TestClock() { return g_now; }

class StageTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReportV2::ResetForTesting();
    StageTracker::ResetForTesting();
    StageTracker::SetClock(TestClock);
    g_now = 1000;
  }
  void TearDown() override {
    StageTracker::SetClock(nullptr);
    Tracker::SetRequestSender(nullptr);
    ReportV2::ResetForTesting();
  }
};

// Completes the request inside the call, on the caller's own thread. The completion therefore
// comes before anyone can wait for it, and works because the callback keeps the signal.
class CapturingSender : public Tracker::RequestSender {
 public:
  bool SendHttpRequest(const std::string& url, Tracker::TrackerHttpDataDownloadCallBack* callback) override {
    urls.push_back(url);
    callback->OnComplete(0);
    return true;
  }
  std::vector<std::string> urls;
};

}  // namespace

TEST_F(StageTrackerTest, AStartUpRecordsStatusAndStage) {
  StageTracker::SetStatus(false, true);
  StageTracker::Start(0);
  EXPECT_EQ(ReportV2::Snapshot(), (std::vector<std::string>{"sta=2", "stg=init"}));
  StageTracker::SetStatus(true, true);
  StageTracker::SetString("stg", "eula");
  EXPECT_EQ(ReportV2::Snapshot(), (std::vector<std::string>{"sta=1", "stg=eula"}));
  // The two flags choose the status: true with true gives 1, false with true gives 2, and false
  // with false gives 3.
  StageTracker::SetStatus(false, false);
  EXPECT_EQ(ReportV2::Snapshot().back(), "sta=3");
}

TEST_F(StageTrackerTest, PageFilesChooseTheStageInTheirOrder) {
  struct Case {
    const char* page;
    const char* stage;  // "init": unchanged
  };
  // The name may stand anywhere in the path, but its case must match. When two names occur,
  // InstallerPage.xml wins over LangSelection.xml although it comes later in the text.
  const Case cases[] = {
      {"Pages\\Skin\\InstallerPage.xml", "frnt"},
      {"LangSelection.xml", "lngs"},
      {"InstallerInfo.xml", "fldr"},
      {"LangSelection.xml/InstallerPage.xml", "frnt"},
      {"installerpage.xml", "init"},
      {"MainPage.xml", "init"},
      {nullptr, "init"},
  };
  for (const Case& c : cases) {
    // Start puts the stage back to "init"; otherwise a row that changes nothing would show the
    // stage of the row before.
    StageTracker::Start(5);
    StageTracker::OnPageShown(c.page);
    EXPECT_EQ(ReportV2::Snapshot().back(), std::string("stg=") + c.stage) << (c.page ? c.page : "(null)");
  }
}

TEST_F(StageTrackerTest, AnErrorIsSentAndLeavesStatusTwoWithoutErr) {
  CapturingSender sender;
  Tracker::SetRequestSender(&sender);
  ReportV2::Init("App", "1", "enUS");
  StageTracker::SetStatus(false, true);
  StageTracker::Start(0);
  StageTracker::ReportError("Cannot write");
  ASSERT_EQ(sender.urls.size(), 2u);
  EXPECT_NE(sender.urls[0].find(",sta=3,err=Cannot%20write"), std::string::npos);
  // Status 3 and the err text last only for the send. Afterwards err is removed and the status is
  // set to 2 again, which moves it behind the stage.
  EXPECT_EQ(ReportV2::Snapshot(), (std::vector<std::string>{"stg=init", "sta=2"}));
}

TEST_F(StageTrackerTest, TheRunTimeCountsFromTheStartOrTheLastError) {
  StageTracker::RecordRunTime(2000);  // not started
  EXPECT_TRUE(ReportV2::Snapshot().empty());

  StageTracker::Start(0);  // 1000
  // Only a time later than the start is recorded. For 900 against 1000, an unsigned difference
  // would wrap to a huge number.
  StageTracker::RecordRunTime(1000);  // the same second
  StageTracker::RecordRunTime(900);   // earlier
  EXPECT_EQ(ReportV2::Snapshot(), (std::vector<std::string>{"stg=init"}));
  g_now = 1042;
  // Zero means the clock's present time: 1042 less the start at 1000 gives 42.
  StageTracker::RecordRunTime(0);
  EXPECT_EQ(ReportV2::Snapshot().back(), "rt=42");

  g_now = 1100;
  StageTracker::ReportError("x");  // disabled report: nothing sent, the clock restarts
  // Counted from the error at 1100, this gives 30; counted from the start it would be 130.
  StageTracker::RecordRunTime(1130);
  EXPECT_EQ(ReportV2::Snapshot().back(), "rt=30");
}
