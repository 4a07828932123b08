// The macOS registry helpers' preference files: the escaping of value lines,
// the files a flush leaves (where, what, with which folder modes), reading
// them back, a flush that fails part-way, and the keys that name no file.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/ThreadErrorContext.h"
#include "Tessaril/ZReg.h"

namespace {

using Tessaril::Sys::String;

std::string Escape(const std::string& bytes) {
  String line;
  ZRegCompat::WriteEscaped(&line, bytes.data(), bytes.size());
  return std::string(line.c_str(), line.size());
}

std::string Unescape(const std::string& line, size_t* consumed = nullptr) {
  String bytes;
  size_t position = 0;
  ZRegCompat::ReadEscaped(line.data(), line.size(), &position, &bytes);
  if (consumed) *consumed = position;
  return std::string(bytes.data(), bytes.size());
}

TEST(RegistryEscaping, LinesOfTheTable) {
  struct Case {
    std::string bytes;
    const char* line;
  };
  const Case cases[] = {
      {"plain text", "plain text\n"},
      {"a\nb", "a%0A%b\n"},
      {"100%", "100%%\n"},
      {"%%%", "%%%%%%\n"},
      {"\n", "%0A%\n"},
      {"\n%", "%0A25%\n"},           // '%' inside a run is a pair
      {"\x01" "a%", "%016125%\n"},    // 'a' before a '%' does not close the run
      {"\x01" "ab", "%01%ab\n"},      // 'a' before 'b' closes it
      {"x\x01" "b", "x%01%b\n"},      // the last byte closes it
      {"\xc3\xa9t\xc3\xa9", "%C3A974C3A9%\n"},  // 't' before a byte of a run stays in it
      {"\xc3\xa9tt", "%C3A9%tt\n"},
      {"\r\n\t", "%0D0A09%\n"},
      {std::string("\0z", 2), "%00%z\n"},
      {"\x7f~", "\x7f~\n"},
      {"", "\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Escape(c.bytes), c.line);
    size_t consumed = 0;
    EXPECT_EQ(Unescape(c.line, &consumed), c.bytes) << c.line;
    EXPECT_EQ(consumed, std::string(c.line).size()) << c.line;
  }
}

TEST(RegistryEscaping, EveryByteComesBackAloneAndAmongOthers) {
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    const std::string one(1, char(byte));
    ASSERT_EQ(Unescape(Escape(one)), one) << byte;
    for (const char* around : {"a", "%", "\n"}) {
      const std::string mixed = around + one + around + one;
      ASSERT_EQ(Unescape(Escape(mixed)), mixed) << byte << " " << int(around[0]);
    }
    all.push_back(char(byte));
  }
  const std::string line = Escape(all);
  EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line whatever the bytes
  EXPECT_EQ(Unescape(line), all);
  std::string reversed(all.rbegin(), all.rend());
  EXPECT_EQ(Unescape(Escape(reversed)), reversed);
}

TEST(RegistryEscaping, TheReaderTakesWhatTheWriterNeverWrites) {
  EXPECT_EQ(Unescape("%0a%"), "\n");                     // lower-case digits
  EXPECT_EQ(Unescape("%zz%x"), std::string("\0x", 2));   // other characters count as 0
  EXPECT_EQ(Unescape("%41"), "A");                       // the end of the text ends the run
  EXPECT_EQ(Unescape("ab%4"), "ab");                     // half a pair is dropped
  size_t consumed = 0;
  EXPECT_EQ(Unescape("one\ntwo\n", &consumed), "one");
  EXPECT_EQ(consumed, 4u);
}

// Runs each test with the user's home and the users folder in a scratch folder.
class RegistryPrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bool created = false;
    scratch_ = TestSupport::MakeScratchFolder("RegistryPrefsTest", &created);
    ASSERT_TRUE(created);
    Redirect("HOME", (scratch_ + "/home").c_str(), &oldHome_);
    Redirect("TESSARIL_USERS_FOLDER", (scratch_ + "/users").c_str(), &oldUsers_);
    ZRegCompat::ResetForTests();
    preferences_ = scratch_ + "/home/Library/Preferences";
  }
  void TearDown() override {
    ZRegCompat::ResetForTests();
    Redirect("HOME", oldHome_.empty() ? nullptr : oldHome_.c_str() + 1, nullptr);
    Redirect("TESSARIL_USERS_FOLDER", oldUsers_.empty() ? nullptr : oldUsers_.c_str() + 1, nullptr);
    if (!scratch_.empty()) (void)Tessaril::File::RemoveDirectoryTree(scratch_.c_str(), true);
  }

  // Sets (or, for null, removes) the variable; *old gets "=" and the old value, or "".
  static void Redirect(const char* name, const char* value, std::string* old) {
    if (old) {
      const char* had = getenv(name);
      *old = had ? std::string("=") + had : "";
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }

  static std::string Read(const std::string& path) {
    std::string text;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char chunk[4096];
      size_t got;
      while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) text.append(chunk, got);
      std::fclose(file);
    }
    return text;
  }
  static void Write(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
  }
  static bool Exists(const std::string& path) {
    return Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathFile;
  }
  // Entries of the folder other than the preference files themselves.
  static int Strays(const std::string& folder) {
    int strays = 0;
    (void)Tessaril::File::ProcessDirFast(folder.c_str(), &strays, [](const Tessaril::File::WalkEntry* entry) {
      const std::string name = entry->name;
      if (name.size() < 6 || name.compare(name.size() - 6, 6, ".prefs") != 0) ++*static_cast<int*>(entry->user);
      return true;
    });
    return strays;
  }

  std::string scratch_, preferences_, oldHome_, oldUsers_;
};

