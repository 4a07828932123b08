// The per-thread last error of the base library: a last error code, the
// operating system's error number stored with it, and a chain of at most 16
// error records whose texts read as a numbered history of what went wrong on
// this thread, newest first.
//
// Base-library calls report failure by their result and leave the reason
// here: callers that fail store a code (SetLastErrorCode) and push a record
// (ReportError). The chain can be switched off process-wide; the codes keep
// working then.
//
// Everything is per thread and takes no lock; a chain must not be handed to
// another thread. Records and their texts come from the allocator chain.
//
// Facilities: 1 file layer, 2 lock files of partial files, 4 archive library,
// 20 streaming file layer, 21 HTTP transfers, 22 partial-file headers and
// trailers.
#pragma once

#include <cstdint>
#include <vector>

#include "Tessaril/Sys/Allocator_STL.h"

/// One link of a thread's error chain. The record owns both texts.
struct ErrorRecord {
  ErrorRecord* older;  // the next older record; null at the end
  int32_t depth;       // 0 for the first record of a chain; each newer one is its predecessor's + 1
  char* text;          // "[depth] err=code text=message\n" followed by the older text; at most 4,095 characters
  char* message;       // copy of the message
  int32_t code;        // error code
  int32_t facility;    // who reported it
};

/// The calling thread's error state.
struct ThreadErrorContext {
  int32_t code;        // last error code set by the base library
  uint32_t osError;    // last operating-system error number stored with it
  ErrorRecord* chain;  // head of the thread's error chain; null when empty
};

/// Facilities in use.
enum : int32_t {
  kFacilityFile = 1,
  kFacilityPartialFileLock = 2,
  kFacilityArchive = 4,
  kFacilityStreamingFile = 20,
  kFacilityHttp = 21,
  kFacilityPartialFileHeader = 22,
};

/// Most records a chain holds; a push beyond frees the oldest.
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

/// Pushes a record onto the calling thread's chain (message null = "") and
/// keeps the result as the thread's chain. The code is not stored. Nothing
/// happens while the chain is switched off.
void ReportError(int32_t code, const char* message, int32_t facility);
/// The chain's head after the push: the same record as `head` when there was
/// one (the head keeps its address and takes the new contents). Null, with
/// nothing changed, while the chain is switched off; `head` unchanged when
/// memory runs out.
[[nodiscard]] ErrorRecord* PushErrorRecord(ErrorRecord* head, int32_t code, const char* message,
                                           int32_t facility);
/// Frees every record of the chain with its texts.
void FreeErrorChain(ErrorRecord* head);
/// Makes the chain the calling thread's; the previous chain is freed unless it
/// is the same one. Null empties the thread's chain.
void SetErrorChain(ErrorRecord* head);
/// Switches the recording of records on or off for all threads (on at start).
void EnableErrorChain(bool enabled);

bool ErrorChainHasCode(const ErrorRecord* head, int32_t code);
bool ErrorChainHasFacility(const ErrorRecord* head, int32_t facility);
/// True when some record is a file-layer open failure (facility 1, code 4).
bool ErrorChainHasOpenFailure(const ErrorRecord* head);
/// Appends every record of the facility, newest first; true when there was one.
bool ErrorChainCollectFacility(ErrorRecord* head, int32_t facility, ErrorRecordList* records);
/// Calls function(record, user) for every record of the facility, newest
/// first; true when there was one.
bool ErrorChainForEachFacility(ErrorRecord* head, int32_t facility,
                               void (*function)(ErrorRecord* record, void* user), void* user);
