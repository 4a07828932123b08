// Why a base-library call failed. The calls themselves return only a bool, so
// the reason is kept per thread: a code (with the OS error behind it, when
// there was one) and a short chain of records, so that a failure deep down a
// stack of layers can be told from the one its caller reports on top of it.
// Each record's text repeats the older ones beneath it, numbered, so a log
// line of the newest record shows the whole story, newest first. The chain
// is bounded (16 records): a loop that keeps failing must not grow it.
//
// A failing call sets a code (SetLastErrorCode) and pushes a record
// (ReportError). Recording can be switched off for the whole process; codes
// still work then.
//
// No locks: every thread has its own context, and a chain stays on the thread
// that built it. Records live in the allocator chain.
//
// Facility numbers say which part of the system pushed a record (see below).
#pragma once

#include <cstdint>
#include <vector>

#include "Tessaril/Sys/Allocator_STL.h"

/// One record of a thread's error chain; it owns both of its texts.
struct ErrorRecord {
  ErrorRecord* older;  // the next older record; null at the end
  int32_t depth;       // 0 for the oldest record; one more for each newer one
  char* text;          // "[depth] err=code text=message\n", then the older record's text; 4,095 characters at most
  char* message;       // copy of the message
  int32_t code;        // error code
  int32_t facility;    // who reported it
};

/// The calling thread's error state.
struct ThreadErrorContext {
  int32_t code;        // the base library's code of the last failure
  uint32_t osError;    // the OS error number behind it, when one was stored
  ErrorRecord* chain;  // newest record; null when empty
};

/// Facilities: who pushed a record.
enum : int32_t {
  kFacilityFile = 1,
  kFacilityPartialFileLock = 2,
  kFacilityArchive = 4,
  kFacilityStreamingFile = 20,
  kFacilityHttp = 21,
  kFacilityPartialFileHeader = 22,
};

/// A chain keeps this many records; pushing one more drops the oldest.
constexpr int32_t kMaxErrorRecords = 16;

/// Records collected by ErrorChainCollectFacility.
using ErrorRecordList = std::vector<ErrorRecord*, Tessaril::Memory::AllocSTL<ErrorRecord*>>;

/// The calling thread's context, created on first use. Never null: when no
/// context can be made (no thread-local slot, no memory) the thread gets a
/// fallback context of its own, which keeps codes but holds no chain.
ThreadErrorContext* GetThreadErrorContext();
/// The same.
ThreadErrorContext* GetErrorContext();

int32_t GetLastErrorCode();
void SetLastErrorCode(int32_t code);
void SetLastOSError(uint32_t osError);
ErrorRecord* GetErrorChain();

/// Adds a record (a null message counts as "") to this thread's chain. The
/// thread's code is left alone: callers set it with SetLastErrorCode. A no-op
/// while recording is off.
void ReportError(int32_t code, const char* message, int32_t facility);
/// Returns the new head. The head record keeps its address (it takes the new
/// contents and its old contents move to a new record behind it), so pointers
/// to the head stay valid. Null while recording is off; `head` itself, with
/// nothing added, when there is no memory for the record.
[[nodiscard]] ErrorRecord* PushErrorRecord(ErrorRecord* head, int32_t code, const char* message,
                                           int32_t facility);
/// Frees all records of a chain and their texts.
void FreeErrorChain(ErrorRecord* head);
/// Gives this thread the chain (null: none), freeing the one it replaces
/// unless it is the same.
void SetErrorChain(ErrorRecord* head);
/// Recording of records for every thread; on until switched off.
void EnableErrorChain(bool enabled);

bool ErrorChainHasCode(const ErrorRecord* head, int32_t code);
bool ErrorChainHasFacility(const ErrorRecord* head, int32_t facility);
/// True when a record says the file layer could not open a file (facility 1,
/// code 4), however deep it lies under later records.
bool ErrorChainHasOpenFailure(const ErrorRecord* head);
/// Adds the facility's records to `records`, newest first; false when it has
/// none.
bool ErrorChainCollectFacility(ErrorRecord* head, int32_t facility, ErrorRecordList* records);
/// The same as a callback, function(record, user), for callers that need no
/// list; false when the facility has no record.
bool ErrorChainForEachFacility(ErrorRecord* head, int32_t facility,
                               void (*function)(ErrorRecord* record, void* user), void* user);
