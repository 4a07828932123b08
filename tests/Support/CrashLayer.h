// A power-loss file layer for tests (never part of the product).
//
// Pushed on the default file stack and armed with the files it watches and a
// crash point, it lets every write and size change of those files through to
// the disk but remembers it as held: held until a flush of that file makes
// it durable. The Nth write, size change, flush or delete of a watched file
// is the crash point: there the power goes. A held write (the one of the
// crash point included) is then kept, dropped or torn (only its first half
// reached the disk) as the plan's mode says, and from then on nothing more
// reaches the disk: writes, size changes, flushes, deletes, moves and opens
// that could create or write fail. Reads still answer from the disk as the
// process left it; they decide nothing durable.
//
// Finish() ends the run: after a crash it writes each watched file as the
// power loss left it (the bytes durable at the last flush, with the held
// writes the mode kept) or removes it, as if the machine had restarted. The
// test then opens the files with a fresh stack and checks them.
//
// A flush of volumes (FlushVolumes) flushes every watched file at or below
// one of its folders, and counts once, as one flush, when it reaches any.
//
// The images live in memory: keep the watched files small. Opens that
// create or truncate count as durable (the file system's metadata), as do
// deletes and moves that come before the crash point; a watched file keeps
// its bytes and its held writes under its new name when it, or a folder
// above it, moves, and the name it left stays watched.
//
// Header-only, so that tests/Support stays an interface target.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "GTest.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"

namespace TestSupport {

/// What happens to the held writes when the power goes.
enum class CrashMode {
  Keep,                 // every held write reached the disk
  Drop,                 // none did
  Tear,                 // each one's first half did
  Alternate,            // the first, third, ... did, the others did not
  AlternateFromSecond,  // the second, fourth, ... did: a later write without the one before it
};

/// Message of the error record a refused operation pushes after the crash.
constexpr const char* kCrashMessage = "Crash layer - the power is off";

class CrashLayer {
 public:
  CrashLayer() {
    static const Tessaril::File::FileStackOps kKind = MakeKind();
    holder_.Assign(Tessaril::File::FileStackLayer::Create(&kKind, new State, DestroyState));
  }
  ~CrashLayer() { (void)PopFromDefault(); }
  CrashLayer(const CrashLayer&) = delete;
  CrashLayer& operator=(const CrashLayer&) = delete;

  void PushOnDefault() { Tessaril::File::FileStack::PushDefault(holder_.GetTop()); }
  bool PopFromDefault() { return Tessaril::File::FileStack::PopDefault(holder_.GetTop()); }

  /// Watches the files at paths (their contents now count as durable) and
  /// crashes at the crashAt'th write, size change, flush or delete of them.
  void Arm(const std::vector<std::string>& paths, uint32_t crashAt, CrashMode mode) {
    State* state = GetState();
    std::map<std::string, Image> files;
    // Read through this layer while it is unarmed.
    for (const std::string& path : paths) files[Key(path.c_str())] = ReadDurable(path);
    std::lock_guard<std::mutex> guard(state->lock);
    state->files.swap(files);
    state->crashAt = crashAt;
    state->mode = mode;
    state->counted = 0;
    state->crashed = false;
    state->crashSlot = -1;
    state->crashPath.clear();
    state->crashTarget.clear();
    state->armed = true;
  }

  /// Ends the run; after a crash the watched files become what the power
  /// loss left. True when the crash point was reached.
  bool Finish() {
    State* state = GetState();
    std::map<std::string, Image> images;
    bool crashed;
    {
      std::lock_guard<std::mutex> guard(state->lock);
      crashed = state->crashed;
      state->armed = false;
      state->crashed = false;
      if (crashed) images.swap(state->files);
      state->files.clear();
    }
    for (const auto& entry : images) WriteImage(entry.second.path, entry.second);
    return crashed;
  }

