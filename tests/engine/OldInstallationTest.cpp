// The older installation: the reader of its uninstall log on a table of
// records and on every cut of a log, the import's golden document (code-page
// conversion, filters, anchors, tail) and its preconditions, every file call
// of the import failing in turn, and the detection of the data archives.
// windows.h (through ScratchFolderTest.h) before the library headers that undo its renames.
#include "ScratchFolderTest.h"

#include <expat.h>

#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/StringHelpers.h"
#include "Shell/ShellServices.h"
#include "Engine/SymbolTable.h"
#include "EngineGlobals.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "OldLogBuilder.h"
#include "OldLogMemoryInput.h"
#include "RegistrySandbox.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/ZReg.h"

namespace {

using TestSupport::OldLogBuilder;

// What expat, which the next update reads the document with, says of it.
::testing::AssertionResult IsWellFormed(const std::string& document) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  const bool parsed = XML_Parse(parser, document.data(), static_cast<int>(document.size()), 1) == XML_STATUS_OK;
  const XML_LChar* error = parsed ? "" : XML_ErrorString(XML_GetErrorCode(parser));
  const std::string message = error ? error : "";
  XML_ParserFree(parser);
  if (parsed) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << message;
}

std::vector<std::string> Texts(const PathSet& set) { return std::vector<std::string>(set.begin(), set.end()); }

// ---------------------------------------------------------------------------
// The reader

struct ReadResult {
  InstallerStatus status;
  OldUninstallLog log;
};

ReadResult ReadLog(const std::string& bytes) {
  TestSupport::OldLogMemoryInput input(bytes);
  ReadResult result;
  result.status = ReadOldUninstallLog(input, static_cast<uint32_t>(bytes.size()), "C:\\WINDOWS\\GIIUnin.dat",
                                      result.log);
  return result;
}

