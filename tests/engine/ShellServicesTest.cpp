// The platform shell services: the install-location folders, shortcuts
// saved and read back, the install-path check, removal of files in use and,
// on Windows, the language table and the Add/Remove Programs entry read
// back from the registry.
#include "ScratchFolderTest.h"

#include <string>
#include <vector>

#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/InstallerState.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "RegistrySandbox.h"
#include "Shell/ShellServices.h"
#include "ShortcutReader.h"
#include "Tessaril/File.h"

#ifdef _WIN32
#include <aclapi.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#else
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace {

// Exercises the shell services against a scratch folder and process-wide state: the product data,
// the localisation table, the installer state and the headless controller. The fixture clears the
// tables and resets the controller before a test, which then defines the symbols it needs, calls a
// service and checks the returned status or path. With the localisation table empty, a message
// comes back as its key in angle brackets, so expectations read like "<CantInstall Game
// OnCaseSensitiveVolume>". The Windows and POSIX halves are compiled alternatively, and the same
// call may have different results in them.
class ShellServicesTest : public TestSupport::ScratchFolderTest {
 protected:
  ShellServicesTest() : ScratchFolderTest("ShellServicesTest") {}
  void SetUp() override {
    // The base goes first, as the scratch folder must exist before a test uses it. The tables and
    // the controller outlive a test, so whatever an earlier one left in them is dropped here.
    ScratchFolderTest::SetUp();
    GetInstallerProductData().Clear();
    GetInstallerLocalization().Clear();
    Headless::Controller::Get().Reset();
  }
  void TearDown() override {
    // Symbols such as ProductName would otherwise still be defined for later tests in this program
    // that use another fixture. The scratch folder is given up last.
    GetInstallerProductData().Clear();
    Headless::Controller::Get().Reset();
    ScratchFolderTest::TearDown();
  }
  // Joined with a forward slash on either platform. Tests wrap the result in ToWindowsPath where
  // they need the backslash form, either as the argument or as the text to compare with.
  std::string Path(const char* name) const { return folder_ + "/" + name; }
  std::string saved_;  // an environment variable's value while a test changes it
  // Creates an empty file, or empties one that is there. False when the open fails, in which case
  // there is no handle to close, and also when the close fails.
  bool MakeFile(const std::string& path) {
    Tessaril::File::FileHandle* file = nullptr;
    if (!Tessaril::File::Open(path.c_str(), Tessaril::File::kOpenWrite | Tessaril::File::kOpenCreateAlways, &file))
      return false;
    return Tessaril::File::Close(file);
  }
};

TEST_F(ShellServicesTest, StartMenuNameFromProductData) {
  GetInstallerProductData().DefineSymbol("ProductName", "Game");
  EXPECT_EQ(GetStartMenuName(), "Game");
  // ProductName stays defined, so this shows that StartMenuFolderName wins over it and that
  // ProductName alone is only the fallback.
  GetInstallerProductData().DefineSymbol("StartMenuFolderName", "Studio Games");
  EXPECT_EQ(GetStartMenuName(), "Studio Games");
}

TEST_F(ShellServicesTest, TheEngineGetsTheSystemsLanguageUnlessTheTestNamesOne) {
  const ByteString system = GetSystemLanguageName();
  // The name itself depends on the machine, so only its presence is checked; the next line then
  // ties the engine's answer to it.
  EXPECT_FALSE(system.empty());
  EXPECT_EQ(InstallerGetLanguageName(), system);
  // Set on the shared controller, the name takes precedence over the system's from the next call
  // on.
  Headless::Controller::Get().languageName = "Korean";
  EXPECT_EQ(InstallerGetLanguageName(), "Korean");
}

TEST_F(ShellServicesTest, SystemFolderRefused) {
  const ByteString system = GetWindowsFolder();
  ASSERT_FALSE(system.empty());
  // Upper case with a folder appended: the refusal must ignore case and also cover folders below
  // the Windows folder, not just that folder itself.
  const InstallerStatus refused = InstallerCanInstallToPath(ToUpper(system) + "Game\\");
  EXPECT_EQ(refused.level, InstallerStatus::kError);
  EXPECT_EQ(refused.message, "<CannotInstallInSystemDirectory>");
  EXPECT_EQ(refused.action.code, kActionNone);
  // The counterpart: a folder outside the Windows folder passes, although it has not been created
  // yet.
  EXPECT_EQ(InstallerCanInstallToPath(ToWindowsPath(Path("Game\\").c_str())).level, InstallerStatus::kSuccess);
}

#ifdef _WIN32

TEST(ShellLanguageTest, NamesOfLanguageIds) {
  // A language id keeps the primary language in its low 10 bits and the variant above them. 0x0809
  // and 0x0409 share the primary language 0x09 but differ in variant, giving "UK" and "English".
  // Likewise 0x0404, 0x0804 and 0x0C04 share 0x04 and give three different names, so a lookup by
  // primary language alone would fail here. An id with no name of its own falls back to "English".
  const struct {
    uint16_t id;
    const char* name;
  } cases[] = {
      {0x0809, "UK"},       {0x0409, "English"},           {0x0C04, "English"},  // Chinese (Hong Kong)
      {0x0404, "TraditionalChinese"}, {0x0804, "SimplifiedChinese"}, {0x0407, "German"},
      {0x040C, "French"},   {0x0C0A, "Spanish"},           {0x0410, "Italian"},
      {0x0411, "Japanese"}, {0x0412, "Korean"},            {0x0419, "English"},  // Russian
  };
  for (const auto& c : cases) EXPECT_STREQ(LanguageNameFromLangId(c.id), c.name) << std::hex << c.id;
}

TEST_F(ShellServicesTest, StartMenuFolders) {
  GetInstallerProductData().DefineSymbol("ProductName", "Game");
  const ByteString all = InstallerGetStartMenuFolder();
  const ByteString user = InstallerGetUserStartMenuFolder();
  const ByteString root = InstallerGetUserStartMenuRootFolder();
  // The text "\Game\" is six characters long; more than six means that a parent folder stands in
  // front of it.
  EXPECT_GT(all.size(), 6u);
  EXPECT_EQ(all.substr(all.size() - 6), "\\Game\\");
  // The root comes without a trailing backslash while the folders built on it end in one. Code
  // that appends a name has to add the separator for the root only.
  EXPECT_EQ(user, root + "\\Game\\");
  EXPECT_NE(root.back(), '\\');
  EXPECT_EQ(InstallerGetUserAppDataFolder().back(), '\\');
}

// The pointer belongs to the text passed in. Given a temporary, as in the registry calls below, it
// is valid until the end of that full expression and must not be stored.
const WCHAR* Wide(const WideString& text) { return reinterpret_cast<const WCHAR*>(text.c_str()); }
ByteString Utf8(const WCHAR* text) {
  return Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(text));
}

