// Install-stage statistics: the stage the user reached ("stg"), the run's
// status ("sta"), the error being reported ("err") and the run time ("rt"),
// written into the usage report.
#pragma once

#include <cstdint>
#include <string>

namespace StageTracker {

/// Start time := `seconds` (0: the clock now); "stg" := "init".
void Start(uint32_t seconds);
/// "sta" := 1 when `first`, else 2 when `second`, else 3.
void SetStatus(bool first, bool second);
void SetString(const std::string& name, const std::string& value);
/// "stg" from the page file's name: "frnt", "lngs" or "fldr" for the first of
/// "InstallerPage.xml", "LangSelection.xml", "InstallerInfo.xml" it contains
/// (case-sensitive); unchanged otherwise.
void OnPageShown(const char* pageFile);
/// Reports the error at once ("sta" 3 and "err" while the report is sent),
/// then "sta" 2 without "err"; the run time counts again from now.
void ReportError(const char* text);
/// "rt" := `seconds` (0: now) minus the start time, unless not started or
/// not later than the start.
void RecordRunTime(uint32_t seconds);

/// The clock in seconds (the monotonic tick clock unless a test sets one;
/// null restores it).
void SetClock(uint64_t (*clock)());
/// Start time back to 0 (not started). For tests.
void ResetForTesting();

}  // namespace StageTracker
