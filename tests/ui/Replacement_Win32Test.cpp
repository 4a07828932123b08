// Which access lists let a replacement installer run: only those under
// which nobody but the system, the administrators and the installer service
// can write (an entry that only passes on to children counts for nothing).
#include "Replacement_Win32.h"

#include <sddl.h>

#include <vector>

#include "GTest.h"

namespace {

/// An access list from SDDL access entries, e.g. "(A;;FA;;;SY)".
struct Acl {
  explicit Acl(const char* entries) {
    const std::string sddl = std::string("D:P") + entries;
    ok = ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr);
    BOOL present = FALSE, defaulted = FALSE;
    if (ok) ok = GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted) && present;
  }
  ~Acl() {
    if (descriptor) LocalFree(descriptor);
  }
  BOOL ok = FALSE;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  PACL dacl = nullptr;
};

TEST(Replacement, OnlyPrivilegedWritersMakeAFolderSafe) {
  struct {
    const char* entries;
    bool writable;
  } const cases[] = {
      {"(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;WD)", false},  // system and administrators; everyone reads
      {"(A;;FA;;;SY)(A;;FA;;;BA)(A;;FRFX;;;BU)(A;OIIO;FA;;;CO)", false},  // the owner's entry is for children only
      {"(A;;FA;;;SY)(A;;0x2;;;BU)", true},                 // users may add files (ProgramData's own grant)
      {"(A;;FA;;;SY)(A;;FW;;;AU)", true},                  // authenticated users write
      {"(A;;FA;;;S-1-5-21-1-2-3-1000)", true},             // one ordinary user's full control
      {"(A;;WD;;;WD)", true},                              // everyone may change the list itself
      {"", false},                                         // an empty list: nobody may do anything
  };
  for (const auto& c : cases) {
    Acl acl(c.entries);
    ASSERT_TRUE(acl.ok) << c.entries;
    EXPECT_EQ(c.writable, IsWritableByOthers(acl.dacl)) << c.entries;
  }
  EXPECT_TRUE(IsWritableByOthers(nullptr));  // no list: everyone
}

}  // namespace
