// The registry helpers on both bodies: the Windows registry (under Wine, in
// the build's own prefix) and the macOS preference files (natively, with the
// user's and the shared folders moved into a scratch folder). Where the two
// bodies answer differently by design (Windows reads the user's hive and
// then the machine's and converts between numbers and strings; macOS sees
// one root per call and keeps types apart), a table gives both answers.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include "GTest.h"
#include "RegistrySandbox.h"
#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/ZReg.h"

namespace {

constexpr bool kWindows = TESSARIL_OS_WIN32 != 0;

#if TESSARIL_OS_WIN32
// UTF-16 text for the registry calls. Never std::wstring: under winelib
// wchar_t is 16 bits while the C library's wide functions assume 32.
using WideText = std::vector<WCHAR>;

WideText Wide(const std::string& text) {
  WideText wide(text.size() + 1);
  MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, wide.data(), int(wide.size()));
  return wide;
}

WideText KeyPath(uint32_t flags, const std::string& key) {
  char path[kZRegKeyPathSize];
  (void)ZRegMakeKeyPath(flags, key.c_str(), path);
  return Wide(path);
}

HKEY Hive(uint32_t flags) { return (flags & kZRegMachine) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

bool KeyExists(HKEY hive, const WideText& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, path.data(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// Removes the key when it holds neither keys nor values.
void DeleteIfEmpty(HKEY hive, const WideText& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(hive, path.data(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD subKeys = 1, values = 1;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  if (subKeys == 0 && values == 0) RegDeleteKeyW(hive, path.data());
}
#endif

// Each test writes below a top-level key of its own and removes it after.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    top_ = "RegistryTest-" + std::to_string(TestSupport::ProcessId()) + "-" + std::to_string(counter++);
#if TESSARIL_OS_WIN32
    rootExisted_ = KeyExists(HKEY_CURRENT_USER, Wide("Software\\Tessaril Entertainment"));
#else
    bool created = false;
    scratch_ = TestSupport::MakeScratchFolder("RegistryTest", &created);
    ASSERT_TRUE(created);
    Redirect("HOME", scratch_ + "/home", &oldHome_);
    Redirect("TESSARIL_USERS_FOLDER", scratch_ + "/users", &oldUsers_);
    ZRegCompat::ResetForTests();
#endif
  }

  void TearDown() override {
#if TESSARIL_OS_WIN32
    for (uint32_t flags : {0u, uint32_t(kZRegMachine), uint32_t(kZRegServiceRoot),
                           uint32_t(kZRegServiceRoot | kZRegMachine)}) {
      RegDeleteTreeW(Hive(flags), KeyPath(flags, top_).data());
      char root[kZRegKeyPathSize];
      (void)ZRegGetRootPath(flags, root);
      root[std::strlen(root) - 1] = '\0';  // without its separator
      DeleteIfEmpty(Hive(flags), Wide(root));
    }
#else
    ZRegCompat::ResetForTests();
    Restore("HOME", oldHome_);
    Restore("TESSARIL_USERS_FOLDER", oldUsers_);
    if (!scratch_.empty()) (void)Tessaril::File::RemoveDirectoryTree(scratch_.c_str(), true);
#endif
  }

#if !TESSARIL_OS_WIN32
  static void Redirect(const char* name, const std::string& value, std::string* old) {
    TestSupport::RegistrySandbox::Redirect(name, value, old);
  }
  static void Restore(const char* name, const std::string& old) { TestSupport::RegistrySandbox::Restore(name, old); }
#endif

  std::string Key(const char* below = nullptr) const { return below ? top_ + "\\" + below : top_; }

  std::string LoadString(const std::string& key, const char* name, uint32_t flags, bool* found,
                         size_t size = 1024) const {
    std::vector<char> buffer(size, '\x7f');
    *found = ZRegLoadString(key.c_str(), name, flags, buffer.data(), buffer.size());
    return *found ? std::string(buffer.data()) : std::string();
  }

  std::string top_;
#if TESSARIL_OS_WIN32
  bool rootExisted_ = true;
#else
  std::string scratch_, oldHome_, oldUsers_;
#endif
};

// A value the answer of one body: found or not, and the text.
struct Answer {
  bool found;
  const char* text;
};

TEST_F(RegistryTest, TheFlagsChooseTheHivesInOrder) {
  const std::string key = Key("Flags");
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Where", 0, "user"));
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Where", kZRegMachine, "machine"));
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Where", kZRegServiceRoot, "service"));

  struct Row {
    uint32_t flags;
    Answer windows, macos;
  };
  const Row both[] = {
      {0, {true, "user"}, {true, "user"}},
      {kZRegUserOnly, {true, "user"}, {true, "user"}},
      {kZRegMachine, {true, "machine"}, {true, "machine"}},
      {kZRegUserOnly | kZRegMachine, {false, ""}, {true, "machine"}},  // Windows: both hives left alone
      {kZRegServiceRoot, {true, "service"}, {true, "service"}},
  };
  for (const Row& row : both) {
    const Answer& expected = kWindows ? row.windows : row.macos;
    bool found = false;
    EXPECT_EQ(LoadString(key, "Where", row.flags, &found), expected.text) << row.flags;
    EXPECT_EQ(found, expected.found) << row.flags;
#if TESSARIL_OS_WIN32
    if (!found) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_CANTOPEN)) << row.flags;
    }
#endif
  }

  // With the user's value gone, Windows falls back to the machine's.
  ASSERT_TRUE(ZRegDeleteValue(key.c_str(), "Where", kZRegUserOnly));
  const Row machineOnly[] = {
      {0, {true, "machine"}, {false, ""}},
      {kZRegUserOnly, {false, ""}, {false, ""}},
      {kZRegMachine, {true, "machine"}, {true, "machine"}},
  };
  for (const Row& row : machineOnly) {
    const Answer& expected = kWindows ? row.windows : row.macos;
    bool found = false;
    EXPECT_EQ(LoadString(key, "Where", row.flags, &found), expected.text) << row.flags;
    EXPECT_EQ(found, expected.found) << row.flags;
  }

  // Flags 1 and 4 together: Windows deletes nothing and says so with 0.
#if TESSARIL_OS_WIN32
  SetLastError(12345);
  EXPECT_FALSE(ZRegDeleteValue(key.c_str(), "Where", kZRegUserOnly | kZRegMachine));
  EXPECT_EQ(GetLastError(), 0u);
  bool found = false;
  EXPECT_EQ(LoadString(key, "Where", kZRegMachine, &found), "machine");
#else
  EXPECT_TRUE(ZRegDeleteValue(key.c_str(), "Where", kZRegUserOnly | kZRegMachine));
  bool found = false;
  (void)LoadString(key, "Where", kZRegMachine, &found);
  EXPECT_FALSE(found);
#endif
}

