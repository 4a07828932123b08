// The fatal-error report: the process-wide record, its titles and dialog
// text, the text report with its header and sections, the report actions,
// and the assertion log. Platform calls go through Debug/DebugPlatform.h.
//
// A report runs in a process that may be damaged: the texts live in fixed
// static buffers, formatting is the C library's, and the interlocked
// counters let one report (and one writer of each part) in at a time.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Debug/DebugPlatform.h"
#include "Tessaril/Debug.h"
#include "Tessaril/File.h"
#include "Tessaril/Lock.h"
#include "Tessaril/String.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Debug {
namespace {

// The single record and its texts, handed out by ErrorReport::Acquire. Nothing is allocated for
// them at report time.
ErrorReport g_report;
ReportTexts g_texts;
// 1 from a successful Acquire to the matching Release. g_reportProcessing is separate and covers
// only the time inside Handle.
volatile int32_t g_reportClaimed = 0;
volatile int32_t g_reportProcessing = 0;
volatile int32_t g_headerWriters = 0;
volatile int32_t g_crashReportWriters = 0;
ReportSettings g_settings;
// Empty until OpenErrorLogWriter has opened a log; LaunchCrashReporter relies on that.
char g_lastReportPath[260];

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Appends formatted text at the end of a terminated buffer (cut to fit).
void Append(char* out, size_t size, const char* format, ...) {
  const size_t used = std::strlen(out);
  // Without room for one more character nothing is written. This also keeps size - used from
  // wrapping.
  if (used + 1 >= size) return;
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(out + used, size - used, format, arguments);
  va_end(arguments);
}

// Addresses print as Windows prints a 64-bit pointer: 16 upper-case digits,
// the same on every C library.
unsigned long long Address(const void* pointer) { return reinterpret_cast<uintptr_t>(pointer); }

void Copy(char* out, size_t size, const char* text) {
  if (!size) return;
  std::snprintf(out, size, "%s", text ? text : "");
}

// The one writer a counter lets in; the others go away without writing.
class SingleEntry {
 public:
  // Counts every arrival, but only the one that raises the counter from 0 to 1 enters. Nobody
  // waits, so a fault inside a writer that leads back to it cannot deadlock.
  explicit SingleEntry(volatile int32_t* counter) : counter_(counter) {
    entered_ = Lock::AtomicIncrement(counter_) == 1;
  }
  // Runs for refused callers too, since they were counted as well. The part opens again only when
  // the counter is back at 0.
  ~SingleEntry() { Lock::AtomicDecrement(counter_); }
  bool Entered() const { return entered_; }

 private:
  volatile int32_t* counter_;
  bool entered_;
};

}  // namespace

// ---------------------------------------------------------------------------
// Output helpers

void FileLogWriter::PrintfV(const char* format, va_list arguments) {
  if (handle == -1) return;
  char line[512];
  // vsnprintf returns the length the full text would have had. A 600-character line is stored as
  // 509 characters, so the length is clamped to 509 and the line end goes to positions 509 and
  // 510.
  int length = std::vsnprintf(line, 510, format, arguments);
  // A formatting error still produces an empty line.
  if (length < 0) length = 0;
  if (length > 509) length = 509;
  line[length++] = '\r';
  line[length++] = '\n';
  (void)System_Debug::WriteReportFile(handle, line, static_cast<size_t>(length));
}

// All callers share this writer and its handle: OpenErrorLogWriter sets the handle and
// CloseErrorLogWriter puts it back to -1, after which output is dropped.
FileLogWriter& GetReportWriter() {
  // Never destroyed: a report may run while the statics are torn down.
  static FileLogWriter* writer = new FileLogWriter;
  return *writer;
}

void WriteRuleLine(ILogWriter* writer, char character, bool isLong) {
  char line[79];
  const size_t count = isLong ? 78 : 40;
  std::memset(line, character, count);
  line[count] = '\0';
  writer->Printf("%s", line);
}

void WriteSectionHeader(ILogWriter* writer, const char* title) {
  // A Printf call makes one line in the log, so an empty string gives a blank one.
  writer->Printf("%s", "");
  WriteRuleLine(writer, '-', false);
  writer->Printf("    %s", title);
  WriteRuleLine(writer, '-', false);
  writer->Printf("%s", "");
}

