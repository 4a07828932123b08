// macOS body of the machine identity: a 296-byte record of the host name,
// the primary Ethernet address, processor and memory values and the size of
// the working folder's volume, hashed with SHA-1. The usage tracker turns it
// into its peer identifier, so the record's layout must not change. Only
// POSIX code (and Darwin calls through macos/Compat) lives here.
#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "Compat/Ethers.h"
#include "Compat/IOKit.h"
#include "Tessaril/Hash.h"
#include "Tessaril/SystemInfo.h"

namespace {

// Record offsets.
constexpr size_t kHostNameOffset = 0;
constexpr size_t kHostNameSize = 256;
constexpr size_t kMACOffset = 256;
constexpr size_t kProcessorOffset = 264;  // type, features, cores, logical processors
constexpr size_t kMemoryOffset = 280;
constexpr size_t kVolumeOffset = 288;

// The primary interfaces' controllers' addresses: the last one read wins.
// False when no interface matched or the last one gave no address.
bool ReadPrimaryInterfaceAddress(uint8_t address[6]) {
  CFMutableDictionaryRef matching = IOServiceMatching(kIOEthernetInterfaceClass);
  if (!matching) return false;
  CFMutableDictionaryRef properties =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFDictionarySetValue(properties, CFSTR(kIOPrimaryInterface), kCFBooleanTrue);
  CFDictionarySetValue(matching, CFSTR(kIOPropertyMatchKey), properties);
  CFRelease(properties);
  io_iterator_t interfaces = 0;
  if (IOServiceGetMatchingServices(kIOMasterPortDefault, matching, &interfaces) != KERN_SUCCESS) return false;
  bool found = false;
  while (io_object_t interface = IOIteratorNext(interfaces)) {
    found = false;
    io_object_t controller = 0;
    if (IORegistryEntryGetParentEntry(interface, kIOServicePlane, &controller) == KERN_SUCCESS) {
      CFTypeRef data = IORegistryEntryCreateCFProperty(controller, CFSTR(kIOMACAddress), kCFAllocatorDefault, 0);
      if (data) {
        if (CFGetTypeID(data) == CFDataGetTypeID() && CFDataGetLength(static_cast<CFDataRef>(data)) >= 6) {
          CFDataGetBytes(static_cast<CFDataRef>(data), CFRangeMake(0, 6), address);
          found = true;
        }
        CFRelease(data);
      }
      IOObjectRelease(controller);
    }
    IOObjectRelease(interface);
  }
  IOObjectRelease(interfaces);
  return found;
}

void WriteInt32(uint8_t* record, size_t offset, int32_t value) { memcpy(record + offset, &value, sizeof value); }

void WriteUInt64(uint8_t* record, size_t offset, uint64_t value) { memcpy(record + offset, &value, sizeof value); }

}  // namespace

void GetPrimaryMACAddress(uint8_t address[6]) {
  if (ReadPrimaryInterfaceAddress(address)) return;
  ether_addr localhost;
  if (ether_hostton("localhost", &localhost) == 0) {
    memcpy(address, &localhost, 6);
    return;
  }
  for (int i = 0; i < 6; ++i) address[i] = static_cast<uint8_t>(rand());
}

uint64_t GetVolumeTotalSize(const char* path) {
  if (!path || !*path) return 0;
  char existing[PATH_MAX];
  const size_t length = strlen(path);
  if (length >= sizeof existing) return 0;
  memcpy(existing, path, length + 1);
  // A missing path loses its last component until what is left exists.
  struct stat status;
  while (stat(existing, &status) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) return 0;
    char* slash = strrchr(existing, '/');
    if (!slash) return 0;
    if (slash == existing) {
      if (!existing[1]) return 0;
      existing[1] = '\0';  // the root is left
    } else {
      *slash = '\0';
    }
  }
  struct statvfs volume;
  if (statvfs(existing, &volume) != 0) return 0;
  return static_cast<uint64_t>(volume.f_blocks) * volume.f_frsize;
}

uint64_t GetWorkingVolumeValue() {
  char working[PATH_MAX];
  if (!getcwd(working, sizeof working)) return 0;
  char resolved[PATH_MAX];
  return GetVolumeTotalSize(realpath(working, resolved) ? resolved : working);
}

void BuildMachineRecord(uint8_t record[kMachineRecordSize]) {
  memset(record, 0, kMachineRecordSize);
  char* name = reinterpret_cast<char*>(record + kHostNameOffset);
  if (gethostname(name, kHostNameSize) != 0) strcpy(name, "<unknown>");
  name[kHostNameSize - 1] = '\0';  // a cut name may come back unterminated
  GetPrimaryMACAddress(record + kMACOffset);
  Tessaril::System::CpuInfo cpu;
  (void)cpu.Fill();
  WriteInt32(record, kProcessorOffset, cpu.vendor);
  WriteInt32(record, kProcessorOffset + 4, cpu.features);
  WriteInt32(record, kProcessorOffset + 8, cpu.cores);
  WriteInt32(record, kProcessorOffset + 12, cpu.logicalProcessors);
  WriteUInt64(record, kMemoryOffset, Tessaril::System::GetPhysicalMemorySize());
  WriteUInt64(record, kVolumeOffset, GetWorkingVolumeValue());
}

void BuildMachineFingerprint(uint8_t fingerprint[16]) {
  uint8_t record[kMachineRecordSize];
  BuildMachineRecord(record);
  uint8_t digest[20];
  Tessaril::Hash::ComputeSHA1Record(digest, record);
  memcpy(fingerprint, digest, 16);
}

bool GetMachineFingerprint(uint8_t fingerprint[16]) {
  BuildMachineFingerprint(fingerprint);
  return true;
}
