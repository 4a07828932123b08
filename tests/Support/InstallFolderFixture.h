// The set-up the whole-install tests share: a scratch folder holding the
// installer data ("data") and the install folder ("Installed Game"), the
// conflict manager's retries on a clock the test picks, and the engine's
// globals put back after each test. Header-only.
#pragma once

#include <cstdint>
#include <string>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "EngineGlobals.h"
#include "Engine/ConflictManager.h"
#include "GTest.h"
#include "InstallHarness.h"

namespace TestSupport {

/// A clock that never moves: every failed move or deletion is retried at
/// once, so one failing call never ends the commit.
inline uint32_t StillTick() { return 0; }
inline void NoRetrySleep(uint32_t) {}

class InstallFolderFixture : public testing::Test {
 protected:
  explicit InstallFolderFixture(const char* name, uint32_t (*tick)() = StillTick) : name_(name), tick_(tick) {}

  void SetUp() override {
    const ConflictManager::RetryHooks hooks{tick_, NoRetrySleep};
    ConflictManager::SetRetryHooks(&hooks);
    bool created = false;
    scratch_ = MakeScratchFolder(name_, &created);
    ASSERT_TRUE(created);
    data_ = scratch_ + "/data";
    target_ = scratch_ + "/Installed Game";
  }
  void TearDown() override {
    ConflictManager::SetRetryHooks(nullptr);
    ResetEngineGlobals();
    RemoveTree(scratch_);
  }

  std::string scratch_;
  std::string data_;
  std::string target_;

 private:
  const char* name_;
  uint32_t (*tick_)();
};

}  // namespace TestSupport
