// The install log (a golden file, the earlier-content limits, the path) and
// the message log (the `errors` file, the silent cancel, the dialog).
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "Engine/CommandLine.h"
#include "Engine/InstallLog.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Engine/InstallerState.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "ScratchFolder.h"
#include "TestThread.h"

namespace {

// Gives each test an empty log, command line and product data, all shared by the process, and a
// scratch folder that serves as the install folder.
class InstallLogTest : public testing::Test {
 protected:
  void SetUp() override {
    ClearCommandLine();
    Headless::Controller::Get().Reset();
    GetInstallLog().Clear();
    GetInstallerLocalization().Clear();
    // These two words become the "Warning: " and "Error: " prefixes of the saved lines.
    GetInstallerLocalization().DefineSymbol("Warning", "Warning");
    GetInstallerLocalization().DefineSymbol("Error", "Error");
    GetInstallerProductData().Clear();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("InstallLogTest", &created);
    ASSERT_TRUE(created);
    // GetInstallLogPath builds on the install folder, so the default log path falls inside the
    // scratch folder.
    GetInstallerState().SetPath(InstallerState::kInstallFolder, root_.c_str());
  }
  void TearDown() override {
    ClearCommandLine();
    GetInstallLog().Clear();
    GetInstallerLocalization().Clear();
    GetInstallerProductData().Clear();
    Headless::Controller::Get().Reset();
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }

  ByteString PathOf(const char* name) const { return ToWindowsPath((root_ + "/" + name).c_str()); }
  static void WriteFile(const ByteString& path, const std::string& bytes) {
    InstallerFile file;
    ASSERT_EQ(file.Create(path).level, 0);
    // Empty input skips the write and leaves a created file of zero bytes, which the size 0 case
    // below uses.
    if (!bytes.empty()) {
      ASSERT_EQ(file.Overwrite(static_cast<uint32_t>(bytes.size()), bytes.data()).level, 0);
    }
    ASSERT_EQ(file.Close().level, 0);
  }
  // A failed read returns a marker instead of an empty string, so a missing file cannot pass for
  // an empty one.
  static std::string ReadFile(const ByteString& path) {
    ByteBuffer buffer;
    if (ReadFileIntoBuffer(path, buffer).level != 0) return "<unreadable>";
    // Built from the byte count, so a zero byte in the file would not shorten the text.
    return std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Count());
  }

  std::string root_;
};

TEST_F(InstallLogTest, SavedLogIsTheProductNameThisRunsLinesAndTheEarlierLog) {
  GetInstallerProductData().DefineSymbol("DisplayProductName", "Tessaril <Demo>");
  GetInstallerProductData().DefineSymbol("LogFileName", "Install Log");
  const ByteString path = GetInstallLogPath();
  EXPECT_EQ(path, ReplaceChar(AppendCharIfMissing(ToWindowsPath(root_.c_str()), '\\') + "Install Log.html", '\\', '/'));
  // The earlier text is already escaped; Save must copy it as it is, or "&lt;" would turn into
  // "&amp;lt;".
  WriteFile(path, "Tessaril &lt;Demo&gt;older line\r\n");

  InstallLog& log = GetInstallLog();
  ASSERT_EQ(log.Open(path).level, 0);
  // IsEmpty looks at this run's lines only: the earlier content just opened does not count.
  EXPECT_TRUE(log.IsEmpty());
  // Of the special characters here, the angle brackets, the ampersand and the double quotes are
  // escaped; the apostrophe and the backslash pass unchanged.
  log.AddLine("Copied <a> & \"b\" 'c' to C:\\Game");
  // Warnings and errors get their localized word in front, while notices and stops are written as
  // the bare message.
  log.AddResult(InstallerStatus::Warning("disk <low>"));
  log.AddResult(InstallerStatus::Error("failed & stopped"));
  log.AddResult(InstallerStatus::Notice("a notice"));
  log.AddResult(InstallerStatus::Stopped("{InstallCanceled}"));
  log.AddResult(InstallerStatus());                       // no message: no line
  log.AddResult(InstallerStatus::Warning(ByteString()));  // likewise
  EXPECT_FALSE(log.IsEmpty());
  ASSERT_EQ(log.Save(path).level, 0);

  // The product name and the lines escaped, then the earlier file as it was.
  EXPECT_EQ(ReadFile(path),
            "Tessaril &lt;Demo&gt;"
            "Copied &lt;a&gt; &amp; &quot;b&quot; 'c' to C:\\Game\r\n"
            "Warning: disk &lt;low&gt;\r\n"
            "Error: failed &amp; stopped\r\n"
            "a notice\r\n"
            "{InstallCanceled}\r\n"
            "Tessaril &lt;Demo&gt;older line\r\n");
  log.Clear();
  EXPECT_TRUE(log.IsEmpty());
}

