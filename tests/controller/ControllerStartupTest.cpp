// The start-up from its command line and installer data up to the first
// page, its failures (no data, no space, another instance), the options of
// its command line, and the shutdown's order.
#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ControllerFixture.h"
#include "Controller/ProgramExit.h"
#include "Controller/Startup.h"
#include "Engine/InstallerState.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "FaultLayer.h"
#include "SampleInstaller.h"

namespace {

using TestSupport::RecordingBridge;

// These tests drive the whole start-up through its command line and judge it by what it leaves
// behind. A typical test writes a tome archive into a folder, passes that folder to StartWith as
// --tomes, and then reads global state: symbols, conditions, the start-up state and the exit code.
// Calls to the user interface end up in RecordingBridge as text, and message sheets in
// Headless::Controller, so both order and absence can be checked. Because this state is shared, a
// test that starts more than once calls ResetAll before each further start, and anything the
// start-up is to find must be set after that reset.
class ControllerStartupTest : public TestSupport::ControllerFixture {
 protected:
  /// A folder holding "Installer Tome.kvx" of the documents.
  std::string TomeFolder(const std::string& name, const TestSupport::TomeDocuments& documents) {
    const std::string folder = Folder(name);
    // EXPECT and not ASSERT: a fatal GoogleTest assertion returns without a value, which a
    // function returning a string cannot do. A failed write marks the test as failed but still
    // returns the folder.
    EXPECT_TRUE(TestSupport::WriteTomeArchive(folder + "/Installer Tome.kvx", documents));
    return folder;
  }
};

TEST_F(ControllerStartupTest, SampleDataStartUpToTheFirstPage) {
  const std::string data = Folder("data");
  ASSERT_TRUE(SampleInstaller::WriteTome(data, "", SampleInstaller::kSizeLimitForJob));
  ASSERT_TRUE(StartWith({"--tomes=" + data}));

  const RecordingBridge& bridge = RecordingBridge::Get();
  EXPECT_EQ(GetStartupState().firstPage, "InstallerPage.xml");
  EXPECT_TRUE(bridge.Called("InstallerLoadPage: InstallerPage.xml"));
  EXPECT_TRUE(bridge.Called("CheckSingleInstance"));
  EXPECT_TRUE(bridge.Called("UpdateWindowsDefender: start"));
  EXPECT_TRUE(SheetMessages().empty());
  // The folder given with --tomes becomes the bootstrap path, in Windows form and with a closing
  // backslash; relative destinations build on it.
  EXPECT_EQ(GetStartupState().bootstrapPath, ToWindowsPath(data.c_str()) + "\\");
  EXPECT_EQ(GetSymbols().Expand("{ProductCode}"), "TESSARIL-SAMPLE");
  const ByteString archive = GetSymbols().Expand("{InternalArchive}");
  EXPECT_NE(archive.find("Installer Tome.kvx"), ByteString::npos) << archive;
  EXPECT_EQ(GetInstallerProductData().Expand("{DisplayProductName}"), "Tessaril Sample Game");
  EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kInstallFolder), GetDefaultInstallFolder());
  // The start-up's archive lives only during start-up.
  EXPECT_FALSE(GetStartupState().dataArchive.IsOpen());
  // The usage stage of the run's start.
  const std::vector<std::string> report = ReportV2::Snapshot();
  // std::find compares whole entries, so "stg=init" must stand as an entry of its own and not
  // merely occur within a longer one.
  EXPECT_NE(std::find(report.begin(), report.end(), "stg=init"), report.end());
  EXPECT_NE(std::find(report.begin(), report.end(), "sta=2"), report.end());
  // Without --destination there is nothing to start automatically; the relative destination case
  // of CommandLineOptions shows the opposite result.
  EXPECT_FALSE(PrepareAutomaticStart());
  EXPECT_EQ(GetProgramExitCode(), kExitSucceeded);
}

TEST_F(ControllerStartupTest, NoInstallerDataIsReportedAndTheShutdownFollows) {
  const std::string empty = Folder("empty");
  EXPECT_FALSE(StartWith({"--tomes=" + empty}));
  const std::vector<Headless::Sheet>& sheets = Headless::Controller::Get().sheets;
  // Fatal, since the next lines index the first sheet; the same holds for the message count below.
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(sheets[0].title, "Sorry, the installer was unable to start up.");
  EXPECT_EQ(sheets[0].firstButton, "&OK");
  ASSERT_EQ(sheets[0].messages.size(), 1u);
  EXPECT_EQ(sheets[0].messages[0],
            "No installer data could be found. If this problem persists, please contact Tessaril Technical Support.");
  EXPECT_FALSE(RecordingBridge::Get().Called("CheckSingleInstance"));
  EXPECT_TRUE(RecordingBridge::Get().CallsStartingWith("InstallerLoadPage").empty());
  EXPECT_EQ(GetProgramExitCode(), kExitStartupFailed);

  InstallerShutdown();
  const std::vector<std::string> expected{"InstallerPauseSounds", "InstallerReleasePageRequests",
                                          "InstallerStopSlideshowPicture", "InstallerShutdownSound",
                                          "InstallerClearPage"};
  // The filter takes only calls beginning with "Installer", so a Windows Defender call would not
  // show up in this list and needs the separate check below. Comparing the vectors fixes the order
  // and the number of calls.
  EXPECT_EQ(RecordingBridge::Get().CallsStartingWith("Installer"), expected);
  // Only a start-up that changed Windows Defender restores it.
  EXPECT_FALSE(RecordingBridge::Get().Called("UpdateWindowsDefender: restore"));
}