TEST_F(RegistryTest, NumbersAndTextsAcrossTheirTypes) {
  const std::string key = Key();
  ASSERT_TRUE(ZRegSaveValue(key.c_str(), "Number", 0, 42));
  uint32_t number = 0;
  ASSERT_TRUE(ZRegLoadValue(key.c_str(), "Number", 0, &number));
  EXPECT_EQ(number, 42u);
  ASSERT_TRUE(ZRegSaveValue(key.c_str(), "Big", 0, 0xFFFFFFFFu));
  ASSERT_TRUE(ZRegLoadValue(key.c_str(), "Big", 0, &number));
  EXPECT_EQ(number, 0xFFFFFFFFu);

  // A number read as text: Windows writes it in decimal, macOS keeps types apart.
  bool found = false;
  EXPECT_EQ(LoadString(key, "Number", 0, &found), kWindows ? "42" : "");
  EXPECT_EQ(found, kWindows);

  // Text read as a number: Windows reads it as strtoul in base 0 does.
  struct Row {
    const char* text;
    uint32_t windows;
  };
  const Row rows[] = {{"0x10", 16}, {"010", 8}, {"42", 42}, {" 7 apples", 7}, {"-1", 0xFFFFFFFFu},
                      {"4294967295", 0xFFFFFFFFu}, {"99999999999", 0xFFFFFFFFu}, {"none", 0}};
  for (const Row& row : rows) {
    ASSERT_TRUE(ZRegSaveString(key.c_str(), "Text", 0, row.text));
    number = 12345;
    EXPECT_EQ(ZRegLoadValue(key.c_str(), "Text", 0, &number), kWindows) << row.text;
    EXPECT_EQ(number, kWindows ? row.windows : 12345u) << row.text;
  }
}