  /// Watched operations seen since Arm.
  uint32_t Counted() const { return GetState()->counted; }
  /// The slot of the operation at the crash point of the last run and its
  /// file as Arm named it, or a move's source as the mover named it (valid
  /// after Finish returned true).
  int32_t CrashSlot() const { return GetState()->crashSlot; }
  std::string CrashPath() const { return GetState()->crashPath; }
  /// The destination when the crash point is a move.
  std::string CrashTarget() const { return GetState()->crashTarget; }

 private:
  // One watched file: its durable bytes and what is held since.
  struct Held {
    bool setSize = false;        // a size change, else a write
    int64_t offset = 0;          // where the write starts, or the new size
    std::vector<uint8_t> bytes;  // the write's bytes
  };
  struct Image {
    std::string path;                 // as the test named it
    bool exists = false;              // durable: the file exists
    std::vector<uint8_t> durable;     // durable bytes
    std::vector<Held> held;           // since the last flush, in order
  };
  struct State {
    std::mutex lock;
    bool armed = false;
    bool crashed = false;
    uint32_t crashAt = 0;
    uint32_t counted = 0;
    CrashMode mode = CrashMode::Keep;
    std::map<std::string, Image> files;
    int32_t crashSlot = -1;   // the operation at the crash point
    std::string crashPath;    // and its file (a move: its source, as the mover named it)
    std::string crashTarget;  // a move's destination; "" for the other operations
  };

  static void DestroyState(void* context) { delete static_cast<State*>(context); }

  static Tessaril::File::FileStackOps MakeKind() {
    Tessaril::File::FileStackOps kind{};
    for (auto& slot : kind.slots) slot = Body;
    return kind;
  }

  static void Apply(std::vector<uint8_t>* bytes, const Held& held, size_t count) {
    if (held.setSize) {
      bytes->resize(static_cast<size_t>(held.offset));
      return;
    }
    const size_t end = static_cast<size_t>(held.offset) + count;
    if (bytes->size() < end) bytes->resize(end);
    std::copy(held.bytes.begin(), held.bytes.begin() + count, bytes->begin() + held.offset);
  }

  // The power goes: each held write is resolved by the mode.
  static void Crash(State* state) {
    state->crashed = true;
    for (auto& entry : state->files) {
      Image& image = entry.second;
      for (size_t i = 0; i < image.held.size(); ++i) {
        const Held& held = image.held[i];
        switch (state->mode) {
          case CrashMode::Keep: Apply(&image.durable, held, held.bytes.size()); break;
          case CrashMode::Drop: break;
          case CrashMode::Tear: Apply(&image.durable, held, held.bytes.size() / 2); break;
          case CrashMode::Alternate:
            if (i % 2 == 0) Apply(&image.durable, held, held.bytes.size());
            break;
          case CrashMode::AlternateFromSecond:
            if (i % 2 == 1) Apply(&image.durable, held, held.bytes.size());
            break;
        }
      }
      image.held.clear();
    }
  }

  static bool Refuse() {
    SetLastErrorCode(Tessaril::File::kErrorWrite);
    ReportError(Tessaril::File::kErrorWrite, kCrashMessage, kFacilityFile);
    return false;
  }

  // Counts a watched operation; true when it is the crash point.
  static bool CountAndCrash(State* state, int32_t slot, const std::string& path) {
    if (++state->counted != state->crashAt) return false;
    state->crashSlot = slot;
    state->crashPath = path;
    Crash(state);
    return true;
  }

