// Win32 body of the registry helpers: values under the maker's keys in
// HKEY_CURRENT_USER and HKEY_LOCAL_MACHINE.
//
// Every registry call is a W call with UTF-16 names: key and value names come
// from install scripts, and a value written through a W call must be found
// again by the deletion that uninstall runs.
//
// Layout: errors; the key access list; the inner calls (save, query, load,
// prune, delete); the public calls.
#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Tessaril/String.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ZReg.h"

namespace {

using Tessaril::String::Utf8ToWide;
using Tessaril::String::WideChar;

constexpr DWORD kNumberBufferSize = 256;
constexpr DWORD kStringBufferSize = 8192;
constexpr REGSAM kPruneAccess = KEY_READ | KEY_SET_VALUE;

// Key access for built-in users, administrators and the system, generic
// access for the creator owner of sub-keys.
const WCHAR kKeyDescriptor[] =
    L"D:(A;OICI;KA;;;BU)(A;ID;KA;;;BA)(A;CIIOID;GA;;;BA)(A;ID;KA;;;SY)(A;CIIOID;GA;;;SY)(A;CIIOID;GA;;;CO)";

const WCHAR* Wide(const Utf8ToWide& text) { return reinterpret_cast<const WCHAR*>(text.Get()); }

// Leaves the code where both the Win32 callers and the base library look.
bool Fail(LONG code) {
  SetLastError(static_cast<DWORD>(code));
  SetLastOSError(static_cast<uint32_t>(code));
  return false;
}

std::atomic<ZRegStepHook> g_stepHook{nullptr};

void AtStep(ZRegStep step, const char* keyPath) {
  if (const ZRegStepHook hook = g_stepHook.load()) hook(step, keyPath);
}

// Another program's deletion may prune a key of the path while a write builds
// it, or the write's own key before its value is set: the write's handle then
// names a deleted key (ERROR_KEY_DELETED) and the write starts again from the
// hive. Each new start follows a removal of keys that were empty, so a few
// starts are plenty; more mean something else is wrong.
constexpr int kWriteStarts = 4;

HKEY HiveOf(uint32_t flags) { return (flags & kZRegMachine) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The access list a write may give the keys it creates, or null. Under
// HKEY_LOCAL_MACHINE never: it would let every user rewrite machine-wide
// install and uninstall paths that elevated code trusts later, so keys there
// keep the machine's default list.
PSECURITY_DESCRIPTOR BuildKeyDescriptor(uint32_t flags, bool applyDescriptor) {
  if (!applyDescriptor || (flags & kZRegMachine)) return nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kKeyDescriptor, SDDL_REVISION_1, &descriptor,
                                                            nullptr))
    return nullptr;
  return descriptor;
}

bool ZRegSaveData(const char* key, const char* valueName, uint32_t flags, DWORD type, const void* data,
                  DWORD bytes, bool applyDescriptor) {
  char path[kZRegKeyPathSize];
  (void)ZRegMakeKeyPath(flags, key, path);
  Utf8ToWide widePath(path);
  Utf8ToWide wideName(valueName);
  if (!widePath.Valid() || !wideName.Valid()) return Fail(ERROR_NOT_ENOUGH_MEMORY);

  PSECURITY_DESCRIPTOR descriptor = BuildKeyDescriptor(flags, applyDescriptor);
  SECURITY_ATTRIBUTES attributes = {};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = descriptor;
  attributes.bInheritHandle = FALSE;

  LONG result = ERROR_SUCCESS;
  for (int start = 1; start <= kWriteStarts; ++start) {
    HKEY opened = nullptr;
    result = RegCreateKeyExW(HiveOf(flags), Wide(widePath), 0, nullptr, REG_OPTION_NON_VOLATILE,
                             KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY, descriptor ? &attributes : nullptr,
                             &opened, nullptr);
    if (result == ERROR_SUCCESS) {
      AtStep(ZRegStep::kBeforeSetValue, path);
      result = RegSetValueExW(opened, Wide(wideName), 0, type, static_cast<const BYTE*>(data), bytes);
      const LONG closed = RegCloseKey(opened);
      if (result == ERROR_SUCCESS) result = closed;
    }
    if (result != ERROR_KEY_DELETED) break;
  }
  if (descriptor) LocalFree(descriptor);
  return result == ERROR_SUCCESS ? true : Fail(result);
}

