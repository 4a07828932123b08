// The `archive` and `disc` elements through the phase runner: signed
// archives open onto their channels, an archive that fails its signature or
// its open leaves a placeholder (nothing is installed from it, even inside a
// nonfatal block, and its end tag closes only what its start pushed), the
// signature is checked on every open, and discs are found, taken from beside
// the installer, asked for or given up.
#include "ScratchFolderTest.h"

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "ArchiveBuilder.h"
#include "EngineGlobals.h"
#include "Engine/ArchiveOperations.h"
#include "Engine/CommandLine.h"
#include "Engine/ConflictManager.h"
#include "Engine/FileListParser.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressModel.h"
#include "Engine/RepackTargets.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "StrongSignature.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex(const uint8_t* bytes, size_t size) {
  std::string text;
  char pair[3];
  for (size_t i = 0; i < size; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", bytes[i]);
    text += pair;
  }
  return text;
}

// The test key and the text the test archives are signed with.
std::string TestSignature(const char* text = "Signed text") {
  return Hex(SignatureTestKey::kModulus, sizeof SignatureTestKey::kModulus) + "/" +
         Hex(SignatureTestKey::kPublicExponent, sizeof SignatureTestKey::kPublicExponent) + "/" + text;
}

// What an operation inside an `archive` element would install: the payload
// of the newest archive on the stacks, or nothing when that is a placeholder.
struct Sighting {
  bool ran = false;
  bool placeholder = false;
  std::string payload;
};

class ProbeOp : public FileOperation {
 public:
  explicit ProbeOp(Sighting& sighting) : sighting_(sighting) {}
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override {
    sighting_ = Sighting();
    sighting_.ran = true;
    const ArchiveEntry* top = GetInstallerState().GetTopArchiveEntry();
    sighting_.placeholder = !top || top->handle.IsNull();
    if (!sighting_.placeholder) sighting_.payload = ArchiveBuilder::ReadFile(top->handle, "payload.txt");
    return InstallerStatus();
  }

 private:
  Sighting& sighting_;
};

// The start and end of a `nonfatal` block.
class NonfatalOp : public FileOperation {
 public:
  explicit NonfatalOp(bool enter) : enter_(enter) {}
  InstallerStatus Validate() override { return InstallerStatus(); }
  InstallerStatus Execute() override {
    if (enter_)
      GetInstallerState().EnterNonfatal();
    else
      GetInstallerState().LeaveNonfatal();
    return InstallerStatus();
  }

 private:
  bool enter_;
};

class ArchiveOperationsTest : public TestSupport::ScratchFolderTest {
 protected:
  ArchiveOperationsTest() : ScratchFolderTest("ArchiveOperationsTest") {}

  void SetUp() override {
    ScratchFolderTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    ClearCommandLine();
    TestSupport::ResetEngineGlobals();
    ASSERT_TRUE(GetInstallerState().GetJobController().Initialize(2));
    // A signed archive and the same bytes unsigned.
    ArchiveBuilder::Recipe recipe;
    recipe.files.push_back(ArchiveBuilder::PlainFile("payload.txt", "from the signed archive"));
    ASSERT_TRUE(ArchiveBuilder::Write(Path("unsigned.kvx"), recipe));
    unsigned_ = ArchiveBuilder::ReadBytes(Path("unsigned.kvx"));
    signed_ = unsigned_;
    const Bytes block = StrongSignature::Block(unsigned_, 0, "Signed text");
    signed_.insert(signed_.end(), block.begin(), block.end());
    ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("signed.kvx"), signed_));
    ArchiveBuilder::Recipe outer;
    outer.files.push_back(ArchiveBuilder::PlainFile("payload.txt", "outer"));
    ASSERT_TRUE(ArchiveBuilder::Write(Path("outer.kvx"), outer));
  }
  void TearDown() override {
    list_.Clear();
    TestSupport::ResetEngineGlobals();
    ClearCommandLine();
    ScratchFolderTest::TearDown();
  }

  // Appends the operation a factory makes of the attributes (name, value...).
  void Add(FileOperationFactory factory, const std::vector<std::string>& attributes = {}) {
    std::vector<const char*> array;
    for (const std::string& text : attributes) array.push_back(text.c_str());
    array.push_back(nullptr);
    std::unique_ptr<FileOperation> op;
    const InstallerStatus status = factory(op, array.data());
    EXPECT_EQ(status.level, 0) << status.message.c_str();
    list_.Add(std::move(op));
  }
  // An archive of the scratch folder, named as it stands.
  void OpenOp(const std::string& name, std::initializer_list<std::string> more = {}) {
    std::vector<std::string> attributes{"path", Path(name), "origin", "root"};
    attributes.insert(attributes.end(), more.begin(), more.end());
    Add(&OpenArchive::Create, attributes);
  }
  void Probe(Sighting& sighting) { list_.Add(std::unique_ptr<FileOperation>(new ProbeOp(sighting))); }
  void Nonfatal(bool enter) { list_.Add(std::unique_ptr<FileOperation>(new NonfatalOp(enter))); }

  bool Run() {
    errors_.clear();
    return list_.Validate(errors_) && list_.Execute(errors_);
  }
  std::string Errors() const {
    std::string text;
    for (const InstallerStatus& status : errors_) text += std::string(status.message.c_str()) + "\n";
    return text;
  }

  FileOperationList list_;
  FileOperationList::Errors errors_;
  Bytes signed_, unsigned_;
};

