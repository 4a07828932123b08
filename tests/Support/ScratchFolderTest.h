// A test fixture that runs each test in a fresh scratch folder and removes
// the folder with everything in it afterwards; a build without a system file
// layer skips the tests. The one fixture of every test that needs a folder:
// a test derives from it with its own prefix and, where it has more to set
// up or tear down, calls these first (SetUp) or last (TearDown).
#pragma once

#include <string>

#include "ScratchFolder.h"
#include "GTest.h"

namespace TestSupport {

class ScratchFolderTest : public ::testing::Test {
 protected:
  /// The folder goes under the working folder, or under `parent` (see
  /// MakeScratchFolder).
  explicit ScratchFolderTest(const char* prefix, const char* parent = nullptr) : prefix_(prefix), parent_(parent) {}

  void SetUp() override {
    bool created = false;
    folder_ = MakeScratchFolder(prefix_, &created, parent_);
    if (folder_.empty()) GTEST_SKIP() << "no file layer";
    if (!created) {
      const std::string failed = folder_;
      folder_.clear();  // not ours: never removed
      FAIL() << "cannot make the scratch folder " << failed;
    }
  }
  void TearDown() override { (void)RemoveFolder(); }

  /// Removes the folder with everything in it (links inside are removed, not
  /// followed); true when it is gone or there was none. A test that must
  /// leave nothing open (Windows keeps a folder with an open file) checks it.
  bool RemoveFolder() {
    if (folder_.empty()) return true;
    const bool removed = Tessaril::File::RemoveDirectoryTree(folder_.c_str(), true);
    folder_.clear();
    return removed;
  }

  /// The path of a name inside the folder.
  std::string Path(const char* name) const { return folder_ + "/" + name; }
  std::string Path(const std::string& name) const { return folder_ + "/" + name; }

  /// Writes the bytes of text to a file inside the folder (replacing one
  /// there), making its missing parent folders; false when it cannot.
  bool WriteFile(const std::string& name, const std::string& text) const {
    using namespace Tessaril::File;
    const std::string path = Path(name);
    FileHandle* file = nullptr;
    if (!CreateParentDirectory(path.c_str()) || !Open(path.c_str(), kOpenRead | kOpenWrite | kOpenTruncate, &file))
      return false;
    const bool written = text.empty() || WriteCount(file, text.data(), static_cast<uint32_t>(text.size()));
    return Close(file) && written;
  }

  std::string folder_;

 private:
  const char* prefix_;
  const char* parent_;
};

}  // namespace TestSupport
