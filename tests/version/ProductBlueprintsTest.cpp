// The product tables: how many blueprints each product gets, in which order,
// with which locators; the Fellspire II table with and without an install
// path, its base folders and its test variant.
#include <string>
#include <vector>

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include "GTest.h"
#include "RegistrySandbox.h"
#include "ScratchFolderTest.h"
#include "Version/ProductBlueprints.h"

namespace {

using Version::ComponentBlueprint;
using Version::ComponentBlueprints;
using Version::RegistryPathLocator;

/// "program/component: (type, path) ..." of one blueprint.
std::string Describe(const ComponentBlueprint& blueprint) {
  std::string out = std::string(blueprint.GetProgram().ToString().c_str()) + "/" +
                    blueprint.GetComponent().ToString().c_str() + ":";
  for (const auto& locator : blueprint.GetLocators()) {
    // The cast is unchecked. It holds only while the product tables contain nothing but registry
    // locators; another kind of locator in a table would need a different description.
    const auto& at = static_cast<const RegistryPathLocator&>(*locator);
    out += " (" + std::to_string(at.GetDecodeType()) + ", " + at.GetRelativePath().c_str() + ")";
  }
  return out;
}

// Keeps the order of the list, so the tests can check positions as well as contents.
std::vector<std::string> DescribeAll(const ComponentBlueprints& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.Size(); ++i) out.push_back(Describe(list[i]));
  return out;
}

TEST(ProductBlueprintsTest, CodeListsAreFilledOnceAndKeepTheirOrder) {
  const Version::FourCharCodeList& first = Version::GetRoRLocales();
  const Version::FourCharCodeList& again = Version::GetRoRLocales();
  // Equal addresses mean that the second call returns the same list; the size below shows that it
  // was not filled a second time.
  EXPECT_EQ(&first, &again);
  // Stops the test before the indexes 0 and 11 are used on a shorter list.
  ASSERT_EQ(again.size(), 12u);
  EXPECT_EQ(again[0], Version::FourCharCode("enUS"));
  EXPECT_EQ(again[11], Version::FourCharCode("zhTW"));
  EXPECT_EQ(Version::GetF2Locales().size(), 14u);
  EXPECT_EQ(Version::GetF2Locales()[3], Version::FourCharCode("ptBR"));
  EXPECT_EQ(Version::GetRoRCodes().size(), 3u);
  EXPECT_EQ(Version::GetF2Codes()[1], Version::FourCharCode("F2B"));
  EXPECT_EQ(std::string(Version::ProductNames[5]), "CLNT");
}

TEST(ProductBlueprintsTest, TheFixedTablesHoldTheirProductsComponents) {
  ComponentBlueprints client, g3;
  Version::AddClientBlueprints(&client);
  Version::AddG3Blueprints(&g3);
  EXPECT_EQ(DescribeAll(client), (std::vector<std::string>{"CLNT/Game: (2, VeltornetClient.exe)"}));
  EXPECT_EQ(DescribeAll(g3), (std::vector<std::string>{"G3/Game: (2, Garnox III.exe)", "Tool/Win: (2, Launcher.exe)",
                                                       "Velt/Win: (7, veltornet.dll)"}));
  // The description leaves out the registry part of a locator, so it is checked here: the user's
  // root is tried with the machine's root as fallback.
  const auto& locator = static_cast<const RegistryPathLocator&>(*client[0].GetLocators()[0]);
  EXPECT_EQ(locator.GetRegistryValue().root, Version::kRegistryRootUser);
  EXPECT_EQ(std::string(locator.GetRegistryValue().key.c_str()), "Quillon");
  EXPECT_EQ(std::string(locator.GetRegistryValue().valueName.c_str()), "InstallPath");
  EXPECT_EQ(locator.GetFallbackRoot(), Version::kRegistryRootMachine);
}

