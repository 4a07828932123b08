// Stand-in for the Foundation body of the HTTP client (HttpClient_MacOSX.mm),
// for programs that do not link it: a weak definition that the body's
// replaces at link time. The first request loads the Foundation module
// (Tessaril/FoundationModule.h) and goes to its body; without the module
// nothing is sent.
#include "HttpClient_MacOSX.h"
#include "Tessaril/FoundationModule.h"
#include "Tessaril/URL/HttpClient.h"

namespace Tessaril {
namespace URL {

__attribute__((weak)) bool SendHttpRequest(const char* url, DownloadCallback* callback) {
  if (!url || !*url || !callback) return false;
  auto* send = reinterpret_cast<TessarilFoundationSendHttpRequest*>(
      System::FoundationModuleEntry("TessarilFoundation_SendHttpRequest"));
  return send && send(url, callback);
}

}  // namespace URL
}  // namespace Tessaril
