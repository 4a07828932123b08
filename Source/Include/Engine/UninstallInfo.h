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

  // The attribute as the script gives it and as Uninstall.xml writes it
  // (UninstallData.cpp).

  /// The attribute handler (value already expanded): one of "normal",
  /// "skip", "defer", "recursive", "force_recursive"; any other text sets
  /// normal and is an error naming the text.
  InstallerStatus SetUninstallType(const char* text);
  /// True unless the type is skip: the object gets a line in Uninstall.xml.
  bool IsListed() const { return type != kSkip; }
  /// The attributes of the object's line: "" for normal, type="..." else,
  /// with option_message="..." (escaped) for recursive with a message.
  ByteString FormatAttributes() const;
  /// Recursive types and option messages belong to folders.
  InstallerStatus ValidateForFile() const;
  /// An option message needs a recursive type.
  InstallerStatus ValidateForFolder() const;
};
