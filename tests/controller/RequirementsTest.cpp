// The system-version lists, the folder rule, the required space, the space
// for the uninstall data with its texts, and the uninstall data's folder.
#include <string>
#include <vector>

#include "Controller/InstallerEngine.h"
#include "Controller/Requirements.h"
#include "ControllerFixture.h"
#include "Engine/InstallerState.h"
#include "FaultLayer.h"

namespace {

using Tessaril::System::OSVersion;
using Tessaril::System::kPlatformWindowsNT;
using TestSupport::RecordingBridge;

// Feeds requirement texts into the global installer symbols and compares what the requirement
// functions and the engine make of them. The pure checks walk tables of inputs and expected
// results. The space and folder tests also bring in the install folder kept in the installer
// state, a forced failure of the free-space query and a scripted answer to the path sheet. Because
// the symbols are global, a definition stays until it is replaced or cleared, so several steps
// depend on what ran before them in the same test.
class RequirementsTest : public TestSupport::ControllerFixture {};

// The braces fill OSVersion by position, so this order must follow its field order. The third and
// sixth fields stay 0, and cases differ only in the four arguments.
OSVersion Windows(int32_t major, int32_t minor, int32_t build, int32_t servicePack) {
  return OSVersion{major, minor, 0, build, servicePack, 0, kPlatformWindowsNT};
}

// The service pack counts only when the rest of the version ties with the entry. Against
// "5,1,0,2600-SP2", 5.1 build 2600 passes with pack 3 and fails with pack 1, while 6.1 passes with
// pack 1 because its version is already higher.
TEST_F(RequirementsTest, SupportedSystemLists) {
  struct Case {
    const char* list;
    OSVersion running;
    bool supported;
  };
  const Case cases[] = {
      {"5,1,0,2600-SP2", Windows(5, 1, 2600, 3), true},     // XP SP3
      {"5,1,0,2600-SP2", Windows(5, 1, 2600, 1), false},    // XP SP1
      {"5,1,0,2600-SP2", Windows(5, 0, 2195, 4), false},    // 2000
      {"5,1,0,2600-SP2", Windows(6, 1, 7601, 1), true},     // newer than every entry
      // Each entry's own numbers: a plain "6,0" does not ask Vista for XP's
      // build and service pack.
      {"5,1,0,2600-SP2:6,0", Windows(6, 0, 6000, 0), true},
      {"5,1 Windows XP", Windows(5, 1, 2600, 0), true},     // a comment after white space
      {"XP 5,1", Windows(5, 1, 2600, 0), false},            // letters before the numbers
      {"5,1,0,2600-sp2", Windows(5, 1, 2600, 2), true},     // "-sp" in lower case
      {"", Windows(10, 0, 19045, 0), false},                 // nothing: 99.99
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list);
    GetInstallerProductData().Clear();
    GetInstallerProductData().DefineSymbol("WinNT_SupportedOS", c.list);
    EXPECT_EQ(IsSupportedOSVersion(c.running), c.supported);
  }
  // The last case left the symbol defined as an empty text. Clearing it makes the next check about
  // a list that is not defined at all.
  GetInstallerProductData().Clear();
  EXPECT_FALSE(IsSupportedOSVersion(Windows(6, 1, 7601, 1)));   // an undefined list
  EXPECT_TRUE(IsRecommendedOSVersion(Windows(5, 0, 2195, 0)));  // no recommendation
  // By its numbers 4.10 would satisfy the "4,0" entry below, so only the platform, changed from
  // the helper's NT value, can cause the refusal.
  OSVersion nineX = Windows(4, 10, 0, 0);
  nineX.platform = Tessaril::System::kPlatformWindows9x;
  GetInstallerProductData().DefineSymbol("WinNT_SupportedOS", "4,0");
  EXPECT_FALSE(IsSupportedOSVersion(nineX));
}

// The result tells whether the list could be read, not whether the running system meets it: the
// first call returns true although build 6000 is below the 6001 it hands back.
TEST_F(RequirementsTest, RequirementIsTheRunningSystemsEntryElseTheLowest) {
  OSVersion requirement{};
  EXPECT_TRUE(ParseOSVersionRequirement("5,1-SP2:6,0,0,6001-SP1", Windows(6, 0, 6000, 0), requirement));
  EXPECT_EQ(requirement.build, 6001);
  EXPECT_EQ(requirement.servicePackMajor, 1);
  // There is no entry for 10.0, so the lowest one is picked by value and not by position: 5,2
  // stands second in the list.
  EXPECT_TRUE(ParseOSVersionRequirement("6,1:5,2", Windows(10, 0, 1, 0), requirement));
  EXPECT_EQ(requirement.major, 5);
  EXPECT_EQ(requirement.minor, 2);
  EXPECT_FALSE(ParseOSVersionRequirement("5,1:junk", Windows(10, 0, 1, 0), requirement));
  // The minor number was 2 after the previous call, so the 1 shows that the readable "5,1" entry
  // is handed out even when the call returns false.
  EXPECT_EQ(requirement.minor, 1);
}

