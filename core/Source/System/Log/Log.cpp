// The base library's logs (see Log.h): the manager and its start and
// shutdown, the channel table, the file slots and their string pool, the name
// expansion, the headers and line stamps, the buffered log streams over the
// file layer, the flush thread and the "Tessaril::Log" registration.
//
// One portable body: files are opened through the file layer, whose Windows
// layer opens with FILE_SHARE_READ when asked for read sharing only (deny
// write, what _wfsopen with _SH_DENYWR gave) and whose POSIX layer opens
// plainly. Only the text-mode default and the path separator depend on the
// platform.
//
// Start and shutdown. The manager is created once (CallOnce) and started
// once (CallOnce: start time, state 0 -> 1); the flush thread starts only
// with the first file the log opens, since it has nothing to do before: a
// program whose lines all go to channel 3 or 4 never gets one. Every Lock
// raises a count of callers inside the log before it tests the state; the shutdown sets the
// state to -1 first and then waits for that count to drop to 0, so nobody
// is inside the lock when it tears the manager down, and every later Lock
// sees -1 and gives up.
#include "Tessaril/Log.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/Using.h"

namespace Tessaril {
namespace Log {

namespace {

namespace Locks = ::Tessaril::Lock;

constexpr uint32_t kDefaultOpenLimit = 30000;
constexpr uint32_t kDefaultIdleLimit = 15000;
constexpr uint32_t kFlushThreadStack = 65536;
/// How long the shutdown waits for callers still inside the log (a thread
/// that the system ended while it held the lock never leaves).
constexpr uint32_t kShutdownWaitLimit = 2000;
constexpr const char kHyphenLine[] = "#-----------------------------------------------------------\n";
static_assert(sizeof kHyphenLine == 1 + 59 + 1 + 1, "a number sign, 59 hyphens, a line feed");

#if TESSARIL_OS_WIN32
constexpr char kSeparator = '\\';
constexpr bool kTextModeByDefault = true;
#else
constexpr char kSeparator = '/';
constexpr bool kTextModeByDefault = false;
#endif

std::atomic<int32_t> g_state{kStateNotStarted};
std::atomic<Manager*> g_manager{nullptr};
std::atomic<int32_t> g_inside{0};  // callers between the start of Lock and Unlock
Locks::OnceFlag g_createOnce;
Locks::OnceFlag g_startOnce;
ChannelSettings* g_channels = nullptr;  // channelCount entries; under the lock
std::atomic<Callback> g_callback{nullptr};
std::atomic<const ClockSource*> g_clock{nullptr};

Manager* TheManager() { return g_manager.load(std::memory_order_acquire); }

Time::Timestamp Now() {
  const ClockSource* clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock->now() : Time::GetCurrentTime();
}

uint32_t Tick() {
  const ClockSource* clock = g_clock.load(std::memory_order_acquire);
  return clock ? clock->milliseconds() : static_cast<uint32_t>(Time::GetTickMilliseconds());
}

// Keeps the calling thread's error state as it was: the file layer reports
// its failures there, and a log line must not change what its caller reads.
class KeepErrorState {
 public:
  KeepErrorState() : context_(GetThreadErrorContext()) {
    code_ = context_->code;
    osError_ = context_->osError;
    chain_ = context_->chain;
    context_->chain = nullptr;
  }
  ~KeepErrorState() {
    ErrorRecord* added = context_->chain;
    context_->chain = chain_;
    context_->code = code_;
    context_->osError = osError_;
    FreeErrorChain(added);
  }
  KeepErrorState(const KeepErrorState&) = delete;
  KeepErrorState& operator=(const KeepErrorState&) = delete;

 private:
  ThreadErrorContext* context_;
  int32_t code_;
  uint32_t osError_;
  ErrorRecord* chain_;
};

// The caller's text, formatted into a local buffer or, when it does not fit,
// a heap buffer doubled up to kMaxLineSize.
class FormattedText {
 public:
  FormattedText(const char* format, va_list arguments) {
    size_t size = sizeof local_;
    text_ = local_;
    length_ = FormatOnce(local_, size, format, arguments);
    // A result that fills the buffer may have been cut: try a larger one.
    while (length_ + 1 == size && size < kMaxLineSize) {
      size *= 2;
      char* larger = static_cast<char*>(std::malloc(size));
      if (!larger) break;
      length_ = FormatOnce(larger, size, format, arguments);
      if (text_ != local_) std::free(text_);
      text_ = larger;
    }
  }
  ~FormattedText() {
    if (text_ != local_) std::free(text_);
  }
  FormattedText(const FormattedText&) = delete;
  FormattedText& operator=(const FormattedText&) = delete;

