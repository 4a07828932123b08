// The page runtime's answers to the controller (Controller/PageRuntime.h):
// the same for every program that shows pages.
#include "Controller/PageRuntime.h"

#include "Pages/PageImage.h"
#include "Pages/PageManager.h"
#include "Pages/PageParser.h"
#include "Pages/PagePrefetch.h"
#include "Sound/InstallerSound.h"

namespace Pages {

namespace {

// Answers the controller by forwarding to the page manager, the prefetch and the sound code, and
// holds no state of its own. StartPageRuntime hands its single instance to SetPageRuntime. A
// prefetch runs on its own thread and fills picture and font caches that belong to the UI thread,
// so FinishPrefetch, which waits for that thread, has to come before the UI thread uses them
// again.
class Runtime final : public PageRuntime {
 public:
  // The Pages:: prefix is needed: a bare LoadPage would find this member and call itself without
  // end.
  InstallerStatus LoadPage(const ByteString& page) override { return Pages::LoadPage(page); }
  // Ignored while an earlier prefetch is still unjoined, even if its thread has ended.
  void StartPrefetch(const ByteString& page) override { StartPagePrefetch(page); }
  void FinishPrefetch() override { FinishPagePrefetch(); }
  void ClearPage() override { GetPageManager().ClearPage(); }
  void ReleasePageRequests() override { (void)GetPageManager().ProcessPageRequests(true); }
  void EndPageCommand() override { GetPageManager().EndDialogCommand(); }
  void StopSlideshowPicture() override {
    PageWidget* show = GetPageManager().GetSlideshow();
    if (show && show->imageText) show->imageText->Stop();
  }
  Image* DecodeImage(const ByteString& name) override { return DecodePageImageFile(name); }
  void PlayInterfaceSound(const char* name, bool playGlobal, int32_t volume) override {
    PlayInstallerSound(name, playGlobal, volume);
  }
  void PauseSounds() override { Tessaril::Sound::InstallerPauseSounds(); }
  void ShutdownSound() override { Tessaril::Sound::InstallerShutdownSound(); }

  void ShowProgress(float value, const ByteString& percentText, bool forcePercent) override {
    PageManager& pages = GetPageManager();
    // A value of 0 or less leaves the bar and the widget's stored progress as they were, while the
    // text below is still set.
    if (value > 0) pages.SetProgress(value, 0);
    if (PageWidget* percent = pages.GetSlot(PageManager::kSlotPercentText)) {
      if (value > 0) percent->progress = value;
      pages.SetWidgetText(percent, percentText, ByteString(), forcePercent);
    }
    // Reached on pages without a percent text too.
    pages.SetInstallingState(false);
  }
  void ShowProgressText(const ByteString& text, const ByteString& format, bool force) override {
    PageManager& pages = GetPageManager();
    if (PageWidget* line = pages.GetSlot(PageManager::kSlotProgressText)) pages.SetWidgetText(line, text, format, force);
  }
  void HideCancelWidget() override {
    PageManager& pages = GetPageManager();
    if (PageWidget* cancel = pages.GetCancelWidget()) pages.HideWidget(cancel);
  }
  void SetWaitCursor(bool show) override { GetPageManager().SetShowWaitCursor(show); }
  void ShowCursorNow() override { GetPageManager().RefreshCursor(); }
  bool CancelRedirectsAfterInstall() override { return GetPageManager().GetCancelRedirectsAfterInstall(); }
  void ShowCancelWidgetAfterInstall() override { GetPageManager().ShowCancelWidgetAfterInstall(); }
};

}  // namespace

// Calling it again registers the same object, since the static is built only once.
void StartPageRuntime() {
  // Never destroyed: a worker's late sound or picture during the exit still finds it.
  static Runtime* const runtime = new Runtime;
  SetPageRuntime(runtime);
}

}  // namespace Pages
