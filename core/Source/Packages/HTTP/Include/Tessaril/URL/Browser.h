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
[[nodiscard]] bool OpenURLInBrowser(const char* url);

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
