// The allocator chain: a process-wide stack of layers that every request
// travels down, built on the first request and ended by the shutdown of the
// "Tessaril::Memory" service.
//
//   lock layer         one recursive lock around the layers below it, taken
//                      while any layer but the default ones is in the chain
//   debug-fill layer   0 (zero-fill flag) or 0xDD on new bytes, 0xBB on freed ones
//   size-header layer  the requested size in a header in front of each block
//   heap layer         the run-time library's malloc/realloc/free
//
// The header is alignof(max_align_t) bytes (16 on x86_64), not just the 4 the
// size needs: blocks handed out must keep the heap's alignment, which the
// compiler assumes for every new.
//
// Layer records live on the run-time heap outside the chain, so that they work
// before the chain exists and after its shutdown.
//
// Layers of others (the failing allocator of the tests) go on top of the
// lock layer by PushDefaultLayer and come off by PopDefaultLayer.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Tessaril/Lock.h"
#include "Tessaril/Memory.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace Memory {
namespace {

constexpr uint64_t kHeaderSize = alignof(std::max_align_t);
static_assert(kHeaderSize >= sizeof(uint32_t), "the header must hold the size");
constexpr const char* kOwnFile = "StackedAllocator";

// Runs the request on the first layer at or below `layer` that handles its operation.
bool Dispatch(AllocatorLayer* layer, AllocRequest* request) {
  for (; layer; layer = layer->next) {
    LayerHandler handler = layer->handlers[request->operation];
    if (handler) return handler(layer, request);
  }
  return false;
}

bool Forward(AllocatorLayer* layer, AllocRequest* request) { return Dispatch(layer->next, request); }

// Before the first request the head is the bootstrap layer, afterwards the
// top of the built chain, after the shutdown null.
AllocatorLayer g_bootstrapLayer = {
    nullptr,
    nullptr,
    {InstallDefaultLayers, InstallDefaultLayers, InstallDefaultLayers, InstallDefaultLayers,
     InstallDefaultLayers}};
std::atomic<AllocatorLayer*> g_head{&g_bootstrapLayer};
Lock::OnceFlag g_chainOnce;

// Layers popped off the head (PopDefaultLayer), kept until FreeLayers: a
// request that read the head before the pop may still be passing them.
struct RetiredLayer {
  AllocatorLayer* layer;
  RetiredLayer* next;
};
std::atomic<RetiredLayer*> g_retired{nullptr};

// ---- debug-fill layer -----------------------------------------------------

bool FillAllocate(AllocatorLayer* layer, AllocRequest* request) {
  if (!Forward(layer, request)) return false;
  if (request->flags & kZeroFill)
    Fill(request->block, request->size, 0);
  else if (request->flags & kDebugFill)
    Fill(request->block, request->size, 0xDD);
  return true;
}

bool FillFree(AllocatorLayer* layer, AllocRequest* request) {
  // The size is asked only when it is needed: the fill is the only reader.
  if (request->flags & kDebugFill) {
    AllocRequest size = {kGetSize, 0, request->block, 0, kOwnFile, __LINE__, "", -1, nullptr};
    if (Dispatch(g_head.load(std::memory_order_acquire), &size) && size.size != kSizeUnknown)
      Fill(request->block, size.size, 0xBB);
  }
  return Forward(layer, request);
}

bool FillReallocate(AllocatorLayer* layer, AllocRequest* request) {
  if (!Forward(layer, request)) return false;
  const int64_t previous = request->previousSize;
  if (previous >= 0 && request->size > uint64_t(previous)) {
    uint8_t* grown = static_cast<uint8_t*>(request->block) + previous;
    if (request->flags & kZeroFill)
      Fill(grown, request->size - previous, 0);
    else if (request->flags & kDebugFill)
      Fill(grown, request->size - previous, 0xDD);
  }
  return true;
}

const AllocatorLayer kFillLayer = {
    &kFillLayer, nullptr, {FillAllocate, nullptr, FillFree, FillReallocate, nullptr}};

// ---- size-header layer ----------------------------------------------------

uint8_t* HeaderOf(void* block) { return static_cast<uint8_t*>(block) - kHeaderSize; }

uint32_t ReadHeader(const uint8_t* header) {
  uint32_t size;
  std::memcpy(&size, header, sizeof size);
  return size;
}

void WriteHeader(uint8_t* header, uint64_t size) {
  const uint32_t stored = static_cast<uint32_t>(size);
  std::memcpy(header, &stored, sizeof stored);
}

bool Fits(uint64_t size) { return size <= uint64_t(UINT32_MAX) - kHeaderSize; }

// Asks the layer below for the size plus the header; on success writes the
// header and hands the caller the address behind it.
bool ForwardWithHeader(AllocatorLayer* layer, AllocRequest* request, uint64_t size) {
  request->size = size + kHeaderSize;
  const bool ok = Forward(layer, request);
  request->size = size;
  if (!ok) {
    request->block = nullptr;
    return false;
  }
  uint8_t* header = static_cast<uint8_t*>(request->block);
  WriteHeader(header, size);
  request->block = header + kHeaderSize;
  return true;
}

bool HeaderAllocate(AllocatorLayer* layer, AllocRequest* request) {
  const uint64_t size = request->size;
  if (!Fits(size)) {
    request->block = nullptr;
    return false;
  }
  return ForwardWithHeader(layer, request, size);
}

bool HeaderGetSize(AllocatorLayer*, AllocRequest* request) {
  request->size = ReadHeader(HeaderOf(request->block));  // zero-extended
  return true;
}

bool HeaderFree(AllocatorLayer* layer, AllocRequest* request) {
  void* callerBlock = request->block;
  uint8_t* header = HeaderOf(callerBlock);
  const uint32_t size = ReadHeader(header);
  request->block = header;
  const bool ok = Forward(layer, request);
  request->block = callerBlock;
  request->previousSize = size;
  return ok;
}

bool HeaderReallocate(AllocatorLayer* layer, AllocRequest* request) {
  const uint64_t size = request->size;
  int64_t oldSize = -1;
  if (request->block) {
    uint8_t* header = HeaderOf(request->block);
    oldSize = ReadHeader(header);
    request->block = header;
  }
  if (!Fits(size)) {
    request->block = nullptr;
    return false;
  }
  const bool ok = ForwardWithHeader(layer, request, size);
  if (request->previousBlock)
    request->previousBlock = static_cast<uint8_t*>(request->previousBlock) + kHeaderSize;
  request->previousSize = oldSize;
  return ok;
}

const AllocatorLayer kHeaderLayer = {
    &kHeaderLayer, nullptr, {HeaderAllocate, HeaderGetSize, HeaderFree, HeaderReallocate, nullptr}};

// ---- heap layer -----------------------------------------------------------

bool HeapAllocate(AllocatorLayer*, AllocRequest* request) {
  request->block = std::malloc(static_cast<size_t>(request->size));
  return request->block != nullptr;
}

bool HeapGetSize(AllocatorLayer*, AllocRequest* request) {
  request->size = kSizeUnknown;
  return true;
}

bool HeapFree(AllocatorLayer*, AllocRequest* request) {
  std::free(request->block);
  request->previousSize = -1;
  return true;
}

bool HeapReallocate(AllocatorLayer*, AllocRequest* request) {
  request->previousBlock = request->block;
  request->previousSize = -1;
  // Never size 0 here (the header layer adds its bytes), so a null result
  // always means "failed, old block intact".
  request->block = std::realloc(request->block, static_cast<size_t>(request->size));
  return request->block != nullptr;
}

bool HeapShutdown(AllocatorLayer*, AllocRequest*) { return true; }

const AllocatorLayer kHeapLayer = {
    &kHeapLayer, nullptr, {HeapAllocate, HeapGetSize, HeapFree, HeapReallocate, HeapShutdown}};

// ---- lock layer -----------------------------------------------------------
// (The top layer, defined last: it looks at the kinds of the layers below.)

Lock::Mutex g_lock;
Lock::OnceFlag g_lockOnce;

void CreateLock(uintptr_t) { Lock::InitMutex(&g_lock); }

// True when the lock layer is the head and the layers below it are the
// default debug-fill, size-header and heap layers, in that order. Those keep
// no state of their own (the heap is the run-time library's, which is
// thread-safe), so the lock would serialise nothing there, and every thread
// allocating at once would queue on it. Any other layer anywhere in the
// chain brings the lock back for the part of each request below it, as
// before: a layer pushed by a test, or one that needs the serialisation.
bool OnlyDefaultLayersBelow(const AllocatorLayer* lockLayer, const AllocatorLayer* head) {
  if (head != lockLayer) return false;
  const AllocatorLayer* layer = lockLayer->next;
  for (const AllocatorLayer* kind : {&kFillLayer, &kHeaderLayer, &kHeapLayer}) {
    if (!layer || layer->kind != kind) return false;
    layer = layer->next;
  }
  return layer == nullptr;
}

bool LockForward(AllocatorLayer* layer, AllocRequest* request) {
  if (OnlyDefaultLayersBelow(layer, g_head.load(std::memory_order_acquire)))
    return Forward(layer, request);
  Lock::CallOnce(CreateLock, &g_lockOnce, 0);
  Lock::ScopedMutex hold(&g_lock);
  return Forward(layer, request);
}

bool LockShutdown(AllocatorLayer* layer, AllocRequest* request) {
  if (g_lockOnce.done.load(std::memory_order_acquire)) {
    Lock::DestroyMutex(&g_lock);
    // A later request would create the lock again.
    g_lockOnce.entries.store(0);
    g_lockOnce.done.store(false, std::memory_order_release);
  }
  return Forward(layer, request);
}

const AllocatorLayer kLockLayer = {
    &kLockLayer, nullptr, {LockForward, LockForward, LockForward, LockForward, LockShutdown}};

// ---- bootstrap ------------------------------------------------------------

// The head as BuildChain made it. While it is the head, the chain holds its
// default layers only, and an allocation or a free is served in one call,
// as those layers would serve it in turn (and without the lock, as
// LockForward decides for them): the walk down four layers cost about as
// much as the run-time heap's own work for each of the many small blocks an
// install makes.
std::atomic<AllocatorLayer*> g_builtHead{nullptr};

bool IsBuiltChain(const AllocatorLayer* head) {
  // The built layers are never changed: any other layer is pushed above them.
  return head && head == g_builtHead.load(std::memory_order_acquire);
}

// The debug-fill, size-header and heap layers' allocation at once.
bool AllocateFromBuiltChain(AllocRequest* request) {
  const uint64_t size = request->size;
  uint8_t* header = Fits(size) ? static_cast<uint8_t*>(std::malloc(static_cast<size_t>(size + kHeaderSize))) : nullptr;
  if (!header) {
    request->block = nullptr;
    return false;
  }
  WriteHeader(header, size);
  request->block = header + kHeaderSize;
  if (request->flags & kZeroFill)
    Fill(request->block, size, 0);
  else if (request->flags & kDebugFill)
    Fill(request->block, size, 0xDD);
  return true;
}

// Their free at once.
void FreeFromBuiltChain(AllocRequest* request) {
  uint8_t* header = HeaderOf(request->block);
  if (request->flags & kDebugFill) Fill(request->block, ReadHeader(header), 0xBB);
  std::free(header);
}

void BuildChain(uintptr_t) {
  // The chain's own use of "Tessaril::Memory", released at exit.
  static Using::ScopedUse chainUse("Tessaril::Memory");
  AllocatorLayer* head = nullptr;
  PushLayer(&kHeapLayer, &head);
  PushLayer(&kHeaderLayer, &head);
  PushLayer(&kFillLayer, &head);
  PushLayer(&kLockLayer, &head);
  g_builtHead.store(head, std::memory_order_release);
  g_head.store(head, std::memory_order_release);
}

AllocatorLayer* Head() { return g_head.load(std::memory_order_acquire); }

bool Run(AllocRequest* request) {
  AllocatorLayer* head = Head();
  return head && Dispatch(head, request);
}

}  // namespace