TEST(ProductBlueprintsTest, RealmOfRuneholdHasFortyOneBlueprints) {
  ComponentBlueprints list;
  Version::AddRoRBlueprints(&list);
  const std::vector<std::string> all = DescribeAll(list);
  ASSERT_EQ(all.size(), 41u);  // 3 codes x (game + 12 locales) + tool + library
  // Each code takes 13 places: its game, then 12 locales. So the second code starts at 13, the
  // third at 26, and its last locale is at 26 + 12 = 38, with the tool and the library after it.
  EXPECT_EQ(all[0], "RoR/Game: (2, RoR.exe) (3, RoR.exe)");
  // The locators run from the newest archive to the oldest: second patch, first patch, then the
  // base locale archive.
  EXPECT_EQ(all[1],
            "RoR/enUS: (6, Data/enUS/patch-enUS-2.KVX) (6, Data/enUS/patch-enUS.KVX) (6, Data/enUS/locale-enUS.KVX)");
  EXPECT_EQ(all[13].substr(0, 9), "RoRT/Game");
  EXPECT_EQ(all[38], "RoRB/zhTW: (6, Data/zhTW/patch-zhTW-2.KVX) (6, Data/zhTW/patch-zhTW.KVX) "
                     "(6, Data/zhTW/locale-zhTW.KVX)");
  EXPECT_EQ(all[39], "Tool/Win: (6, Data/tools.KVX) (2, Launcher.exe)");
  EXPECT_EQ(all[40], "Velt/Win: (7, Veltornet.dll)");
}

class F2BlueprintsTest : public TestSupport::ScratchFolderTest {
 protected:
  F2BlueprintsTest() : ScratchFolderTest("F2BlueprintsTest") {}
  void SetUp() override {
    ScratchFolderTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test works on the registry
    // without a ready sandbox.
    ASSERT_TRUE(sandbox_.Ready());
  }
  // ASSERT_TRUE returns from the function it stands in without a value, so this helper has to be
  // void.
  void Write(const std::string& name) { ASSERT_TRUE(WriteFile(name, "x")); }
  // A member, so the sandbox exists before SetUp and lasts until the test is over.
  TestSupport::RegistrySandbox sandbox_;
};

TEST_F(F2BlueprintsTest, WithoutAnInstallPathOnlyThePlainLocatorsRemain) {
  ComponentBlueprints list;
  // The first argument picks the variant: 0 is the regular one, and the test variant further down
  // passes 3.
  Version::AddF2Blueprints(0, &list);
  const std::vector<std::string> all = DescribeAll(list);
  // Per code: the campaigns and 14 locales (no executable, so no "Win");
  // then the two service blueprints and the tool.
  ASSERT_EQ(all.size(), 2u * (1 + 14) + 3);
  // With 15 blueprints for each code, the second code starts at 15 and the shared ones at 30. The
  // one campaign blueprint has a locator for each of the four campaigns.
  EXPECT_EQ(all[0],
            "F2/1Plr: (6, Campaigns/Emberfall.FP2Campaign/Base.FP2Data) (6, Campaigns/Tidecall.FP2Campaign/"
            "Base.FP2Data) (6, Campaigns/Ironvale.FP2Campaign/Base.FP2Data) (6, Campaigns/Duskreach.FP2Campaign/"
            "Base.FP2Data)");
  EXPECT_EQ(all[1], "F2/enUS: (6, Mods/Core.FP2Mod/enUS.FP2Data)");
  EXPECT_EQ(all[15].substr(0, 8), "F2B/1Plr");
  EXPECT_EQ(all[30], "Velt/base: (6, Veltornet/Veltornet-patch.KVX) (6, Veltornet/Veltornet.KVX)");
  EXPECT_EQ(all[31], "Velt/Win: (7, Support/Veltornet.dll)");
  EXPECT_EQ(all[32], "Tool/Win: (6, Support/tools.KVX) (2, Fellspire II.exe)");
  const auto& locator = static_cast<const RegistryPathLocator&>(*list[0].GetLocators()[0]);
  EXPECT_EQ(locator.GetRegistryValue().root, Version::kRegistryRootMachine);
  EXPECT_EQ(std::string(locator.GetRegistryValue().key.c_str()), "Fellspire II Retail");
  // Unlike the client's locator, this one has no second root to try.
  EXPECT_EQ(locator.GetFallbackRoot(), Version::kRegistryRootNone);
}

