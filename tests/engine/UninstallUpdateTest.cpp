// The update of an existing Uninstall.xml: golden merges of the updater, and
// the operation through the conflict manager, whose failures keep the old
// document in place.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <memory>
#include <string>

#include "../Fixtures/UninstallDocuments.h"
#include "Engine/ConflictManager.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/OldInstallation.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/UninstallUpdate.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "GTest.h"
#include "OperationTestSupport.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

namespace {

using UninstallDocuments::ForThisPlatform;

// An earlier install's document: CR LF lines, two spaces before "/>", a
// comment, an entry whose path uses '/' and other letter case, a folder
// entry with content, a line of another kind that also has a product.
const char kOldDocument[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<uninstall product=\"Old &amp; Co\" version=\"1\">\r\n"
    "<localization>\r\n"
    "Key                                               Tom &amp; Jerry\r\n"
    "</localization>\r\n"
    "<!-- made by hand -->\r\n"
    "<uninstall_file path=\"C:\\Games\\G\\Old.dat\"  />\r\n"
    "<uninstall_file path=\"c:/games/g/GAME.EXE\" type=\"defer\"  />\r\n"
    "<uninstall_folder path=\"C:\\Games\\G\\Mods\" type=\"recursive\"><note>x</note></uninstall_folder>\r\n"
    "<uninstall_folder path=\"C:\\Games\\G\" ></uninstall_folder>\r\n"
    "<uninstall_add_remove_programs product=\"Old\" />\r\n"
    "</uninstall>\r\n";

// What the update makes of it: the deleted file and folder are dropped (the
// folder with its content), the existing entry is kept as it was and not
// appended again, the root's product alone changes, comments go, the copied
// lines end in LF, the appended ones in CR LF, nothing after the end tag.
std::string MergedDocument() {
  return std::string(
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
             "<uninstall product=\"Tom &amp; Jerry\" version=\"1\">\n"
             "<localization>\n"
             "Key                                               Tom &amp; Jerry\n"
             "</localization>\n"
             "\n"
             "\n"
             "<uninstall_file path=\"c:/games/g/GAME.EXE\" type=\"defer\" />\n"
             "\n"
             "<uninstall_folder path=\"C:\\Games\\G\" />\n"
             "<uninstall_add_remove_programs product=\"Old\" />\n") +
         ForThisPlatform(
             "<uninstall_file path=\"C:\\Games\\G\\New.dat\"  />\r\n"
             "<uninstall_folder path=\"C:\\Games\\G\\Maps\" type=\"recursive\" />\r\n") +
         "</uninstall>";
}

class UninstallUpdateTest : public testing::Test {
 protected:
  void SetUp() override {
    TestSupport::ResetEngineState();
    bool created = false;
    root_ = ToWindowsPath(TestSupport::MakeScratchFolder("UninstallUpdateTest", &created).c_str());
    ASSERT_TRUE(created);
    GetInstallerProductData().DefineSymbol("ProductName", "Tom & Jerry");
    // No older installation is imported into these folders.
    import_ = UpdateUninstallData::SetImportStep(nullptr);
    recursive_.type = UninstallInfo::kRecursive;
    skip_.type = UninstallInfo::kSkip;
  }
  void TearDown() override {
    UpdateUninstallData::SetImportStep(import_);
    TestSupport::ResetEngineState();
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }

  std::string Read(const ByteString& path) {
    ByteBuffer buffer;
    if (ReadFileIntoBuffer(path, buffer).IsFatal()) return "<unreadable>";
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }
  void WriteFile(const ByteString& path, const std::string& bytes) {
    InstallerFile file;
    ASSERT_EQ(file.Create(path).level, 0);
    ASSERT_EQ(file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data()).level, 0);
    ASSERT_EQ(file.Close().level, 0);
  }

  // The objects of the golden merge, as the conflict manager collects them.
  ConflictManager::Collections GoldenObjects() {
    ConflictManager::Collections objects;
    objects.installedFiles["C:\\Games\\G\\Game.exe"] = nullptr;
    objects.installedFiles["C:\\Games\\G\\New.dat"] = nullptr;
    objects.installedFiles["C:\\Games\\G\\cache.tmp"] = &skip_;
    objects.replacedFiles["C:\\Games\\G\\Readme.txt"] = nullptr;  // not the updater's concern
    objects.deletedFiles.insert("C:\\Games\\G\\OLD.DAT");
    objects.installedFolders["C:\\Games\\G\\Maps"] = &recursive_;
    objects.deletedFolders.insert("C:\\Games\\G\\mods");
    return objects;
  }

  ByteString root_;
  UpdateUninstallData::ImportStep import_ = nullptr;  // the step of the engine
  UninstallInfo recursive_;
  UninstallInfo skip_;
};

TEST_F(UninstallUpdateTest, MergeMatchesItsGolden) {
  const ByteString oldPath = root_ + "\\old.xml";
  const ByteString newPath = root_ + "\\new.xml";
  WriteFile(oldPath, kOldDocument);
  UninstallXMLUpdater updater(GoldenObjects());
  const InstallerStatus status = updater.Update(oldPath, newPath);
  EXPECT_EQ(status.level, 0) << status.message;
  EXPECT_EQ(Read(newPath), MergedDocument());
  EXPECT_EQ(Read(oldPath), kOldDocument);
}

// Small documents, each a rule of the copy.
TEST_F(UninstallUpdateTest, CopyRules) {
  const struct {
    const char* old;
    const char* merged;
  } cases[] = {
      // An empty root gets its end tag on a line of its own.
      {"<uninstall product='x'/>", "<uninstall product=\"Tom &amp; Jerry\">\r\n</uninstall>"},
      // A root without a product keeps its attributes as they are.
      {"<uninstall id='7'/>", "<uninstall id=\"7\">\r\n</uninstall>"},
      // Attribute values and text are escaped again; an empty element gets one space before "/>".
      {"<uninstall><a v='&lt;&quot;'>1 &gt; 0</a><b></b></uninstall>",
       "<uninstall><a v=\"&lt;&quot;\">1 &gt; 0</a><b /></uninstall>"},
      // A deleted entry nested in an unknown element is dropped with what it holds.
      {"<uninstall><group><uninstall_file path='C:\\Games\\G\\Old.dat'><x/></uninstall_file><y/></group></uninstall>",
       "<uninstall><group><y /></group></uninstall>"},
      // A deleted entry inside a dropped one does not end the drop early.
      {"<uninstall><uninstall_folder path='C:\\Games\\G\\Mods'><uninstall_file path='C:\\Games\\G\\Old.dat'/>"
       "<x/></uninstall_folder><y/></uninstall>",
       "<uninstall><y /></uninstall>"},
      // Only the attribute named exactly "path" names the entry.
      {"<uninstall><uninstall_file path='C:\\Other' path2='C:\\Games\\G\\Old.dat'/></uninstall>",
       "<uninstall><uninstall_file path=\"C:\\Other\" path2=\"C:\\Games\\G\\Old.dat\" /></uninstall>"},
  };
  ConflictManager::Collections objects;
  objects.deletedFiles.insert("C:\\Games\\G\\Old.dat");
  objects.deletedFolders.insert("C:\\Games\\G\\Mods");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old);
    const ByteString oldPath = root_ + "\\old.xml";
    const ByteString newPath = root_ + "\\new.xml";
    WriteFile(oldPath, c.old);
    UninstallXMLUpdater updater(objects);
    EXPECT_EQ(updater.Update(oldPath, newPath).level, 0);
    EXPECT_EQ(Read(newPath), std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n") + c.merged);
  }
}

