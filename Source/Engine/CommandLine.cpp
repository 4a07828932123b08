// The option table on popt.
#include "Engine/CommandLine.h"

#include <popt.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "Tessaril/String.h"

namespace {

// A later occurrence of an option overwrites its slot; index 0 counts as invalid in the accessors
// below.
const char* g_values[kOptionCount];  // popt's copies; null until given
bool g_parsed = false;

// Every value popt or SetCommandLineOption stored, so that a value replaced
// by a later occurrence is still owned (and freed by ClearCommandLine).
std::vector<char*>& StoredValues() {
  static std::vector<char*> values;
  return values;
}

PatchList& Patches() {
  static PatchList list;
  return list;
}

// popt stores the value first and calls this afterwards, so the slot already holds the new string.
// After "--locale a --locale b" the slot holds b, and a is reachable only through StoredValues.
void OnOption(poptContext, enum poptCallbackReason reason, const struct poptOption* option, const char* argument,
              const void*) {
  if (reason != POPT_CALLBACK_REASON_OPTION || !option) return;
  if (option->arg) {
    char* stored = *static_cast<char**>(option->arg);
    if (stored) StoredValues().push_back(stored);
  }
  // The slot keeps just the last patchlist, while this list gathers each occurrence in order.
  if (Tessaril::String::CompareNoCase(option->longName, "patchlist") == 0 && argument)
    Patches().push_back(argument);
}

#define TESSARIL_OPTION(name, index) \
  { name, '\0', POPT_ARG_STRING, &g_values[index], 0, nullptr, nullptr }

struct poptOption* OptionTable() {
  // The callback entry has to come first, since popt applies it to the entries after it. The table
  // is static because the context keeps a pointer to it.
  static struct poptOption table[] = {
      {nullptr, '\0', POPT_ARG_CALLBACK, reinterpret_cast<void*>(OnOption), 0, "this is a downloader command",
       nullptr},
      TESSARIL_OPTION("path", kOptionPath),
      TESSARIL_OPTION("tomes", kOptionTomes),
      TESSARIL_OPTION("conditions", kOptionConditions),
      TESSARIL_OPTION("errors", kOptionErrors),
      TESSARIL_OPTION("nondestructive", kOptionNondestructive),
      TESSARIL_OPTION("forceincremental", kOptionForceIncremental),
      TESSARIL_OPTION("externalpatchcmd", kOptionExternalPatchCmd),
      TESSARIL_OPTION("externallocalizationxml", kOptionExternalLocalizationXml),
      TESSARIL_OPTION("externalproductdataxml", kOptionExternalProductDataXml),
      TESSARIL_OPTION("externalproductvariantxml", kOptionExternalProductVariantXml),
      TESSARIL_OPTION("locale", kOptionLocale),
      TESSARIL_OPTION("localelist", kOptionLocaleList),
      TESSARIL_OPTION("weaksignaturecheck", kOptionWeakSignatureCheck),
      TESSARIL_OPTION("destination", kOptionDestination),
      TESSARIL_OPTION("skippostlaunch", kOptionSkipPostLaunch),
      TESSARIL_OPTION("nopatchnotes", kOptionNoPatchNotes),
      TESSARIL_OPTION("hiddenProcessing", kOptionHiddenProcessing),
      TESSARIL_OPTION("hiddenPort", kOptionHiddenPort),
      TESSARIL_OPTION("hiddenagentcommport", kOptionHiddenAgentCommPort),
      TESSARIL_OPTION("hiddenagenttaskid", kOptionHiddenAgentTaskId),
      TESSARIL_OPTION("agentdebug", kOptionAgentDebug),
      TESSARIL_OPTION("toolsPatching", kOptionToolsPatching),
      TESSARIL_OPTION("patchlist", kOptionPatchList),
      TESSARIL_OPTION("mfil", kOptionMfil),
      TESSARIL_OPTION("noverify", kOptionNoverify),
      TESSARIL_OPTION("passthroughparams", kOptionPassthroughParams),
      TESSARIL_OPTION("optout", kOptionOptOut),
      TESSARIL_OPTION("xml", kOptionXml),
      TESSARIL_OPTION("testui", kOptionTestUi),
      TESSARIL_OPTION("cancelAt", kOptionCancelAt),
      TESSARIL_OPTION("gamepath", kOptionGamePath),
      TESSARIL_OPTION("productcode", kOptionProductCode),
      TESSARIL_OPTION("silent", kOptionSilent),
      TESSARIL_OPTION("noui", kOptionNoUi),
      POPT_TABLEEND,
  };
  return table;
}

#undef TESSARIL_OPTION

}  // namespace

// Runs once until ClearCommandLine resets the flag, which is set even when no context could be
// made. popt skips argv[0] as the program name.
void ParseCommandLine(int argc, const char* const* argv) {
  if (g_parsed) return;
  poptContext context = poptGetContext(nullptr, argc, const_cast<const char**>(argv), OptionTable(), 0);
  if (context) {
    // Every entry stores its value, so one step processes the whole line; it
    // stops early at an argument it cannot handle, keeping what came before.
    (void)poptGetNextOpt(context);
    // The strings in g_values outlive the context; ClearCommandLine frees them.
    poptFreeContext(context);
  }
  g_parsed = true;
}

// An option not given, an empty value and an index out of range all yield an empty string, so
// callers need no null check. The pointer stays valid until ClearCommandLine, even if the option
// is replaced meanwhile.
const char* GetCommandLineOption(int32_t index) {
  if (index <= 0 || index >= kOptionCount || !g_values[index]) return "";
  return g_values[index];
}

const PatchList& GetPatchList() { return Patches(); }

// A null value makes the option read as not given. The previous string is left for
// ClearCommandLine, and the patch list stays as it was, even for kOptionPatchList.
void SetCommandLineOption(const char* value, int32_t index) {
  if (index <= 0 || index >= kOptionCount) return;
  char* copy = value ? strdup(value) : nullptr;
  if (copy) StoredValues().push_back(copy);
  g_values[index] = copy;
}

void ClearCommandLine() {
  // Each value once, whether the callback saw it or it is still in its slot.
  std::vector<char*>& values = StoredValues();
  for (const char* value : g_values)
    if (value) values.push_back(const_cast<char*>(value));
  // A value given once is both in the list and in its slot, so its pointer occurs twice; sorting
  // puts the two side by side, and unique keeps one to free.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  for (char* value : values) std::free(value);
  StoredValues().clear();
  // Otherwise GetCommandLineOption would return freed memory.
  for (const char*& value : g_values) value = nullptr;
  Patches().clear();
  g_parsed = false;
}