TEST_F(InstallLogTest, EarlierLogIsKeptBelowTheLimitOnly) {
  GetInstallerProductData().DefineSymbol("DisplayProductName", "P");
  const ByteString path = PathOf("Log.html");
  // The limit itself is already too large, and content of that size is dropped whole, not
  // shortened. For size 0 `kept` makes no difference, since there is nothing to append.
  const struct {
    size_t size;
    bool kept;
  } cases[] = {
      {0, false}, {1, true}, {InstallLog::kEarlierContentLimit - 1, true}, {InstallLog::kEarlierContentLimit, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string earlier(c.size, 'e');
    WriteFile(path, earlier);
    InstallLog& log = GetInstallLog();
    ASSERT_EQ(log.Open(path).level, 0);
    log.AddLine("new");
    ASSERT_EQ(log.Save(path).level, 0);
    // For size 1 this is "Pnew", a line end and a single "e".
    EXPECT_EQ(ReadFile(path), "Pnew\r\n" + (c.kept ? earlier : std::string()));
    // The log is one object for the process; without this the next size would also save this
    // round's "new".
    log.Clear();
  }
  // No earlier file at all: a new log.
  ASSERT_EQ(GetInstallLog().Open(PathOf("None.html")).level, 0);
  // Opening a missing file succeeds, and the saved log is then just the product name and this
  // line.
  GetInstallLog().AddLine("x");
  ASSERT_EQ(GetInstallLog().Save(PathOf("None.html")).level, 0);
  EXPECT_EQ(ReadFile(PathOf("None.html")), "Px\r\n");
}

TEST_F(InstallLogTest, LogPathNeedsALogFileNameAndIsNeverCut) {
  // SetUp cleared the product data, so no LogFileName exists yet and the path is empty.
  EXPECT_EQ(GetInstallLogPath(), "");
  GetInstallerProductData().DefineSymbol("LogFileName", std::string(2000, 'n').c_str());
  EXPECT_EQ(GetInstallLogPath(), "");  // a cut path would name another file
  GetInstallerState().SetPath(InstallerState::kInstallFolder, "C:\\Games\\Demo\\");
  GetInstallerProductData().DefineSymbol("LogFileName", "Log");
  EXPECT_EQ(GetInstallLogPath(), "C:/Games/Demo/Log.html");
  // With or without a final separator, and with either kind of slash, the folder gives the same
  // path.
  GetInstallerState().SetPath(InstallerState::kInstallFolder, "C:/Games/Demo");
  EXPECT_EQ(GetInstallLogPath(), "C:/Games/Demo/Log.html");
}

TEST_F(InstallLogTest, LinesFromManyThreadsAreAllKept) {
  GetInstallerProductData().DefineSymbol("DisplayProductName", "P");
  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  {
    // The threads are destroyed at the end of this block, before Save is called.
    std::vector<std::unique_ptr<TestSupport::TestThread>> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back(new TestSupport::TestThread([] {
        for (int i = 0; i < kLines; ++i) GetInstallLog().AddLine("line");
      }));
  }
  ASSERT_EQ(GetInstallLog().Save(PathOf("Threads.html")).level, 0);
  // The lines are identical, so the order in which the threads add them does not matter: 4 * 500 =
  // 2000 whole lines must follow the "P".
  std::string expected = "P";
  for (int i = 0; i < kThreads * kLines; ++i) expected += "line\r\n";
  EXPECT_EQ(ReadFile(PathOf("Threads.html")), expected);
}

TEST_F(InstallLogTest, ErrorsOptionAppendsBlocksAndAnswersWithTheDefaultButton) {
  const ByteString path = PathOf("Messages.log");
  // With this option set, the messages go to the named file and no dialog is shown.
  SetCommandLineOption(path.c_str(), kOptionErrors);
  StatusList statuses;
  // One status of each kind. Unlike in the install log, the success without a message still gets a
  // line.
  statuses.push_back(InstallerStatus());
  statuses.push_back(InstallerStatus::Notice("note"));
  statuses.push_back(InstallerStatus::Warning("warned"));
  statuses.push_back(InstallerStatus::Error("failed"));
  statuses.push_back(InstallerStatus::Stopped("stopped"));
  // The last argument is the default button: 2 answers "Cancel" and 1 answers "OK". The answer is
  // both returned and written as the CLICKED line, and the second call appends its block after the
  // first.
  EXPECT_EQ(AppendMessageLog(statuses, "Title", "OK", "Cancel", 2), 2);
  EXPECT_EQ(AppendMessageLog(StatusList(1, InstallerStatus::Stopped("")), "Title", "OK", nullptr, 1), 1);
  EXPECT_TRUE(Headless::Controller::Get().sheets.empty());

  // The time varies, so only its shape is matched. The day is two characters wide, with a space
  // before a single digit.
  const std::string header =
      "====  Message Log [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] \\d\\d:\\d\\d:\\d\\d \\d{4}  ====";
  // The level words are padded on the left to the seven characters of "SUCCESS", which lines up
  // the colons.
  const std::regex expected("\r\n" + header +
                            "\r\n"
                            "SUCCESS: \r\n"
                            "MESSAGE: note\r\n"
                            "WARNING: warned\r\n"
                            "  ERROR: failed\r\n"
                            " CANCEL: stopped\r\n"
                            "CLICKED: Cancel\r\n"
                            "\r\n" +
                            header +
                            "\r\n"
                            " CANCEL: \r\n"
                            "CLICKED: OK\r\n");
  const std::string text = ReadFile(path);
  // regex_match has to cover the whole file, so stray text before, between or after the two blocks
  // fails too.
  EXPECT_TRUE(std::regex_match(text, expected)) << text;

  // A log that cannot be created: nothing written, the default answer.
  SetCommandLineOption(PathOf("No/Such/Folder/Messages.log").c_str(), kOptionErrors);
  EXPECT_EQ(AppendMessageLog(statuses, "Title", "OK", "Cancel", 1), 1);
  EXPECT_TRUE(Headless::Controller::Get().sheets.empty());
}

TEST_F(InstallLogTest, WithoutErrorsOptionTheDialogAnswersExceptForASilentCancel) {
  Headless::Controller& controller = Headless::Controller::Get();
  // The scripted dialog would answer 2, and the next call's default is 2 as well, so its result of
  // 1 can come from neither.
  controller.sheetAnswer = 2;
  // A lone stop with an empty message and no second button leaves nothing to tell or choose:
  // button 1 is returned without a dialog.
  EXPECT_EQ(AppendMessageLog(StatusList(1, InstallerStatus::Stopped("")), "T", "OK", nullptr, 2), 1);
  EXPECT_TRUE(controller.sheets.empty());

  StatusList statuses;
  statuses.push_back(InstallerStatus::Error("failed"));
  statuses.push_back(InstallerStatus());
  // The default is 1 but the result is 2: without the errors option the dialog's answer counts.
  EXPECT_EQ(AppendMessageLog(statuses, "T", "Retry", "Cancel", 1), 2);
  ASSERT_EQ(controller.sheets.size(), 1u);
  EXPECT_EQ(controller.sheets[0].title, "T");
  // The success without a message is left out of the dialog.
  EXPECT_EQ(controller.sheets[0].messages, std::vector<ByteString>{"failed"});
  EXPECT_EQ(controller.sheets[0].firstButton, "Retry");
  EXPECT_EQ(controller.sheets[0].secondButton, "Cancel");
  // A stopped status with a second button is shown.
  EXPECT_EQ(AppendMessageLog(StatusList(1, InstallerStatus::Stopped("")), "T", "OK", "Cancel", 1), 2);
  // Sheets add up within a test, so 2 means that this last call showed one more.
  EXPECT_EQ(controller.sheets.size(), 2u);
}

}  // namespace
