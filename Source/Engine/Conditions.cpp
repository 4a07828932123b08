// The condition set and the machine conditions.
#include "Engine/Conditions.h"

#include <cstdlib>

#include "Engine/ControllerServices.h"
#include "Engine/OldInstallation.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/Lock.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/SystemInfo.h"

namespace {

constexpr size_t kInitialBuckets = 8;

// A function-local static is built on first use, so the lock is ready even when another file's
// static initialization reaches the conditions first.
Tessaril::Lock::Mutex* ConditionsLock() {
  static Tessaril::Lock::OwnedMutex mutex;
  return mutex.Get();
}

uint64_t PhysicalMemory() { return Tessaril::System::GetPhysicalMemorySize(); }
uint64_t CpuSpeed() { return Tessaril::System::GetCpuSpeed(); }

// A product setting read as a decimal number; missing or not a number: 0.
int64_t ProductNumber(const char* reference) {
  const ByteString text = GetInstallerProductData().Expand(reference);
  // Reading stops at the first character that is no digit, so "512 MB" gives 512.
  return std::strtoll(text.c_str(), nullptr, 10);
}

Conditions& BuildConditions() {
  static Conditions conditions;
  return conditions;
}
// Makes the set exist from static initialization on, instead of at the first GetConditions call.
// Both go through BuildConditions and so share one object.
[[maybe_unused]] Conditions& kConditionsBuilt = BuildConditions();

}  // namespace

SystemProbe DefaultSystemProbe() {
  SystemProbe probe;
  probe.macOS = !TESSARIL_OS_WIN32;
  probe.isAdmin = [] { return GetControllerServices().IsAdmin(); };
  probe.isSupportedOS = [] { return IsSupportedOS(); };
  probe.isRecommendedOS = [] { return IsRecommendedOS(); };
  probe.isVistaOrLater = [] { return GetControllerServices().IsWindowsVistaOrLater(); };
  probe.physicalMemory = PhysicalMemory;
  probe.cpuSpeed = CpuSpeed;
  probe.detectOriginalInstall = DetectOriginalInstall;
  return probe;
}

// Handed out by reference: what a caller assigns to it is what the next SetSystemConditions reads.
SystemProbe& GetSystemProbe() {
  static SystemProbe probe = DefaultSystemProbe();
  return probe;
}

Conditions::Conditions() : ScopedUse("Conditions"), normal_(kInitialBuckets), oneTime_(kInitialBuckets) {
  Tessaril::Using::AddDependency("Conditions", "Tessaril::Memory");
}

Conditions::~Conditions() = default;

bool Conditions::IsSet(const ByteString& name) const {
  Tessaril::Lock::ScopedMutex hold(ConditionsLock());
  // Either set is enough, so Set(name, false) does not unset a name that SetOneTime also holds.
  return normal_.count(name) != 0 || oneTime_.count(name) != 0;
}

void Conditions::Set(const ByteString& name, bool value) {
  Tessaril::Lock::ScopedMutex hold(ConditionsLock());
  if (value)
    normal_.insert(name);
  else
    normal_.erase(name);
}

// Touches the one-time set only; a name in it lasts until it is taken out here or ClearOneTime
// drops them all.
void Conditions::SetOneTime(const ByteString& name, bool value) {
  Tessaril::Lock::ScopedMutex hold(ConditionsLock());
  if (value)
    oneTime_.insert(name);
  else
    oneTime_.erase(name);
}

void Conditions::ClearOneTime() {
  Tessaril::Lock::ScopedMutex hold(ConditionsLock());
  NameSet empty(kInitialBuckets);
  // The swap also returns the table to its initial buckets. The old names are freed while the lock
  // is still held, since empty is destroyed before hold.
  oneTime_.swap(empty);
}

void Conditions::SetChanged(const ByteString& name) { Set(name + "HasChanged", true); }

// Conditions are only added here, so one set by an earlier call stays even if its probe now says
// no. The lock is taken inside each Set and not held across the probes, which lets
// detectOriginalInstall set conditions through the reference it gets.
void Conditions::SetSystemConditions() {
  const SystemProbe& probe = GetSystemProbe();
  Set(probe.macOS ? "MacOS" : "Win32", true);
  if (probe.isAdmin()) Set("IsAdmin", true);
  // RecommendedOS is asked for only on a supported system, so it is never set here without
  // SupportedOS.
  if (probe.isSupportedOS()) {
    Set("SupportedOS", true);
    if (probe.isRecommendedOS()) Set("RecommendedOS", true);
  }

  // Zero stands for no suggestion and leads to the next, more general setting. If all are missing
  // it stays 0, and any amount of memory is enough.
  int64_t suggestedRam = 0;
  if (probe.macOS) {
    suggestedRam = ProductNumber("{MacOS_SuggestedRAM}");
  } else {
    if (probe.isVistaOrLater()) suggestedRam = ProductNumber("{WinVista_SuggestedRAM}");
    if (suggestedRam == 0) suggestedRam = ProductNumber("{Win32_SuggestedRAM}");
  }
  if (suggestedRam == 0) suggestedRam = ProductNumber("{SuggestedRAM}");
  // The shift turns bytes into whole MiB, rounding down. Against a suggestion of 512, Windows
  // passes with 508 and fails with 507.
  const int64_t installedRam = static_cast<int64_t>(probe.physicalMemory() >> 20);
  // Windows allows 4 MiB below the suggestion (memory the system keeps).
  const int64_t allowance = probe.macOS ? 0 : 4;
  if (installedRam + allowance >= suggestedRam) Set("EnoughRAM", true);

  // The clock is asked for only against a suggestion: on Windows its query
  // loads a library of the system's.
  const int64_t suggestedMHz = ProductNumber("{Intel_SuggestedMHz}");
  // The sum adds 20 MHz before the division rounds down: for a suggestion of 2000, 1980000000 Hz
  // gives 2000 and passes, one Hz less gives 1999 and fails. Testing for zero or less first also
  // keeps a negative number from becoming a huge unsigned one in the cast.
  if (suggestedMHz <= 0 ||
      (probe.cpuSpeed() + 20000000ull) / 1000000ull >= static_cast<uint64_t>(suggestedMHz))
    Set("EnoughCPU", true);

  // This probe may be left empty; isAdmin, isSupportedOS and physicalMemory are called untested,
  // so a replacement probe must fill them. It runs last, when the machine conditions are already
  // set.
  if (probe.detectOriginalInstall) probe.detectOriginalInstall(*this);
}

Conditions& GetConditions() { return BuildConditions(); }