// Each record type with what it adds; every log ends with a file record, so
// that a record that took too much or too little would lose or garble it.
TEST(OldUninstallLogTest, RecordTable) {
  const std::string end = "C:\\G\\end.txt";
  const struct {
    const char* name;
    OldLogBuilder log;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    std::vector<std::pair<std::string, std::string>> registry;
  } cases[] = {
      {"file", OldLogBuilder().File("C:\\G\\a.txt"), {"C:\\G\\a.txt"}, {}, {}},
      {"debug file dropped", OldLogBuilder().File("C:\\G\\g2debug3.TXT").File("C:\\G\\tos.txt"), {}, {}, {}},
      {"debug file kept", OldLogBuilder().KeptFile("C:\\G\\G2Debug.txt"), {"C:\\G\\G2Debug.txt"}, {}, {}},
      {"debug-like name", OldLogBuilder().File("C:\\G\\G2Debug6.txt"), {"C:\\G\\G2Debug6.txt"}, {}, {}},
      {"case duplicates", OldLogBuilder().File("C:\\G\\A.TXT").KeptFile("c:\\g\\a.txt"), {"C:\\G\\A.TXT"}, {}, {}},
      {"text ends at NUL", OldLogBuilder().Number(1).String(std::string("C:\\G\\b.txt\0junk", 15)),
       {"C:\\G\\b.txt"}, {}, {}},
      {"empty and control texts", OldLogBuilder().File("").Folder("").File("C:\\G\\\x01.txt"), {}, {}, {}},
      {"folder", OldLogBuilder().Folder("C:\\G\\Data\\"), {}, {"C:\\G\\Data\\"}, {}},
      {"registry value",
       OldLogBuilder().Registry("SOFTWARE\\M\\Game", "Path").Registry("software\\m\\game", "PATH"),
       {}, {}, {{"SOFTWARE\\M\\Game", "Path"}}},
      {"registry without value name", OldLogBuilder().Registry("SOFTWARE\\M\\Game", ""), {}, {}, {}},
      {"registry of the Uninstall key",
       OldLogBuilder().Registry("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Game", "DisplayName"),
       {}, {}, {}},
      {"type 16 skipped", OldLogBuilder().Skipped16("C:\\G\\not a file.txt"), {}, {}, {}},
      {"type 256 skipped", OldLogBuilder().Skipped256(1), {}, {}, {}},
      {"unknown types have no body", OldLogBuilder().Type(7).Type(0).Type(0xFFFFFFFF), {}, {}, {}},
      {"longest string", OldLogBuilder().File("C:\\" + std::string(kOldLogMaxString - 3, 'x')),
       {"C:\\" + std::string(kOldLogMaxString - 3, 'x')}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OldLogBuilder log = c.log;
    const ReadResult result = ReadLog(log.File(end).Bytes());
    EXPECT_EQ(result.status.level, 0) << result.status.message;
    PathSet files;  // in the reader's order
    for (const std::string& file : c.files) files.insert(file.c_str());
    files.insert(end.c_str());
    EXPECT_EQ(Texts(result.log.files), Texts(files));
    EXPECT_EQ(Texts(result.log.folders), c.folders);
    std::vector<std::pair<std::string, std::string>> registry;
    for (const OldLogRegistryValue& value : result.log.registry) registry.emplace_back(value.first, value.second);
    EXPECT_EQ(registry, c.registry);
  }
}

TEST(OldUninstallLogTest, HeaderAndEmptyLogs) {
  EXPECT_EQ(ReadLog(std::string("\0", 1)).status.level, 0);  // a header alone
  const ReadResult headerOnly = ReadLog(OldLogBuilder("a long header\x01\xFF").Bytes());
  EXPECT_EQ(headerOnly.status.level, 0);
  EXPECT_TRUE(headerOnly.log.files.empty());
  EXPECT_EQ(ReadLog("no terminator").status.level, 3);
  EXPECT_EQ(ReadLog("").status.level, 3);
}

// An oversized string is corrupt, whatever the record and wherever it is;
// 0xFFFFFFFF must not wrap into a small length.
TEST(OldUninstallLogTest, OversizedStringIsCorrupt) {
  const std::string tail(2000, 'x');
  const OldLogBuilder logs[] = {
      OldLogBuilder().Number(OldLogBuilder::kFile).StringLength(kOldLogMaxString + 1).Raw(tail),
      OldLogBuilder().File("C:\\ok").Number(OldLogBuilder::kFolder).StringLength(0xFFFFFFFF).Raw(tail),
      OldLogBuilder().Number(OldLogBuilder::kRegistry).Number(1).String("K").StringLength(0x80000000).Raw(tail),
      OldLogBuilder().Number(OldLogBuilder::kSkipped16).Number(1).StringLength(5000).Raw(tail),
  };
  for (const OldLogBuilder& log : logs) {
    const ReadResult result = ReadLog(log.Bytes());
    EXPECT_EQ(result.status.level, 3);
    EXPECT_EQ(result.status.action.code, kActionNone);
    EXPECT_NE(result.status.message.find(ToDisplayText("C:\\WINDOWS\\GIIUnin.dat")), ByteString::npos)
        << result.status.message;
  }
}

// A log cut anywhere: at a record boundary it reads as the records before the
// cut, anywhere else it fails; never a record read from a part of itself.
TEST(OldUninstallLogTest, EveryCutOfALog) {
  OldLogBuilder full;
  full.File("C:\\G\\one.txt").Skipped16().Registry("SOFTWARE\\M\\G", "V").Skipped256().Type(9).Folder("C:\\G\\F");
  full.KeptFile("C:\\G\\two.txt");
  std::vector<size_t> boundaries = {OldLogBuilder().Size()};
  {
    OldLogBuilder partial;
    partial.File("C:\\G\\one.txt");
    boundaries.push_back(partial.Size());
    boundaries.push_back(partial.Skipped16().Size());
    boundaries.push_back(partial.Registry("SOFTWARE\\M\\G", "V").Size());
    boundaries.push_back(partial.Skipped256().Size());
    boundaries.push_back(partial.Type(9).Size());
    boundaries.push_back(partial.Folder("C:\\G\\F").Size());
    boundaries.push_back(partial.KeptFile("C:\\G\\two.txt").Size());
  }
  ASSERT_EQ(boundaries.back(), full.Size());
  const size_t filesAt[] = {0, 1, 1, 1, 1, 1, 1, 2};
  for (size_t cut = 0; cut <= full.Size(); ++cut) {
    SCOPED_TRACE(cut);
    const ReadResult result = ReadLog(full.Bytes().substr(0, cut));
    size_t boundary = 0;
    while (boundary < boundaries.size() && boundaries[boundary] != cut) ++boundary;
    if (boundary == boundaries.size()) {
      EXPECT_EQ(result.status.level, 3);
      continue;
    }
    EXPECT_EQ(result.status.level, 0);
    EXPECT_EQ(result.log.files.size(), filesAt[boundary]);
  }
}

// ---------------------------------------------------------------------------
// The import

class OldInstallationTest : public TestSupport::ScratchFolderTest {
 protected:
  OldInstallationTest() : ScratchFolderTest("OldInstallationTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (folder_.empty()) return;
    TestSupport::ResetEngineGlobals();
    GetInstallerProductData().Clear();
    GetInstallerLocalization().Clear();
    GetInstallerProductData().DefineSymbol("ProductName", "Garnox II");
    GetInstallerLocalization().DefineSymbol("Uninstalling", "Removing & cleaning");
    root_ = ToWindowsPath(folder_.c_str());
    oldLog_ = root_ + "\\Windows\\GIIUnin.dat";
    uninstall_ = root_ + "\\Common Files\\Tessaril Entertainment\\Garnox II\\";
    document_ = uninstall_ + "Uninstall.xml";
    ASSERT_TRUE(registry_.Ready());
    registry_.Remember("Garnox II", "UninstallPath", kZRegMachine);
  }
  void TearDown() override {
    GetInstallerProductData().Clear();
    GetInstallerLocalization().Clear();
    TestSupport::ResetEngineGlobals();
    ScratchFolderTest::TearDown();
  }

  bool WriteLog(const std::string& bytes) {
    return WriteFile(std::string(oldLog_.c_str() + root_.size() + 1), bytes);
  }
  std::string Read(const ByteString& path) {
    ByteBuffer buffer;
    if (ReadFileIntoBuffer(path, buffer).IsFatal()) return "<none>";
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }
  bool Exists(const ByteString& path) { return Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing; }

  // A log of everything the import filters, anchors and converts.
  static std::string RichLog() {
    const std::string game = "C:\\Games\\Garnox II";
    const std::string menu = "C:\\ProgramData\\Start Menu\\Garnox II";
    const std::string maker = "SOFTWARE\\Tessaril Entertainment\\";
    OldLogBuilder log("GII\x01 header");
    log.File(game + "\\Garnox II.exe").File(game + "\\G2Debug.txt").KeptFile(game + "\\Data\\TOS.TXT");
    log.File("C:\\games\\garnox ii\\GARNOX II.EXE").File(game + "\\Caf\xE9 & <Bar>.txt");
    log.File(menu + "\\Uninstall Garnox II.lnk").Skipped16();
    log.Folder(game).Folder(game + "\\Data\\").Folder("C:\\GAMES\\GARNOX II\\Saves").Folder(game + " Extras");
    log.Folder("C:\\Games").Folder(menu).Type(7);
    log.Registry(maker + "Garnox II", "GamePath").Registry(maker + "Garnox II\\Video", "VidTestRequired");
    log.Registry(maker + "Garnox II\\Caf\xE9", "Na\xEFve");
    log.Registry("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Garnox II", "DisplayName");
    log.Registry(maker + "Garnox II", "").Registry("SOFTWARE\\Other Maker\\Tool", "Path").Skipped256();
    return log.Bytes();
  }
  // The document of RichLog.
  std::string RichDocument() const {
    const std::string e = AnsiToUtf8("\xE9").c_str(), i = AnsiToUtf8("\xEF").c_str();
    const std::string file = "<uninstall_file path=\"", folder = "<uninstall_folder path=\"";
    const std::string remove = "<remove_registry_key key=\"Garnox II";
    const std::string lines[] = {
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>",
        "<uninstall product=\"Garnox II\">",
        "<localization>",
        "Uninstalling" + std::string(49 - 12, ' ') + " Removing &amp; cleaning",
        "</localization>",
        file + "C:\\Games\\Garnox II\\Caf" + e + " &amp; &lt;Bar&gt;.txt\" />",
        file + "C:\\Games\\Garnox II\\Data\\TOS.TXT\" />",
        file + "C:\\Games\\Garnox II\\Garnox II.exe\" />",
        file + "C:\\ProgramData\\Start Menu\\Garnox II\\Uninstall Garnox II.lnk\" />",
        folder + "C:\\Games\\Garnox II\" />",
        folder + "C:\\Games\\Garnox II\\Data\\\" />",
        folder + "C:\\GAMES\\GARNOX II\\Saves\" />",
        folder + "C:\\ProgramData\\Start Menu\\Garnox II\" />",
        remove + "\" value=\"GamePath\" flags=\"1\" />",
        remove + "\\Caf" + e + "\" value=\"Na" + i + "ve\" flags=\"1\" />",
        remove + "\\Video\" value=\"VidTestRequired\" flags=\"4\" />",
        remove + "\" value=\"GamePath\" flags=\"1\" />",
        remove + "\" value=\"GamePath\" flags=\"4\" />",
        remove + "\" value=\"InstallPath\" flags=\"4\" />",
        remove + "\" value=\"UninstallPath\" flags=\"4\" />",
        file + document_.c_str() + "\" type=\"defer\" />",
        folder + uninstall_.c_str() + "\" type=\"defer\" />",
        file + oldLog_.c_str() + "\" />",
        file + root_.c_str() + "\\Windows\\GIIUnin.exe\" />",
        file + root_.c_str() + "\\Windows\\GIIUnin.pif\" />",
        "<uninstall_add_remove_programs product=\"Garnox II\" />",
        "</uninstall>",
    };
    std::string document;
    for (const std::string& line : lines) document += line + "\r\n";
    return document;
  }

  TestSupport::RegistrySandbox registry_;
  ByteString root_, oldLog_, uninstall_, document_;
};

TEST_F(OldInstallationTest, ImportsTheGoldenDocument) {
  ASSERT_TRUE(WriteLog(RichLog()));
  const InstallerStatus status = ImportOldUninstallLogFrom(oldLog_, uninstall_);
  EXPECT_EQ(status.level, 0) << status.message;
  const std::string document = Read(document_);
  EXPECT_EQ(document, RichDocument());
  EXPECT_FALSE(Exists(document_ + ".import"));
  // Well-formed UTF-8 XML, so that the next update can read it: the log's
  // ANSI bytes in paths, keys and value names were all converted.
  EXPECT_TRUE(IsWellFormed(document));
  char stored[300] = "";
  ASSERT_TRUE(ZRegLoadString("Garnox II", "UninstallPath", kZRegMachine, stored, sizeof(stored)));
  EXPECT_EQ(ByteString(stored), document_);
#if !TESSARIL_OS_WIN32
  EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");  // the Western code page on POSIX
#endif
}

// Without the game executable and the start-menu shortcut no folder is
// anchored, so none is listed; a registry value needs the product's name.
TEST_F(OldInstallationTest, FoldersNeedAnAnchor) {
  GetInstallerProductData().DefineSymbol("ProductName", "Garnox III");
  OldLogBuilder log;
  log.File("C:\\Games\\Garnox II\\readme.txt").Folder("C:\\Games\\Garnox II").Registry("SOFTWARE\\M\\Garnox II", "P");
  ASSERT_TRUE(WriteLog(log.Bytes()));
  ASSERT_EQ(ImportOldUninstallLogFrom(oldLog_, uninstall_).level, 0);
  const std::string document = Read(document_);
  EXPECT_NE(document.find("<uninstall_file path=\"C:\\Games\\Garnox II\\readme.txt\" />"), std::string::npos);
  EXPECT_EQ(document.find("<uninstall_folder path=\"C:\\Games"), std::string::npos) << document;
  EXPECT_EQ(document.find("value=\"P\""), std::string::npos) << document;
}

// The longest texts, all escaped and converted, are written whole.
TEST_F(OldInstallationTest, LongestTextsAreWrittenWhole) {
  std::string path = "C:\\Games\\Garnox II\\";
  while (path.size() < kOldLogMaxString) path += path.size() % 2 ? "\"&" : "\xE9<";
  path.resize(kOldLogMaxString);
  const std::string name(kOldLogMaxString, '"');
  OldLogBuilder log;
  log.File(path).Registry("SOFTWARE\\Tessaril Entertainment\\Garnox II\\" + std::string(980, '&'), name);
  ASSERT_TRUE(WriteLog(log.Bytes()));
  ASSERT_EQ(ImportOldUninstallLogFrom(oldLog_, uninstall_).level, 0);
  const std::string document = Read(document_);
  EXPECT_TRUE(IsWellFormed(document));
  EXPECT_NE(document.find(EscapeXml(AnsiToUtf8(path.c_str())).c_str()), std::string::npos);
  std::string quotes;
  for (size_t i = 0; i < name.size(); ++i) quotes += "&quot;";
  EXPECT_NE(document.find("value=\"" + quotes + "\" flags=\"1\""), std::string::npos);
}

TEST_F(OldInstallationTest, Preconditions) {
  // No old log: a warning, nothing written.
  InstallerStatus status = ImportOldUninstallLogFrom(oldLog_, uninstall_);
  EXPECT_EQ(status.level, 2);
  EXPECT_NE(status.message.find(ToDisplayText(oldLog_)), ByteString::npos);
  EXPECT_FALSE(Exists(uninstall_));

  // Uninstall data already there: nothing read, nothing changed.
  ASSERT_TRUE(WriteLog(RichLog()));
  ASSERT_TRUE(WriteFile("Common Files/Tessaril Entertainment/Garnox II/Uninstall.xml", "<uninstall />"));
  EXPECT_EQ(ImportOldUninstallLogFrom(oldLog_, uninstall_).level, 0);
  EXPECT_EQ(Read(document_), "<uninstall />");

  // No folder for the document: an error.
  ASSERT_TRUE(WriteFile("Blocked", "a file where the folder would be"));
  status = ImportOldUninstallLogFrom(oldLog_, root_ + "\\Blocked\\Garnox II\\");
  EXPECT_EQ(status.level, 3);
  EXPECT_NE(status.message.find("Blocked"), ByteString::npos);
  EXPECT_EQ(ImportOldUninstallLogFrom(oldLog_, "").level, 3);
}

// A damaged log fails the import with its reader's error and leaves no
// document, so that the next parse tries again.
TEST_F(OldInstallationTest, DamagedLogLeavesNoDocument) {
  const std::string rich = RichLog();
  const std::string logs[] = {rich.substr(0, rich.size() - 2),
                              OldLogBuilder().File("C:\\ok").Number(1).StringLength(kOldLogMaxString + 1).Bytes() +
                                  std::string(2000, 'x')};
  for (const std::string& bytes : logs) {
    ASSERT_TRUE(WriteLog(bytes));
    const InstallerStatus status = ImportOldUninstallLogFrom(oldLog_, uninstall_);
    EXPECT_EQ(status.level, 3);
    EXPECT_NE(status.message.find(ToDisplayText(oldLog_)), ByteString::npos) << status.message;
    EXPECT_FALSE(Exists(document_));
    EXPECT_FALSE(Exists(document_ + ".import"));
  }
}

// Every file call of the import failing in turn: it fails and leaves no
// document, or it reports at most a warning and wrote the whole document.
TEST_F(OldInstallationTest, FileFaultsLeaveNoPartialDocument) {
  ASSERT_TRUE(WriteLog(RichLog()));
  const std::string golden = RichDocument();
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  InstallerStatus status;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        (void)Tessaril::File::Delete(document_.c_str());
        TestSupport::FaultPlan plan;
        // Every call but Close: a close the layer refuses never reaches the
        // file, whose handle would then leak.
        plan.slotMask = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose);
        plan.failAt = n;
        return layer.FailsDuring(plan, [&] { status = ImportOldUninstallLogFrom(oldLog_, uninstall_); });
      },
      [&](const TestSupport::FaultRun&) {
        EXPECT_FALSE(Exists(document_ + ".import"));
        if (status.IsFatal()) {
          EXPECT_FALSE(Exists(document_));
        } else if (Exists(document_)) {
          EXPECT_EQ(Read(document_), golden);
        } else {
          EXPECT_EQ(status.level, 2) << status.message;  // the log's existence test failed
        }
      });
  EXPECT_GE(faulted, 5u);
}