TEST_F(ShellServicesTest, ShortcutSavedAndReadBack) {
  const ByteString folder = ToWindowsPath(folder_.c_str());
  const ByteString target = folder + "\\Bin\\Game.exe";
  ASSERT_TRUE(Tessaril::File::CreateDirectory((folder_ + "/Bin").c_str(), false));
  ASSERT_TRUE(MakeFile(folder_ + "/Bin/Game.exe"));
  // This path mixes both kinds of slash, as the folder is in its native form. The message expected
  // below has backslashes throughout, hence the ReplaceChar there.
  const ByteString shortcut = folder_.c_str() + ByteString("/") + ShortcutFileName("Play Game");
  const InstallerStatus made = InstallerCreateShortcut(target, shortcut, "Plays the game");
  // A shortcut that was made is reported as a notice, not as kSuccess, because the status carries
  // a message.
  EXPECT_EQ(made.level, InstallerStatus::kNotice);
  EXPECT_EQ(made.message, "<CreatedShortcut" + ReplaceChar(shortcut, '/', '\\') + ">");
  TestSupport::SavedLink saved;
  ASSERT_TRUE(TestSupport::ReadShortcut(shortcut, saved));
  EXPECT_EQ(saved.path, target);
  // The working folder is derived from the target: its path up to and including the last
  // backslash.
  EXPECT_EQ(saved.workingFolder, folder + "\\Bin\\");
  EXPECT_EQ(saved.description, "Plays the game");

  // The folder for the shortcut is not created on demand. The failure is only a warning, and its
  // message names the target's file name, not the shortcut's path.
  const InstallerStatus failed =
      InstallerCreateShortcut(target, folder + "\\Missing\\Play.lnk", "no folder to hold it");
  EXPECT_EQ(failed.level, InstallerStatus::kWarning);
  EXPECT_EQ(failed.message, "<CouldntCreateShortcutGame.exe>");
}

