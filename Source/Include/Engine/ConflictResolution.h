// The value of the `conflict` attribute of the file- and folder-creating
// operations: what to do when the object to be made already exists (warn,
// refuse because the product is already installed, replace silently, or keep
// an existing folder's contents), with an optional message that replaces the
// default text of the warning or error.
//
// Include this header after <windows.h>: it removes the Win32 macro that
// would rename ReplaceFile.
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

#ifdef ReplaceFile
#undef ReplaceFile
#endif

class ConflictResolution {
 public:
  enum : int32_t {
    kWarn = 0,
    kAlreadyInstalled = 1,
    kReplace = 2,
    kOverlayFolders = 3,
  };

  int32_t value = kWarn;  // one of the values above
  ByteString text;        // the custom message; empty when none was given

  /// The attribute handler: "keyword" or "keyword/text" (further fields are
  /// ignored). An unknown keyword leaves the value at warn and is an error
  /// naming the whole value.
  InstallerStatus Parse(const char* attributeValue);
  /// The check of a file to be made over an existing one (not deleted earlier
  /// in the same pass); readOnly is the existing file's attribute.
  InstallerStatus ReplaceFile(const ByteString& path, bool readOnly) const;

  /// The resolution of internally generated files: replace, no text.
  static const ConflictResolution& SharedReplace();
};
