// Path and folder helpers, on a scratch folder where the disk matters.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Tessaril/Sys/Platform.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/File.h"
#include "Tessaril/ZReg.h"
#if TESSARIL_OS_POSIX
#include <unistd.h>
#endif

namespace {

class PathHelpersTest : public testing::Test {
 protected:
  void SetUp() override {
    Headless::Controller::Get().Reset();
    GetInstallerProductData().Clear();
    GetInstallerLocalization().Clear();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("PathHelpersTest", &created).c_str();
    ASSERT_TRUE(created);
    root_ = ToWindowsPath(root_);
  }
  void TearDown() override {
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
    GetInstallerProductData().Clear();
  }
  void MakeFolder(const char* relative) {
    ASSERT_TRUE(Tessaril::File::CreateDirectory((root_ + "\\" + relative).c_str(), true));
  }
  void MakeFile(const char* relative) {
    Tessaril::File::FileHandle* handle = nullptr;
    ASSERT_TRUE(Tessaril::File::Open((root_ + "\\" + relative).c_str(), 0x402, &handle));
    ASSERT_TRUE(Tessaril::File::Close(handle));
  }
  ByteString root_;
};

// The Windows rule; the macOS one is InstallLocation_PosixTest's.
#if TESSARIL_OS_WIN32
TEST_F(PathHelpersTest, DefaultInstallFolder) {
  EXPECT_EQ(GetDefaultInstallFolder(), "C:\\Program Files\\");
  InstallerProductData& data = GetInstallerProductData();
  data.DefineSymbol("Win32_BaseInstallLocation", "D:\\Games");
  data.DefineSymbol("AppendToInstallLocation", "\\Studio/Game");
  EXPECT_EQ(GetDefaultInstallFolder(), "D:\\Games\\Studio\\Game\\");
  data.DefineSymbol("AppendToInstallLocation", "");
  EXPECT_EQ(GetDefaultInstallFolder(), "D:\\Games\\");
}
#endif

TEST_F(PathHelpersTest, FindExistingAncestorFolder) {
  MakeFolder("a\\b");
  EXPECT_EQ(FindExistingAncestorFolder(root_ + "\\a\\b"), root_ + "\\a\\b");
  EXPECT_EQ(FindExistingAncestorFolder(root_ + "\\a\\b\\c\\d"), root_ + "\\a\\b\\");
  EXPECT_EQ(FindExistingAncestorFolder(root_ + "\\a\\x\\y\\"), root_ + "\\a\\");
  EXPECT_EQ(FindExistingAncestorFolder("no_such_relative_name"), "");
  EXPECT_EQ(FindExistingAncestorFolder("no_such_relative_folder\\x"), "");
}

TEST_F(PathHelpersTest, CheckFreeSpaceMeasuresTheNearestAncestor) {
  const ByteString missing = root_ + "\\not\\yet";
  EXPECT_EQ(CheckFreeSpaceForPath(missing, "Game", "{Disk%sHas%sNeeds%s}", 1).level, 0);
  const uint64_t huge = 1ull << 62;
  const InstallerStatus status = CheckFreeSpaceForPath(missing, "Game", "{Disk%sHas%sNeeds%s}", huge);
  EXPECT_EQ(status.level, 3);
  EXPECT_EQ(status.action.code, kActionDiskSpace);
  const uint64_t free = Tessaril::File::GetFreeSpace(root_.c_str());
  const long long shortfall = std::atoll(status.action.text.c_str());
  EXPECT_GT(shortfall, 0);
  EXPECT_LE(static_cast<uint64_t>(shortfall), huge);
  EXPECT_NE(free, 0u);
  EXPECT_EQ(status.message.find("<Disk Game Has "), 0u) << status.message;
}

TEST_F(PathHelpersTest, PathParts) {
  EXPECT_EQ(GetParentFolder("file.txt"), "");
  EXPECT_EQ(GetParentFolder("C:/a/b\\"), "C:\\a\\b\\");
  EXPECT_EQ(GetParentFolder("C:/a/b.txt"), "C:\\a\\");
  ByteStringList parts;
  EXPECT_EQ(SplitPathComponents("\\\\server\\share//a/b.txt", parts), 4u);
  EXPECT_EQ(parts, (ByteStringList{"server", "share", "a", "b.txt"}));
  ByteString path = "Audio\\Music.WAV";
  ReplaceExtension(path, "wav", "ogg");
  EXPECT_EQ(path, "Audio\\Music.ogg");
  ReplaceExtension(path, "wav", "mp3");
  EXPECT_EQ(path, "Audio\\Music.ogg");
  ByteString key, value;
  for (const char* text : {"Software\\Key\\", "NoSeparator", "\\Value"}) {
    SplitRegistryPath(text, key, value);
    EXPECT_EQ(key, text);
    EXPECT_EQ(value, "");
  }
  SplitRegistryPath("Software\\Game\\Path", key, value);
  EXPECT_EQ(key, "Software\\Game");
  EXPECT_EQ(value, "Path");
}

TEST_F(PathHelpersTest, PathUnderFolder) {
#ifdef _WIN32
  EXPECT_TRUE(IsPathUnderWindowsFolder("c:\\windows\\"));
  EXPECT_TRUE(IsPathUnderWindowsFolder("C:\\Windows\\System32\\x.dll"));
  EXPECT_FALSE(IsPathUnderWindowsFolder("C:\\Windows"));
  EXPECT_FALSE(IsPathUnderWindowsFolder("C:\\WindowsApps\\x"));
#else
  // The Mac's system folder stands where Windows keeps its own.
  EXPECT_TRUE(IsPathUnderWindowsFolder("\\system\\"));
  EXPECT_TRUE(IsPathUnderWindowsFolder("\\System\\Library\\x.dylib"));
  EXPECT_FALSE(IsPathUnderWindowsFolder("\\System"));
  EXPECT_FALSE(IsPathUnderWindowsFolder("\\SystemApps\\x"));
#endif
  EXPECT_FALSE(IsPathUnderFolder("C:\\a\\", "C:\\a", true));
  EXPECT_TRUE(IsPathUnderFolder("C:\\a\\b", "C:\\a\\", true));
  EXPECT_FALSE(IsPathUnderFolder("C:\\a\\b", "", false));
}

TEST_F(PathHelpersTest, RemovableOrMissing) {
  MakeFile("present.txt");
  EXPECT_FALSE(IsRemovableOrMissing(root_ + "\\present.txt"));
  EXPECT_TRUE(IsRemovableOrMissing(root_ + "\\absent.txt"));
  Headless::Controller::Get().machine.removableRoots.push_back(root_);
  EXPECT_TRUE(IsRemovableOrMissing(root_ + "\\present.txt"));
}

TEST_F(PathHelpersTest, ListFolderTreeByDepth) {
  MakeFolder("a\\b\\c");
  MakeFile("top.txt");
  MakeFile("a\\mid.txt");
  MakeFile("a\\b\\c\\deep.txt");
  ByteStringList files, folders;
  ListFolderTree(root_, 0, files, folders);
  EXPECT_TRUE(files.empty() && folders.empty());
  ListFolderTree(root_ + "\\", 2, files, folders);
  EXPECT_EQ(files, (ByteStringList{root_ + "\\top.txt", root_ + "\\a\\mid.txt"}));
  EXPECT_EQ(folders, (ByteStringList{root_ + "\\a", root_ + "\\a\\b"}));
  files.clear();
  folders.clear();
  ListFolderTree(root_, 6, files, folders);
  EXPECT_EQ(files.size(), 3u);
  EXPECT_EQ(folders.size(), 3u);
}

// Only the names the install recorded go, and only with the exact extension:
// a user's own "notes.temp" and "Backup.Trash" below the folder stay.
// The same whether each extension has its walk or one walk takes them all.
TEST_F(PathHelpersTest, DeleteNamedInTreeDeletesOnlyRecordedLeftovers) {
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "one walk" : "a walk per extension");
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
    ASSERT_TRUE(Tessaril::File::CreateDirectory(root_.c_str(), true));
    MakeFolder("Data\\Maps.temp\\inner");
    MakeFolder("Data\\Backup.Trash");
    MakeFolder("Saves");
    for (const char* file : {"Game.exe.temp", "notes.temp", "Data\\Maps.temp\\inner\\m.bin",
                             "Data\\Backup.Trash\\b.sav", "Saves\\slot.Trash", "Saves\\slot2.TRASH",
                             "Saves\\slot.1a2b3c4d.Trash"})
      MakeFile(file);
    PathSet recorded;
    for (const char* name : {"Game.exe.temp", "Data\\Maps.temp", "Saves\\slot.Trash", "Saves\\slot2.TRASH",
                             "Saves\\slot.1a2b3c4d.Trash"})
      recorded.insert(root_ + "\\" + name);
    if (together) {
      EXPECT_EQ(DeleteNamedInTree(root_, {"temp", "Trash", "Temporary"}, 6, recorded).level, 0);
    } else {
      EXPECT_EQ(DeleteNamedInTree(root_, "temp", 6, recorded).level, 0);
      EXPECT_EQ(DeleteNamedInTree(root_ + "\\", "Trash", 6, recorded).level, 0);
      EXPECT_EQ(DeleteNamedInTree(root_, "Temporary", 6, recorded).level, 0);
    }
    const auto exists = [&](const char* name) {
      return Tessaril::File::GetPathKind((root_ + "\\" + name).c_str()) != Tessaril::File::kPathMissing;
    };
    EXPECT_FALSE(exists("Game.exe.temp"));
    EXPECT_FALSE(exists("Data\\Maps.temp"));
    EXPECT_FALSE(exists("Saves\\slot.Trash"));
    EXPECT_FALSE(exists("Saves\\slot.1a2b3c4d.Trash"));
    EXPECT_TRUE(exists("notes.temp"));
    EXPECT_TRUE(exists("Data\\Backup.Trash\\b.sav"));
    EXPECT_TRUE(exists("Saves\\slot2.TRASH"));  // recorded, but the extension differs in case
  }
  // Nothing recorded: nothing goes, and a missing folder is no failure.
  MakeFile("Other.temp");
  EXPECT_EQ(DeleteNamedInTree(root_, "temp", 6, PathSet()).level, 0);
  EXPECT_TRUE(Tessaril::File::GetPathKind((root_ + "\\Other.temp").c_str()) != Tessaril::File::kPathMissing);
  EXPECT_EQ(DeleteNamedInTree(root_ + "\\missing", "temp", 6, PathSet{root_ + "\\missing\\x.temp"}).level, 0);
}

