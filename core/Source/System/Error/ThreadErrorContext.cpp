// The per-thread error context and its error chain. Platform-neutral: the
// context lives in a thread-local slot whose destructor frees it when the
// thread ends (for the main thread, at the thread module's shutdown).
//
// A push keeps the head record's address: the head takes the new contents
// and its old contents move into a new record behind it. A caller that
// replaces the thread's chain by the result therefore frees the old chain only
// when the result differs from it (it was empty); freeing it otherwise would
// free records that are now part of the result.
#include "Tessaril/ThreadErrorContext.h"

#include <atomic>
#include <cstring>
#include <new>

#include "Tessaril/Format.h"
#include "Tessaril/Lock.h"
#include "Tessaril/ThreadLocalStorage.h"

namespace {

namespace Lock = Tessaril::Lock;
namespace ThreadLocalStorage = Tessaril::ThreadLocalStorage;

constexpr size_t kMaxTextSize = 4096;    // the text and its terminator
constexpr size_t kStackTextSize = 2048;  // larger texts are formatted on the heap
constexpr size_t kTextOverhead = 101;    // room for the numbers and the fixed parts
constexpr int32_t kOpenFailureCode = 4;   // the file layer's code for a failed open

std::atomic<bool> g_chainEnabled{true};

ThreadLocalStorage::Slot g_contextSlot;
Lock::OnceFlag g_contextSlotOnce;

// A thread whose context cannot be made gets this one. It keeps the codes;
// it holds no chain, as nothing would free one when the thread ends.
thread_local ThreadErrorContext t_fallback = {0, 0, nullptr};

void DestroyContext(void* value) {
  ThreadErrorContext* context = static_cast<ThreadErrorContext*>(value);
  FreeErrorChain(context->chain);
  delete context;
}

void CreateContextSlot(uintptr_t) { (void)ThreadLocalStorage::EnsureKey(&g_contextSlot, DestroyContext); }

char* CopyText(const char* text, size_t length) {
  char* copy = new (std::nothrow) char[length + 1];
  if (copy) {
    std::memcpy(copy, text, length);
    copy[length] = '\0';
  }
  return copy;
}

void FreeRecord(ErrorRecord* record) {
  delete[] record->text;
  delete[] record->message;
  delete record;
}

// A chain grown by pushes holds 17 records after the 17th: the oldest goes.
void TrimChain(ErrorRecord* head) {
  ErrorRecord* last = head;
  for (int32_t kept = 1; kept < kMaxErrorRecords && last->older; ++kept) last = last->older;
  FreeErrorChain(last->older);
  last->older = nullptr;
}

}  // namespace

ThreadErrorContext* GetThreadErrorContext() {
  Lock::CallOnce(CreateContextSlot, &g_contextSlotOnce, 0);
  if (!ThreadLocalStorage::IsAllocated(&g_contextSlot)) return &t_fallback;
  void* value = ThreadLocalStorage::GetValue(&g_contextSlot);
  if (value) return static_cast<ThreadErrorContext*>(value);
  ThreadErrorContext* context = new (std::nothrow) ThreadErrorContext{0, 0, nullptr};
  if (!context) return &t_fallback;
  ThreadLocalStorage::SetValue(&g_contextSlot, context);
  return context;
}

ThreadErrorContext* GetErrorContext() { return GetThreadErrorContext(); }

int32_t GetLastErrorCode() { return GetThreadErrorContext()->code; }

void SetLastErrorCode(int32_t code) { GetThreadErrorContext()->code = code; }

void SetLastOSError(uint32_t osError) { GetThreadErrorContext()->osError = osError; }

ErrorRecord* GetErrorChain() { return GetThreadErrorContext()->chain; }

ErrorRecord* PushErrorRecord(ErrorRecord* head, int32_t code, const char* message,
                             int32_t facility) {
  if (!g_chainEnabled.load(std::memory_order_relaxed)) return nullptr;
  if (!message) message = "";
  const int32_t depth = head ? head->depth + 1 : 0;
  const char* previous = head && head->text ? head->text : "";

  // The cut falls on the end of the text: the oldest part of the history.
  size_t size = std::strlen(message) + std::strlen(previous) + kTextOverhead;
  if (size > kMaxTextSize) size = kMaxTextSize;
  char stackText[kStackTextSize];
  char* formatted = size <= kStackTextSize ? stackText : new (std::nothrow) char[size];
  if (!formatted) return head;
  Tessaril::String::Format(formatted, size, "[%d] err=%d text=%s\n%s", depth, code, message,
                           previous);

  // Whatever runs short, the chain as it was stays intact.
  ErrorRecord* record = new (std::nothrow) ErrorRecord{nullptr, depth, nullptr, nullptr, code, facility};
  if (record) {
    record->message = CopyText(message, std::strlen(message));
    record->text = CopyText(formatted, std::strlen(formatted));
  }
  if (formatted != stackText) delete[] formatted;
  if (!record || !record->message || !record->text) {
    if (record) FreeRecord(record);
    return head;
  }
  if (!head) return record;

  ErrorRecord older = *head;
  *head = *record;
  head->older = record;
  *record = older;
  TrimChain(head);
  return head;
}

void FreeErrorChain(ErrorRecord* head) {
  while (head) {
    ErrorRecord* older = head->older;
    FreeRecord(head);
    head = older;
  }
}

void ReportError(int32_t code, const char* message, int32_t facility) {
  ThreadErrorContext* context = GetThreadErrorContext();
  ErrorRecord* result = PushErrorRecord(context->chain, code, message ? message : "", facility);
  if (!result) return;
  if (context == &t_fallback) {
    FreeErrorChain(result);
    return;
  }
  if (result != context->chain) FreeErrorChain(context->chain);
  context->chain = result;
}

void SetErrorChain(ErrorRecord* head) {
  ThreadErrorContext* context = GetThreadErrorContext();
  if (context == &t_fallback) {
    FreeErrorChain(head);
    return;
  }
  if (context->chain != head) FreeErrorChain(context->chain);
  context->chain = head;
}

void EnableErrorChain(bool enabled) { g_chainEnabled.store(enabled, std::memory_order_relaxed); }

bool ErrorChainHasCode(const ErrorRecord* head, int32_t code) {
  for (; head; head = head->older)
    if (head->code == code) return true;
  return false;
}

bool ErrorChainHasFacility(const ErrorRecord* head, int32_t facility) {
  for (; head; head = head->older)
    if (head->facility == facility) return true;
  return false;
}

bool ErrorChainHasOpenFailure(const ErrorRecord* head) {
  for (; head; head = head->older)
    if (head->facility == kFacilityFile && head->code == kOpenFailureCode) return true;
  return false;
}

bool ErrorChainCollectFacility(ErrorRecord* head, int32_t facility, ErrorRecordList* records) {
  bool found = false;
  for (; head; head = head->older) {
    if (head->facility != facility) continue;
    found = true;
    try {
      records->push_back(head);
    } catch (const std::bad_alloc&) {
      break;  // what was collected stays
    }
  }
  return found;
}

bool ErrorChainForEachFacility(ErrorRecord* head, int32_t facility,
                               void (*function)(ErrorRecord* record, void* user), void* user) {
  bool found = false;
  for (; head; head = head->older) {
    if (head->facility != facility) continue;
    found = true;
    function(head, user);
  }
  return found;
}
