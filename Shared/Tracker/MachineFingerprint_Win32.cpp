// Win32 body of the machine identity that the tracker's peer id comes from:
// a 296-byte record of the computer name, a node address, processor, memory
// and volume values, hashed with SHA-1. The layout must not change, or every
// machine's id changes with it.
#include <windows.h>

#include <cstring>

#include "Tessaril/Hash.h"
#include "Tessaril/SystemInfo.h"
#include "Tracker/Tracker.h"

namespace {

constexpr size_t kRecordSize = 296;
constexpr size_t kNameSize = 256;
constexpr size_t kNodeOffset = 256;
constexpr size_t kVendorOffset = 264;
constexpr size_t kMemoryOffset = 280;
constexpr size_t kVolumeOffset = 288;

typedef long(WINAPI* UuidCreateFunction)(UUID*);

// Bytes 10-15 of a UUID from the named rpcrt4 function; false when the
// function is missing or does not answer 0 (RPC_S_OK).
bool NodeFromUuid(HMODULE library, const char* name, uint8_t address[6]) {
  UuidCreateFunction create = reinterpret_cast<UuidCreateFunction>(
      reinterpret_cast<void*>(GetProcAddress(library, name)));
  if (!create) return false;
  UUID uuid;
  if (create(&uuid) != 0) return false;
  std::memcpy(address, reinterpret_cast<const uint8_t*>(&uuid) + 10, 6);
  return true;
}

void Put32(uint8_t* record, size_t offset, uint32_t value) { std::memcpy(record + offset, &value, 4); }
void Put64(uint8_t* record, size_t offset, uint64_t value) { std::memcpy(record + offset, &value, 8); }

}  // namespace

void GetPrimaryMACAddress(uint8_t address[6]) {
  std::memset(address, 0, 6);
  HMODULE library = LoadLibraryA("rpcrt4.dll");
  if (!library) return;
  if (!NodeFromUuid(library, "UuidCreateSequential", address) && !NodeFromUuid(library, "UuidCreate", address))
    std::memset(address, 0, 6);
  FreeLibrary(library);
}

void BuildMachineFingerprint(uint8_t fingerprint[16]) {
  uint8_t record[kRecordSize] = {};
  char* name = reinterpret_cast<char*>(record);
  DWORD nameSize = kNameSize;
  if (!GetComputerNameA(name, &nameSize)) std::strcpy(name, "<unknown>");
  name[kNameSize - 1] = '\0';
  GetPrimaryMACAddress(record + kNodeOffset);
  (void)Tessaril::System::IdentifyCpu();
  (void)Tessaril::System::QueryProcessorTopology();
  const Tessaril::System::ProcessorValues cpu = Tessaril::System::GetProcessorValues();
  const int32_t packages = cpu.packages > 0 ? cpu.packages : 1;
  const int32_t perPackage = cpu.logicalProcessors > packages ? cpu.logicalProcessors / packages : 1;
  Put32(record, kVendorOffset, static_cast<uint32_t>(cpu.vendor));
  Put32(record, kVendorOffset + 4, static_cast<uint32_t>(cpu.features));
  Put32(record, kVendorOffset + 8, static_cast<uint32_t>(perPackage));
  Put32(record, kVendorOffset + 12, static_cast<uint32_t>(Tessaril::System::GetProcessorCount()));
  Put64(record, kMemoryOffset, Tessaril::System::GetPhysicalMemorySize());
  ULARGE_INTEGER total;
  if (GetDiskFreeSpaceExW(nullptr, nullptr, &total, nullptr)) Put64(record, kVolumeOffset, total.QuadPart);
  uint8_t digest[20];
  Tessaril::Hash::ComputeSHA1Record(digest, record);
  std::memcpy(fingerprint, digest, 16);
}

bool GetMachineFingerprint(uint8_t fingerprint[16]) {
  BuildMachineFingerprint(fingerprint);
  return true;
}
