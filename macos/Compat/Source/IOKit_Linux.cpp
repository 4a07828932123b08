// Linux stand-in for the IOKit registry calls of the MAC-address lookup, on
// getifaddrs' packet addresses, and of the media lookup of block devices, on
// sysfs. Objects are numbered handles into one table.
#include "Compat/IOKit.h"

#include <ifaddrs.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Imitates walks through the I/O registry, with every object a numbered entry in g_objects that
// stays until IOObjectRelease. For a MAC address, a caller goes from matching dictionary to
// iterator, interface and parent controller, then reads the property. For a disk, it goes from a
// BSD name to a media object and climbs through parents. g_lock guards the table and is not
// recursive, so functions copy what they need under it and let go before calling Add. The two
// matching calls consume the dictionary they are given.
struct Interface {
  int index;        // the kernel's interface index
  UInt8 mac[6];     // the Ethernet address
};

// The kind decides which fields count. Parents run from kInterface to kController, or from a
// partition's kMedia to the disk's kMedia to kMediaController. Each object holds its own copies,
// so releasing a child leaves its parent usable.
struct Object {
  enum Kind { kIterator, kInterface, kController, kMedia, kMediaController } kind = kIterator;
  std::vector<Interface> interfaces;  // kIterator: what is left; otherwise the one interface
  std::string device;                 // kMedia, kMediaController: the block device (its whole disk's for the controller)
};

// The sysfs folder of a block device, resolved; "" when there is none.
std::string BlockFolder(const std::string& device) {
  // Names are bare, as in "sda1"; "/dev/sda1" finds nothing.
  if (device.empty() || device.find('/') != std::string::npos) return std::string();
  const char* root = getenv("TESSARIL_SYSFS");
  const std::string link = std::string(root && *root ? root : "/sys") + "/class/block/" + device;
  char real[PATH_MAX];
  // The class entry is a symbolic link. Resolving it leads to the real device folder, where a
  // partition lies inside its disk; WholeDisk depends on that.
  return realpath(link.c_str(), real) ? std::string(real) : std::string();
}

// In sysfs a partition's folder has a "partition" entry and a whole disk's has none.
bool IsPartition(const std::string& folder) {
  struct stat status;
  return stat((folder + "/partition").c_str(), &status) == 0;
}

// The whole disk's device of a partition: the folder above it.
std::string WholeDisk(const std::string& folder) {
  const size_t slash = folder.find_last_of('/');
  // For ".../block/sda/sda1", slash stands before "sda1" and before stands before "sda", so the
  // result is "sda". The test for 0 keeps slash - 1 from wrapping around.
  const size_t before = slash == std::string::npos || slash == 0 ? std::string::npos : folder.find_last_of('/', slash - 1);
  return before == std::string::npos ? std::string() : folder.substr(before + 1, slash - before - 1);
}

bool IsRemovable(const std::string& folder) {
  FILE* file = fopen((folder + "/removable").c_str(), "r");
  // A folder without a readable "removable" file counts as not removable.
  if (!file) return false;
  const int c = fgetc(file);
  fclose(file);
  return c == '1';
}

std::mutex g_lock;
std::map<io_object_t, Object>* g_objects = nullptr;  // made on first use
// Starts at 1 because 0 is the "no object" answer of IOIteratorNext and
// IOServiceGetMatchingService.
io_object_t g_nextHandle = 1;

// Takes g_lock itself, so the caller must not hold it.
io_object_t Add(Object object) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_objects) g_objects = new std::map<io_object_t, Object>();
  const io_object_t handle = g_nextHandle++;
  g_objects->emplace(handle, std::move(object));
  return handle;
}

// Non-loopback interfaces with a non-zero Ethernet address, by index.
std::vector<Interface> EthernetInterfaces() {
  std::vector<Interface> found;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return found;
  for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs lists an interface once per address, and ifa_addr may be null. The AF_PACKET
    // entry is the one with the hardware address.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Loopback has a hardware type of its own and drops out here.
    if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) continue;
    static const UInt8 kZero[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(link->sll_addr, kZero, 6) == 0) continue;
    Interface interface;
    interface.index = link->sll_ifindex;
    memcpy(interface.mac, link->sll_addr, 6);
    found.push_back(interface);
  }
  freeifaddrs(list);
  // The order matters beyond tidiness: IOServiceGetMatchingServices treats the first entry as the
  // primary interface.
  std::sort(found.begin(), found.end(), [](const Interface& a, const Interface& b) { return a.index < b.index; });
  return found;
}

}  // namespace

