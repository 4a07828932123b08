// The Win32 body's own answers: the version record from GetVersionExW, the
// shell's common data folder, the computer name, and the thread affinity
// that the APIC-id enumeration borrows and must give back.
#include <windows.h>

#include <cstring>
#include <string>

#include "GTest.h"
#include "Tessaril/SystemInfo.h"

using namespace Tessaril::System;

namespace {

// Passing -1 converts up to and including the terminator, so the buffer can be read as a C string;
// a failed conversion, such as text too long for the buffer, gives an empty string.
std::string Utf8(const WCHAR* text) {
  char buffer[4096];
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof buffer, nullptr, nullptr);
  return length > 0 ? std::string(buffer) : std::string();
}

TEST(SystemInfoWin32Test, VersionRecordIsTheSystemsOwn) {
  OSVERSIONINFOEXW info = {};
  // GetVersionExW reads this size to tell which record it was given, and fails if it is unset.
  info.dwOSVersionInfoSize = sizeof info;
  ASSERT_TRUE(GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info)));
  const OSVersion current = OSVersion::GetCurrent();
  EXPECT_EQ(current.major, int32_t(info.dwMajorVersion));
  EXPECT_EQ(current.minor, int32_t(info.dwMinorVersion));
  EXPECT_EQ(current.third, 0);
  EXPECT_EQ(current.build, int32_t(info.dwBuildNumber));
  EXPECT_EQ(current.servicePackMajor, info.wServicePackMajor);
  EXPECT_EQ(current.platform, kPlatformWindowsNT);
  EXPECT_EQ(current.Compare(OSVersion{5, 0, 0, 0, 0, 0, kPlatformWindowsNT}), 1);
}

TEST(SystemInfoWin32Test, CommonAppDataPathIsAnExistingFolder) {
  char path[260];
  ASSERT_TRUE(GetCommonAppDataPath(path, sizeof path));
  // UTF-8 spends at least one byte per UTF-16 unit, so a path that fits 260 bytes also fits here.
  WCHAR wide[MAX_PATH];
  ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH), 0);
  const DWORD attributes = GetFileAttributesW(wide);
  // INVALID_FILE_ATTRIBUTES has every bit set, so the directory test below would pass on a failed
  // lookup.
  ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES) << path;
  EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY) << path;
}

TEST(SystemInfoWin32Test, ComputerNameIsTheSystemsOwn) {
  WCHAR wide[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD length = MAX_COMPUTERNAME_LENGTH + 1;
  ASSERT_TRUE(GetComputerNameW(wide, &length));
  char name[256];
  EXPECT_EQ(std::string(GetComputerName(name, sizeof name)), Utf8(wide));
}

TEST(SystemInfoWin32Test, IdentificationGivesTheThreadItsAffinityBack) {
  DWORD_PTR processMask = 0, systemMask = 0;
  ASSERT_TRUE(GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask));
  // Two's complement keeps the lowest set bit: a mask of 12 (1100) gives 4 (0100).
  DWORD_PTR narrow = processMask & (~processMask + 1);  // the lowest processor only
  const HANDLE thread = GetCurrentThread();
  const DWORD_PTR original = SetThreadAffinityMask(thread, narrow);
  ASSERT_NE(original, 0u);
  (void)IdentifyCpu();
  // One call both restores the original mask and returns the one IdentifyCpu left behind, which
  // must still be the narrow one.
  EXPECT_EQ(SetThreadAffinityMask(thread, original), narrow);
}

}  // namespace
