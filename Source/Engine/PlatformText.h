// Engine texts in the system's code page: one body per platform
// (PlatformText_Win32.cpp: the ANSI code page; PlatformText_Posix.cpp: the
// system's text is UTF-8 there).
#pragma once

#include "Engine/InstallerStatus.h"

/// The UTF-8 text in the system's code page, cut to at most `limit` - 1 bytes
/// (characters the code page lacks become its default character).
ByteString ToSystemCodePage(const ByteString& text, size_t limit);
