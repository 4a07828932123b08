// Uninstall.xml: the golden documents of the writer, the uninstall attribute,
// and the operation that writes the document through the conflict manager,
// with its failures.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <string>

#include "../Fixtures/UninstallDocuments.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/UninstallData.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "OperationTestSupport.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

namespace {

using UninstallDocuments::ForThisPlatform;

UninstallInfo Info(int32_t type, const char* message = "") {
  UninstallInfo info;
  info.type = type;
  info.optionMessage = message;
  return info;
}

class UninstallDataTest : public testing::Test {
 protected:
  void SetUp() override {
    TestSupport::ResetEngineState();
    bool created = false;
    root_ = ToWindowsPath(TestSupport::MakeScratchFolder("UninstallDataTest", &created).c_str());
    ASSERT_TRUE(created);
  }
  void TearDown() override {
    TestSupport::ResetEngineState();
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }

  std::string Read(const ByteString& path) {
    ByteBuffer buffer;
    EXPECT_EQ(ReadFileIntoBuffer(path, buffer).level, 0);
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }
  // Writes the full golden document's input into path.
  InstallerStatus WriteFull(const ByteString& path) {
    GetInstallerProductData().DefineSymbol("ProductName", "Tom & Jerry <Deluxe>");
    GetInstallerLocalization().DefineSymbol(UninstallDocuments::LongValueKey(), UninstallDocuments::LongValue().c_str());
    UninstallObjects files, folders;
    const ByteString game = "C:\\Games\\T&J\\";
    files[game + "Uninstall.xml"] = &defer_;
    files[game + "B\\Game.exe"] = &normal_;
    files[game + "skip.tmp"] = &skip_;
    files[game + "a\\save.dat"] = &UninstallInfo::SharedDefault();
    folders[game + "Shaders"] = &recursive_;
    folders[game + "Saves"] = &forceWithMessage_;
    folders[game + "Mods"] = &recursiveWithMessage_;
    InstallerState::LineList lines;
    lines.push_back("<uninstall_add_remove_programs product=\"Tom &amp; Jerry\" />");
    lines.push_back("<windows_firewall_remove_app executable=\"Game.exe\" />");
    LineWriter writer;
    InstallerStatus status = writer.Create(path);
    if (status.IsFatal()) return status;
    status.Merge(WriteUninstallDocument(writer, files, folders, lines));
    status.Merge(writer.Close());
    return status;
  }