TEST_F(RegistryTest, DeletingTheLastValuePrunesWhatItLeftEmpty) {
  const std::string inner = Key("Outer\\Inner");
  const std::string outer = Key("Outer");
  ASSERT_TRUE(ZRegSaveValue(inner.c_str(), "Only", 0, 1));
  ASSERT_TRUE(ZRegSaveValue(outer.c_str(), "Kept", 0, 2));
  ZRegFlush();
  ASSERT_TRUE(ZRegDeleteValue(inner.c_str(), "Only", 0));
  ZRegFlush();
  uint32_t number = 0;
  EXPECT_FALSE(ZRegLoadValue(inner.c_str(), "Only", 0, &number));
  EXPECT_TRUE(ZRegLoadValue(outer.c_str(), "Kept", 0, &number));
  EXPECT_EQ(number, 2u);
#if TESSARIL_OS_WIN32
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, KeyPath(0, inner)));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, KeyPath(0, outer)));
#endif

  // The last value of the product: its keys go, up to the maker's root.
  ASSERT_TRUE(ZRegDeleteValue(outer.c_str(), "Kept", 0));
  ZRegFlush();
#if TESSARIL_OS_WIN32
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, KeyPath(0, outer)));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, KeyPath(0, Key())));
  if (!rootExisted_) {
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, Wide("Software\\Tessaril Entertainment")));
  }
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, Wide("Software")));
  // Nothing left to delete.
  EXPECT_FALSE(ZRegDeleteValue(outer.c_str(), "Kept", 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
#else
  const std::string file = scratch_ + "/home/Library/Preferences/com.tessaril." + top_ + ".prefs";
  EXPECT_EQ(Tessaril::File::GetPathKind(file.c_str()), Tessaril::File::kPathMissing);
#endif
}

TEST_F(RegistryTest, NonAsciiNamesAndTextsComeBackAndCanBeDeleted) {
  const std::string key = Key("Spiele\\\xc3\x9c" "ber");             // Über
  const char name[] = "Gr\xc3\xb6\xc3\x9f" "e \xe2\x82\xac";           // Größe €
  const char text[] = "\xc3\x9cn\xc3\xaf \xe2\x82\xac \xf0\x9d\x84\x9e";  // Ünï € and a clef beyond the BMP
  ASSERT_TRUE(ZRegSaveString(key.c_str(), name, 0, text));
  ZRegFlush();  // macOS: through the file and back
  bool found = false;
  EXPECT_EQ(LoadString(key, name, 0, &found), text);
  EXPECT_TRUE(found);
#if TESSARIL_OS_WIN32
  // The names reach the registry as the UTF-16 that other programs see.
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(0, key).data(), 0, KEY_READ, &opened), ERROR_SUCCESS);
  const WideText wideName = Wide(name);
  EXPECT_EQ(RegQueryValueExW(opened, wideName.data(), nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
  RegCloseKey(opened);
#endif
  ASSERT_TRUE(ZRegDeleteValue(key.c_str(), name, 0));
  ZRegFlush();
  (void)LoadString(key, name, 0, &found);
  EXPECT_FALSE(found);
#if TESSARIL_OS_WIN32
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, KeyPath(0, key)));
#endif
}

TEST_F(RegistryTest, TextThatFillsTheBufferExactlyComesBackWhole) {
  const std::string key = Key();
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Path", 0, "abcdefghi"));
  bool found = false;
  EXPECT_EQ(LoadString(key, "Path", 0, &found, 10), "abcdefghi");
  EXPECT_EQ(LoadString(key, "Path", 0, &found, 9), "abcdefgh");
  EXPECT_TRUE(found);
  // Cut between characters, never inside one.
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Euro", 0, "ab\xe2\x82\xac"));
  EXPECT_EQ(LoadString(key, "Euro", 0, &found, 5), "ab");
  EXPECT_EQ(LoadString(key, "Euro", 0, &found, 6), "ab\xe2\x82\xac");

  char path[kZRegMaxPathSize];
  const std::string long260(260, 'p');
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Long", 0, long260.c_str()));
  ASSERT_TRUE(ZRegLoadStringMaxPath(key.c_str(), "Long", 0, path));
  EXPECT_EQ(std::string(path), long260);
}

