// The download callbacks: the interface's defaults, the text collectors and
// the file fetcher, whose body replaces its target only once it is whole.
#include <string>
#include <vector>

#include "GTest.h"
#include "LoopbackServer.h"
#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/URL/Fetchers.h"
#include "Tessaril/URL/HttpClient.h"

using TestSupport::LoopbackPattern;
using Tessaril::URL::SendHttpRequest;

namespace {

// Overrides just these four methods, so the verb, timeout, range, cookie and post length that the
// test reads come from DownloadCallback itself. The two fields let a test vary the answers that
// the verb and the post length depend on.
struct BareCallback : Tessaril::URL::DownloadCallback {
  bool wantsBody = true;
  const char* post = nullptr;
  bool WantsBody() override { return wantsBody; }
  const char* GetPostData() override { return post; }
  bool OnData(const void*, int32_t) override { return true; }
  void OnComplete(Tessaril::URL::DownloadStatus) override {}
};

TEST(DownloadCallbackTest, DefaultsDescribeAPlainGet) {
  struct Case {
    bool wantsBody;
    const char* post;
    const char* verb;
  };
  // Post data decides first: with "x" the verb is POST whether or not a body is wanted. Only
  // without it does wantsBody choose between GET and HEAD.
  const Case cases[] = {{true, nullptr, "GET"}, {false, nullptr, "HEAD"}, {true, "x", "POST"}, {false, "x", "POST"}};
  for (const Case& c : cases) {
    BareCallback callback;
    callback.wantsBody = c.wantsBody;
    callback.post = c.post;
    EXPECT_STREQ(c.verb, callback.GetVerb());
  }
  BareCallback callback;
  EXPECT_EQ(60000u, callback.GetTimeoutMs());
  EXPECT_STREQ("Tessaril Web Client", callback.GetUserAgent());
  // Starting from 0 shows that GetRange itself writes the -1 that stands for no range.
  int64_t start = 0, end = 0;
  callback.GetRange(&start, &end);
  EXPECT_EQ(-1, start);
  EXPECT_EQ(-1, end);
  // Non-null starting values, so the nulls expected below must have been written by GetCookie.
  const char* name = "x";
  const char* data = "y";
  callback.GetCookie(&name, &data);
  EXPECT_EQ(nullptr, name);
  EXPECT_EQ(nullptr, data);
  EXPECT_FALSE(callback.IsBlocking());
  EXPECT_FALSE(callback.UseDirectConnection());
  EXPECT_EQ(0u, callback.GetPostDataLength());
  callback.post = "abc";
  EXPECT_EQ(3u, callback.GetPostDataLength());
}

// Gives each test the shared scripted server and a scratch folder. The asserts in SetUp are fatal,
// so a test body doesn't run without a listening port or a newly made folder.
class FetcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(0, TestSupport::SharedScriptedServer().Port()) << TestSupport::SharedScriptedServer().Error();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("Fetchers", &created);
    ASSERT_TRUE(created);
  }
  static std::string Url(const std::string& path) { return TestSupport::SharedScriptedServer().Url(path); }
  // Copies by range, so zero bytes in a body don't cut the text short.
  static std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

  std::string root_;
};

TEST_F(FetcherTest, TextFetcherKeepsTheBodyButNotA204s) {
  Tessaril::Lock::Event event;
  Tessaril::Lock::EventCreate(&event);
  Vantor::TextFetcher ok("ok", &event, 7);
  ASSERT_TRUE(SendHttpRequest(Url("/data/5000").c_str(), &ok));
  EXPECT_EQ(0, ok.GetStatus());
  EXPECT_EQ(200, ok.GetHttpCode());
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print 5000 bytes; the status checks
  // rely on the request having finished when SendHttpRequest returns.
  EXPECT_TRUE(std::string(ok.GetText().data(), ok.GetText().size()) == LoopbackPattern(0, 5000));
  EXPECT_NE(nullptr, Tessaril::Lock::EventWait(&event, 0)) << "the caller's event is signalled too";
  EXPECT_EQ(7u, ok.GetUserData());

  Vantor::TextFetcher empty("empty", nullptr, 0);
  // Text left from before must be gone afterwards, which shows that a 204 clears the buffer rather
  // than leaving it alone.
  empty.GetText() = "left over";
  ASSERT_TRUE(SendHttpRequest(Url("/status/204").c_str(), &empty));
  EXPECT_EQ(0, empty.GetStatus());
  EXPECT_EQ("", empty.GetText());
  Tessaril::Lock::EventClose(&event);
}