  const char* Text() const { return text_; }
  size_t Length() const { return length_; }

 private:
  static size_t FormatOnce(char* buffer, size_t size, const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const size_t length = String::FormatV(buffer, size, format, copy);
    va_end(copy);
    return length;
  }

  char local_[1024];
  char* text_;
  size_t length_;
};

// ---- Streams ------------------------------------------------------------------

void FlushStream(Stream* stream) {
  if (stream->used == 0) return;
  if (!stream->failed) {
    bool ok = true;
    if (stream->append) ok = File::SetPosition(stream->handle, File::kOriginEnd, 0);
    if (!ok || !File::WriteCount(stream->handle, stream->buffer, stream->used)) stream->failed = true;
  }
  stream->used = 0;
}

void PutByte(Stream* stream, char byte) {
  if (stream->used == kStreamBufferSize) FlushStream(stream);
  stream->buffer[stream->used++] = byte;
}

void WriteStream(Stream* stream, const char* data, size_t size) {
  while (size > 0) {
    if (stream->used == kStreamBufferSize) FlushStream(stream);
    size_t room = kStreamBufferSize - stream->used;
    size_t run = size < room ? size : room;
    if (stream->textMode) {
      const void* feed = std::memchr(data, '\n', run);
      if (feed) run = size_t(static_cast<const char*>(feed) - data);
    }
    std::memcpy(stream->buffer + stream->used, data, run);
    stream->used += uint32_t(run);
    data += run;
    size -= run;
    if (stream->textMode && size > 0 && *data == '\n') {
      PutByte(stream, '\r');
      PutByte(stream, '\n');
      ++data;
      --size;
    }
  }
}

void WriteText(Stream* stream, const char* text) { WriteStream(stream, text, std::strlen(text)); }

// Open flags for a run-time library mode: "r", "w" or "a", optionally with
// "+", "b" or "t". Writers share reading only (others may read the file, not
// write it); the read-only mode shares both. False for any other mode.
bool ParseMode(const char* mode, uint32_t* flags, bool* append, bool* textMode) {
  if (!mode) return false;
  const bool update = std::strchr(mode, '+') != nullptr;
  if (std::strchr(mode, 'b')) {
    *textMode = false;
  } else if (std::strchr(mode, 't')) {
    *textMode = true;
  } else {
    *textMode = kTextModeByDefault;
  }
  *append = false;
  switch (mode[0]) {
    case 'r':
      *flags = File::kOpenRead | File::kOpenExisting | File::kOpenShareRead;
      if (update) *flags |= File::kOpenWrite;
      return true;
    case 'w':
      *flags = File::kOpenWrite | File::kOpenTruncate | File::kOpenShareRead;
      if (update) *flags |= File::kOpenRead;
      return true;
    case 'a':
      *flags = File::kOpenWrite | File::kOpenAppend | File::kOpenShareRead;
      if (update) *flags |= File::kOpenRead;
      *append = true;
      return true;
    default:
      return false;
  }
}

Stream* OpenStream(const char* path, const char* mode) {
  uint32_t flags = 0;
  bool append = false;
  bool textMode = false;
  if (!ParseMode(mode, &flags, &append, &textMode)) return nullptr;
  auto* stream = static_cast<Stream*>(std::calloc(1, sizeof(Stream)));
  if (!stream) return nullptr;
  // Below the streaming layer: a log file is never a streamed file.
  if (!File::OpenOnStack(File::FileStack::BorrowDefaultBelowStreaming(), path, flags, &stream->handle)) {
    std::free(stream);
    return nullptr;
  }
  stream->append = append;
  stream->textMode = textMode;
  return stream;
}

void CloseStream(Stream* stream) {
  if (!stream) return;
  FlushStream(stream);
  (void)File::Close(stream->handle);
  std::free(stream);
}

// ---- Channels -------------------------------------------------------------------

const ChannelSettings* ChannelAt(int32_t channel) {
  const Manager* manager = TheManager();
  if (!manager || !g_channels || channel < 0 || channel >= manager->channelCount) return nullptr;
  return &g_channels[channel];
}

const ChannelSettings kNoSettings = {};

const ChannelSettings& Channel0() {
  const ChannelSettings* settings = ChannelAt(0);
  return settings ? *settings : kNoSettings;
}

char* CopyText(const char* text) {
  if (!text) return nullptr;
  const size_t size = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(size));
  if (copy) std::memcpy(copy, text, size);
  return copy;
}

// The program's folder with a trailing separator; null when unknown or when
// the separator does not fit.
char* ProgramFolder() {
  char folder[kPathSize];
  if (!System::GetExecutableDirectory(folder, sizeof folder - 1)) return nullptr;
  const size_t length = std::strlen(folder);
  if (length == 0) return nullptr;
  if (folder[length - 1] != '/' && folder[length - 1] != '\\') {
    folder[length] = '/';
    folder[length + 1] = '\0';
  }
  return CopyText(folder);
}

// ---- Name expansion ---------------------------------------------------------------

// A bounded text being built; once something did not fit it stays failed.
class PathBuilder {
 public:
  explicit PathBuilder(char* buffer) : buffer_(buffer) { buffer_[0] = '\0'; }
  void Append(const char* text, size_t length) {
    if (!ok_ || length >= kPathSize - length_) {
      ok_ = false;
      return;
    }
    std::memcpy(buffer_ + length_, text, length);
    length_ += length;
    buffer_[length_] = '\0';
  }
  void Append(const char* text) { Append(text, std::strlen(text)); }
  void AppendChar(char c) { Append(&c, 1); }
  void EndWithSeparator() {
    if (length_ > 0 && buffer_[length_ - 1] != '/' && buffer_[length_ - 1] != '\\') AppendChar('/');
  }
  bool ok() const { return ok_; }
  size_t length() const { return length_; }