// The walk goes only into folders that hold a recorded path, in whatever
// case the record spells the folders; what lies elsewhere is never looked at
// and stays.
TEST_F(PathHelpersTest, DeleteNamedInTreeFindsRecordedLeftoversDeepInTheTree) {
  MakeFolder("Big\\Deep\\Er");
  MakeFolder("Other\\Sub");
  for (const char* file : {"Big\\Deep\\Er\\x.temp", "Big\\Deep\\gone.temp", "Big\\y.temp", "Other\\Sub\\keep.temp"})
    MakeFile(file);
  const PathSet recorded{root_ + "\\BIG\\deep\\Er\\x.temp", root_ + "\\Big\\Deep\\gone.temp"};
  EXPECT_EQ(DeleteNamedInTree(root_, "temp", 6, recorded).level, 0);
  const auto exists = [&](const char* name) { return Tessaril::File::IsFile((root_ + "\\" + name).c_str()); };
  EXPECT_FALSE(exists("Big\\Deep\\Er\\x.temp"));
  EXPECT_FALSE(exists("Big\\Deep\\gone.temp"));
  EXPECT_TRUE(exists("Big\\y.temp"));
  EXPECT_TRUE(exists("Other\\Sub\\keep.temp"));
}

// A leftover deeper than the walk reaches stays.
TEST_F(PathHelpersTest, DeleteNamedInTreeKeepsToItsDepth) {
  MakeFolder("1\\2");
  MakeFile("1\\2\\deep.temp");
  PathSet recorded{root_ + "\\1\\2\\deep.temp"};
  EXPECT_EQ(DeleteNamedInTree(root_, "temp", 2, recorded).level, 0);
  EXPECT_TRUE(Tessaril::File::IsFile((root_ + "\\1\\2\\deep.temp").c_str()));
  EXPECT_EQ(DeleteNamedInTree(root_, "temp", 3, recorded).level, 0);
  EXPECT_FALSE(Tessaril::File::IsFile((root_ + "\\1\\2\\deep.temp").c_str()));
}

