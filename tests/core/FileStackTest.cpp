// The file layer stack on its own: dispatch through empty slots, layer
// references, the default stack's bootstrap, streaming-layer lookups, the
// public calls' argument handling and ReopenSame's flags, and borrowing the
// default stack while another thread pushes and pops layers. Fake layers
// record what reaches them, so nothing here touches the disk.
#include <atomic>
#include <cstring>

#include "GTest.h"
#include "TestThread.h"
#include "Tessaril/File.h"
#include "Tessaril/Memory.h"
#include "Tessaril/ThreadErrorContext.h"

using namespace Tessaril::File;

namespace {

// What a fake layer saw and how it answers.
struct Recorder {
  std::atomic<int> calls[kSlotCount] = {};  // operations that reached the layer, per slot
  std::atomic<int> freed{0};                // the layer's context was released
  bool result = true;                       // answer of every handled slot
  int32_t kind = kPathFile;                 // GetPathKind's answer
  uint32_t lastOpenFlags = 0;               // flags of the last Open
};

std::atomic<int> g_freedOrder{0};  // raised by each freed layer, for the order check

bool Record(FileStack* stack, FileStackOp* op) {
  auto* recorder = static_cast<Recorder*>(stack->GetTop()->context);
  recorder->calls[op->operation].fetch_add(1);
  if (op->operation == kSlotGetPathKind && op->info) op->info->kind = recorder->kind;
  if (op->operation == kSlotOpen) {
    recorder->lastOpenFlags = op->flags;
    static FileHandle handles[4];
    static std::atomic<int> next{0};
    FileHandle* handle = &handles[next.fetch_add(1) % 4];
    handle->path = op->path;
    handle->openFlags = op->flags;
    op->file = handle;
  }
  return recorder->result;
}

void NoteFreed(void* context) {
  static_cast<Recorder*>(context)->freed.store(g_freedOrder.fetch_add(1) + 1);
}

// A table whose listed slots record; the others stay empty.
FileStackOps MakeKind(std::initializer_list<int32_t> slots) {
  FileStackOps kind{};
  for (int32_t slot : slots) kind.slots[slot] = Record;
  return kind;
}

FileStackLayer* MakeLayer(const FileStackOps* kind, Recorder* recorder) {
  return FileStackLayer::Create(kind, recorder, NoteFreed);
}

FileStackOp MakeOp(int32_t slot) {
  FileStackOp op{};
  op.operation = slot;
  op.info = &op.inlineInfo;
  return op;
}

const FileStackOps kEmptyKind = {};
const FileStackOps kPathKindKind = MakeKind({kSlotGetPathKind});
const FileStackOps kAllKind = MakeKind({kSlotGetPathKind, kSlotOpen, kSlotClose, kSlotShutdown,
                                        kSlotGetFileInfo, kSlotRead, kSlotReadAt, kSlotWrite,
                                        kSlotWriteAt});

// Puts a stack of fake layers in the default stack's place for one test.
class DefaultStackSwap : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = FileStack::BorrowDefault(); }
  void TearDown() override {
    FileStack::SetStreamingLayerKind(nullptr);
    FileStack::ReplaceDefault(saved_);
  }
  FileStack saved_;
};

}  // namespace