// The entries of an access list for the Users group: their rights and
// inheritance flags.
std::vector<std::pair<ACCESS_MASK, BYTE>> UsersEntries(ACL* acl) {
  std::vector<std::pair<ACCESS_MASK, BYTE>> entries;
  // A SID varies in length, so the buffer has the largest size one can have. The call reads the
  // size as the room available and writes back the length used.
  BYTE users[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof users;
  // No list gives no entries. A failure to build the group's SID gives the same empty result,
  // which the callers' size checks then report.
  if (!acl || !CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size)) return entries;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    // GetAce hands out a pointer into the list, so there is nothing to free. Entries of other
    // types are skipped because the cast fits the layout of a plain "allowed" entry only.
    if (!GetAce(acl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    // SidStart is just the first DWORD of the SID, whose remainder follows it in the entry. Its
    // address therefore serves as the pointer to the whole SID.
    if (EqualSid(&ace->SidStart, users)) entries.emplace_back(ace->Mask, ace->Header.AceFlags);
  }
  return entries;
}

// Users may change the files below the folder (patches without an
// administrator) but not who may: no change of the access list or the
// owner. The list is read as the grant writes it: Wine here keeps no access
// list of its files (what it reads back is its default one).
TEST_F(ShellServicesTest, UsersGetModifyRightsOnAFolderButNotOnAMissingOne) {
  const WideString path = WideFromUtf8(ToWindowsPath(folder_.c_str()));
  // This will point into the descriptor's memory, not to a block of its own. It must not be freed,
  // and it is valid only until the descriptor is.
  PACL folderAcl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(DWORD(ERROR_SUCCESS), GetNamedSecurityInfoW(const_cast<WCHAR*>(Wide(path)), SE_FILE_OBJECT,
                                                        DACL_SECURITY_INFORMATION, nullptr, nullptr, &folderAcl,
                                                        nullptr, &descriptor));
  ACL* merged = MergeUsersAccess(folderAcl);
  ASSERT_NE(nullptr, merged);
  const std::vector<std::pair<ACCESS_MASK, BYTE>> entries = UsersEntries(merged);
  // One entry for the group, together with the count check below of one more entry than before,
  // expects a folder whose own list has no allowing entry for Users.
  ASSERT_EQ(1u, entries.size());
  EXPECT_EQ(ACCESS_MASK(FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE), entries[0].first);
  // DELETE is granted, but FILE_DELETE_CHILD is not: removing something below the folder rests on
  // the DELETE right which that item inherits.
  EXPECT_EQ(0u, entries[0].first & (WRITE_DAC | WRITE_OWNER | GENERIC_ALL | FILE_DELETE_CHILD));
  // The two flags pass the entry on to files and to subfolders. As the comparison is exact, an
  // inherit-only flag would fail it, so the entry also applies to the folder itself.
  EXPECT_EQ(BYTE(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE), entries[0].second);
  // The folder's own entries stay.
  EXPECT_EQ(DWORD(folderAcl->AceCount) + 1, DWORD(merged->AceCount));
  // The merged list is an allocation separate from the folder's and belongs to the caller. The
  // descriptor goes only after the last read of folderAcl, which lies inside it.
  LocalFree(merged);
  LocalFree(descriptor);
  // An empty list gets the one entry.
  ACL* alone = MergeUsersAccess(nullptr);
  ASSERT_NE(nullptr, alone);
  EXPECT_EQ(1u, UsersEntries(alone).size());
  LocalFree(alone);

  // Here the grant is written to a real folder, and only its result is checked.
  EXPECT_TRUE(GrantUsersAccess(ToWindowsPath(folder_.c_str())));
  EXPECT_FALSE(GrantUsersAccess(ToWindowsPath(Path("missing").c_str())));
}

TEST_F(ShellServicesTest, InstallFolderBelowProgramFilesPrepared) {
  bool created = false;
  // Made in the real Program Files folder, since the preparation depends on where the install
  // folder lies. The test therefore needs the right to create folders there.
  const std::string below = TestSupport::MakeScratchFolder("ShellServicesTest", &created, "C:/Program Files");
  ASSERT_TRUE(created);
  GetInstallerState().SetPath(InstallerState::kInstallFolder, ToWindowsPath(below.c_str()) + "\\");
  // The status is kept and the folder removed before the check, so nothing stays in Program Files
  // even if the expectation fails.
  const InstallerStatus prepared = PrepareInstallFolder();
  (void)Tessaril::File::RemoveDirectoryTree(below.c_str(), true);
  EXPECT_EQ(prepared.level, InstallerStatus::kSuccess) << prepared.message;

  // A folder that cannot be opened up is named; one outside is left alone.
  GetInstallerState().SetPath(InstallerState::kInstallFolder, GetProgramFilesFolder() + "ShellServicesTest missing\\");
  const InstallerStatus failed = PrepareInstallFolder();
  EXPECT_EQ(failed.level, InstallerStatus::kError);
  EXPECT_EQ(failed.action.code, kActionAccess);
  EXPECT_EQ(failed.message, "Could not set permissions for folder " + GetProductInstallFolder());
  // This folder is missing as well. Since the grant fails on a missing folder, success here shows
  // that outside Program Files it is not attempted.
  GetInstallerState().SetPath(InstallerState::kInstallFolder, ToWindowsPath(Path("missing\\").c_str()));
  EXPECT_EQ(PrepareInstallFolder().level, InstallerStatus::kSuccess);
}

// What the launches start: an existing file, by its full path, never a
// folder, a device or a pipe.
TEST_F(ShellServicesTest, OnlyAnExistingFileIsStartedByItsFullPath) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Game").c_str(), false));
  ASSERT_TRUE(MakeFile(Path("Game/Game.exe")));
  const ByteString full = ToWindowsPath(Path("Game/Game.exe").c_str());
  // Forward slashes go in and the full path comes out with backslashes; the next line shows that a
  // path already in that form is returned unchanged.
  EXPECT_EQ(ResolveLaunchPath(Path("Game/Game.exe").c_str()), full);
  EXPECT_EQ(ResolveLaunchPath(full), full);
  // The dot segments are resolved: "Game/../Game/./Game.exe" becomes "Game\Game.exe" below the
  // scratch folder.
  EXPECT_EQ(ResolveLaunchPath(ToWindowsPath(Path("Game/../Game/./Game.exe").c_str())), full);
  // Refusal is an empty string. The first entry exists but is a folder; CON and NUL are device
  // names that Windows recognises in any folder.
  for (const std::string& refused : {Path("Game"), Path("Game/Missing.exe"), std::string("CON"), std::string("NUL"),
                                     std::string("\\\\.\\pipe\\Game"), std::string()})
    EXPECT_EQ(ResolveLaunchPath(refused.c_str()), "") << refused;
}

TEST_F(ShellServicesTest, VirtualStoreOfProgramFilesOnly) {
  // A folder merely called "Program" on the same drive does not count, so there is no path in the
  // store for it.
  EXPECT_EQ(GetVirtualStorePath("C:\\Games\\Program\\Game.exe"), "");
  // Recognised regardless of case, while the result keeps the caller's spelling. The drive is
  // dropped: "C:\PROGRAM FILES\Game" becomes "PROGRAM FILES\Game" below VirtualStore.
  const ByteString store = GetVirtualStorePath("C:\\PROGRAM FILES\\Game");
  EXPECT_EQ(store, InstallerGetUserAppDataFolder() + "VirtualStore\\PROGRAM FILES\\Game");
}

TEST_F(ShellServicesTest, RemovalAtRestartOfMissingPathFails) {
  // On Windows a path that is not there is an error; the POSIX test further down expects success
  // for the same case.
  const InstallerStatus missing = InstallerRemoveAtExit(Path("missing.dat").c_str());
  EXPECT_EQ(missing.level, InstallerStatus::kError);
  EXPECT_EQ(missing.action.code, kActionAccess);
  EXPECT_EQ(missing.message, "<ErrorDeletingFile" + ToWindowsPath(Path("missing.dat").c_str()) + ">");
}

// An item identifier list of raw items: each item is its 2-byte size and
// its bytes; the terminator follows.
std::vector<BYTE> ItemList(std::initializer_list<std::string> items) {
  std::vector<BYTE> list;
  for (const std::string& item : items) {
    // The size counts its own two bytes and is stored low byte first. "one" has size 5 and is
    // stored as 05 00 'o' 'n' 'e'; with the terminator a list of just this item has 7 bytes.
    const USHORT size = USHORT(item.size() + 2);
    list.push_back(BYTE(size & 0xFF));
    list.push_back(BYTE(size >> 8));
    list.insert(list.end(), item.begin(), item.end());
  }
  list.push_back(0);
  list.push_back(0);
  return list;
}
// Only a view of the vector's bytes, so the vector must outlive the pointer and stay unchanged.
const ITEMIDLIST* AsList(const std::vector<BYTE>& bytes) { return reinterpret_cast<const ITEMIDLIST*>(bytes.data()); }
// Copies exactly the size given without looking at the items. Callers pass the size of the
// expected list, so its terminator is compared too.
std::vector<BYTE> Bytes(const ITEMIDLIST* list, size_t size) {
  const BYTE* bytes = reinterpret_cast<const BYTE*>(list);
  return std::vector<BYTE>(bytes, bytes + size);
}

