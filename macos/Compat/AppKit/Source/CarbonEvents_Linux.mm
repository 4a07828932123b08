// Stand-ins for Carbon's event time and process activation over AppKit (see
// Compat/CarbonEvents.h). Only the main thread calls them.
#import <AppKit/AppKit.h>

#include <cstdio>
#include <cstdlib>

#include "Compat/CarbonEvents.h"

namespace {

double gNewestEventTime = 0;

void LogActivation(const char* call) {
  const char* path = std::getenv("TESSARIL_ACTIVATION_LOG");
  if (!path || !path[0]) return;
  FILE* file = std::fopen(path, "a");
  if (!file) return;
  std::fprintf(file, "%s\n", call);
  std::fclose(file);
}

bool IsCurrentProcess(const ProcessSerialNumber* psn) {
  return psn && psn->highLongOfPSN == 0 && psn->lowLongOfPSN == kCurrentProcess;
}

}  // namespace

void CompatNoteEventTime(double timestamp) {
  if (timestamp > gNewestEventTime) gNewestEventTime = timestamp;
}

extern "C" {

// "Now" on the event clock: every event the window server has queued so far
// is taken in (in a run-loop mode of its own, so that no timer or queued
// call runs meanwhile), its time noted, and handed back in its order.
EventTime GetCurrentEventTime() {
  if (!NSApp) return gNewestEventTime;
  NSString* mode = @"TessarilEventClockMode";
  NSMutableArray* taken = [[NSMutableArray alloc] init];
  for (;;) {
    NSEvent* event = [NSApp nextEventMatchingMask:NSAnyEventMask
                                        untilDate:[NSDate distantPast]
                                           inMode:mode
                                          dequeue:YES];
    if (!event) break;
    CompatNoteEventTime([event timestamp]);
    [taken addObject:event];
  }
  for (NSUInteger i = 0; i < [taken count]; ++i) [NSApp postEvent:[taken objectAtIndex:i] atStart:NO];
  [taken release];
  return gNewestEventTime;
}

// A GNUstep application is a foreground application from its start: the
// transformation itself changes nothing.
OSStatus TransformProcessType(const ProcessSerialNumber* psn, UInt32 transformState) {
  if (!IsCurrentProcess(psn) || transformState != kProcessTransformToForegroundApplication) return paramErr;
  LogActivation("TransformProcessType");
  return noErr;
}

OSErr SetFrontProcess(const ProcessSerialNumber* psn) {
  if (!IsCurrentProcess(psn)) return procNotFound;
  LogActivation("SetFrontProcess");
  if (NSApp) [NSApp activateIgnoringOtherApps:YES];
  return noErr;
}

}  // extern "C"
