// The fatal-error report's platform-neutral parts: the record and its claim,
// titles and dialog text, CR LF text, hex dumps, the text report file, the
// crash sections, the reporter's command line, assertions, the stack capture
// and the module records read from PE headers (hand-made images in memory).
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "DebugLineWriter.h"
#include "GTest.h"
#include "ScratchFolderTest.h"
#include "Tessaril/Debug.h"
#include "Tessaril/SystemInfo.h"

using namespace Tessaril::Debug;

namespace {

// Carriage returns must survive the read, because callers compare "\r\n" sequences and fixed
// offsets in the result.
std::string ReadFile(const std::string& path) {
  const std::vector<uint8_t> bytes = TestSupport::ReadBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

// A claimed record, released at the end of the test.
struct ClaimedReport {
  // Acquire gives null while another holder has the record, so a test has to check or rely on the
  // claim before using it.
  ClaimedReport() : report(ErrorReport::Acquire()) {}
  ~ClaimedReport() {
    // A failed claim must not release the record, which then belongs to somebody else.
    if (report) ErrorReport::Release(report);
  }
  ErrorReport* report;
};

}  // namespace

// The result opens with a CR LF and ends with one, and a bare "\n" and a "\r\n" both come out as a
// single CR LF. A final line end in the text is not doubled: "x\n" gives "\r\nx\r\n", just as "x"
// would. Null counts as the empty text.
TEST(DebugReport, TextsGetCRLFLineEnds) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"a\nb", "\r\na\r\nb\r\n"},
      {"a\r\nb", "\r\na\r\nb\r\n"},
      {"", "\r\n\r\n"},
      {nullptr, "\r\n\r\n"},
      {"x\n", "\r\nx\r\n"},
      {"\n\n", "\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    char out[64];
    const size_t length = FormatTextCRLF(out, sizeof out, c.text);
    EXPECT_STREQ(out, c.expected) << (c.text ? c.text : "(null)");
    EXPECT_EQ(length, std::strlen(c.expected));
  }
  // Five bytes hold four characters and the terminator: the leading CR LF uses two, which leaves
  // "ab". The return value is the length written, not the length the whole text would need.
  char tiny[5];
  EXPECT_EQ(FormatTextCRLF(tiny, sizeof tiny, "abcdef"), 4u);  // cut, terminated
  EXPECT_STREQ(tiny, "\r\nab");
}

// A line covers 16 bytes and a started line is completed, so asking for 20 bytes dumps 32. That is
// why the array holds 32 bytes although fewer are requested.
TEST(DebugReport, HexDumpWritesWholeLinesAndStopsAtUnreadableMemory) {
  unsigned char bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<unsigned char>('A' + i);
  // An unprintable value, to show that the text column puts a dot in its place while the hex
  // column keeps 07.
  bytes[1] = 0x07;
  TestSupport::LineWriter writer;
  WriteHexDump(&writer, bytes, 20);
  ASSERT_EQ(writer.lines.size(), 2u);
  char address[32];
  std::snprintf(address, sizeof address, "%016llX: ", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(bytes)));
  EXPECT_EQ(writer.lines[0], std::string(address) + "41 07 43 44  45 46 47 48  49 4A 4B 4C  4D 4E 4F 50  A.CDEFGHIJKLMNOP");
  // The second line runs from 'A' + 16 to 'A' + 31, that is 'Q' to '`', which includes the 12
  // bytes past the requested 20.
  EXPECT_EQ(writer.lines[1].substr(writer.lines[1].size() - 16), "QRSTUVWXYZ[\\]^_`");

  TestSupport::LineWriter unreadable;
  // Address 16 lies in the unmapped first page. The 64 bytes would make four lines, but the dump
  // ends after the one that carries the message.
  WriteHexDump(&unreadable, reinterpret_cast<const void*>(16), 64);
  ASSERT_EQ(unreadable.lines.size(), 1u);
  EXPECT_NE(unreadable.lines[0].find("<can't read from this address>"), std::string::npos);
}

