// The font activation of ApplicationServices (ATS) for MacInstaller: fonts
// activated from memory for this process only, and their PostScript names.
//
// On Darwin this is the system's <ApplicationServices/ApplicationServices.h>.
// Elsewhere ATSFont_Linux.mm stands in over FreeType and fontconfig: the
// bytes are written to a private temporary file (a folder of mode 0700 below
// $TMPDIR, else /tmp, one per process: removed when the process that made
// it exits, never by a forked child), fontconfig adds the
// file to the application's fonts (FcConfigAppFontAddFile), and AppKit's
// font list is read again, so that NSFont finds each face by its PostScript
// name. A container holds the file's faces in the file's order; fonts are
// never deactivated.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <ApplicationServices/ApplicationServices.h>
#else
#include <stddef.h>
#include <stdint.h>

#include "Compat/CoreFoundation.h"
#include "Compat/CoreServices.h"

typedef uint32_t ATSFontContainerRef;  // 0: none
typedef uint32_t ATSFontRef;           // 0: none
typedef uint32_t ATSFontContext;
typedef uint32_t ATSFontFormat;
typedef uint32_t ATSOptionFlags;
typedef uint32_t ItemCount;
typedef size_t ByteCount;
typedef void* LogicalAddress;

enum : ATSFontContext { kATSFontContextUnspecified = 0, kATSFontContextGlobal = 1, kATSFontContextLocal = 2 };
enum : ATSFontFormat { kATSFontFormatUnspecified = 0 };
enum : ATSOptionFlags { kATSOptionFlagsDefault = 0 };
enum : OSStatus {
  kATSInvalidFontAccess = -982,           // no such font
  kATSInvalidFontContainerAccess = -985,  // no such container
  kATSInvalidFontData = -986,             // bytes FreeType cannot read, or no room to keep them
};

extern "C" {
/// Activates the fonts of the bytes for this process (the context must be
/// local or unspecified); the container of their faces.
OSStatus ATSFontActivateFromMemory(LogicalAddress data, ByteCount length, ATSFontContext context,
                                   ATSFontFormat format, void* reserved, ATSOptionFlags options,
                                   ATSFontContainerRef* container);
/// Up to `count` fonts of the container into `fonts` (null: none), and how
/// many it holds in `found`.
OSStatus ATSFontFindFromContainer(ATSFontContainerRef container, ATSOptionFlags options, ItemCount count,
                                  ATSFontRef* fonts, ItemCount* found);
/// The font's PostScript name, a new string the caller releases.
OSStatus ATSFontGetPostScriptName(ATSFontRef font, ATSOptionFlags options, CFStringRef* name);
}

/// The folder of this process's activated font files ("" before the first).
const char* CompatActivatedFontFolder();
#endif