// ---------------------------------------------------------------------------
// Detection

TEST_F(OldInstallationTest, DetectsTheArchivesOfTheOlderInstallation) {
#if TESSARIL_OS_WIN32
  const char* const names[] = {"g2data.kvx", "g2exp.kvx", "G2Music.kvx", "g2video.kvx", "g2char.kvx"};
#else
  const char* const names[] = {"Garnox II Game Data", "Garnox II Expansion Data", "Garnox II Music",
                               "Garnox II Movies", "Garnox II Graphics"};
#endif
  const char* const conditionNames[] = {"G2Installed", "Installed", "G2MusicInstalled", "G2MoviesInstalled",
                                        "G2CharInstalled"};
  ASSERT_TRUE(WriteFile(std::string("Old/") + names[0], "data"));
  ASSERT_TRUE(WriteFile(std::string("Old/") + names[2], "music"));
  ASSERT_TRUE(WriteFile("Old/Garnox II.exe", "exe"));
  const bool expected[] = {true, false, true, false, false};

  // From the runtime symbol, reduced to its folder.
  Conditions conditions;
  GetSymbols().DefineSymbol("OriginalInstallPath", root_ + "\\Old\\Garnox II.exe");
  DetectOriginalInstall(conditions);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(conditions.IsSet(conditionNames[i]), expected[i]) << conditionNames[i];
  GetSymbols().Clear();

  // From the registry: the folder gets its separator before the reduction.
  Conditions fromRegistry;
  ASSERT_TRUE(registry_.SaveString("Garnox II", "InstallPath", 0, (root_ + "\\Old").c_str()));
  DetectOriginalInstall(fromRegistry);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(fromRegistry.IsSet(conditionNames[i]), expected[i]) << conditionNames[i];
  // The machine conditions include them.
  Conditions system;
  system.SetSystemConditions();
  EXPECT_TRUE(system.IsSet("G2Installed"));
  EXPECT_TRUE(system.IsSet("G2MusicInstalled"));

  // A path that no longer exists is no installation: only the first two are
  // cleared.
  ASSERT_TRUE(registry_.SaveString("Garnox II", "InstallPath", 0, (root_ + "\\Gone").c_str()));
  DetectOriginalInstall(fromRegistry);
  EXPECT_FALSE(fromRegistry.IsSet("G2Installed"));
  EXPECT_FALSE(fromRegistry.IsSet("Installed"));
  EXPECT_TRUE(fromRegistry.IsSet("G2MusicInstalled"));
}