// A document that does not parse is never replaced: the parse error is the
// result and nothing is written.
TEST_F(UninstallUpdateTest, MalformedDocumentIsNotRewritten) {
  const ByteString oldPath = root_ + "\\old.xml";
  const ByteString newPath = root_ + "\\new.xml";
  const std::string broken = "<uninstall product='x'>\r\n<uninstall_file path='C:\\a' />\r\n";
  WriteFile(oldPath, broken);
  UninstallXMLUpdater updater(GoldenObjects());
  EXPECT_EQ(updater.Update(oldPath, newPath).level, 3);
  EXPECT_EQ(Tessaril::File::GetPathKind(newPath.c_str()), Tessaril::File::kPathMissing);
  EXPECT_EQ(Read(oldPath), broken);
}

class UpdateUninstallDataTest : public UninstallUpdateTest {
 protected:
  ByteString DocumentPath() const { return root_ + "\\Uninstall.xml"; }

  // One pass that creates a file and deletes one, and the operation's
  // conflict check, placeholders and execution; the commit is left to the test.
  std::unique_ptr<FileOperation> PlanAndExecute(InstallerStatus* executed) {
    InstallerStatus status;
    std::unique_ptr<FileOperation> op = TestSupport::MakeOperation<UpdateUninstallData>({"path", "Uninstall.xml"},
                                                                                        &status);
    EXPECT_EQ(status.level, 0);
    InstallerState& state = GetInstallerState();
    state.AdvancePass();
    state.SetPath(InstallerState::kTargetPath, root_ + "\\");
    ConflictManager& manager = GetConflictManager();
    WriteFile(root_ + "\\old.dat", "old");
    EXPECT_EQ(manager.AddFile(1, root_ + "\\Data\\level.dat", nullptr, ConflictResolution::SharedReplace(), false).level,
              0);
    EXPECT_EQ(manager.DeleteFile(1, root_ + "\\old.dat").level, 0);
    EXPECT_EQ(op->ConflictCheck().level, 0);
    StatusList results;
    manager.CreateAllPasses(results);
    EXPECT_TRUE(results.empty());
    *executed = op->Execute();
    return op;
  }
  void Commit() {
    StatusList results;
    ASSERT_TRUE(GetConflictManager().ResolveConflicts(results));
  }
  std::string OldDocument() const {
    const std::string root = EscapeXml(root_).c_str();
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
           "<uninstall product=\"Old\">\r\n"
           "<uninstall_file path=\"" + root + "\\old.dat\"  />\r\n"
           "<uninstall_file path=\"" + root + "\\Uninstall.xml\" type=\"defer\" />\r\n"
           "</uninstall>\r\n";
  }
};