bool InstallDefaultLayers(AllocatorLayer*, AllocRequest* request) {
  Lock::CallOnce(BuildChain, &g_chainOnce, 0);
  AllocatorLayer* head = Head();
  return head && head != &g_bootstrapLayer && Dispatch(head, request);
}

void EnsureChain() { Lock::CallOnce(BuildChain, &g_chainOnce, 0); }

void PushLayer(const AllocatorLayer* kind, AllocatorLayer** head) {
  AllocatorLayer* layer = static_cast<AllocatorLayer*>(std::malloc(sizeof(AllocatorLayer)));
  if (!layer) return;
  *layer = *kind;
  layer->kind = kind;
  layer->next = *head;
  *head = layer;
}

AllocatorLayer* PushDefaultLayer(const AllocatorLayer* kind) {
  EnsureChain();
  AllocatorLayer* layer = nullptr;
  PushLayer(kind, &layer);
  if (!layer) return nullptr;
  AllocatorLayer* head = Head();
  do {
    if (!head || head == &g_bootstrapLayer) {
      std::free(layer);
      return nullptr;
    }
    layer->next = head;
  } while (!g_head.compare_exchange_weak(head, layer, std::memory_order_acq_rel));
  return layer;
}

bool PopDefaultLayer(AllocatorLayer* layer) {
  if (!layer) return false;
  // Retired first: once off the head, the record must still be findable to
  // be freed with the chain.
  auto* retired = static_cast<RetiredLayer*>(std::malloc(sizeof(RetiredLayer)));
  if (!retired) return false;
  AllocatorLayer* expected = layer;
  if (!g_head.compare_exchange_strong(expected, layer->next, std::memory_order_acq_rel)) {
    std::free(retired);
    return false;
  }
  retired->layer = layer;
  retired->next = g_retired.load(std::memory_order_acquire);
  while (!g_retired.compare_exchange_weak(retired->next, retired, std::memory_order_acq_rel)) {
  }
  return true;
}

