// The macOS rule of the base install location (its own program: the
// location is computed once per process), and the probe behind it.
#include <string>

#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "ScratchFolderTest.h"

namespace {

class InstallLocationTest : public TestSupport::ScratchFolderTest {
 protected:
  InstallLocationTest() : ScratchFolderTest("InstallLocationTest") {}
};

// A location that names a missing folder cannot take the probe; one that can
// is kept, and the probe leaves nothing behind.
TEST_F(InstallLocationTest, TheProductsLocationIsKeptWhenItCanBeWritten) {
  const ByteString folder = ToWindowsPath(folder_.c_str()) + "\\";
  EXPECT_FALSE(ProbeInstallLocationWritable(folder + "missing\\"));
  EXPECT_TRUE(ProbeInstallLocationWritable(folder));
  ByteStringList files, folders;
  ListFolderTree(ToWindowsPath(folder_.c_str()), 1, files, folders);
  EXPECT_TRUE(files.empty());
  EXPECT_TRUE(folders.empty());

  InstallerProductData& data = GetInstallerProductData();
  data.DefineSymbol("MacOS_BaseInstallLocation", folder.c_str());
  data.DefineSymbol("AppendToInstallLocation", "Studio\\Game");
  EXPECT_EQ(GetBaseInstallLocation(), folder);
  EXPECT_EQ(GetDefaultInstallFolder(), folder + "Studio\\Game\\");
  // Kept for the process: a later change of the product data changes nothing.
  data.DefineSymbol("MacOS_BaseInstallLocation", "\\nowhere\\");
  EXPECT_EQ(GetBaseInstallLocation(), folder);
  data.Clear();
}

}  // namespace
