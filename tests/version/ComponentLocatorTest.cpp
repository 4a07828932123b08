// Locators, blueprints and the base-folder rule, on both bodies of the
// registry helpers: the registry under Wine and the preference files
// natively (in a sandbox), with install folders in a scratch folder.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include "GTest.h"
#include "RegistrySandbox.h"
#include "ScratchFolderTest.h"
#include "Tessaril/SystemInfo.h"
#include "Version/ComponentLocator.h"

namespace {

using Version::ComponentBlueprint;
using Version::ComponentLocator;
using Version::ComponentRecordList;
using Version::FourCharCode;
using Version::RegistryValue;
using Version::String;

// Written as TessarilComponent.xml inside a test bundle. Its product code, G3, is what a
// successful read must report as the record's program.
const char kDescription[] = "<component><product>G3</product><name>Game</name><version>1.5</version></component>";

// Turns the library's string into a std::string, so that the expectations compare the text itself
// rather than pointers.
std::string Str(const String& text) { return text.c_str(); }
/// The path with forward slashes: joins take the separator the base uses.
std::string Slashes(std::string path) {
  // Used on both sides of a comparison, so that "C:\Games\G3/Game.app" and "C:/Games/G3/Game.app"
  // count as equal. Expectations that leave it out check the exact separators as well.
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

// Gives each test a scratch folder for its installs, a registry sandbox and a registry key of its
// own. The base class's SetUp has to run first, since Path, MakeFolder and Write work inside the
// folder it prepares.
class ComponentLocatorTest : public TestSupport::ScratchFolderTest {
 protected:
  ComponentLocatorTest() : ScratchFolderTest("ComponentLocatorTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    ASSERT_TRUE(sandbox_.Ready());
    // The counter separates tests run in one process and the process id separates processes
    // running side by side, so no test reads a value left by another. The first key of process
    // 1234 is "VersionTest-1234-0\Product".
    static int counter = 0;
    key_ = "VersionTest-" + std::to_string(TestSupport::ProcessId()) + "-" + std::to_string(counter++) + "\\Product";
  }

  // A failed ASSERT in this helper, and in Write below, leaves only the helper: the failure is
  // recorded but the calling test carries on.
  void MakeFolder(const std::string& name) { ASSERT_TRUE(Tessaril::File::CreateDirectory(Path(name).c_str(), true)); }
  void Write(const std::string& name, const std::string& text) { ASSERT_TRUE(WriteFile(name, text)); }

  /// The install path of a product installed in the folder "Install",
  /// kept in the machine's hive.
  RegistryValue InstallInScratch() {
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. Only the value is saved here; tests create the folders under "Install"
    // themselves.
    EXPECT_TRUE(sandbox_.SaveString(key_, "InstallPath", kZRegMachine, Path("Install").c_str()));
    return RegistryValue(Version::kRegistryRootMachine, key_.c_str(), "InstallPath");
  }

  TestSupport::RegistrySandbox sandbox_;
  std::string key_;  // a key of this test's own
};

TEST_F(ComponentLocatorTest, TheDefaultAndUnusableLocatorsFindNothing) {
  // The default locator decodes nothing and yet counts as usable: usability is separate from
  // whether anything can be found. Only kDecodeUnusable is shown to be unusable in this test.
  EXPECT_EQ(ComponentLocator::Default.GetDecodeType(), Version::kDecodeNone);
  EXPECT_TRUE(ComponentLocator::Default.IsUsable());
  // The list starts with one blank record, so that finding it empty afterwards proves the failed
  // read cleared it.
  ComponentRecordList records = {{}};
  // Reading through the default locator trips an assertion that prints a message without ending
  // the test. The output is captured on every platform, but its exact text is compared only on
  // POSIX.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ComponentLocator::Default.ReadComponents(&records));
  const std::string errors = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(records.empty());
  if (TESSARIL_OS_POSIX) {
    EXPECT_EQ(errors, "Assertion failed: false\n");  // the base locator locates nothing
  }

  const Version::AbsolutePathLocator unusable(Version::kDecodeUnusable, Path("Game").c_str());
  EXPECT_FALSE(unusable.IsUsable());
  records = {{}};
  EXPECT_FALSE(unusable.ReadComponents(&records));
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(ComponentLocator::Default.Clone()->GetDecodeType(), Version::kDecodeNone);
}

TEST_F(ComponentLocatorTest, AnAbsoluteLocatorLocatesItsPathWhetherItExistsOrNot) {
  // The description lies deep inside the bundle, while the locator is given the bundle folder. The
  // record's path must be that folder and not the XML file.
  Write("Bundle.app/Contents/Resources/TessarilComponent.xml", kDescription);
  const Version::AbsolutePathLocator found(Version::kDecodeBundle, Path("Bundle.app").c_str());
  String path;
  ASSERT_TRUE(found.LocatePath(&path));
  EXPECT_EQ(Str(path), Path("Bundle.app"));
  ComponentRecordList records;
  ASSERT_TRUE(found.ReadComponents(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].program, FourCharCode("G3"));
  EXPECT_EQ(Str(records[0].path), Path("Bundle.app"));

  // Locating an absolute path doesn't look at the disk, so it succeeds for a missing bundle too.
  // It is the read that fails.
  const Version::AbsolutePathLocator missing(Version::kDecodeBundle, Path("Missing.app").c_str());
  ASSERT_TRUE(missing.LocatePath(&path));
  EXPECT_EQ(Str(path), Path("Missing.app"));
  // A second read with the same list starts empty.
  EXPECT_FALSE(missing.ReadComponents(&records));
  EXPECT_TRUE(records.empty());
}

TEST_F(ComponentLocatorTest, AProgramFolderLocatorNeedsSomethingThere) {
  char folder[260];
  ASSERT_TRUE(Tessaril::System::GetExecutableDirectory(folder, sizeof folder));
  // The stale text shows that a failed lookup empties the output instead of leaving the caller's
  // old value in it.
  String path = "stale";
  const Version::ProcessPathLocator missing(Version::kDecodeResource, "No Such Component Here.exe");
  EXPECT_FALSE(missing.LocatePath(&path));
  EXPECT_EQ(Str(path), "");
  ComponentRecordList records = {{}};
  EXPECT_FALSE(missing.ReadComponents(&records));
  EXPECT_TRUE(records.empty());

  // The program's own folder always exists.
  const Version::ProcessPathLocator parent(Version::kDecodeBundle, "..");
  ASSERT_TRUE(parent.LocatePath(&path));
  std::string base = folder;
  // Drops a trailing separator, so that adding "/.." gives one separator: "C:\bin\" becomes
  // "C:\bin" and then "C:\bin/..".
  if (!base.empty() && (base.back() == '/' || base.back() == '\\')) base.pop_back();
  EXPECT_EQ(Slashes(Str(path)), Slashes(base + "/.."));
  // Clone hands back the base type. The cast relies on the copy having the same concrete class as
  // the original.
  const auto copy = parent.Clone();
  EXPECT_EQ(Str(static_cast<const Version::ProcessPathLocator&>(*copy).GetRelativePath()), "..");
}

TEST_F(ComponentLocatorTest, RegistryLocatorsJoinTheValueWithTheirPath) {
  Write("Machine/Game.app/Contents/Resources/TessarilComponent.xml", kDescription);
  // One lookup: the values saved beforehand, the root to try when the user's root has no value,
  // and the expected outcome. The path is empty where nothing is located, which also checks that
  // the output is cleared.
  struct Case {
    const char* label;
    const char* userValue;     // null: none
    const char* machineValue;  // null: none
    int32_t fallback;
    bool located;
    std::string path;
  };
  const std::string install = Path("Machine");
  // 255 characters, a separator and the 8 of "Game.app" make 264, more than the 260 of MAX_PATH.
  // The value fits by itself; it is the join that must fail.
  const std::string overlong(255, 'x');  // with the relative path past MAX_PATH
  // A user value wins without its folder having to exist, even over a machine path that does. An
  // empty value still counts as a value: it stops the fallback and gives the bare relative path
  // with no leading separator.
  const Case cases[] = {
      {"user value", "C:\\Games\\G3", nullptr, Version::kRegistryRootMachine, true, "C:\\Games\\G3\\Game.app"},
      {"user value first", "C:\\Games\\G3", install.c_str(), Version::kRegistryRootMachine, true,
       "C:\\Games\\G3\\Game.app"},
      {"machine fallback", nullptr, install.c_str(), Version::kRegistryRootMachine, true, install + "/Game.app"},
      {"no fallback", nullptr, install.c_str(), Version::kRegistryRootNone, false, ""},
      {"fallback to the same root", nullptr, install.c_str(), Version::kRegistryRootUser, false, ""},
      {"empty value", "", nullptr, Version::kRegistryRootNone, true, "Game.app"},
      {"nothing", nullptr, nullptr, Version::kRegistryRootMachine, false, ""},
      {"too long", overlong.c_str(), nullptr, Version::kRegistryRootMachine, false, ""},
  };
  // Each case under keys of its own, so that no value carries over.
  int index = 0;
  for (const Case& c : cases) {
    const std::string key = key_ + std::to_string(index++);
    // Null skips the save and lets the assertion pass, whereas "" is saved as a real, empty value.
    // The table depends on that difference.
    ASSERT_TRUE(!c.userValue || sandbox_.SaveString(key, "InstallPath", 0, c.userValue));
    ASSERT_TRUE(!c.machineValue || sandbox_.SaveString(key, "InstallPath", kZRegMachine, c.machineValue));
    const Version::RegistryPathLocator locator(RegistryValue(Version::kRegistryRootUser, key.c_str(), "InstallPath"),
                                               Version::kDecodeBundle, "Game.app", c.fallback);
    String path = "stale";
    EXPECT_EQ(locator.LocatePath(&path), c.located) << c.label;
    EXPECT_EQ(Slashes(Str(path)), Slashes(c.path)) << c.label;
    // Copies locate the same.
    String copied;
    // When the original fails, its path has been cleared and the fresh string here is empty as
    // well, so the comparison below holds for failures too.
    EXPECT_EQ(locator.Clone()->LocatePath(&copied), c.located) << c.label;
    EXPECT_EQ(Str(copied), Str(path)) << c.label;
  }

  // The machine's path holds a bundle: the locator reads its component.
  const std::string key = key_ + "Read";
  // Only the machine's hive gets a value under this key, so the read below has to go through the
  // fallback, which is the last constructor argument left at its default.
  ASSERT_TRUE(sandbox_.SaveString(key, "InstallPath", kZRegMachine, install.c_str()));
  const Version::RegistryPathLocator reader(RegistryValue(Version::kRegistryRootUser, key.c_str(), "InstallPath"),
                                            Version::kDecodeBundle, "Game.app");
  ComponentRecordList records;
  ASSERT_TRUE(reader.ReadComponents(&records));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(Slashes(Str(records[0].path)), Slashes(install + "/Game.app"));
}

TEST_F(ComponentLocatorTest, RegistryValuesReadOnlyTheirOwnRoot) {
  // The flag 0 saves in the user's hive and kZRegMachine in the machine's. The two names differ,
  // so a read that strayed into the other root would show up as found.
  ASSERT_TRUE(sandbox_.SaveString(key_, "InstallPath", 0, "user path"));
  ASSERT_TRUE(sandbox_.SaveString(key_, "Machine", kZRegMachine, "machine path"));
  struct Case {
    int32_t root;
    const char* name;
    bool found;
    const char* text;
  };
  // Each name is asked for in its own root and in the other one. Roots 0 and 3 must find nothing,
  // although the user's hive holds that very name.
  const Case cases[] = {
      {Version::kRegistryRootUser, "InstallPath", true, "user path"},
      {Version::kRegistryRootMachine, "InstallPath", false, ""},
      {Version::kRegistryRootMachine, "Machine", true, "machine path"},
      {Version::kRegistryRootUser, "Machine", false, ""},
      {0, "InstallPath", false, ""},
      {3, "InstallPath", false, ""},
      {Version::kRegistryRootUser, "Missing", false, ""},
  };
  for (const Case& c : cases) {
    String text = "stale";
    EXPECT_EQ(RegistryValue(c.root, key_.c_str(), c.name).Read(&text), c.found) << c.root << c.name;
    EXPECT_EQ(Str(text), c.text) << c.root << c.name;
  }
  // Windows reads a number as its decimal text; macOS keeps the types apart.
  ASSERT_TRUE(sandbox_.SaveValue(key_, "Number", 0, 42));
  String number;
  EXPECT_EQ(RegistryValue(Version::kRegistryRootUser, key_.c_str(), "Number").Read(&number), TESSARIL_OS_WIN32 != 0);
  EXPECT_EQ(Str(number), TESSARIL_OS_WIN32 ? "42" : "");

  // Keys are kept with backslashes.
  std::string forward = key_;
  for (char& ch : forward)
    if (ch == '\\') ch = '/';
  // The kept key is compared as well as the lookup, so the slashes must already be turned round in
  // the value object itself.
  const RegistryValue value(Version::kRegistryRootUser, forward.c_str(), "InstallPath");
  EXPECT_EQ(Str(value.key), key_);
  String text;
  EXPECT_TRUE(value.Read(&text));
  EXPECT_EQ(Str(text), "user path");
}

TEST_F(ComponentLocatorTest, BlueprintsKeepUsableLocatorsInOrderAndCopiesCloneThem) {
  // The paths are mere labels and never need to exist; together with the decode types they tell
  // the locators apart in the checks below.
  auto at = [](int32_t type, const char* path) { return std::make_unique<Version::AbsolutePathLocator>(type, path); };
  ComponentBlueprint blueprint("Velt", "Windows", at(7, "first"), at(Version::kDecodeUnusable, "dropped"),
                               at(6, "third"));
  EXPECT_EQ(blueprint.GetProgram(), FourCharCode("Velt"));
  // Codes hold four characters, so "Windows" is cut to "Wind", while "Velt" fits exactly.
  EXPECT_EQ(std::string(blueprint.GetComponent().Data()), "Wind");
  EXPECT_TRUE(blueprint.AddLocator(at(2, "fourth")));
  // Adding a null or unusable locator returns true although nothing is stored, so the result
  // doesn't tell a caller that the list grew.
  EXPECT_TRUE(blueprint.AddLocator(nullptr));
  EXPECT_TRUE(blueprint.AddLocator(at(Version::kDecodeUnusable, "dropped")));
  EXPECT_TRUE(blueprint.AddLocatorFirst(at(9, "zeroth")));
  EXPECT_TRUE(blueprint.AddLocatorFirst(at(Version::kDecodeUnusable, "dropped")));
  auto paths = [](const ComponentBlueprint& b) {
    std::string out;
    // The downcast is valid because at() made every locator in these blueprints as an
    // AbsolutePathLocator.
    for (const auto& locator : b.GetLocators())
      out += Str(static_cast<const Version::AbsolutePathLocator&>(*locator).GetPath()) + "(" +
             std::to_string(locator->GetDecodeType()) + ") ";
    return out;
  };
  EXPECT_EQ(paths(blueprint), "zeroth(9) first(7) third(6) fourth(2) ");

  const ComponentBlueprint copy(blueprint);
  EXPECT_EQ(paths(copy), paths(blueprint));
  // Equal text but different objects: the copy owns clones, so neither blueprint depends on the
  // lifetime of the other's locators.
  EXPECT_NE(copy.GetLocators()[0].get(), blueprint.GetLocators()[0].get());
  // Starts with a program and a locator of its own, to show that assignment replaces both instead
  // of appending to the old list.
  ComponentBlueprint assigned("RoR", "Game", at(3, "old"));
  assigned = copy;
  EXPECT_EQ(assigned.GetProgram(), FourCharCode("Velt"));
  EXPECT_EQ(paths(assigned), paths(blueprint));

  Version::ComponentBlueprints list;
  list.Add(std::make_unique<ComponentBlueprint>(blueprint));
  list.Add(std::make_unique<ComponentBlueprint>("CLNT", "Game"));
  ASSERT_EQ(list.Size(), 2u);
  EXPECT_TRUE(list[1].GetLocators().empty());
}

// ---------------------------------------------------------------------------

/// Accepts every candidate folder, and records what it was handed.
struct Candidates {
  std::vector<std::string> folders;
  // Matches the plain function pointer the search takes, so the object travels through the untyped
  // argument. Casting away const is allowed because the tests pass a Candidates that isn't const.
  static bool Accept(const char* folder, const void* argument) {
    auto* self = static_cast<Candidates*>(const_cast<void*>(argument));
    self->folders.push_back(folder);
    return true;
  }
};

/// Accepts the folders that hold a file named "marker".
bool HasMarker(const char* folder, const void*) {
  return Tessaril::File::GetPathKind((std::string(folder) + "/marker").c_str()) == Tessaril::File::kPathFile;
}

TEST_F(ComponentLocatorTest, TheLatestBaseFolderIsTheLargestNumberThatPasses) {
  // The prefix matches in any case, and a bare "Base" is a candidate too. The others must be
  // passed over: letters or a sign after the prefix, text before it, a number too large for 32
  // bits, and a long run of digits ending in a letter.
  for (const char* name : {"Base7", "base12", "Base", "Bases", "BASE3", "Base-4", "xBase5", "Base99999999999",
                           "Base1111111111111111111111111111111111111x"})
    MakeFolder(std::string("Install/Versions/") + name);
  Write("Install/Versions/Base40", "a file, not a folder");
  const RegistryValue install = InstallInScratch();

  Candidates seen;
  String folder;
  ASSERT_TRUE(Version::FindLatestBaseFolder(install, &folder, 0, Candidates::Accept, &seen));
  // The name is rebuilt from "Base" and the number.
  EXPECT_EQ(Str(folder), "Versions\\Base12");
  std::vector<std::string> names;
  for (const std::string& path : seen.folders) names.push_back(path.substr(path.find_last_of("/\\") + 1));
  // Folders may be listed in any order, so the names are sorted before comparing. Capitals sort
  // before small letters, which puts "BASE3" first and "base12" last.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"BASE3", "Base", "Base7", "base12"}));
  // The test sees each folder's full path.
  for (const std::string& path : seen.folders) EXPECT_EQ(Slashes(path).rfind(Slashes(Path("Install/Versions/")), 0), 0u);

  // Only folders that pass the test count.
  Write("Install/Versions/Base7/marker", "");
  Write("Install/Versions/Base/marker", "");
  // Base12 and BASE3 have no marker and drop out. Base7 and the bare Base both pass, and the
  // numbered one wins.
  ASSERT_TRUE(Version::FindLatestBaseFolder(install, &folder, 0, HasMarker, nullptr));
  EXPECT_EQ(Str(folder), "Versions\\Base7");
  // The string still holds "Versions\Base7" from the call before, so the check below shows that a
  // search with no accepted folder empties it.
  EXPECT_FALSE(Version::FindLatestBaseFolder(install, &folder, 0, [](const char*, const void*) { return false; },
                                             nullptr));
  EXPECT_EQ(Str(folder), "");
}

TEST_F(ComponentLocatorTest, BaseNumbersAreReadAsDecimalAndTheTestFolderWinsForVariantThree) {
  // Leading zeros vanish when the name is rebuilt from its number: this folder counts as 7 and is
  // reported as "Base7".
  MakeFolder("Install/Versions/Base007");
  MakeFolder("Install/Versions/Base99");
  MakeFolder("Install/Test/Versions/Base1");
  const RegistryValue install = InstallInScratch();
  Candidates seen;
  String folder;
  ASSERT_TRUE(Version::FindLatestBaseFolder(install, &folder, 3, Candidates::Accept, &seen));
  // Base1 wins over Base99 because the test folder is tried first and the numbers of the two
  // places aren't compared with each other. This result has forward slashes, where the normal
  // folder's has a backslash.
  EXPECT_EQ(Str(folder), "Test/Versions/Base1");
  ASSERT_TRUE(Version::FindLatestBaseFolder(install, &folder, 0, Candidates::Accept, &seen));
  EXPECT_EQ(Str(folder), "Versions\\Base99");
  (void)Tessaril::File::RemoveDirectory(Path("Install/Versions/Base99").c_str());
  // With 99 gone, 7 is the largest number left. Variant 2 looks in the normal folder even though
  // the test folder still holds Base1.
  ASSERT_TRUE(Version::FindLatestBaseFolder(install, &folder, 2, Candidates::Accept, &seen));
  EXPECT_EQ(Str(folder), "Versions\\Base7");
  // Variant 3 falls back to the normal folder when the test folder has none.
  (void)Tessaril::File::RemoveDirectory(Path("Install/Test/Versions/Base1").c_str());
  ASSERT_TRUE(Version::FindLatestBaseFolder(install, &folder, 3, Candidates::Accept, &seen));
  EXPECT_EQ(Str(folder), "Versions\\Base7");

  // Without an install path there is nothing to look at.
  const RegistryValue none(Version::kRegistryRootMachine, (key_ + "None").c_str(), "InstallPath");
  // Fails for variant 3 as well, since both places are looked up below the install path, and
  // clears the result of the previous search.
  EXPECT_FALSE(Version::FindLatestBaseFolder(none, &folder, 3, Candidates::Accept, &seen));
  EXPECT_EQ(Str(folder), "");
}

}  // namespace
