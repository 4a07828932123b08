// Installs a product from its installer data without a user interface, with
// the engine and the headless controller, and checks what it installed.
//
//   TessarilInstall DATA_FOLDER INSTALL_FOLDER [--verify LIST]
//
// Shows the progress as a percentage while the install runs and ends with a
// summary: files, bytes, time and the install log's path. With --verify,
// every line of LIST ("size<TAB>md5<TAB>path", as MakeSampleInstaller
// writes it) must name an installed file of that size and MD5, and the
// install folder must hold nothing else but the install log.
//
// Exit status: 0 installed (and verified), 1 the install failed, 2 the
// verification failed, 3 bad arguments.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Engine/ResourceLookup.h"
#include "Engine/StringHelpers.h"
#include "Headless/HeadlessInstall.h"
#include "Tessaril/File.h"
#include "Tessaril/Hash.h"
#include "Tessaril/Log.h"

namespace {

std::string ToLayerPath(const std::string& folder, std::string relative) {
  for (char& c : relative)
    if (c == '\\') c = '/';
  return folder + "/" + relative;
}

bool ReadWhole(const std::string& path, std::string* bytes) {
  using namespace Tessaril::File;
  FileInfo info;
  if (!GetPathInfo(path.c_str(), &info) || info.kind != kPathFile) return false;
  FileHandle* file = nullptr;
  if (!Open(path.c_str(), kOpenRead | kOpenShareRead | kOpenExisting, &file)) return false;
  bytes->assign(size_t(info.size), '\0');
  const bool ok = bytes->empty() || ReadAtExact(file, &(*bytes)[0], 0, uint32_t(bytes->size()));
  return Close(file) && ok;
}

std::string Md5Hex(const std::string& bytes) {
  uint8_t digest[16];
  Tessaril::Hash::ComputeMD5(digest, bytes.data(), bytes.size());
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

struct Walk {
  std::string root;
  std::vector<std::string> files;  // relative, '/'
};

void Collect(const std::string& root, const std::string& relative, std::vector<std::string>* files);

bool CollectEntry(const Tessaril::File::WalkEntry* entry) {
  auto* walk = static_cast<std::pair<std::string, std::vector<std::string>*>*>(entry->user);
  const std::string path = walk->first.empty() ? std::string(entry->name) : walk->first + "/" + entry->name;
  walk->second->push_back(std::string(entry->isFolder ? "D" : "F") + path);
  return true;
}

void Collect(const std::string& root, const std::string& relative, std::vector<std::string>* files) {
  std::vector<std::string> here;
  std::pair<std::string, std::vector<std::string>*> walk(relative, &here);
  const std::string folder = relative.empty() ? root : root + "/" + relative;
  if (!Tessaril::File::ProcessDirFast(folder.c_str(), &walk, CollectEntry)) return;
  for (const std::string& entry : here) {
    if (entry[0] == 'D')
      Collect(root, entry.substr(1), files);
    else
      files->push_back(entry.substr(1));
  }
}

// Ends the process once the install has run: everything it made is on disk
// and closed, and what the process still holds (a record and a log line per
// installed object, the archives' directories) goes with it, without
// freeing each of them first.
[[noreturn]] void Finish(int status) {
  // The log buffers its lines (an install error's among them) until its
  // flush pass: they go out before the process does.
  if (Tessaril::Log::GetState() == Tessaril::Log::kStateRunning) Tessaril::Log::CloseFiles(0);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

/// 0 when every listed file is installed as listed and nothing else is.
int Verify(const std::string& list, const std::string& folder, const std::string& logPath, size_t* checked) {
  std::string text;
  if (!ReadWhole(list, &text)) {
    std::fprintf(stderr, "cannot read %s\n", list.c_str());
    return 1;
  }
  std::map<std::string, bool> listed;
  int failures = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::string size = line.substr(0, tab1);
    const std::string md5 = line.substr(tab1 + 1, tab2 - tab1 - 1);
    std::string relative = line.substr(tab2 + 1);
    for (char& c : relative)
      if (c == '\\') c = '/';
    listed[relative] = true;
    std::string bytes;
    if (!ReadWhole(ToLayerPath(folder, relative), &bytes)) {
      std::printf("  MISSING  %s\n", relative.c_str());
      ++failures;
    } else if (std::to_string(bytes.size()) != size || Md5Hex(bytes) != md5) {
      std::printf("  DIFFERS  %s (%zu bytes, md5 %s; expected %s bytes, md5 %s)\n", relative.c_str(), bytes.size(),
                  Md5Hex(bytes).c_str(), size.c_str(), md5.c_str());
      ++failures;
    }
    ++*checked;
  }
  std::vector<std::string> found;
  Collect(folder, "", &found);
  std::string logName = logPath;
  const size_t slash = logName.find_last_of("/\\");
  if (slash != std::string::npos) logName = logName.substr(slash + 1);
  for (const std::string& path : found) {
    if (listed.count(path) || path == logName) continue;
    std::printf("  EXTRA    %s\n", path.c_str());
    ++failures;
  }
  return failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 5 && std::strcmp(argv[3], "--verify") == 0)) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER INSTALL_FOLDER [--verify LIST]\n", argv[0]);
    return 3;
  }
  // The engine takes only absolute targets; a folder given relative to the
  // working directory is what a command-line user expects to work.
  char absolute[Tessaril::File::kPathBufferSize];
  if (!Tessaril::File::MakeAbsolutePath(argv[2], absolute, sizeof absolute)) {
    std::fprintf(stderr, "%s: cannot make an absolute path of %s\n", argv[0], argv[2]);
    return 3;
  }
  const std::string folder = absolute;
  Headless::InstallRequest request;
  request.dataFolder = argv[1];
  request.installFolder = folder.c_str();
  std::atomic<int> shown{-1};
  request.onProgress = [&shown](float value) {
    const int percent = int(value * 100.0f + 0.5f);
    if (percent == shown.exchange(percent)) return;
    std::printf("\r  installing: %3d%%", percent);
    std::fflush(stdout);
  };
  const auto started = std::chrono::steady_clock::now();
  request.onPhase = [&started](const char* phase) {
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\r  %7.3f s  %-30s\n", at, phase);
    std::fflush(stdout);
  };

  const Headless::InstallResult result = Headless::RunInstall(request);
  // The run's temporary data folder goes with the run, as at an installer's shutdown.
  (void)DeleteInstallerTempFolder();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("\r  %-40s\n", "done");
  for (const InstallerStatus& status : result.results)
    std::printf("  %s: %s\n", status.level >= InstallerStatus::kError ? "error" : "warning", status.message.c_str());
  if (!result.installed) {
    std::printf("install FAILED after %.2f s: %s\n", seconds, result.worst.message.c_str());
    Finish(1);
  }
  // The files' own bytes: their allocation on disk (whole blocks) is twice
  // as much for small files, and says nothing of the install's speed.
  std::printf("installed %zu operations, %llu bytes of files written in %.2f s (%.1f MB/s; %llu bytes allocated)\n",
              result.operations, static_cast<unsigned long long>(result.fileBytes), seconds,
              seconds > 0 ? double(result.fileBytes) / 1e6 / seconds : 0.0,
              static_cast<unsigned long long>(result.bytesWritten));
  int failures = 0;
  if (argc == 5) {
    size_t checked = 0;
    failures = Verify(argv[4], folder, result.logPath.c_str(), &checked);
    if (failures)
      std::printf("verification FAILED: %d of %zu files\n", failures, checked);
    else
      std::printf("verified %zu files against the source: all identical\n", checked);
  }
  std::printf("install log: %s\n", result.logPath.empty() ? "(none written)" : result.logPath.c_str());
  Finish(failures ? 2 : 0);
}
