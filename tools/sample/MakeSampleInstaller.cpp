// Writes the installer data of the sample product (tests/Support/
// SampleInstaller.h has what it holds) into a folder:
//
//   MakeSampleInstaller FOLDER [--scale N]
//
// --scale multiplies the sizes of the bulk files (default 1: about 30 MB of
// game files). The tome also holds the page set of SamplePages.h.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "SampleInstaller.h"
#include "SampleMediaPages.h"
#include "SamplePages.h"

int main(int argc, char** argv) {
  if (argc != 2 && !(argc == 4 && std::strcmp(argv[2], "--scale") == 0)) {
    std::fprintf(stderr, "usage: %s FOLDER [--scale N]\n", argv[0]);
    return 2;
  }
  SampleInstaller::Options options;
  if (argc == 4) options.scale = size_t(std::strtoul(argv[3], nullptr, 10));
  // The pages, their pictures and font go into the installer data's tome.
  std::string error;
  if (!SamplePages::Make(options.tomeFiles, error) || !SampleMediaPages::Add(options.tomeFiles, error)) {
    std::fprintf(stderr, "MakeSampleInstaller: %s\n", error.c_str());
    return 1;
  }
  const SampleInstaller::Sample sample = SampleInstaller::Write(argv[1], options);
  if (!sample.error.empty()) {
    std::fprintf(stderr, "MakeSampleInstaller: %s\n", sample.error.c_str());
    return 1;
  }
  std::printf("sample installer data in %s: %zu files, %llu bytes to install\n", argv[1], sample.files.size(),
              static_cast<unsigned long long>(sample.bytes));
  return 0;
}