  ByteString root_;
  const UninstallInfo normal_ = Info(UninstallInfo::kNormal);
  const UninstallInfo skip_ = Info(UninstallInfo::kSkip);
  const UninstallInfo defer_ = Info(UninstallInfo::kDefer);
  const UninstallInfo recursive_ = Info(UninstallInfo::kRecursive);
  const UninstallInfo recursiveWithMessage_ = Info(UninstallInfo::kRecursive, "Remove \"Mods\" & all?");
  const UninstallInfo forceWithMessage_ = Info(UninstallInfo::kForceRecursive, "never written");
};

// Two spaces before "/>" for normal objects, the type texts, the escaped
// option message, no line for skip, files then folders each in the order
// that ignores case, the queued lines last; and the localisation line of
// hundreds of entities is written whole, not cut at 4,095 bytes.
TEST_F(UninstallDataTest, FullDocumentMatchesItsGolden) {
  const ByteString path = root_ + "\\Uninstall.xml";
  ASSERT_EQ(WriteFull(path).level, 0);
  const std::string document = Read(path);
  EXPECT_EQ(document, ForThisPlatform(UninstallDocuments::Full()));
  const std::string longLine = UninstallDocuments::LongValueLine();
  EXPECT_GT(longLine.size(), 4095u);
  EXPECT_NE(document.find("\r\n" + longLine + "\r\n"), std::string::npos);
}

TEST_F(UninstallDataTest, EmptyDocumentMatchesItsGolden) {
  GetInstallerProductData().DefineSymbol("ProductName", "Game");
  const ByteString path = root_ + "\\Uninstall.xml";
  LineWriter writer;
  ASSERT_EQ(writer.Create(path).level, 0);
  EXPECT_EQ(WriteUninstallDocument(writer, UninstallObjects(), UninstallObjects(), InstallerState::LineList()).level,
            0);
  ASSERT_EQ(writer.Close().level, 0);
  EXPECT_EQ(Read(path), UninstallDocuments::Empty());
}

// The product the document belongs to: its ProductName, else the name it
// shows (a product that names itself only so kept no name here).
TEST_F(UninstallDataTest, TheProductIsNamedEvenWithoutAProductName) {
  const struct {
    const char* productName;  // null: not defined
    const char* displayName;  // null: not defined
    const char* product;
  } cases[] = {
      {"Game", "The Game", "Game"},
      {nullptr, "Tessaril Sample Game", "Tessaril Sample Game"},
      {"", "Shown", "Shown"},
      {nullptr, nullptr, "Installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.product);
    GetInstallerProductData().Clear();
    if (c.productName) GetInstallerProductData().DefineSymbol("ProductName", c.productName);
    if (c.displayName) GetInstallerProductData().DefineSymbol("DisplayProductName", c.displayName);
    EXPECT_EQ(GetUninstallProductName(), c.product);
    const ByteString path = root_ + "\\Uninstall.xml";
    LineWriter writer;
    ASSERT_EQ(writer.Create(path).level, 0);
    ASSERT_EQ(WriteUninstallDocument(writer, UninstallObjects(), UninstallObjects(), InstallerState::LineList()).level,
              0);
    ASSERT_EQ(writer.Close().level, 0);
    EXPECT_NE(Read(path).find("<uninstall product=\"" + std::string(c.product) + "\">"), std::string::npos);
  }
}

// The localisation lines in the table's own order: a key of 49 bytes or more
// is followed by one space, and the padding counts the escaped key.
TEST_F(UninstallDataTest, LocalizationLines) {
  const std::string longKey(60, 'k');
  GetInstallerLocalization().DefineSymbol(longKey.c_str(), "v");
  GetInstallerLocalization().DefineSymbol("A&B", "<1>");
  const ByteString path = root_ + "\\lines.txt";
  LineWriter writer;
  ASSERT_EQ(writer.Create(path).level, 0);
  EXPECT_EQ(GetInstallerLocalization().Dump(writer).level, 0);
  ASSERT_EQ(writer.Close().level, 0);
  const std::string text = Read(path);
  EXPECT_EQ(text.size(), (60 + 2 + 2) + (49 + 1 + 9 + 2));
  EXPECT_NE(text.find(longKey + " v\r\n"), std::string::npos);
  EXPECT_NE(text.find("A&amp;B" + std::string(42, ' ') + " &lt;1&gt;\r\n"), std::string::npos);
}

// Every write failing in turn: the writer reports the failure, and a run
// that reports success wrote the whole golden document.
TEST_F(UninstallDataTest, WriteFaultsAreReported) {
  const ByteString path = root_ + "\\Uninstall.xml";
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  InstallerStatus status;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::FaultPlan plan;
        plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) |
                        Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt);
        plan.failAt = n;
        layer.Arm(plan);
        status = WriteFull(path);
        layer.Disarm();
        return layer.Failures() > 0;
      },
      [&](const TestSupport::FaultRun& run) {
        if (run.fired) {
          EXPECT_EQ(status.level, 3);
        } else {
          EXPECT_EQ(status.level, 0) << status.message;
          EXPECT_EQ(Read(path), ForThisPlatform(UninstallDocuments::Full()));
        }
      });
  EXPECT_GE(faulted, 2u);  // the long line fills the buffer: one write for it, one at the close
}

TEST_F(UninstallDataTest, UninstallAttribute) {
  UninstallInfo info;
  const struct {
    const char* text;
    int32_t type;
  } names[] = {{"normal", 0}, {"skip", 1}, {"defer", 2}, {"recursive", 3}, {"force_recursive", 4}};
  for (const auto& name : names) {
    EXPECT_EQ(info.SetUninstallType(name.text).level, 0);
    EXPECT_EQ(info.type, name.type);
  }
  const InstallerStatus bad = info.SetUninstallType("Recursive");
  EXPECT_EQ(bad.level, 3);
  EXPECT_EQ(bad.message,
            "Unrecognized uninstall type \"Recursive\". <ContactTechSupport> (UninstallInfo::SetUninstallType)");
  EXPECT_EQ(info.type, UninstallInfo::kNormal);
  EXPECT_FALSE(skip_.IsListed());
  EXPECT_TRUE(defer_.IsListed());

  const struct {
    UninstallInfo info;
    const char* forFile;    // the message's tag, "" for success
    const char* forFolder;
  } checks[] = {
      {Info(UninstallInfo::kNormal), "", ""},
      {Info(UninstallInfo::kDefer, "m"), "(UninstallInfo::ValidateForFile)", "(UninstallInfo::ValidateForFolder)"},
      {Info(UninstallInfo::kRecursive), "(UninstallInfo::ValidateForFile)", ""},
      {Info(UninstallInfo::kForceRecursive, "m"), "(UninstallInfo::ValidateForFile)", ""},
  };
  for (const auto& check : checks) {
    SCOPED_TRACE(check.info.type);
    const InstallerStatus file = check.info.ValidateForFile();
    const InstallerStatus folder = check.info.ValidateForFolder();
    EXPECT_EQ(file.level, check.forFile[0] ? 3 : 0);
    EXPECT_EQ(folder.level, check.forFolder[0] ? 3 : 0);
    EXPECT_NE(file.message.find(check.forFile), ByteString::npos);
    EXPECT_NE(folder.message.find(check.forFolder), ByteString::npos);
  }
  EXPECT_EQ(Info(UninstallInfo::kDefer, "Keep \"x\"").ValidateForFolder().message,
            "You can only assign a message (such as \"Keep \"x\"\") to a recursively uninstalled folder. "
            "<ContactTechSupport> (UninstallInfo::ValidateForFolder)");
}

