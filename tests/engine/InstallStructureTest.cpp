// The install structure operations: passes, nonfatal blocks, the base,
// source and target paths phase by phase, the locations, the heading of the
// install log and the log's registration; and a small install script run
// through the parser, the phase runner and the conflict manager's commit.
// windows.h (through ScratchFolder.h) before the library headers that undo its renames.
#include "ScratchFolder.h"

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "Engine/Conditions.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/FolderOperations.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallStructure.h"
#include "Engine/InstallerFile.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "Engine/StringHelpers.h"
#include "Shell/ShellServices.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "OperationTestSupport.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/File.h"
#include "Tessaril/Sys/Platform.h"

namespace {

using TestSupport::MakeOperation;
using TestSupport::OperationAttributes;

// What an operation saw of the installer state in one phase.
struct Seen {
  std::string phase;
  int32_t pass;
  std::string source, base, target;
};

// Records the state in every phase and returns its result.
class Probe : public FileOperation {
 public:
  explicit Probe(std::vector<Seen>& seen, InstallerStatus result = InstallerStatus())
      : seen_(seen), result_(std::move(result)) {}
  InstallerStatus Validate() override { return Look("Validate"); }
  InstallerStatus CalculateDiskSpaceAndInstallDuration() override { return Look("DiskSpace"); }
  InstallerStatus ConflictCheck() override { return Look("ConflictCheck"); }
  InstallerStatus Preflight() override { return Look("Preflight"); }
  InstallerStatus Execute() override { return Look("Execute"); }
  InstallerStatus Postflight() override { return Look("Postflight"); }

 private:
  InstallerStatus Look(const char* phase) {
    const InstallerState& state = GetInstallerState();
    seen_.push_back({phase, state.GetPass(), state.GetPath(InstallerState::kSourcePath).c_str(),
                     state.GetPath(InstallerState::kBasePath).c_str(),
                     state.GetPath(InstallerState::kTargetPath).c_str()});
    return result_;
  }
  std::vector<Seen>& seen_;
  InstallerStatus result_;
};

using Phase = bool (FileOperationList::*)(FileOperationList::Errors&);
const Phase kPhases[] = {&FileOperationList::Validate, &FileOperationList::CalculateDiskSpaceAndInstallDuration,
                         &FileOperationList::ConflictCheck, &FileOperationList::Preflight,
                         &FileOperationList::Execute, &FileOperationList::Postflight};

class InstallStructureTest : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    list_.Clear();
    Reset();
    if (!root_.empty()) (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }
  static void Reset() {
    TestSupport::ResetEngineState();
    for (const char* condition : {"Win32", "FullInstallQM", "MigrationInstallQM", "24xMigrationInstallQM"})
      GetConditions().Set(condition, false);
  }
  void MakeRoot() {
    bool created = false;
    root_ = ToWindowsPath(TestSupport::MakeScratchFolder("InstallStructureTest", &created).c_str());
    ASSERT_TRUE(created);
  }
  template <class T>
  void Add(OperationAttributes attributes = {}) {
    list_.Add(MakeOperation<T>(attributes));
  }
  void AddProbe(InstallerStatus result = InstallerStatus()) {
    list_.Add(std::unique_ptr<FileOperation>(new Probe(seen_, std::move(result))));
  }
  void RunAllPhases() {
    for (Phase phase : kPhases) EXPECT_TRUE((list_.*phase)(errors_));
  }
  std::string ReadFile(const ByteString& path) {
    ByteBuffer buffer;
    EXPECT_EQ(ReadFileIntoBuffer(path, buffer).level, 0);
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }

  ByteString root_;
  FileOperationList list_;
  FileOperationList::Errors errors_;
  std::vector<Seen> seen_;
};

// Every phase counts the passes before each operation from 0 again.
TEST_F(InstallStructureTest, PassesAreCountedInEveryPhase) {
  Add<OpenPass>();
  AddProbe();
  Add<OpenPass>();
  AddProbe();
  RunAllPhases();
  ASSERT_EQ(seen_.size(), 12u);
  for (size_t i = 0; i < seen_.size(); i += 2) {
    SCOPED_TRACE(seen_[i].phase);
    EXPECT_EQ(seen_[i].pass, 1);
    EXPECT_EQ(seen_[i + 1].pass, 2);
  }
  EXPECT_EQ(GetInstallerState().GetPass(), 0);
}