TEST_F(RegistryPrefsTest, AFlushWritesEachRootsFilesInTheirFolders) {
  ASSERT_TRUE(ZRegSaveValue("Product\\Sub", "Count", 0, 5));
  ASSERT_TRUE(ZRegSaveString("Product", "Name", 0, "line one\nline two"));
  ASSERT_TRUE(ZRegSaveValue("Product", "Negative", 0, uint32_t(-7)));
  ASSERT_TRUE(ZRegSaveString("Product", "Install", kZRegMachine, "/Applications/Game"));
  ASSERT_TRUE(ZRegSaveValue("Agent", "Port", kZRegServiceRoot | kZRegMachine, 4000));
  const mode_t oldMask = umask(0);  // the installer runs without a umask
  ZRegFlush();
  umask(oldMask);

  EXPECT_EQ(Read(preferences_ + "/com.tessaril.Product.prefs"),
            "$Current User\\Product\\Name\nline one%0A%line two\n"
            "#Current User\\Product\\Negative\n-7\n"
            "#Current User\\Product\\Sub\\Count\n5\n");
  const std::string shared = scratch_ + "/users/Shared";
  EXPECT_EQ(Read(shared + "/Tessaril/com.tessaril.Product.prefs"),
            "$Local Machine\\Product\\Install\n/Applications/Game\n");
  EXPECT_EQ(Read(shared + "/Veltornet/com.tessaril.Agent.prefs"), "#Veltornet\\Agent\\Port\n4000\n");
  EXPECT_STREQ(ZRegCompat::GetSharedFolder(), shared.c_str());
  // Values every user's installer reads are not writable by every user.
  for (const std::string& folder : {shared, shared + "/Tessaril", shared + "/Veltornet"}) {
    struct stat status;
    ASSERT_EQ(stat(folder.c_str(), &status), 0) << folder;
    EXPECT_EQ(status.st_mode & 07777, mode_t(0755)) << folder;
  }
  for (const std::string& path : {preferences_ + "/com.tessaril.Product.prefs",
                                  shared + "/Tessaril/com.tessaril.Product.prefs"}) {
    struct stat status;
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
    EXPECT_EQ(status.st_mode & 07777, mode_t(0644)) << path;
  }
  EXPECT_EQ(Strays(preferences_), 0);
  EXPECT_EQ(Strays(shared + "/Tessaril"), 0);

  // Read back from the files, in other letter case; types stay apart.
  uint32_t number = 0;
  EXPECT_TRUE(ZRegLoadValue("PRODUCT\\sub", "COUNT", 0, &number));
  EXPECT_EQ(number, 5u);
  EXPECT_TRUE(ZRegLoadValue("Product", "Negative", 0, &number));
  EXPECT_EQ(number, uint32_t(-7));
  char text[64];
  EXPECT_TRUE(ZRegLoadString("product", "name", 0, text, sizeof text));
  EXPECT_STREQ(text, "line one\nline two");
  EXPECT_FALSE(ZRegLoadValue("Product", "Name", 0, &number));
  EXPECT_FALSE(ZRegLoadString("Product", "Install", 0, text, sizeof text));  // another root
  EXPECT_TRUE(ZRegLoadString("Product", "Install", kZRegMachine, text, sizeof text));

  // A second flush after new saves writes the file again, merged with what it held.
  ASSERT_TRUE(ZRegSaveValue("Product", "Added", 0, 1));
  ZRegFlush();
  EXPECT_EQ(Read(preferences_ + "/com.tessaril.Product.prefs"),
            "#Current User\\Product\\Added\n1\n"
            "$Current User\\Product\\Name\nline one%0A%line two\n"
            "#Current User\\Product\\Negative\n-7\n"
            "#Current User\\Product\\Sub\\Count\n5\n");
}