TEST_F(ArchiveOperationsTest, ASignedArchiveOpensOntoItsChannel) {
  Sighting inside;
  OpenOp("signed.kvx", {"signature", TestSignature(), "channel", "3"});
  Probe(inside);
  Add(&CloseArchive::Create);
  ASSERT_TRUE(Run()) << Errors();
  EXPECT_FALSE(inside.placeholder);
  EXPECT_EQ(inside.payload, "from the signed archive");
  EXPECT_EQ(GetInstallerState().GetTopChannel(), InstallerState::kNoChannel);
}

// A signature that does not verify: an error that ends the phase, or inside
// a nonfatal block a notice with a placeholder, so that nothing is installed
// from the archive either way; with `weaksignaturecheck` a warning, and the
// archive is used.
TEST_F(ArchiveOperationsTest, AnArchiveThatFailsItsSignatureIsNeverUsed) {
  const struct {
    const char* name;
    bool nonfatal;
    bool weak;
    bool phaseGoesOn;
    bool used;
  } cases[] = {
      {"plain", false, false, false, false},
      {"nonfatal", true, false, true, false},
      {"weaksignaturecheck", false, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    list_.Clear();
    ClearCommandLine();
    Headless::Controller::Get().Reset();  // a stopped phase asked to cancel
    if (c.weak) SetCommandLineOption("1", kOptionWeakSignatureCheck);
    Sighting inside;
    if (c.nonfatal) Nonfatal(true);
    OpenOp("signed.kvx", {"signature", TestSignature("Another text")});
    Probe(inside);
    Add(&CloseArchive::Create);
    if (c.nonfatal) Nonfatal(false);
    EXPECT_EQ(Run(), c.phaseGoesOn) << Errors();
    ASSERT_EQ(errors_.size(), c.nonfatal ? 0u : 1u) << Errors();
    if (!c.nonfatal) {
      EXPECT_EQ(errors_[0].level, c.weak ? 2 : 3);
      EXPECT_NE(std::string(errors_[0].message.c_str()).find("IsCorrupt"), std::string::npos);
    }
    EXPECT_EQ(inside.ran, c.phaseGoesOn);
    EXPECT_EQ(!inside.placeholder && inside.ran, c.used);
    if (c.used) {
      EXPECT_EQ(inside.payload, "from the signed archive");
    }
    EXPECT_EQ(GetInstallerState().GetTopChannel(), InstallerState::kNoChannel);
  }
}

// A retried install opens the file again: a file swapped for an unsigned
// copy between two runs is refused the second time.
TEST_F(ArchiveOperationsTest, TheSignatureIsCheckedOnEveryOpen) {
  Sighting inside;
  OpenOp("signed.kvx", {"signature", TestSignature()});
  Probe(inside);
  Add(&CloseArchive::Create);
  ASSERT_TRUE(Run()) << Errors();
  EXPECT_EQ(inside.payload, "from the signed archive");
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("signed.kvx"), unsigned_));
  inside = Sighting();
  EXPECT_FALSE(Run());
  EXPECT_FALSE(inside.ran);
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_EQ(errors_[0].action.code, kActionFile);
}

