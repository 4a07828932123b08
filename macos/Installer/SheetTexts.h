// The sheets' text rules that need no AppKit: the accelerator marks of the
// Windows labels and the folder sheet's split of a path into the chosen
// folder and the product's folder.
#pragma once

#include "Engine/StringHelpers.h"

/// The label without its Windows accelerator mark: "(&C)" after the text
/// goes whole, else the first '&' alone.
ByteString InstallerStripAccelerator(const char* label);

/// The chosen folder ('/' form) without the folder to append, when it ends
/// with that folder as a whole path component (trailing '/' kept on the
/// rest); otherwise the path unchanged.
ByteString InstallerCutAppendedFolder(const ByteString& path, const ByteString& append);
