// The Foundation body's map of a failed connection to a DownloadStatus:
// the URL loading system's codes and the POSIX codes GNUstep reports instead.
#include <cerrno>

#include "GTest.h"
#include "HttpClient_MacOSX.h"

namespace {

TEST(HttpClientPrivateTest, ConnectionErrorsMapToDownloadStatuses) {
  using System_Http::StatusFromConnectionError;
  struct Case {
    System_Http::ConnectionErrorDomain domain;
    int64_t code;
    bool resolves;
    int32_t status;
  };
  const Case cases[] = {
      {System_Http::kUrlErrorDomain, -1102, true, 6},  {System_Http::kUrlErrorDomain, -1009, true, 8},
      {System_Http::kUrlErrorDomain, -1005, true, 8},  {System_Http::kUrlErrorDomain, -1006, true, 7},
      {System_Http::kUrlErrorDomain, -1001, true, 2},  {System_Http::kUrlErrorDomain, -1, true, 1},
      {System_Http::kPosixErrorDomain, ECONNREFUSED, true, 8}, {System_Http::kPosixErrorDomain, ETIMEDOUT, true, 2},
      {System_Http::kPosixErrorDomain, ECONNREFUSED, false, 7}, {System_Http::kPosixErrorDomain, EIO, true, 1},
      {System_Http::kOtherErrorDomain, 0, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.status, StatusFromConnectionError(c.domain, c.code, c.resolves));
  }
}

}  // namespace
