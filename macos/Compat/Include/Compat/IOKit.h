// The IOKit registry calls that find the primary Ethernet interface's
// address, for the macOS layer.
//
// On Darwin these are the system's IOKit headers. Elsewhere IOKit_Linux.cpp
// stands in with the interfaces of getifaddrs: every up or down interface
// with a 6-byte Ethernet address except loopback is an "IOEthernetInterface";
// the one with the lowest interface index is the primary one. Its parent in
// the "IOService" plane is its controller, which carries "IOMACAddress" as a
// CFData of 6 bytes.
//
// Storage media: IOBSDNameMatching matches the "IOMedia" object of a block
// device of /sys/class/block (below the folder named by TESSARIL_SYSFS,
// default "/sys"). A partition's parent in the "IOService" plane is the media
// of its whole disk; the whole disk's parent is its controller, which is not
// media and has no parent. "Whole" is true for a whole disk, "Ejectable" when
// its "removable" attribute is 1.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <IOKit/IOKitLib.h>
#include <IOKit/network/IOEthernetController.h>
#include <IOKit/network/IOEthernetInterface.h>
#include <IOKit/IOBSD.h>
#include <IOKit/storage/IOMedia.h>
#else
#include "Compat/CoreFoundation.h"
#include "Compat/Mach.h"

typedef mach_port_t io_object_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef char io_name_t[128];
typedef UInt32 IOOptionBits;
typedef io_object_t io_service_t;
typedef int boolean_t;

#define MACH_PORT_NULL 0
#define kIOMediaClass "IOMedia"
#define kIOMediaWholeKey "Whole"
#define kIOMediaEjectableKey "Ejectable"

#define kIOEthernetInterfaceClass "IOEthernetInterface"
#define kIOPrimaryInterface "IOPrimaryInterface"
#define kIOPropertyMatchKey "IOPropertyMatch"
#define kIOProviderClassKey "IOProviderClass"
#define kIOServicePlane "IOService"
#define kIOMACAddress "IOMACAddress"
#define kIOEthernetAddressSize 6

extern "C" {
extern const mach_port_t kIOMasterPortDefault;

/// A matching dictionary for the class; the caller passes it on or releases it.
CFMutableDictionaryRef IOServiceMatching(const char* name);
/// Consumes `matching` (one reference), whether it succeeds or not.
kern_return_t IOServiceGetMatchingServices(mach_port_t masterPort, CFDictionaryRef matching,
                                           io_iterator_t* existing);
/// The next object, or 0 at the end; each one is released by the caller.
io_object_t IOIteratorNext(io_iterator_t iterator);
kern_return_t IORegistryEntryGetParentEntry(io_registry_entry_t entry, const io_name_t plane,
                                            io_registry_entry_t* parent);
/// A new reference to the property's value, or null.
CFTypeRef IORegistryEntryCreateCFProperty(io_registry_entry_t entry, CFStringRef key, CFAllocatorRef allocator,
                                          IOOptionBits options);
kern_return_t IOObjectRelease(io_object_t object);

kern_return_t IOMasterPort(mach_port_t bootstrapPort, mach_port_t* masterPort);
/// A matching dictionary for the block device's name (below /dev/).
CFMutableDictionaryRef IOBSDNameMatching(mach_port_t masterPort, uint32_t options, const char* bsdName);
/// The first match, or 0; consumes `matching`.
io_service_t IOServiceGetMatchingService(mach_port_t masterPort, CFDictionaryRef matching);
boolean_t IOObjectConformsTo(io_object_t object, const io_name_t className);
}
#endif