// A required existing folder outranks a required new one (1), and the ban on other folders
// outranks the existing folder (3). Only new folder plus ban has a combined code, 4. A symbol set
// to "0" counts as not set.
TEST_F(RequirementsTest, FolderRules) {
  struct Case {
    const char* mustExist;
    const char* mustBeNew;
    const char* notUnderOther;
    int32_t rule;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, 0}, {"1", nullptr, nullptr, 1}, {nullptr, "1", nullptr, 2},
      {nullptr, nullptr, "1", 3},     {nullptr, "1", "1", 4},     {"1", nullptr, "1", 3},
      {"1", "1", nullptr, 1},         {"0", "0", "0", 0},
  };
  for (const Case& c : cases) {
    InstallerProductData& data = GetInstallerProductData();
    // A null entry defines nothing, so without this the symbols of the previous case would still
    // apply.
    data.Clear();
    if (c.mustExist) data.DefineSymbol("MustInstallInExistingFolder", c.mustExist);
    if (c.mustBeNew) data.DefineSymbol("MustInstallInNewFolder", c.mustBeNew);
    if (c.notUnderOther) data.DefineSymbol("CantInstallUnderRoRFolder", c.notUnderOther);
    EXPECT_EQ(GetInstallFolderRule(), c.rule) << (c.mustExist ? c.mustExist : "-") << (c.mustBeNew ? c.mustBeNew : "-")
                                              << (c.notUnderOther ? c.notUnderOther : "-");
  }
}

TEST_F(RequirementsTest, RequiredSpace) {
  EXPECT_EQ(ParseDecimal64("1234567"), 1234567u);
  EXPECT_EQ(ParseDecimal64("18446744073709551615"), ~uint64_t(0));
  EXPECT_EQ(ParseDecimal64("12 "), 12u);
  EXPECT_EQ(ParseDecimal64(nullptr), 0u);
  EXPECT_EQ(GetInstallerEngine().GetRequiredSpace(), 0u);  // no script and no symbol
  // The value does not fit in 32 bits, so a narrowing anywhere on the way would show.
  GetInstallerProductData().DefineSymbol("RequiredSpace", "5000000000");
  EXPECT_EQ(GetInstallerEngine().GetRequiredSpace(), 5000000000u);
}

TEST_F(RequirementsTest, UninstallDataSpaceAndTheTexts) {
  GetInstallerLocalization().DefineSymbol("Win32_UninstallDataNotEnoughSpace%d%s", "Needs %d MB on %s");
  GetInstallerLocalization().DefineSymbol("Win32_DirectoryExists", "The folder exists.");
  GetInstallerState().SetPath(InstallerState::kInstallFolder, ToWindowsPath(root_.c_str()) + "\\");
  EXPECT_EQ(CheckUninstallDataSpace(), 0);  // no requirement

  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  TestSupport::FaultPlan plan;
  // Only the free-space query fails; other file calls keep working.
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotGetFreeSpace);
  plan.persistent = true;
  struct Case {
    const char* required;
    int32_t code;
  };
  for (const Case c : {Case{"0", 0}, Case{"0x400", 6}, Case{"010", 6}}) {
    GetInstallerProductData().DefineSymbol("UninstallDataRequiredSpace", c.required);
    faults.Arm(plan);  // no free byte
    EXPECT_EQ(CheckUninstallDataSpace(), c.code) << c.required;
    // The check after the loop needs the real free space again.
    faults.Disarm();
  }
  GetInstallerProductData().DefineSymbol("UninstallDataRequiredSpace", "0x400");
  EXPECT_EQ(CheckUninstallDataSpace(), 0);  // 1 KiB is free here
  GetInstallerProductData().DefineSymbol("UninstallDataRequiredSpace", "3145729");
  // 3145729 is one byte more than 3 MB (3 * 1048576), so the text must round up to 4. Only the
  // start is compared, because the folder differs between machines.
  const ByteString text = InstallFolderErrorText(kUninstallDataNotEnoughSpace);
  EXPECT_EQ(text.compare(0, 11, "Needs 4 MB "), 0) << text;
  EXPECT_EQ(InstallFolderErrorText(4), "The folder exists.");
  EXPECT_EQ(InstallFolderErrorText(0), "");
  EXPECT_EQ(InstallFolderErrorText(99), "");
  // This code has a text symbol, but the test does not define it, so its name comes back in angle
  // brackets.
  EXPECT_EQ(InstallFolderErrorText(1), "<Win32_InvalidDirectory>");
}

