// A small install whose conflict manager keeps its journal, for the tests
// of the recovery of an interrupted install and their child process (never
// part of the product): a tree before, a script over it, and the run of the
// install flow's steps with the journal kept in the tree's root, which
// stands for the install folder.
//
// Header-only, so that tests/Support stays an interface target.
#pragma once

#include <functional>
#include <string>

#include "InstallHarness.h"  // first: <windows.h> before the headers it would rename
#include "Engine/ConflictManager.h"

namespace TestSupport {

/// The tree before the install, below the install folder.
inline const Tree& JournalTreeBefore() {
  static const Tree tree{
      {"Game.exe", false, "old game"},
      {"readme.txt", false, "old readme"},
      {"old.dll", false, "obsolete"},
      {"OldMaps/m1.map", false, "map one"},
      {"Saves/slot1.sav", false, "the user's save"},
      {"Data/keep.dat", false, "kept"},
      {"Data/swap.dat", false, "old swap"},
  };
  return tree;
}

/// Replaced files, new files in new folders, a deleted file and folder, and
/// a file written twice (the first pass's version is deleted by the second).
inline const InstallScript& JournalScript() {
  static const InstallScript script{
      FileStep("Game.exe", "new game"),
      FileStep("readme.txt", "new readme"),
      FileStep("Data/new.dat", "new data"),
      FileStep("Data/swap.dat", "new swap"),
      FileStep("Maps/Town/town.map", "town"),
      FileStep("Maps/Town/Sub/cellar.map", "cellar"),
      ObjectStep(InstallStep::kDeleteFile, "old.dll"),
      ObjectStep(InstallStep::kDeleteFolder, "OldMaps"),
      FileStep("Data/new.dat", "new data, second pass", 2),
  };
  return script;
}

/// The path of a script step below root, as the manager takes it.
inline ByteString JournalStepPath(const std::string& root, const std::string& relative) {
  return ConflictManager::NormalizePath(ToWindowsPath(ByteString(root.c_str())) + "\\" +
                                        ToWindowsPath(relative.c_str()));
}

/// Plans the script on a cleared manager that keeps its journal in root;
/// false when a registration failed.
inline bool PlanJournaledInstall(ConflictManager& manager, const std::string& root, const InstallScript& script) {
  manager.Clear();
  manager.SetJournalFolder(ByteString(root.c_str()));
  for (const InstallStep& step : script) {
    ConflictResolution conflict;
    conflict.value = step.conflict;
    const ByteString path = JournalStepPath(root, step.path);
    InstallerStatus status;
    switch (step.kind) {
      case InstallStep::kAddFile: status = manager.AddFile(step.pass, path, nullptr, conflict, step.optional); break;
      case InstallStep::kAddFolder: status = manager.AddFolder(step.pass, path, nullptr, conflict, false, true); break;
      case InstallStep::kDeleteFile: status = manager.DeleteFile(step.pass, path); break;
      case InstallStep::kDeleteFolder: status = manager.DeleteFolder(step.pass, path); break;
    }
    if (status.IsFatal()) return false;
  }
  return true;
}

/// The install flow's steps after planning: placeholders, the writers, the
/// commit (or the undo), the clean-up of the recorded names and the end of
/// the journal. `stopped`, when given, is asked after each step: true ends
/// the run there, as a power loss would. True when the commit stood.
inline bool RunJournaledInstall(ConflictManager& manager, const std::string& root, const InstallScript& script,
                                StatusList& results, const std::function<bool()>& stopped = nullptr) {
  auto stop = [&] { return stopped && stopped(); };
  manager.CreateAllPasses(results);
  if (stop()) return false;
  bool ok = true;
  for (const InstallerStatus& status : results) ok = ok && !status.IsFatal();
  for (const InstallStep& step : script) {
    if (!ok || step.kind != InstallStep::kAddFile) continue;
    const ByteString path = JournalStepPath(root, step.path);
    if (!manager.HasCreatedFile(step.pass, path)) continue;
    ok = WriteTreeFile(manager.GetDiskPath(step.pass, path).c_str(), step.bytes);
    if (stop()) return false;
  }
  const bool committed = ok && manager.ResolveConflicts(results);
  if (stop()) return committed;
  if (!committed) {
    manager.UncreateAllPasses(results);
    manager.UncreateAllPasses(results);
  }
  if (stop()) return committed;
  RemoveRecordedLeftovers(manager);
  if (stop()) return committed;
  (void)manager.EndJournal();
  return committed;
}

}  // namespace TestSupport
