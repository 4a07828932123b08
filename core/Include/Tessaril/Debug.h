// Debug services: diagnostic output and the fatal stop. Reports and assertion
// logs build on these.
#pragma once

namespace Tessaril {
namespace Debug {

/// Writes the text to the standard error stream (and the debugger on Windows).
void OutputString(const char* text);

/// Reports an unrecoverable condition and ends the process.
[[noreturn]] void Fatal(const char* message);

}  // namespace Debug
}  // namespace Tessaril
