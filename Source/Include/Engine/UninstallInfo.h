// What the `uninstall` attribute of a file- or folder-creating element says
// about the object it makes: how the game's uninstaller treats it. The
// operation that parsed it owns the value; the conflict manager records a
// pointer to it for every object the operation plans, so the operations must
// outlive the manager's records (ConflictManager::Clear first).
#pragma once

#include <cstdint>

#include "Engine/InstallerStatus.h"

class UninstallInfo {
 public:
  enum : int32_t {
    kNormal = 0,
    kSkip = 1,
    kDefer = 2,
    kRecursive = 3,
    kForceRecursive = 4,
  };

  int32_t type = kNormal;    // one of the values above; normal when the attribute is absent
  ByteString optionMessage;  // only create_folder sets it

  /// recursive or force_recursive: the uninstaller removes the whole tree.
  bool IsRecursive() const { return type == kRecursive || type == kForceRecursive; }

  /// The one value of type normal that stands for "no attribute".
  static const UninstallInfo& SharedDefault();
};
