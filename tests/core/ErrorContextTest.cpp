// Behaviour of the per-thread error context and its error chain: record
// texts, the stable head, the 16-record cap, the process-wide switch, chain
// replacement and the queries, and contexts on many threads.
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/Thread.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ThreadLocalStorage.h"

using TestSupport::RunOnThreads;
using TestSupport::TestThread;

namespace {

// Each test starts and ends with an empty chain, the chain switched on.
class ErrorContextTest : public ::testing::Test {
 protected:
  // The switch is process-wide while the chain belongs to the calling thread, so both need
  // resetting before a test can count records.
  void SetUp() override {
    EnableErrorChain(true);
    SetErrorChain(nullptr);
  }
  // Repeated here because a fatal assertion can leave a test early, with the chain still switched
  // off for whatever runs next.
  void TearDown() override {
    EnableErrorChain(true);
    SetErrorChain(nullptr);
  }
};

// Follows the links from the newest record to the oldest. A null head counts as 0.
int CountRecords(const ErrorRecord* head) {
  int count = 0;
  for (; head; head = head->older) ++count;
  return count;
}

TEST_F(ErrorContextTest, ContextIsPerThreadStableAndNeverNull) {
  ThreadErrorContext* context = GetThreadErrorContext();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(GetErrorContext(), context);
  EXPECT_EQ(GetThreadErrorContext(), context);
  SetLastErrorCode(11);
  SetLastOSError(112);
  EXPECT_EQ(GetLastErrorCode(), 11);
  // Read through the pointer fetched before the setters ran, which shows that they write into that
  // same object.
  EXPECT_EQ(context->osError, 112u);

  ThreadErrorContext* other = nullptr;
  // Starts at -1 so that the 0 expected below must have been stored by the thread. The join comes
  // before the checks because the lambda writes these locals by reference.
  int32_t otherCode = -1;
  TestThread([&] {
    other = GetThreadErrorContext();
    otherCode = GetLastErrorCode();
  }).Join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, context);
  EXPECT_EQ(otherCode, 0) << "a new thread's context starts at 0";
}

TEST_F(ErrorContextTest, RecordTextsNumberTheHistoryAndTheHeadKeepsItsAddress) {
  // A value that neither report uses, so a report that overwrote the last code would show.
  SetLastErrorCode(99);
  ReportError(4, "Win32 Open (2) - 'x'", kFacilityFile);
  ErrorRecord* head = GetErrorChain();
  ASSERT_NE(head, nullptr);
  // The text is the numbered line with the history behind it, while the message is the bare string
  // as reported.
  EXPECT_STREQ(head->text, "[0] err=4 text=Win32 Open (2) - 'x'\n");
  EXPECT_STREQ(head->message, "Win32 Open (2) - 'x'");
  EXPECT_EQ(head->depth, 0);
  EXPECT_EQ(head->code, 4);
  EXPECT_EQ(head->facility, kFacilityFile);
  EXPECT_EQ(head->older, nullptr);
  EXPECT_EQ(GetLastErrorCode(), 99) << "a report does not change the code";
  // A copy is needed: the next report rewrites the head record in place, and its old text moves to
  // another record.
  const std::string first = head->text;

  // A null message is accepted. It gives an empty text field and a message that is an empty
  // string, not null.
  ReportError(104, nullptr, kFacilityArchive);
  EXPECT_EQ(GetErrorChain(), head) << "the head keeps its address";
  EXPECT_STREQ(head->text, ("[1] err=104 text=\n" + first).c_str());
  EXPECT_STREQ(head->message, "");
  EXPECT_EQ(head->depth, 1);
  EXPECT_EQ(head->code, 104);
  // The first report's content now sits in the second record, with its depth 0 and code 4, while
  // the head took over the new report.
  ASSERT_NE(head->older, nullptr);
  EXPECT_STREQ(head->older->text, first.c_str());
  EXPECT_EQ(head->older->depth, 0);
  EXPECT_EQ(head->older->code, 4);
}

TEST_F(ErrorContextTest, ChainHoldsAtMostSixteenRecordsAndTextsAreCut) {
  // Seventeen reports get the depths 0 to 16. The cap of 16 drops depth 0, which leaves 1 to 16.
  for (int i = 0; i < 17; ++i) ReportError(i, "step", kFacilityFile);
  ErrorRecord* head = GetErrorChain();
  EXPECT_EQ(CountRecords(head), 16);
  EXPECT_EQ(head->depth, 16);
  EXPECT_EQ(head->code, 16);
  const ErrorRecord* oldest = head;
  while (oldest->older) oldest = oldest->older;
  EXPECT_EQ(oldest->depth, 1) << "the oldest record went";
  // These 23 reports bring the total to 40, so the newest depth is 39 although the count stays at
  // 16.
  for (int i = 17; i < 40; ++i) ReportError(i, "step", kFacilityFile);
  EXPECT_EQ(CountRecords(GetErrorChain()), 16);
  EXPECT_EQ(GetErrorChain()->depth, 39) << "depth numbers keep growing";

  SetErrorChain(nullptr);
  const std::string longMessage(5000, 'm');
  ReportError(1, longMessage.c_str(), kFacilityFile);
  ReportError(2, "newest", kFacilityFile);
  head = GetErrorChain();
  EXPECT_EQ(std::strlen(head->older->text), 4095u);
  // The newest line takes 22 characters, its line break included, which leaves 4073 of the 4095
  // for the older text.
  EXPECT_EQ(std::strlen(head->text), 4095u);
  // With a start position of 0, rfind can match only at the beginning, so this is a starts-with
  // test.
  EXPECT_EQ(std::string(head->text).rfind("[1] err=2 text=newest\n[0] err=1 text=mmm", 0), 0u)
      << "the oldest part of the history is the part cut";
  EXPECT_EQ(std::strlen(head->older->message), 5000u) << "the message copy is not cut";
}