 private:
  char* buffer_;
  size_t length_ = 0;
  bool ok_ = true;
};

bool IsAbsolute(const char* path) { return path && path[0] && File::IsAbsolutePath(path); }

// The folder that a relative name on the channel is resolved against; the
// text goes to the builder (nothing when there is no base).
void AppendBase(int32_t channel, PathBuilder* path) {
  const char* q = Channel0().baseFolder;
  const char* r = nullptr;
  if (channel != 0) {
    const ChannelSettings* own = ChannelAt(channel);
    r = own && own->baseFolder ? own->baseFolder : q;
  }
  if (q && !r) {
    path->Append(q);
  } else if (q && r) {
    if (IsAbsolute(q) && !IsAbsolute(r)) {
      path->Append(q);
      path->EndWithSeparator();
    }
    path->Append(r);
  } else if (r) {
    path->Append(r);
  }
  path->EndWithSeparator();
}

}  // namespace

// ---- Headers and stamps ------------------------------------------------------------

void FreeText(char* text) { std::free(text); }

char* FormatStartHeader() {
  char* text = static_cast<char*>(std::malloc(kHeaderSize));
  if (!text) return nullptr;
  const Manager* manager = TheManager();
  Time::CalendarTime start;
  Time::ToCalendar(manager ? manager->startTime : Now(), &start);
  char computer[256];
  System::GetComputerName(computer, sizeof computer);
  String::Format(text, kHeaderSize,
                 "\n%s# System started at %04d-%02d-%02d %02d:%02d:%02d.%04d\n# system: %s\n%s", kHyphenLine,
                 start.year, start.month, start.day, start.hour, start.minute, start.second,
                 start.nanosecond / 100000, computer, kHyphenLine);
  return text;
}

char* FormatDayHeader() {
  char* text = static_cast<char*>(std::malloc(kHeaderSize));
  if (!text) return nullptr;
  Time::CalendarTime today;
  Time::ToCalendar(Now(), &today);
  char computer[256];
  System::GetComputerName(computer, sizeof computer);
  String::Format(text, kHeaderSize, "\n%s# %04d-%02d-%02d\n# system: %s\n%s", kHyphenLine, today.year,
                 today.month, today.day, computer, kHyphenLine);
  return text;
}

void WriteTimestamp(Stream* stream, Time::Timestamp time) {
  Time::CalendarTime calendar;
  Time::ToCalendar(time, &calendar);
  char stamp[32];
  const size_t length = String::Format(stamp, sizeof stamp, "%02d:%02d:%02d.%04d ", calendar.hour,
                                       calendar.minute, calendar.second, calendar.nanosecond / 100000);
  WriteStream(stream, stamp, length);
}

// ---- Channel getters ------------------------------------------------------------------

const char* GetChannelMode(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  const char* mode = own && own->mode ? own->mode : Channel0().mode;
  return mode ? mode : "a";
}

HeaderFunction GetChannelStartHeader(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return own && own->startHeader ? own->startHeader : Channel0().startHeader;
}

HeaderFunction GetChannelDayHeader(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return own && own->dayHeader ? own->dayHeader : Channel0().dayHeader;
}

uint32_t GetChannelOpenLimit(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return own && own->openLimit ? own->openLimit : Channel0().openLimit;
}

uint32_t GetChannelIdleLimit(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return own && own->idleLimit ? own->idleLimit : Channel0().idleLimit;
}

const char* GetChannelBaseFolder(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return own && own->baseFolder ? own->baseFolder : Channel0().baseFolder;
}

bool IsChannelEnabled(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return !(own && own->disabled) && !Channel0().disabled;
}

bool IsChannelTimestamped(int32_t channel) {
  const ChannelSettings* own = ChannelAt(channel);
  return !(own && own->noTimestamp) && !Channel0().noTimestamp;
}

// ---- Lifecycle ------------------------------------------------------------------------

namespace {

void CreateManager(uintptr_t) {
  if (g_state.load() == kStateShutDown) return;
  void* memory = std::calloc(1, sizeof(Manager));
  if (!memory) return;
  Manager* manager = new (memory) Manager();
  Locks::InitMutex(&manager->lock);
  Locks::EventCreate(&manager->wake);
  g_manager.store(manager, std::memory_order_release);
}

void StartLog(uintptr_t) {
  Manager* manager = TheManager();
  manager->startTime = Now();
  int32_t expected = kStateNotStarted;
  (void)g_state.compare_exchange_strong(expected, kStateRunning);
}

// Starts the flush thread with the first file the log opens (under the lock).
void StartFlushThread(Manager* manager) {
  if (manager->flushThreadStarted) return;
  manager->flushThreadStarted = true;
  // The passes count from now, not from whenever the thread first runs: a
  // thread that starts late must not push its first pass back.
  void* startTick = reinterpret_cast<void*>(static_cast<uintptr_t>(Tick()));
  if (!Thread::Create(FlushThreadProc, startTick, &manager->flushThread, "", 0, kFlushThreadStack)) {
    manager->flushThread = nullptr;
    manager->flushThreadEnded.store(true);
  }
}

// A slot taken over by another name: empty, as if it had never been used.
void ResetSlot(FileSlot* slot) { *slot = FileSlot{}; }

}  // namespace

void Initialize() { Locks::CallOnce(CreateManager, &g_createOnce, 0); }

int32_t GetState() { return g_state.load(); }

const Manager* GetManager() { return TheManager(); }

void SetCallback(Callback callback) { g_callback.store(callback); }

void SetClockSource(const ClockSource* source) { g_clock.store(source, std::memory_order_release); }

bool Lock(int32_t channel) {
  if (channel < 0 || channel > kMaxChannel) return false;
  g_inside.fetch_add(1);
  if (g_state.load() == kStateShutDown) {
    g_inside.fetch_sub(1);
    return false;
  }
  Initialize();
  Manager* manager = TheManager();
  if (!manager) {
    g_inside.fetch_sub(1);
    return false;
  }
  Locks::CallOnce(StartLog, &g_startOnce, 0);
  Locks::EnterMutex(&manager->lock);
  if (!EnsureChannels(channel)) {
    Locks::LeaveMutex(&manager->lock);
    g_inside.fetch_sub(1);
    return false;
  }
  return true;
}

bool Unlock() {
  Locks::LeaveMutex(&TheManager()->lock);
  g_inside.fetch_sub(1);
  return true;
}

bool EnsureChannels(int32_t channel) {
  Manager* manager = TheManager();
  if (!manager || channel < 0 || channel > kMaxChannel) return false;
  if (channel < manager->channelCount) return true;
  const int32_t oldCount = manager->channelCount;
  const int32_t count = (channel > 5 ? channel : 5) + 1;
  auto* table = static_cast<ChannelSettings*>(std::calloc(size_t(count), sizeof(ChannelSettings)));
  if (!table) return false;
  if (oldCount > 0) std::memcpy(table, g_channels, size_t(oldCount) * sizeof(ChannelSettings));
  std::free(g_channels);
  g_channels = table;
  if (oldCount == 0) {
    ChannelSettings& defaults = table[0];
    defaults.mode = "a";
    defaults.startHeader = FormatStartHeader;
    defaults.dayHeader = FormatDayHeader;
    defaults.openLimit = kDefaultOpenLimit;
    defaults.idleLimit = kDefaultIdleLimit;
    defaults.baseFolder = ProgramFolder();
  }
  for (int32_t i = oldCount > 1 ? oldCount : 1; i <= 4; ++i) {
    table[i] = table[0];
    table[i].baseFolder = CopyText(table[0].baseFolder);
    if (i == 1 || i == 2) table[i].openLimit = 1;
    if (i == 3) table[i].disabled = true;
  }
  manager->channelCount = count;
  return true;
}

const char* InternString(const char* text) {
  Manager* manager = TheManager();
  if (!manager || !text) return nullptr;
  const size_t size = std::strlen(text) + 1;
  if (manager->pool && size <= manager->poolCapacity - manager->poolUsed) {
    char* copy = manager->pool + manager->poolUsed;
    std::memcpy(copy, text, size);
    manager->poolUsed += uint32_t(size);
    return copy;
  }
  // Rebuild: the slots' texts and the new one go to a new buffer, the old
  // capacity doubled as often as needed.
  size_t needed = size;
  for (const FileSlot& slot : manager->slots) {
    if (slot.name) needed += std::strlen(slot.name) + 1;
    if (slot.path) needed += std::strlen(slot.path) + 1;
  }
  size_t capacity = manager->poolCapacity ? manager->poolCapacity : kStringPoolInitialSize;
  while (capacity < needed) {
    if (capacity > UINT32_MAX / 2) return nullptr;
    capacity *= 2;
  }
  char* pool = static_cast<char*>(std::malloc(capacity));
  if (!pool) return nullptr;
  size_t used = 0;
  auto move = [&](const char** text) {
    if (!*text) return;
    const size_t length = std::strlen(*text) + 1;
    std::memcpy(pool + used, *text, length);
    *text = pool + used;
    used += length;
  };
  for (FileSlot& slot : manager->slots) {
    move(&slot.name);
    move(&slot.path);
  }
  char* copy = pool + used;
  std::memcpy(copy, text, size);  // before the old pool goes: the text may lie in it
  used += size;
  std::free(manager->pool);
  manager->pool = pool;
  manager->poolUsed = uint32_t(used);
  manager->poolCapacity = uint32_t(capacity);
  return copy;
}

int32_t FindFileSlot(const char* name, uint32_t now) {
  Manager* manager = TheManager();
  FileSlot* slots = manager->slots;
  for (int32_t i = 0; i < kFileSlotCount; ++i)
    if (slots[i].name && std::strcmp(slots[i].name, name) == 0) return i;
  for (int32_t i = 0; i < kFileSlotCount; ++i)
    if (!slots[i].name) return i;
  // Take a slot over: the closed one written longest ago, else the open one.
  int32_t chosen = -1;
  for (int pass = 0; pass < 2 && chosen < 0; ++pass) {
    uint32_t oldest = 0;
    for (int32_t i = 0; i < kFileSlotCount; ++i) {
      if (pass == 0 && slots[i].file) continue;
      const uint32_t age = now - slots[i].timeLastWrite;
      if (chosen < 0 || age > oldest) {
        chosen = i;
        oldest = age;
      }
    }
  }
  // The new name starts afresh in it (its own start header included).
  CloseStream(slots[chosen].file);
  ResetSlot(&slots[chosen]);
  return chosen;
}

bool ExpandFileName(const char* name, int32_t channel, char* path) {
  path[0] = '\0';
  if (!name) return false;
  const size_t nameLength = std::strlen(name);
  if (nameLength >= kPathSize) return false;
  char copy[kPathSize];
  for (size_t i = 0; i <= nameLength; ++i) copy[i] = name[i] == '\\' ? '/' : name[i];
  const char* lastSlash = std::strrchr(copy, '/');
  const size_t folderLength = lastSlash ? size_t(lastSlash - copy) + 1 : 0;  // with its slash
  const char* filePart = copy + folderLength;

  PathBuilder builder(path);
  char folder[kPathSize];
  std::memcpy(folder, copy, folderLength);
  folder[folderLength] = '\0';
  if (!IsAbsolute(folder)) AppendBase(channel, &builder);
  builder.Append(folder, folderLength);
  if (!builder.ok()) return false;
  if (builder.length() > 0) {
    File::FileStack below = File::FileStack::BorrowDefaultBelowStreaming();
    if (File::GetPathKindOnStack(below, path) != File::kPathDirectory)
      (void)File::CreateDirectoryEx(path, true, true);  // a failure shows at the open
  }

  const Manager* manager = TheManager();
  Time::CalendarTime start;
  Time::ToCalendar(manager ? manager->startTime : Now(), &start);
  for (const char* p = filePart; *p; ++p) {
    if (*p != '%') {
      builder.AppendChar(*p);
      continue;
    }
    const char code = *++p;
    if (code == '\0') break;
    char expansion[32];
    if (code == '%') {
      builder.AppendChar('%');
    } else if (code == 'T') {
      String::Format(expansion, sizeof expansion, "%02d%02d%02d-%02d%02d%02d", start.year % 100, start.month,
                     start.day, start.hour, start.minute, start.second);
      builder.Append(expansion);
    } else if (code == 'Y') {
      String::Format(expansion, sizeof expansion, "%02d%02d%02d", start.year % 100, start.month, start.day);
      builder.Append(expansion);
    }
  }
  if (!builder.ok()) {
    path[0] = '\0';
    return false;
  }
  for (char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') *p = kSeparator;
  return true;
}

bool OpenFile(int32_t channel, const char* name, Stream** stream, int32_t* slotIndex) {
  *stream = nullptr;
  *slotIndex = -1;
  Manager* manager = TheManager();
  if (!manager || !name) return false;
  KeepErrorState keep;
  const uint32_t now = Tick();
  const int32_t index = FindFileSlot(name, now);
  *slotIndex = index;
  FileSlot* slot = &manager->slots[index];
  if (slot->file && !slot->reopenRequested) {
    *stream = slot->file;
    return true;
  }
  if (slot->file) {
    CloseStream(slot->file);
    slot->file = nullptr;
  }
  slot->reopenRequested = false;

  // The slot keeps the name even when the open fails.
  if (!slot->name) {
    const char* copy = InternString(name);
    if (!copy) return false;
    slot->name = copy;
  }
  char path[kPathSize];
  if (!ExpandFileName(name, channel, path)) return false;
  if (!slot->path || std::strcmp(slot->path, path) != 0) {
    const char* copy = InternString(path);  // may move the slot's name: it is re-read below
    if (!copy) return false;
    slot->path = copy;
  }
  slot->channel = channel;
  slot->timeOpened = now;
  slot->timeLastWrite = now;

  const char* mode = GetChannelMode(channel);
  bool isNew = true;
  if (mode[0] == 'a')
    isNew = File::GetPathKindOnStack(File::FileStack::BorrowDefaultBelowStreaming(), path) != File::kPathFile;
  Stream* opened = OpenStream(path, mode);
  if (!opened) return false;
  slot->file = opened;
  StartFlushThread(manager);

  HeaderFunction header = nullptr;
  if (!slot->startHeaderWritten) {
    header = GetChannelStartHeader(channel);
    slot->startHeaderWritten = true;
  } else if (isNew) {
    header = GetChannelDayHeader(channel);
  }
  if (header) {
    char* text = header();
    if (text) WriteText(opened, text);
    FreeText(text);
  }
  *stream = opened;
  return true;
}

void CloseIdleFiles(bool forced) {
  Manager* manager = TheManager();
  if (!manager) return;
  KeepErrorState keep;
  const uint32_t now = Tick();
  for (FileSlot& slot : manager->slots) {
    if (!slot.file) continue;
    const uint32_t open = now - slot.timeOpened;
    const uint32_t idle = now - slot.timeLastWrite;
    if (forced || open > GetChannelOpenLimit(slot.channel) || idle > GetChannelIdleLimit(slot.channel)) {
      CloseStream(slot.file);
      slot.file = nullptr;
    }
  }
}

void WriteV(int32_t channel, const char* fileName, const char* format, va_list arguments) {
  Manager* manager = TheManager();
  if (!manager) return;
  if (channel == kChannelCallback) {
    const Callback callback = g_callback.load();
    if (!callback) return;
    char text[kCallbackTextSize];
    va_list copy;
    va_copy(copy, arguments);
    (void)String::FormatV(text, sizeof text, format, copy);
    va_end(copy);
    callback(fileName ? fileName : "", text);
    return;
  }
  FormattedText text(format, arguments);
  if (text.Length() == 0) return;
  KeepErrorState keep;
  Stream* stream = nullptr;
  int32_t slot = -1;
  if (!OpenFile(channel, fileName, &stream, &slot)) return;
  if (IsChannelTimestamped(channel)) WriteTimestamp(stream, Now());
  WriteStream(stream, text.Text(), text.Length());
  manager->slots[slot].timeLastWrite = Tick();
}

void PrintfV(int32_t channel, const char* fileName, const char* format, va_list arguments) {
  if (!Lock(channel)) return;
  if (IsChannelEnabled(channel)) WriteV(channel, fileName, format, arguments);
  Unlock();
}

void Printf(int32_t channel, const char* fileName, const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  PrintfV(channel, fileName, format, arguments);
  va_end(arguments);
}

void RepairLogV(const char* format, va_list arguments) {
  PrintfV(kChannelDefault, "Logs/repair-on-demand.log", format, arguments);
}

void CloseFiles(int32_t channel) {
  if (!Lock(channel)) return;
  CloseIdleFiles(true);
  Unlock();
}

int32_t FlushThreadProc(void* startTick) {
  Manager* manager = TheManager();  // freed only after this thread was joined
  uint32_t lastPass = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(startTick));
  while (g_state.load() == kStateRunning) {
    (void)Locks::EventWait(&manager->wake, kFlushWakeInterval);
    if (g_state.load() != kStateRunning) break;
    const uint32_t now = Tick();
    if (now - lastPass <= kFlushPassInterval) continue;
    lastPass = now;
    if (Lock(kChannelDefault)) {
      CloseIdleFiles(false);
      Unlock();
    }
  }
  manager->flushThreadEnded.store(true);
  return 0;
}

void Shutdown() {
  if (g_state.exchange(kStateShutDown) == kStateShutDown) return;
  // A creation in progress finishes first; none starts any more.
  Initialize();
  Manager* manager = TheManager();
  if (!manager) return;
  // Wait for the callers inside the log (the flush thread in a pass among
  // them). One that never leaves was ended by the system with the lock
  // held: then nothing can be closed or freed safely, and nothing is.
  for (uint32_t waited = 0; g_inside.load() > 0; ++waited) {
    if (waited >= kShutdownWaitLimit) return;
    Thread::Sleep(1);
  }
  if (manager->flushThread) {
    (void)Locks::EventSignal(&manager->wake);
    // Joined even once it has ended its loop: the thread is then still on
    // its way out, and the process's end must not overtake it. (A thread the
    // system ended joins at once.)
    (void)Thread::Join(manager->flushThread);
    (void)Thread::Release(manager->flushThread);
    manager->flushThread = nullptr;
  }
  Locks::EnterMutex(&manager->lock);
  Locks::LeaveMutex(&manager->lock);
  CloseIdleFiles(true);
  Locks::DestroyMutex(&manager->lock);
  Locks::EventClose(&manager->wake);
  for (int32_t i = 0; i < manager->channelCount; ++i) std::free(g_channels[i].baseFolder);
  std::free(g_channels);
  g_channels = nullptr;
  std::free(manager->pool);
  g_manager.store(nullptr, std::memory_order_release);
  manager->~Manager();
  std::free(manager);
}

}  // namespace Log
}  // namespace Tessaril

namespace {

// Registers "Tessaril::Log" and every service it calls, so that all of them
// outlive its shutdown: a late line must not reach a file layer, thread
// module or allocator that has already gone.
struct LogRegistration {
  Tessaril::Using::ScopedUse use{"Tessaril::Log"};
  LogRegistration() {
    Tessaril::Using::SetShutdownCallback("Tessaril::Log", Tessaril::Log::Shutdown);
    Tessaril::Using::AddDependency("Tessaril::Log", "Tessaril::Time");
    Tessaril::Using::AddDependency("Tessaril::Log", "Tessaril::File");
    Tessaril::Using::AddDependency("Tessaril::Log", "Tessaril::Thread");
    Tessaril::Using::AddDependency("Tessaril::Log", "Tessaril::ThreadLocalStorage");
    Tessaril::Using::AddDependency("Tessaril::Log", "Tessaril::Memory");
  }
} g_logRegistration;

}  // namespace