TEST_F(ControllerStartupTest, DiscsAreSearchedOnlyForTheTomesTriedAfterThoseBesideTheInstaller) {
  // Every search queries each drive of the machine: a tome beside the
  // installer asks for none of them.
  const std::string data = TomeFolder("data", TestSupport::ProductDocuments());
  ASSERT_TRUE(StartWith({"--tomes=" + data}));
  EXPECT_TRUE(Headless::Controller::Get().discSearches.empty());

  // Without one, the discs are searched in the tome names' order until a
  // tome opens: the first disc's holds the data.
  ResetAll();
  const std::string disc = TomeFolder("disc", TestSupport::ProductDocuments());
  // The disc is entered after ResetAll and before StartWith, under the label the search asks for,
  // and its path ends in a backslash like the bootstrap path.
  Headless::Controller::Get().machine.discs = {{"Garnox II Disc 1", ToWindowsPath(disc.c_str()) + "\\"}};
  ASSERT_TRUE(StartWith({"--tomes=" + Folder("empty")}));
  const ByteString archive = GetSymbols().Expand("{InternalArchive}");
  EXPECT_NE(archive.find(ToWindowsPath(disc.c_str())), ByteString::npos) << archive;
  // A list of exactly one name shows that the search stopped at the disc that had the data and
  // asked for no later name.
  EXPECT_EQ(Headless::Controller::Get().discSearches, std::vector<ByteString>{"Garnox II Disc 1"});
}

TEST_F(ControllerStartupTest, ShutdownRestoresWindowsDefenderInItsPlace) {
  const std::string data = TomeFolder("data", TestSupport::ProductDocuments());
  // Must be set before the start: the shutdown restores only what this run's start-up has changed.
  RecordingBridge::Get().defenderPresent = true;
  ASSERT_TRUE(StartWith({"--tomes=" + data}));
  // Drops the start-up's own calls, because the comparison below takes the whole list, unfiltered,
  // to pin the restore between the page requests and the slideshow.
  RecordingBridge::Get().calls.clear();
  InstallerShutdown();
  const std::vector<std::string> expected{"InstallerPauseSounds",          "InstallerReleasePageRequests",
                                          "UpdateWindowsDefender: restore", "InstallerStopSlideshowPicture",
                                          "InstallerShutdownSound",        "InstallerClearPage"};
  EXPECT_EQ(RecordingBridge::Get().calls, expected);
}

TEST_F(ControllerStartupTest, TooLittleSpaceForTheUserInterfaceData) {
  const std::string data = TomeFolder("data", TestSupport::ProductDocuments("UIRequiredSpace 0x0\n"));
  // No free byte anywhere: even a requirement of 0 fails (the space must be
  // strictly greater).
  TestSupport::FaultLayer faults;
  faults.PushOnDefault();
  TestSupport::FaultPlan plan;
  // Only the free space query is hit, so the tome itself can still be opened and read, and the
  // start-up gets as far as its space check.
  plan.slotMask = Tessaril::File::SlotBit(Tessaril::File::kSlotGetFreeSpace);
  plan.persistent = true;
  faults.Arm(plan);
  // The result is kept in a variable so that the faults are disarmed before any expectation runs.
  const bool started = StartWith({"--tomes=" + data});
  faults.Disarm();
  EXPECT_FALSE(started);
  EXPECT_EQ(SheetMessages(), std::vector<std::string>{"The disk is too full for Test Game."});
  ASSERT_FALSE(Headless::Controller::Get().sheets.empty());
  // The title is still the bare symbol in braces here, while the message has its product name
  // filled in.
  EXPECT_EQ(Headless::Controller::Get().sheets[0].title, "{UnableToStartUp}");
  // The space check comes before the instance check, so a full disk ends the start-up without
  // asking for another instance.
  EXPECT_FALSE(RecordingBridge::Get().Called("CheckSingleInstance"));
}

