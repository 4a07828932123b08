// The installer's command line: long options with string values, parsed once
// with popt against one table, then read by index; `patchlist` may repeat and
// is also kept as a list. Written once on the user-interface thread before
// any other thread starts, read without a lock afterwards.
#pragma once

#include <cstdint>
#include <vector>

#include "Engine/InstallerStatus.h"

/// Option indexes (not their positions in the table).
enum : int32_t {
  kOptionPath = 1,
  kOptionConditions = 5,
  kOptionErrors = 6,
  kOptionNondestructive = 7,
  kOptionNoverify = 8,
  kOptionForceIncremental = 9,
  kOptionExternalPatchCmd = 10,
  kOptionExternalLocalizationXml = 11,
  kOptionExternalProductDataXml = 12,
  kOptionExternalProductVariantXml = 13,
  kOptionLocale = 14,
  kOptionLocaleList = 15,
  kOptionWeakSignatureCheck = 16,
  kOptionDestination = 17,
  kOptionSkipPostLaunch = 18,
  kOptionNoPatchNotes = 19,
  kOptionPatchList = 20,
  kOptionMfil = 21,
  kOptionHiddenProcessing = 22,
  kOptionHiddenPort = 23,
  kOptionHiddenAgentCommPort = 24,
  kOptionHiddenAgentTaskId = 25,
  kOptionAgentDebug = 26,
  kOptionToolsPatching = 27,
  kOptionTomes = 28,
  kOptionPassthroughParams = 29,
  kOptionOptOut = 30,
  kOptionXml = 31,
  kOptionTestUi = 32,
  kOptionCancelAt = 33,
  kOptionGamePath = 34,
  kOptionProductCode = 35,
  kOptionSilent = 36,
  kOptionNoUi = 37,
  kOptionCount = 38,
};

using PatchList = std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>>;

/// Parses once; later calls change nothing. An argument popt cannot handle
/// ends the parse; the options before it keep their values.
void ParseCommandLine(int argc, const char* const* argv);
/// The option's value; "" when it was not given (index 0 and unknown indexes
/// included). The last occurrence wins.
const char* GetCommandLineOption(int32_t index);
/// Every `patchlist` value in command-line order.
const PatchList& GetPatchList();
/// Stores a copy of the value as the option (the macOS open-file event sets
/// `path` this way).
void SetCommandLineOption(const char* value, int32_t index);
/// Forgets every option and the parsed flag, for programs that parse more than
/// one command line (tests, tools).
void ClearCommandLine();