TEST_F(OldInstallationTest, PlatformEntryPoints) {
  GetInstallerState().SetPath(InstallerState::kUninstallFolder, uninstall_);
  EXPECT_EQ(GetUninstallDataPath(), document_);
  EXPECT_EQ(DeleteOldUninstallRegistryKey().level, 0);
#if TESSARIL_OS_WIN32
  WCHAR windows[MAX_PATH];
  ASSERT_GT(GetWindowsDirectoryW(windows, MAX_PATH), 0u);
  EXPECT_EQ(GetOldUninstallLogPath(), Utf8FromWideCStr(reinterpret_cast<const Tessaril::String::WideChar*>(windows)) +
                                          "\\GIIUnin.dat");
  // The older installer's Add/Remove Programs key goes, its siblings stay.
  const WCHAR* const oldKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Garnox II";
  const WCHAR* const sibling = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Garnox II Extras";
  for (const WCHAR* name : {oldKey, sibling}) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
  }
  EXPECT_EQ(DeleteOldUninstallRegistryKey().level, 0);
  HKEY key = nullptr;
  EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, oldKey, 0, KEY_READ, &key), ERROR_SUCCESS);
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, sibling, 0, KEY_READ, &key), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, sibling), ERROR_SUCCESS);
  // The Windows import reads the log of the Windows folder into the state's
  // uninstall folder: without a log there, only the warning.
  if (!Tessaril::File::IsFile(GetOldUninstallLogPath().c_str())) {
    EXPECT_EQ(ImportOldUninstallLog().level, 2);
  }
#else
  // The Mac never had the older installer.
  ASSERT_TRUE(WriteLog(RichLog()));
  EXPECT_EQ(ImportOldUninstallLog().level, 0);
  EXPECT_FALSE(Exists(uninstall_));
#endif
}

}  // namespace
