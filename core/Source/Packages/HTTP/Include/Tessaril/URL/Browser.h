// Opening a web address in the user's default browser, for the links of the
// installer's pages and documents, and a mail address in the user's mail
// program.
//
// Only an absolute http or https address (or a mailto address to the mail
// program) is ever handed to the system: the
// shell would run a program or open a local file for many other texts (a
// path, "file:", a registered scheme), and the addresses come from installer
// data. The Windows body asks the shell (ShellExecuteW) and lives in the
// HTTP layer; the macOS body asks the shared workspace and lives in its own
// target, tessaril_browser, so that only the programs that link it load
// AppKit (GNUstep's GUI library here).
#pragma once

#include <string>

namespace Tessaril {
namespace URL {

/// The longest address handed to a browser, in bytes.
constexpr unsigned kMaxBrowserUrlLength = 2048;

/// True for an address a browser may be asked to open: "http://" or
/// "https://" (any case), a host, and from there on only the characters an
/// address may hold (letters, digits and "-._~:/?#[]@!$&'()*+,;=", "%"
/// followed by two hexadecimal digits), at most kMaxBrowserUrlLength bytes.
/// Spaces, quotes, backslashes, controls and non-ASCII bytes are refused:
/// escape them first (EscapeUrl).
[[nodiscard]] bool IsBrowserUrl(const char* url);

/// Opens the address in the default browser: false when IsBrowserUrl
/// refuses it (nothing is started) or when no program could be started for it.
/// Windows: when the shell cannot open the address itself, the program
/// registered to open HTML files is started with it (FillOpenCommand).
[[nodiscard]] bool OpenURLInBrowser(const char* url);

/// The command line that a shell open command (a program and its arguments,
/// UTF-8, "%1" or "%L" standing for the file) gives for the address: the
/// address in place of each "%1", "%0" and "%L", within double quotes where
/// the command does not quote it already, so that it stays one argument
/// whatever it holds; appended as one quoted argument when the command has
/// no such place. "%*" and "%2" to "%9" become nothing (there are no other
/// arguments), "%%" a "%"; the rest stays as written. "" when IsBrowserUrl
/// refuses the address.
[[nodiscard]] std::string FillOpenCommand(const std::string& command, const char* url);

/// True for a mail address a mail program may be asked to open: "mailto:"
/// (any case) and then at least one character, none a '/', of those
/// IsBrowserUrl allows, at most kMaxBrowserUrlLength bytes in all.
[[nodiscard]] bool IsMailUrl(const char* url);

/// Opens the mail address with the program the system has for "mailto:"
/// (the user's mail program): false when IsMailUrl refuses it (nothing is
/// started) or when no program could be started for it.
[[nodiscard]] bool OpenMailUrl(const char* url);

}  // namespace URL
}  // namespace Tessaril
