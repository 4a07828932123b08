// The platform services of MacInstaller that only the application has: the
// launch of the installed game and the notice at the end of a successful
// install (a bounce of the Dock icon, and a notification through the Growl
// helper when it runs).
#pragma once

#include "Engine/StringHelpers.h"

/// Launches the program stored under the first entry of the comma-separated
/// list of registry paths ("key\value", an empty entry ends the list) that
/// names an existing path, with the argument text cut into words at blanks
/// (double quotes keep blanks in a word); a running instance is reused. No
/// shell is involved. False without a message when no entry names a path.
/// A program that cannot be started, or that a user other than this one
/// (and the system) could have replaced (ResolveLaunchPath: it or any folder
/// above it writable by others or owned by another user), is reported
/// ("{CouldntOpenFile%s}", titled "{UnableToLoadData}") and gives false.
bool InstallerLaunchGame(const ByteString& programList, const ByteString& arguments);

/// The argument text as the launched program's words.
ByteStringList SplitLaunchArguments(const ByteString& arguments);

/// The completion notice; nothing while this application is the active
/// one. Any thread: the Dock request is made on the main thread.
void InstallerPostNotification(const char* title, const char* message);

/// The Growl helper's script of the notice: the title and the message as
/// lower-case hexadecimal UTF-8 (no text of theirs reaches the script
/// as such) and the icon clause; "" when it would exceed 8192 bytes.
ByteString FormatCompletionScript(const char* title, const char* message, const ByteString& iconClause);