TEST_F(FetcherTest, CollectorsGatherTextAndReset) {
  System_Streaming::HttpCallback collector;
  ASSERT_TRUE(SendHttpRequest(Url("/data/3000").c_str(), &collector));
  EXPECT_EQ(0, collector.GetStatus());
  EXPECT_EQ(3000u, collector.GetResponseSize());
  // A value other than the default, so that the 60000 read after Reset proves the timeout was
  // restored as well as the text dropped.
  collector.SetTimeoutMs(5);
  collector.Reset();
  EXPECT_EQ(0u, collector.GetResponseSize());
  EXPECT_EQ("", collector.GetResponse());
  EXPECT_EQ(60000u, collector.GetTimeoutMs());

  // The length is given because the literal holds a zero byte: a, \0, b, \r, \n and c make 6,
  // while a C string would end after 1.
  const std::string body("a\0b\r\nc", 6);
  HttpPostCallback post{Tessaril::Sys::String(body.data(), body.size())};
  ASSERT_TRUE(SendHttpRequest(Url("/echo").c_str(), &post));
  EXPECT_EQ(0, post.GetStatus());
  // Position 0 means the reply begins with "6 ", so the post data was not measured up to its zero
  // byte.
  EXPECT_EQ(0u, post.GetResponse().find("6 ")) << post.GetResponse().c_str();
}

TEST_F(FetcherTest, FileFetcherReplacesTheTargetOnlyWhenWhole) {
  const std::string target = root_ + "/out.bin";
  ASSERT_TRUE(TestSupport::WriteBytes(target, {'o', 'l', 'd'}));

  // A cut body leaves the old file and no temporary one.
  Vantor::FileFetcher cut(target.c_str(), false);
  // The call returns true even though the body falls short; the failure shows only in GetStatus.
  ASSERT_TRUE(SendHttpRequest(Url("/cut/100000/50000").c_str(), &cut));
  EXPECT_EQ(Tessaril::URL::kDownloadShortBody, cut.GetStatus());
  EXPECT_EQ("old", Text(TestSupport::ReadBytes(target)));
  EXPECT_EQ(Tessaril::File::kPathMissing, Tessaril::File::GetPathKind((target + ".part").c_str()));
  // Once failed, it refuses data until it is given a path again.
  ASSERT_TRUE(SendHttpRequest(Url("/data/10").c_str(), &cut));
  EXPECT_EQ(Tessaril::URL::kDownloadRefused, cut.GetStatus());
  // Setting the path, even to the same target, lifts the refusal, and the next whole body replaces
  // "old".
  cut.SetPath(target.c_str());
  ASSERT_TRUE(SendHttpRequest(Url("/data/100000").c_str(), &cut));
  EXPECT_EQ(0, cut.GetStatus());
  EXPECT_TRUE(Text(TestSupport::ReadBytes(target)) == LoopbackPattern(0, 100000));
  EXPECT_EQ(Tessaril::File::kPathMissing, Tessaril::File::GetPathKind((target + ".part").c_str()));
}

TEST_F(FetcherTest, FileFetcherRefusesTargetsItCannotMake) {
  struct Case {
    const char* name;
    std::string path;
    bool createFolder;
    int32_t status;
  };
  // createFolder makes one level only: "/made" is created under the existing root, but "/a/b"
  // fails because "/a" is missing too.
  const Case cases[] = {
      {"an empty path", "", true, Tessaril::URL::kDownloadRefused},
      {"a missing folder", root_ + "/missing/out.bin", false, Tessaril::URL::kDownloadRefused},
      {"a missing folder and parent", root_ + "/a/b/out.bin", true, Tessaril::URL::kDownloadRefused},
      {"one folder to make", root_ + "/made/out.bin", true, Tessaril::URL::kDownloadOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Vantor::FileFetcher fetcher(c.path.c_str(), c.createFolder);
    int64_t lastProgress = 0;
    // Static because the lambda below captures nothing and can still name a static. It is pointed
    // at a fresh lastProgress on each pass, since the previous one is gone by then.
    static int64_t* progress;
    progress = &lastProgress;
    fetcher.SetProgressFunction([](int64_t soFar, int64_t) { *progress = soFar; });
    ASSERT_TRUE(SendHttpRequest(Url("/data/2000").c_str(), &fetcher));
    EXPECT_EQ(c.status, fetcher.GetStatus());
    if (c.status == Tessaril::URL::kDownloadOk) {
      EXPECT_TRUE(Text(TestSupport::ReadBytes(c.path)) == LoopbackPattern(0, 2000));
      EXPECT_EQ(2000, lastProgress);
      EXPECT_EQ(2000, fetcher.GetContentLength());
    } else if (!c.path.empty()) {
      EXPECT_EQ(Tessaril::File::kPathMissing, Tessaril::File::GetPathKind(c.path.c_str()));
    }
  }
}

TEST_F(FetcherTest, FileFetcherCancelsThroughItsFunction) {
  Vantor::FileFetcher fetcher((root_ + "/slow.bin").c_str(), false);
  // Turns true only after some bytes are written, so the cancel lands in the middle of the body
  // and the partial data must not appear under the target's name.
  fetcher.SetCancelFunction([](Vantor::FileFetcher* self) { return self->GetBytesWritten() > 0; });
  ASSERT_TRUE(SendHttpRequest(Url("/slow/1000").c_str(), &fetcher));
  EXPECT_EQ(Tessaril::URL::kDownloadCancelled, fetcher.GetStatus());
  EXPECT_EQ(Tessaril::File::kPathMissing, Tessaril::File::GetPathKind((root_ + "/slow.bin").c_str()));
}

}  // namespace