// There is one record for the whole process. The test dirties it, releases it and claims it again:
// the same address must come back with its defaults, so that no report shows values left from the
// one before.
TEST(DebugReport, TheRecordIsClaimedOnceAndResetOnEachClaim) {
  ErrorReport* report = ErrorReport::Acquire();
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(ErrorReport::Acquire(), nullptr);
  report->line = 7;
  report->kind = kKindAssertionFailure;
  report->texts->reportTitle[0] = 'x';
  ErrorReport::Release(report);
  ClaimedReport again;
  ASSERT_EQ(again.report, report);
  EXPECT_EQ(report->line, -1);
  EXPECT_EQ(report->kind, kKindFatalException);
  EXPECT_EQ(report->exitCode, 1);
  EXPECT_EQ(report->text, nullptr);
  EXPECT_EQ(report->crashContext, nullptr);
  EXPECT_EQ(report->texts->reportTitle[0], '\0');
}

// The number after '#' is the low part of the kind in decimal: 0x13370002 gives 2 and 0x42 gives
// 66. A kind without a known name still gets a title.
TEST(DebugReport, TitlesAndDialogTextFollowTheKind) {
  char title[128];
  FormatReportTitle(title, sizeof title, kKindAssertionFailure);
  EXPECT_STREQ(title, "ERROR #2 (0x13370002) Assertion Failure");
  FormatReportTitle(title, sizeof title, kKindFatalException);
  EXPECT_STREQ(title, "ERROR #1 (0x13370001) Fatal Exception");
  FormatReportTitle(title, sizeof title, 0x42);
  EXPECT_STREQ(title, "ERROR #66 (0x00000042) Unknown Error");

  ClaimedReport claimed;
  ErrorReport& report = *claimed.report;
  report.kind = kKindAssertionFailure;
  report.text = "Source/Engine/Thing.cpp";
  report.line = 42;
  report.detail = "count > 0";
  std::strcpy(report.texts->reportTitle, "ERROR #2 (0x13370002) Assertion Failure");
  std::strcpy(report.texts->programPath, "/Apps/Installer");
  FormatOneLineTitle(title, sizeof title, report);
  // 322371586 is 0x13370002 in decimal. File, line and error number stand in the form compilers
  // use for their messages.
  EXPECT_STREQ(title, "Source/Engine/Thing.cpp(42) : error 322371586: ERROR #2 (0x13370002) Assertion Failure");
  char dialog[2048];
  FormatDialogText(dialog, sizeof dialog, report);
  EXPECT_STREQ(dialog,
               "This application has encountered a critical error:\n\nERROR #2 (0x13370002) Assertion Failure\n"
               "Program:\t/Apps/Installer\nFile:\tSource/Engine/Thing.cpp\nLine:\t42\nExpression:\tcount > 0\n");

  CrashContext context;
  context.Clear();
  context.threadId = 0x1234;
  report.kind = kKindFatalException;
  report.text = "boom";
  // With line -1 the title drops the parenthesised number: "boom : error", not "boom(-1) : error".
  report.line = -1;
  report.detail = nullptr;
  report.crashContext = &context;
  FormatOneLineTitle(title, sizeof title, report);
  // The 22 characters end right after the decimal error number. What follows is left out of the
  // comparison, as reportTitle still holds the assertion's title from above.
  EXPECT_EQ(std::string(title).substr(0, 22), "boom : error 322371585");
  FormatDialogText(dialog, sizeof dialog, report);
  EXPECT_NE(std::string(dialog).find("Exception:\tboom\n\n\n\nCrashed Thread:\t0x00001234\n"), std::string::npos);
}

