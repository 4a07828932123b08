// The Windows parts of the start-up: the drive root as working folder, the
// bootstrap program's entries of the tome table and the install folder's
// access for Users.
#include "Controller/Startup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Shell/ShellServices.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"

const char* GetStartupRoot() { return "C:\\"; }

void PreparePlatformStartup() {}

ByteString QueryModulePath() {
  char folder[260] = "";
  if (!Tessaril::System::GetExecutableDirectory(folder, sizeof folder)) return ByteString();
  return AppendCharIfMissing(folder, '\\');
}

void FillTomeTable(InstallerTomeSymbolTable& tomes, const ByteString& bootstrapExe, const ByteString&) {
  tomes.DefineSymbol("BootstrapEXE", bootstrapExe);
  GetSymbols().DefineSymbol("BootstrapEXE", Tessaril::String::FindFileName(bootstrapExe.c_str()));
}

void PreparePlatformInstallFolder() {
  if (IsWindowsVistaOrLater()) (void)PrepareInstallFolder();
}