// The operation: its checks, and a whole pass through the conflict manager in
// which the document is written into its placeholder, moved into place over
// the earlier one by the commit and lists itself with the type defer.
TEST_F(UninstallDataTest, CreateUninstallDataWritesThroughItsPlaceholder) {
  InstallerStatus status;
  ASSERT_TRUE(TestSupport::MakeOperation<CreateUninstallData>({"path", "x", "where", "y"}, &status));
  EXPECT_EQ(status.message, "Unrecognized attribute \"where\". (AttributeParser::Parse)");
  EXPECT_EQ(TestSupport::MakeOperation<CreateUninstallData>({})->Validate().message,
            "Path not specified. <ContactTechSupport> (CreateUninstallData::Validate)");

  GetSymbols().DefineSymbol("Doc", "Uninstall.xml");
  std::unique_ptr<FileOperation> op = TestSupport::MakeOperation<CreateUninstallData>({"path", "{Doc}"}, &status);
  ASSERT_EQ(status.level, 0);
  EXPECT_EQ(op->Validate().level, 0);
  EXPECT_EQ(op->CalculateDiskSpaceAndInstallDuration().level, 0);
  EXPECT_EQ(op->GetDiskSize(), 65536u);
  EXPECT_EQ(op->GetDurationWeight(), 262144.0f);

  GetInstallerProductData().DefineSymbol("ProductName", "Game");
  // The document of an earlier install is replaced, and the new one still
  // lists itself.
  {
    LineWriter earlier;
    ASSERT_EQ(earlier.Create(root_ + "\\Uninstall.xml").level, 0);
    ASSERT_EQ(earlier.WriteLine("<uninstall product=\"Old\">").level, 0);
    ASSERT_EQ(earlier.Close().level, 0);
  }
  InstallerState& state = GetInstallerState();
  state.AdvancePass();
  state.SetPath(InstallerState::kTargetPath, root_ + "\\");
  const UninstallInfo skipped = Info(UninstallInfo::kSkip);
  ConflictManager& manager = GetConflictManager();
  ASSERT_EQ(manager.AddFile(1, root_ + "\\Data\\level.dat", nullptr, ConflictResolution::SharedReplace(), false).level, 0);
  ASSERT_EQ(manager.AddFile(1, root_ + "\\cache.bin", &skipped, ConflictResolution::SharedReplace(), false).level, 0);
  ASSERT_EQ(op->ConflictCheck().level, 0);
  StatusList results;
  manager.CreateAllPasses(results);
  ASSERT_TRUE(results.empty());
  state.GetUninstallLines().push_back("<uninstall_add_remove_programs product=\"Game\" />");
  ASSERT_EQ(op->Execute().level, 0);
  ASSERT_TRUE(manager.ResolveConflicts(results));
  const std::string document = Read(root_ + "\\Uninstall.xml");
  const std::string root = ForThisPlatform(EscapeXml(root_).c_str());
  EXPECT_EQ(document, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                      "<uninstall product=\"Game\">\r\n"
                      "<localization>\r\n"
                      "</localization>\r\n"
                      "<uninstall_file path=\"" + root + ForThisPlatform("\\Data\\level.dat") + "\"  />\r\n"
                      "<uninstall_file path=\"" + root + ForThisPlatform("\\Uninstall.xml") + "\" type=\"defer\" />\r\n"
                      "<uninstall_folder path=\"" + root + ForThisPlatform("\\Data") + "\"  />\r\n"
                      "<uninstall_add_remove_programs product=\"Game\" />\r\n"
                      "</uninstall>\r\n");
}

// A placeholder that vanished before the install wrote it: the open error is
// the result, and nothing is written anywhere.
TEST_F(UninstallDataTest, MissingPlaceholderIsAnOpenError) {
  std::unique_ptr<FileOperation> op = TestSupport::MakeOperation<CreateUninstallData>({"path", "Uninstall.xml"});
  InstallerState& state = GetInstallerState();
  state.AdvancePass();
  state.SetPath(InstallerState::kTargetPath, root_ + "\\");
  ASSERT_EQ(op->ConflictCheck().level, 0);
  const ByteString placeholder = GetConflictManager().GetDiskPath(1, root_ + "\\Uninstall.xml");
  EXPECT_NE(placeholder, root_ + "\\Uninstall.xml");
  const InstallerStatus status = op->Execute();
  EXPECT_EQ(status.level, 3);
  EXPECT_NE(status.message.find("CouldntOpenFile"), ByteString::npos) << status.message;
  EXPECT_EQ(Tessaril::File::GetPathKind(placeholder.c_str()), Tessaril::File::kPathMissing);
  EXPECT_EQ(Tessaril::File::GetPathKind((root_ + "\\Uninstall.xml").c_str()), Tessaril::File::kPathMissing);
}

}  // namespace