extern "C" {

const mach_port_t kIOMasterPortDefault = 0;

CFMutableDictionaryRef IOServiceMatching(const char* name) {
  if (!name) return nullptr;
  CFMutableDictionaryRef matching =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef className = CFStringCreateWithCString(kCFAllocatorDefault, name, kCFStringEncodingUTF8);
  CFDictionarySetValue(matching, CFSTR(kIOProviderClassKey), className);
  // The dictionary has retained the name, so only the local reference goes.
  CFRelease(className);
  return matching;
}

// The dictionary is released on failure too, so the caller must not release it after this call. A
// class other than the Ethernet one still succeeds, with an empty iterator.
kern_return_t IOServiceGetMatchingServices(mach_port_t, CFDictionaryRef matching, io_iterator_t* existing) {
  if (!matching || !existing) {
    if (matching) CFRelease(matching);
    return KERN_FAILURE;
  }
  Object iterator;
  iterator.kind = Object::kIterator;
  const CFTypeRef className = CFDictionaryGetValue(matching, CFSTR(kIOProviderClassKey));
  if (className && CFEqual(className, CFSTR(kIOEthernetInterfaceClass))) {
    iterator.interfaces = EthernetInterfaces();
    const CFTypeRef properties = CFDictionaryGetValue(matching, CFSTR(kIOPropertyMatchKey));
    const CFTypeRef primary = properties && CFGetTypeID(properties) == CFDictionaryGetTypeID()
                                  ? CFDictionaryGetValue(static_cast<CFDictionaryRef>(properties), CFSTR(kIOPrimaryInterface))
                                  : nullptr;
    // With interfaces 2, 3 and 5, true keeps 2 and false keeps 3 and 5; without the property all
    // three stay. Comparing pointers is enough, as the CF booleans are single constants.
    if (primary == kCFBooleanTrue && iterator.interfaces.size() > 1)
      iterator.interfaces.erase(iterator.interfaces.begin() + 1, iterator.interfaces.end());
    if (primary == kCFBooleanFalse && !iterator.interfaces.empty()) iterator.interfaces.erase(iterator.interfaces.begin());
  }
  // className, properties and primary are borrowed from the dictionary, so it can go only now.
  CFRelease(matching);
  *existing = Add(std::move(iterator));
  return KERN_SUCCESS;
}

// Moves the first remaining interface out of the iterator under the lock, so two threads cannot
// receive the same one. An exhausted iterator, an unknown handle and a handle of another kind all
// give 0.
io_object_t IOIteratorNext(io_iterator_t iterator) {
  Object next;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_objects) return 0;
    auto found = g_objects->find(iterator);
    if (found == g_objects->end() || found->second.kind != Object::kIterator || found->second.interfaces.empty())
      return 0;
    next.kind = Object::kInterface;
    next.interfaces.push_back(found->second.interfaces.front());
    found->second.interfaces.erase(found->second.interfaces.begin());
  }
  return Add(std::move(next));
}

kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent) {
  if (!parent || strcmp(plane, kIOServicePlane) != 0) return KERN_FAILURE;
  Object above;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_objects) return KERN_FAILURE;
    auto found = g_objects->find(entry);
    if (found == g_objects->end()) return KERN_FAILURE;
    if (found->second.kind == Object::kInterface) {
      above.kind = Object::kController;
      above.interfaces = found->second.interfaces;
    } else if (found->second.kind == Object::kMedia) {
      // The kind is left at kIterator for now, which tells the code below that sysfs must still be
      // asked.
      above.device = found->second.device;
    } else {
      return KERN_FAILURE;
    }
  }
  // The sysfs lookup runs without the lock. It fails if the device has gone since the handle was
  // made.
  if (above.kind != Object::kController) {
    const std::string folder = BlockFolder(above.device);
    if (folder.empty()) return KERN_FAILURE;
    // From "sda1" the parent is media "sda"; from "sda" it is a controller that keeps the name
    // "sda". A controller has no parent here, so a climb ends there.
    above.kind = IsPartition(folder) ? Object::kMedia : Object::kMediaController;
    if (above.kind == Object::kMedia) above.device = WholeDisk(folder);
  }
  *parent = Add(std::move(above));
  return KERN_SUCCESS;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  if (!key) return nullptr;
  const bool whole = CFEqual(key, CFSTR(kIOMediaWholeKey));
  if (whole || CFEqual(key, CFSTR(kIOMediaEjectableKey))) {
    std::string device;
    {
      std::lock_guard<std::mutex> hold(g_lock);
      if (!g_objects) return nullptr;
      auto found = g_objects->find(entry);
      // The media keys are answered for kMedia only, and the MAC address below for kController
      // only; other pairs give null.
      if (found == g_objects->end() || found->second.kind != Object::kMedia) return nullptr;
      device = found->second.device;
    }
    const std::string folder = BlockFolder(device);
    if (folder.empty()) return nullptr;
    const bool value = whole ? !IsPartition(folder) : IsRemovable(folder);
    return value ? kCFBooleanTrue : kCFBooleanFalse;
  }
  if (!CFEqual(key, CFSTR(kIOMACAddress))) return nullptr;
  UInt8 mac[6];
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_objects) return nullptr;
    auto found = g_objects->find(entry);
    if (found == g_objects->end() || found->second.kind != Object::kController) return nullptr;
    // A controller is made from an interface object, which holds exactly one entry, so front() is
    // valid.
    memcpy(mac, found->second.interfaces.front().mac, 6);
  }
  return CFDataCreate(kCFAllocatorDefault, mac, 6);
}

kern_return_t IOMasterPort(mach_port_t, mach_port_t* masterPort) {
  if (!masterPort) return KERN_FAILURE;
  *masterPort = kIOMasterPortDefault;
  return KERN_SUCCESS;
}

// Stores the name under the key that IOServiceGetMatchingService reads. The device is not looked
// up until then.
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t, uint32_t, const char* bsdName) {
  if (!bsdName) return nullptr;
  CFMutableDictionaryRef matching =
      CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
  CFStringRef name = CFStringCreateWithCString(kCFAllocatorDefault, bsdName, kCFStringEncodingUTF8);
  CFDictionarySetValue(matching, CFSTR("BSD Name"), name);
  CFRelease(name);
  return matching;
}

io_service_t IOServiceGetMatchingService(mach_port_t, CFDictionaryRef matching) {
  if (!matching) return 0;
  const CFTypeRef name = CFDictionaryGetValue(matching, CFSTR("BSD Name"));
  char device[256] = "";
  // A value that is not a string, or that does not fit the 256 bytes with its NUL, counts as no
  // name.
  const bool named = name && CFGetTypeID(name) == CFStringGetTypeID() &&
                     CFStringGetCString(static_cast<CFStringRef>(name), device, sizeof device, kCFStringEncodingUTF8);
  // The name has been copied to device by now; the borrowed string may go with the dictionary.
  CFRelease(matching);
  if (!named || BlockFolder(device).empty()) return 0;
  Object media;
  media.kind = Object::kMedia;
  media.device = device;
  return Add(std::move(media));
}

// True for partitions and whole disks but not for kMediaController, so a caller climbing parents
// can tell when it has left the media.
boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className) {
  if (!className || strcmp(className, kIOMediaClass) != 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_objects) return false;
  auto found = g_objects->find(object);
  return found != g_objects->end() && found->second.kind == Object::kMedia;
}

// Releasing 0, an unknown handle or one already released changes nothing and gives KERN_FAILURE.
kern_return_t IOObjectRelease(io_object_t object) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_objects && g_objects->erase(object) ? KERN_SUCCESS : KERN_FAILURE;
}

}  // extern "C"
