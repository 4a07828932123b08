// The file layer stack: layer records and their references, dispatch, the
// process-wide default stack with its bootstrap, the generic layer kinds
// (base, bootstrap, read-only, pass-through) and the registration of the
// file services.
//
// The default stack's top is read and replaced only under one short spin
// lock, and a reader takes its reference before the lock is left, so a layer
// that another thread removes stays alive until the last running call that
// borrowed it lets go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace File {

namespace {

// ---- the default stack's lock ------------------------------------------------

// Held only to read or swap a pointer and adjust a count, never across a
// dispatch, so spinning costs less than any mutex would.
std::atomic_flag g_defaultLock = ATOMIC_FLAG_INIT;

class DefaultLock {
 public:
  DefaultLock() {
    while (g_defaultLock.test_and_set(std::memory_order_acquire)) std::this_thread::yield();
  }
  ~DefaultLock() { g_defaultLock.clear(std::memory_order_release); }
  DefaultLock(const DefaultLock&) = delete;
  DefaultLock& operator=(const DefaultLock&) = delete;
};

// The default stack record lives in static storage without a destructor: its
// layers are released by the file service's shutdown, not by static teardown.
alignas(FileStack) unsigned char g_defaultStorage[sizeof(FileStack)];
FileStack* g_default = nullptr;  // set once the record has been constructed; guarded by the lock

std::atomic<const FileStackOps*> g_streamingKind{nullptr};

// Bottom of the record under the lock: creates it with a bootstrap layer.
FileStack* DefaultLocked() {
  if (!g_default) g_default = new (g_defaultStorage) FileStack();
  if (g_default->IsEmpty()) g_default->Assign(FileStackLayer::Create(GetBootstrapLayerOps()));
  return g_default;
}

// ---- layer kinds ----------------------------------------------------------------

bool BaseFail(FileStack*, FileStackOp*) { return false; }
bool BaseShutdown(FileStack*, FileStackOp*) { return true; }
bool ReadOnlyRefuse(FileStack*, FileStackOp*) { return false; }

struct KindTables {
  FileStackOps base;
  FileStackOps bootstrap;
  KindTables() {
    for (int32_t slot = 0; slot < kSlotCount; ++slot) {
      base.slots[slot] = BaseFail;
      bootstrap.slots[slot] = FileStack::Bootstrap;
    }
    base.slots[kSlotShutdown] = BaseShutdown;
  }
};

const KindTables& Kinds() {
  static const KindTables tables;
  return tables;
}

}  // namespace

// ---- FileStackLayer ------------------------------------------------------------------

FileStackLayer* FileStackLayer::Create(const FileStackOps* kind, void* context,
                                       void (*destroyContext)(void*)) {
  // The run-time heap, not the allocator chain: layers must outlive the
  // allocator's shutdown order and never recurse into it.
  void* block = std::malloc(sizeof(FileStackLayer));
  if (!block) return nullptr;
  FileStackLayer* layer = new (block) FileStackLayer;
  layer->lower = nullptr;
  std::copy(kind->slots, kind->slots + kSlotCount, layer->operations);
  layer->kind = kind;
  layer->references.store(0, std::memory_order_relaxed);
  layer->context = context;
  layer->destroyContext = destroyContext;
  return layer;
}

void FileStackLayer::AddReference() { references.fetch_add(1, std::memory_order_relaxed); }

void FileStackLayer::Release() {
  // Iterative, so that a deep stack does not recurse.
  FileStackLayer* layer = this;
  while (layer && layer->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    FileStackLayer* below = layer->lower;
    if (layer->destroyContext) layer->destroyContext(layer->context);
    layer->~FileStackLayer();
    std::free(layer);
    layer = below;
  }
}

void FileStackLayer::SetLower(FileStackLayer* layer) {
  if (layer) layer->AddReference();
  FileStackLayer* old = lower;
  lower = layer;
  if (old) old->Release();
}

// ---- FileStack holder ------------------------------------------------------------------

FileStack::FileStack(FileStackLayer* top) : top_(top) {
  if (top_) top_->AddReference();
}

FileStack::FileStack(const FileStack& other) : FileStack(other.top_) {}

FileStack::FileStack(FileStack&& other) noexcept : top_(other.top_) { other.top_ = nullptr; }

FileStack& FileStack::operator=(const FileStack& other) {
  Assign(other.top_);
  return *this;
}

FileStack& FileStack::operator=(FileStack&& other) noexcept {
  if (this != &other) {
    FileStackLayer* old = top_;
    top_ = other.top_;
    other.top_ = nullptr;
    if (old) old->Release();
  }
  return *this;
}

FileStack::~FileStack() { Release(); }

