// The controller's ways to the page runtime (see PageRuntime.h).
#include "Controller/PageRuntime.h"

#include <atomic>

namespace {
// Null until SetPageRuntime stores a runtime; nothing here deletes it, so whoever sets it keeps
// ownership.
std::atomic<PageRuntime*> gPageRuntime{nullptr};
}  // namespace

void SetPageRuntime(PageRuntime* runtime) { gPageRuntime.store(runtime); }
// The acquire pairs with the store in SetPageRuntime, so a thread that sees the pointer also sees
// the runtime's earlier set-up.
PageRuntime* GetPageRuntime() { return gPageRuntime.load(std::memory_order_acquire); }

InstallerStatus InstallerLoadPage(const char* page) {
  PageRuntime* pages = GetPageRuntime();
  // With no runtime the default status comes back, which is not fatal, so ShowCompletionPage
  // reports no error.
  return pages ? pages->LoadPage(page ? page : "") : InstallerStatus();
}

void InstallerClearPage() {
  if (PageRuntime* pages = GetPageRuntime()) pages->ClearPage();
}

void InstallerReleasePageRequests() {
  if (PageRuntime* pages = GetPageRuntime()) pages->ReleasePageRequests();
}

void InstallerEndPageCommand() {
  if (PageRuntime* pages = GetPageRuntime()) pages->EndPageCommand();
}

void InstallerStopSlideshowPicture() {
  // One load serves both test and call, so a pointer cleared in between is not called as null.
  if (PageRuntime* pages = GetPageRuntime()) pages->StopSlideshowPicture();
}

void InstallerPauseSounds() {
  if (PageRuntime* pages = GetPageRuntime()) pages->PauseSounds();
}

void InstallerShutdownSound() {
  if (PageRuntime* pages = GetPageRuntime()) pages->ShutdownSound();
}