TEST(ShellNamespaceTest, ItemListsJoinedCopiedAndCompared) {
  const std::vector<BYTE> a = ItemList({"one", "two"}), b = ItemList({"three"});
  const std::vector<BYTE> ab = ItemList({"one", "two", "three"});
  IMalloc* allocator = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetMalloc(&allocator)));
  // The first list's terminator has to go: a has 5 + 5 + 2 = 12 bytes and b has 7 + 2 = 9, while
  // the joined list has 5 + 5 + 7 + 2 = 19, with one terminator at the end.
  ITEMIDLIST* joined = ConcatItemIdLists(AsList(a), AsList(b));
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(Bytes(joined, ab.size()), ab);
  EXPECT_TRUE(ItemIdListsEqual(joined, AsList(ab)));
  // With one side null the result is still a new list, a copy of the other side, and is freed
  // below like the rest.
  ITEMIDLIST* onlyFirst = ConcatItemIdLists(AsList(a), nullptr);
  EXPECT_EQ(Bytes(onlyFirst, a.size()), a);
  ITEMIDLIST* onlySecond = ConcatItemIdLists(nullptr, AsList(b));
  EXPECT_EQ(Bytes(onlySecond, b.size()), b);
  // Only the first item is taken, and the copy gets a terminator of its own.
  ITEMIDLIST* single = CopySingleItemIdList(allocator, AsList(a));
  EXPECT_EQ(Bytes(single, ItemList({"one"}).size()), ItemList({"one"}));

  // The first differs from a only in the case of one letter, at equal length; the second is a's
  // beginning. So the comparison must be exact on bytes and must not stop at the end of the
  // shorter list.
  const std::vector<BYTE> other = ItemList({"one", "twO"}), shorter = ItemList({"one"});
  EXPECT_TRUE(ItemIdListsEqual(nullptr, nullptr));
  EXPECT_FALSE(ItemIdListsEqual(AsList(a), nullptr));
  EXPECT_FALSE(ItemIdListsEqual(nullptr, AsList(a)));
  EXPECT_FALSE(ItemIdListsEqual(AsList(a), AsList(other)));
  EXPECT_FALSE(ItemIdListsEqual(AsList(a), AsList(shorter)));
  // The lists come from the shell's allocator and go back to it, so the allocator is released
  // last.
  for (ITEMIDLIST* list : {joined, onlyFirst, onlySecond, single}) allocator->Free(list);
  allocator->Release();
}

TEST_F(ShellServicesTest, ShellDisplayNameOfAFolder) {
  IShellFolder* desktop = nullptr;
  ASSERT_TRUE(SUCCEEDED(SHGetDesktopFolder(&desktop)));
  const ByteString folder = ToWindowsPath(folder_.c_str());
  const WideString wide = WideFromUtf8(folder);
  ITEMIDLIST* item = nullptr;
  ASSERT_TRUE(SUCCEEDED(desktop->ParseDisplayName(nullptr, nullptr, const_cast<WCHAR*>(Wide(wide)), nullptr, &item,
                                                  nullptr)));
  // Compared ignoring case, because the shell may spell the path differently from the way it was
  // passed in.
  EXPECT_TRUE(Tessaril::String::EqualsNoCase(GetShellDisplayName(desktop, item, SHGDN_FORPARSING).c_str(),
                                             folder.c_str()))
      << GetShellDisplayName(desktop, item, SHGDN_FORPARSING);
  EXPECT_EQ(GetShellDisplayName(nullptr, item, SHGDN_FORPARSING), "");
  // ParseDisplayName allocates the list with the COM task allocator and leaves it to the caller to
  // free.
  CoTaskMemFree(item);
  desktop->Release();
}

constexpr char kUninstallKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr char kCacheKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Management\\ARPCache\\";

ByteString ReadEntryValue(const ByteString& entry, const char* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Wide(WideFromUtf8(kUninstallKey + entry)), 0, KEY_QUERY_VALUE, &handle) !=
      ERROR_SUCCESS)
    return "<none>";
  WCHAR buffer[512] = {};
  // The size is in bytes. One character is held back because the registry may return a text
  // without its terminating zero; the zeroed buffer then supplies it.
  DWORD size = sizeof(buffer) - sizeof(WCHAR), type = 0;
  const LONG read =
      RegQueryValueExW(handle, Wide(WideFromUtf8(name)), nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(handle);
  return read == ERROR_SUCCESS && type == REG_SZ ? Utf8(buffer) : ByteString("<none>");
}

bool CacheEntryExists(HKEY hive, const ByteString& entry) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(hive, Wide(WideFromUtf8(kCacheKey + entry)), 0, KEY_READ, &handle) != ERROR_SUCCESS) return false;
  RegCloseKey(handle);
  return true;
}

// Also creates the parent keys that are missing, and just opens the entry when it is already
// there.
void MakeCacheEntry(HKEY hive, const ByteString& entry) {
  HKEY handle = nullptr;
  if (RegCreateKeyExW(hive, Wide(WideFromUtf8(kCacheKey + entry)), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle,
                      nullptr) == ERROR_SUCCESS)
    RegCloseKey(handle);
}

