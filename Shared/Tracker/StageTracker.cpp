// Install-stage statistics of the usage report.
#include "Tracker/StageTracker.h"

#include <atomic>
#include <cstring>

#include "Tessaril/String.h"
#include "Tessaril/Time.h"
#include "Tracker/ReportV2.h"

namespace StageTracker {
namespace {

std::atomic<uint32_t> g_startSeconds{0};  // 0: not started
std::atomic<uint64_t (*)()> g_clock{nullptr};

uint32_t Now() {
  uint64_t (*clock)() = g_clock.load();
  return static_cast<uint32_t>(clock ? clock() : Tessaril::Time::GetTickSeconds());
}

struct PageStage {
  const char* file;
  const char* code;
};
constexpr PageStage kPageStages[] = {
    {"InstallerPage.xml", "frnt"}, {"LangSelection.xml", "lngs"}, {"InstallerInfo.xml", "fldr"}};

}  // namespace

void Start(uint32_t seconds) {
  g_startSeconds.store(seconds ? seconds : Now());
  ReportV2::SetString("stg", "init");
}

void SetStatus(bool first, bool second) { ReportV2::SetInt("sta", first ? 1 : second ? 2 : 3); }

void SetString(const std::string& name, const std::string& value) { ReportV2::SetString(name, value); }

void OnPageShown(const char* pageFile) {
  if (!pageFile) return;
  const size_t length = std::strlen(pageFile);
  for (const PageStage& stage : kPageStages) {
    if (Tessaril::String::Find(pageFile, stage.file, length)) {
      ReportV2::SetString("stg", stage.code);
      return;
    }
  }
}

void ReportError(const char* text) {
  ReportV2::SetInt("sta", 3);
  ReportV2::SetString("err", text ? text : "");
  // Send builds its text from the list as it stands, so sta 3 and err must be set before it and
  // may be undone only after it returns.
  ReportV2::Send();
  ReportV2::SetInt("sta", 2);
  ReportV2::Remove("err");
  // Read after Send, so the time spent waiting for the announces does not count towards the next
  // run time. This also starts the count when Start was never called.
  g_startSeconds.store(Now());
}

void RecordRunTime(uint32_t seconds) {
  const uint32_t end = seconds ? seconds : Now();
  const uint32_t start = g_startSeconds.load();
  // Keeps the unsigned subtraction from wrapping: start 100 and end 160 give rt 60, while an end
  // before the start would give a huge number. On this return an rt recorded earlier stays in the
  // list.
  if (start == 0 || start >= end) return;
  ReportV2::SetInt64("rt", static_cast<long long>(end - start));
}

void SetClock(uint64_t (*clock)()) { g_clock.store(clock); }

void ResetForTesting() { g_startSeconds.store(0); }

}  // namespace StageTracker