TEST_F(ControllerStartupTest, AnotherInstanceEndsTheStartUpWithoutAReport) {
  const std::string data = TomeFolder("data", TestSupport::ProductDocuments());
  RecordingBridge::Get().otherInstance = true;
  // Presets a failure code, so that the success code expected below can only come from the
  // start-up writing it, not from a value that was there already.
  SetProgramExitCode(kExitFailed);
  EXPECT_FALSE(StartWith({"--tomes=" + data}));
  EXPECT_TRUE(SheetMessages().empty());
  // No failure: the other instance takes over.
  EXPECT_EQ(GetProgramExitCode(), kExitSucceeded);
  EXPECT_TRUE(RecordingBridge::Get().CallsStartingWith("InstallerLoadPage").empty());
  EXPECT_FALSE(RecordingBridge::Get().Called("UpdateWindowsDefender: start"));
}

TEST_F(ControllerStartupTest, UnsupportedSystemLeavesSupportedOSUnset) {
  const std::string data = TomeFolder(
      "data", TestSupport::ProductDocuments("WinNT_SupportedOS 5,1,0,2600-SP2\nWinNT_RecommendedOS 6,1\n"));
  struct Case {
    // A plain function pointer: the lambdas below capture nothing and therefore convert to it, and
    // the failure text can call it again.
    Tessaril::System::OSVersion (*version)();
    bool supported;
    bool recommended;
  };
  // The documents ask for 5.1 build 2600 with service pack 2, and recommend 6.1. Version 5.0 is
  // below both despite its service pack 4; 5.1 with service pack 3 meets only the first; 6.1 meets
  // both, its service pack 1 not counting against it because the higher version decides.
  const Case cases[] = {
      {[] { return Tessaril::System::OSVersion{5, 0, 0, 2195, 4, 0, Tessaril::System::kPlatformWindowsNT}; }, false,
       false},
      {[] { return Tessaril::System::OSVersion{5, 1, 0, 2600, 3, 0, Tessaril::System::kPlatformWindowsNT}; }, true,
       false},
      {[] { return Tessaril::System::OSVersion{6, 1, 0, 7601, 1, 0, Tessaril::System::kPlatformWindowsNT}; }, true,
       true},
  };
  for (const Case& c : cases) {
    ResetAll();
    SetOSVersionSource(c.version);
    // The start succeeds even on the unsupported system; only the missing condition tells the
    // difference.
    ASSERT_TRUE(StartWith({"--tomes=" + data}));
    EXPECT_EQ(GetConditions().IsSet("SupportedOS"), c.supported) << c.version().major << "." << c.version().minor;
    EXPECT_EQ(GetConditions().IsSet("RecommendedOS"), c.recommended) << c.version().major;
  }
}

