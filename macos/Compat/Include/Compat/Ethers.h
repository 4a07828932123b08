// The ethers database lookup (ether_hostton) for the macOS layer: declared
// in <net/ethernet.h> on Darwin and in <netinet/ether.h> with glibc. Both
// systems have the call itself, so there is no stand-in source.
#pragma once

#include "Tessaril/Sys/Platform.h"

#if TESSARIL_OS_DARWIN
#include <sys/types.h>
#include <net/ethernet.h>
#else
#include <netinet/ether.h>
#endif
