// The recording output of the program tests.
#include "Sound/SoundLog.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <utility>
#include <vector>

#include "Tessaril/File.h"
#include "Tessaril/Lock.h"

namespace Tessaril {
namespace Sound {
namespace {

// Through the file layer, which takes the platform's paths (a winelib
// program's C library would take only POSIX ones); every line is written
// whole at once, so that a reader sees complete lines.
class LogFile {
 public:
  // The clock is held by reference and must outlive the log.
  LogFile(File::FileHandle* file, Clock& clock) : file_(file), clock_(clock) { Lock::InitMutex(&lock_); }
  // Lives to the end of the process, as the output it records.
  void Line(const char* format, ...) {
    char line[256];
    int length = std::snprintf(line, sizeof line, "%llu ", static_cast<unsigned long long>(clock_.NowMilliseconds()));
    va_list arguments;
    va_start(arguments, format);
    // The size passed leaves one byte for the newline. The result is the length the whole text
    // would have had, not what was stored, hence the limit below: a prefix of 6 and a text of 300
    // give 306, cut to 254, and 255 bytes are written with the newline.
    const int rest = std::vsnprintf(line + length, sizeof line - size_t(length) - 1, format, arguments);
    va_end(arguments);
    if (rest < 0) return;
    length += rest;
    if (length > int(sizeof line) - 2) length = int(sizeof line) - 2;
    line[length++] = '\n';
    // Formatting works on the caller's stack, so the lock covers only the write.
    Lock::ScopedMutex hold(&lock_);
    uint32_t count = uint32_t(length);
    (void)File::Write(file_, line, &count);
  }
  int NextId() {
    Lock::ScopedMutex hold(&lock_);
    // Numbers start at 1 and are shared by buffers and streams, which leaves 0 free to mark a
    // failed creation.
    return ++lastId_;
  }
  Lock::Mutex* GetLock() { return &lock_; }

 private:
  File::FileHandle* file_;
  Clock& clock_;
  Lock::Mutex lock_;
  int lastId_ = 0;
};

class LoggedBuffer;
// Set by LogSoundOutput before the first logged object exists; the classes below use it without a
// check.
LogFile* g_log = nullptr;
std::set<LoggedBuffer*>* g_buffers = nullptr;  // under the log's lock

// Passes calls on to the wrapped buffer and logs plays, stops, volumes and duplicates before or
// after them. Cursor movement is not logged here but collected by SampleSoundLog, which finds the
// live buffers through the shared set.
class LoggedBuffer final : public SoundBuffer {
 public:
  LoggedBuffer(std::unique_ptr<SoundBuffer> inner, int id) : inner_(std::move(inner)), id_(id) {
    Lock::ScopedMutex hold(g_log->GetLock());
    g_buffers->insert(this);
  }
  ~LoggedBuffer() override {
    // This runs before the wrapped buffer is destroyed and waits for a sampling pass in progress,
    // so that pass cannot reach a buffer that is already gone.
    Lock::ScopedMutex hold(g_log->GetLock());
    g_buffers->erase(this);
  }
  bool Play(bool loop) override {
    // Logged before the call, so the line shows the request whether or not the device accepts it.
    g_log->Line("buffer %d play %d", id_, loop ? 1 : 0);
    return inner_->Play(loop);
  }
  void Stop() override {
    g_log->Line("buffer %d stop", id_);
    inner_->Stop();
  }
  bool IsPlaying() override { return inner_->IsPlaying(); }
  void Rewind() override { inner_->Rewind(); }
  void SetVolume(int32_t centibels) override {
    g_log->Line("buffer %d volume %d", id_, int(centibels));
    inner_->SetVolume(centibels);
  }
  uint32_t PlayCursor() override { return inner_->PlayCursor(); }
  std::unique_ptr<SoundBuffer> Duplicate() override {
    std::unique_ptr<SoundBuffer> copy = inner_->Duplicate();
    if (!copy) return nullptr;
    const int id = g_log->NextId();
    // The new buffer's number comes first and its source's second. A failed duplicate has already
    // returned and leaves neither a line nor a used number.
    g_log->Line("buffer %d duplicate %d", id, id_);
    return std::unique_ptr<SoundBuffer>(new LoggedBuffer(std::move(copy), id));
  }
  /// Records the cursor when it moved (called under the log's lock).
  void Sample() {
    const uint32_t cursor = inner_->PlayCursor();
    // The last cursor starts at 0, so a buffer that has not moved from its start gives no line.
    if (cursor == lastCursor_) return;
    lastCursor_ = cursor;
    pending_ = true;
  }
  bool TakePending(uint32_t* cursor) {
    if (!pending_) return false;
    pending_ = false;
    *cursor = lastCursor_;
    return true;
  }
  int Id() const { return id_; }

