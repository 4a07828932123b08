// The registry helpers: per-product settings as named 32-bit numbers and
// strings under a key below one of the maker's roots.
//
// On Windows they are registry values: the key is appended unchanged to
// "Software\Tessaril Entertainment\" (or "Software\Veltornet\" with
// kZRegServiceRoot) in HKEY_CURRENT_USER or HKEY_LOCAL_MACHINE; reads look
// in the user's hive first, then in the machine's. On macOS the values live
// in memory, loaded on demand from preference files, and reach the disk only
// through ZRegFlush; each call there sees exactly one root (the service
// root, else the machine root with kZRegMachine, else the user's).
//
// Key and value names are UTF-8 (Windows: UTF-16 at every registry call).
// Results are bool. Windows leaves the Win32 error code of a failure in the
// thread's last-error value (GetLastError) and in the thread's OS error
// (ThreadErrorContext.h). macOS refuses a key whose top-level part (up to
// its first '\') is empty, "." or ".." or holds a '/': it would name no
// preference file of its own (see below). Such a call answers false with the
// file layer's code 8 and a record in the thread's error context, and
// touches no file or folder; macOS reports no other failure.
//
// Bodies: core/Source/System/Registry/ (ZReg.cpp: the key paths;
// ZReg_Win32.cpp: the registry) and macos/System/ZRegCompat_MacOSX.cpp (the
// preference files).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Tessaril/Sys/Allocator_STL.h"

/// Bits of the flags argument.
enum : uint32_t {
  kZRegUserOnly = 1,     // Windows: reads and deletions leave HKEY_LOCAL_MACHINE alone
  kZRegServiceRoot = 2,  // the "Veltornet" root instead of "Tessaril Entertainment"
  kZRegMachine = 4,      // the machine: writes go to HKEY_LOCAL_MACHINE, reads and
                         // deletions leave HKEY_CURRENT_USER alone
};

/// Size of a full key path buffer (at most 259 characters).
constexpr size_t kZRegKeyPathSize = 260;
/// Size of the buffer of ZRegLoadStringMaxPath.
constexpr size_t kZRegMaxPathSize = 261;

/// Stores a 32-bit number (REG_DWORD). `applyDescriptor` gives keys that the
/// write creates under HKEY_CURRENT_USER an access list that also lets
/// built-in users, administrators and the system in; keys under
/// HKEY_LOCAL_MACHINE always keep the machine's default access list. Ignored
/// on macOS. Windows starts the write again when another program's deletion
/// removes a key of its path meanwhile.
[[nodiscard]] bool ZRegSaveValue(const char* key, const char* valueName, uint32_t flags, uint32_t value,
                                 bool applyDescriptor = false);
/// Stores a UTF-8 string (REG_SZ, with its terminator).
[[nodiscard]] bool ZRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text,
                                  bool applyDescriptor = false);
/// Reads a number. Windows also reads a string value, as C's strtoul in base
/// 0 reads it ("0x10" is 16, "010" is 8); macOS answers false for one.
[[nodiscard]] bool ZRegLoadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value);
/// Reads a string into the buffer, cut to size between characters and
/// terminated. Windows also reads a number, in decimal; macOS answers false
/// for one. Windows reads at most 8,190 bytes of UTF-16: a longer value is
/// not read (ERROR_MORE_DATA when its hive was the last one asked).
[[nodiscard]] bool ZRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer,
                                  size_t size);
/// ZRegLoadString into a buffer of kZRegMaxPathSize bytes.
[[nodiscard]] bool ZRegLoadStringMaxPath(const char* key, const char* valueName, uint32_t flags,
                                         char* buffer);
/// Removes the value. Windows then removes the keys it leaves empty, up to
/// the maker's root itself, as far as no other program fills or removes one
/// of them meanwhile; true when the value went from at least one of the
/// hives the flags name. macOS: true also when there was nothing.
[[nodiscard]] bool ZRegDeleteValue(const char* key, const char* valueName, uint32_t flags);
/// Windows: nothing. macOS: writes every preference file read in this run
/// (each replaced whole, never left half written) and forgets all values.
void ZRegFlush();

/// Windows: the steps between which a test acts as another program would
/// (that program's key or value appearing, or its deletion pruning a key).
enum class ZRegStep {
  kBeforeSetValue,  // the key is open, its value not yet set
  kBeforePruneKey,  // a key left empty is about to be removed
};
/// Called with the step and the full key path (without the hive); null, the
/// default, calls nothing. Ignored on macOS.
using ZRegStepHook = void (*)(ZRegStep step, const char* keyPath);
/// For tests: installs the hook (null removes it) and returns the previous one.
ZRegStepHook ZRegSetStepHookForTests(ZRegStepHook hook);

/// Writes the Windows root and the key into a kZRegKeyPathSize buffer (cut
/// to 259 characters) and returns the resulting length.
size_t ZRegMakeKeyPath(uint32_t flags, const char* key, char* buffer);
/// Writes the Windows root alone; true.
bool ZRegGetRootPath(uint32_t flags, char* buffer);

// ---- macOS only: the preference files ----------------------------------------
//
// A value's map key is "<root name>\<key>\<value name>" (at most 1,023
// characters), compared without regard to case; its file is
// "<root folder>/com.tessaril.<top-level key>.prefs", where the top-level key
// is the key up to its first '\'. One file holds the values of one root and
// one top-level key, one record after another:
//   '#' map key, then the number in decimal
//   '$' map key, then the string escaped on one line
//   '@' map key, then the bytes escaped on one line
// each line ending in "\n". Escaping: printable bytes (0x20-0x7F) stand as
// they are, a '%' among them as "%%"; any other byte opens a run with '%' in
// which bytes are two upper-case hexadecimal digits, until a printable byte
// (not '%') that is the last or is followed by another closes it with '%'.
// "a\nb" is written a%0A%b, "100%" 100%%.

namespace ZRegCompat {

/// Kinds of a value record.
enum : int32_t { kValueEmpty = 0, kValueInteger = 1, kValueString = 2, kValueBinary = 3 };

/// One value in memory.
struct Value {
  int32_t type = kValueEmpty;  // a kValue kind; empty once deleted
  int32_t number = 0;          // integer records
  Tessaril::Sys::String bytes; // string records (without their terminator) and binary records
};

/// Buffer size of a map key and of a file path.
constexpr size_t kPathSize = 1024;

/// The map key and file path of a value.
void MakeValuePath(const char* key, const char* valueName, uint32_t flags, char mapKey[kPathSize],
                   char filePath[kPathSize]);
/// The value under the map key, after reading its file when this run has not
/// read it yet; null when there is none.
Value* FindValue(const char* mapKey, const char* filePath);
/// FindValue; a found record is emptied, a missing one added empty.
Value* GetOrAddValue(const char* mapKey, const char* filePath);
/// "<users folder>/Shared", computed once and created with its missing
/// parents; "" when the users folder cannot be found.
const char* GetSharedFolder();
/// Appends the escaped line of the bytes, with its "\n".
void WriteEscaped(Tessaril::Sys::String* line, const void* bytes, size_t count);
/// Reads one escaped value from text[*position] up to the line end (which it
/// consumes) or the end of the text, appending its bytes.
void ReadEscaped(const char* text, size_t length, size_t* position, Tessaril::Sys::String* bytes);
/// Forgets every value and every file read, without writing anything, and
/// the folders, which the next call looks up again (for a test that moved
/// HOME or TESSARIL_USERS_FOLDER).
void ResetForTests();

}  // namespace ZRegCompat