bool AllocateTagged(void** block, uint32_t size, uint32_t flags, const char* file, int32_t line,
                    const char* name) {
  AllocRequest request = {kAllocate, size, nullptr, flags, file, line, name, -1, nullptr};
  const bool ok = IsBuiltChain(Head()) ? AllocateFromBuiltChain(&request) : Run(&request);
  *block = ok ? request.block : nullptr;
  return ok;
}

void FreeTagged(void* block, uint32_t flags, const char* file, int32_t line, const char* name) {
  if (!block) return;
  AllocRequest request = {kFree, 0, block, flags, file, line, name, -1, nullptr};
  if (IsBuiltChain(Head()))
    FreeFromBuiltChain(&request);
  else
    (void)Run(&request);
}

bool ReallocateTagged(void** block, void* oldBlock, uint32_t size, uint32_t flags,
                      const char* file, int32_t line, const char* name) {
  if (!Head()) {
    *block = oldBlock;
    return false;
  }
  AllocRequest request = {kReallocate, size, oldBlock, flags, file, line, name, -1, nullptr};
  const bool ok = Run(&request);
  *block = ok ? request.block : nullptr;
  return ok;
}

uint32_t GetBlockSize(const void* block) {
  AllocRequest request = {kGetSize, 0, const_cast<void*>(block), 0, kOwnFile, __LINE__, "", -1,
                          nullptr};
  if (!Run(&request) || request.size == kSizeUnknown) return 0;
  return static_cast<uint32_t>(request.size);
}