void FileStack::Assign(FileStackLayer* layer) {
  if (layer) layer->AddReference();
  FileStackLayer* old = top_;
  top_ = layer;
  if (old) old->Release();
}

void FileStack::AssignBelow(FileStackLayer* layer) { Assign(layer ? layer->lower : nullptr); }

void FileStack::Release() {
  FileStackLayer* old = top_;
  top_ = nullptr;
  if (old) old->Release();
}

void FileStack::Push(FileStackLayer* layer) {
  if (!layer) return;
  layer->SetLower(top_);
  Assign(layer);
}

void FileStack::InstallBaseLayers() {
  const FileStackOps* system = GetSystemLayerOps();
  if (system) Push(FileStackLayer::Create(system));
}

FileStack FileStack::FindStreamingLayer() const {
  const FileStackOps* streaming = GetStreamingLayerKind();
  for (FileStackLayer* layer = top_; streaming && layer; layer = layer->lower) {
    if (layer->kind == streaming) return FileStack(layer);
  }
  return FileStack();
}

bool FileStack::RemoveStreamingLayer() {
  const FileStackOps* streaming = GetStreamingLayerKind();
  if (!top_ || !streaming || top_->kind != streaming) return false;
  AssignBelow(top_);
  return true;
}

bool FileStack::Dispatch(const FileStack& stack, FileStackOp* op) {
  if (!op || op->operation < 0 || op->operation >= kSlotCount) return false;
  FileStack current(stack.top_);
  while (!current.IsEmpty()) {
    FileStackBody body = current.top_->operations[op->operation];
    if (body) return body(&current, op);
    current.AssignBelow(current.top_);
  }
  return false;
}

bool FileStack::DispatchBelow(const FileStack* stack, FileStackOp* op) {
  FileStack below;
  if (stack) below.AssignBelow(stack->top_);
  return Dispatch(below, op);
}

// ---- the default stack -----------------------------------------------------------------

FileStack* FileStack::GetDefault() {
  DefaultLock hold;
  return DefaultLocked();
}

FileStack FileStack::BorrowDefault() {
  DefaultLock hold;
  return FileStack(DefaultLocked()->top_);
}

FileStack FileStack::BorrowDefaultBelowStreaming() {
  FileStack stack = BorrowDefault();
  const FileStackOps* streaming = GetStreamingLayerKind();
  // Below the topmost streaming layer; with none, the whole stack.
  for (FileStackLayer* layer = stack.top_; streaming && layer; layer = layer->lower) {
    if (layer->kind == streaming) {
      stack.AssignBelow(layer);
      break;
    }
  }
  return stack;
}

void FileStack::PushDefault(FileStackLayer* layer) {
  if (!layer) return;
  FileStack old;  // released after the lock is left
  {
    DefaultLock hold;
    FileStack* record = DefaultLocked();
    layer->SetLower(record->top_);
    layer->AddReference();
    old.top_ = record->top_;
    record->top_ = layer;
  }
}

bool FileStack::PopDefault(FileStackLayer* layer) {
  FileStack old;
  {
    DefaultLock hold;
    FileStack* record = DefaultLocked();
    if (!layer || record->top_ != layer) return false;
    FileStackLayer* below = layer->lower;
    if (below) below->AddReference();
    old.top_ = record->top_;
    record->top_ = below;
  }
  return true;
}

void FileStack::ReplaceDefault(const FileStack& stack) {
  FileStack old;
  if (stack.top_) stack.top_->AddReference();
  {
    DefaultLock hold;
    FileStack* record = DefaultLocked();
    old.top_ = record->top_;
    record->top_ = stack.top_;
  }
}

bool FileStack::RemoveDefaultStreamingLayer() {
  FileStack old;
  {
    DefaultLock hold;
    FileStack* record = DefaultLocked();
    const FileStackOps* streaming = GetStreamingLayerKind();
    FileStackLayer* top = record->top_;
    if (!top || !streaming || top->kind != streaming) return false;
    if (top->lower) top->lower->AddReference();
    old.top_ = top;
    record->top_ = top->lower;
  }
  return true;
}

void FileStack::Destroy() {
  FileStack old;
  {
    DefaultLock hold;
    if (!g_default) return;
    old.top_ = g_default->top_;
    g_default->top_ = nullptr;
  }
}

