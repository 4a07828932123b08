// The page runtime's clock.
#include "Pages/PageTypes.h"

#include "Tessaril/Time.h"

namespace Pages {

namespace {

class SystemClock : public PageClock {
 public:
  uint32_t NowMilliseconds() override { return uint32_t(Tessaril::Time::GetTickMilliseconds()); }
};

SystemClock& TheSystemClock() {
  static SystemClock clock;
  return clock;
}

PageClock* g_clock = nullptr;  // installed by the front end or a test

}  // namespace

PageClock& GetPageClock() { return g_clock ? *g_clock : TheSystemClock(); }
void SetPageClock(PageClock* clock) { g_clock = clock; }
uint32_t PageNow() { return GetPageClock().NowMilliseconds(); }

}  // namespace Pages