TEST(ShellAddRemoveProgramsTest, EntryWrittenTwiceUpdatesOneKeyAndDropsItsCache) {
  const ByteString name = "Tessaril Shell Test Game";
  // The second pass writes over the entry of the first. Each write drops the cache entries, so
  // they are made anew in both passes to have something to drop.
  for (const char* version : {"1.0", "1.1"}) {
    MakeCacheEntry(HKEY_LOCAL_MACHINE, name);
    MakeCacheEntry(HKEY_CURRENT_USER, name);
    ASSERT_TRUE(WriteUninstallRegistryEntry(name, "C:\\Games\\Game.exe", "\"C:\\Games\\Uninstall.exe\"",
                                            "C:\\Games\\", version));
    EXPECT_FALSE(CacheEntryExists(HKEY_LOCAL_MACHINE, name));
    EXPECT_FALSE(CacheEntryExists(HKEY_CURRENT_USER, name));
  }
  EXPECT_EQ(ReadEntryValue(name, "DisplayName"), name);
  EXPECT_EQ(ReadEntryValue(name, "DisplayIcon"), "C:\\Games\\Game.exe");
  EXPECT_EQ(ReadEntryValue(name, "UninstallString"), "\"C:\\Games\\Uninstall.exe\"");
  EXPECT_EQ(ReadEntryValue(name, "Publisher"), "Tessaril Entertainment");
  EXPECT_EQ(ReadEntryValue(name, "InstallLocation"), "C:\\Games\\");
  EXPECT_EQ(ReadEntryValue(name, "InstallSource"), "C:\\Games\\");
  // The version of the second pass, which shows that the existing entry was updated.
  EXPECT_EQ(ReadEntryValue(name, "DisplayVersion"), "1.1");
  EXPECT_TRUE(SetUninstallDisplayVersion(name, "2.0"));
  EXPECT_EQ(ReadEntryValue(name, "DisplayVersion"), "2.0");
  // Setting a version needs an existing entry: for an unknown name it fails.
  EXPECT_FALSE(SetUninstallDisplayVersion("Tessaril Shell Test No Such Game", "2.0"));

  HKEY parent = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall", 0,
                          KEY_ALL_ACCESS, &parent),
            ERROR_SUCCESS);
  // Removes the test's entry from the machine. Success also confirms that the key was still there
  // under exactly this name.
  EXPECT_EQ(RegDeleteKeyW(parent, Wide(WideFromUtf8(name))), ERROR_SUCCESS);
  RegCloseKey(parent);
}

#else

TEST_F(ShellServicesTest, FoldersMapToTheInstallFolderAndTheUsersFolders) {
  TestSupport::RegistrySandbox home;  // HOME moves into a scratch folder
  ASSERT_TRUE(home.Ready());
  // Set with forward slashes and without a trailing one; the folders returned have backslashes and
  // end in one.
  GetInstallerState().SetPath(InstallerState::kInstallFolder, "/Games/Game");
  // Function pointers, so that one check covers the five folders that fall back to the install
  // folder here.
  for (ByteString (*folder)() : {InstallerGetStartMenuFolder, InstallerGetUserStartMenuFolder,
                                 InstallerGetUserStartMenuRootFolder, InstallerGetUserAppDataFolder,
                                 InstallerGetCommonAppDataFolder})
    EXPECT_EQ(folder(), "\\Games\\Game\\");
  // Neither the desktop nor Application Support exists yet.
  EXPECT_EQ(InstallerGetDesktopFolder(), "");
  // The two differ while their folders are missing: the desktop gives an empty string, the
  // documents folder gives the install folder.
  EXPECT_EQ(InstallerGetUserDocumentsFolder(), "\\Games\\Game\\");
  // Read after the sandbox has redirected HOME, so the folders made next land in its scratch
  // folder and not in the user's own home.
  const std::string homeFolder = getenv("HOME");
  ASSERT_TRUE(Tessaril::File::CreateDirectory((homeFolder + "/Desktop").c_str(), true));
  ASSERT_TRUE(Tessaril::File::CreateDirectory((homeFolder + "/Library/Application Support").c_str(), true));
  EXPECT_EQ(InstallerGetDesktopFolder(), ToWindowsPath((homeFolder + "/Desktop/").c_str()));
  // Unlike the desktop, this path keeps its forward slashes and gets only the final separator as a
  // backslash.
  EXPECT_EQ(InstallerGetUserDocumentsFolder(), (homeFolder + "/Library/Application Support\\").c_str());
  EXPECT_EQ(ShortcutFileName("Play"), "Play");
}

TEST_F(ShellServicesTest, AliasReplacesAFileAndLeavesAFolderAlone) {
  const std::string target = Path("Game.app");
  ASSERT_TRUE(MakeFile(target));
  // A plain file already occupies the alias's path and has to give way to the link.
  ASSERT_TRUE(MakeFile(Path("Play")));
  const InstallerStatus made = InstallerCreateShortcut(ToWindowsPath(target.c_str()), Path("Play").c_str(), "");
  EXPECT_EQ(made.level, InstallerStatus::kNotice);
  EXPECT_EQ(std::string(made.message.c_str()), "<CreatedShortcut " + Path("Play") + ">");
  char link[1024] = {};
  // readlink writes no terminating zero. The zeroed buffer, with one byte held back, provides it.
  ASSERT_GT(readlink(Path("Play").c_str(), link, sizeof(link) - 1), 0);
  // The target was passed with backslashes, but the link must hold the native path or it would
  // lead nowhere.
  EXPECT_EQ(std::string(link), target);

  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Folder").c_str(), false));
  const InstallerStatus refused = InstallerCreateShortcut(target.c_str(), Path("Folder").c_str(), "");
  EXPECT_EQ(refused.level, InstallerStatus::kWarning);
  EXPECT_EQ(std::string(refused.message.c_str()),
            "<CouldntCreateShortcut Game.app> <Folder " + Path("Folder") + " AlreadyExists>");
  // The folder is still a folder after the refusal: it was neither replaced nor given up to the
  // alias.
  EXPECT_TRUE(Tessaril::File::IsDirectory(Path("Folder").c_str()));

  const InstallerStatus failed = InstallerCreateShortcut(target.c_str(), Path("Missing/Play").c_str(), "");
  EXPECT_EQ(failed.level, InstallerStatus::kWarning);
  EXPECT_EQ(failed.message, "<CouldntCreateShortcut Game.app> (InstallerCreateShortcut)");
}