 private:
  std::unique_ptr<SoundBuffer> inner_;
  int id_;
  uint32_t lastCursor_ = 0;
  bool pending_ = false;
};

// Unlike a logged buffer, a stream is not in the sampled set: its cursor is logged when somebody
// asks for it.
class LoggedStream final : public StreamBuffer {
 public:
  LoggedStream(std::unique_ptr<StreamBuffer> inner, int id) : inner_(std::move(inner)), id_(id) {}
  bool Play() override {
    g_log->Line("stream %d play", id_);
    return inner_->Play();
  }
  void Stop() override {
    g_log->Line("stream %d stop", id_);
    inner_->Stop();
  }
  bool Write(uint32_t offset, const void* data, uint32_t bytes) override {
    const bool written = inner_->Write(offset, data, bytes);
    // Only failures are logged, after the device has answered; a successful write leaves no line.
    if (!written) g_log->Line("stream %d write failed %u %u", id_, offset, bytes);
    return written;
  }
  uint32_t PlayCursor() override {
    const uint32_t cursor = inner_->PlayCursor();
    // The exchange stores the new cursor and returns the old one in a single step, so two threads
    // that read the same new position do not both log it.
    if (cursor != lastCursor_.exchange(cursor)) g_log->Line("stream %d cursor %u", id_, cursor);
    return cursor;
  }
  uint32_t WaitSegments(uint32_t milliseconds) override { return inner_->WaitSegments(milliseconds); }
  void Wake() override { inner_->Wake(); }
  void SetVolume(int32_t centibels) override {
    g_log->Line("stream %d volume %d", id_, int(centibels));
    inner_->SetVolume(centibels);
  }

 private:
  std::unique_ptr<StreamBuffer> inner_;
  int id_;
  std::atomic<uint32_t> lastCursor_{0};
};

class LoggedOutput final : public SoundOutput {
 public:
  explicit LoggedOutput(std::unique_ptr<SoundOutput> inner) : inner_(std::move(inner)) {
    g_log->Line("output available %d", inner_->IsAvailable() ? 1 : 0);
  }
  bool IsAvailable() override { return inner_->IsAvailable(); }
  std::unique_ptr<SoundBuffer> CreateBuffer(const PcmFormat& format, const uint8_t* samples, uint32_t bytes,
                                            bool global) override {
    std::unique_ptr<SoundBuffer> buffer = inner_->CreateBuffer(format, samples, bytes, global);
    // A failed creation is still logged, under number 0, and takes no number from the series.
    const int id = buffer ? g_log->NextId() : 0;
    g_log->Line("buffer %d create %u global %d", id, bytes, global ? 1 : 0);
    if (!buffer) return nullptr;
    return std::unique_ptr<SoundBuffer>(new LoggedBuffer(std::move(buffer), id));
  }
  std::unique_ptr<StreamBuffer> CreateStream(const PcmFormat& format, uint32_t segmentBytes,
                                             uint32_t segments) override {
    std::unique_ptr<StreamBuffer> stream = inner_->CreateStream(format, segmentBytes, segments);
    const int id = stream ? g_log->NextId() : 0;
    g_log->Line("stream %d create %u %u", id, segmentBytes, segments);
    if (!stream) return nullptr;
    return std::unique_ptr<StreamBuffer>(new LoggedStream(std::move(stream), id));
  }
  bool FeedsOnThread() override { return inner_->FeedsOnThread(); }
  int32_t GetPrimaryVolume() override { return inner_->GetPrimaryVolume(); }
  void SetPrimaryVolume(int32_t centibels) override {
    g_log->Line("primary volume %d", int(centibels));
    inner_->SetPrimaryVolume(centibels);
  }

 private:
  std::unique_ptr<SoundOutput> inner_;
};

}  // namespace

std::unique_ptr<SoundOutput> LogSoundOutput(std::unique_ptr<SoundOutput> inner, const char* path, Clock& clock) {
  // There is one log for the process: a second call, or a missing or empty path, hands the output
  // back unwrapped.
  if (g_log || !path || !*path) return inner;
  File::FileHandle* file = nullptr;
  // The file is emptied at the start and can be read by others while it grows. If it cannot be
  // opened, sound goes on without a log.
  if (!File::Open(path, File::kOpenWrite | File::kOpenShareRead | File::kOpenTruncate, &file)) return inner;
  // Both globals must be set before the output is wrapped, as the constructor of LoggedOutput
  // already writes a line.
  g_log = new LogFile(file, clock);
  g_buffers = new std::set<LoggedBuffer*>();
  return std::unique_ptr<SoundOutput>(new LoggedOutput(std::move(inner)));
}

void SampleSoundLog() {
  if (!g_log) return;
  // Moved cursors are copied out under the lock and logged after it is released, because Line
  // takes the same lock. The copies also stay valid if a buffer is destroyed in between.
  std::vector<std::pair<int, uint32_t>> moved;
  {
    Lock::ScopedMutex hold(g_log->GetLock());
    // The set is ordered by address, so the lines of one pass need not come in the order of the
    // buffer numbers.
    for (LoggedBuffer* buffer : *g_buffers) {
      buffer->Sample();
      uint32_t cursor = 0;
      if (buffer->TakePending(&cursor)) moved.emplace_back(buffer->Id(), cursor);
    }
  }
  for (const auto& entry : moved) g_log->Line("buffer %d cursor %u", entry.first, entry.second);
}

}  // namespace Sound
}  // namespace Tessaril