void WriteHexDump(ILogWriter* writer, const void* address, size_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(address);
  // Rounds up to whole lines: a size of 20 dumps 32 bytes.
  for (size_t line = 0; line < (size + 15) / 16; ++line) {
    const uint8_t* at = bytes + line * 16;
    uint8_t g16[16];
    // The bytes are copied out by the platform layer before they are formatted, because the
    // address comes from a crashed thread. The first unreadable line ends the dump.
    if (!System_Debug::ReadMemory(at, g16, sizeof g16)) {
      writer->Printf("%016llX: <can't read from this address>", Address(at));
      return;
    }
    // A full line takes 18 characters of address, 4 groups of 13 and 16 of text: 86 plus the
    // terminator.
    char text[128];
    int used = std::snprintf(text, sizeof text, "%016llX: ", Address(at));
    for (int group = 0; group < 4; ++group) {
      const uint8_t* g = g16 + group * 4;
      used += std::snprintf(text + used, sizeof text - used, "%02X %02X %02X %02X  ", g[0], g[1], g[2], g[3]);
    }
    for (int i = 0; i < 16; ++i) text[used++] = g16[i] >= 0x20 && g16[i] < 0x7F ? static_cast<char>(g16[i]) : '.';
    text[used] = '\0';
    writer->Printf("%s", text);
  }
}

// Starts the text on a new line and makes it end with one: "a\nb" becomes "\r\na\r\nb\r\n".
// Returns the length without the terminator.
size_t FormatTextCRLF(char* out, size_t size, const char* text) {
  if (!out || !size) return 0;
  size_t used = 0;
  auto put = [&](char c) {
    // One byte stays reserved for the terminator; characters beyond the room are dropped silently.
    if (used + 1 < size) out[used++] = c;
  };
  put('\r');
  put('\n');
  const char* t = text ? text : "";
  for (size_t i = 0; t[i]; ++i) {
    // A line feed that already follows a carriage return is left alone, so text with Windows line
    // ends does not get doubled ones.
    if (t[i] == '\n' && (i == 0 || t[i - 1] != '\r')) put('\r');
    put(t[i]);
  }
  const size_t length = std::strlen(t);
  if (length == 0 || t[length - 1] != '\n') {
    put('\r');
    put('\n');
  }
  out[used] = '\0';
  return used;
}

bool WriteTextCRLF(intptr_t file, const char* text) {
  // One write: a text twice the length (every line feed doubled) and 4 bytes.
  const size_t length = text ? std::strlen(text) : 0;
  // The fifth byte is for the terminator. A text of up to 2045 characters (2045 * 2 + 5 = 4095)
  // uses the stack buffer, and only a longer one needs the heap, which may be damaged.
  const size_t size = length * 2 + 5;
  char stackBuffer[4096];
  char* buffer = size <= sizeof stackBuffer ? stackBuffer : static_cast<char*>(std::malloc(size));
  if (!buffer) return false;
  const size_t used = FormatTextCRLF(buffer, size, text);
  const bool written = System_Debug::WriteReportFile(file, buffer, used);
  if (buffer != stackBuffer) std::free(buffer);
  return written;
}

// ---------------------------------------------------------------------------
// The record

const char* GetKindName(uint32_t kind) {
  if (kind == kKindFatalException) return "Fatal Exception";
  if (kind == kKindAssertionFailure) return "Assertion Failure";
  return "Unknown Error";
}

void CrashContext::Clear() { std::memset(this, 0, sizeof *this); }

void CrashContext::AddRegister(const char* name, uint64_t value, int32_t width) {
  // Registers beyond 128 are dropped. The test for a negative count keeps a damaged context from
  // writing in front of the array.
  if (registerCount < 0 || registerCount >= 128) return;
  NamedRegister& r = registers[registerCount++];
  Copy(r.name, sizeof r.name, name);
  r.value = value;
  r.width = width;
}