bool FileStack::Bootstrap(FileStack* stack, FileStackOp* op) {
  FileStackLayer* bootstrap = stack ? stack->top_ : nullptr;
  FileStack built(FileStackLayer::Create(GetBaseLayerOps()));
  built.InstallBaseLayers();
  {
    FileStack replaced;  // the bootstrap layer's reference, dropped after the lock
    DefaultLock hold;
    FileStack* record = DefaultLocked();
    // Replace the bootstrap layer where it lies: usually the top, but a
    // layer pushed before the first call stays above it.
    if (record->top_ == bootstrap) {
      built.top_->AddReference();
      replaced.top_ = record->top_;
      record->top_ = built.top_;
    } else {
      for (FileStackLayer* layer = record->top_; layer; layer = layer->lower) {
        if (layer->lower == bootstrap) {
          built.top_->AddReference();
          replaced.top_ = layer->lower;
          layer->lower = built.top_;
          break;
        }
      }
    }
    // When another thread built the stack first, ours simply goes away with
    // `built`; the record still runs on the layers that replaced this one.
  }
  return Dispatch(built, op);
}

void FileStack::SetStreamingLayerKind(const FileStackOps* kind) {
  g_streamingKind.store(kind, std::memory_order_release);
}

const FileStackOps* FileStack::GetStreamingLayerKind() {
  return g_streamingKind.load(std::memory_order_acquire);
}

// ---- kinds and pass-through bodies ------------------------------------------------------

const FileStackOps* GetBaseLayerOps() { return &Kinds().base; }

const FileStackOps* GetBootstrapLayerOps() { return &Kinds().bootstrap; }

void BuildReadOnlyLayerTable(FileStackOps* table) {
  for (int32_t slot = 0; slot < kSlotCount; ++slot) table->slots[slot] = nullptr;
  table->slots[kSlotWrite] = ReadOnlyRefuse;
  table->slots[kSlotWriteAt] = ReadOnlyRefuse;
}

bool PassDown(FileStack* stack, FileStackOp* op) { return FileStack::DispatchBelow(stack, op); }

namespace {

// Time debt of the throttle in nanoseconds: what the transfers so far should
// have taken at the target rate, less the time they did take.
std::atomic<int64_t> g_throttleDebt{0};
constexpr int64_t kThrottleBytesPerSecond = 56888;
constexpr int64_t kThrottleSleepThreshold = 10000000;   // 10 ms
constexpr int64_t kThrottleDebtFloor = -1000000000;     // -1 s

int64_t MonotonicNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

bool PassDownThrottled(FileStack* stack, FileStackOp* op) {
  int64_t start = MonotonicNanoseconds();
  bool result = FileStack::DispatchBelow(stack, op);
  bool transfer = op->operation == kSlotRead || op->operation == kSlotReadAt ||
                  op->operation == kSlotWrite || op->operation == kSlotWriteAt;
  if (!transfer) return result;
  int64_t owed = int64_t(op->count) * 1000000000 / kThrottleBytesPerSecond;
  int64_t delta = owed - (MonotonicNanoseconds() - start);
  int64_t debt = g_throttleDebt.fetch_add(delta) + delta;
  if (debt < kThrottleDebtFloor) g_throttleDebt.store(kThrottleDebtFloor);
  if (debt > kThrottleSleepThreshold) {
    uint32_t milliseconds = uint32_t(debt / 1000000);
    int64_t before = MonotonicNanoseconds();
    Thread::Sleep(milliseconds);
    g_throttleDebt.fetch_sub(MonotonicNanoseconds() - before);
  }
  return result;
}

// ---- service ---------------------------------------------------------------------------------

void Shutdown() {
  FileStack stack;
  {
    DefaultLock hold;
    if (g_default) stack.Assign(g_default->GetTop());
  }
  // A stack that was never built has nothing to shut down.
  if (!stack.IsEmpty() && stack.GetTop()->kind == GetBootstrapLayerOps()) stack.Release();
  if (!stack.IsEmpty()) {
    FileStackOp op{};
    op.operation = kSlotShutdown;
    (void)FileStack::Dispatch(stack, &op);
  }
  stack.Release();
  FileStack::Destroy();
}

}  // namespace File
}  // namespace Tessaril

namespace {

// Registers "Tessaril::File" and the global-use service that holds it.
struct FileRegistration {
  Tessaril::Using::ScopedUse file{"Tessaril::File"};
  Tessaril::Using::ScopedUse globalUse{"Tessaril::Using::GlobalUse"};
  FileRegistration() {
    Tessaril::Using::GetEntry("Tessaril::File")->shutdown = Tessaril::File::Shutdown;
    Tessaril::Using::AddDependency("Tessaril::File", "Tessaril::Memory");
    Tessaril::Using::AddDependency("Tessaril::File", "Tessaril::ThreadLocalStorage");
    Tessaril::Using::AddDependency("Tessaril::Using::GlobalUse", "Tessaril::File");
    Tessaril::Using::AddDependency("Tessaril::Using::GlobalUse", "Tessaril::Memory");
  }
} g_fileRegistration;

}  // namespace