// Source and target paths hold in every phase but the disk-space one, the
// base path only while executing; a nested target's close clears the path
// and the outer one is not restored; `root` names the target path of the
// moment, empty when no target is open.
TEST_F(InstallStructureTest, PathsPhaseByPhase) {
  InstallerState& state = GetInstallerState();
  GetSymbols().DefineSymbol("Base", "Data\\");  // expanded when the element is parsed
  Add<OpenSourcePath>({"location", "root"});      // no target yet: empty
  AddProbe();
  Add<OpenBasePath>({"path", "{Base}"});
  Add<OpenTargetPath>({"location", "user"});
  Add<OpenSourcePath>({"location", "root"});
  AddProbe();
  Add<OpenTargetPath>({"location", "uninstall"});
  AddProbe();
  Add<CloseTargetPath>();
  AddProbe();  // the outer target is not restored
  Add<CloseSourcePath>();
  Add<CloseBasePath>();
  AddProbe();
  state.SetPath(InstallerState::kInstallFolder, "C:\\Games\\Game\\");
  state.SetPath(InstallerState::kUninstallFolder, "C:\\Games\\Uninstall\\");
  RunAllPhases();
  ASSERT_EQ(seen_.size(), 30u);
  for (size_t i = 0; i < seen_.size(); i += 5) {
    const std::string phase = seen_[i].phase;
    SCOPED_TRACE(phase);
    const bool paths = phase != "DiskSpace";
    const bool base = phase == "Execute";
    const std::string user = paths ? "C:\\Games\\Game\\" : "";
    EXPECT_EQ(seen_[i].source, "");
    EXPECT_EQ(seen_[i + 1].target, user);
    EXPECT_EQ(seen_[i + 1].source, user);
    EXPECT_EQ(seen_[i + 1].base, base ? "Data\\" : "");
    EXPECT_EQ(seen_[i + 2].target, paths ? "C:\\Games\\Uninstall\\" : "");
    EXPECT_EQ(seen_[i + 3].target, "");
    EXPECT_EQ(seen_[i + 3].source, user);
    EXPECT_EQ(seen_[i + 4].source + seen_[i + 4].base + seen_[i + 4].target, "");
  }
  EXPECT_TRUE(errors_.empty());
}

// What paths joined to a target must stay in: a location's folder; for
// `root` what the current target had (nothing with no target before it, so
// paths are used as written); a location the system has no folder for
// confines to nothing.
TEST_F(InstallStructureTest, LocationsConfineTheirPaths) {
  InstallerState& state = GetInstallerState();
  state.SetPath(InstallerState::kInstallFolder, "C:\\Games\\Game\\");
  auto root = MakeOperation<OpenTargetPath>({"location", "root"});
  auto user = MakeOperation<OpenTargetPath>({"location", "user"});
  auto source = MakeOperation<OpenSourcePath>({"location", "root"});
  const auto resolve = [&state](int32_t index, const char* relative) {
    ByteString joined;
    return ResolveDataPath(state.GetScope(index), relative, 7, PathUse::kRead, joined).level < InstallerStatus::kError;
  };
  ASSERT_EQ(root->Execute().level, 0);
  EXPECT_TRUE(resolve(InstallerState::kTargetPath, "C:\\Windows\\x.dll"));
  ASSERT_EQ(user->Execute().level, 0);
  ASSERT_EQ(root->Execute().level, 0);
  ASSERT_EQ(source->Execute().level, 0);
  for (int32_t index : {InstallerState::kTargetPath, InstallerState::kSourcePath}) {
    EXPECT_EQ(state.GetPath(index), "C:\\Games\\Game\\");
    EXPECT_TRUE(resolve(index, "Data\\x.dat"));
    EXPECT_FALSE(resolve(index, "..\\Other\\x.dat"));
    EXPECT_FALSE(resolve(index, "C:\\Windows\\x.dll"));
  }
  state.SetPath(InstallerState::kInstallFolder, "");
  ASSERT_EQ(user->Execute().level, 0);
  EXPECT_FALSE(resolve(InstallerState::kTargetPath, "Game.exe"));
  // The end of a phase leaves no scope: paths as written again.
  state.EndPhase();
  EXPECT_TRUE(resolve(InstallerState::kTargetPath, "C:\\Windows\\x.dll"));
}