// Claims the process-wide record, or returns null while another caller holds it. The claim comes
// before any write, so a losing caller cannot disturb a report in progress.
ErrorReport* ErrorReport::Acquire() {
  if (!Lock::AtomicCompareExchange(&g_reportClaimed, 1, 0)) return nullptr;
  // An empty reportTitle tells Prepare to build the default one.
  std::memset(&g_texts, 0, sizeof g_texts);
  g_report.text = nullptr;
  g_report.detail = nullptr;
  g_report.crashContext = nullptr;
  // Means no line; FormatOneLineTitle prints a line number only when it is above 0.
  g_report.line = -1;
  g_report.kind = kKindFatalException;
  g_report.exitCode = 1;
  g_report.texts = &g_texts;
  return &g_report;
}

void ErrorReport::Release(ErrorReport* report) {
  // A pointer to any other record is ignored, and a second release finds the flag at 0 and changes
  // nothing.
  if (report == &g_report) (void)Lock::AtomicCompareExchange(&g_reportClaimed, 0, 1);
}

bool ErrorReport::Handle() {
  // Also turns away a nested call, for example from a hook or an action of the report being
  // processed.
  if (!Lock::AtomicCompareExchange(&g_reportProcessing, 1, 0)) return false;
  // Process returns a value only when the pre-report hook takes the report over. The flag is then
  // cleared so that a later report can run.
  const bool result = Process();
  (void)Lock::AtomicCompareExchange(&g_reportProcessing, 0, 1);
  return result;
}

void FormatReportTitle(char* out, size_t size, uint32_t kind) {
  // The number is the low 16 bits in decimal, followed by the whole kind in hex: 0x00020007 starts
  // with "ERROR #7 (0x00020007)".
  std::snprintf(out, size, "ERROR #%u (0x%08x) %s", kind & 0xFFFFu, kind, GetKindName(kind));
}

void FormatOneLineTitle(char* out, size_t size, const ErrorReport& report) {
  if (!size) return;
  std::snprintf(out, size, "%.127s", report.text ? report.text : "");
  if (report.line > 0) Append(out, size, "(%u)", static_cast<unsigned>(report.line));
  Append(out, size, " : error %u: ", report.kind);
  Append(out, size, "%s", report.texts ? report.texts->reportTitle : "");
}

void FormatDialogText(char* out, size_t size, const ErrorReport& report) {
  if (!size) return;
  out[0] = '\0';
  const ReportTexts* texts = report.texts;
  Append(out, size, "This application has encountered a critical error:\n\n%s\n", texts ? texts->reportTitle : "");
  Append(out, size, "Program:\t%s\n", texts ? texts->programPath : "");
  const bool assertion = report.kind == kKindAssertionFailure;
  const char* text = report.text ? report.text : "";
  const char* detail = report.detail ? report.detail : "";
  // The same two fields have different roles: for an assertion, text is the source file and detail
  // the expression; otherwise they are the exception and its description.
  if (assertion) {
    Append(out, size, "File:\t%s\nLine:\t%d\n", text, report.line);
    Append(out, size, "Expression:\t%s\n", detail);
  } else {
    Append(out, size, "Exception:\t%s\n", text);
    Append(out, size, "\n%s\n\n", detail);
  }
  if (report.crashContext)
    Append(out, size, "Crashed Thread:\t0x%08x\n", static_cast<unsigned>(report.crashContext->threadId));
}

// Fills the texts in order of dependence. The paths come first because the folder is built from
// them, and each hook runs just before the text it can still influence: hook 1 before the one-line
// title, hook 2 before the dialog text.
void ErrorReport::Prepare() {
  ReportTexts* t = texts;
  System_Debug::GetProgramPaths(t);
  System_Debug::LocalTime now;
  System_Debug::GetLocalTime(&now);
  // Dots separate the time because the stamp becomes part of file names, where Windows allows no
  // colons. The log and the dump of one report share this stamp.
  std::snprintf(t->timeStamp, sizeof t->timeStamp, "%04d-%02d-%02d %02d.%02d.%02d", now.year, now.month, now.day,
                now.hour, now.minute, now.second);
  char folder[260];
  // When the Errors folder cannot be made, reports go into the program's own folder.
  if (String::JoinPath(folder, sizeof folder, t->programFolder, "Errors") && System_Debug::CreateReportFolder(folder))
    Copy(t->reportFolder, sizeof t->reportFolder, folder);
  else
    Copy(t->reportFolder, sizeof t->reportFolder, t->programFolder);
  // A title that was set after Acquire, for example by hook 0, is kept.
  if (!t->reportTitle[0]) FormatReportTitle(t->reportTitle, sizeof t->reportTitle, kind);
  if (g_settings.hooks[1]) g_settings.hooks[1](this);
  FormatOneLineTitle(t->oneLineTitle, sizeof t->oneLineTitle, *this);
  OutputDebugLine(t->oneLineTitle);
  if (g_settings.hooks[2]) g_settings.hooks[2](this);
  FormatDialogText(t->dialogText, sizeof t->dialogText, *this);
}

