// The prepatch runner.
#include "Prepatch/PrepatchRunner.h"

#include <cstring>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileAuthenticate.h"
#include "Tessaril/Process.h"
#include "Tessaril/String.h"

namespace {

using String = Tessaril::Sys::String;

// Opens a signed archive, checks its signature and carries out the script inside it line by line.
// The constructor calls Run, which hands the list to RunList, and that gives each line to the
// method for its verb; these build their paths through MakePath. All of them share result_: it
// stays kRunning until Fail records a code and a detail, which stops the loop. The signature must
// be checked before the list is loaded, as the list decides what is written, started and deleted.
constexpr const char kListName[] = "prepatch.lst";
// What the signer mixes into the signed digest of a prepatch archive.
constexpr const char kSignatureTag[] = "PREPATCH";

// Closes the archive and frees the list however the constructor ends.
struct OpenRun {
  HZArchive archive;
  void* list = nullptr;
  // The loaded list is freed before the archive it came from is closed.
  ~OpenRun() {
    if (list) (void)ZFileFreeLoadedFile(list);
    if (!archive.IsNull()) (void)ZFileCloseArchive(archive);
  }
};

// The line is not 0-terminated, so its length is checked before the bytes are compared.
bool StartsWith(const char* line, size_t length, const char* word) {
  const size_t n = std::strlen(word);
  return length >= n && std::memcmp(line, word, n) == 0;
}

}  // namespace

const PrepatchKey& PrepatchRunner::DefaultKey() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  static const PrepatchKey key = {kZFileBuiltInModulus, kZFileBuiltInExponent, kSignatureTag};
  return key;
}

PrepatchRunner::PrepatchRunner(const char* archivePath, uint32_t skipFlags)
    : PrepatchRunner(archivePath, skipFlags, DefaultKey()) {}

PrepatchRunner::PrepatchRunner(const char* archivePath, uint32_t skipFlags, const PrepatchKey& key)
    : archivePath_(archivePath ? archivePath : ""), skipFlags_(skipFlags) {
  Run(key);
  // Still kRunning means that no step called Fail.
  if (result_ == kRunning) {
    result_ = kDone;
    detail_.clear();
  }
}

// Does not guard against overwriting an earlier failure; callers must stop after it, as RunList
// does by testing result_.
void PrepatchRunner::Fail(int32_t result, const String& detail) {
  result_ = result;
  detail_ = detail;
}

void PrepatchRunner::Run(const PrepatchKey& key) {
  OpenRun run;
  if (!ZFileOpenArchive(archivePath_.c_str(), 0, 0, &run.archive) || run.archive.IsNull()) {
    // Resets the handle so that OpenRun does not try to close an archive that was not opened.
    run.archive = HZArchive();
    return Fail(kCannotOpen, archivePath_);
  }
  // Starts without a verdict, so only a call that succeeds and also reports a valid signature gets
  // past the test below.
  int code = ZFILE_AUTH_NO_VERDICT;
  if (!ZFileAuthenticateArchiveEx(run.archive, &code, key.modulus, kZFileBuiltInModulusLength, key.exponent,
                                  kZFileBuiltInExponentLength, key.tag) ||
      code != ZFILE_AUTH_VALID)
    return Fail(kNotSigned, archivePath_);

  const char* name = Tessaril::String::FindFileName(archivePath_.c_str());
  // Keeps everything before the file name, separator included; a bare file name gives an empty
  // folder.
  baseFolder_ = archivePath_.substr(0, static_cast<size_t>(name - archivePath_.c_str()));

  uint32_t size = 0;
  if (!ZFileLoadFile(run.archive, kListName, &run.list, &size, 0)) {
    // Cleared so that OpenRun frees only a list that was really loaded.
    run.list = nullptr;
    return Fail(kNoList, archivePath_);
  }
  RunList(static_cast<const char*>(run.list), size, run.archive);
}