TEST(FileStackDispatch, EmptySlotsFallThroughToTheFirstLayerThatAnswers) {
  Recorder below, above;
  FileStack stack(FileStackLayer::Create(GetBaseLayerOps()));
  stack.Push(MakeLayer(&kPathKindKind, &below));
  stack.Push(MakeLayer(&kEmptyKind, &above));

  FileStackOp op = MakeOp(kSlotGetPathKind);
  EXPECT_TRUE(FileStack::Dispatch(stack, &op));
  EXPECT_EQ(1, below.calls[kSlotGetPathKind].load());
  EXPECT_EQ(kPathFile, op.inlineInfo.kind);

  // Down to the base layer: it fails everything but Shutdown, and sets no code.
  SetLastErrorCode(0);
  FileStackOp open = MakeOp(kSlotOpen);
  EXPECT_FALSE(FileStack::Dispatch(stack, &open));
  EXPECT_EQ(0, GetLastErrorCode());
  FileStackOp shutdown = MakeOp(kSlotShutdown);
  EXPECT_TRUE(FileStack::Dispatch(stack, &shutdown));

  // No layer at all, or an operation out of range: false.
  FileStack empty(MakeLayer(&kEmptyKind, &above));
  EXPECT_FALSE(FileStack::Dispatch(empty, &op));
  FileStackOp bad = MakeOp(kSlotCount);
  EXPECT_FALSE(FileStack::Dispatch(stack, &bad));
}

TEST(FileStackDispatch, ABodyHandsItsOperationToTheLayersBelow) {
  static Recorder below;
  FileStackOps passing{};
  passing.slots[kSlotGetPathKind] = PassDown;
  FileStack stack(MakeLayer(&kPathKindKind, &below));
  stack.Push(FileStackLayer::Create(&passing));
  FileStackOp op = MakeOp(kSlotGetPathKind);
  EXPECT_TRUE(FileStack::Dispatch(stack, &op));
  EXPECT_EQ(1, below.calls[kSlotGetPathKind].load());

  FileStackOps readOnly;
  BuildReadOnlyLayerTable(&readOnly);
  Recorder all;
  FileStack guarded(MakeLayer(&kAllKind, &all));
  guarded.Push(FileStackLayer::Create(&readOnly));
  FileStackOp write = MakeOp(kSlotWrite);
  FileStackOp writeAt = MakeOp(kSlotWriteAt);
  FileStackOp read = MakeOp(kSlotRead);
  EXPECT_FALSE(FileStack::Dispatch(guarded, &write));
  EXPECT_FALSE(FileStack::Dispatch(guarded, &writeAt));
  EXPECT_TRUE(FileStack::Dispatch(guarded, &read));
  EXPECT_EQ(0, all.calls[kSlotWrite].load() + all.calls[kSlotWriteAt].load());
  EXPECT_EQ(1, all.calls[kSlotRead].load());
}

TEST(FileStackLayers, TheLastHolderFreesTheStackTopFirst) {
  Recorder bottom, top;
  {
    FileStack stack(MakeLayer(&kEmptyKind, &bottom));
    stack.Push(MakeLayer(&kEmptyKind, &top));
    FileStack copy = stack;
    stack.Release();
    EXPECT_EQ(0, top.freed.load());
    FileStack below;
    below.AssignBelow(copy.GetTop());
    copy.Release();
    EXPECT_NE(0, top.freed.load());
    EXPECT_EQ(0, bottom.freed.load());  // `below` still holds it
  }
  EXPECT_NE(0, bottom.freed.load());
  EXPECT_LT(top.freed.load(), bottom.freed.load());
}

TEST_F(DefaultStackSwap, TheFirstCallBuildsTheSystemStackOnce) {
  FileStack::Destroy();
  EXPECT_EQ(GetBootstrapLayerOps(), FileStack::BorrowDefault().GetTop()->kind);

  (void)GetPathKind(".");
  FileStackLayer* built = FileStack::BorrowDefault().GetTop();
  if (GetSystemLayerOps()) {
    EXPECT_EQ(GetSystemLayerOps(), built->kind);
    ASSERT_NE(nullptr, built->lower);
    EXPECT_EQ(GetBaseLayerOps(), built->lower->kind);
    EXPECT_EQ(nullptr, built->lower->lower);
  } else {
    EXPECT_EQ(GetBaseLayerOps(), built->kind);
  }
  (void)GetPathKind(".");
  EXPECT_EQ(built, FileStack::BorrowDefault().GetTop());
}