bool ErrorReport::Process() {
  // When this hook returns true, no texts are made, no action runs and the process goes on.
  if (g_settings.preReportHook && g_settings.preReportHook(this)) return true;
  if (g_settings.hooks[0]) g_settings.hooks[0](this);
  Prepare();
  // The bound of 8 holds even if the count is wrong. Actions run in table order after Prepare, so
  // they can use its texts, and one without a predicate runs unconditionally.
  for (int32_t i = 0; i < g_settings.actionCount && i < 8; ++i) {
    const ReportAction& a = g_settings.actions[i];
    if (a.action && (!a.predicate || a.predicate(this))) a.action(this);
  }
  // Uses the record's exit code, which is 1 unless it was changed after Acquire.
  System_Debug::TerminateNow(exitCode);
}

ReportSettings& GetReportSettings() { return g_settings; }

const char* GetLastReportPath() { return g_lastReportPath; }

// ---------------------------------------------------------------------------
// The text report

void WriteReportHeader(ILogWriter* writer, const char* title) {
  SingleEntry entry(&g_headerWriters);
  if (!entry.Entered()) return;
  WriteRuleLine(writer, '=', true);
  if (title && *title) {
    writer->Printf("%s", title);
    writer->Printf("%s", "");
  }
  // The paths are fetched afresh instead of taken from the report record, so a header can be
  // written when no report is in progress.
  ReportTexts paths = {};
  System_Debug::GetProgramPaths(&paths);
  writer->Printf("%-10s%s", "Exe:", paths.programPath);
  System_Debug::LocalTime now;
  System_Debug::GetLocalTime(&now);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  const int hour12 = now.hour % 12 == 0 ? 12 : now.hour % 12;
  // Month 1 maps to index 0 and month 12 to 23 % 12 = 11. A month of 0 gives index 11 and so stays
  // inside the table.
  writer->Printf("%-10s%3s %2d, %4d %2d:%02d:%02d.%03d %cM", "Time:", kMonths[(now.month + 11) % 12], now.day,
                 now.year, hour12, now.minute, now.second, now.millisecond, now.hour < 12 ? 'A' : 'P');
  char user[257];
  System_Debug::GetLoginName(user, sizeof user);
  writer->Printf("%-10s%s", "User:", user);
  char computer[64];
  System::GetComputerName(computer, sizeof computer);
  writer->Printf("%-10s%s", "Computer:", computer);
  WriteRuleLine(writer, '-', true);
}

// Needs the time stamp and folder that Prepare fills in. On success the shared writer stays open
// for the sections that follow, and the caller must end with CloseErrorLogWriter. On failure the
// writer and the last report path are unchanged.
bool OpenErrorLogWriter(ErrorReport* report, const char* name, const char* text) {
  char fileName[160];
  std::snprintf(fileName, sizeof fileName, "%s %s.%s", report->texts->timeStamp, name ? name : " Log", "txt");
  char path[260];
  if (!String::JoinPath(path, sizeof path, report->texts->reportFolder, fileName)) return false;
  const intptr_t file = System_Debug::CreateReportFile(path);
  if (file == -1) return false;
  FileLogWriter& writer = GetReportWriter();
  writer.handle = file;
  char title[200];
  std::snprintf(title, sizeof title, "%s: %s (build %d)", g_settings.program.projectName,
                g_settings.program.secondText, g_settings.program.buildNumber);
  WriteReportHeader(&writer, title);
  (void)WriteTextCRLF(file, text);
  if (g_settings.extraText) {
    // Static to keep 5200 bytes off the stack of a thread that may have little left.
    static char extra[5200];
    extra[0] = '\0';
    g_settings.extraText(extra, sizeof extra);
    // The hook may have filled the buffer to its end, so the terminator is forced before the text
    // is used.
    extra[sizeof extra - 1] = '\0';
    if (extra[0]) (void)WriteTextCRLF(file, extra);
  }
  // Recorded only for a log that was opened, so the reporter is not started on a file that was
  // never created.
  Copy(g_lastReportPath, sizeof g_lastReportPath, path);
  return true;
}