TEST_F(ShellServicesTest, CaseSensitiveVolumeRefused) {
  GetInstallerProductData().DefineSymbol("ProductName", "Game");
  EXPECT_EQ(InstallerCanInstallToPath("").level, InstallerStatus::kSuccess);
  // A list separated by colons, in which the second entry matches. The old value goes to saved_
  // for the restore.
  TestSupport::RegistrySandbox::Redirect("TESSARIL_CASE_SENSITIVE_VOLUMES", "/nowhere:" + folder_, &saved_);
  // Neither New nor New/Game exists, so the volume must be recognised from the part of the path
  // above them.
  const InstallerStatus refused = InstallerCanInstallToPath(ToWindowsPath(Path("New/Game").c_str()));
  TestSupport::RegistrySandbox::Restore("TESSARIL_CASE_SENSITIVE_VOLUMES", saved_);
  EXPECT_EQ(refused.level, InstallerStatus::kError);
  EXPECT_EQ(refused.message, "<CantInstall Game OnCaseSensitiveVolume>");
}

TEST_F(ShellServicesTest, RemovalsRunWhenTheApplicationEnds) {
  ASSERT_TRUE(MakeFile(Path("in-use.dat")));
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Old/Sub").c_str(), true));
  ASSERT_TRUE(MakeFile(Path("Old/Sub/x")));
  // Queued in the backslash form, the next one in the native form; both must name the same files
  // to the removal.
  EXPECT_EQ(InstallerRemoveAtExit(ToWindowsPath(Path("in-use.dat").c_str())).level, InstallerStatus::kSuccess);
  EXPECT_EQ(InstallerRemoveAtExit(Path("Old").c_str()).level, InstallerStatus::kSuccess);
  EXPECT_EQ(InstallerRemoveAtExit(Path("never-there").c_str()).level, InstallerStatus::kSuccess);
  // The path that never existed is queued like the others; running the removals has to cope with
  // it.
  EXPECT_EQ(GetRemovalsAtExit().size(), 3u);
  EXPECT_TRUE(Tessaril::File::IsFile(Path("in-use.dat").c_str()));  // nothing goes before the end
  // Run by hand here instead of at the program's end. The list is empty afterwards, so nothing is
  // left to remove a second time.
  RunRemovalsAtExit();
  EXPECT_TRUE(GetRemovalsAtExit().empty());
  EXPECT_FALSE(Tessaril::File::IsFile(Path("in-use.dat").c_str()));
  EXPECT_FALSE(Tessaril::File::IsDirectory(Path("Old").c_str()));
}

// The programs the installer starts: the program and every folder above it
// to "/" out of other users' reach, links followed to what they name.
class LaunchPathTest : public ShellServicesTest {
 protected:
  void SetUp() override {
    ShellServicesTest::SetUp();
    ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Apps/Game").c_str(), true));
    ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Apps/Game.app").c_str(), true));
    ASSERT_TRUE(MakeFile(Path("Apps/Game/Game.sh")));
    // Sets the permissions explicitly, since those of newly made files depend on the umask.
    Reset();
    char real[PATH_MAX];
    // The scratch folder may itself be reached through a link, and the resolved path is what the
    // launch returns, so the expectation is resolved in the same way.
    ASSERT_NE(nullptr, realpath(Path("Apps/Game/Game.sh").c_str(), real));
    program_ = real;
  }
  // Everything as an install leaves it.
  void Reset() {
    for (const char* folder : {"Apps", "Apps/Game", "Apps/Game.app"}) {
      ASSERT_EQ(0, chmod(Path(folder).c_str(), 0755));
      // Only root can give files away, so only then can a case have changed the owner or group
      // that needs setting back.
      if (geteuid() == 0) {
        ASSERT_EQ(0, chown(Path(folder).c_str(), 0, 0));
      }
    }
    ASSERT_EQ(0, chmod(Path("Apps/Game/Game.sh").c_str(), 0755));
    if (geteuid() == 0) {
      ASSERT_EQ(0, chown(Path("Apps/Game/Game.sh").c_str(), 0, 0));
    }
  }
  // Path of Game.sh with links resolved, as a successful launch lookup returns it.
  std::string program_;
};