TEST_F(InstallStructureTest, Locations) {
  InstallerState& state = GetInstallerState();
  state.SetPath(InstallerState::kInstallFolder, "I\\");
  state.SetPath(InstallerState::kUninstallFolder, "U\\");
  state.SetPath(InstallerState::kTargetPath, "T\\");
  const bool windows = TESSARIL_OS_WIN32;
  // The shell answers the special folders; where it has none (the Mac's
  // documents without an Application Support folder) the install folder stands in.
  const ByteString documents = InstallerGetUserDocumentsFolder();
  const struct {
    const char* location;
    ByteString folder;
  } cases[] = {
      {"root", "T\\"},
      {"user", "I\\"},
      {"uninstall", "U\\"},
      {"desktop", InstallerGetDesktopFolder()},
      {"start_menu", windows ? InstallerGetStartMenuFolder() : "I\\"},
      {"start_menu_user", windows ? InstallerGetUserStartMenuFolder() : "I\\"},
      {"start_menu_user_root", windows ? InstallerGetUserStartMenuRootFolder() : "I\\"},
      {"my_documents_user", documents.empty() ? ByteString("I\\") : documents},
      {"appdata_user", windows ? InstallerGetUserAppDataFolder() : "I\\"},
      {"appdata_common", windows ? InstallerGetCommonAppDataFolder() : "I\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    auto op = MakeOperation<OpenSourcePath>({"location", c.location});
    EXPECT_EQ(op->Execute().level, 0);
    EXPECT_EQ(state.GetPath(InstallerState::kSourcePath), c.folder);
  }

  // The later of location and destination wins; a bad value is refused and
  // keeps the earlier one; none at all fails validation.
  InstallerStatus status;
  auto later = MakeOperation<OpenTargetPath>({"location", "user", "destination", "uninstall"});
  EXPECT_EQ(later->Validate().level, 0);
  EXPECT_EQ(state.GetPath(InstallerState::kTargetPath), "U\\");
  auto bad = MakeOperation<OpenTargetPath>({"destination", "user", "location", "{Root}"}, &status);
  EXPECT_EQ(status.message, "Unrecognized location \"{Root}\". (OpenSourceOrTargetPath::SetLocation)");
  EXPECT_EQ(bad->Execute().level, 0);
  EXPECT_EQ(state.GetPath(InstallerState::kTargetPath), "I\\");
  auto none = MakeOperation<OpenTargetPath>({});
  EXPECT_EQ(none->Validate().message,
            "Location not specified. <ContactTechSupport> (OpenSourceOrTargetPath::Validate)");
  EXPECT_EQ(none->Execute().message, "Unknown target location. (OpenSourceOrTargetPath::InternalExecute)");
  // A base without a path is an empty base path, no error.
  state.SetPath(InstallerState::kBasePath, "old");
  auto base = MakeOperation<OpenBasePath>({}, &status);
  EXPECT_EQ(status.level, 0);
  EXPECT_EQ(base->Execute().level, 0);
  EXPECT_EQ(state.GetPath(InstallerState::kBasePath), "");
}

TEST_F(InstallStructureTest, FactoriesWithoutAttributes) {
  InstallerStatus status;
  const struct {
    std::unique_ptr<FileOperation> (*make)(OperationAttributes, InstallerStatus*);
    const char* tag;
  } cases[] = {
      {&MakeOperation<BeginInstall>, "(BeginInstall::Create)"},
      {&MakeOperation<OpenPass>, "(OpenPass::Create)"},
      {&MakeOperation<BeginNonfatal>, "(BeginNonfatal::Create)"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.make({"x", "1"}, &status));
    EXPECT_EQ(std::string(status.message.c_str()), std::string("Unrecognized attribute. <ContactTechSupport> ") + c.tag);
    EXPECT_TRUE(c.make({}, &status));
  }
}

// A nonfatal block lowers an error to a notice while executing; validating
// still stops at it.
TEST_F(InstallStructureTest, NonfatalActsWhileExecuting) {
  Add<BeginNonfatal>();
  AddProbe(InstallerStatus::Error("broke"));
  Add<EndNonfatal>();
  AddProbe(InstallerStatus::Error("outside"));
  EXPECT_FALSE(list_.Execute(errors_));
  ASSERT_EQ(seen_.size(), 2u);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].message, "outside");
  EXPECT_FALSE(GetInstallerState().IsNonfatal());
  Headless::Controller::Get().Reset();
  seen_.clear();
  EXPECT_FALSE(list_.Validate(errors_));
  EXPECT_EQ(seen_.size(), 1u);
}

