// The base library's logs: printf-style lines into named text files.
//
// A caller names a file (absolute, or relative to the channel's base folder,
// which is normally the program's) and a channel. Opening a file for every
// line would be slow, so the log keeps up to 16 of them open in slots. It
// stamps every line with the UTC time of day, writes a start header the first
// time a slot opens a file and a day header when it opens a file that did
// not exist before. One background thread (started with the first file the
// log opens) closes files left open or idle too long, so that a running
// program's logs can be read and copied. A slot that
// another name takes over starts afresh: that name's first file gets the
// start header too. Channels carry the settings (open mode, headers, limits,
// base folder, disabled, without time stamps); 0 is the default, 1 and 2 close
// their files at every flush pass, 3 writes nothing, 4 hands its lines to the
// log callback, 5 and above take every setting from channel 0.
//
// The caller's text is formatted with our Format (Format.h) and the caller's
// format string: text given as an argument is data, whatever it contains.
// Every operation takes the log's one lock, so lines of different threads
// never interleave. The manager, its channel table and its open files live on
// the run-time library's heap, outside the allocator chain.
//
// Files are opened through the file layer (below the streaming layer) with
// read sharing only: on Windows other processes may read a log file while it
// is open but not write it. Each open file has a write buffer of its own; a
// file opened in text mode (Windows, a mode without "b") gets CR LF line ends.
// A log operation leaves the calling thread's error state (ThreadErrorContext)
// as it found it.
//
// The service "Tessaril::Log" uses "Tessaril::Time", "Tessaril::File",
// "Tessaril::Thread", "Tessaril::ThreadLocalStorage" and "Tessaril::Memory",
// so that all of them outlive its shutdown; from the shutdown on, every log
// operation does nothing.
//
// Generic code only: core/Source/System/Log/Log.cpp.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "Tessaril/Lock.h"
#include "Tessaril/Thread.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace File {
struct FileHandle;
}  // namespace File