TEST_F(F2BlueprintsTest, BaseFoldersAddThePatchArchiveAndExecutableLocators) {
  // The path must be in the registry before the table is built, because the base folders are
  // searched while the blueprints are added.
  ASSERT_TRUE(sandbox_.SaveString("Fellspire II Retail", "InstallPath", kZRegMachine, Path("F2").c_str()));
  // No folder holds everything, so each file is looked up on its own: the patch archive is in
  // Base20, the German one in Base18, and the executable in both Base18 and Base16, where the
  // higher number must win. Base30 lies under Test and must not show up in the regular table.
  Write("F2/Versions/Base20/patch.FP2Archive");
  Write("F2/Versions/Base18/patch-deDE.FP2Archive");
  Write("F2/Versions/Base18/FP2.exe");
  Write("F2/Versions/Base16/FP2.exe");
  Write("F2/Test/Versions/Base30/FP2.exe");
  ComponentBlueprints list;
  Version::AddF2Blueprints(0, &list);
  const std::vector<std::string> all = DescribeAll(list);
  ASSERT_EQ(all.size(), 2u * (1 + 1 + 14) + 3);
  // Cuts the description just before the bracket that closes the first locator, leaving the first
  // campaign alone. The part before "#" is the archive and the part after it the path inside.
  EXPECT_EQ(all[0].substr(0, all[0].find(") (")),
            "F2/1Plr: (6, Versions\\Base20/patch.FP2Archive#Campaigns/Emberfall.FP2Campaign/Base.FP2Data");
  EXPECT_EQ(list[0].GetLocators().size(), 8u);  // four in the patch archive, then the four plain ones
  EXPECT_EQ(all[1], "F2/Win: (2, Versions\\Base18\\FP2.exe)");
  // Only a locale with a patch archive of its own gets a second locator, so enUS keeps the plain
  // one and deDE below has two.
  EXPECT_EQ(all[2], "F2/enUS: (6, Mods/Core.FP2Mod/enUS.FP2Data)");
  EXPECT_EQ(all[8], "F2/deDE: (6, Versions\\Base18/patch-deDE.FP2Archive#Mods/Core.FP2Mod/deDE.FP2Data) "
                    "(6, Mods/Core.FP2Mod/deDE.FP2Data)");
  // Each code now takes 16 places, so 17 is the executable of the second code. Both codes share
  // the same file.
  EXPECT_EQ(all[17], "F2B/Win: (2, Versions\\Base18\\FP2.exe)");

  // The test variant looks at the test folder first and adds the test
  // locations of the service.
  ComponentBlueprints test;
  Version::AddF2Blueprints(3, &test);
  const std::vector<std::string> variant = DescribeAll(test);
  // The variant adds locators to existing blueprints, never new blueprints, so the positions stay
  // the same.
  ASSERT_EQ(variant.size(), all.size());
  // Base30 is found only here, and it replaces the regular Base18 executable instead of standing
  // beside it.
  EXPECT_EQ(variant[1], "F2/Win: (2, Test/Versions/Base30/FP2.exe)");
  EXPECT_EQ(variant[0], all[0]);  // the test folder holds no patch archive
  // Counted from the end: base archive, library, then the tool. The test location comes before the
  // regular ones.
  EXPECT_EQ(variant[variant.size() - 3], "Velt/base: (6, Test/Veltornet/Veltornet-patch.KVX) (6, "
                                         "Veltornet/Veltornet-patch.KVX) (6, Veltornet/Veltornet.KVX)");
  EXPECT_EQ(variant[variant.size() - 2], "Velt/Win: (7, Test/Support/Veltornet.dll) (7, Support/Veltornet.dll)");
}

}  // namespace
