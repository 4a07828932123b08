// Free functions on the engine's UTF-8 texts: XML and URL escaping, field
// splitting, character edits, the Windows form of paths and the UTF-8/UTF-16
// conversions. None keeps state, fails or locks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"

/// UTF-16 text of the base library's unit type.
using WideString = std::basic_string<Tessaril::String::WideChar, std::char_traits<Tessaril::String::WideChar>,
                                     Tessaril::Memory::AllocSTL<Tessaril::String::WideChar>>;
using ByteStringList = std::vector<ByteString, Tessaril::Memory::AllocSTL<ByteString>>;

/// '&', '<', '>' and '"' as entities; the apostrophe stays.
ByteString EscapeXml(const ByteString& text);
/// Appends EscapeXml(text) to out without a string of its own.
void AppendEscapedXml(ByteString& out, const ByteString& text);
/// The text in the system's code page (at most 259 bytes) with the bytes
/// 0x00-0x20, 0x80-0xFF and '"', '%', '<', '>', '{', '}' as "%xx" (lower case).
ByteString UrlEncode(const ByteString& text);
/// The field after n separators, up to the next one; "" past the end.
ByteString GetDelimitedField(const ByteString& text, char separator, uint32_t index);
/// Appends every non-empty field; the list's count afterwards.
uint32_t SplitString(const ByteString& text, char separator, ByteStringList& list);
ByteString ReplaceChar(const ByteString& text, char from, char to);
ByteString RemoveChar(const ByteString& text, char character);
ByteString StripTrailingChar(const ByteString& text, char character);
/// Every '\' and '/' at the end removed.
ByteString StripTrailingSeparators(const ByteString& path);
/// The character appended when the text is empty or does not end with it.
ByteString AppendCharIfMissing(const ByteString& text, char character);
/// Every '/' as '\'.
ByteString ToWindowsPath(const ByteString& path);
/// The separator paths are shown with: '\' on Windows, '/' on macOS.
#if TESSARIL_OS_WIN32
constexpr char kDisplaySeparator = '\\';
#else
constexpr char kDisplaySeparator = '/';
#endif
/// A message as the user sees it. The engine keeps its paths in Windows
/// form; on macOS every '\' of the message is shown as '/' (the engine's
/// only backslashes there are the separators of those paths). Unchanged on
/// Windows.
ByteString ToDisplayText(const ByteString& message);
/// The path's root in Windows form ("C:\", "\\server\share\"); "<unknown>"
/// for a relative path.
ByteString GetPathRootOrUnknown(const ByteString& path);
/// 'a' to 'z' upper-cased; no other byte changes.
ByteString ToUpper(const ByteString& text);

/// Conversions through the base library's converters; each result ends at the
/// first NUL. Texts of up to 1,024 units stay on the stack while converting.
WideString WideFromUtf8(const ByteString& text);
WideString WideFromUtf8CStr(const char* text);
ByteString Utf8FromWide(const WideString& text);
ByteString Utf8FromWideCStr(const Tessaril::String::WideChar* text);
