// The runtime-library installer on Windows: the package in the temporary
// data folder, opened by the shell with its quiet-install arguments.
#include <windows.h>
#include <shellapi.h>

#include "Controller/BackgroundThreads.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/File.h"

void InstallVCRuntimeThread(void*) {
  const ByteString program = GetInstallerTempFolder() + "vcredist_x86.exe";
  // Most installer data carry no package: the shell is not started for one
  // that is not there.
  if (!Tessaril::File::IsFile(ReplaceChar(program, '\\', '/').c_str())) return;
  const WideString file = WideFromUtf8(program);
  const WideString arguments = WideFromUtf8(kVCRuntimeArguments);
  // Neither waited for nor reported: a missing package changes nothing.
  (void)ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(file.c_str()),
                      reinterpret_cast<const wchar_t*>(arguments.c_str()), nullptr, SW_SHOWNORMAL);
}
