// Writes the sample skin set (tests/Support/SkinSampleSet.h) into a folder:
// every picture in the "enUS" folder of the installer data's skin pictures.
//
//   MakeSkinSet FOLDER
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "SkinSampleSet.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::filesystem::path folder = std::filesystem::path(argv[1]) / "enUS";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) {
    fprintf(stderr, "%s: %s\n", folder.string().c_str(), error.message().c_str());
    return 1;
  }
  for (const SkinTest::SamplePicture& picture : SkinTest::SampleSkinPictures()) {
    const std::vector<uint8_t> bytes = SkinTest::EncodeSamplePicture(picture);
    const std::filesystem::path path = folder / picture.name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out.flush()) {
      fprintf(stderr, "%s: cannot write\n", path.string().c_str());
      return 1;
    }
  }
  printf("%s\n", folder.string().c_str());
  return 0;
}