namespace Log {

/// Open files the log keeps.
constexpr int kFileSlotCount = 16;
/// Size of a name's copy and of an expanded path, terminator included. A
/// name or path that does not fit is refused (the line is dropped), never cut.
constexpr size_t kPathSize = 1024;
/// Size of the buffer each header text is formatted into.
constexpr size_t kHeaderSize = 4096;
/// Size of the text handed to the log callback (a longer text is cut).
constexpr size_t kCallbackTextSize = 1024;
/// Longest line text written to a file; a longer one is cut there.
constexpr size_t kMaxLineSize = 1 << 20;
/// First capacity of the string pool.
constexpr uint32_t kStringPoolInitialSize = 4096;
/// Write buffer of an open file.
constexpr uint32_t kStreamBufferSize = 4096;
/// Highest channel number; a higher one is refused (nothing is written).
constexpr int32_t kMaxChannel = 1023;
/// The flush thread wakes this often and runs a pass after more than
/// kFlushPassInterval milliseconds.
constexpr uint32_t kFlushWakeInterval = 100;
constexpr uint32_t kFlushPassInterval = 5000;

/// Channels as the log creates them.
enum : int32_t {
  kChannelDefault = 0,   // mode "a", 30 s open / 15 s idle limits, the program's folder
  kChannelClosing1 = 1,  // channel 0 with an open limit of 1 ms: closed at every pass
  kChannelClosing2 = 2,
  kChannelDisabled = 3,  // nothing is written
  kChannelCallback = 4,  // lines go to the log callback instead of a file
  kChannelStreaming = 5, // all settings from channel 0 ("Logs/Streaming.log")
};

/// Manager states.
enum : int32_t {
  kStateNotStarted = 0,
  kStateRunning = 1,
  kStateShutDown = -1,
};

/// Makes a new header text (kHeaderSize bytes from the run-time heap, freed by
/// the caller with FreeText); null when no memory is left.
typedef char* (*HeaderFunction)();
/// The log callback of channel 4: the caller's file name and the formatted text.
typedef void (*Callback)(const char* fileName, const char* text);

/// The clocks the log reads; replaceable so that tests need not wait.
struct ClockSource {
  Time::Timestamp (*now)();   // wall clock: start time, line stamps, day headers
  uint32_t (*milliseconds)();  // 32-bit millisecond tick: open and idle times, the flush thread
};

/// An open log file: a file-layer handle and its write buffer.
struct Stream {
  File::FileHandle* handle;
  bool textMode;  // line feeds are written as CR LF
  bool append;    // every buffer flush goes to the end of the file
  bool failed;    // a write failed: the file's text is dropped until the file is closed
  uint32_t used;  // bytes in buffer
  char buffer[kStreamBufferSize];
};

/// One file slot. Name and path live in the manager's string pool.
struct FileSlot {
  const char* name;         // as the caller passed it; null = free slot
  const char* path;         // the expanded full path; null until expanded
  Stream* file;             // null = closed
  int32_t channel;
  uint32_t timeOpened;      // millisecond tick
  uint32_t timeLastWrite;   // millisecond tick
  bool startHeaderWritten;
  bool reopenRequested;     // the next open closes and reopens the file; the system never sets it
};

/// One channel. A zero or null field takes channel 0's value.
struct ChannelSettings {
  const char* mode;            // run-time library open mode ("a", "w", "ab", ...)
  HeaderFunction startHeader;  // written the first time a slot opens a file
  HeaderFunction dayHeader;    // written when a slot opens a file that did not exist
  bool disabled;               // nothing is written (also when channel 0 is disabled)
  bool noTimestamp;            // lines get no stamp (also when channel 0 has the flag)
  uint32_t openLimit;          // ms: a file open longer is closed by the next pass
  uint32_t idleLimit;          // ms: a file not written for longer is closed by the next pass
  char* baseFolder;            // own copy; relative names are resolved against it
};

/// The process's log manager (its state is kept beside it, see GetState).
struct Manager {
  Time::Timestamp startTime;  // wall clock when logging started (headers, %T, %Y)
  FileSlot slots[kFileSlotCount];
  char* pool;                 // the slots' names and paths
  uint32_t poolUsed;
  uint32_t poolCapacity;
  int32_t channelCount;       // entries of the channel table
  Tessaril::Lock::Mutex lock; // guards everything here and the channel table
  Tessaril::Lock::Event wake; // signalled by the shutdown to end the flush thread's wait
  Thread::ThreadRecord* flushThread;
  bool flushThreadStarted;
  std::atomic<bool> flushThreadEnded;
};

// ---- The calls of the system ----------------------------------------------

/// One line on the channel: Lock, WriteV when the channel is enabled, Unlock.
/// The caller supplies the line feed. Does nothing after the shutdown.
void Printf(int32_t channel, const char* fileName, const char* format, ...);
void PrintfV(int32_t channel, const char* fileName, const char* format, va_list arguments);
/// The write step of Printf, without lock and enable test (the caller holds
/// the lock). An empty text (also the "" of a format Format refuses) writes nothing.
void WriteV(int32_t channel, const char* fileName, const char* format, va_list arguments);
/// Printf on channel 0 into "Logs/repair-on-demand.log".
void RepairLogV(const char* format, va_list arguments);
/// Under the lock, closes every open file (a forced flush pass).
void CloseFiles(int32_t channel);
/// Creates the manager when it does not exist (once, however many threads ask).
void Initialize();
/// Starts the log when needed, makes sure the channel exists and enters the
/// lock. False (and no lock held) after the shutdown, for a channel outside
/// 0..kMaxChannel and when the channel table cannot grow.
[[nodiscard]] bool Lock(int32_t channel);
/// Leaves the lock; true.
bool Unlock();
/// The shutdown callback of "Tessaril::Log": stops and joins the flush thread,
/// lets a running write finish, closes every file and frees everything. Once.
void Shutdown();

/// Installs the channel-4 callback (null: lines on channel 4 are dropped).
/// Nothing in the system installs one.
void SetCallback(Callback callback);
/// Replaces the clocks (null: the system's, Time::GetCurrentTime and the low
/// 32 bits of Time::GetTickMilliseconds). The source must outlive its use.
void SetClockSource(const ClockSource* source);
/// Frees a header text.
void FreeText(char* text);

/// kStateNotStarted, kStateRunning or kStateShutDown.
[[nodiscard]] int32_t GetState();
/// The manager; null before Initialize and after the shutdown. Read it under the lock.
[[nodiscard]] const Manager* GetManager();

// ---- Steps (the caller holds the lock) --------------------------------------

/// Grows the channel table to hold the channel, filling the defaults of
/// channels 0-4 that did not exist; false when no memory is left.
[[nodiscard]] bool EnsureChannels(int32_t channel);
/// The slot's open file for the name, opened (with its header) when needed.
/// False, with *stream null, when the name cannot be expanded or the file
/// cannot be opened; *slot is the slot's index whenever one was chosen, else -1.
[[nodiscard]] bool OpenFile(int32_t channel, const char* name, Stream** stream, int32_t* slot);
/// The slot of the name: the one holding it, else the first free one, else
/// the closed one written longest ago, else the open one written longest ago
/// (its file is closed). A slot taken over by another name starts afresh.
[[nodiscard]] int32_t FindFileSlot(const char* name, uint32_t now);
/// The full path of a name on a channel into path (kPathSize bytes), its
/// folders created; %T and %Y in the file part are expanded from the start
/// time, %% gives %, any other % pair gives nothing. Separators become the
/// platform's own (backslashes on Windows, slashes elsewhere). False when the
/// name or the path does not fit.
[[nodiscard]] bool ExpandFileName(const char* name, int32_t channel, char* path);
/// Closes every open file past its channel's open or idle limit; forced: all.
void CloseIdleFiles(bool forced);
/// The header texts (free them with FreeText).
[[nodiscard]] char* FormatStartHeader();
[[nodiscard]] char* FormatDayHeader();
/// Writes the line stamp "HH:MM:SS.ffff " of the time.
void WriteTimestamp(Stream* stream, Time::Timestamp time);
/// Copies the string into the pool (rebuilt when full); the copy, or null
/// when no memory is left. Pointers to strings no slot holds become invalid.
[[nodiscard]] const char* InternString(const char* text);
/// The flush thread's body; the argument is the tick its passes count from.
int32_t FlushThreadProc(void* argument);

/// Channel settings. A channel inherits every setting it leaves at zero from
/// channel 0, so one change there reaches all of them; a switch-off flag
/// counts when either the channel or channel 0 has it. Channels past the
/// table behave as channel 5, which sets nothing of its own.
[[nodiscard]] const char* GetChannelMode(int32_t channel);
[[nodiscard]] HeaderFunction GetChannelStartHeader(int32_t channel);
[[nodiscard]] HeaderFunction GetChannelDayHeader(int32_t channel);
[[nodiscard]] uint32_t GetChannelOpenLimit(int32_t channel);
[[nodiscard]] uint32_t GetChannelIdleLimit(int32_t channel);
/// The channel's own base folder, or channel 0's when it has none.
[[nodiscard]] const char* GetChannelBaseFolder(int32_t channel);
[[nodiscard]] bool IsChannelEnabled(int32_t channel);
[[nodiscard]] bool IsChannelTimestamped(int32_t channel);

}  // namespace Log
}  // namespace Tessaril