LONG ZRegQueryAndClose(HKEY opened, const WCHAR* valueName, DWORD* type, BYTE* buffer, DWORD size, DWORD* bytes) {
  DWORD count = size;
  const LONG result = RegQueryValueExW(opened, valueName, nullptr, type, buffer, &count);
  RegCloseKey(opened);
  if (result == ERROR_SUCCESS) *bytes = count;
  return result;
}

// Reads one value, the user's hive first. The query is given two bytes less
// than the buffer, so that text of any length read can be terminated in it.
bool ZRegLoadData(const char* key, const char* valueName, uint32_t flags, DWORD* type, BYTE* buffer,
                  DWORD bufferSize, DWORD* bytes) {
  *type = REG_DWORD;
  *bytes = 0;
  char path[kZRegKeyPathSize];
  (void)ZRegMakeKeyPath(flags, key, path);
  Utf8ToWide widePath(path);
  Utf8ToWide wideName(valueName);
  if (!widePath.Valid() || !wideName.Valid()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  const DWORD querySize = bufferSize - 2;

  LONG pending = ERROR_CANTOPEN;
  if (!(flags & kZRegMachine)) {
    HKEY opened = nullptr;
    pending = RegOpenKeyExW(HKEY_CURRENT_USER, Wide(widePath), 0, KEY_READ, &opened);
    if (pending == ERROR_SUCCESS) {
      pending = ZRegQueryAndClose(opened, Wide(wideName), type, buffer, querySize, bytes);
      if (pending == ERROR_SUCCESS) return true;
    }
  }
  if (!(flags & kZRegUserOnly)) {
    HKEY opened = nullptr;
    pending = RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(widePath), 0, KEY_READ, &opened);
    if (pending != ERROR_SUCCESS) return Fail(pending);
    pending = ZRegQueryAndClose(opened, Wide(wideName), type, buffer, querySize, bytes);
    if (pending == ERROR_SUCCESS) return true;
  }
  return Fail(pending);
}

// Removes the open key and then each parent while it holds neither keys nor
// values, from the deepest up; stops at the first key that still holds
// something ("Software" always does). Closes the key. Tidying only: another
// program may add a key or value, or remove a key first, between any two
// steps, and a step that fails ends the climb.
void RemoveEmptyKeysUpward(HKEY hive, HKEY opened, const Utf8ToWide& widePath) {
  WCHAR path[kZRegKeyPathSize];
  size_t length = 0;
  for (const WCHAR* unit = Wide(widePath); *unit && length < kZRegKeyPathSize - 1; ++unit) path[length++] = *unit;
  path[length] = 0;
  for (;;) {
    DWORD subKeys = 0;
    DWORD values = 0;
    const LONG queried = RegQueryInfoKeyW(opened, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values,
                                          nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(opened);
    if (queried != ERROR_SUCCESS || subKeys != 0 || values != 0) return;
    if (g_stepHook.load()) {
      char narrow[kZRegKeyPathSize * 3];
      Tessaril::String::WideToUTF8(narrow, sizeof narrow, reinterpret_cast<const WideChar*>(path));
      AtStep(ZRegStep::kBeforePruneKey, narrow);
    }
    if (RegDeleteKeyW(hive, path) != ERROR_SUCCESS) return;
    while (length > 0 && path[length - 1] != L'\\') --length;
    if (length == 0) return;
    path[--length] = 0;
    if (RegOpenKeyExW(hive, path, 0, kPruneAccess, &opened) != ERROR_SUCCESS) return;
  }
}

// Deletes the value, then the keys it left empty. Once the value is gone the
// deletion has done what it was asked, whatever the climb meets.
LONG ZRegDeleteValueAndPrune(HKEY hive, const char* keyPath, const char* valueName) {
  Utf8ToWide widePath(keyPath);
  Utf8ToWide wideName(valueName);
  if (!widePath.Valid() || !wideName.Valid()) return ERROR_NOT_ENOUGH_MEMORY;
  HKEY opened = nullptr;
  LONG result = RegOpenKeyExW(hive, Wide(widePath), 0, kPruneAccess, &opened);
  if (result != ERROR_SUCCESS) return result;
  result = RegDeleteValueW(opened, Wide(wideName));
  if (result != ERROR_SUCCESS) {
    RegCloseKey(opened);
    return result;
  }
  RemoveEmptyKeysUpward(hive, opened, widePath);
  return ERROR_SUCCESS;
}

bool ZRegDeleteData(const char* key, const char* valueName, uint32_t flags) {
  char path[kZRegKeyPathSize];
  (void)ZRegMakeKeyPath(flags, key, path);
  LONG user = ERROR_SUCCESS;
  LONG machine = ERROR_SUCCESS;
  bool deleted = false;
  if (!(flags & kZRegMachine)) {
    user = ZRegDeleteValueAndPrune(HKEY_CURRENT_USER, path, valueName);
    deleted = user == ERROR_SUCCESS;
  }
  if (!(flags & kZRegUserOnly)) {
    machine = ZRegDeleteValueAndPrune(HKEY_LOCAL_MACHINE, path, valueName);
    deleted = deleted || machine == ERROR_SUCCESS;
  }
  if (deleted) return true;
  // Both hives skipped (flags 1 and 4) leave 0.
  return Fail(user != ERROR_SUCCESS ? user : machine);
}

// strtoul in base 0 as the Windows run time reads it: 32 bits, a value out of
// range saturates, a minus sign negates.
uint32_t ParseNumber(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  if (*text == '+' || *text == '-') return 0;
  errno = 0;
  const unsigned long long magnitude = std::strtoull(text, nullptr, 0);
  if (errno == ERANGE || magnitude > UINT32_MAX) return UINT32_MAX;
  const uint32_t value = static_cast<uint32_t>(magnitude);
  return negative ? 0u - value : value;
}

// Terminates text read into a buffer of UTF-16 units after its byte count.
const WideChar* TerminateText(BYTE* buffer, DWORD bytes) {
  WideChar* units = reinterpret_cast<WideChar*>(buffer);
  units[(bytes + 1) / 2] = 0;
  return units;
}

}  // namespace