TEST(DebugReport, ExceptionNamesAndAccessViolationSentences) {
  char name[40];
  GetExceptionName(0xC0000005, name, sizeof name);
  EXPECT_STREQ(name, "ACCESS_VIOLATION");
  GetExceptionName(0xC00000FD, name, sizeof name);
  EXPECT_STREQ(name, "STACK_OVERFLOW");
  GetExceptionName(0x80000003, name, sizeof name);
  EXPECT_STREQ(name, "BREAKPOINT");

  char description[120];
  // The code is padded to 16 hex digits, the segment to 4 and the address to 16, so 0x33 and
  // 0x401000 appear as 0033:0000000000401000.
  FormatExceptionDescription(description, sizeof description, 0xC0000005, 0x33, 0x401000);
  EXPECT_STREQ(description, "0x00000000C0000005 (ACCESS_VIOLATION) at 0033:0000000000401000");

  char detail[256];
  const char* verbs[] = {"read", "written", "executed"};
  // The operation values Windows passes with an access violation: 0 for a read, 1 for a write, 8
  // for an execution. Each pairs with the verb at the same index.
  const uint64_t operations[] = {0, 1, 8};
  for (int i = 0; i < 3; ++i) {
    FormatAccessViolationDetail(detail, sizeof detail, 0x1000, operations[i], 0);
    EXPECT_EQ(std::string(detail), std::string("The instruction at \"0x0000000000001000\" referenced memory at "
                                "\"0x0000000000000000\".\nThe memory could not be ") +
                        verbs[i] + ".");
  }
}

TEST(DebugReport, TheReporterGetsBothPathsQuoted) {
  char line[520];
  ASSERT_TRUE(BuildReporterCommandLine(line, sizeof line, "C:\\Program Files\\Reporter.exe",
                                       "C:\\Game\\Errors\\2026-12-19 14.03.59 Crash.txt"));
  EXPECT_STREQ(line, "\"C:\\Program Files\\Reporter.exe\" \"C:\\Game\\Errors\\2026-12-19 14.03.59 Crash.txt\"");
  EXPECT_FALSE(BuildReporterCommandLine(line, 10, "Reporter.exe", "report.txt"));  // does not fit
  // A quote inside a path would end the quoted argument early and turn the rest into arguments of
  // its own, so such a path is refused, not escaped.
  EXPECT_FALSE(BuildReporterCommandLine(line, sizeof line, "Reporter.exe", "a\" /evil \"b"));
}

// The context is built by hand, with its instruction and stack pointers aimed at local arrays, so
// that the memory dumps read known bytes.
TEST(DebugReport, TheCrashSectionsShowRegistersFramesAndMemory) {
  CrashContext context;
  context.Clear();
  const char* names[] = {"RAX", "RBX", "RCX", "RDX", "CS"};
  // The last argument is the number of hex digits: CS with value 0x14 and width 4 prints as 0014,
  // the others with 16 digits.
  for (int i = 0; i < 5; ++i) context.AddRegister(names[i], 0x10 + i, i == 4 ? 4 : 16);
  // Five registers are already in, so 200 more would make 205. AddRegister ignores those beyond
  // the 128 the context can hold.
  for (int i = 0; i < 200; ++i) context.AddRegister("R", 0, 8);
  EXPECT_EQ(context.registerCount, 128);
  static const unsigned char code[64] = {0x90, 0xC3};
  // 160 entries of 8 bytes are 1280 bytes, enough for the 1024 byte stack dump to stay inside the
  // array.
  uint64_t stack[160] = {};
  context.instructionPointer = reinterpret_cast<uintptr_t>(code);
  context.stackPointer = reinterpret_cast<uintptr_t>(stack);
  context.framePointer = 0;
  // Hides the filler registers again, so that the section shows just the five named ones: four on
  // the first line, CS on the next.
  context.registerCount = 5;
  TestSupport::LineWriter writer;
  WriteCrashReport(0, &writer, 0, &context);
  const std::string text = writer.Joined();
  EXPECT_NE(text.find("    x86_64 Registers\n"), std::string::npos);
  EXPECT_NE(text.find("      RAX = 0000000000000010        RBX = 0000000000000011        RCX = 0000000000000012"
                      "        RDX = 0000000000000013\n       CS = 0014\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Code: 16 bytes starting at (RIP = "), std::string::npos);
  EXPECT_NE(text.find("90 C3 00 00"), std::string::npos);
  EXPECT_NE(text.find("Stack: 1024 bytes starting at (RSP = "), std::string::npos);
  EXPECT_NE(text.find("    Loaded Modules\n"), std::string::npos);
  EXPECT_EQ(writer.lines.front(), std::string(78, '-'));
  EXPECT_EQ(writer.lines.back(), std::string(78, '-'));

  // Without a context: neither registers nor memory (their sections'
  // headings; the frames may name this test, whose name holds the words).
  TestSupport::LineWriter plain;
  WriteCrashReport(0, &plain, 0, nullptr);
  EXPECT_EQ(plain.Joined().find("    x86_64 Registers\n"), std::string::npos) << plain.Joined();
  EXPECT_EQ(plain.Joined().find("    Memory Dump\n"), std::string::npos) << plain.Joined();
}