void CloseErrorLogWriter() {
  FileLogWriter& writer = GetReportWriter();
  // Closing twice, or without an open log, does nothing.
  if (writer.handle != -1) System_Debug::CloseReportFile(writer.handle);
  writer.handle = -1;
}

void WriteCrashReport(uint32_t flags, ILogWriter* writer, int32_t skip, const CrashContext* context) {
  SingleEntry entry(&g_crashReportWriters);
  if (!entry.Entered()) return;
  // Zero or bit 0 asks for the default sections. WriteErrorLog's 0x40001 becomes 0x7F0001 with a
  // context and 0x6E0001 without one.
  if (flags == 0 || (flags & 1)) {
    flags |= 0x6A0000;
    if (context) flags |= 0x110000;
  }
  if (!context) {
    // Registers and the code dump need a context, so their bits are cleared even when the caller
    // set them. The skip count grows by one here: WriteErrorLog's 2 reaches WriteStackSections as
    // 3.
    flags &= ~0x110000u;
    ++skip;
  }
  WriteRuleLine(writer, '-', true);
  if ((flags & 0x10000) && context) {
    WriteSectionHeader(writer, "x86_64 Registers");
    char line[256] = "";
    int inLine = 0;
    // The second bound protects against a damaged register count.
    for (int32_t i = 0; i < context->registerCount && i < 128; ++i) {
      const NamedRegister& r = context->registers[i];
      // The width is in hex digits, and one other than 2, 4 or 8 prints as 16. The value 0x2B with
      // width 4 shows as 002b.
      const int width = r.width == 2 || r.width == 4 || r.width == 8 ? r.width : 16;
      Append(line, sizeof line, "%s%9s = %0*llx", inLine ? "  " : "", r.name, width,
             static_cast<unsigned long long>(r.value));
      // Four registers make a line; the test after the loop writes a last, shorter one.
      if (++inLine == 4) {
        writer->Printf("%s", line);
        line[0] = '\0';
        inLine = 0;
      }
    }
    if (inLine) writer->Printf("%s", line);
    writer->Printf("%s", "");
  }
  System_Debug::WriteStackSections(flags, writer, skip, context);
  if (flags & 0x400000) WriteLoadedModules(writer);
  // The context test is needed here: the stack dump bit 0x200000 is part of the defaults and is
  // not cleared when there is no context.
  if ((flags & 0x300000) && context) {
    WriteSectionHeader(writer, "Memory Dump");
    if (flags & 0x100000) {
      writer->Printf("Code: %d bytes starting at (RIP = %016llX)", 16,
                     static_cast<unsigned long long>(context->instructionPointer));
      writer->Printf("%s", "");
      // After a jump to a bad address this pointer is itself unreadable; WriteHexDump then prints
      // a note in place of the bytes.
      WriteHexDump(writer, reinterpret_cast<const void*>(context->instructionPointer), 16);
      writer->Printf("%s", "");
      writer->Printf("%s", "");
    }
    if (flags & 0x200000) {
      writer->Printf("Stack: %d bytes starting at (RSP = %016llX)", 1024,
                     static_cast<unsigned long long>(context->stackPointer));
      writer->Printf("%s", "");
      // 1024 bytes make up to 64 lines, fewer when the stack's readable part ends sooner.
      WriteHexDump(writer, reinterpret_cast<const void*>(context->stackPointer), 1024);
      writer->Printf("%s", "");
      writer->Printf("%s", "");
    }
  }
  WriteRuleLine(writer, '-', true);
}

// ---------------------------------------------------------------------------
// Report actions

bool AlwaysRun(ErrorReport*) { return true; }