bool Allocate(void** block, uint32_t size) {
  return AllocateTagged(block, size, 0, kOwnFile, __LINE__, "");
}

bool AllocateWithFlags(void** block, uint32_t size, uint32_t flags) {
  return AllocateTagged(block, size, flags, kOwnFile, __LINE__, "");
}

void Free(void* block) { FreeTagged(block, 0, kOwnFile, __LINE__, ""); }

void FreeWithFlags(void* block, uint32_t flags) { FreeTagged(block, flags, kOwnFile, __LINE__, ""); }

void Fill(void* pointer, size_t count, uint8_t value) { std::memset(pointer, value, count); }

void Move(void* destination, const void* source, size_t count) {
  std::memmove(destination, source, count);
}

void Shutdown() {
  AllocatorLayer* head = Head();
  if (!head || head == &g_bootstrapLayer) return;
  AllocRequest request = {kShutdown, 0, nullptr, 0, kOwnFile, __LINE__, "", -1, nullptr};
  (void)Dispatch(head, &request);
  FreeLayers();
}

void FreeLayers() {
  g_builtHead.store(nullptr, std::memory_order_release);
  AllocatorLayer* layer = g_head.exchange(nullptr, std::memory_order_acq_rel);
  RetiredLayer* retired = g_retired.exchange(nullptr, std::memory_order_acq_rel);
  while (retired) {
    RetiredLayer* next = retired->next;
    std::free(retired->layer);
    std::free(retired);
    retired = next;
  }
  if (layer == &g_bootstrapLayer) return;
  while (layer) {
    AllocatorLayer* next = layer->next;
    std::free(layer);
    layer = next;
  }
}

}  // namespace Memory
}  // namespace Tessaril

namespace {

void AllocatorStacksShutdown() {}

// Registers the memory services. The chain is built first, so that its own
// use of "Tessaril::Memory" is in place before the shutdown callback is.
struct MemoryRegistration {
  Tessaril::Using::ScopedUse stacks{"Tessaril::AllocatorStacks"};
  MemoryRegistration() {
    Tessaril::Memory::EnsureChain();
    Tessaril::Using::GetEntry("Tessaril::Memory")->shutdown = Tessaril::Memory::Shutdown;
    Tessaril::Using::AddDependency("Tessaril::Memory", "Tessaril::Debug");
    Tessaril::Using::GetEntry("Tessaril::AllocatorStacks")->shutdown = AllocatorStacksShutdown;
    Tessaril::Using::AddDependency("Tessaril::AllocatorStacks", "Tessaril::Memory");
  }
} g_memoryRegistration;

}  // namespace
