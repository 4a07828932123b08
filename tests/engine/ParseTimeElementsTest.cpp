// The elements that act while the install script is parsed, each in a small
// script through the parser and the phase runner: `replace`, the patch and
// reuse archives, and the deprecated `copy`, `extract` and `move`, which
// become the operations that replaced them.
#include "ArchiveBuilder.h"
#include "ScratchFolderTest.h"
#include "ScriptRunner.h"

#include <memory>
#include <string>
#include <vector>

#include "Engine/FolderOperations.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallStructure.h"
#include "Engine/InstallerState.h"
#include "Engine/Repack.h"
#include "Engine/RepackTargets.h"
#include "Engine/SymbolTable.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Sys/Platform.h"

namespace {

using Strings = std::vector<std::string>;

// Two different digests of 32 hex digits each. In the patch list line written below, kDigestA
// fills only the first field and kDigestB the other two digest fields, so a lookup by kDigestA
// that succeeds shows the first field is the key.
const char kDigestA[] = "00112233445566778899aabbccddeeff";
const char kDigestB[] = "ffeeddccbbaa99887766554433221100";

// The parser writes into engine-wide state: symbols, the patch table, the archive lists and the
// install log. The fixture therefore clears state both before and after each test, and gives each
// test its own runner.
class ParseTimeElementsTest : public TestSupport::ScratchFolderTest {
 protected:
  ParseTimeElementsTest() : ScratchFolderTest("ParseTimeElementsTest") {}
  void SetUp() override {
    // The base class is set up first here and torn down last in TearDown, so the fixture's own
    // state lives wholly inside the base's.
    ScratchFolderTest::SetUp();
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    TestSupport::ResetEngineGlobals();
    // An entry left by an earlier test would upset PatchArchiveLoadsItsPatchList, which expects
    // exactly one entry in the table.
    GetInstallerState().GetPatchTable().Clear();
    // Folder() has no trailing separator, so one is added here and wherever else a folder path or
    // a file path is built from it.
    Headless::Controller::Get().bootstrapPath = Folder() + "\\";
    runner_.reset(new TestSupport::ScriptRunner(folder_));
    runner_->SetTargetForEveryPhase(Folder() + "\\Game\\");
  }
  void TearDown() override {
    // The runner goes before the globals are reset, so it is destroyed while the state it worked
    // on is still in place.
    runner_.reset();
    TestSupport::ResetEngineGlobals();
    GetInstallerState().GetPatchTable().Clear();
    ScratchFolderTest::TearDown();
  }
  ByteString Folder() const { return ToWindowsPath(folder_.c_str()); }

  // The classes of the parsed operations, in order.
  Strings Classes() {
    Strings classes;
    FileOperationList& operations = runner_->Operations();
    for (size_t i = 0; i < operations.GetCount(); ++i) {
      FileOperation* op = &operations.GetAt(i);
      // An operation of a class not listed here is recorded as "other" rather than skipped, so an
      // unexpected one makes the comparison with the expected list fail.
      if (dynamic_cast<OpenRepackTarget*>(op)) classes.push_back("OpenRepackTarget");
      else if (dynamic_cast<CloseRepackTarget*>(op)) classes.push_back("CloseRepackTarget");
      else if (dynamic_cast<Repack*>(op)) classes.push_back("Repack");
      else if (dynamic_cast<DeleteFile*>(op)) classes.push_back("DeleteFile");
      else if (dynamic_cast<BeginNonfatal*>(op)) classes.push_back("BeginNonfatal");
      else if (dynamic_cast<EndNonfatal*>(op)) classes.push_back("EndNonfatal");
      else classes.push_back("other");
    }
    return classes;
  }
  // The cast to a reference throws std::bad_cast if the operation is of another class. The tests
  // compare Classes() with ASSERT_EQ first, so both the index and the class are known to fit
  // before this is called.
  template <class T>
  T& At(size_t index) {
    return dynamic_cast<T&>(runner_->Operations().GetAt(index));
  }