TEST_F(UpdateUninstallDataTest, CreationAndChecks) {
  InstallerStatus status;
  ASSERT_TRUE(TestSupport::MakeOperation<UpdateUninstallData>({"path", "x", "where", "y"}, &status));
  EXPECT_EQ(status.message, "Unrecognized attribute \"where\". (AttributeParser::Parse)");
  EXPECT_EQ(TestSupport::MakeOperation<UpdateUninstallData>({})->Validate().message,
            "Path not specified. <ContactTechSupport> (UpdateUninstallData::Validate)");
  GetSymbols().DefineSymbol("Doc", "Uninstall.xml");
  std::unique_ptr<FileOperation> op = TestSupport::MakeOperation<UpdateUninstallData>({"path", "{Doc}"});
  EXPECT_EQ(static_cast<UpdateUninstallData&>(*op).GetPath(), "Uninstall.xml");
  EXPECT_EQ(op->CalculateDiskSpaceAndInstallDuration().level, 0);
  EXPECT_EQ(op->GetDiskSize(), 65536u);
  EXPECT_EQ(op->GetDurationWeight(), 262144.0f);

  // The import of an older installation runs first: its failure is the
  // creation's, a warning is dropped.
  EXPECT_EQ(import_, &ImportOldUninstallLog);
  static InstallerStatus imported;
  UpdateUninstallData::SetImportStep([] { return imported; });
  imported = InstallerStatus::Error("old log is corrupt");
  std::unique_ptr<FileOperation> none;
  const char* attributes[] = {"path", "Uninstall.xml", nullptr};
  status = UpdateUninstallData::Create(none, attributes);
  EXPECT_EQ(status.message, "old log is corrupt");
  EXPECT_EQ(none, nullptr);
  imported = InstallerStatus::Warning("no old log");
  status = UpdateUninstallData::Create(none, attributes);
  EXPECT_EQ(status.level, 0);
  EXPECT_NE(none, nullptr);
#if TESSARIL_OS_WIN32
  // The engine's own import needs the uninstall folder.
  UpdateUninstallData::SetImportStep(import_);
  none.reset();
  status = UpdateUninstallData::Create(none, attributes);
  EXPECT_EQ(status.level, 3);
  EXPECT_NE(status.message.find("(ImportOldUninstallLog)"), ByteString::npos) << status.message;
  EXPECT_EQ(none, nullptr);
#endif
}

// With no Uninstall.xml at the start of the pass nothing is planned or made.
TEST_F(UpdateUninstallDataTest, NoDocumentNoUpdate) {
  InstallerStatus executed;
  std::unique_ptr<FileOperation> op = PlanAndExecute(&executed);
  EXPECT_TRUE(static_cast<UpdateUninstallData&>(*op).IsIdle());
  EXPECT_EQ(executed.level, 0);
  EXPECT_FALSE(GetConflictManager().HasCreatedFile(1, DocumentPath()));
  Commit();
  EXPECT_EQ(Tessaril::File::GetPathKind(DocumentPath().c_str()), Tessaril::File::kPathMissing);
}