TEST_F(DefaultStackSwap, ALayerPushedBeforeTheFirstCallStaysOnTop) {
  static Recorder recorder;
  recorder.kind = kPathDirectory;
  FileStack::Destroy();
  FileStackLayer* layer = MakeLayer(&kEmptyKind, &recorder);
  FileStack::PushDefault(layer);
  (void)GetPathKind(".");
  FileStack now = FileStack::BorrowDefault();
  EXPECT_EQ(layer, now.GetTop());
  ASSERT_NE(nullptr, now.GetTop()->lower);
  EXPECT_NE(GetBootstrapLayerOps(), now.GetTop()->lower->kind);
  EXPECT_TRUE(FileStack::PopDefault(layer));
  EXPECT_FALSE(FileStack::PopDefault(layer));
}

namespace {

Recorder g_latecomer;
FileStackLayer* g_pushedDuringCall = nullptr;

bool PushThenPassDown(FileStack* stack, FileStackOp* op) {
  g_pushedDuringCall = MakeLayer(&kPathKindKind, &g_latecomer);
  FileStack::PushDefault(g_pushedDuringCall);
  return FileStack::DispatchBelow(stack, op);
}

}  // namespace

TEST_F(DefaultStackSwap, ALayerPushedDuringACallServesOnlyLaterCalls) {
  // Layers left in the default stack are freed after the test body: their
  // recorders must outlive it.
  static Recorder answer;
  FileStackOps pusher{};
  pusher.slots[kSlotGetPathKind] = PushThenPassDown;
  FileStack stack(MakeLayer(&kPathKindKind, &answer));
  stack.Push(FileStackLayer::Create(&pusher));
  FileStack::ReplaceDefault(stack);

  EXPECT_EQ(kPathFile, GetPathKind("a"));
  EXPECT_EQ(1, answer.calls[kSlotGetPathKind].load());
  EXPECT_EQ(0, g_latecomer.calls[kSlotGetPathKind].load());

  EXPECT_EQ(kPathFile, GetPathKind("a"));
  EXPECT_EQ(1, g_latecomer.calls[kSlotGetPathKind].load());
  EXPECT_EQ(1, answer.calls[kSlotGetPathKind].load());
}

TEST_F(DefaultStackSwap, StreamingLayerLookupsAndRemoval) {
  static Recorder system, streaming;
  static const FileStackOps streamingKind = MakeKind({kSlotGetPathKind});
  FileStack stack(MakeLayer(&kPathKindKind, &system));
  FileStack::ReplaceDefault(stack);

  // Without a streaming layer: the whole stack.
  EXPECT_EQ(stack.GetTop(), FileStack::BorrowDefaultBelowStreaming().GetTop());
  EXPECT_FALSE(FileStack::RemoveDefaultStreamingLayer());

  FileStack::SetStreamingLayerKind(&streamingKind);
  FileStackLayer* layer = MakeLayer(&streamingKind, &streaming);
  FileStack::PushDefault(layer);
  EXPECT_EQ(layer, FileStack::BorrowDefault().FindStreamingLayer().GetTop());
  EXPECT_EQ(stack.GetTop(), FileStack::BorrowDefaultBelowStreaming().GetTop());
  EXPECT_EQ(kPathFile, GetPathKindOnStack(FileStack::BorrowDefaultBelowStreaming(), "x"));
  EXPECT_EQ(0, streaming.calls[kSlotGetPathKind].load());

  EXPECT_TRUE(FileStack::RemoveDefaultStreamingLayer());
  EXPECT_EQ(stack.GetTop(), FileStack::BorrowDefault().GetTop());
  EXPECT_TRUE(FileStack::BorrowDefault().FindStreamingLayer().IsEmpty());
  EXPECT_FALSE(FileStack::RemoveDefaultStreamingLayer());
}