// Registry values that name folders: only existing places count, folders end
// in a separator, and the machine's root is asked before the user's.
TEST_F(PathHelpersTest, RegistryPaths) {
  MakeFolder("Game");
  MakeFile("Game\\Game.exe");
  const std::string key = "EngineTest\\PathHelpers" + std::to_string(TestSupport::ProcessId());
  const ByteString folder = root_ + "\\Game";
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Folder", kZRegUserOnly, folder.c_str()));
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "File", kZRegUserOnly, (folder + "\\Game.exe").c_str()));
  ASSERT_TRUE(ZRegSaveString(key.c_str(), "Gone", kZRegUserOnly, (folder + "\\Missing").c_str()));
  EXPECT_EQ(LoadRegistryPath(key.c_str(), "Folder", kZRegUserOnly), folder);
  EXPECT_EQ(LoadRegistryFolder(key.c_str(), "Folder", kZRegUserOnly), folder + "\\");
  EXPECT_EQ(LoadRegistryFolder(key.c_str(), "File", kZRegUserOnly), folder + "\\Game.exe");
  EXPECT_EQ(LoadRegistryFolder(key.c_str(), "Gone", kZRegUserOnly), "");
  EXPECT_EQ(LoadRegistryFolder(key.c_str(), "Absent", kZRegUserOnly), "");
  EXPECT_EQ(LoadRegistryFolder(key.c_str(), "Folder", kZRegMachine), "");
  EXPECT_EQ(ReadRegistryPath(ByteString(key.c_str()) + "\\Folder"), folder + "\\");
  EXPECT_EQ(ReadRegistryPathWithFlags(ByteString(key.c_str()) + "\\Folder", kZRegMachine), "");
  for (const char* value : {"Folder", "File", "Gone"}) (void)ZRegDeleteValue(key.c_str(), value, kZRegUserOnly);
}