// The whole road: the document is rewritten into its placeholder and the
// commit puts it in place of the old one.
TEST_F(UpdateUninstallDataTest, UpdatesThroughItsPlaceholder) {
  WriteFile(DocumentPath(), OldDocument());
  InstallerStatus executed;
  std::unique_ptr<FileOperation> op = PlanAndExecute(&executed);
  EXPECT_FALSE(static_cast<UpdateUninstallData&>(*op).IsIdle());
  EXPECT_EQ(executed.level, 0) << executed.message;
  EXPECT_EQ(Read(DocumentPath()), OldDocument());  // untouched before the commit
  Commit();
  const std::string root = EscapeXml(root_).c_str();
  EXPECT_EQ(Read(DocumentPath()), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
                                  "<uninstall product=\"Tom &amp; Jerry\">\n"
                                  "\n"
                                  "<uninstall_file path=\"" + root + "\\Uninstall.xml\" type=\"defer\" />\n" +
                                      ForThisPlatform("<uninstall_file path=\"" + root + "\\Data\\level.dat\"  />\r\n"
                                                      "<uninstall_folder path=\"" + root + "\\Data\"  />\r\n") +
                                      "</uninstall>");
}

// A malformed old document: a warning, and after the commit the old
// document is still there byte for byte.
TEST_F(UpdateUninstallDataTest, MalformedDocumentSurvivesWithAWarning) {
  const std::string broken = "<uninstall product=\"Old\">\r\n<uninstall_file path=\"x\"\r\n";
  WriteFile(DocumentPath(), broken);
  InstallerStatus executed;
  PlanAndExecute(&executed);
  EXPECT_EQ(executed.level, InstallerStatus::kWarning);
  EXPECT_NE(executed.message.find("Uninstall.xml"), ByteString::npos) << executed.message;
  EXPECT_EQ(executed.action.code, Action().code);
  Commit();
  EXPECT_EQ(Read(DocumentPath()), broken);
}

// Every file call of the update failing in turn: the result is success or a
// warning, and the committed document is the merged one or the old one byte
// for byte, never empty or cut.
TEST_F(UpdateUninstallDataTest, FileFaultsKeepTheOldDocument) {
  const std::string root = EscapeXml(root_).c_str();
  TestSupport::FaultLayer layer;
  layer.PushOnDefault();
  std::string committed;
  InstallerStatus executed;
  uint32_t kept = 0;
  const uint32_t faulted = TestSupport::ForEachFaultPoint(
      [&](uint32_t n) {
        TestSupport::ResetEngineState();
        GetInstallerProductData().DefineSymbol("ProductName", "New");
        WriteFile(DocumentPath(), OldDocument());
        (void)Tessaril::File::Delete((root_ + "\\Data\\level.dat").c_str());
        (void)Tessaril::File::RemoveDirectory((root_ + "\\Data").c_str());
        std::unique_ptr<FileOperation> op = TestSupport::MakeOperation<UpdateUninstallData>({"path", "Uninstall.xml"});
        InstallerState& state = GetInstallerState();
        state.AdvancePass();
        state.SetPath(InstallerState::kTargetPath, root_ + "\\");
        EXPECT_EQ(op->ConflictCheck().level, 0);
        StatusList results;
        GetConflictManager().CreateAllPasses(results);
        TestSupport::FaultPlan plan;
        // Close excepted: an injected Close failure leaves the handle open,
        // which no real close does.
        plan.slotMask = ~Tessaril::File::SlotBit(Tessaril::File::kSlotClose);
        plan.failAt = n;
        layer.Arm(plan);
        executed = op->Execute();
        layer.Disarm();
        EXPECT_TRUE(GetConflictManager().ResolveConflicts(results));
        committed = Read(DocumentPath());
        return layer.Failures() > 0;
      },
      [&](const TestSupport::FaultRun& run) {
        SCOPED_TRACE(run.n);
        EXPECT_LE(executed.level, InstallerStatus::kWarning);
        if (!run.fired) {
          EXPECT_EQ(executed.level, 0);
          EXPECT_NE(committed.find("<uninstall product=\"New\">"), std::string::npos) << committed;
        } else if (executed.level == InstallerStatus::kWarning) {
          ++kept;
          EXPECT_EQ(committed, OldDocument());
        }
      });
  EXPECT_GE(faulted, 3u);
  EXPECT_GT(kept, 0u);
}

}  // namespace
