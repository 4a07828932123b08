// The platform-neutral half of the socket layer: the last socket error,
// address order and the shuffle of resolved addresses, the list handling of
// Select and the connect that creates its socket. Only code that holds on
// every platform lives here; the system calls are in the bodies.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "Tessaril/Lock.h"
#include "Tessaril/Socket.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Socket {

namespace {
std::atomic<int32_t> g_lastError{0};
}  // namespace

int32_t GetLastError() { return g_lastError.load(std::memory_order_relaxed); }
void SetLastError(int32_t code) { g_lastError.store(code, std::memory_order_relaxed); }

int CompareAddresses(const Address& a, const Address& b) {
  if (a.ip < b.ip) return -1;
  return a.ip > b.ip ? 1 : 0;
}

void FormatAddress(const Address& address, char* text, size_t size) {
  if (!text || size == 0) return;
  std::snprintf(text, size, "%u.%u.%u.%u", address.ip >> 24, (address.ip >> 16) & 0xFF,
                (address.ip >> 8) & 0xFF, address.ip & 0xFF);
}

int32_t RandomInRange(int32_t low, int32_t high) {
  // An empty range has one answer; rand() % 0 would divide by zero.
  if (high <= low) return low;
  return low + int32_t(uint32_t(std::rand()) % uint32_t(int64_t(high) - low));
}

bool ResolveHost(const char* name, Address* addresses, int32_t* count) {
  if (!addresses || !count || *count <= 0) return false;
  uint32_t ips[kMaxAddresses];
  const int32_t found = System_Socket::LookUp(name, ips, std::min(*count, kMaxAddresses));
  if (found <= 0) return false;
  for (int32_t i = 0; i < found; ++i) addresses[i] = Address{ips[i], 0};
  *count = found;

  // Sorting first makes the order independent of the name service's; the
  // shuffle seeded from the clock spreads callers over the addresses.
  std::sort(addresses, addresses + found,
            [](const Address& a, const Address& b) { return CompareAddresses(a, b) < 0; });
  std::srand(uint32_t(Time::GetTickMilliseconds()));
  for (int i = 0; i < 5; ++i) (void)std::rand();
  for (int32_t k = 0; k + 1 < found; ++k) {
    const int32_t j = RandomInRange(k, found);
    if (j != k) std::swap(addresses[k], addresses[j]);
  }
  return true;
}

bool ResolveFirstAddress(const char* name, Address* address) {
  Address addresses[kMaxAddresses];
  int32_t count = kMaxAddresses;
  if (!address || !ResolveHost(name, addresses, &count)) return false;
  *address = addresses[0];
  return true;
}

bool ConnectTo(const Address& address, Handle* socket, bool blocking) {
  if (!CreateTcpSocket(socket)) return false;
  if (!(blocking ? SetBlocking(*socket) : SetNonBlocking(*socket))) {
    Close(socket, false);
    return false;
  }
  return Connect(socket, address);
}

bool Select(Handle* readList, Handle* writeList, int64_t timeoutMicroseconds) {
  Handle reads[kMaxSelectSockets], writes[kMaxSelectSockets];
  int32_t readCount = 0, writeCount = 0;
  for (; readList && readCount < kMaxSelectSockets && readList[readCount] != kInvalid; ++readCount)
    reads[readCount] = readList[readCount];
  for (; writeList && writeCount < kMaxSelectSockets && writeList[writeCount] != kInvalid; ++writeCount)
    writes[writeCount] = writeList[writeCount];
  if (timeoutMicroseconds < 0) timeoutMicroseconds = 0;

  if (readCount == 0 && writeCount == 0) {
    if (timeoutMicroseconds > 0) Thread::Sleep(uint32_t(std::min<int64_t>(timeoutMicroseconds / 1000, 0xFFFFFFFE)));
    return false;
  }
  bool readReady[kMaxSelectSockets] = {}, writeReady[kMaxSelectSockets] = {};
  const int ready = System_Socket::Wait(reads, readCount, readReady, writes, writeCount, writeReady,
                                        timeoutMicroseconds);
  // A failed wait tells nothing about the sockets: the lists stay as given.
  if (ready < 0) return false;
  auto rewrite = [](Handle* list, const Handle* sockets, const bool* flags, int32_t count) {
    if (!list) return;
    int32_t out = 0;
    for (int32_t i = 0; i < count; ++i)
      if (flags[i]) list[out++] = sockets[i];
    list[out] = kInvalid;
  };
  rewrite(readList, reads, readReady, readCount);
  rewrite(writeList, writes, writeReady, writeCount);
  return ready > 0;
}

}  // namespace Socket
}  // namespace Tessaril