TEST_F(ErrorContextTest, SwitchedOffChainRecordsNothingButCodesStillWork) {
  ReportError(4, "kept", kFacilityFile);
  ErrorRecord* head = GetErrorChain();
  EnableErrorChain(false);
  // Null means that nothing was added, not that the chain is gone: head still holds its record
  // afterwards. While the chain is off, the result must not replace the caller's head.
  EXPECT_EQ(PushErrorRecord(head, 5, "ignored", kFacilityFile), nullptr);
  ReportError(6, "ignored", kFacilityFile);
  EXPECT_EQ(GetErrorChain(), head);
  EXPECT_EQ(CountRecords(head), 1);
  EXPECT_STREQ(head->message, "kept");
  SetLastErrorCode(7);
  EXPECT_EQ(GetLastErrorCode(), 7);

  // Off for every thread, not only this one.
  ErrorRecord* other = reinterpret_cast<ErrorRecord*>(1);
  // The variable starts as a non-null value that is never dereferenced, so null afterwards shows
  // that the thread stored it.
  TestThread([&] {
    ReportError(8, "ignored", kFacilityFile);
    other = GetErrorChain();
  }).Join();
  EXPECT_EQ(other, nullptr);
  EnableErrorChain(true);
  // Switching the chain back on continues the kept one: "kept" and "again" make two records, and
  // the reports made in between are not caught up.
  ReportError(9, "again", kFacilityFile);
  EXPECT_EQ(CountRecords(GetErrorChain()), 2);
}

TEST_F(ErrorContextTest, SetErrorChainFreesOnlyAChainItReplaces) {
  ReportError(1, "one", kFacilityFile);
  ErrorRecord* head = GetErrorChain();
  // Callers may pass back the chain they just fetched. Were it freed here, head would dangle and
  // the reads below would touch freed memory.
  SetErrorChain(head);  // the same chain: nothing is freed
  EXPECT_EQ(GetErrorChain(), head);
  EXPECT_STREQ(head->message, "one");

  // A chain built aside, then installed: the thread's chain is freed.
  ErrorRecord* aside = PushErrorRecord(nullptr, 2, "aside", kFacilityHttp);
  // The returned head is passed into the next push. Until SetErrorChain installs it, this chain is
  // separate from the thread's own.
  aside = PushErrorRecord(aside, 3, "aside two", kFacilityHttp);
  ASSERT_NE(aside, nullptr);
  // From here on head points to freed records and must not be used.
  SetErrorChain(aside);
  EXPECT_EQ(GetErrorChain(), aside);
  EXPECT_EQ(CountRecords(aside), 2);
  SetErrorChain(nullptr);
  EXPECT_EQ(GetErrorChain(), nullptr);
}

TEST_F(ErrorContextTest, QueriesFindCodesAndFacilitiesNewestFirst) {
  ReportError(4, "archive four", kFacilityArchive);
  ReportError(21, "http one", kFacilityHttp);
  ReportError(2, "file two", kFacilityFile);
  ReportError(22, "http two", kFacilityHttp);
  ErrorRecord* head = GetErrorChain();
  EXPECT_TRUE(ErrorChainHasCode(head, 21));
  EXPECT_FALSE(ErrorChainHasCode(head, 5));
  EXPECT_TRUE(ErrorChainHasFacility(head, kFacilityArchive));
  EXPECT_FALSE(ErrorChainHasFacility(head, kFacilityStreamingFile));
  EXPECT_FALSE(ErrorChainHasOpenFailure(head)) << "code 4 of the archive library is no open failure";
  // An open failure needs both the code and the facility: code 4 from the archive facility did not
  // count above, code 4 from the file facility does.
  ReportError(4, "Win32 Open (2) - 'x'", kFacilityFile);
  EXPECT_TRUE(ErrorChainHasOpenFailure(GetErrorChain()));
  // A null chain contains no code, not even 0.
  EXPECT_FALSE(ErrorChainHasCode(nullptr, 0));

  ErrorRecordList http;
  // The head was fetched before the last report but is still valid, because a new report keeps the
  // head's address.
  EXPECT_TRUE(ErrorChainCollectFacility(head, kFacilityHttp, &http));
  ASSERT_EQ(http.size(), 2u);
  EXPECT_STREQ(http[0]->message, "http two");
  EXPECT_STREQ(http[1]->message, "http one");
  ErrorRecordList none;
  EXPECT_FALSE(ErrorChainCollectFacility(head, kFacilityPartialFileLock, &none));
  EXPECT_TRUE(none.empty());

  std::vector<std::string> visited;
  // The callback is a plain function without captures, so the vector travels through the user
  // pointer. The result tells whether a record matched, as the call with facility 99 below shows.
  EXPECT_TRUE(ErrorChainForEachFacility(
      head, kFacilityHttp,
      [](ErrorRecord* record, void* user) {
        static_cast<std::vector<std::string>*>(user)->push_back(record->message);
      },
      &visited));
  EXPECT_EQ(visited, (std::vector<std::string>{"http two", "http one"}));
  EXPECT_FALSE(ErrorChainForEachFacility(head, 99, [](ErrorRecord*, void*) {}, nullptr));
}