// Every start pushes one entry: a missing archive (optional, or not and
// inside a nonfatal block) leaves a placeholder, so its end tag does not
// close the archive around it.
TEST_F(ArchiveOperationsTest, AFailedOpenKeepsTheEndTagsBalanced) {
  for (const bool optional : {false, true}) {
    SCOPED_TRACE(optional);
    list_.Clear();
    Sighting inner, after;
    OpenOp("outer.kvx");
    Nonfatal(true);
    OpenOp("missing.kvx", {"optional", optional ? "1" : "0", "channel", "1"});
    Probe(inner);
    Add(&CloseArchive::Create);
    Nonfatal(false);
    Probe(after);
    Add(&CloseArchive::Create);
    ASSERT_TRUE(Run()) << Errors();
    EXPECT_TRUE(errors_.empty()) << Errors();  // the error became a notice
    EXPECT_TRUE(inner.placeholder);
    EXPECT_EQ(after.payload, "outer");
    EXPECT_EQ(GetInstallerState().GetTopChannel(), InstallerState::kNoChannel);
  }
}

TEST_F(ArchiveOperationsTest, ValidationAndOpenMessages) {
  const struct {
    std::vector<std::string> attributes;
    const char* message;
  } cases[] = {
      {{"origin", "root"}, "Path left unspecified."},
      {{"path", "x.kvx", "channel", "8"}, "Invalid channel 8."},
      {{"path", "x.kvx", "input", "-1"}, "Invalid channel -1."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<const char*> array;
    for (const std::string& text : c.attributes) array.push_back(text.c_str());
    array.push_back(nullptr);
    std::unique_ptr<FileOperation> op;
    ASSERT_EQ(OpenArchive::Create(op, array.data()).level, 0);
    const InstallerStatus status = op->Validate();
    EXPECT_EQ(status.level, 3);
    EXPECT_NE(std::string(status.message.c_str()).find(c.message), std::string::npos) << status.message.c_str();
  }
  std::unique_ptr<FileOperation> op;
  const char* origin[] = {"origin", "nowhere", nullptr};
  EXPECT_NE(std::string(OpenArchive::Create(op, origin).message.c_str()).find("Unrecognized origin \"nowhere\""),
            std::string::npos);
  // A missing archive that is not optional names the file.
  OpenOp("missing.kvx");
  EXPECT_FALSE(Run());
  ASSERT_EQ(errors_.size(), 1u);
  EXPECT_NE(std::string(errors_[0].message.c_str()).find("missing.kvx"), std::string::npos);
  EXPECT_EQ(errors_[0].action.code, kActionFile);
}

// The disc: a mounted volume of that label, else the check file beside the
// installer, else the user is asked (with the disc-swap sound); giving up
// cancels the install.
TEST_F(ArchiveOperationsTest, DiscsAreFoundTakenFromBesideTheInstallerOrAskedFor) {
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("beside.dat"), Bytes(1, 'x')));
  const struct {
    const char* name;
    const char* checkFile;
    bool mounted;
    const char* answer;
    int32_t level;
    const char* source;
    bool asked;
  } cases[] = {
      {"mounted", "disc.dat", true, nullptr, 0, "E:\\", false},
      {"beside", "beside.dat", false, nullptr, 0, "<bootstrap>", false},
      {"asked", "disc.dat", false, "F:\\", 0, "F:\\", true},
      {"given up", "disc.dat", false, nullptr, 4, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headless::Controller& controller = Headless::Controller::Get();
    controller.Reset();
    controller.bootstrapPath = ToWindowsPath(folder_.c_str()) + "\\";
    if (c.mounted) controller.machine.discs.push_back({"GAME_DISC_2", "E:\\"});
    if (c.answer) controller.discAnswers.push_back(c.answer);
    GetInstallerState().SetPath(InstallerState::kSourcePath, "");
    std::unique_ptr<FileOperation> op;
    const char* attributes[] = {"with_file", c.checkFile, "with_title", "GAME_DISC_2", "name", "Disc 2", nullptr};
    ASSERT_EQ(RequestCD::Create(op, attributes).level, 0);
    ASSERT_EQ(op->Validate().level, 0);
    const InstallerStatus status = op->Execute();
    EXPECT_EQ(status.level, c.level) << status.message.c_str();
    const std::string expected = std::string(c.source) == "<bootstrap>" ? controller.bootstrapPath.c_str() : c.source;
    EXPECT_EQ(GetInstallerState().GetPath(InstallerState::kSourcePath).c_str(), expected);
    EXPECT_EQ(controller.discRequests.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(controller.sounds.size(), c.asked ? 1u : 0u);
    EXPECT_EQ(controller.IsCancelRequested(), c.level == 4);
  }
  std::unique_ptr<FileOperation> op;
  const char* unnamed[] = {"with_file", "x", nullptr};
  ASSERT_EQ(RequestCD::Create(op, unnamed).level, 0);
  EXPECT_NE(std::string(op->Validate().message.c_str()).find("CD name left unspecified."), std::string::npos);
  const char* bare[] = {"name", "Disc", nullptr};
  ASSERT_EQ(RequestCD::Create(op, bare).level, 0);
  EXPECT_NE(std::string(op->Validate().message.c_str()).find("CD title and check file left unspecified."),
            std::string::npos);
}

// The elements reach their classes through the script parser, and a
// `repack_into` scope makes and releases its target in every phase.
TEST_F(ArchiveOperationsTest, TheScriptElementsParseIntoTheirOperations) {
  const std::string script =
      "<install_script>"
      "<disc name=\"Disc 1\" with_title=\"GAME_DISC_1\">"
      "<archive path=\"data.kvx\" optional=\"1\"><repack_into type=\"file\"></repack_into></archive>"
      "</disc>"
      "<repack_into type=\"streamkvx\" container=\"s.kvx\"></repack_into>"
      "<repack_into type=\"bogus\"></repack_into>"
      "</install_script>";
  ASSERT_TRUE(ArchiveBuilder::WriteBytes(Path("script.xml"), Bytes(script.begin(), script.end())));
  // The bogus type is refused (the root element is the test's own, and no
  // table knows it either).
  EXPECT_EQ(FileListParser::LoadFromFile(Path("script.xml").c_str(), list_).level, 3);
  ASSERT_EQ(list_.GetCount(), 10u);
  EXPECT_NE(dynamic_cast<RequestCD*>(&list_.GetAt(0)), nullptr);
  EXPECT_NE(dynamic_cast<OpenArchive*>(&list_.GetAt(1)), nullptr);
  EXPECT_NE(dynamic_cast<OpenRepackTarget*>(&list_.GetAt(2)), nullptr);
  EXPECT_NE(dynamic_cast<CloseRepackTarget*>(&list_.GetAt(3)), nullptr);
  EXPECT_NE(dynamic_cast<CloseArchive*>(&list_.GetAt(4)), nullptr);
  EXPECT_NE(dynamic_cast<CloseCD*>(&list_.GetAt(5)), nullptr);
  // The streamed type without a size warns; the bogus one was never set.
  EXPECT_EQ(list_.GetAt(6).Validate().level, 2);
  const InstallerStatus unset = list_.GetAt(8).Validate();
  EXPECT_NE(std::string(unset.message.c_str()).find("Repack type left unspecified."), std::string::npos);
  // The file target is current between its tags and gone after them.
  EXPECT_EQ(list_.GetAt(2).CalculateDiskSpaceAndInstallDuration().level, 0);
  EXPECT_NE(dynamic_cast<FileTarget*>(GetInstallerState().GetRepackTarget()), nullptr);
  EXPECT_EQ(list_.GetAt(3).CalculateDiskSpaceAndInstallDuration().level, 0);
  EXPECT_EQ(GetInstallerState().GetRepackTarget(), nullptr);
  // The end tag without a current target does nothing.
  EXPECT_EQ(list_.GetAt(3).Execute().level, 0);
}

}  // namespace
