// Carbon's event time and process activation for the macOS application.
//
// On Darwin these are the system's (Carbon's HIToolbox and the Process
// Manager). Elsewhere Source/CarbonEvents_Linux.mm stands in over AppKit:
// the event time is the NSEvent clock (the time stamp of the newest event
// the window server has queued or the application has taken; the
// application reports what it dispatches through CompatNoteEventTime), so
// that an event queued before the call is not later than its answer, and
// activation asks NSApp to come to the front; each
// activation call is also appended as a line ("TransformProcessType",
// "SetFrontProcess") to the file that TESSARIL_ACTIVATION_LOG names, so
// that a test can tell whether the process asked to be brought forward.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <Carbon/Carbon.h>
#else
#include "Compat/CoreServices.h"
#include "Compat/Processes.h"

/// Seconds on the clock of NSEvent time stamps.
using EventTime = double;

enum : UInt32 {
  kProcessTransformToForegroundApplication = 1,
};

extern "C" {
/// The time of the newest event queued or taken so far (0 before the first).
EventTime GetCurrentEventTime();
OSStatus TransformProcessType(const ProcessSerialNumber* psn, UInt32 transformState);
OSErr SetFrontProcess(const ProcessSerialNumber* psn);
}

/// The application's event dispatch reports each event's time stamp here;
/// the clock never goes back.
void CompatNoteEventTime(double timestamp);
#endif