// The crash context decides both the file name, Crash or Error, and how much WriteCrashReport is
// told to skip. If the log cannot be opened, the action writes nothing.
void WriteErrorLog(ErrorReport* report) {
  const bool crash = report->crashContext != nullptr;
  if (!OpenErrorLogWriter(report, crash ? "Crash" : "Error", report->texts->dialogText)) return;
  WriteCrashReport(0x40001, &GetReportWriter(), crash ? 0 : 2, report->crashContext);
  CloseErrorLogWriter();
}

void WriteCrashDump(ErrorReport* report) {
#if defined(_WIN32)
  // A minidump is made only from a real exception; an assertion or a plain error has no exception
  // pointers.
  if (!report->crashContext || !report->crashContext->exceptionPointers) return;
  // Each dump gets its own copy of the comment.
  static char comment[200];
  std::snprintf(comment, sizeof comment, "%s: %s (build %d)", g_settings.program.projectName,
                g_settings.program.secondText, g_settings.program.buildNumber);
  char fileName[160];
  std::snprintf(fileName, sizeof fileName, "%s %s.%s", report->texts->timeStamp, "Crash", "dmp");
  char path[260];
  if (!String::JoinPath(path, sizeof path, report->texts->reportFolder, fileName)) return;
  (void)WriteMiniDump(path, comment, report->crashContext->exceptionPointers);
#else
  (void)report;  // no minidumps outside Windows
#endif
}

bool BuildReporterCommandLine(char* out, size_t size, const char* reporter, const char* report) {
  if (!out || !size || !reporter || !report) return false;
  // A quote inside either path would end its quoted argument early, so such paths are refused. The
  // quotes added below keep a path with spaces in one piece.
  if (std::strchr(reporter, '"') || std::strchr(report, '"')) return false;
  const int length = std::snprintf(out, size, "\"%s\" \"%s\"", reporter, report);
  // snprintf returns the length it needed, so a cut command line is reported as false and must not
  // be run.
  return length >= 0 && static_cast<size_t>(length) < size;
}

void LaunchCrashReporter(ErrorReport* report) {
  // Needs a log written earlier in this process, so an action that writes one has to stand before
  // this one in the table.
  if (!report->texts || !g_settings.reporterPath[0] || !g_lastReportPath[0]) return;
  (void)System_Debug::StartReporter(g_settings.reporterPath, g_lastReportPath);
}

bool FormatBuildInfo(char* out, size_t size) {
  // Appends to what the buffer already holds, so it must be terminated on entry, as
  // OpenErrorLogWriter does before it calls extraText.
  Append(out, size, "Project: %d\n", g_settings.program.projectNumber);
  Append(out, size, "Build: %d\n", g_settings.program.buildNumber);
  Append(out, size, "Project Name: %s\n", g_settings.program.projectName);
  Append(out, size, "%s\n", "");
  return true;
}

// ---------------------------------------------------------------------------
// Assertions

void FormatAssertionLine(char* out, size_t size, const char* expression, const char* message, const char* file,
                         int32_t line) {
  Time::CalendarTime now;
  Time::ToCalendar(Time::GetCurrentTime(), &now);
  // The path is copied because the separators are changed in place and the caller's string is
  // const.
  char source[256];
  Copy(source, sizeof source, file);
  for (char* c = source; *c; ++c)
    if (*c == '\\') *c = '/';
  std::snprintf(out, size, "%04d/%02d/%02d %02d:%02d:%02d  %s(%d) : Assertion failed: %s  \"%s\"\n", now.year,
                now.month, now.day, now.hour, now.minute, now.second, source, line, expression ? expression : "",
                message ? message : "");
}

