// What the graph builders and the small-file batcher share: the status rule
// of a chain, the open of a file's stored bytes and the failures of building
// and queueing a graph.
#pragma once

#include <cstdint>

#include "Engine/InstallLog.h"
#include "Engine/InstallerJobs.h"
#include "Engine/KVXArchive.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Jobs.h"
#include "Tessaril/Log.h"

constexpr uint32_t kOpenStored = 0x400;  // the stored bytes, not decoded

inline bool Continues(const InstallerStatus& status) { return status.level <= InstallerStatus::kNotice; }

inline void LogBuildFailure(const char* line) { Tessaril::Log::Printf(0, GetInstallerErrorsLogPath(), "%s", line); }

inline InstallerStatus ConnectFailure() {
  LogBuildFailure("Failed to connect jobs");
  return InstallerStatus::Error(FormatLocalized("{InstallFailed} {ContactTechSupport}"));
}

/// "Failed to assign work order"; `action` 100 for the pass-through builder.
inline InstallerStatus SubmitFailure(int32_t action) {
  LogBuildFailure("Failed to assign work order");
  return InstallerStatus::ErrorWithAction(FormatLocalized("{InstallFailed} {ContactTechSupport}"),
                                          Action(action, ""));
}

/// Opens a file's stored bytes into a new record; `found`, when given, is
/// where the lookup found it in `archive`.
inline InstallerStatus OpenStored(const ByteString& path, HZArchive archive, const uint8_t* digest,
                                  Tessaril::Jobs::RefPtr<HZFileJobData>& record,
                                  const KVXFoundEntry* found = nullptr) {
  HZFile* file = nullptr;
  InstallerStatus status = found ? KVXFile::OpenFound(path, archive, digest, *found, kOpenStored, false, &file)
                                 : KVXFile::OpenFromArchive(path, archive, digest, kOpenStored, &file);
  record = new HZFileJobData(Continues(status) ? file : nullptr);
  return status;
}
