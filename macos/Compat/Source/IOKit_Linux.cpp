// Linux stand-in for the IOKit registry calls of the MAC-address lookup, on
// getifaddrs' packet addresses. Objects are numbered handles into one table.
#include "Compat/IOKit.h"

#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

namespace {

struct Interface {
  int index;        // the kernel's interface index
  UInt8 mac[6];     // the Ethernet address
};

struct Object {
  enum Kind { kIterator, kInterface, kController } kind;
  std::vector<Interface> interfaces;  // kIterator: what is left; otherwise the one interface
};

std::mutex g_lock;
std::map<io_object_t, Object>* g_objects = nullptr;  // made on first use
io_object_t g_nextHandle = 1;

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
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    if (link->sll_hatype != ARPHRD_ETHER || link->sll_halen != 6) continue;
    static const UInt8 kZero[6] = {0, 0, 0, 0, 0, 0};
    if (memcmp(link->sll_addr, kZero, 6) == 0) continue;
    Interface interface;
    interface.index = link->sll_ifindex;
    memcpy(interface.mac, link->sll_addr, 6);
    found.push_back(interface);
  }
  freeifaddrs(list);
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
  CFRelease(className);
  return matching;
}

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
    if (primary == kCFBooleanTrue && iterator.interfaces.size() > 1)
      iterator.interfaces.erase(iterator.interfaces.begin() + 1, iterator.interfaces.end());
    if (primary == kCFBooleanFalse && !iterator.interfaces.empty()) iterator.interfaces.erase(iterator.interfaces.begin());
  }
  CFRelease(matching);
  *existing = Add(std::move(iterator));
  return KERN_SUCCESS;
}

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
  Object controller;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_objects) return KERN_FAILURE;
    auto found = g_objects->find(entry);
    if (found == g_objects->end() || found->second.kind != Object::kInterface) return KERN_FAILURE;
    controller.kind = Object::kController;
    controller.interfaces = found->second.interfaces;
  }
  *parent = Add(std::move(controller));
  return KERN_SUCCESS;
}

CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef, IOOptionBits) {
  if (!key || !CFEqual(key, CFSTR(kIOMACAddress))) return nullptr;
  UInt8 mac[6];
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_objects) return nullptr;
    auto found = g_objects->find(entry);
    if (found == g_objects->end() || found->second.kind != Object::kController) return nullptr;
    memcpy(mac, found->second.interfaces.front().mac, 6);
  }
  return CFDataCreate(kCFAllocatorDefault, mac, 6);
}

kern_return_t IOObjectRelease(io_object_t object) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_objects && g_objects->erase(object) ? KERN_SUCCESS : KERN_FAILURE;
}

}  // extern "C"