// The heading: the display name with the installer's suffix, the install
// folder in Windows form and the local time in the asctime form.
TEST_F(InstallStructureTest, BeginInstallWritesTheLogHeading) {
  MakeRoot();
  GetInstallerLocalization().DefineSymbol("Installing%sTo%sOn%s", "Installing %s to %s on %s.");
  GetInstallerProductData().DefineSymbol("DisplayProductName", "Game");
  GetInstallerState().SetPath(InstallerState::kInstallFolder, "C:/Games/Game/");
  GetConditions().Set("FullInstallQM", true);
  GetConditions().Set("24xMigrationInstallQM", true);
  auto op = MakeOperation<BeginInstall>({});
  EXPECT_EQ(op->Preflight().level, 0);
  const ByteString log = root_ + "\\log.html";
  ASSERT_EQ(GetInstallLog().Save(log).level, 0);
  const std::string text = ReadFile(log);
  // The path as messages show it ('/' on macOS).
  const std::string sep = kDisplaySeparator == '/' ? "/" : "\\\\";
  const std::regex expected(
      "GameInstalling Game - 2\\.4\\.x Migration Installer to C:" + sep + "Games" + sep + "Game" + sep + " on "
      "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-3][0-9] "
      "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\.\r\n");
  EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

// The install log joins the install's files in pass 1 when the product
// names it; a folder in its way only warns, and the install goes on.
TEST_F(InstallStructureTest, FinishInstallRegistersTheLog) {
  MakeRoot();
  auto op = MakeOperation<FinishInstall>({});
  ConflictManager& manager = GetConflictManager();
  EXPECT_EQ(op->ConflictCheck().level, 0);
  EXPECT_TRUE(manager.GetObjects().empty());
  EXPECT_EQ(op->Postflight().level, 1);
  EXPECT_EQ(op->Postflight().message, "<InstallSuccessful>");

  GetInstallerState().SetPath(InstallerState::kInstallFolder, root_);
  GetInstallerProductData().DefineSymbol("LogFileName", "GameInstall");
  EXPECT_EQ(op->ConflictCheck().level, 0);
  const ByteString log = root_ + "\\GameInstall.html";
  const ConflictObject* object = manager.FindObject(log);
  ASSERT_TRUE(object);
  ASSERT_GE(object->passes.size(), 2u);
  EXPECT_EQ(object->passes[1].state, ObjectState::FileCreated);

  manager.Clear();
  ASSERT_TRUE(Tessaril::File::CreateDirectory(log.c_str(), false));
  EXPECT_EQ(op->ConflictCheck().level, 0);
}

// A small install through the parser, the six phases and the commit: two
// passes, folders and deletions, a nonfatal block, the uninstall data the
// parser adds at the end, and the clean-up that spares the user's own
// leftover-looking files.
TEST_F(InstallStructureTest, InstallScriptRunsEndToEnd) {
  MakeRoot();
  const ByteString game = root_ + "\\Game\\";
  ASSERT_TRUE(Tessaril::File::CreateDirectory(game.c_str(), true));
  for (const char* name : {"old.txt", "notes.temp"}) {
    Tessaril::File::FileHandle* handle = nullptr;
    ASSERT_TRUE(Tessaril::File::Open((game + name).c_str(), 0x402, &handle));
    ASSERT_TRUE(Tessaril::File::Close(handle));
  }
  const char* script =
      "<install>\n"
      "  <target location='user'>\n"
      "    <create_folder path='Data'/>\n"
      "    <nonfatal><delete path='missing.txt'/></nonfatal>\n"
      "    <delete path='old.txt'/>\n"
      "  </target>\n"
      "  <pass/>\n"
      "  <target location='user'>\n"
      "    <create_folder path='Data\\Maps' uninstall='recursive' option_message='Remove maps &amp; saves?'/>\n"
      "  </target>\n"
      "</install>\n";
  const ByteString scriptPath = root_ + "\\InstallerFileList.xml";
  InstallerFile file;
  ASSERT_EQ(file.Create(scriptPath).level, 0);
  ASSERT_EQ(file.Overwrite(static_cast<uint32_t>(std::strlen(script)), script).level, 0);
  ASSERT_EQ(file.Close().level, 0);

  GetConditions().Set("Win32", true);  // the parser adds the uninstall data
  GetInstallerProductData().DefineSymbol("ProductName", "Game");
  InstallerState& state = GetInstallerState();
  state.SetPath(InstallerState::kInstallFolder, game);
  state.SetPath(InstallerState::kUninstallFolder, game + "Uninstall\\");
  const InstallerStatus parsed = FileListParser::LoadFromFile(scriptPath, list_);
  ASSERT_EQ(parsed.level, 0) << parsed.message;
  ASSERT_EQ(list_.GetCount(), 17u);

  ConflictManager& manager = GetConflictManager();
  StatusList results;
  ASSERT_TRUE(list_.Validate(errors_));
  ASSERT_TRUE(list_.CalculateDiskSpaceAndInstallDuration(errors_));
  EXPECT_EQ(list_.GetTotalDiskSpace(), 65536u);
  ASSERT_TRUE(list_.ConflictCheck(errors_));
  ASSERT_EQ(errors_.size(), 1u);  // the missing file of the nonfatal delete warns
  EXPECT_EQ(errors_[0].level, 2);
  EXPECT_EQ(manager.GetLastPass(), 2u);
  manager.CreateAllPasses(results);
  ASSERT_TRUE(results.empty());
  ASSERT_TRUE(list_.Preflight(errors_));
  ASSERT_TRUE(list_.Execute(errors_));
  ASSERT_TRUE(manager.ResolveConflicts(results));
  ASSERT_TRUE(list_.Postflight(errors_));
  EXPECT_TRUE(results.empty());

  const auto kind = [&](const char* relative) { return Tessaril::File::GetPathKind((game + relative).c_str()); };
  EXPECT_EQ(kind("Data\\Maps"), Tessaril::File::kPathDirectory);
  EXPECT_EQ(kind("old.txt"), Tessaril::File::kPathMissing);
  const std::string document = ReadFile(game + "Uninstall\\Uninstall.xml");
  std::string folder = EscapeXml(game).c_str();
#if !TESSARIL_OS_WIN32
  for (char& c : folder)
    if (c == '\\') c = '/';
  const std::string separator = "/";
#else
  const std::string separator = "\\";
#endif
  const std::string objects =
      "<uninstall_file path=\"" + folder + "Uninstall" + separator + "Uninstall.xml\" type=\"defer\" />\r\n"
      "<uninstall_folder path=\"" + folder + "Data\"  />\r\n"
      "<uninstall_folder path=\"" + folder + "Data" + separator +
      "Maps\" type=\"recursive\" option_message=\"Remove maps &amp; saves?\" />\r\n"
      // made on the way for the document, with the document's type
      "<uninstall_folder path=\"" + folder + "Uninstall\" type=\"defer\" />\r\n"
      "</uninstall>\r\n";
  ASSERT_GE(document.size(), objects.size());
  EXPECT_EQ(document.substr(document.size() - objects.size()), objects) << document;

  // The clean-up: a leftover trash name the install recorded goes, the
  // user's own "notes.temp" stays.
  const ByteString trash = game + "Data\\stale.Trash";
  Tessaril::File::FileHandle* handle = nullptr;
  ASSERT_TRUE(Tessaril::File::Open(trash.c_str(), 0x402, &handle));
  ASSERT_TRUE(Tessaril::File::Close(handle));
  manager.RecordScratchPath(trash);
  DeleteInstallLeftovers(game);
  EXPECT_EQ(Tessaril::File::GetPathKind(trash.c_str()), Tessaril::File::kPathMissing);
  EXPECT_EQ(kind("notes.temp"), Tessaril::File::kPathFile);
}

}  // namespace