TEST_F(RegistryPrefsTest, FilesNotReadInARunAreLeftAlone) {
  ASSERT_TRUE(ZRegSaveValue("Kept", "Value", 0, 1));
  ZRegFlush();
  const std::string file = preferences_ + "/com.tessaril.Kept.prefs";
  const std::string before = Read(file);
  ASSERT_TRUE(ZRegSaveValue("Other", "Value", 0, 2));
  ZRegFlush();
  EXPECT_EQ(Read(file), before);
}

TEST_F(RegistryPrefsTest, ARecordAlreadyInMemoryDoesNotSwallowTheNextOne) {
  // A file with a record twice whose second value line looks like a record.
  ASSERT_TRUE(Tessaril::File::CreateDirectory(preferences_.c_str(), true));
  Write(preferences_ + "/com.tessaril.Dup.prefs",
        "$Current User\\Dup\\A\nfirst\n"
        "$Current User\\Dup\\A\n#Current User\\Dup\\Ghost\n"
        "#Current User\\Dup\\B\n7\n"
        "?Current User\\Dup\\Unknown\n"
        "@Current User\\Dup\\Bytes\n%00FF%\n");
  char text[32];
  ASSERT_TRUE(ZRegLoadString("Dup", "A", 0, text, sizeof text));
  EXPECT_STREQ(text, "first");
  uint32_t number = 0;
  EXPECT_TRUE(ZRegLoadValue("Dup", "B", 0, &number));
  EXPECT_EQ(number, 7u);
  EXPECT_FALSE(ZRegLoadValue("Dup", "Ghost", 0, &number));
  EXPECT_FALSE(ZRegLoadString("Dup", "Unknown", 0, text, sizeof text));
  // Binary records go back out as they came; the empty and the duplicate do not.
  ZRegFlush();
  EXPECT_EQ(Read(preferences_ + "/com.tessaril.Dup.prefs"),
            "$Current User\\Dup\\A\nfirst\n"
            "#Current User\\Dup\\B\n7\n"
            "@Current User\\Dup\\Bytes\n%00FF%\n");
}

TEST_F(RegistryPrefsTest, AFlushThatFailsLeavesTheOldFileWholeAndKeepsTheValues) {
  const std::string file = preferences_ + "/com.tessaril.Game.prefs";
  const std::string oldText = "#Current User\\Game\\Version\n1\n";
  const std::string newText = "#Current User\\Game\\Build\n77\n#Current User\\Game\\Version\n2\n";
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  TestSupport::FaultPlan plan;
  // Not Close: an injected failure there would keep the handle from the
  // layer that frees it.
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotOpen) | Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                  Tessaril::File::SlotBit(Tessaril::File::kSlotFlush);
  plan.code = Tessaril::File::kErrorWrite;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        ZRegCompat::ResetForTests();
        EXPECT_TRUE(Tessaril::File::CreateDirectory(preferences_.c_str(), true));
        Write(file, oldText);
        uint32_t version = 0;
        EXPECT_TRUE(ZRegLoadValue("Game", "Version", 0, &version));
        EXPECT_TRUE(ZRegSaveValue("Game", "Version", 0, 2));
        EXPECT_TRUE(ZRegSaveValue("Game", "Build", 0, 77));
        plan.failAt = n;
        faults.Arm(plan);
        ZRegFlush();
        faults.Disarm();
        return faults.Failures() > 0;
      },
      [&](const TestSupport::FaultRun& run) {
        EXPECT_EQ(Read(file), run.fired ? oldText : newText);
        if (run.fired) {
          // The values wait for the next flush.
          ZRegFlush();
          EXPECT_EQ(Read(file), newText);
        }
        EXPECT_EQ(Strays(preferences_), 0);
      });
  EXPECT_GE(faulted, 3u);  // the open, the write and the sync of the new file
}

