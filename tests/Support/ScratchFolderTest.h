// A test fixture that runs each test in a fresh scratch folder and removes
// the folder with everything in it afterwards; a build without a system file
// layer skips the tests.
#pragma once

#include <string>

#include "ScratchFolder.h"
#include "GTest.h"

namespace TestSupport {

class ScratchFolderTest : public ::testing::Test {
 protected:
  explicit ScratchFolderTest(const char* prefix) : prefix_(prefix) {}

  void SetUp() override {
    bool created = false;
    folder_ = MakeScratchFolder(prefix_, &created);
    if (!created) GTEST_SKIP() << "no file layer";
  }
  void TearDown() override {
    if (folder_.empty()) return;
    (void)Tessaril::File::DeleteDirectoryContents(folder_.c_str(), true);
    (void)Tessaril::File::RemoveDirectory(folder_.c_str());
  }
  std::string Path(const char* name) const { return folder_ + "/" + name; }

  std::string folder_;

 private:
  const char* prefix_;
};

}  // namespace TestSupport