  static bool Body(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op) {
    using namespace Tessaril::File;
    auto* state = static_cast<State*>(stack->GetTop()->context);
    const int32_t slot = op->operation;
    const bool writes = slot == kSlotWrite || slot == kSlotWriteAt || slot == kSlotSetEndOfFile ||
                        slot == kSlotZeroRange || slot == kSlotFlush || slot == kSlotFlushVolumes ||
                        slot == kSlotDelete || slot == kSlotMove ||
                        slot == kSlotSetFileInfo || slot == kSlotMakeSparse ||
                        (slot == kSlotOpen && (op->flags & (kOpenWrite | (kOpenDispositionMask & ~kOpenExisting))));
    std::unique_lock<std::mutex> guard(state->lock);
    if (!state->armed || !writes) {
      guard.unlock();
      return FileStack::DispatchBelow(stack, op);
    }
    if (state->crashed) return Refuse();

    if (slot == kSlotMove) return MoveWatched(stack, op, state, guard);
    if (slot == kSlotFlushVolumes) return FlushVolumesWatched(stack, op, state, guard);

    const char* path = slot == kSlotOpen || slot == kSlotDelete ? op->path
                       : op->file                                                    ? op->file->path
                                                                                     : nullptr;
    auto found = path ? state->files.find(Key(path)) : state->files.end();
    if (found == state->files.end()) {
      guard.unlock();
      return FileStack::DispatchBelow(stack, op);
    }
    Image& image = found->second;

    if (slot == kSlotOpen) {
      // Creating or truncating is durable at once; opening for writing is nothing yet.
      const bool truncates = (op->flags & (kOpenTruncate | kOpenCreateAlways)) != 0;
      if (!FileStack::DispatchBelow(stack, op)) return false;
      if (truncates || !image.exists) {
        image.exists = true;
        image.durable.clear();
        image.held.clear();
      }
      return true;
    }
    if (slot == kSlotDelete) {
      if (CountAndCrash(state, slot, image.path)) return Refuse();
      if (!FileStack::DispatchBelow(stack, op)) return false;
      image.exists = false;
      image.durable.clear();
      image.held.clear();
      return true;
    }
    if (slot == kSlotFlush) {
      if (CountAndCrash(state, slot, image.path)) return Refuse();
      if (!FileStack::DispatchBelow(stack, op)) return false;
      for (const Held& held : image.held) Apply(&image.durable, held, held.bytes.size());
      image.held.clear();
      return true;
    }

    Held held;
    if (slot == kSlotSetEndOfFile) {
      if (op->origin != kOriginStart) {
        guard.unlock();
        ADD_FAILURE_AT(__FILE__, __LINE__) << "crash layer: a size change not from the start";
        return false;
      }
      held.setSize = true;
      held.offset = op->offset;
    } else if (slot == kSlotWrite || slot == kSlotWriteAt) {
      held.offset = op->offset;
      if (slot == kSlotWrite || held.offset < 0) {
        FileStackOp where{};
        where.operation = kSlotGetPosition;
        where.file = op->file;
        if (!FileStack::DispatchBelow(stack, &where)) return false;
        held.offset = where.offset;
      }
      const uint8_t* bytes = static_cast<const uint8_t*>(op->buffer);
      held.bytes.assign(bytes, bytes + op->count);
    } else {
      guard.unlock();
      ADD_FAILURE_AT(__FILE__, __LINE__) << "crash layer: operation " << slot << " on a watched file";
      return false;
    }
    image.held.push_back(held);
    if (CountAndCrash(state, slot, image.path)) return Refuse();
    if (FileStack::DispatchBelow(stack, op)) return true;
    // The write did not happen: it holds nothing.
    image.held.pop_back();
    return false;
  }

  // A move of a watched file, or of a folder that holds one: durable
  // metadata before the crash point, the crash point itself when it is the
  // Nth, refused after it; the images follow the new name.
  static bool MoveWatched(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op, State* state,
                          std::unique_lock<std::mutex>& guard) {
    using namespace Tessaril::File;
    if (!op->path || !op->secondPath) {
      guard.unlock();
      return FileStack::DispatchBelow(stack, op);
    }
    const std::string from = Key(op->path);
    const std::string to = Key(op->secondPath);
    std::vector<std::string> moved;
    for (const auto& entry : state->files) {
      if (entry.first == from || entry.first.compare(0, from.size() + 1, from + "/") == 0) moved.push_back(entry.first);
    }
    if (moved.empty()) {
      guard.unlock();
      return FileStack::DispatchBelow(stack, op);
    }
    if (CountAndCrash(state, kSlotMove, op->path)) {
      state->crashTarget = op->secondPath;
      return Refuse();
    }
    if (!FileStack::DispatchBelow(stack, op)) return false;
    for (const std::string& key : moved) {
      Image image = state->files[key];
      const std::string renamed = to + key.substr(from.size());
      // The name it leaves stays watched, empty: a file made there later
      // (a journal rewritten under its name) is the power loss's too.
      Image left;
      left.path = image.path;
      state->files[key] = left;
      image.path = renamed;
      state->files[renamed] = image;
    }
    return true;
  }