TEST_F(RegistryPrefsTest, AFileThatCouldNotBeReadIsNotReplacedUntilItIs) {
  ASSERT_TRUE(Tessaril::File::CreateDirectory(preferences_.c_str(), true));
  const std::string file = preferences_ + "/com.tessaril.Game.prefs";
  Write(file, "#Current User\\Game\\Version\n1\n");
  {
    TestSupport::FaultLayer faults;
    faults.PushOnDefault();
    TestSupport::FaultPlan plan;
    plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotRead);
    plan.persistent = true;
    faults.Arm(plan);
    ASSERT_TRUE(ZRegSaveValue("Game", "Build", 0, 77));
    ASSERT_GT(faults.Failures(), 0u);
    ZRegFlush();
    EXPECT_EQ(Read(file), "#Current User\\Game\\Version\n1\n");
  }
  // Readable again: the next miss reads it, and the flush merges both.
  uint32_t number = 0;
  EXPECT_TRUE(ZRegLoadValue("Game", "Version", 0, &number));
  EXPECT_EQ(number, 1u);
  ZRegFlush();
  EXPECT_EQ(Read(file), "#Current User\\Game\\Build\n77\n#Current User\\Game\\Version\n1\n");
}

// A key's first part names its preference file, and keys come from install
// scripts: one whose first part would name a sub-folder, a path of its own
// or nothing is refused by every call before any file or folder is looked
// at (the lookup of a root's folder creates it), with an error left behind.
TEST_F(RegistryPrefsTest, AKeyWhoseFirstPartNamesNoFileIsRefusedBeforeTheDisk) {
  const char* const refused[] = {"Game/Sub", "../../Escaped", "Game/..\\Sub", "..",   ".",
                                 "..\\Sub",  ".\\Sub",        "\\Sub",       "",     "/tmp\\Sub"};
  typedef bool (*Call)(const char* key);
  const struct {
    const char* name;
    Call call;
  } calls[] = {
      {"SaveValue", [](const char* key) { return ZRegSaveValue(key, "Value", 0, 1); }},
      {"SaveString", [](const char* key) { return ZRegSaveString(key, "Value", kZRegMachine, "text"); }},
      {"LoadValue",
       [](const char* key) {
         uint32_t number = 0;
         return ZRegLoadValue(key, "Value", kZRegServiceRoot, &number);
       }},
      {"LoadString",
       [](const char* key) {
         char text[16];
         return ZRegLoadString(key, "Value", 0, text, sizeof text);
       }},
      {"LoadStringMaxPath",
       [](const char* key) {
         char text[kZRegMaxPathSize];
         return ZRegLoadStringMaxPath(key, "Value", kZRegMachine, text);
       }},
      {"DeleteValue", [](const char* key) { return ZRegDeleteValue(key, "Value", 0); }},
  };
  TestSupport::FaultLayer watch;  // counts every file call, fails none
  watch.PushOnDefault();
  for (const char* key : refused) {
    for (const auto& c : calls) {
      SetLastErrorCode(0);
      EXPECT_FALSE(c.call(key)) << c.name << " " << key;
      EXPECT_EQ(GetLastErrorCode(), Tessaril::File::kErrorInvalid) << c.name << " " << key;
    }
  }
  ZRegFlush();
  uint32_t fileCalls = 0;
  for (int32_t slot = 0; slot < Tessaril::File::kSlotCount; ++slot) fileCalls += watch.CallsOf(slot);
  EXPECT_EQ(fileCalls, 0u);
  EXPECT_EQ(Tessaril::File::GetPathKind((scratch_ + "/home").c_str()), Tessaril::File::kPathMissing);
  EXPECT_EQ(Tessaril::File::GetPathKind((scratch_ + "/users").c_str()), Tessaril::File::kPathMissing);

  // Dots and anything else but '/' inside a first part are a name like any other.
  for (const char* key : {"Game.v2", "...", ".hidden\\Sub", "a..b\\c/d"}) {
    EXPECT_TRUE(ZRegSaveValue(key, "Value", 0, 7)) << key;
  }
  ZRegFlush();
  for (const char* name : {"Game.v2", "...", ".hidden", "a..b"}) {
    EXPECT_TRUE(Exists(preferences_ + "/com.tessaril." + name + ".prefs")) << name;
  }

  // Nor does a flush write a value that reached the map under such a key by
  // the map calls, even where the folder its name asks for exists.
  ASSERT_TRUE(Tessaril::File::CreateDirectory((preferences_ + "/com.tessaril.Game").c_str(), false));
  ZRegCompat::Value* value = ZRegCompat::GetOrAddValue("Current User\\Game/Sub\\Value", "");
  ASSERT_NE(value, nullptr);
  value->type = ZRegCompat::kValueInteger;
  value->number = 1;
  ZRegFlush();
  EXPECT_FALSE(Exists(preferences_ + "/com.tessaril.Game/Sub.prefs"));
}

}  // namespace