// The link queries on plain folders and files: what exists resolves to
// itself, what does not is not resolved.
TEST_F(PathHelpersTest, LinkQueriesOnPlainPaths) {
  MakeFolder("Game\\Data");
  MakeFile("Game\\Data\\File.dat");
  ByteString root, data;
  ASSERT_TRUE(ResolvePathLinks(root_, root));
  ASSERT_TRUE(ResolvePathLinks(root_ + "\\Game\\Data", data));
  EXPECT_TRUE(IsPathUnderFolder(data, root, true)) << data << " " << root;
  ByteString separated;
  ASSERT_TRUE(ResolvePathLinks(root_ + "\\Game\\Data\\", separated));  // a folder asked with its separator
  EXPECT_TRUE(IsPathUnderFolder(separated, root, true)) << separated;
  EXPECT_FALSE(ResolvePathLinks(root_ + "\\Game\\Missing", data));
  EXPECT_TRUE(PathEntryExists(root_ + "\\Game\\Data\\File.dat"));
  EXPECT_TRUE(PathEntryExists(root_ + "\\Game\\Data"));
  EXPECT_FALSE(PathEntryExists(root_ + "\\Game\\Missing"));
  // Plain folders below the root pass the write check.
  ByteString joined;
  EXPECT_EQ(ResolveDataPath(PathScope{root_ + "\\", root_ + "\\", true}, "Game\\Data\\New\\x.dat", 4,
                            PathUse::kWrite, joined)
                .level,
            InstallerStatus::kSuccess);
}

