// A small install harness for the reliability tests of the install's file
// transaction (never part of the product).
//
// It builds a tree of files and folders, snapshots a tree (every path with its
// kind, size, checksum and read-only attribute) and runs a scripted install
// through the conflict manager: plan every step, make the placeholders, write
// the new files into the paths the manager gives out, commit; a failure or a
// stop at one of the points between those steps undoes the placeholders, as
// the install-flow controller does, and a commit is followed by the
// post-install clean-up of the names the manager recorded. Tests compare the snapshot after a run
// with the tree before it and with the tree a clean run leaves.
//
// Until the real file-creating operations run the install, the harness
// writes the new files itself. Header-only, so that tests/Support stays an
// interface target.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

// <windows.h> (through ScratchFolder.h) before the headers it would rename.
#include "ScratchFolder.h"
#include "Engine/ConflictManager.h"
#include "Tessaril/File.h"

namespace TestSupport {

/// One file or folder of a tree; paths are relative and use '/'.
struct TreeItem {
  TreeItem(std::string itemPath, bool isFolder = false, std::string itemBytes = std::string(), bool isReadOnly = false)
      : path(std::move(itemPath)), folder(isFolder), bytes(std::move(itemBytes)), readOnly(isReadOnly) {}

  std::string path;
  bool folder = false;
  std::string bytes;      // a file's contents
  bool readOnly = false;  // a file's read-only attribute
};
using Tree = std::vector<TreeItem>;

/// What a snapshot knows of one path.
struct SnapshotEntry {
  bool folder = false;
  uint64_t size = 0;
  uint64_t checksum = 0;  // FNV-1a over the bytes
  bool readOnly = false;

  bool operator==(const SnapshotEntry& other) const {
    return folder == other.folder && size == other.size && checksum == other.checksum && readOnly == other.readOnly;
  }
  bool operator!=(const SnapshotEntry& other) const { return !(*this == other); }
};
/// Relative path ('/') to entry.
using TreeSnapshot = std::map<std::string, SnapshotEntry>;

inline uint64_t Checksum(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ull;
  return hash;
}

/// The joined path in the file layer's form (either separator works).
inline std::string JoinTreePath(const std::string& root, const std::string& relative) {
  return relative.empty() ? root : root + "/" + relative;
}

/// Writes a whole file (created or truncated); false when any call failed.
inline bool WriteTreeFile(const std::string& path, const std::string& bytes) {
  using namespace Tessaril::File;
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenWrite | kOpenCreateAlways, &file)) return false;
  bool ok = bytes.empty() || WriteAtCount(file, bytes.data(), 0, static_cast<uint32_t>(bytes.size()));
  return Close(file) && ok;
}

inline bool ReadTreeFile(const std::string& path, std::string* bytes) {
  using namespace Tessaril::File;
  FileInfo info;
  if (!GetPathInfo(path.c_str(), &info) || info.kind != kPathFile) return false;
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenShareWrite | kOpenExisting, &file)) return false;
  bytes->assign(static_cast<size_t>(info.size), '\0');
  bool ok = bytes->empty() || ReadAtExact(file, &(*bytes)[0], 0, static_cast<uint32_t>(bytes->size()));
  return Close(file) && ok;
}

/// Makes the items below root (root itself must exist), parents first as
/// listed; false when any call failed.
inline bool BuildTree(const std::string& root, const Tree& items) {
  using namespace Tessaril::File;
  for (const TreeItem& item : items) {
    const std::string path = JoinTreePath(root, item.path);
    if (item.folder) {
      if (!CreateDirectory(path.c_str(), true)) return false;
      continue;
    }
    if (!CreateParentDirectory(path.c_str()) || !WriteTreeFile(path, item.bytes)) return false;
    if (item.readOnly && !SetAttributes(path.c_str(), kAttributeReadOnly)) return false;
  }
  return true;
}