TEST(DebugReport, BuildInformationComesFromTheProgramInformation) {
  // The settings are shared by the whole process. They are put back at the end, since the text
  // report test expects the default "(build 0)" in its header.
  ProgramInfo saved = GetReportSettings().program;
  GetReportSettings().program = ProgramInfo{"Tessaril", "Installer", 12, 3456};
  char text[256] = "";
  EXPECT_TRUE(FormatBuildInfo(text, sizeof text));
  EXPECT_STREQ(text, "Project: 12\nBuild: 3456\nProject Name: Tessaril\n\n");
  GetReportSettings().program = saved;
}

// Holds the claim for the length of a test. ReportInto dereferences it unchecked, so the record
// must be free when the fixture is constructed.
class DebugReportFiles : public TestSupport::ScratchFolderTest {
 protected:
  DebugReportFiles() : ScratchFolderTest("DebugReport") {}
  /// The claimed report, writing into `folder` with a fixed time stamp.
  ErrorReport& ReportInto(const std::string& folder) {
    ErrorReport& report = *claimed_.report;
    std::snprintf(report.texts->reportFolder, sizeof report.texts->reportFolder, "%s", folder.c_str());
    // A fixed stamp makes the file name predictable: stamp, space, the name given to
    // OpenErrorLogWriter, ".txt".
    std::strcpy(report.texts->timeStamp, "2026-12-19 14.03.59");
    return report;
  }

 private:
  ClaimedReport claimed_;
};