  // A flush of the volumes of some folders: the watched files at or below
  // them become durable (the crash point when it is the Nth).
  static bool FlushVolumesWatched(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op, State* state,
                                  std::unique_lock<std::mutex>& guard) {
    using namespace Tessaril::File;
    const char* const* folders = static_cast<const char* const*>(op->buffer);
    std::vector<Image*> flushed;
    for (auto& entry : state->files) {
      for (uint32_t i = 0; folders && i < op->count; ++i) {
        std::string folder = Key(folders[i]);
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        if (entry.first.compare(0, folder.size() + 1, folder + "/") == 0) {
          flushed.push_back(&entry.second);
          break;
        }
      }
    }
    if (flushed.empty()) {
      guard.unlock();
      return FileStack::DispatchBelow(stack, op);
    }
    if (CountAndCrash(state, kSlotFlushVolumes, flushed.front()->path)) return Refuse();
    if (!FileStack::DispatchBelow(stack, op)) return false;
    for (Image* image : flushed) {
      for (const Held& held : image->held) Apply(&image->durable, held, held.bytes.size());
      image->held.clear();
    }
    return true;
  }

  // Handles may name a file with either separator.
  static std::string Key(const char* path) {
    std::string key(path);
    for (char& c : key)
      if (c == '\\') c = '/';
    return key;
  }

  static Image ReadDurable(const std::string& path) {
    using namespace Tessaril::File;
    Image image;
    image.path = path;
    FileInfo info;
    if (!GetPathInfo(path.c_str(), &info) || info.kind != kPathFile) return image;
    image.exists = true;
    FileHandle* file = nullptr;
    if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting, &file)) {
      ADD_FAILURE() << "crash layer: cannot read " << path;
      return image;
    }
    image.durable.resize(static_cast<size_t>(info.size));
    if (!image.durable.empty() &&
        !ReadAtExact(file, image.durable.data(), 0, static_cast<uint32_t>(image.durable.size())))
      ADD_FAILURE() << "crash layer: cannot read " << path;
    (void)Close(file);
    return image;
  }

  static void WriteImage(const std::string& path, const Image& image) {
    using namespace Tessaril::File;
    if (image.exists) {
      // Already what the loss left (a file only moved, or never written):
      // left alone, so that a read-only one needs no opening for writing.
      const Image disk = ReadDurable(path);
      if (disk.exists && disk.durable == image.durable) return;
    }
    if (!image.exists) {
      if (IsFile(path.c_str()) && !Delete(path.c_str())) ADD_FAILURE() << "crash layer: cannot delete " << path;
      return;
    }
    FileHandle* file = nullptr;
    if (!Open(path.c_str(), kOpenRead | kOpenWrite | kOpenShareRead | kOpenCreateAlways, &file)) {
      ADD_FAILURE() << "crash layer: cannot write " << path;
      return;
    }
    if (!image.durable.empty() &&
        !WriteAtCount(file, image.durable.data(), 0, static_cast<uint32_t>(image.durable.size())))
      ADD_FAILURE() << "crash layer: cannot write " << path;
    if (!Close(file)) ADD_FAILURE() << "crash layer: cannot close " << path;
  }

  State* GetState() const { return static_cast<State*>(holder_.GetTop()->context); }

  Tessaril::File::FileStack holder_;  // keeps the layer (and its state) alive
};

}  // namespace TestSupport