TEST_F(LaunchPathTest, OnlyAProgramNoOtherUserCouldReplaceIsStarted) {
  const std::string program = Path("Apps/Game/Game.sh");
  // The folders above the scratch folder count as well, and the test cannot change those. If they
  // are open to others, every case would be refused, so the test is skipped.
  if (ResolveLaunchPath(program.c_str()).empty())
    GTEST_SKIP() << "the scratch folder lies below a folder other users may change: " << folder_;
  const uint32_t user = uint32_t(geteuid());
  const bool root = geteuid() == 0;
  // The group is read from the folder because a new folder's group is not the same on every
  // system: it may come from the process or from the parent folder.
  struct stat apps;
  ASSERT_EQ(0, stat(Path("Apps").c_str(), &apps));
  const int64_t group = int64_t(apps.st_gid);
  // Each case changes one item from the installed state. The administrators' group decides about
  // mode 0775 on "Apps": refused with -1 (no such group), accepted when the folder's group is that
  // group, refused when the folder belongs to group 4243. It does not excuse 0777, which lets
  // others write too. The sticky 01777 is accepted, as there users cannot rename or remove what
  // belongs to someone else.
  const struct Case {
    const char* what;
    const char* changed;  // below the scratch folder, null: nothing
    mode_t mode;
    bool toAnotherOwner;  // (root only) owned by uid 4242 / the group 4243
    bool toAnotherGroup;
    int64_t administrators;
    bool started;
  } cases[] = {
      {"as installed", nullptr, 0, false, false, -1, true},
      {"the program writable by its group", "Apps/Game/Game.sh", 0775, false, false, -1, false},
      {"the program writable by others", "Apps/Game/Game.sh", 0757, false, false, -1, false},
      {"the program another user's", "Apps/Game/Game.sh", 0755, true, false, -1, false},
      {"its folder writable by others", "Apps/Game", 0777, false, false, -1, false},
      {"a folder further up writable by others", "Apps", 0777, false, false, -1, false},
      {"a folder further up writable by its group", "Apps", 0775, false, false, -1, false},
      {"a folder further up another user's", "Apps", 0755, true, false, -1, false},
      {"a sticky folder further up", "Apps", 01777, false, false, -1, true},
      {"a folder the administrators may write", "Apps", 0775, false, false, group, true},
      {"a folder another group may write", "Apps", 0775, false, true, group, false},
      {"a folder the administrators and others may write", "Apps", 0777, false, false, group, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.toAnotherOwner || c.toAnotherGroup) && !root) continue;  // only root gives files away
    // Undoes the previous case, so that a refusal can come only from the change made below.
    Reset();
    if (c.changed) {
      ASSERT_EQ(0, chmod(Path(c.changed).c_str(), c.mode));
      if (c.toAnotherOwner) {
        ASSERT_EQ(0, chown(Path(c.changed).c_str(), 4242, 0));
      }
      if (c.toAnotherGroup) {
        ASSERT_EQ(0, chown(Path(c.changed).c_str(), 0, 4243));
      }
    }
    EXPECT_EQ(c.started ? ByteString(program_.c_str()) : ByteString(),
              ResolveLaunchPathFor(program.c_str(), user, c.administrators));
  }
  // The last case left "Apps" writable by everyone, which would make the following lookups fail.
  Reset();
  EXPECT_EQ(ResolveLaunchPath(ToWindowsPath(program.c_str())), ByteString(program_.c_str()));
  // A bundle is a folder.
  EXPECT_NE(ResolveLaunchPath(Path("Apps/Game.app").c_str()), "");
  // For a bundle its own permissions count, just as a program file's do: the folders above it are
  // unchanged.
  ASSERT_EQ(0, chmod(Path("Apps/Game.app").c_str(), 0777));
  EXPECT_EQ(ResolveLaunchPath(Path("Apps/Game.app").c_str()), "");
  // A link is followed: what it names is checked and started.
  ASSERT_EQ(0, symlink(program_.c_str(), Path("Apps/Play").c_str()));
  // The result is the program's path, not the link's.
  EXPECT_EQ(ResolveLaunchPath(Path("Apps/Play").c_str()), ByteString(program_.c_str()));
  // "Apps", which holds the link, is still closed to others. The refusal comes from the folder of
  // the program that the link names.
  ASSERT_EQ(0, chmod(Path("Apps/Game").c_str(), 0777));
  EXPECT_EQ(ResolveLaunchPath(Path("Apps/Play").c_str()), "") << "the program's folder is open to others";
  Reset();
  // Nothing there, or nothing to start.
  ASSERT_EQ(0, mkfifo(Path("Apps/Game/Pipe").c_str(), 0700));
  // The pipe belongs to this user with mode 0700, so it is refused for what it is and not for its
  // permissions.
  for (const char* refused : {"Apps/Game/Missing.sh", "Apps/Game/Pipe"})
    EXPECT_EQ(ResolveLaunchPath(Path(refused).c_str()), "") << refused;
  EXPECT_EQ(ResolveLaunchPath(""), "");
}

// The language: the first of the user's preferred languages (none in a
// program without Foundation, like this one) that the installer data have
// a folder for, else the locale's.
TEST(ShellLanguageTest, LanguagesAsTheSystemNamesThemHaveTheirFolders) {
  // The language is matched regardless of case, with "-" or "_" before the region, and an encoding
  // or "@" suffix is ignored. For Chinese the script decides before the region: "zh-Hans-HK" is
  // simplified and "zh-Hant-CN" traditional. Without a script TW, HK and MO mean traditional, and
  // CN, SG or no region simplified. The code must end after its two letters, so "eng" and "ja1"
  // match nothing.
  const struct {
    const char* language;
    const char* folder;
  } cases[] = {
      {"en", "English"}, {"en-GB", "English"}, {"en_US.UTF-8", "English"}, {"fr", "French"},
      {"fr_CA", "French"}, {"fr_FR@euro", "French"}, {"de-AT", "German"}, {"es-419", "Spanish"},
      {"it_IT.ISO-8859-1", "Italian"}, {"ja_JP.UTF-8", "Japanese"}, {"ko-KR", "Korean"}, {"KO", "Korean"},
      {"zh-Hans", "SimplifiedChinese"}, {"zh-Hans-HK", "SimplifiedChinese"}, {"zh_CN", "SimplifiedChinese"},
      {"zh_SG", "SimplifiedChinese"}, {"zh", "SimplifiedChinese"}, {"zh-Hant", "TraditionalChinese"},
      {"zh-Hant-CN", "TraditionalChinese"}, {"zh_TW.Big5", "TraditionalChinese"}, {"zh-HK", "TraditionalChinese"},
      {"zh_MO", "TraditionalChinese"},
      // GNUstep's names.
      {"English", "English"}, {"BritainEnglish", "English"}, {"AustriaGerman", "German"},
      {"CanadaFrench", "French"}, {"MexicoSpanish", "Spanish"}, {"SwitzerlandItalian", "Italian"},
      {"Japanese", "Japanese"}, {"Korean", "Korean"}, {"SimplifiedChinese", "SimplifiedChinese"},
      {"TraditionalChinese", "TraditionalChinese"}, {"HongKongChinese", "TraditionalChinese"},
      {"SingaporeChinese", "SimplifiedChinese"},
      // No folder for these.
      {"C", ""}, {"POSIX", ""}, {"nl_NL.UTF-8", ""}, {"Dutch", ""}, {"pt-BR", ""}, {"", ""}, {"-", ""},
      {"eng", ""}, {"ja1", ""},
  };
  // A language without a folder gives an empty string here. The fallback to English belongs to
  // GetSystemLanguageName, tested below.
  for (const auto& c : cases) EXPECT_EQ(LanguageFolderOf(c.language), c.folder) << c.language;
  EXPECT_TRUE(GetPreferredLanguages().empty()) << "this program has no Foundation to ask";
}