void PrepatchRunner::RunList(const char* list, uint32_t size, const HZArchive& archive) {
  uint32_t position = 0;
  // A 0 byte where a line would begin also ends the list.
  while (position < size && list[position] != '\0' && result_ == kRunning) {
    uint32_t end = position;
    while (end + 1 < size && !(list[end] == '\r' && list[end + 1] == '\n')) ++end;
    // Without a CR LF the scan stops at the last byte. For the 10 bytes of "delete a" CR LF, end
    // is 8, the name is the one character after the 7 of "delete ", and the next position is 10.
    if (end + 1 >= size) return;  // text after the last CR LF is not run
    const char* line = list + position;
    const size_t length = end - position;
    position = end + 2;
    // The words match case-sensitively and with their space. The bool answers are dropped because
    // the loop condition sees a failure through result_.
    if (StartsWith(line, length, "extract "))
      (void)ExtractFile(String(line + 8, length - 8), archive);
    else if (StartsWith(line, length, "execute "))
      (void)ExecuteFile(String(line + 8, length - 8));
    else if (StartsWith(line, length, "delete "))
      (void)DeleteFile(String(line + 7, length - 7));
  }
}

// The caller passes its own result code, so a refused name is reported as a failure of that line's
// action.
bool PrepatchRunner::MakePath(const String& name, int32_t failure, String& path) {
  if (name.empty()) {
    Fail(failure, String());
    return false;
  }
  // The names come from the archive: none may reach outside its folder, and
  // one that does not fit is refused rather than cut to another name.
  char joined[Tessaril::File::kPathBufferSize];
  // A name with a 0 inside is refused first: the calls after it take C strings and would judge and
  // use only the part before the 0.
  if (name.find('\0') != String::npos || !Tessaril::String::IsContainedRelativePath(name.c_str()) ||
      !Tessaril::String::JoinPath(joined, sizeof joined, baseFolder_.c_str(), name.c_str())) {
    Fail(failure, name);
    return false;
  }
  path = joined;
  return true;
}

bool PrepatchRunner::ExtractFile(const String& name, const HZArchive& archive) {
  // Tested before the name is looked at, so even a name MakePath would refuse passes when its
  // action is skipped.
  if (skipFlags_ & kSkipExtract) return true;
  String target;
  if (!MakePath(name, kExtractFailed, target)) return false;
  void* bytes = nullptr;
  uint32_t size = 0;
  // The archive is asked for the name as the script spells it; only the target path has its
  // slashes changed.
  if (!ZFileLoadFile(archive, name.c_str(), &bytes, &size, 0)) {
    Fail(kExtractFailed, archivePath_);
    return false;
  }
  for (char& c : target)
    if (c == '/') c = '\\';
  bool written = Tessaril::File::CreateParentDirectory(target.c_str());
  Tessaril::File::FileHandle* file = nullptr;
  const bool opened = written && Tessaril::File::Open(target.c_str(),
                                                      Tessaril::File::kOpenWrite | Tessaril::File::kOpenCreateAlways, &file);
  written = opened;
  if (opened) {
    uint32_t count = size;
    // An empty file needs no write, as opening has already created it. Otherwise count returns the
    // bytes written, and fewer than size is a failure.
    written = (size == 0 || Tessaril::File::Write(file, bytes, &count)) && count == size;
    // Close stands first so that it runs even after a failed write.
    written = Tessaril::File::Close(file) && written;
  }
  (void)ZFileFreeLoadedFile(bytes);
  // Only a file this call opened is removed; if the open failed, whatever stood at the target is
  // left alone.
  if (!written) {
    // A later "execute " must never start what is left of an old program.
    if (opened) (void)Tessaril::File::Delete(target.c_str());
    Fail(kExtractFailed, target);
  }
  return written;
}

bool PrepatchRunner::ExecuteFile(const String& name) {
  if (skipFlags_ & kSkipExecute) return true;
  String program;
  if (!MakePath(name, kExecuteFailed, program)) return false;
  uint32_t processId = 0;
  // Success here means that the launch call succeeded; the process id is not used afterwards.
  if (!Tessaril::Process::LaunchSimple(program.c_str(), nullptr, nullptr, true, &processId)) {
    Fail(kExecuteFailed, program);
    return false;
  }
  return true;
}

bool PrepatchRunner::DeleteFile(const String& name) {
  if (skipFlags_ & kSkipDelete) return true;
  String path;
  if (!MakePath(name, kDeleteFailed, path)) return false;
  // A file that is already gone counts as deleted, so the same script can run again without
  // failing here.
  if (Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathMissing) return true;
  if (!Tessaril::File::Delete(path.c_str())) {
    Fail(kDeleteFailed, path);
    return false;
  }
  return true;
}