#if TESSARIL_OS_WIN32
TEST_F(RegistryTest, TheLongestTextReadLeavesRoomForItsTerminator) {
  const std::string key = Key();
  std::vector<char> buffer(8192);
  // 4,094 units and the terminator: 8,190 bytes, the most a read takes.
  const std::string fits(4094, 'x');
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Fits", 0, fits.c_str()));
  ASSERT_TRUE(ZRegLoadString(key.c_str(), "Fits", 0, buffer.data(), buffer.size()));
  EXPECT_EQ(std::string(buffer.data()), fits);
  // One unit more is refused, not terminated past the buffer (the user's
  // hive alone: a read that goes on to the machine's reports that one).
  const std::string tooLong(4095, 'y');
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "TooLong", 0, tooLong.c_str()));
  EXPECT_FALSE(ZRegLoadString(key.c_str(), "TooLong", kZRegUserOnly, buffer.data(), buffer.size()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  EXPECT_FALSE(ZRegLoadString(key.c_str(), "TooLong", 0, buffer.data(), buffer.size()));
  // Text stored without its terminator reads the same.
  HKEY opened = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, KeyPath(0, key).data(), 0, KEY_SET_VALUE, &opened), ERROR_SUCCESS);
  const WideText bare(11, WCHAR('z'));
  ASSERT_EQ(RegSetValueExW(opened, L"Bare", 0, REG_SZ, reinterpret_cast<const BYTE*>(bare.data()),
                           DWORD(bare.size() * sizeof(WCHAR))),
            ERROR_SUCCESS);
  const DWORD binary = 7;
  ASSERT_EQ(RegSetValueExW(opened, L"Binary", 0, REG_BINARY, reinterpret_cast<const BYTE*>(&binary), sizeof binary),
            ERROR_SUCCESS);
  RegCloseKey(opened);
  ASSERT_TRUE(ZRegLoadString(key.c_str(), "Bare", 0, buffer.data(), buffer.size()));
  EXPECT_EQ(std::string(buffer.data()), std::string(11, 'z'));
  // Another type is read and leaves the output alone.
  buffer[0] = 'q';
  buffer[1] = '\0';
  EXPECT_TRUE(ZRegLoadString(key.c_str(), "Binary", 0, buffer.data(), buffer.size()));
  EXPECT_STREQ(buffer.data(), "q");
}

// Another program as a test stages it: at the steps of one kind on one key
// (the full path, as the hook sees it) it acts, the first time only or each
// time.
struct OtherProgram {
  ZRegStep step;
  std::string keyPath;
  void (*act)(const std::string& keyPath);
  bool everyTime;
  int acted;
};
OtherProgram* g_otherProgram = nullptr;

void OtherProgramHook(ZRegStep step, const char* keyPath) {
  OtherProgram* other = g_otherProgram;
  if (!other || step != other->step || other->keyPath != keyPath) return;
  if (other->acted++ == 0 || other->everyTime) other->act(other->keyPath);
}

std::string FullPath(const std::string& key) {
  char path[kZRegKeyPathSize];
  (void)ZRegMakeKeyPath(0, key.c_str(), path);
  return path;
}

void AddItsKey(const std::string& keyPath) {
  HKEY created = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, Wide(keyPath + "\\Other").data(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_READ, nullptr, &created, nullptr) == ERROR_SUCCESS)
    RegCloseKey(created);
}
void RemoveTheKey(const std::string& keyPath) { (void)RegDeleteKeyW(HKEY_CURRENT_USER, Wide(keyPath).data()); }