  // An archive in the scratch folder, holding the files given.
  void WriteArchive(const std::string& name, const std::vector<ArchiveBuilder::File>& files) {
    ArchiveBuilder::Recipe recipe;
    recipe.files = files;
    // The builder gets the native form of the folder, with a forward slash, while the engine is
    // given the Windows form from Folder(). A failed ASSERT here leaves only this helper; the
    // calling test carries on.
    ASSERT_TRUE(ArchiveBuilder::Write(folder_ + "/" + name, recipe));
  }
  // The install log's text as saved.
  std::string LogText() {
    const ByteString path = Folder() + "\\log.html";
    // Each call saves the log again, so the text includes what was logged since the last call. The
    // checks are EXPECT because an ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(GetInstallLog().Save(path).level, 0);
    ByteBuffer buffer;
    EXPECT_EQ(ReadFileIntoBuffer(path, buffer).level, 0);
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }
  // The line break is part of the search, so the text must reach the end of its line; whatever
  // stands before it on that line is ignored.
  bool LogHas(const std::string& line) { return LogText().find(line + "\r\n") != std::string::npos; }

  std::unique_ptr<TestSupport::ScriptRunner> runner_;
};

// A runtime value is seen by the later attributes of the same parse, stores
// the expansion rather than the reference, and is gone at the next parse.
TEST_F(ParseTimeElementsTest, ReplaceSetsARuntimeSymbolForTheParse) {
  GetSymbols().DefineSymbol("OriginalInstallPath", "C:\\Old\\");
  GetSymbols().DefineSymbol("Name", "defined");
  TestSupport::ScriptRunner& runner = *runner_;
  // Each element relies on the one before it. Name becomes C:\Old\Data, hiding the value
  // "defined"; Other then expands to [C:\Old\Data], which is what the warning shows.
  ASSERT_EQ(runner.Parse("<replace symbol='Name' with='{OriginalInstallPath}Data'/>"
                         "<replace symbol='Other' with='[{Name}]'/>"
                         "<warn message='{Other}'/>")
                .level,
            0);
  // Changing the source symbol after the parse tells a stored expansion from a stored reference: a
  // reference would now make {Name} give D:\Moved\Data.
  GetSymbols().DefineSymbol("OriginalInstallPath", "D:\\Moved\\");
  EXPECT_EQ(GetSymbols().Expand("{Name}"), "C:\\Old\\Data");
  EXPECT_EQ(runner.Run(), 6);
  EXPECT_EQ(runner.Messages(), Strings{"[C:\\Old\\Data]"});

  // This script has no replace element, so the value from DefineSymbol shows through again. The
  // runtime value had only covered it, not overwritten it.
  ASSERT_EQ(runner.Parse("<warn message='{Name}'/>").level, 0);
  EXPECT_EQ(runner.Run(), 6);
  EXPECT_EQ(runner.Messages(), Strings{"defined"});
}

TEST_F(ParseTimeElementsTest, MissingOrUnknownAttributes) {
  // The messages are compared whole, with their line breaks and the name of the reporting
  // function. An empty path gets the same kind of message as an absent one, and copy and move
  // report an unknown attribute under their own function's name.
  const struct {
    const char* script;
    const char* message;
  } cases[] = {
      {"<replace with='x'/>", "A replace tag is missing its symbol. <ContactTechSupport> (FileListParser::CreateSymbol)\n"},
      {"<replace symbol='A' bogus='1'/>", "Unrecognized attribute \"bogus\". (AttributeParser::Parse)"},
      {"<patch_archive/>",
       "A patch archive tag is missing its path. <ContactTechSupport> (FileListParser::PatchArchive)\n"},
      {"<reuse_archive path=''/>",
       "A reuse archive tag is missing its path. <ContactTechSupport> (FileListParser::ReuseArchive)\n"},
      {"<reuse_archive name='a.kvx'/>", "Unrecognized attribute \"name\". (AttributeParser::Parse)"},
      {"<copy from='a' into='b'/>",
       "Unrecognized attribute \"into\". <ContactTechSupport> (FileListParser::SynthesizeCopyOp)"},
      {"<move from='a' size='1'/>",
       "Unrecognized attribute \"size\". <ContactTechSupport> (FileListParser::SynthesizeMoveOp)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const InstallerStatus status = runner_->Parse(c.script);
    EXPECT_EQ(status.level, 3);
    EXPECT_EQ(status.message, c.message);
    EXPECT_EQ(runner_->Operations().GetCount(), 0u);
  }
  // The second case names A before it fails on its other attribute; A must not be left defined.
  EXPECT_FALSE(GetSymbols().IsDefined("A"));
}

// Inside a skipped block nothing happens; the deprecated tags still warn.
TEST_F(ParseTimeElementsTest, SkippedBlocksOnlyWarn) {
  GetSymbols().DefineSymbol("Name", "defined");
  GetSymbols().DefineSymbol("OriginalInstallPath", Folder());
  // The archive really exists and Name has a value of its own, so a skipped element that acted
  // after all would show up in the archive list or in the expansion.
  WriteArchive("Patch.kvx", {ArchiveBuilder::PlainFile("installerpatch.lst", "")});
  InstallerStatus status = runner_->Parse(
      "<if true_condition='Nowhere'><replace symbol='Name' with='x'/><patch_archive path='Patch.kvx'/>"
      "<reuse_archive path='Patch.kvx'/></if>");
  EXPECT_EQ(status.level, 0) << status.message;
  EXPECT_EQ(GetSymbols().Expand("{Name}"), "defined");
  EXPECT_EQ(GetInstallerState().GetArchiveList(0).size(), 0u);
  for (const char* element : {"copy", "extract", "move"}) {
    SCOPED_TRACE(element);
    status = runner_->Parse(std::string("<if true_condition='Nowhere'>\n<") + element + " from='a' to='b'/></if>");
    EXPECT_EQ(status.level, InstallerStatus::kWarning);
    EXPECT_NE(status.message.find("(Used on line 2 of the installer file list.)"), ByteString::npos)
        << status.message;
    EXPECT_EQ(runner_->Operations().GetCount(), 0u);
  }
}

TEST_F(ParseTimeElementsTest, CopyAndExtractBecomeARepackIntoAFileTarget) {
  for (const char* element : {"copy", "extract"}) {
    SCOPED_TRACE(element);
    const InstallerStatus status =
        runner_->Parse(std::string("\n\n<") + element + " input0='Data\\a.txt' to='a.txt' size='5'/>");
    EXPECT_EQ(status.level, InstallerStatus::kWarning);
    EXPECT_EQ(status.message, "The <copy> and <extract> tags are deprecated. (Used on line 3 of the installer file "
                              "list.) <ContactTechSupport> (FileListParser::SynthesizeCopyOp)");
    ASSERT_EQ(Classes(), (Strings{"OpenRepackTarget", "Repack", "CloseRepackTarget"}));
    EXPECT_EQ(At<OpenRepackTarget>(0).GetType(), OpenRepackTarget::kTypeFile);
    EXPECT_EQ(At<OpenRepackTarget>(0).GetUninstallInfo().type, UninstallInfo::kNormal);
    EXPECT_EQ(At<Repack>(1).GetInputPath(0), "Data\\a.txt");
    EXPECT_EQ(At<Repack>(1).GetOutputName(), "a.txt");
    EXPECT_EQ(At<Repack>(1).GetSize(), 5);
    EXPECT_EQ(runner_->Run(2), 2);
    EXPECT_EQ(runner_->Messages(), Strings{});
  }
  // The values are expanded; the attributes reach the target they belong to.
  GetSymbols().DefineSymbol("Src", "Data\\b.txt");
  // The bad conflict value makes the parse fail with level 3, yet the three operations stay in the
  // list, unlike the failures in MissingOrUnknownAttributes, which leave it empty.
  const InstallerStatus status = runner_->Parse("<copy from='{Src}' to='b.txt' conflict='no_such_rule'/>");
  EXPECT_EQ(status.level, 3) << status.message;
  ASSERT_EQ(Classes(), (Strings{"OpenRepackTarget", "Repack", "CloseRepackTarget"}));
  EXPECT_EQ(At<Repack>(1).GetInputPath(0), "Data\\b.txt");
}

// The source's deletion, then its copy; an optional move copies inside a
// nonfatal block.
TEST_F(ParseTimeElementsTest, MoveDeletesItsSourceAndCopiesIt) {
  // An optional value of 0 must give the same operations as leaving the attribute out; only 1 adds
  // the nonfatal pair, which encloses the repack but not the opening or closing of the target.
  const struct {
    const char* script;
    Strings classes;
  } cases[] = {
      {"<move from='a.txt' to='b.txt'/>", {"DeleteFile", "OpenRepackTarget", "Repack", "CloseRepackTarget"}},
      {"<move from='a.txt' to='b.txt' optional='0'/>",
       {"DeleteFile", "OpenRepackTarget", "Repack", "CloseRepackTarget"}},
      {"<move from='a.txt' to='b.txt' optional='1'/>",
       {"DeleteFile", "OpenRepackTarget", "BeginNonfatal", "Repack", "EndNonfatal", "CloseRepackTarget"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const InstallerStatus status = runner_->Parse(c.script);
    EXPECT_EQ(status.level, InstallerStatus::kWarning);
    EXPECT_EQ(status.message, "The <move> tag is deprecated. (Used on line 1 of the installer file list.) "
                              "<ContactTechSupport> (FileListParser::SynthesizeMoveOp)");
    ASSERT_EQ(Classes(), c.classes);
    // BeginNonfatal pushes the repack from index 2 to index 3, and only the list with that pair
    // has six operations.
    const Repack& repack = At<Repack>(c.classes.size() == 6 ? 3 : 2);
    EXPECT_EQ(repack.GetInputPath(0), "a.txt");
    EXPECT_EQ(repack.GetOutputName(), "b.txt");
    EXPECT_EQ(runner_->Run(2), 2);
  }
}

// The archive joins the patch archives, its list the patch table, and the
// log names it; an archive that is missing or whose list is damaged is
// passed over without a message.
TEST_F(ParseTimeElementsTest, PatchArchiveLoadsItsPatchList) {
  // Five fields separated by semicolons: digest, digest, name, digest, name. The entry is found by
  // the first and its secondName comes from the last.
  const std::string line = std::string(kDigestA) + ";" + kDigestB + ";Game.exe;" + kDigestB + ";Game.exe.ptch\n";
  WriteArchive("Patch.kvx", {ArchiveBuilder::PlainFile("installerpatch.lst", line)});
  // This line also has five fields, but the first is only four digits long instead of 32, and the
  // other digest fields hold single letters.
  WriteArchive("Damaged.kvx", {ArchiveBuilder::PlainFile("installerpatch.lst", "0011;x;y;z;w\n")});
  InstallerState& state = GetInstallerState();
  const InstallerStatus status =
      runner_->Parse("<patch_archive path='Patch.kvx'/><patch_archive path='Missing.kvx'/>"
                     "<patch_archive path='Damaged.kvx'/>");
  EXPECT_EQ(status.level, 0) << status.message;
  EXPECT_EQ(runner_->Operations().GetCount(), 0u);
  EXPECT_EQ(state.GetPatchTable().GetCount(), 1u);
  PatchDigest key;
  ASSERT_TRUE(ParsePatchDigest(kDigestA, key));
  const PatchListEntry* entry = state.GetPatchTable().Find(key);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->secondName, "Game.exe.ptch");
  EXPECT_EQ(state.GetArchiveList(0).size(), 2u);  // the damaged list's archive is searched too
  EXPECT_TRUE(LogHas("Loaded patch archive " + std::string(Folder().c_str()) + "\\Patch.kvx."));
  EXPECT_FALSE(LogHas("Loaded patch archive " + std::string(Folder().c_str()) + "\\Damaged.kvx."));
  // The second search starts one character past the first hit, so finding nothing means the log
  // has exactly one such line. That there is at least one was checked above.
  EXPECT_EQ(LogText().find("Loaded patch archive", LogText().find("Loaded patch archive") + 1), std::string::npos);
  EXPECT_EQ(state.ClearPatchArchives().level, 0);
}

#if !TESSARIL_OS_WIN32
// A path is never cut to a fixed length: an archive part whose first 259
// characters name an open archive does not find that archive.
TEST_F(ParseTimeElementsTest, LongReusePathIsNotCut) {
  const size_t folder = Folder().size() + 1;
  // Keeps the unsigned subtraction below from wrapping round and leaves at least seven letters for
  // the name.
  ASSERT_LT(folder + 10, 259u);
  // Makes folder, separator and name exactly 259 characters together. With a folder part of 40,
  // that is 215 letters plus the four of the extension, 219 in all.
  const std::string name = std::string(259 - folder - 4, 'r') + ".kvx";
  WriteArchive(name, {ArchiveBuilder::PlainFile("Maps\\Level.map", "level")});
  GetSymbols().DefineSymbol("OriginalInstallPath", Folder());
  ASSERT_EQ(runner_->Parse("<reuse_archive path='" + name + "'/>").level, 0);
  ASSERT_EQ(GetInstallerState().GetArchiveList(0).size(), 1u);
  // The extra x is character 260. Cut to 259, the path would name the archive just opened and a
  // view would be added; uncut, it matches nothing and the count stays at one.
  EXPECT_EQ(runner_->Parse("<reuse_archive path='" + name + "x#Maps'/>").level, 0);
  EXPECT_EQ(GetInstallerState().GetArchiveList(0).size(), 1u);
  EXPECT_EQ(runner_->Parse("<reuse_archive path='" + name + "#Maps'/>").level, 0);
  EXPECT_EQ(GetInstallerState().GetArchiveList(0).size(), 2u);  // the name itself finds it
  EXPECT_EQ(GetInstallerState().ClearReuseArchives().level, 0);
}
#endif

// Reuse archives lie in the earlier installation; "archive#view" opens a view
// of an archive that is already open, and does nothing when it is not.
TEST_F(ParseTimeElementsTest, ReuseArchiveOpensArchivesOfTheEarlierInstall) {
  WriteArchive("Old.kvx", {ArchiveBuilder::PlainFile("Maps\\Level.map", "level")});
  GetSymbols().DefineSymbol("OriginalInstallPath", Folder());  // no trailing separator: one is added
  InstallerState& state = GetInstallerState();
  const std::string old = std::string(Folder().c_str()) + "\\Old.kvx";
  // The view is asked for before its archive is open, and the second archive does not exist. Both
  // are passed over with level 0, and neither leaves an entry in the log.
  InstallerStatus status = runner_->Parse("<reuse_archive path='Old.kvx#Maps'/><reuse_archive path='Missing.kvx'/>");
  EXPECT_EQ(status.level, 0) << status.message;
  EXPECT_FALSE(state.HasReuseArchives());
  EXPECT_TRUE(GetInstallLog().IsEmpty());

  // Order matters here: the first element opens the archive that the second needs. The second
  // spells the name in different case and must still find it.
  status = runner_->Parse("<reuse_archive path='Old.kvx'/><reuse_archive path='old.KVX#Maps'/>");
  EXPECT_EQ(status.level, 0) << status.message;
  EXPECT_EQ(state.GetArchiveList(0).size(), 2u);
  EXPECT_TRUE(LogHas("Loaded reuse archive " + old + "."));
  // The log keeps the spelling used in the script, not that of the archive already open.
  EXPECT_TRUE(LogHas("Loaded reuse archive " + std::string(Folder().c_str()) + "\\old.KVX#Maps."));
  // Archives are listed in the order they were opened, so index 1 is the view. Inside it names are
  // relative to Maps, and the file stored as Maps\Level.map is read as Level.map.
  EXPECT_EQ(ArchiveBuilder::ReadFile(state.GetArchiveList(0)[1]->handle, "Level.map"), "level");
  EXPECT_EQ(state.ClearReuseArchives().level, 0);
}

}  // namespace
