// The macOS parts of the start-up: the file-creation mask, the root folder
// as working folder and the application bundle's entries of the tome table.
#include "Controller/Startup.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "MacOS/Volumes.h"
#include "Tessaril/SystemInfo.h"

const char* GetStartupRoot() { return "/"; }

// The built mask (022): installed files readable by all, writable only by
// their owner, whatever the user's own mask.
void PreparePlatformStartup() { InstallerResetUmask(); }

ByteString QueryModulePath() {
  char folder[1024] = "";
  if (!Tessaril::System::GetExecutableDirectory(folder, sizeof folder)) return ByteString();
  return AppendCharIfMissing(folder, '/');
}

void FillTomeTable(InstallerTomeSymbolTable& tomes, const ByteString& bootstrapExe, const ByteString&) {
  tomes.DefineSymbol("BootstrapEXE", FormatString("%s/Contents/MacOSClassic/InstallerLauncher", bootstrapExe.c_str()));
  tomes.DefineSymbol("Bundle", FormatString("%s/Contents/Resources/", bootstrapExe.c_str()));
  GetSymbols().DefineSymbol("Bundle",
                            FormatString("%s\\Contents\\Resources\\", ToWindowsPath(bootstrapExe).c_str()));
}

// The install folder's permissions are the shell's own on macOS.
void PreparePlatformInstallFolder() {}
