// The HTML view's host services shared by both programs (see HtmlViewHost.h).
#include "HtmlView/HtmlViewHost.h"

#include <memory>
#include <new>

#include "Tessaril/Thread.h"
#include "Tessaril/URL/Browser.h"

namespace HtmlView {

namespace {

// Runs a layout task on a detached thread with an 8 MiB stack, and passes a clicked link to the
// mail program or the browser.
constexpr uint32_t kLayoutStackBytes = 8u << 20;

int32_t RunLayoutTask(void* argument) {
  // The thread owns the task from here on and frees it when the function returns.
  std::unique_ptr<std::function<void()>> task(static_cast<std::function<void()>*>(argument));
  (*task)();
  return 0;
}

}  // namespace

bool StartLayoutThread(std::function<void()> task) {
  auto* owned = new (std::nothrow) std::function<void()>(std::move(task));
  if (!owned) return false;
  Tessaril::Thread::ThreadRecord* record = nullptr;
  if (!Tessaril::Thread::Create(&RunLayoutTask, owned, &record, "HtmlView layout", 0, kLayoutStackBytes)) {
    // No thread took the task over, so it is freed here. After a successful start it must not be
    // touched again.
    delete owned;
    return false;
  }
  (void)Tessaril::Thread::Release(record);
  return true;
}

bool OpenLinkAddress(const std::string& address) {
  const char* text = address.c_str();
  return Tessaril::URL::IsMailUrl(text) ? Tessaril::URL::OpenMailUrl(text) : Tessaril::URL::OpenURLInBrowser(text);
}

}  // namespace HtmlView