TEST_F(ErrorContextTest, ThreadsKeepTheirOwnContextsAndChains) {
  std::atomic<int> failures{0};
  // Each thread reports a code made from its index, so a record from another thread stands out.
  // Twenty reports pass the cap of 16, so the dropping of old records runs on many threads at
  // once.
  auto body = [&](int index) {
    ThreadErrorContext* context = GetThreadErrorContext();
    SetLastErrorCode(index);
    for (int i = 0; i < 20; ++i) {
      const std::string message = "thread " + std::to_string(index);
      ReportError(1000 + index, message.c_str(), kFacilityFile);
    }
    const ErrorRecord* head = GetErrorChain();
    if (GetThreadErrorContext() != context || GetLastErrorCode() != index ||
        CountRecords(head) != 16)
      ++failures;
    for (; head; head = head->older)
      if (head->code != 1000 + index) ++failures;
  };
  RunOnThreads(16, body);  // threads the module did not start

  std::vector<Tessaril::Thread::ThreadRecord*> records(8, nullptr);
  // Create takes a plain function and one pointer, so this pairs the closure with its index. Both
  // the array and body must outlive the threads, which the joins below ensure.
  struct Start {
    decltype(body)* run;
    int index;
  } starts[8];
  for (int i = 0; i < 8; ++i) {
    starts[i] = {&body, 100 + i};
    ASSERT_TRUE(Tessaril::Thread::Create(
        [](void* argument) -> int32_t {
          Start* start = static_cast<Start*>(argument);
          (*start->run)(start->index);
          return 0;
        },
        &starts[i], &records[i], "errors", 0, 0));
  }
  // Each record is joined first and released after, once, because the join still needs it.
  for (auto* record : records) {
    Tessaril::Thread::Join(record);
    Tessaril::Thread::Release(record);
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(GetErrorChain(), nullptr) << "other threads' reports stay theirs";
}

// A thread-local destructor that runs after the context's own (a later slot)
// and reports an error must get a fresh context, not the destroyed one; the
// fresh one is destroyed in turn.
Tessaril::ThreadLocalStorage::Slot g_lateSlot;
// -1 means that the late destructor has not run.
std::atomic<int> g_lateChainLength{-1};
// Runs as the late slot's destructor while its thread is ending. A count of 1 means a new context;
// more would mean that the earlier chain was still in use.
void ReportLate(void*) {
  ReportError(3, "late", kFacilityFile);
  g_lateChainLength = CountRecords(GetErrorChain());
}

TEST_F(ErrorContextTest, DestructorReportingAfterTheContextIsGoneGetsAFreshOne) {
  // Without this call the late slot could come before the context's, and its destructor would run
  // while the context still exists.
  GetThreadErrorContext();  // the context's slot comes first in the slot table
  ASSERT_TRUE(Tessaril::ThreadLocalStorage::EnsureKey(&g_lateSlot, ReportLate));
  auto body = [] {
    ReportError(1, "early", kFacilityFile);
    ReportError(2, "early", kFacilityFile);
    // ReportLate ignores its argument, so the slot's own address serves as a handy non-null value.
    Tessaril::ThreadLocalStorage::SetValue(&g_lateSlot, &g_lateSlot);
  };
  TestThread(body).Join();  // a thread the module did not start
  EXPECT_EQ(g_lateChainLength.load(), 1) << "the report went into a new context";

  // Reset so that the 1 from the first run cannot pass for the result of the second.
  g_lateChainLength = -1;
  Tessaril::Thread::ThreadRecord* record = nullptr;
  ASSERT_TRUE(Tessaril::Thread::Create(
      [](void*) -> int32_t {
        // One early record here, so a reused context would give 2 instead of 1.
        ReportError(1, "early", kFacilityFile);
        Tessaril::ThreadLocalStorage::SetValue(&g_lateSlot, &g_lateSlot);
        return 0;
      },
      nullptr, &record, "late", 0, 0));
  Tessaril::Thread::Join(record);
  Tessaril::Thread::Release(record);
  EXPECT_EQ(g_lateChainLength.load(), 1);
}

}  // namespace