TEST_F(RequirementsTest, UninstallDataFolder) {
  GetInstallerProductData().DefineSymbol("ProductName", "Test Game");
  GetInstallerState().SetPath(InstallerState::kInstallFolder, "C:\\Games\\Test\\");
  const ByteString folder = InstallerGetBaseUninstallKey();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '\\');
#ifdef _WIN32
  // The leading folders depend on the machine, so only the part built from the product name is
  // checked.
  EXPECT_NE(folder.find("Tessaril Entertainment\\Test Game"), ByteString::npos) << folder;
#else
  EXPECT_EQ(folder, "C:\\Games\\Test\\Uninstall\\");
#endif
  // A registry value that leads nowhere changes nothing.
  GetInstallerProductData().DefineSymbol("BaseUninstallRegistryKey", "Test Game\\Missing Value");
  EXPECT_EQ(InstallerGetBaseUninstallKey(), folder);
#ifdef _WIN32
  // A product that names itself only by its display name files its
  // uninstall data under that name, not in an unnamed " (N)" folder.
  GetInstallerProductData().Clear();
  GetInstallerProductData().DefineSymbol("DisplayProductName", "Shown Game");
  const ByteString shown = InstallerGetBaseUninstallKey();
  EXPECT_NE(shown.find("Tessaril Entertainment\\Shown Game"), ByteString::npos) << shown;
#endif
}

TEST_F(RequirementsTest, FolderChecksOfTheChooser) {
  const std::string target = Folder("Target");
  RecordingBridge& bridge = RecordingBridge::Get();
  // Cancelled: the cancel request is set, nothing stored.
  bridge.pathAnswerGiven = true;
  bridge.pathAnswer = nullptr;
  GetInstallerEngine().ShowInstallFolderDialog();
  EXPECT_TRUE(GetInstallerEngine().IsCancelRequested());
  // A folder with room is stored, with the uninstall data's folder.
  const ByteString chosen = ToWindowsPath(target.c_str()) + "\\";
  bridge.pathAnswer = chosen.c_str();
  GetInstallerEngine().ShowInstallFolderDialog();
  EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kInstallFolder), chosen);
  EXPECT_EQ(bridge.CallsStartingWith("InstallerShowPathSheet"),
            (std::vector<std::string>{"InstallerShowPathSheet: 0", "InstallerShowPathSheet: 0"}));
  // Too little room: refused after the failure sound, the page's command ends.
  GetInstallerProductData().DefineSymbol("RequiredSpace", "18446744073709551615");
  // The required space is the largest 64-bit number, so the refusal does not depend on the disk
  // the test runs on.
  EXPECT_FALSE(InstallerEngine::ApplyInstallFolder((chosen + "Other\\").c_str(), nullptr, true));
  EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kInstallFolder), chosen);
  EXPECT_TRUE(bridge.Called("InstallerEndPageCommand"));
  EXPECT_EQ(Headless::Controller::Get().sounds, std::vector<ByteString>{"Audio\\InstallFailed.wav"});
  EXPECT_EQ(SheetMessages().size(), 1u);
  // Find-install mode: a folder that does not exist is accepted and changes nothing.
  GetInstallerProductData().DefineSymbol("RequiredSpace", "0");
  GetConditions().Set("FindInstall", true);
  EXPECT_TRUE(InstallerEngine::ApplyInstallFolder((chosen + "Missing\\").c_str(), nullptr, true));
  EXPECT_FALSE(GetConditions().IsSet("FindInstall"));
  EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kInstallFolder), chosen);
  // The accepted call above cleared the condition, so it has to be set again for the existing
  // folder.
  GetConditions().Set("FindInstall", true);
  EXPECT_TRUE(InstallerEngine::ApplyInstallFolder(chosen.c_str(), nullptr, true));
  EXPECT_TRUE(GetConditions().IsSet("OptionsChanged"));
  EXPECT_EQ(GetSymbols().Expand("{OriginalInstallPath}"), chosen);
}

}  // namespace
