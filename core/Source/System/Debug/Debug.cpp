// Platform-neutral debug services and the "Tessaril::Debug" registration.
#include "Tessaril/Debug.h"

#include <cstdio>
#include <cstdlib>

#include "Debug/DebugPlatform.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace Debug {

void OutputString(const char* text) {
  if (!text) return;
  std::fputs(text, stderr);
  System_Debug::PlatformOutput(text);
}

void OutputDebugLine(const char* text) {
  if (!text) return;
  System_Debug::PlatformOutput(text);
  System_Debug::PlatformOutput("\n");
}

void Fatal(const char* message) {
  OutputString("Fatal error: ");
  OutputString(message);
  OutputString("\n");
  std::fflush(stderr);
  std::abort();
}

void ILogWriter::Printf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintfV(format, arguments);
  va_end(arguments);
}

}  // namespace Debug
}  // namespace Tessaril

namespace {

// (The memory module declares that "Tessaril::Memory" uses this service, so
// reports outlive the allocator.)
struct DebugRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::Debug"};
  DebugRegistration() { Tessaril::Using::GetEntry("Tessaril::Debug")->shutdown = System_Debug::ShutdownDebugHelp; }
} g_debugRegistration;

}  // namespace
