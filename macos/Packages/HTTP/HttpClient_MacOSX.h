// Private parts of the Foundation body of the HTTP client, reachable by its
// tests: the map of a connection error to a DownloadStatus; and the Foundation
// module's entry for SendHttpRequest (HttpClientStandIn_MacOSX.cpp).
#pragma once

#include <cstdint>

#include "Tessaril/URL/DownloadCallback.h"

#ifdef __OBJC__
@class NSURLResponse;
#endif

namespace System_Http {

enum ConnectionErrorDomain { kUrlErrorDomain, kPosixErrorDomain, kOtherErrorDomain };

/// The status of a failed connection: the URL loading system's codes, the
/// POSIX codes that GNUstep reports in their place, and a host name that
/// does not resolve (GNUstep reports that as a refused connection).
Tessaril::URL::DownloadStatus StatusFromConnectionError(ConnectionErrorDomain domain, int64_t code,
                                                        bool hostResolves);

}  // namespace System_Http

extern "C" typedef bool TessarilFoundationSendHttpRequest(const char* url, Tessaril::URL::DownloadCallback* callback);

#ifdef __OBJC__
namespace Tessaril {
namespace URL {
/// Reports the response's status code and, for 2xx, its headers to the
/// callback; true when the body should follow. Otherwise the callback has
/// been completed with the status of the answer.
bool CheckResponse(NSURLResponse* response, DownloadCallback* callback, int64_t rangeStart, int64_t rangeEnd,
                   int64_t* contentLength);
}  // namespace URL
}  // namespace Tessaril
#endif
