// Writes the archive format's constants as the text of ZFileConstants.inc,
// to the file named by the first argument or to standard output.
//   KavexConstantsGen core/Source/Packages/Kavex/ZFileConstants.inc
#include <cstdio>

#include "KavexConstantsGen.h"

int main(int argc, char** argv) {
  const std::string text = KavexConstantsGen::FormatInc(KavexConstantsGen::Generate());
  FILE* out = argc > 1 ? std::fopen(argv[1], "wb") : stdout;
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  if (out != stdout && std::fclose(out) != 0) return 1;
  return ok ? 0 : 1;
}
