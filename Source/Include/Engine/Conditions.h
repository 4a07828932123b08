// The global set of named boolean conditions that steer the installer: a
// name is set when it is in the normal set or in the one-time set. Names
// compare byte for byte. One process-wide mutex guards both sets for the
// duration of each single operation.
//
// The machine conditions (platform, administrator, supported and recommended
// system, memory, processor) are read through SystemProbe, whose members the
// tests replace.
#pragma once

#include <cstdint>
#include <unordered_set>

#include "Engine/InstallerStatus.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Using.h"

class Conditions;

/// Where SetSystemConditions reads the machine. The defaults call the shell,
/// the controller and the base library.
struct SystemProbe {
  bool macOS;                   // the macOS rules instead of the Windows ones
  bool (*isAdmin)();            // process token in the Administrators group
  bool (*isSupportedOS)();      // system at least "{WinNT_SupportedOS}" ("{MacOS_SupportedOS}")
  bool (*isRecommendedOS)();    // system at least the recommended version
  bool (*isVistaOrLater)();     // major system version 6 or more
  uint64_t (*physicalMemory)(); // bytes
  uint64_t (*cpuSpeed)();       // Hz
  /// Sets the conditions of an installation by the older installer.
  void (*detectOriginalInstall)(Conditions& conditions);
};

/// The probe SetSystemConditions uses; a test may change its members.
SystemProbe& GetSystemProbe();
/// The probe of this platform.
SystemProbe DefaultSystemProbe();

class Conditions : public Tessaril::Using::ScopedUse {
 public:
  Conditions();
  ~Conditions();

  bool IsSet(const ByteString& name) const;
  /// True inserts the name into the normal set, false removes it.
  void Set(const ByteString& name, bool value);
  void SetOneTime(const ByteString& name, bool value);
  void ClearOneTime();
  /// Sets name + "HasChanged".
  void SetChanged(const ByteString& name);
  /// Inserts the machine conditions; product thresholds come from the
  /// product data (a missing or non-numeric value counts as 0).
  void SetSystemConditions();

 private:
  using NameSet = std::unordered_set<ByteString, Tessaril::Hash::StdStringHash, Tessaril::Hash::StdStringEqual,
                                     Tessaril::Memory::AllocSTL<ByteString>>;
  NameSet normal_;   // hold until removed
  NameSet oneTime_;  // hold until ClearOneTime
};

/// The one global condition set.
Conditions& GetConditions();