TEST_F(DebugReportFiles, ATextReportHasItsHeaderAndCRLFText) {
  ErrorReport& report = ReportInto(folder_);
  // GetReportWriter writes into this file until CloseErrorLogWriter. The file is read back only
  // after the close.
  ASSERT_TRUE(OpenErrorLogWriter(&report, "Error", "line one\nline two"));
  GetReportWriter().Printf("after %d", 1);
  CloseErrorLogWriter();
  const std::string path = folder_ + "/2026-12-19 14.03.59 Error.txt";
  // 29 is the length of the file name alone. The folder part is not compared.
  EXPECT_EQ(std::string(GetLastReportPath()).substr(std::string(GetLastReportPath()).size() - 29),
            "2026-12-19 14.03.59 Error.txt");
  const std::string text = ReadFile(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.substr(0, 80), std::string(78, '=') + "\r\n");
  EXPECT_NE(text.find(":  (build 0)\r\n\r\nExe:      "), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nTime:     "), std::string::npos);
  EXPECT_NE(text.find("\r\nUser:     "), std::string::npos);
  EXPECT_NE(text.find("\r\nComputer: "), std::string::npos);
  // The text has the shape FormatTextCRLF gives it, with an empty line before it. The Printf
  // output ends up as a line of its own although its format has no line end.
  EXPECT_NE(text.find(std::string(78, '-') + "\r\n\r\nline one\r\nline two\r\nafter 1\r\n"), std::string::npos)
      << text;
}

TEST_F(DebugReportFiles, AMissingReportFolderGivesNoReport) {
  EXPECT_FALSE(OpenErrorLogWriter(&ReportInto(folder_ + "/missing"), "Crash", "text"));
}

TEST(DebugReport, AssertionLinesAppendToTheAssertLogBesideTheProgram) {
  char line[2048];
  FormatAssertionLine(line, sizeof line, "x > 0", "bad x", "Source\\Engine\\Thing.cpp", 12);
  const std::string text = line;
  ASSERT_GE(text.size(), 20u);
  EXPECT_EQ(text[4], '/');
  // The first 19 characters depend on the time of the run, so only the slash at index 4 is checked
  // in them. Backslashes in the source path come out as slashes.
  EXPECT_EQ(text.substr(19), "  Source/Engine/Thing.cpp(12) : Assertion failed: x > 0  \"bad x\"\n");

  char folder[512];
  ASSERT_TRUE(Tessaril::System::GetExecutableDirectory(folder, sizeof folder));
  const std::string log = std::string(folder) + "/Errors/Assert.log";
  auto countLines = [&] {
    const std::string content = ReadFile(log);
    size_t lines = 0;
    for (char c : content) lines += c == '\n';
    return lines;
  };
  // The log lies beside the program and is appended to, so earlier runs may have left lines in it.
  // Only the difference counts.
  const size_t before = countLines();
  // Lets AssertionFailed return to the test after logging. It is switched off again below, because
  // the setting is process-wide.
  GetReportSettings().continueAfterAssertion = true;
  AssertionFailed("first", "one", __FILE__, __LINE__);
  AssertionFailed("second", "two", __FILE__, __LINE__);
  GetReportSettings().continueAfterAssertion = false;
  EXPECT_EQ(countLines(), before + 2);
  const std::string content = ReadFile(log);
  EXPECT_NE(content.find("Assertion failed: second  \"two\"\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Module records

namespace {

// A PE32+ image in memory: DOS header, NT header, optional header with 16
// data directories, and optionally a debug directory and its CodeView data.
struct PeImage {
  alignas(8) unsigned char bytes[2048] = {};
  void Put16(size_t at, uint16_t v) { std::memcpy(bytes + at, &v, 2); }
  void Put32(size_t at, uint32_t v) { std::memcpy(bytes + at, &v, 4); }
  // The NT signature is at 0x80, the file header at 0x84 and the optional header 20 bytes later at
  // 0x98. The optional header's 240 bytes are 112 fixed ones plus 16 directories of 8.
  PeImage() {
    bytes[0] = 'M';
    bytes[1] = 'Z';
    Put32(0x3C, 0x80);
    std::memcpy(bytes + 0x80, "PE\0\0", 4);
    Put16(0x84 + 16, 240);      // SizeOfOptionalHeader
    Put32(0x84 + 4, 0x5A5A1234);  // TimeDateStamp
    Put16(0x98, 0x20B);         // PE32+
    Put32(0x98 + 56, 0x3000);   // SizeOfImage
    Put32(0x98 + 108, 16);      // NumberOfRvaAndSizes
  }
  void AddDebug(const char* magic, const char* pdb) {
    // Directory 6 is the debug directory, and 28 bytes make exactly one entry. The image is laid
    // out as if loaded, so relative addresses such as 0x300 and 0x400 are plain indexes into
    // bytes.
    Put32(0x98 + 112 + 6 * 8, 0x300);  // debug directory
    Put32(0x98 + 112 + 6 * 8 + 4, 28);
    Put32(0x300 + 12, 2);      // CodeView
    Put32(0x300 + 16, 64);     // SizeOfData
    Put32(0x300 + 20, 0x400);  // AddressOfRawData
    std::memcpy(bytes + 0x400, magic, 4);
    if (std::strcmp(magic, "RSDS") == 0) {
      // Sixteen different bytes make the byte order visible in the printed GUID: its first field,
      // 1 2 3 4 in memory, reads 04030201. The age follows at 0x414 and the name at 0x418.
      for (int i = 0; i < 16; ++i) bytes[0x404 + i] = static_cast<unsigned char>(i + 1);
      Put32(0x414, 3);
      std::strcpy(reinterpret_cast<char*>(bytes + 0x418), pdb);
    } else {
      // An NB10 record has a 32-bit signature in place of the GUID, so its age and name sit 8
      // bytes earlier than in RSDS.
      Put32(0x408, 0xABCDEF);
      Put32(0x40C, 5);
      std::strcpy(reinterpret_cast<char*>(bytes + 0x410), pdb);
    }
  }
};

}  // namespace

TEST(DebugModules, RecordsComeFromTheHeadersAndTheirCodeViewRecord) {
  ModuleRecord record;
  PeImage plain;
  ASSERT_TRUE(ReadModuleInfo(plain.bytes, &record));
  EXPECT_EQ(record.imageSize, 0x3000u);
  EXPECT_EQ(record.timeStamp, 0x5A5A1234u);
  EXPECT_STREQ(record.pdbName, "");
  EXPECT_EQ(record.signature, 0u);
  EXPECT_EQ(record.age, 0u);
  // Base and name are filled in by hand for the formatted line. 1515852340 is the time stamp
  // 0x5A5A1234 in decimal, and a zero build stamp adds no field after it.
  record.base = 0x10000000;
  std::strcpy(record.name, "plain.dll");
  char line[1025];
  FormatModuleRecord(record, line, sizeof line);
  EXPECT_STREQ(line,
               "DBG-MODULE<0000000010000000 00003000 \"plain.dll\" \"\" 0 {00000000-0000-0000-0000000000000000} 0 "
               "1515852340>");

  PeImage rsds;
  rsds.AddDebug("RSDS", "D:\\build\\obj\\Installer.pdb");
  // The stamp uses reserved DOS header bytes just before the NT header offset at 0x3C: a value at
  // 0x34 and two marker words at 0x38 and 0x3A. The value 3 is read as 3 * kBuildStampFactor.
  rsds.Put16(0x38, kBuildStampMarker[0]);
  rsds.Put16(0x3A, kBuildStampMarker[1]);
  rsds.Put32(0x34, 3);
  ASSERT_TRUE(ReadModuleInfo(rsds.bytes, &record));
  EXPECT_STREQ(record.pdbName, "Installer.pdb");
  EXPECT_EQ(record.age, 3u);
  EXPECT_EQ(record.buildStamp, 3u * kBuildStampFactor);
  FormatModuleRecord(record, line, sizeof line);
  char expected[64];
  std::snprintf(expected, sizeof expected, " %8x>", 3u * kBuildStampFactor);
  EXPECT_NE(std::string(line).find("\"Installer.pdb\" 0 {04030201-0605-0807-090a0b0c0d0e0f10} 3 1515852340" +
                                   std::string(expected)),
            std::string::npos)
      << line;

  PeImage nb10;
  nb10.AddDebug("NB10", "old/Game.pdb");
  // The record still holds the RSDS results, so the zero build stamp below also shows that each
  // read resets what the image does not supply.
  ASSERT_TRUE(ReadModuleInfo(nb10.bytes, &record));
  EXPECT_STREQ(record.pdbName, "Game.pdb");
  EXPECT_EQ(record.signature, 0xABCDEFu);
  EXPECT_EQ(record.age, 5u);
  EXPECT_EQ(record.buildStamp, 0u);
}

// Each image spoils one thing in an otherwise valid header, so a refusal can be traced to a single
// check.
TEST(DebugModules, DamagedHeadersAreRefused) {
  ModuleRecord record;
  PeImage image;
  image.bytes[1] = 'X';
  EXPECT_FALSE(ReadModuleInfo(image.bytes, &record));
  PeImage badNt;
  badNt.bytes[0x81] = 'X';
  EXPECT_FALSE(ReadModuleInfo(badNt.bytes, &record));
  PeImage badMagic;
  badMagic.Put16(0x98, 0x107);
  EXPECT_FALSE(ReadModuleInfo(badMagic.bytes, &record));
  PeImage farNt;
  farNt.Put32(0x3C, 0x0FFFFFF0);  // beyond the image: not readable
  EXPECT_FALSE(ReadModuleInfo(farNt.bytes, &record));
  EXPECT_FALSE(ReadModuleInfo(nullptr, &record));

  // A PDB name without a terminator in its 256 bytes counts as empty.
  PeImage longName;
  longName.AddDebug("RSDS", "x");
  // Fills from the name to the end of the image, 1000 bytes without a zero. The module is still
  // accepted; only its name is dropped.
  std::memset(longName.bytes + 0x418, 'a', 2048 - 0x418);
  ASSERT_TRUE(ReadModuleInfo(longName.bytes, &record));
  EXPECT_STREQ(record.pdbName, "");
}

TEST(DebugModules, ListsAreBoundedAndSortedByBase) {
  static ModuleList list;
  list.count = 0;
  static PeImage images[3];
  // Elements of one array have rising addresses, so adding them as 2, 0, 1 gives an unsorted list
  // with a known order. The names cover the three separators that end a path: backslash, slash and
  // drive colon.
  AddModule(&list, images[2].bytes, "C:\\Windows\\system32\\c.dll");
  AddModule(&list, images[0].bytes, "/usr/lib/a.so");
  AddModule(&list, images[1].bytes, "Z:b.dll");
  PeImage bad;
  bad.bytes[0] = 0;
  AddModule(&list, bad.bytes, "bad.dll");
  ASSERT_EQ(list.count, 3u);
  SortModules(&list);
  EXPECT_STREQ(list.records[0].name, "a.so");
  EXPECT_STREQ(list.records[1].name, "b.dll");
  EXPECT_STREQ(list.records[2].name, "c.dll");
  EXPECT_LT(list.records[0].base, list.records[1].base);
  // 256 is the list's capacity. Setting the count by hand is enough to see that a full list takes
  // no further module.
  list.count = 256;
  AddModule(&list, images[0].bytes, "more.dll");
  EXPECT_EQ(list.count, 256u);
}

// ---------------------------------------------------------------------------
// Stack capture

namespace {

__attribute__((noinline)) uint32_t CaptureFromHere(uint64_t* addresses, uint32_t capacity, uint32_t skip,
                                                   uint64_t* ownReturn) {
  *ownReturn = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // In and out: the room in the array before the call, the number of addresses stored after it.
  uint32_t count = capacity;
  EXPECT_TRUE(Tessaril::Debug::CaptureStackTrace(addresses, &count, skip));
  asm volatile("");  // no tail call: this frame stays on the stack
  return count;
}

__attribute__((noinline)) uint32_t Deeper(int depth, uint64_t* addresses, uint32_t capacity, uint32_t skip,
                                          uint64_t* ownReturn) {
  const uint32_t count = depth ? Deeper(depth - 1, addresses, capacity, skip, ownReturn)
                               : CaptureFromHere(addresses, capacity, skip, ownReturn);
  // Keeps the recursive call from becoming a jump, so that every level leaves a frame of its own
  // to be captured.
  asm volatile("");
  return count;
}

}  // namespace

TEST(StackCapture, SkipOneStartsInTheCallersCallerAndTheCapacityHolds) {
  uint64_t addresses[32];
  uint64_t callerReturn = 0;
  // Depth 30 makes 31 frames of Deeper, more than the 16 addresses allowed, so the capacity ends
  // the capture. Skipping one leaves out the address inside CaptureFromHere.
  const uint32_t count = Deeper(30, addresses, 16, 1, &callerReturn);
  EXPECT_EQ(count, 16u);
  EXPECT_EQ(addresses[0], callerReturn);  // the return into the caller's caller
  uint64_t all[128];
  const uint32_t unskipped = Deeper(3, all, 128, 0, &callerReturn);
  ASSERT_GE(unskipped, 5u);
  // Without skipping, entry 0 lies in CaptureFromHere and its return into Deeper moves to entry 1.
  // Depth 3 adds four Deeper frames, hence at least five entries.
  EXPECT_EQ(all[1], callerReturn);
}

