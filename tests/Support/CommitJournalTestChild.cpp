// The second process of the journal tests: runs the small journaled install
// (JournalInstall.h) into ROOT, the tree of which the test has built, and
// kills itself at the Nth file-layer call that changes the disk (a write, a
// size change, a flush, a move, a deletion), before that call: a death at a
// chosen point, without any clean-up of its own. N = 0 never kills.
//   exit 0: the install ran to its end (committed); 1: it ran to its end
//   without a commit; 2: bad arguments; 3: planning failed.
#include "JournalInstall.h"  // first: <windows.h> before the headers it would rename

#include <atomic>
#include <cstdlib>
#if TESSARIL_OS_WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Tessaril/File.h"
#include "Tessaril/Process.h"

namespace {

std::atomic<uint32_t> gCalls{0};
uint32_t gKillAt = 0;

[[noreturn]] void KillSelf() {
#if TESSARIL_OS_WIN32
  TerminateProcess(GetCurrentProcess(), 137);
#else
  (void)kill(getpid(), SIGKILL);
#endif
  for (;;) {
  }
}

bool Body(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op) {
  using namespace Tessaril::File;
  const int32_t slot = op->operation;
  const bool changes = slot == kSlotWrite || slot == kSlotWriteAt || slot == kSlotSetEndOfFile ||
                       slot == kSlotFlush || slot == kSlotMove || slot == kSlotDelete ||
                       slot == kSlotRemoveDirectory;
  if (changes && gKillAt != 0 && gCalls.fetch_add(1) + 1 == gKillAt) KillSelf();
  return FileStack::DispatchBelow(stack, op);
}

void NoSleep(uint32_t) {}
uint32_t HastyTick() {
  static uint32_t now = 0;
  return now += 3600000;
}

}  // namespace

int main() {
  const Tessaril::Process::CommandLine& line = Tessaril::Process::GetCommandLine();
  if (line.Count() < 3) return 2;
  const std::string root = line.Get(1);
  gKillAt = uint32_t(std::strtoul(line.Get(2), nullptr, 10));
  const ConflictManager::RetryHooks hooks{HastyTick, NoSleep};
  ConflictManager::SetRetryHooks(&hooks);
  GetInstallerState().Reset();
  GetInstallLog().Clear();

  static Tessaril::File::FileStackOps kind{};
  for (auto& slot : kind.slots) slot = Body;
  Tessaril::File::FileStack holder;
  holder.Assign(Tessaril::File::FileStackLayer::Create(&kind, nullptr, nullptr));

  ConflictManager& manager = GetConflictManager();
  if (!TestSupport::PlanJournaledInstall(manager, root, TestSupport::JournalScript())) return 3;
  Tessaril::File::FileStack::PushDefault(holder.GetTop());
  StatusList results;
  const bool committed = TestSupport::RunJournaledInstall(manager, root, TestSupport::JournalScript(), results);
  (void)Tessaril::File::FileStack::PopDefault(holder.GetTop());
  manager.Clear();
  return committed ? 0 : 1;
}