TEST(ShellLanguageTest, TheLocaleNamesTheLanguageInTheCLibrarysOrder) {
  const char* const kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
  std::string saved[3];
  // Saves the three variables, as the machine's own locale would otherwise decide the results.
  for (int i = 0; i < 3; ++i) TestSupport::RegistrySandbox::Redirect(kNames[i], "", &saved[i]);
  // The first variable that is set decides even if its language has no folder: "C" in LC_ALL gives
  // English although LANG names German, and "nl_NL" in LC_MESSAGES gives English although LANG
  // names Korean.
  const struct {
    const char* all;
    const char* messages;
    const char* lang;
    const char* folder;
  } cases[] = {
      {"", "", "", "English"},
      {"", "", "de_DE.UTF-8", "German"},
      {"", "ja_JP.UTF-8", "de_DE.UTF-8", "Japanese"},
      {"fr_FR.UTF-8", "ja_JP.UTF-8", "de_DE.UTF-8", "French"},
      {"C", "", "de_DE.UTF-8", "English"},  // the first one set decides
      {"", "nl_NL", "ko_KR", "English"},
      {"", "", "zh_TW.UTF-8", "TraditionalChinese"},
  };
  for (const auto& c : cases) {
    const char* values[] = {c.all, c.messages, c.lang};
    for (int i = 0; i < 3; ++i) {
      // An empty text in the table stands for a variable that is not set. It must be unset
      // explicitly, or the value of the previous case would still apply.
      if (*values[i]) setenv(kNames[i], values[i], 1);
      else unsetenv(kNames[i]);
    }
    EXPECT_EQ(GetSystemLanguageName(), c.folder) << c.all << "/" << c.messages << "/" << c.lang;
  }
  for (int i = 0; i < 3; ++i) TestSupport::RegistrySandbox::Restore(kNames[i], saved[i]);
}

TEST_F(ShellServicesTest, InstallFoldersCheckedForCharactersSpaceAccessAndThePreviousInstall) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Old Game/Data").c_str(), true));
  ASSERT_TRUE(Tessaril::File::CreateDirectory(Path("Existing").c_str(), true));
  const ByteString previous = ToWindowsPath(Path("old game").c_str());  // compared ignoring case
  // The rows also fix details of the checks. "Old Game Extras" is valid, so whole folder names are
  // compared and not just leading characters. "Old Game/Data" must be both new and outside the
  // previous install, and reports kInstallFolderExists, so existence is checked first. Requirement
  // 9 is none of the named ones and adds no condition.
  const struct Case {
    const char* path;  // below the scratch folder
    int32_t requirement;
    const char* originalInstallPath;  // null: the folder of "Old Game"
    int32_t result;
  } cases[] = {
      {"New#Game", kFolderMayExist, nullptr, kInstallFolderInvalidCharacters},
      {"New;Game", kFolderMustNotExist, nullptr, kInstallFolderInvalidCharacters},
      {"New Game", kFolderMayExist, nullptr, kInstallFolderValid},
      {"New Game", kFolderMustExist, nullptr, kInstallFolderMissing},
      {"Existing", kFolderMustExist, nullptr, kInstallFolderValid},
      {"Existing", kFolderMustNotExist, nullptr, kInstallFolderExists},
      {"Old Game/Data", kFolderOutsidePreviousInstall, nullptr, kInstallFolderInsidePreviousInstall},
      {"Old Game", kFolderOutsidePreviousInstall, nullptr, kInstallFolderInsidePreviousInstall},
      {"Old Game Extras", kFolderOutsidePreviousInstall, nullptr, kInstallFolderValid},
      {"Old Game/New", kFolderNewAndOutsidePreviousInstall, nullptr, kInstallFolderInsidePreviousInstall},
      {"Old Game/Data", kFolderNewAndOutsidePreviousInstall, nullptr, kInstallFolderExists},
      {"Existing/New", kFolderNewAndOutsidePreviousInstall, nullptr, kInstallFolderValid},
      // No previous installation: nothing is inside it.
      {"Old Game/Data", kFolderOutsidePreviousInstall, "", kInstallFolderValid},
      {"Existing", 9, nullptr, kInstallFolderValid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.path << " requirement " << c.requirement);
    GetSymbols().Clear();
    // An empty path in the table defines the symbol as empty, which means no previous
    // installation; null selects the old folder.
    GetSymbols().DefineSymbol("OriginalInstallPath", c.originalInstallPath ? ByteString(c.originalInstallPath) : previous);
    // Starts at a value that neither outcome below accepts, so the call must have written the
    // variable in both.
    uint64_t freeBytes = 1;
    // The same check is made in two ways: through the class with a backslash path, and through the
    // function with the native path. Both must agree.
    const InstallFolderCheck check(ToWindowsPath(Path(c.path).c_str()), 1024, c.requirement);
    EXPECT_EQ(check.GetResult(), c.result);
    EXPECT_EQ(check.IsOk(), c.result == kInstallFolderValid);
    EXPECT_EQ(ValidateInstallFolder(Path(c.path).c_str(), 1024, c.requirement, freeBytes), c.result);
    if (c.result == kInstallFolderInvalidCharacters) EXPECT_EQ(freeBytes, 0u);  // before any disk access
    else EXPECT_GT(freeBytes, 1024u);
  }
  GetSymbols().Clear();
  uint64_t freeBytes = 0;
  // The largest 64-bit number of bytes, more than any volume has free, so the space check fails
  // wherever the test runs.
  EXPECT_EQ(ValidateInstallFolder(Path("New Game").c_str(), ~uint64_t(0), kFolderMayExist, freeBytes),
            kInstallFolderNotEnoughSpace);
  // A folder the user cannot write in (an administrator writes anywhere).
  if (geteuid() != 0) {
    // Mode 0555 takes away the write permission. "New" does not exist below it, so the answer has
    // to come from the existing folder above.
    ASSERT_EQ(chmod(Path("Existing").c_str(), 0555), 0);
    EXPECT_EQ(ValidateInstallFolder(Path("Existing/New").c_str(), 0, kFolderMayExist, freeBytes),
              kInstallFolderNotWritable);
    // Writable again before the fixture removes the scratch folder.
    ASSERT_EQ(chmod(Path("Existing").c_str(), 0755), 0);
  }
}

#endif

}  // namespace