/// Removes everything below root and root itself, read-only files included.
inline void RemoveTree(const std::string& root) {
  (void)Tessaril::File::RemoveDirectoryTree(root.c_str(), true);
}

namespace Detail {
struct SnapshotWalk {
  std::vector<std::string> folders;
  std::vector<std::string> files;
};
inline bool CollectSnapshotEntry(const Tessaril::File::WalkEntry* entry) {
  auto* walk = static_cast<SnapshotWalk*>(entry->user);
  (entry->isFolder ? walk->folders : walk->files).push_back(entry->name);
  return true;
}
inline void SnapshotFolder(const std::string& root, const std::string& relative, TreeSnapshot* snapshot) {
  SnapshotWalk walk;
  const std::string folder = JoinTreePath(root, relative);
  if (!Tessaril::File::ProcessDirFast(folder.c_str(), &walk, CollectSnapshotEntry)) {
    (*snapshot)[relative + "/<unreadable>"] = SnapshotEntry();
    return;
  }
  for (const std::string& name : walk.files) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    SnapshotEntry entry;
    std::string bytes;
    if (!ReadTreeFile(JoinTreePath(root, path), &bytes)) bytes = "<unreadable>";
    entry.size = bytes.size();
    entry.checksum = Checksum(bytes);
    Tessaril::File::FileInfo info;
    entry.readOnly = Tessaril::File::GetPathInfo(JoinTreePath(root, path).c_str(), &info) &&
                     (info.attributes & Tessaril::File::kAttributeReadOnly) != 0;
    (*snapshot)[path] = entry;
  }
  for (const std::string& name : walk.folders) {
    const std::string path = relative.empty() ? name : relative + "/" + name;
    SnapshotEntry entry;
    entry.folder = true;
    (*snapshot)[path] = entry;
    SnapshotFolder(root, path, snapshot);
  }
}
}  // namespace Detail

/// Every path below root with its kind, size, checksum and attribute. Take it
/// with no test layer on the default stack.
inline TreeSnapshot SnapshotTree(const std::string& root) {
  TreeSnapshot snapshot;
  Detail::SnapshotFolder(root, "", &snapshot);
  return snapshot;
}

/// "" when equal; else one line per path that differs.
inline std::string DescribeDifference(const TreeSnapshot& expected, const TreeSnapshot& actual) {
  std::ostringstream out;
  for (const auto& entry : expected) {
    auto found = actual.find(entry.first);
    if (found == actual.end()) {
      out << "missing: " << entry.first << "\n";
    } else if (found->second != entry.second) {
      out << "changed: " << entry.first << "\n";
    }
  }
  for (const auto& entry : actual) {
    if (!expected.count(entry.first)) out << "extra: " << entry.first << "\n";
  }
  return out.str();
}

/// One step of a scripted install; paths are relative to the tree's root.
struct InstallStep {
  enum Kind { kAddFile, kAddFolder, kDeleteFile, kDeleteFolder };
  Kind kind = kAddFile;
  uint32_t pass = 1;
  std::string path;
  std::string bytes;  // kAddFile: what the writer puts into the file
  int32_t conflict = ConflictResolution::kReplace;
  bool optional = false;
};
using InstallScript = std::vector<InstallStep>;

/// A file the install writes.
inline InstallStep FileStep(const std::string& path, const std::string& bytes, uint32_t pass = 1,
                            bool optional = false) {
  InstallStep step;
  step.path = path;
  step.bytes = bytes;
  step.pass = pass;
  step.optional = optional;
  return step;
}
/// A folder to make or an object to delete.
inline InstallStep ObjectStep(InstallStep::Kind kind, const std::string& path, uint32_t pass = 1) {
  InstallStep step;
  step.kind = kind;
  step.path = path;
  step.pass = pass;
  return step;
}

/// Where a scripted install stops as if cancelled (the undo then runs).
enum class InstallStop { None, AfterPlanning, AfterPlaceholders, AfterWriting };

