// The sample install with the shell's changes besides its files: a registry
// value, a shortcut, a file association, the Add/Remove Programs entry and
// the uninstall data. Run with a cancel in every phase and with the file
// layer's calls failing in turn: an install that fails or is cancelled leaves
// no registry value, shortcut, association, entry or uninstall data behind;
// one that goes through without a fault leaves them all.
#include <iostream>
#include <memory>
#include <string>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Headless/HeadlessInstall.h"
#include "InstallFolderFixture.h"
#include "InstallHarness.h"
#include "RegistrySandbox.h"
#include "SampleInstaller.h"
#include "Tessaril/ZReg.h"

namespace {

using namespace TestSupport;

constexpr char kValueKey[] = "ShellReliabilityTest Game";
constexpr char kProduct[] = "Tessaril Shell Reliability Test";
constexpr char kExtension[] = ".tessreliable";
constexpr char kFileType[] = "TessarilReliable.SaveGame";

const std::string kElements = std::string("<registry_key where='user' key_name='") + kValueKey +
                              "' value_name='Path' target_path='Game.exe'/>\n"
                              "<create_shortcut path='Game.exe' origin='user' shortcut_name='Play Sample'/>\n"
                              "<register_file_association extension='" +
                              kExtension + "' file_type='" + kFileType +
                              "' executable='Game.exe' icon_index='0'/>\n"
                              "<add_remove_programs product='" +
                              kProduct +
                              "' icon_path='Game.exe' uninstaller_path='Uninstall.exe'/>\n"
                              "<create_uninstall_data path='Uninstall.xml'/>\n";

#ifdef _WIN32
bool KeyExists(HKEY hive, const std::string& path) {
  const WideString wide = WideFromUtf8(path.c_str());
  HKEY handle = nullptr;
  if (RegOpenKeyExW(hive, reinterpret_cast<const WCHAR*>(wide.c_str()), 0, KEY_READ, &handle) != ERROR_SUCCESS)
    return false;
  RegCloseKey(handle);
  return true;
}
void DeleteTree(HKEY hive, const std::string& path) {
  const WideString wide = WideFromUtf8(path.c_str());
  (void)RegDeleteTreeW(hive, reinterpret_cast<const WCHAR*>(wide.c_str()));
  (void)RegDeleteKeyW(hive, reinterpret_cast<const WCHAR*>(wide.c_str()));
}
const std::string kEntryKey = std::string("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\") + kProduct;
#endif

class ShellInstallReliabilityTest : public InstallFolderFixture {
 protected:
  ShellInstallReliabilityTest() : InstallFolderFixture("ShellInstallReliabilityTest") {}
  void SetUp() override {
    InstallFolderFixture::SetUp();
    if (HasFatalFailure()) return;
    sandbox_.reset(new RegistrySandbox());
    ASSERT_TRUE(sandbox_->Ready());
    sandbox_->Remember(kValueKey, "Path", kZRegUserOnly);
    SampleInstaller::Options options;
    options.compact = true;
    options.extraScopes = kElements;
    ASSERT_EQ(SampleInstaller::Write(data_, options).error, "");
    RemoveShellChanges();
  }
  void TearDown() override {
    RemoveShellChanges();
    sandbox_.reset();
    InstallFolderFixture::TearDown();
  }

  void FreshTarget() {
    RemoveTree(target_);
    ASSERT_TRUE(Tessaril::File::CreateDirectory(target_.c_str(), true));
  }
  Headless::InstallResult Install(const std::function<void(const char*)>& onPhase = nullptr) {
    Headless::InstallRequest request;
    request.dataFolder = data_.c_str();
    request.installFolder = target_.c_str();
    request.onPhase = onPhase;
    return Headless::RunInstall(request);
  }

  // What the install changed outside its files, one flag each.
  struct ShellChanges {
    bool value = false;
    bool shortcut = false;
    bool association = false;
    bool entry = false;
    bool uninstallData = false;
  };
  ShellChanges Changes() const {
    ShellChanges changes;
    char text[kZRegMaxPathSize];
    changes.value = ZRegLoadStringMaxPath(kValueKey, "Path", kZRegUserOnly, text);
#ifdef _WIN32
    changes.shortcut = Tessaril::File::IsExistingFile((target_ + "/Play Sample.lnk").c_str());
    changes.association = KeyExists(HKEY_CLASSES_ROOT, kExtension) || KeyExists(HKEY_CLASSES_ROOT, kFileType);
    changes.entry = KeyExists(HKEY_LOCAL_MACHINE, kEntryKey);
#else
    // The alias stand-in is a link to the game: it exists while the game does.
    changes.shortcut = Tessaril::File::GetPathKind((target_ + "/Play Sample").c_str()) != Tessaril::File::kPathMissing;
    // No association and no entry on the Mac.
    changes.association = false;
    changes.entry = false;
#endif
    changes.uninstallData = Tessaril::File::IsExistingFile((target_ + "/Uninstall.xml").c_str());
    return changes;
  }
  static std::string Describe(const ShellChanges& changes) {
    std::string left;
    if (changes.value) left += "registry value; ";
    if (changes.shortcut) left += "shortcut; ";
    if (changes.association) left += "file association; ";
    if (changes.entry) left += "Add/Remove Programs entry; ";
    if (changes.uninstallData) left += "Uninstall.xml; ";
    return left;
  }
  static std::string Describe(const Headless::InstallResult& result) {
    std::string all;
    for (const InstallerStatus& status : result.results) all += std::string(status.message.c_str()) + "\n";
    return all + "worst: " + result.worst.message.c_str();
  }
  // Expects nothing of the shell's changes after a run that did not install,
  // all of them after a clean one; then removes them for the next run.
  void Check(const Headless::InstallResult& result, bool clean) {
    const ShellChanges changes = Changes();
    if (!result.installed) {
      EXPECT_EQ(Describe(changes), "") << Describe(result);
    } else if (clean) {
      ShellChanges all;
      all.value = all.shortcut = all.uninstallData = true;
#ifdef _WIN32
      all.association = all.entry = true;
#endif
      EXPECT_EQ(Describe(changes), Describe(all)) << Describe(result);
    }
    RemoveShellChanges();
  }
  void RemoveShellChanges() {
    (void)ZRegDeleteValue(kValueKey, "Path", kZRegUserOnly);
#ifdef _WIN32
    DeleteTree(HKEY_CLASSES_ROOT, kExtension);
    DeleteTree(HKEY_CLASSES_ROOT, kFileType);
    DeleteTree(HKEY_CLASSES_ROOT, "Applications\\Game.exe");
    DeleteTree(HKEY_LOCAL_MACHINE, kEntryKey);
#endif
  }

  std::unique_ptr<RegistrySandbox> sandbox_;
};

TEST_F(ShellInstallReliabilityTest, ACancelInAnyPhaseLeavesNoShellChangeBehind) {
  for (const char* phase : {"validating", "calculating", "checking", "placeholders", "preflighting", "executing"}) {
    SCOPED_TRACE(phase);
    FreshTarget();
    const Headless::InstallResult result = Install([phase](const char* now) {
      if (std::string(now) == phase) Headless::Controller::Get().RequestCancel();
    });
    EXPECT_FALSE(result.installed);
    Check(result, false);
  }
  FreshTarget();
  const Headless::InstallResult result = Install();
  ASSERT_TRUE(result.installed) << Describe(result);
  Check(result, true);
}

// Every kStride-th file-layer call of the install fails in turn (the loop of
// the sample's own test runs the calls more densely).
constexpr uint32_t kStride = 11;

TEST_F(ShellInstallReliabilityTest, FailingFileCallsLeaveNoShellChangeBehind) {
  FaultLayer faults;
  faults.PushOnDefault();
  // Every call but Close: an injected Close failure leaves the handle open,
  // which no real close does.
  FaultPlan plan;
  plan.slotMask = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose);
  uint32_t installed = 0, failed = 0;
  const uint32_t faulted = ForEachFaultPoint(
      [&](uint32_t n) {
        faults.Disarm();
        FreshTarget();
        plan.failAt = 1 + (n - 1) * kStride;
        faults.Arm(plan);
        const Headless::InstallResult result = Install();
        faults.Disarm();
        const bool fired = faults.Failures() > 0;
        ++(result.installed ? installed : failed);
        Check(result, !fired);
        return fired;
      },
      [](const FaultRun&) {});
  EXPECT_GT(failed, 0u);
  std::cout << faulted << " file calls failed in turn (every " << kStride << "th); " << installed
            << " runs still installed\n";
}

}  // namespace
