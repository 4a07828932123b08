// The HTTP client: one HTTP or HTTPS request per call, described and observed
// through a DownloadCallback. Bodies: HttpClient_Win32.cpp (WinINet, the
// Windows build) and macos/Packages/HTTP/HttpClient_MacOSX.mm (the Foundation
// URL loading system).
//
// What both bodies promise beyond the callback's slots:
//   - every byte read from the server is handed to OnData before OnComplete;
//     a body that ends before its Content-Length completes with
//     kDownloadShortBody, never with kDownloadOk;
//   - a request that asks for a range accepts only a 206 answer whose
//     Content-Range starts at the asked start: any other 2xx answer (a server
//     that ignores or misreads the range) completes with kDownloadFailed
//     before any byte is delivered;
//   - post data goes out byte for byte (GetPostDataLength bytes);
//   - a URL that already holds percent escapes is sent as it is; only bytes
//     that may not appear in a URL (spaces, controls, non-ASCII) are escaped.
#pragma once

#include "Tessaril/URL/DownloadCallback.h"

namespace Tessaril {
namespace URL {

/// True: the request is on its way and the callback will receive exactly one
/// OnComplete (before the call returns when IsBlocking answers true). False:
/// nothing was sent (empty or bad URL, a range whose start is after its end,
/// no connection could be started) and the callback hears nothing more.
[[nodiscard]] bool SendHttpRequest(const char* url, DownloadCallback* callback);

/// The DownloadStatus of an HTTP status code that ends a request: 2xx gives
/// kDownloadOk, 304, 400, 403 and 404 their own codes, any other kDownloadFailed.
DownloadStatus StatusFromHttpCode(int32_t code);

/// The URL with every byte that may not appear in a URL percent-escaped; "%"
/// and the reserved characters stay as they are, so that escaping an escaped
/// URL changes nothing.
Sys::String EscapeUrl(const char* url);

}  // namespace URL
}  // namespace Tessaril