TEST_F(ControllerStartupTest, CommandLineOptions) {
  const TestSupport::TomeDocuments documents = TestSupport::ProductDocuments();
  const std::string data = TomeFolder("data", documents);
  // Holds the same documents as the main tome, so a start from it can succeed and only the
  // archive's name tells which one was used.
  ASSERT_TRUE(TestSupport::WriteTomeArchive(data + "/Patch.kvx", documents));
  const std::string localization = data + "/External.xml";
  ASSERT_TRUE(SampleInstaller::WriteText(localization,
                                         TestSupport::SymbolXml("localization", "UnableToStartUp From the file\n")));
  const std::string program = data + "/Bootstrap.exe";
  ASSERT_TRUE(SampleInstaller::WriteText(program, "program"));
  const ByteString windowsData = ToWindowsPath(data.c_str()) + "\\";

  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool started;
    std::function<void()> check;
  };
  // The checks capture the local paths by reference, which is sound because they run before this
  // function returns. In the last case the quotes group "b c" into one argument and are gone from
  // the result: -a "b c" becomes -a b c.
  const std::vector<Case> cases = {
      {"tomes", {"--tomes=" + data}, true,
       [&] { EXPECT_EQ(GetStartupState().bootstrapPath, windowsData); }},
      {"path names the bootstrap program", {"--tomes=" + data, "--path=" + program}, true,
       [&] { EXPECT_EQ(GetBootstrapExe(), program.c_str()); }},
      {"path that does not exist", {"--tomes=" + data, "--path=" + data + "/Missing.exe"}, true,
       [&] { EXPECT_NE(GetBootstrapExe(), (data + "/Missing.exe").c_str()); }},
      {"patchlist", {"--tomes=" + data, "--patchlist=Patch.kvx"}, true,
       [&] {
         EXPECT_NE(GetSymbols().Expand("{InternalArchive}").find("Patch.kvx"), ByteString::npos);
       }},
      {"patchlist that does not open", {"--tomes=" + data, "--patchlist=Missing.kvx"}, false,
       [&] {
         // A fatal assertion inside a lambda leaves only that lambda, so the remaining cases still
         // run.
         ASSERT_EQ(SheetMessages().size(), 1u);
         EXPECT_EQ(SheetMessages()[0].compare(0, 30, "No installer data could be fou"), 0);
       }},
      {"optout", {"--tomes=" + data, "--optout=Patch.kvx"}, false,
       // Its install media hold no "Localization.xml": not taken.
       [&] { EXPECT_EQ(SheetMessages().size(), 1u); }},
      {"relative destination", {"--tomes=" + data, "--destination=Games/Test"}, true,
       [&] {
         // "Games/Test" is appended to the bootstrap path, its slash turned into a backslash and
         // one more added at the end.
         EXPECT_EQ(GetDestinationPath(), windowsData + "Games\\Test\\");
         EXPECT_TRUE(PrepareAutomaticStart());
         // Read after PrepareAutomaticStart, which has by then made the destination the install
         // folder.
         EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kInstallFolder), windowsData + "Games\\Test\\");
       }},
      {"rooted destination", {"--tomes=" + data, "--destination=" + data + "/Target"}, true,
       [&] { EXPECT_EQ(GetDestinationPath(), windowsData + "Target\\"); }},
      {"localelist", {"--tomes=" + data, "--localelist=enUS,deDE"}, true,
       [&] {
         EXPECT_TRUE(GetConditions().IsSet("Install-enUS"));
         EXPECT_TRUE(GetConditions().IsSet("Install-deDE"));
       }},
      {"localelist with an empty field", {"--tomes=" + data, "--localelist=frFR,,itIT"}, true,
       [&] {
         EXPECT_TRUE(GetConditions().IsSet("Install-frFR"));
         // The empty field ends the list: from "frFR,,itIT" only frFR is taken.
         EXPECT_FALSE(GetConditions().IsSet("Install-itIT"));
       }},
      {"productcode", {"--tomes=" + data, "--productcode=OTHER-CODE"}, true,
       [&] { EXPECT_EQ(GetSymbols().Expand("{ProductCode}"), "OTHER-CODE"); }},
      {"externallocalizationxml", {"--tomes=" + data, "--externallocalizationxml=" + localization}, true,
       [&] { EXPECT_EQ(GetInstallerLocalization().Expand("{UnableToStartUp}"), "From the file"); }},
      {"xml", {"--tomes=" + data, "--xml=MainPage.xml"}, true,
       [&] { EXPECT_TRUE(RecordingBridge::Get().Called("InstallerLoadPage: MainPage.xml")); }},
      {"passthroughparams", {"--tomes=" + data, "--passthroughparams=-a \"b c\""}, true,
       [&] { EXPECT_EQ(GetPassthroughParams(), "-a b c"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAll();
    // Not fatal, so the case's own check still runs and adds its detail when the result is wrong.
    EXPECT_EQ(StartWith(c.options), c.started);
    c.check();
  }
}

TEST_F(ControllerStartupTest, TheProductCodeListAndTheLanguageCondition) {
  const std::string data = TomeFolder("data", TestSupport::ProductDocuments());
  ASSERT_TRUE(StartWith({"--tomes=" + data}));
  ASSERT_EQ(GetStartupState().localeCodes.size(), 2u);
  EXPECT_EQ(GetStartupState().localeCodes[1], "deDE");
  // The plain language condition, set without any --localelist; that option sets conditions with
  // the "Install-" prefix instead.
  EXPECT_TRUE(GetConditions().IsSet("enUS"));
}

TEST_F(ControllerStartupTest, BrokenRequiredDocumentsEndTheStartUpWithAReport) {
  struct Case {
    const char* document;
    const char* expected;  // the start of the first message shown
  };
  const Case cases[] = {
      {"ProductDefs.xml", "Expat:"},
      {"Localization.xml", "The file \"Localization.xml\" could not be loaded."},
      {"ProductData.xml", "Error reading ProductData.xml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    ResetAll();
    // A fresh set for each case, so that exactly one document is broken at a time.
    TestSupport::TomeDocuments documents = TestSupport::ProductDocuments();
    // An unclosed tag, which no XML parser accepts as well-formed.
    documents[c.document] = "<broken";
    // The document's name is part of the folder's, so no case can pick up the archive of the one
    // before it.
    const std::string data = TomeFolder(std::string("data_") + c.document, documents);
    EXPECT_FALSE(StartWith({"--tomes=" + data}));
    const std::vector<std::string> messages = SheetMessages();
    ASSERT_FALSE(messages.empty());
    // Only the start is compared, since the rest of the text may vary; a message shorter than the
    // expected start also fails.
    EXPECT_EQ(messages[0].compare(0, std::strlen(c.expected), c.expected), 0) << messages[0];
    EXPECT_TRUE(RecordingBridge::Get().CallsStartingWith("InstallerLoadPage").empty());
  }
}

}  // namespace