TEST_F(DefaultStackSwap, FailedCallsGiveTheDocumentedAnswers) {
  static Recorder recorder;
  recorder.result = false;
  FileStack::ReplaceDefault(FileStack(MakeLayer(&kAllKind, &recorder)));

  FileHandle handle{};
  const FileInfo* info = GetFileInfo(&handle);
  ASSERT_NE(nullptr, info);
  EXPECT_EQ(0u, info->size);
  EXPECT_EQ(kPathMissing, info->kind);

  // A null path never reaches a layer.
  EXPECT_EQ(kPathMissing, GetPathKind(nullptr));
  EXPECT_EQ(0, recorder.calls[kSlotGetPathKind].load());
  EXPECT_EQ(kPathMissing, GetPathKind("x"));  // the layer failed

  // The caller's count is 0 after a failed read.
  char buffer[8];
  uint32_t count = sizeof(buffer);
  EXPECT_FALSE(Read(&handle, buffer, &count));
  EXPECT_EQ(0u, count);
  count = sizeof(buffer);
  EXPECT_FALSE(ReadAt(&handle, buffer, 4, &count));
  EXPECT_EQ(0u, count);

  // A null handle is refused with code 8 before any layer sees it.
  SetLastErrorCode(0);
  count = 1;
  EXPECT_FALSE(Read(nullptr, buffer, &count));
  EXPECT_EQ(kErrorInvalid, GetLastErrorCode());
  EXPECT_EQ(1, recorder.calls[kSlotRead].load());
}

TEST_F(DefaultStackSwap, ReopenSameKeepsAccessAndSharingAndNeverCreatesOrTruncates) {
  static Recorder recorder;
  FileStack::ReplaceDefault(FileStack(MakeLayer(&kAllKind, &recorder)));
  const uint32_t flags = kOpenRead | kOpenWrite | kOpenShareRead | kOpenTruncate |
                         kOpenCreateAlways | kOpenCreateNew | kOpenTemporary | kOpenPreallocateFast;
  FileHandle* handle = nullptr;
  ASSERT_TRUE(Open("data.bin", flags, &handle));
  ASSERT_TRUE(ReopenSame(&handle));
  EXPECT_NE(nullptr, handle);
  EXPECT_EQ(1, recorder.calls[kSlotClose].load());
  EXPECT_EQ(kOpenRead | kOpenWrite | kOpenShareRead | kOpenExisting, recorder.lastOpenFlags);
}

TEST_F(DefaultStackSwap, ShutdownReachesTheLayersAndTheNextCallStartsAfresh) {
  static Recorder recorder;
  FileStack::ReplaceDefault(FileStack(MakeLayer(&kAllKind, &recorder)));
  Shutdown();
  EXPECT_EQ(1, recorder.calls[kSlotShutdown].load());
  EXPECT_NE(0, recorder.freed.load());
  EXPECT_EQ(GetBootstrapLayerOps(), FileStack::BorrowDefault().GetTop()->kind);
}

TEST_F(DefaultStackSwap, BorrowingStaysSafeWhileAnotherThreadPushesAndPops) {
  static Recorder answer, pushed;
  FileStack::ReplaceDefault(FileStack(MakeLayer(&kPathKindKind, &answer)));
  std::atomic<int> finished{0};
  constexpr int kCallers = 6;
  constexpr int kCalls = 4000;
  std::atomic<int> answered{0};
  TestSupport::RunOnThreads(kCallers + 1, [&](int index) {
    if (index == kCallers) {
      // Each pushed layer answers too; popping frees it once no call holds it.
      while (finished.load() < kCallers) {
        FileStackLayer* layer = MakeLayer(&kPathKindKind, &pushed);
        FileStack::PushDefault(layer);
        (void)FileStack::PopDefault(layer);
      }
      return;
    }
    for (int i = 0; i < kCalls; ++i) {
      if (GetPathKind("x") == kPathFile) answered.fetch_add(1);
    }
    finished.fetch_add(1);
  });
  EXPECT_EQ(kCallers * kCalls, answered.load());
  EXPECT_EQ(kCallers * kCalls,
            answer.calls[kSlotGetPathKind].load() + pushed.calls[kSlotGetPathKind].load());
}
