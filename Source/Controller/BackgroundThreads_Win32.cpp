// The runtime-library installer on Windows: the package in the temporary
// data folder, opened by the shell with its quiet-install arguments, once
// per process.
#include <windows.h>
#include <shellapi.h>

#include <atomic>

#include "Controller/BackgroundThreads.h"
#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/File.h"

namespace {

std::atomic<bool> g_runtimeInstallClaimed{false};

ByteString RuntimePackage() { return GetInstallerTempFolder() + "vcredist_x86.exe"; }

}  // namespace

bool ClaimVCRuntimeInstall() {
  if (g_runtimeInstallClaimed.load()) return false;
  // Most installer data carry no package: nothing is started for one that
  // is not there, and a later install start looks again (the installer
  // data may bring it by then).
  if (!Tessaril::File::IsFile(ReplaceChar(RuntimePackage(), '\\', '/').c_str())) return false;
  return !g_runtimeInstallClaimed.exchange(true);
}

void InstallVCRuntimeThread(void*) {
  const WideString file = WideFromUtf8(RuntimePackage());
  const WideString arguments = WideFromUtf8(kVCRuntimeArguments);
  // Neither waited for nor reported: a missing package changes nothing.
  (void)ShellExecuteW(nullptr, L"open", reinterpret_cast<const wchar_t*>(file.c_str()),
                      reinterpret_cast<const wchar_t*>(arguments.c_str()), nullptr, SW_SHOWNORMAL);
}