struct InstallOutcome {
  bool committed = false;
  bool planned = false;  // the planning had no error
  StatusList results;    // every result above success
};

/// The post-install clean-up as the road runs it: every temporary or trash
/// name the manager recorded that still exists is removed, children first.
inline void RemoveRecordedLeftovers(const ConflictManager& manager) {
  using namespace Tessaril::File;
  const ConflictManager::PathSet& paths = manager.GetScratchPaths();
  for (auto at = paths.rbegin(); at != paths.rend(); ++at) {
    const char* path = at->c_str();
    const int32_t kind = GetPathKind(path);
    if (kind == kPathDirectory) {
      (void)RemoveDirectoryTree(path, true);
    } else if (kind == kPathFile) {
      (void)ResetAttributes(path);
      (void)Delete(path);
    }
  }
}

/// Runs the script on a cleared manager. The manager's records stay for the
/// test to look at.
/// beforeCommit, when given, runs right before the commit (a test counts the
/// file calls made up to there).
inline InstallOutcome RunScriptedInstall(ConflictManager& manager, const std::string& root,
                                         const InstallScript& script, InstallStop stop = InstallStop::None,
                                         const std::function<void()>& beforeCommit = nullptr) {
  InstallOutcome outcome;
  manager.Clear();
  const ByteString base = ToWindowsPath(ByteString(root.c_str()));
  auto pathOf = [&base](const InstallStep& step) { return base + "\\" + ToWindowsPath(step.path.c_str()); };
  auto fatal = [&outcome] {
    for (const InstallerStatus& status : outcome.results) {
      if (status.IsFatal()) return true;
    }
    return false;
  };
  for (const InstallStep& step : script) {
    ConflictResolution conflict;
    conflict.value = step.conflict;
    InstallerStatus status;
    switch (step.kind) {
      case InstallStep::kAddFile:
        status = manager.AddFile(step.pass, pathOf(step), nullptr, conflict, step.optional);
        break;
      case InstallStep::kAddFolder:
        status = manager.AddFolder(step.pass, pathOf(step), nullptr, conflict, step.optional, true);
        break;
      case InstallStep::kDeleteFile:
        status = manager.DeleteFile(step.pass, pathOf(step));
        break;
      case InstallStep::kDeleteFolder:
        status = manager.DeleteFolder(step.pass, pathOf(step));
        break;
    }
    if (status.level > InstallerStatus::kSuccess) outcome.results.push_back(status);
    if (status.IsFatal()) return outcome;  // the phase stops; nothing exists on disk yet
  }
  outcome.planned = true;
  if (stop == InstallStop::AfterPlanning) return outcome;
  (void)manager.BeginTransaction(outcome.results);
  // A failed or stopped install is undone on the install thread, and once
  // more by the completion step.
  auto undo = [&] {
    manager.AbortTransaction(outcome.results);
    manager.AbortTransaction(outcome.results);
    return outcome;
  };
  if (fatal() || stop == InstallStop::AfterPlaceholders) return undo();
  for (const InstallStep& step : script) {
    // A writer fills only a placeholder that exists: an optional file whose
    // registration failed is not written at all (its disk path would be the
    // file it was to replace).
    if (step.kind != InstallStep::kAddFile || !manager.HasCreatedFile(step.pass, pathOf(step))) continue;
    const ByteString disk = manager.GetDiskPath(step.pass, pathOf(step));
    if (!WriteTreeFile(disk.c_str(), step.bytes)) {
      outcome.results.push_back(InstallerStatus::Error("the writer failed"));
      return undo();
    }
  }
  if (stop == InstallStop::AfterWriting) return undo();
  if (beforeCommit) beforeCommit();
  outcome.committed = manager.CommitTransaction(outcome.results);
  if (!outcome.committed) return undo();
  RemoveRecordedLeftovers(manager);
  return outcome;
}

}  // namespace TestSupport
