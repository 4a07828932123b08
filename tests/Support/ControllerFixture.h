// The controller's test fixture: the engine's and the controller's globals
// put back, the recording bridge's answers reset, a scratch folder, and a
// tome archive of documents the test chooses. The start-up changes the
// working folder; the fixture restores it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "Controller/ControllerGlobals.h"
#include "Controller/ProgramExit.h"
#include "Controller/Requirements.h"
#include "Engine/CommandLine.h"
#include "Engine/Conditions.h"
#include "Engine/ResourceLookup.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "RecordingBridge.h"
#include "ScratchFolder.h"
#include "Tracker/ReportV2.h"

namespace TestSupport {

/// The documents of a tome: name -> text.
using TomeDocuments = std::map<std::string, std::string>;

// The lines go in as they stand, without XML escaping, so a '<' or '&' in them would break the
// document. They should end in a newline, since the closing tag follows directly: "OK OK\n" under
// "localization" puts the opening tag, the text and the closing tag each on its own line.
inline std::string SymbolXml(const char* element, const std::string& lines) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + std::string(element) + ">\n" + lines + "</" + element +
         ">\n";
}

/// A product whose start-up succeeds: definitions, localisation, variant,
/// data and a page localisation; `productData` lines are added to
/// ProductData.xml.
inline TomeDocuments ProductDocuments(const std::string& productData = std::string()) {
  // The set is returned by value, so a test can replace or erase a document before
  // WriteTomeArchive packs it.
  TomeDocuments documents;
  documents["ProductDefs.xml"] = SymbolXml("product_defs", "ProductCode TESSARIL-TEST\nLocCodeList enUS/deDE\n");
  documents["Localization.xml"] = SymbolXml("localization",
                                            "UnableToStartUp Unable to start up\n"
                                            "OK OK\n"
                                            "DiskIsTooFullFor%s The disk is too full for %s.\n"
                                            "ErrorReading%s Error reading %s\n");
  documents["ProductVariant.xml"] = SymbolXml("product_data", "DisplayProductName Test Game\n");
  documents["ProductData.xml"] = SymbolXml("product_data", "ProductName Test Game\n" + productData);
  documents["PageLocalization.xml"] = SymbolXml("localization", "LanguageCode enUS\n");
  return documents;
}

// Entries are packed in name order, whatever order the test added them in, because the map sorts
// its keys. Each holds the text's bytes without a terminating null, and the result is that of the
// archive write.
inline bool WriteTomeArchive(const std::string& path, const TomeDocuments& documents) {
  ArchiveBuilder::Recipe tome;
  for (const auto& document : documents)
    tome.files.push_back(ArchiveBuilder::CompressedFile(
        document.first, std::vector<uint8_t>(document.second.begin(), document.second.end())));
  return ArchiveBuilder::Write(path, tome);
}

class ControllerFixture : public testing::Test {
 protected:
  // The working folder is recorded first, because StartWith and TearDown both go back to it. A
  // failed ASSERT leaves SetUp at once and googletest then skips the test body, but still runs
  // TearDown.
  void SetUp() override {
    char working[Tessaril::File::kPathBufferSize];
    ASSERT_TRUE(Tessaril::File::GetWorkingDirectory(working, sizeof working));
    working_ = working;
    bool created = false;
    root_ = MakeScratchFolder("ControllerTest", &created);
    ASSERT_TRUE(created);
    ResetAll();
  }
  void TearDown() override {
    // Resetting here as well as in SetUp keeps this test's globals from reaching tests that use
    // another fixture. The working folder is then restored before the scratch tree goes, since
    // Windows does not remove a folder that is a process's current one.
    ResetAll();
    (void)Tessaril::File::SetWorkingDirectory(working_.c_str());
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }
  void ResetAll() {
    ClearCommandLine();
    RecordingBridge::Get().Reset();
    ResetEngineGlobals();
    GetStartupState().Clear();
    GetInstallerEngine().Reset();
    GetInstallerEngine().SetEulaAccepted(false);
    SetProgramExitCode(kExitSucceeded);
    SetOSVersionSource(nullptr);
    for (SymbolTable* table : std::vector<SymbolTable*>{&GetInstallerProductData(), &GetInstallerProductDefs(),
                                                        &GetInstallerLocalization(), &GetPageLocalization(),
                                                        &GetPageVisuals()})
      table->Clear();
    // Conditions are switched off by name, so this loop does not put back one that a test sets
    // under a name not listed here.
    for (const char* name : {"SupportedOS", "RecommendedOS", "enUS", "Install-enUS", "Install-deDE",
                             "Install-frFR", "Install-itIT", "FindInstall", "OptionsChanged"})
      GetConditions().Set(name, false);
    ReportV2::Clear();
    // What an earlier test unpacked must not answer for this one.
    const std::string temporary = ReplaceChar(GetInstallerTempFolder(), '\\', '/').c_str();
    // An empty path skips the step; otherwise the folder is removed with its contents and made
    // anew, so that a test finds it present but empty.
    if (!temporary.empty()) {
      (void)Tessaril::File::RemoveDirectoryTree(temporary.c_str());
      (void)Tessaril::File::CreateDirectory(temporary.c_str(), true);
    }
  }

  /// Parses the options ("--name=value") as the program's command line.
  void SetOptions(const std::vector<std::string>& options) {
    // Clearing first keeps the options of an earlier call in the same test from adding to these.
    ClearCommandLine();
    std::vector<const char*> argv{"Installer"};
    // These pointers borrow the caller's strings, which must stay unchanged while the parser reads
    // them.
    for (const std::string& option : options) argv.push_back(option.c_str());
    argv.push_back(nullptr);
    // The closing null is not counted, as with main's argv: one option makes three elements and a
    // count of 2.
    ParseCommandLine(int(argv.size() - 1), argv.data());
  }
  bool StartWith(const std::vector<std::string>& options) {
    SetOptions(options);
    // The result is held back so that the working folder is restored on failure as well as on
    // success; relative paths in the test then mean the same before and after.
    const bool started = InstallerStartup();
    (void)Tessaril::File::SetWorkingDirectory(working_.c_str());
    return started;
  }
  std::string Folder(const std::string& name) {
    const std::string folder = root_ + "/" + name;
    // EXPECT is used because ASSERT cannot return from a function with a value; on failure the
    // test is marked failed, yet still gets the path.
    EXPECT_TRUE(Tessaril::File::CreateDirectory(folder.c_str(), true));
    return folder;
  }
  /// The messages the error sheet showed, in order.
  std::vector<std::string> SheetMessages() const {
    // Messages of all sheets are joined into one list, so the borders between sheets are lost: a
    // sheet with two messages and one with a single message give three entries.
    std::vector<std::string> messages;
    for (const Headless::Sheet& sheet : Headless::Controller::Get().sheets)
      for (const ByteString& message : sheet.messages) messages.push_back(message.c_str());
    return messages;
  }

  std::string working_;
  // Parent of everything Folder makes; TearDown deletes it with its contents.
  std::string root_;
};

}  // namespace TestSupport