// Works without the report record, so an assertion can be logged while a report is held elsewhere.
// It returns to the failed code only if continueAfterAssertion is set.
void AssertionFailed(const char* expression, const char* message, const char* file, int32_t line) {
  char text[2048];
  FormatAssertionLine(text, sizeof text, expression, message, file, line);
  // Written to stderr first, so the message is out even if the folder or the log file cannot be
  // used.
  std::fputs(text, stderr);
  char folder[512];
  if (System::GetExecutableDirectory(folder, sizeof folder)) {
    char logFolder[600];
    std::snprintf(logFolder, sizeof logFolder, "%s/Errors", folder);
    (void)File::CreateDirectoryEx(logFolder, true, false);
    char path[620];
    std::snprintf(path, sizeof path, "%s/Assert.log", logFolder);
    // Appended through the file layer (which turns the separators); a log
    // that cannot be opened is skipped.
    File::FileHandle* log = nullptr;
    // Append keeps earlier assertions, and shared reading lets the log be viewed while it is open.
    if (File::Open(path, File::kOpenWrite | File::kOpenAppend | File::kOpenShareRead, &log)) {
      (void)File::WriteCount(log, text, static_cast<uint32_t>(std::strlen(text)));
      (void)File::Close(log);
    }
  }
  // Comes after the log is closed, so the line is already handed over when a debugger stops here
  // or the process aborts.
  System_Debug::BreakIntoDebugger();
  if (!g_settings.continueAfterAssertion) std::abort();
}

// ---------------------------------------------------------------------------
// Exception names and texts

namespace {
struct ExceptionName {
  uint32_t code;
  const char* name;
};
// Searched before the system's messages, so these codes have the same names on every platform.
constexpr ExceptionName kExceptionNames[] = {
    {0x80000001, "GUARD_PAGE"},
    {0x80000002, "DATATYPE_MISALIGNMENT"},
    {0x80000003, "BREAKPOINT"},
    {0x80000004, "SINGLE_STEP"},
    {0xC0000005, "ACCESS_VIOLATION"},
    {0xC0000006, "IN_PAGE_ERROR"},
    {0xC0000008, "INVALID_HANDLE"},
    {0xC000001D, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {0xC000008C, "ARRAY_BOUNDS_EXCEEDED"},
    {0xC000008D, "FLT_DENORMAL_OPERAND"},
    {0xC000008E, "FLT_DIVIDE_BY_ZERO"},
    {0xC000008F, "FLT_INEXACT_RESULT"},
    {0xC0000090, "FLT_INVALID_OPERATION"},
    {0xC0000091, "FLT_OVERFLOW"},
    {0xC0000092, "FLT_STACK_CHECK"},
    {0xC0000093, "FLT_UNDERFLOW"},
    {0xC0000094, "INT_DIVIDE_BY_ZERO"},
    {0xC0000095, "INT_OVERFLOW"},
    {0xC0000096, "PRIV_INSTRUCTION"},
    {0xC00000FD, "STACK_OVERFLOW"},
};
}  // namespace

bool System_LookupExceptionName(uint32_t code, char* out, size_t size);  // Debug_Win32.cpp (ntdll messages)

void GetExceptionName(uint32_t code, char* out, size_t size) {
  for (const ExceptionName& e : kExceptionNames) {
    if (e.code == code) {
      Copy(out, size, e.name);
      return;
    }
  }
#if defined(_WIN32)
  // Codes outside the table are looked up in the system's messages, which exist only on Windows.
  if (System_LookupExceptionName(code, out, size)) return;
#endif
  Copy(out, size, "unknown exception");
}

void FormatExceptionDescription(char* out, size_t size, uint32_t code, uint32_t segment, uint64_t address) {
  // Longer system names are cut to 39 characters. The full description then takes at most 85, well
  // within the limit of 120.
  char name[40];
  GetExceptionName(code, name, sizeof name);
  // The 32-bit code is printed with 16 digits, so 0xC0000005 shows as 0x00000000C0000005.
  std::snprintf(out, std::min<size_t>(size, 120), "0x%016llX (%s) at %04X:%016llX",
                static_cast<unsigned long long>(code), name, segment, static_cast<unsigned long long>(address));
}

void FormatAccessViolationDetail(char* out, size_t size, uint64_t address, uint64_t operation, uint64_t target) {
  // The operation values are those Windows reports for an access violation: 0 for a read, 1 for a
  // write, 8 for execution. Any other value also counts as a write.
  const char* verb = operation == 0 ? "read" : operation == 8 ? "executed" : "written";
  std::snprintf(out, std::min<size_t>(size, 256),
                "The instruction at \"0x%016llX\" referenced memory at \"0x%016llX\".\nThe memory could not be %s.",
                static_cast<unsigned long long>(address), static_cast<unsigned long long>(target), verb);
}

}  // namespace Debug
}  // namespace Tessaril