#if TESSARIL_OS_WIN32
// A directory symbolic link below the root that leads out of it, where the
// system lets the test make one.
TEST_F(PathHelpersTest, WritesThroughADirectoryLinkOutOfTheRootAreRefused) {
  MakeFolder("Game");
  MakeFolder("Other");
  const WideString link = WideFromUtf8(root_ + "\\Game\\Link");
  const WideString target = WideFromUtf8(root_ + "\\Other");
  if (!CreateSymbolicLinkW(reinterpret_cast<const WCHAR*>(link.c_str()), reinterpret_cast<const WCHAR*>(target.c_str()),
                           SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "no directory links here";
  // Some systems report the link made without making one.
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const WCHAR*>(link.c_str()));
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "the system made no directory link";
  const PathScope scope{root_ + "\\Game\\", root_ + "\\Game\\", true};
  ByteString joined;
  const InstallerStatus status = ResolveDataPath(scope, "Link\\x.dat", 9, PathUse::kWrite, joined);
  EXPECT_EQ(status.level, InstallerStatus::kError);
  EXPECT_NE(status.message.find("ThroughLink"), ByteString::npos) << status.message;
  EXPECT_EQ(ResolveDataPath(scope, "Link\\x.dat", 9, PathUse::kRead, joined).level, InstallerStatus::kSuccess);
}
#endif

TEST_F(PathHelpersTest, ArchiveNames) { EXPECT_EQ(GetArchiveNameOrAny(HZArchive()), "<any>"); }

}  // namespace

namespace {

// Paths from installer data joined to a location's folder: the shapes that
// climb out of it (in either separator, Windows drives and UNC names
// included, which both builds must refuse) and the ordinary ones that stay.
TEST(ResolveDataPathTest, ConfinedScopeRefusesEveryWayOut) {
  struct Case {
    const char* root;
    const char* base;
    const char* relative;
    bool inside;
    const char* joined;
  };
  const Case cases[] = {
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "Data\\File.dat", true, "C:\\Games\\Game\\Data\\File.dat"},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "", true, "C:\\Games\\Game\\"},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "Data/./File.dat", true, "C:\\Games\\Game\\Data/./File.dat"},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "..a\\b..", true, "C:\\Games\\Game\\..a\\b.."},
      {"/home/u/Game/", "/home/u/Game/", "Saves/Slot1", true, "/home/u/Game/Saves/Slot1"},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "..", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "..\\Other\\Saves", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "../Other/Saves", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "Data\\..\\..\\Other", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "Data/..\\../Other", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\",
       "..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\..\\Windows\\System32\\x.dll", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "C:\\Windows\\x.dll", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "C:x.dll", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "\\\\server\\share\\x", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "\\Windows\\x.dll", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "/etc/passwd", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "Data\\File.dat:stream", false, ""},
      // The Windows layer strips trailing dots and spaces: these are "..".
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "... \\Other", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", ".. \\Other", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\", "Data\\. .\\x", false, ""},
      // A folder without its separator would name a sibling: C:\Games\GameSaves.
      {"C:\\Games\\Game", "C:\\Games\\Game", "Saves", false, ""},
      // A base below the root, the same base under another root, and a
      // relative path that climbs from it back into the root.
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\Data\\", "Sub/x.dat", true, "C:\\Games\\Game\\Data\\Sub/x.dat"},
      {"C:\\Games\\Other\\", "C:\\Games\\Game\\Data\\", "Sub/x.dat", false, ""},
      {"C:\\Games\\Game\\", "C:\\Games\\Game\\Data\\", "..\\x.dat", false, ""},
      // A location without a folder holds nothing.
      {"", "", "Game.exe", false, ""},
  };
  // Each case alone, then all through one cache in a row, as a target's
  // files go: what the cache keeps of one scope must not decide the next.
  LinkCheckCache shared;
  for (LinkCheckCache* cache : {static_cast<LinkCheckCache*>(nullptr), &shared}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.root << " | " << c.base << " + " << c.relative << (cache ? " (cached)" : ""));
      ByteString joined = "stale";
      const InstallerStatus status =
          ResolveDataPath(PathScope{c.base, c.root, true}, c.relative, 12, PathUse::kRead, joined, cache);
      EXPECT_EQ(status.level < InstallerStatus::kError, c.inside) << status.message;
      EXPECT_EQ(joined, c.joined);
      if (!c.inside) {
        EXPECT_NE(status.message.find("Line 12 Path " + ToDisplayText(ToWindowsPath(c.relative))), ByteString::npos)
            << status.message;
        EXPECT_NE(status.message.find("LeavesFolder"), ByteString::npos) << status.message;
      }
      // The lexical test alone refuses what climbs; the others fail on their
      // root (a separator missing, a base outside it, no folder).
      const std::string root = c.root;
      const bool baseInRoot = std::string(c.base).compare(0, root.size(), root) == 0;
      if (!root.empty() && (root.back() == '\\' || root.back() == '/') && baseInRoot) {
        EXPECT_EQ(IsConfinedRelativePath(c.relative), c.inside);
      }
    }
  }
}

