// The replacement installer: a newer installer of this product, language and
// version, placed in the all-users application-data folder under
// "Tessaril Entertainment/InstallerReplacements/CODE/LANGUAGE/VERSION/",
// takes over at start-up. The running installer logs the hand-over, gives up
// its single-instance claim, arms the launch and quits; its quit starts the
// replacement with the user's arguments. One is taken only when it is newer
// than this installer, names the same product and nobody but the system and
// the administrators could have put or changed it there; anything else is
// ignored and logged, so that a file planted there never runs.
//
// The rules are written once here; what differs between the programs (the
// installer's name, its version and product, the folder check, the
// single-instance claim, the command line) is the program's
// ReplacementPlatform. The replacement log ("InstallerReplacement.log" in the
// replacements folder) also takes the start-up's progress lines.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Engine/StringHelpers.h"
#include "Version/Version.h"

/// What the replacement road asks of the program it runs in.
class ReplacementPlatform {
 public:
  virtual ~ReplacementPlatform() = default;
  /// The installer's name in its version's folder ("Installer.exe",
  /// "Installer.app").
  virtual const char* InstallerFileName() = 0;
  /// The longest path the program takes, in bytes without the terminator; a
  /// replacement path longer than that is no replacement.
  virtual size_t PathLimit() = 0;
  /// This program's version; the unset version (all parts -1) when it
  /// cannot be read.
  virtual Version::ComponentVersion RunningVersion() = 0;
  /// The product the installer at the path names (Windows: its version
  /// resource's ProductName; macOS: its bundle identifier); "" when none.
  virtual ByteString ProductNameOf(const ByteString& path) = 0;
  /// The product this program names, by the same rule.
  virtual ByteString OwnProductName() = 0;
  /// The program's check beyond the shell's launch check (ResolveLaunchPath,
  /// which the rules run first): why someone but the system and the
  /// administrators could have put or changed the installer at the path
  /// ("'PATH' can be written by other users"); "" when nobody could.
  virtual ByteString FindWritableByOthersReason(const ByteString& path) = 0;
  /// Gives up the single-instance claim, so that the replacement can take it.
  virtual void GiveUpSingleInstance() = 0;
  /// The program's own command line as arguments, the program first.
  virtual ByteStringList CommandLineArguments() = 0;
};

/// The program's platform; null (the default) looks for no replacement. The
/// log lines are written either way.
void SetReplacementPlatform(ReplacementPlatform* platform);

/// "Tessaril Entertainment" and "InstallerReplacements" joined to the
/// all-users application-data folder; "" without that folder.
ByteString GetReplacementsFolder();
/// The replacement log: "InstallerReplacement.log" in the replacements
/// folder; "" without it.
ByteString GetReplacementLogPath();
/// Appends the formatted text to the replacement log, the caller supplying
/// the line feed. Written only into an existing replacements folder: the
/// log makes no folder in the shared one.
void LogReplacement(const char* format, ...);

/// The runtime symbol ProductCode, else the product definitions'
/// ProductTypeCode, else "".
ByteString GetReplacementProductCode();
/// The replacement for the product code, this program's language ("{LocCode}"
/// of the product definitions, when defined) and version, when something is
/// there; "" otherwise (also without a platform, a code or the folder, and
/// for a path over the platform's limit).
ByteString GetReplacementInstallerPath(const ByteString& code);
/// Why the installer at the path must not take over ("" when it may): it
/// has no version, is not newer than this program, names another product,
/// fails the shell's launch check (ResolveLaunchPath) or the platform's own.
ByteString FindUntrustedReason(const ByteString& path);
/// Finds a replacement that may take over, logs it (an ignored one too) and
/// gives up the single-instance claim; arms nothing.
[[nodiscard]] bool FindReplacementInstaller();
/// Lets the quit launch the replacement. Once armed it stays armed.
void ArmReplacementInstaller();
[[nodiscard]] bool IsReplacementArmed();
/// The start-up's step: finds a replacement, arms it and asks the front end
/// to quit (InstallerQuit); true when it takes over.
[[nodiscard]] bool SwitchToReplacementInstaller();
/// The replacement's arguments, one a line: those of the command line after
/// the program, without double quotes, then "--path=" with the bootstrap
/// program when none begins with "--path=" (in any case) and it is known.
ByteString BuildReplacementArguments(const ByteStringList& commandLine, const ByteString& bootstrap);
/// The same for this program's command line and bootstrap program.
ByteString BuildReplacementArguments();
/// The quit's step: starts an armed replacement once it still passes the
/// checks (looked up again: one removed since the start-up does not run);
/// the started process's id goes to `processId` when it is not null. A
/// failure is logged.
[[nodiscard]] bool LaunchReplacementInstaller(uint32_t* processId = nullptr);
