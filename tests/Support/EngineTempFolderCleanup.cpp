// Linked into every test program that runs the engine: the engine makes its
// temporary data folder on first use and only an installer's shutdown
// deletes it, so without this each test run would leave one in the system's
// temporary folder.
#include "GTest.h"

#include "Engine/ResourceLookup.h"

namespace {

class TempFolderCleanup : public ::testing::Environment {
 public:
  void TearDown() override { (void)DeleteInstallerTempFolder(); }
};

const ::testing::Environment* const gCleanup = ::testing::AddGlobalTestEnvironment(new TempFolderCleanup);

}  // namespace
