// The allocator chain: every allocation of the system (the global new and
// delete, the standard containers through AllocSTL, popt through its hooks)
// travels as a request down a process-wide chain of layers:
//   lock -> debug fill -> size header -> run-time heap.
// The chain is built by the first request and ended by the shutdown of the
// "Tessaril::Memory" service; after that allocations yield null and frees are
// ignored. Requests carry tags (source file, line, allocation name) that no
// layer of this system reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Tessaril {
namespace Memory {

/// Request flags.
enum : uint32_t {
  kZeroFill = 1,    // fill new bytes with 0
  kCallerHint = 2,  // passed by some callers, read by no layer
  kDebugFill = 4,   // fill new bytes with 0xDD and freed bytes with 0xBB
  kFromNew = 128,   // set by the global new and delete, read by no layer
};

/// The five operations, in the slot order of a layer's handlers.
enum Operation : uint32_t { kAllocate = 0, kGetSize, kFree, kReallocate, kShutdown, kOperationCount };

/// Size value meaning "not available".
constexpr uint64_t kSizeUnknown = ~uint64_t(0);

struct AllocRequest {
  uint32_t operation;     // an Operation
  uint64_t size;          // bytes wanted; GetSize: the answer
  void* block;            // the caller's block; Allocate and Reallocate: the result
  uint32_t flags;
  const char* file;       // tag: source file
  int32_t line;           // tag: source line
  const char* name;       // tag: allocation name or ""
  int64_t previousSize;   // Free/Reallocate: size before the call, -1 when not available
  void* previousBlock;    // Reallocate: the block before the call
};

struct AllocatorLayer;
typedef bool (*LayerHandler)(AllocatorLayer* layer, AllocRequest* request);

/// One layer of the chain. A null handler passes the request to the nearest
/// lower layer that has one.
struct AllocatorLayer {
  const AllocatorLayer* kind;  // the template it was copied from
  AllocatorLayer* next;        // the layer below; null at the bottom
  LayerHandler handlers[kOperationCount];
};

/// *block receives the new block, null on failure or when the chain is gone.
bool AllocateTagged(void** block, uint32_t size, uint32_t flags, const char* file, int32_t line,
                    const char* name);
/// A null block makes no request.
void FreeTagged(void* block, uint32_t flags, const char* file, int32_t line, const char* name);
/// *block receives the new block (null on failure, when the old one stays
/// valid); when the chain is gone it receives the old block unchanged.
bool ReallocateTagged(void** block, void* oldBlock, uint32_t size, uint32_t flags,
                      const char* file, int32_t line, const char* name);
/// The size requested at the block's last Allocate or Reallocate; 0 when the
/// chain is gone.
uint32_t GetBlockSize(const void* block);

bool Allocate(void** block, uint32_t size);
bool AllocateWithFlags(void** block, uint32_t size, uint32_t flags);
void Free(void* block);
void FreeWithFlags(void* block, uint32_t flags);

/// Sets count bytes to value (argument order: pointer, count, value).
void Fill(void* pointer, size_t count, uint8_t value);
/// Copies count bytes; overlapping ranges are handled.
void Move(void* destination, const void* source, size_t count);

/// The shutdown callback of "Tessaril::Memory": ends the chain.
void Shutdown();
/// Frees every layer record without a Shutdown request.
void FreeLayers();

/// Builds the default chain (run by the first request) and runs that request.
bool InstallDefaultLayers(AllocatorLayer* layer, AllocRequest* request);
/// Builds the chain now when no request has yet.
void EnsureChain();
/// Pushes a copy of the template on top of the chain starting at *head.
void PushLayer(const AllocatorLayer* kind, AllocatorLayer** head);
/// Pushes a copy of the template on top of the process-wide chain (built
/// first when no request has been made yet) and returns the copy; null when
/// the chain has ended or no record could be made. The copy's kind field
/// points at the template, which is how its handlers find their state.
AllocatorLayer* PushDefaultLayer(const AllocatorLayer* kind);
/// Takes a pushed layer off the top of the process-wide chain; false when it
/// is not the top. Its record stays allocated until the chain's layers are
/// freed: a request on another thread may still be passing through it.
bool PopDefaultLayer(AllocatorLayer* layer);

/// C allocation hooks for popt: each passes popt's own file and line as tags.
void* HookMalloc(size_t size, const char* file, int32_t line);
void* HookCalloc(size_t count, size_t elementSize, const char* file, int32_t line);
void* HookRealloc(void* block, size_t size, const char* file, int32_t line);
void HookFree(void* block, const char* file, int32_t line);
char* HookStrdup(const char* text, const char* file, int32_t line);

}  // namespace Memory
}  // namespace Tessaril
