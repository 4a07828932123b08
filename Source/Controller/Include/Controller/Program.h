// The life of a program with windows, in one order for every front end: the
// start-up and the front end's steps around it, the user's requests to
// close, and the end once the message loop has stopped. The front end calls
// these from its entry point and its window's (or application's) events; the
// steps of its own are FrontEnd's (CreateMainWindow, StartSound,
// ShowMainWindow, EndMessageLoop, PumpEvents).
#pragma once

#include "Engine/StringHelpers.h"

/// On the UI thread, before the message loop: the start-up (the installer
/// data, the product's tables, the first page), then the main window made,
/// the sound started, the window shown and the after-window step (an
/// automatic install starts). False when the program must end at once: the
/// message loop is not run, and ProgramEnd follows.
[[nodiscard]] bool ProgramStart();

/// The user asks to close the main window or to quit. While the install
/// flow waits for its own sheet (the licence, the folder) the request is
/// refused. Once the install runs, unless a cancel stopped it already, the
/// question of the cancel widget is asked ("{CancelWarning}"); Stop cancels
/// the install, which undoes what it made and ends on its completion page,
/// and Resume changes nothing. A program that is not busy ends: the restart
/// the install asked for is offered, and the front end's message loop stops.
void ProgramCloseRequested();

/// Whether the program may end now (no install flow runs); the macOS
/// application asks it before it terminates. When not, the close request
/// above is made instead.
[[nodiscard]] bool ProgramMayEnd();

/// After the message loop: an install that still runs (the system ended the
/// loop) is cancelled and waited for, then the shutdown. Returns the
/// program's exit code (ProgramExit.h).
int ProgramEnd();

/// The question of a stop during an install, the install held at its next
/// safe point while it is open; Stop requests the cancel before the install
/// goes on. 1 when the user chose Stop, 0 without asking when an error sheet
/// is already open.
int32_t ConfirmCancelInstall();

/// The name under which the running installer is known to the system (its
/// window class, its single-instance name): "(Tessaril Entertainment) NAME
/// Installer", NAME the product data's first of "{ApplicationName}",
/// "{DisplayProductName}" and "{ProductName}"; "" when none is defined.
ByteString GetInstallerApplicationName();