// Another program's key may appear in a key that a deletion left empty, or
// another program's deletion may remove that key first: once the value is
// gone the deletion has done what it was asked. A write whose key another
// program's deletion removes before the value is set starts again.
TEST_F(RegistryTest, OtherProgramsBetweenTheStepsOfADeletionOrAWrite) {
  const struct Case {
    const char* name;
    ZRegStep step;
    void (*act)(const std::string& keyPath);
    bool everyTime;
    bool done;          // the call's answer
    bool keyRemains;    // the key of the value afterwards
  } cases[] = {
      {"a key appears in the emptied key", ZRegStep::kBeforePruneKey, AddItsKey, false, true, true},
      {"the emptied key is removed first", ZRegStep::kBeforePruneKey, RemoveTheKey, false, true, false},
      {"the key is removed before the value is set", ZRegStep::kBeforeSetValue, RemoveTheKey, false, true, true},
      {"the key is removed at every start", ZRegStep::kBeforeSetValue, RemoveTheKey, true, false, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = Key(("Row" + std::to_string(row++) + "\\Inner").c_str());
    const bool deleting = c.step == ZRegStep::kBeforePruneKey;
    if (deleting) {
      ASSERT_TRUE(ZRegSaveValue(key.c_str(), "Only", 0, 1));
    }
    OtherProgram other = {c.step, FullPath(key), c.act, c.everyTime, 0};
    g_otherProgram = &other;
    const ZRegStepHook previous = ZRegSetStepHookForTests(OtherProgramHook);
    const bool done = deleting ? ZRegDeleteValue(key.c_str(), "Only", 0) : ZRegSaveValue(key.c_str(), "Only", 0, 7);
    const DWORD error = GetLastError();
    (void)ZRegSetStepHookForTests(previous);
    g_otherProgram = nullptr;
    EXPECT_GE(other.acted, 1);
    EXPECT_EQ(done, c.done);
    uint32_t number = 0;
    EXPECT_EQ(ZRegLoadValue(key.c_str(), "Only", 0, &number), !deleting && c.done);
    if (!deleting && c.done) {
      EXPECT_EQ(number, 7u);
    }
    EXPECT_EQ(KeyExists(HKEY_CURRENT_USER, KeyPath(0, key)), c.keyRemains);
    if (!c.done) {
      // Started again a few times, then the error of the last start.
      EXPECT_GT(other.acted, 1);
      EXPECT_LT(other.acted, 10);
      EXPECT_EQ(error, DWORD(ERROR_KEY_DELETED));
    }
  }
}

// Wine keeps its own default access list on every key it creates, whatever
// the write asks for, so only the road is checked here: a write that asks for
// the list succeeds in both hives and frees what it built.
TEST_F(RegistryTest, AWriteAskingForTheKeyAccessListSucceedsInBothHives) {
  const std::string key = Key("Secured");
  ASSERT_TRUE(ZRegSaveValue(key.c_str(), "Value", 0, 1, true));
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Text", kZRegMachine, "machine", true));
  bool found = false;
  EXPECT_EQ(LoadString(key, "Text", kZRegMachine, &found), "machine");
  uint32_t number = 0;
  EXPECT_TRUE(ZRegLoadValue(key.c_str(), "Value", kZRegUserOnly, &number));
  EXPECT_EQ(number, 1u);
}
#endif

TEST(RegistryKeyPath, TheRootAndTheKeyCutTo259Characters) {
  char path[kZRegKeyPathSize];
  EXPECT_EQ(ZRegMakeKeyPath(0, "Product\\Sub", path), 43u);
  EXPECT_STREQ(path, "Software\\Tessaril Entertainment\\Product\\Sub");
  EXPECT_EQ(ZRegMakeKeyPath(kZRegServiceRoot | kZRegMachine, "Agent", path), 24u);
  EXPECT_STREQ(path, "Software\\Veltornet\\Agent");
  const std::string longKey(300, 'k');
  EXPECT_EQ(ZRegMakeKeyPath(0, longKey.c_str(), path), 259u);
  EXPECT_EQ(std::string(path), "Software\\Tessaril Entertainment\\" + std::string(259 - 32, 'k'));
  EXPECT_TRUE(ZRegGetRootPath(kZRegServiceRoot, path));
  EXPECT_STREQ(path, "Software\\Veltornet\\");
}

}  // namespace