bool ZRegSaveValue(const char* key, const char* valueName, uint32_t flags, uint32_t value, bool applyDescriptor) {
  const DWORD data = value;
  return ZRegSaveData(key, valueName, flags, REG_DWORD, &data, sizeof data, applyDescriptor);
}

bool ZRegSaveString(const char* key, const char* valueName, uint32_t flags, const char* text,
                    bool applyDescriptor) {
  Utf8ToWide wide(text);
  if (!wide.Valid()) return Fail(ERROR_NOT_ENOUGH_MEMORY);
  const size_t units = Tessaril::String::WideLength(wide.Get()) + 1;
  return ZRegSaveData(key, valueName, flags, REG_SZ, wide.Get(), static_cast<DWORD>(units * sizeof(WideChar)),
                      applyDescriptor);
}

bool ZRegLoadValue(const char* key, const char* valueName, uint32_t flags, uint32_t* value) {
  alignas(WideChar) BYTE buffer[kNumberBufferSize] = {};
  DWORD type = 0;
  DWORD bytes = 0;
  if (!ZRegLoadData(key, valueName, flags, &type, buffer, sizeof buffer, &bytes)) return false;
  if (type == REG_DWORD) {
    DWORD number = 0;
    std::memcpy(&number, buffer, sizeof number);
    *value = number;
  } else if (type == REG_SZ) {
    char text[kNumberBufferSize * 2];
    Tessaril::String::WideToUTF8(text, sizeof text, TerminateText(buffer, bytes));
    *value = ParseNumber(text);
  }
  return true;
}

bool ZRegLoadString(const char* key, const char* valueName, uint32_t flags, char* buffer, size_t size) {
  alignas(WideChar) BYTE data[kStringBufferSize] = {};
  DWORD type = 0;
  DWORD bytes = 0;
  if (!ZRegLoadData(key, valueName, flags, &type, data, sizeof data, &bytes)) return false;
  if (type == REG_SZ) {
    Tessaril::String::WideToUTF8(buffer, size, TerminateText(data, bytes));
  } else if (type == REG_DWORD) {
    DWORD number = 0;
    std::memcpy(&number, data, sizeof number);
    char text[16];
    std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(number));
    (void)Tessaril::String::Copy(buffer, text, size);
  }
  return true;
}

bool ZRegLoadStringMaxPath(const char* key, const char* valueName, uint32_t flags, char* buffer) {
  return ZRegLoadString(key, valueName, flags, buffer, kZRegMaxPathSize);
}

bool ZRegDeleteValue(const char* key, const char* valueName, uint32_t flags) {
  return ZRegDeleteData(key, valueName, flags);
}

void ZRegFlush() {}

ZRegStepHook ZRegSetStepHookForTests(ZRegStepHook hook) { return g_stepHook.exchange(hook); }
