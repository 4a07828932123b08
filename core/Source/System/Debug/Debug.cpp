// Platform-neutral debug services and the "Tessaril::Debug" registration.
#include "Tessaril/Debug.h"

#include <cstdio>
#include <cstdlib>

#include "Tessaril/Using.h"

namespace Tessaril {
namespace Debug {

void PlatformOutput(const char* text);  // Debug_Win32.cpp / macos/System/Debug_MacOSX.cpp

void OutputString(const char* text) {
  if (!text) return;
  std::fputs(text, stderr);
  PlatformOutput(text);
}

void Fatal(const char* message) {
  OutputString("Fatal error: ");
  OutputString(message);
  OutputString("\n");
  std::fflush(stderr);
  std::abort();
}

}  // namespace Debug
}  // namespace Tessaril

namespace {

void DebugShutdown() {}

// (The memory module declares that "Tessaril::Memory" uses this service, so
// reports outlive the allocator.)
struct DebugRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::Debug"};
  DebugRegistration() { Tessaril::Using::GetEntry("Tessaril::Debug")->shutdown = DebugShutdown; }
} g_debugRegistration;

}  // namespace
