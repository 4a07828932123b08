// The replacement installer's rules (see Controller/Replacement.h): where a
// replacement lies, which one may take over, its arguments, its launch at
// the quit and the replacement log. The program's differences come from its
// ReplacementPlatform.
#include "Controller/Replacement.h"

#include <cstdarg>

#include "Controller/FrontEnd.h"
#include "Controller/Startup.h"
#include "Engine/InstallLog.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"

namespace {

ReplacementPlatform* gPlatform = nullptr;
bool gArmed = false;

constexpr char kLogName[] = "InstallerReplacement.log";

/// base and name joined with the base's separator; "" when the result would
/// be longer than `limit` bytes (a cut path could name another file).
ByteString Joined(const ByteString& base, const char* name, size_t limit) {
  if (base.empty()) return ByteString();
  char joined[1025];
  if (limit >= sizeof joined) limit = sizeof joined - 1;
  if (!Tessaril::String::JoinPath(joined, limit + 1, base.c_str(), name)) return ByteString();
  return joined;
}

size_t PathLimit() { return gPlatform ? gPlatform->PathLimit() : 259; }

/// The message in the install log and, with a line feed, in the replacement log.
void LogBoth(const ByteString& message) {
  GetInstallLog().AddLine(message);
  LogReplacement("%s\n", message.c_str());
}

}  // namespace

void SetReplacementPlatform(ReplacementPlatform* platform) { gPlatform = platform; }

ByteString GetReplacementsFolder() {
  char common[1025] = "";
  if (!Tessaril::System::GetCommonAppDataPath(common, sizeof common) || !common[0]) return ByteString();
  return Joined(Joined(common, "Tessaril Entertainment", PathLimit()), "InstallerReplacements", PathLimit());
}

ByteString GetReplacementLogPath() { return Joined(GetReplacementsFolder(), kLogName, PathLimit()); }

void LogReplacement(const char* format, ...) {
  const ByteString folder = GetReplacementsFolder();
  if (folder.empty() || !Tessaril::File::IsDirectory(folder.c_str())) return;
  const ByteString path = Joined(folder, kLogName, PathLimit());
  if (path.empty()) return;
  va_list arguments;
  va_start(arguments, format);
  const ByteString text = FormatStringV(format, arguments);
  va_end(arguments);
  // Every installer on the machine appends to this one log: another one's
  // open must not make this line fail.
  Tessaril::File::FileHandle* file = nullptr;
  if (text.empty() ||
      !Tessaril::File::Open(path.c_str(), Tessaril::File::kOpenWrite | Tessaril::File::kOpenShareMask |
                                              Tessaril::File::kOpenAppend,
                            &file))
    return;
  (void)Tessaril::File::WriteCount(file, text.data(), uint32_t(text.size()));
  (void)Tessaril::File::Close(file);
}

ByteString GetReplacementProductCode() {
  if (GetSymbols().IsDefined("ProductCode")) return GetSymbols().Expand("{ProductCode}");
  const InstallerProductDefs& defs = GetInstallerProductDefs();
  if (defs.IsDefined("ProductTypeCode")) return defs.Expand("{ProductTypeCode}");
  return ByteString();
}

ByteString GetReplacementInstallerPath(const ByteString& code) {
  if (!gPlatform || code.empty()) return ByteString();
  const size_t limit = gPlatform->PathLimit();
  ByteString path = Joined(GetReplacementsFolder(), code.c_str(), limit);
  const InstallerProductDefs& defs = GetInstallerProductDefs();
  if (defs.IsDefined("LocCode")) {
    const ByteString language = defs.Expand("{LocCode}");
    if (!language.empty()) path = Joined(path, language.c_str(), limit);
  }
  path = Joined(path, gPlatform->RunningVersion().ToString().c_str(), limit);
  path = Joined(path, gPlatform->InstallerFileName(), limit);
  if (path.empty() || Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathMissing) return ByteString();
  return path;
}

ByteString FindUntrustedReason(const ByteString& path) {
  if (!gPlatform) return "no replacement is looked for";
  Version::ComponentVersion version;
  if (!Version::ReadFileVersion(path.c_str(), &version)) return "it has no version";
  if (!Version::ComponentVersion::IsGreater(version, gPlatform->RunningVersion()))
    return "it is not newer than this installer";
  const ByteString name = gPlatform->ProductNameOf(path);
  if (name.empty() || name != gPlatform->OwnProductName()) return "it does not name this product";
  // The shell's launch check first, the program's own (the access lists on
  // Windows) after it.
  if (ResolveLaunchPath(path).empty()) return "other users could change it";
  return gPlatform->FindWritableByOthersReason(path);
}

bool FindReplacementInstaller() {
  if (!gPlatform) return false;
  const ByteString code = GetReplacementProductCode();
  if (code.empty()) return false;
  const ByteString path = GetReplacementInstallerPath(code);
  if (path.empty()) {
    LogReplacement("No local replacement installer.\n");
    return false;
  }
  // One without a version is passed over as if it were not there.
  Version::ComponentVersion version;
  if (!Version::ReadFileVersion(path.c_str(), &version)) return false;
  const ByteString reason = FindUntrustedReason(path);
  if (!reason.empty()) {
    LogBoth(FormatString("Ignored replacement installer at '%s': %s.", path.c_str(), reason.c_str()));
    return false;
  }
  LogBoth(FormatString("Launching replacement installer version '%s' at '%s'.", version.ToString().c_str(),
                       path.c_str()));
  gPlatform->GiveUpSingleInstance();
  return true;
}

void ArmReplacementInstaller() { gArmed = true; }

bool IsReplacementArmed() { return gArmed; }

bool SwitchToReplacementInstaller() {
  if (!FindReplacementInstaller()) return false;
  ArmReplacementInstaller();
  InstallerQuit();
  return true;
}

ByteString BuildReplacementArguments(const ByteStringList& commandLine, const ByteString& bootstrap) {
  ByteStringList kept;
  bool hasPath = false;
  for (size_t i = 1; i < commandLine.size(); ++i) {
    kept.push_back(RemoveChar(commandLine[i], '"'));
    hasPath = hasPath || Tessaril::String::EqualsNoCaseN(kept.back().c_str(), "--path=", 7);
  }
  if (!hasPath && !bootstrap.empty()) kept.push_back("--path=" + bootstrap);
  // A line feed between every two, an empty argument included.
  ByteString joined;
  for (size_t i = 0; i < kept.size(); ++i) joined += (i ? "\n" : "") + kept[i];
  return joined;
}

ByteString BuildReplacementArguments() {
  if (!gPlatform) return ByteString();
  return BuildReplacementArguments(gPlatform->CommandLineArguments(), GetBootstrapExe());
}

bool LaunchReplacementInstaller(uint32_t* processId) {
  if (!gArmed || !gPlatform) return false;
  const ByteString code = GetReplacementProductCode();
  const ByteString path = code.empty() ? ByteString() : GetReplacementInstallerPath(code);
  if (path.empty()) return false;
  // Looked at again: what lies there now must still pass, and what starts
  // is the path the launch check resolved.
  const ByteString program = FindUntrustedReason(path).empty() ? ResolveLaunchPath(path) : ByteString();
  if (!program.empty()) {
    const ByteString arguments = BuildReplacementArguments();
    if (Tessaril::Process::LaunchWithArguments(program.c_str(), arguments.c_str(), nullptr, nullptr, true, processId,
                                               false))
      return true;
  }
  LogBoth(FormatString("Failed to launch replacement installer from '%s'.", path.c_str()));
  return false;
}