// Writes through one cache, file after file: the link verdict of a folder is
// kept for the files in it and made again for each other folder, so a link
// out of the root is refused every time a path runs through it.
TEST_F(PathHelpersTest, TheLinkVerdictIsKeptPerFolder) {
  MakeFolder("Game\\Real");
  MakeFolder("Outside");
#if TESSARIL_OS_WIN32
  const WideString link = WideFromUtf8(root_ + "\\Game\\Link");
  const WideString target = WideFromUtf8(root_ + "\\Outside");
  if (!CreateSymbolicLinkW(reinterpret_cast<const WCHAR*>(link.c_str()), reinterpret_cast<const WCHAR*>(target.c_str()),
                           SYMBOLIC_LINK_FLAG_DIRECTORY))
    GTEST_SKIP() << "no directory links here";
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<const WCHAR*>(link.c_str()));
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    GTEST_SKIP() << "the system made no directory link";
#else
  std::string native = root_.c_str();
  std::replace(native.begin(), native.end(), '\\', '/');
  ASSERT_EQ(symlink((native + "/Outside").c_str(), (native + "/Game/Link").c_str()), 0);
#endif
  const PathScope scope{root_ + "\\Game\\", root_ + "\\Game\\", true};
  LinkCheckCache cache;
  // Folder names of one length: a match by length alone would pass the link.
  const struct {
    const char* relative;
    bool allowed;
  } writes[] = {{"Real\\a.dat", true}, {"Link\\b.dat", false}, {"Link\\c.dat", false},
                {"Real\\d.dat", true}, {"Link\\e.dat", false}, {"Real\\Sub\\f.dat", true}};
  for (const auto& write : writes) {
    SCOPED_TRACE(write.relative);
    ByteString joined;
    const InstallerStatus status = ResolveDataPath(scope, write.relative, 7, PathUse::kWrite, joined, &cache);
    EXPECT_EQ(status.level == InstallerStatus::kSuccess, write.allowed) << status.message;
    if (!write.allowed) {
      EXPECT_NE(status.message.find("ThroughLink"), ByteString::npos) << status.message;
    }
  }
}

// The location `root` keeps paths as written: absolute ones, drives and ".."
// alike.
TEST(ResolveDataPathTest, UnconfinedScopeKeepsThePathAsWritten) {
  for (const char* path : {"C:\\Windows\\x.dll", "/opt/game/x", "..\\x", "\\\\server\\share\\x", "Data\\x"}) {
    ByteString joined;
    EXPECT_EQ(ResolveDataPath(PathScope{"", "", false}, path, 3, PathUse::kWrite, joined).level,
              InstallerStatus::kSuccess);
    EXPECT_EQ(joined, path);
  }
}

}  // namespace
