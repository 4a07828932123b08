// BSDiff interoperability: patches made by the system's bsdiff tool (Debian
// package bsdiff) from random files apply with ours to the same bytes that
// its bspatch gives, directly and inside a chunked patch.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Tessaril/Patch.h"
#include "GTest.h"
#include "PatchBuilder.h"
#include "ScratchFolderTest.h"

namespace {

using PatchBuilder::Bytes;

// A file that cannot be opened gives an empty result, like an empty file. Check compares the
// output with the expected bytes, none of which are empty here, so a missing file still shows.
Bytes ReadBytes(const std::string& path) {
  Bytes out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out.insert(out.end(), buffer, buffer + n);
  std::fclose(f);
  return out;
}

bool WriteBytes(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // Closing comes first in the expression, so the file is closed even after a short write. A
  // failure while flushing the last bytes counts as well.
  return std::fclose(f) == 0 && ok;
}

// The shell's own lookup answers through its exit code, 0 when the name is found. Its output is
// discarded to keep the test log readable.
bool ToolPresent(const char* name) {
  const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class PatchInterop : public TestSupport::ScratchFolderTest {
 protected:
  PatchInterop() : ScratchFolderTest("PatchInterop") {}
  void SetUp() override {
    if (!ToolPresent("bsdiff") || !ToolPresent("bspatch"))
      GTEST_SKIP() << "bsdiff/bspatch not installed (apt-get install bsdiff)";
    ScratchFolderTest::SetUp();
  }

  // Runs bsdiff old new, then bspatch; checks ours against bspatch's output.
  void Check(const Bytes& oldBytes, const Bytes& newBytes) {
    const std::string oldPath = Path("old"), newPath = Path("new"), patchPath = Path("patch"),
                      outPath = Path("out");
    ASSERT_TRUE(WriteBytes(oldPath, oldBytes));
    ASSERT_TRUE(WriteBytes(newPath, newBytes));
    // The single quotes keep a path with spaces as one argument. A failing ASSERT leaves only
    // Check, so the caller goes on with its next case.
    ASSERT_EQ(std::system(("bsdiff '" + oldPath + "' '" + newPath + "' '" + patchPath + "'").c_str()), 0);
    ASSERT_EQ(std::system(("bspatch '" + oldPath + "' '" + outPath + "' '" + patchPath + "'").c_str()), 0);
    const Bytes patch = ReadBytes(patchPath);
    const Bytes theirs = ReadBytes(outPath);
    // Settles first that the tools themselves gave the right bytes, so a later mismatch points to
    // our side.
    ASSERT_EQ(theirs, newBytes);
    Bytes ours(newBytes.size());
    EXPECT_TRUE(Tessaril::Patch::ApplyBSDiff(patch.data(), static_cast<uint32_t>(patch.size()), oldBytes.data(),
                                             static_cast<uint32_t>(oldBytes.size()), ours.data(),
                                             static_cast<uint32_t>(ours.size())));
    EXPECT_TRUE(ours == theirs);
    // The same data as a chunked patch's transform.
    const Bytes chunked =
        PatchBuilder::Chunked(Tessaril::Patch::kTagBSDiff, patch, static_cast<uint32_t>(oldBytes.size()),
                              static_cast<uint32_t>(newBytes.size()), oldBytes, newBytes);
    // A fresh buffer, so the result of the direct apply cannot pass for this one.
    Bytes viaChunks(newBytes.size());
    EXPECT_TRUE(Tessaril::Patch::ApplyPatchBytes(chunked.data(), static_cast<uint32_t>(chunked.size()),
                                                 oldBytes.data(), static_cast<uint32_t>(oldBytes.size()),
                                                 viaChunks.data(), static_cast<uint32_t>(viaChunks.size())));
    EXPECT_TRUE(viaChunks == theirs);
  }
};

TEST_F(PatchInterop, ToolPatchesApplyAsWithBspatch) {
  const Bytes old = PatchBuilder::Random(300000, 11);
  // Scattered byte changes, an insertion, a deletion and a moved block.
  Bytes changed = old;
  // Changes one byte in every 1009, 298 of 300000. The XOR value is not zero, so each of them
  // really differs.
  for (size_t i = 0; i < changed.size(); i += 1009) changed[i] ^= 0x21;
  changed.insert(changed.begin() + 50000, 4000, 'I');
  changed.erase(changed.begin() + 120000, changed.begin() + 125000);
  // Copied out before the erase, which would destroy these bytes. The edits take the length from
  // 300000 to 304000, then 299000, and the move leaves it there.
  Bytes moved(changed.begin() + 200000, changed.begin() + 220000);
  changed.erase(changed.begin() + 200000, changed.begin() + 220000);
  changed.insert(changed.begin() + 10000, moved.begin(), moved.end());
  {
    SCOPED_TRACE("edited");
    Check(old, changed);
  }
  {
    SCOPED_TRACE("unrelated");
    Check(old, PatchBuilder::Random(100000, 12));
  }
  {
    SCOPED_TRACE("identical");
    Check(old, old);
  }
  // (The tool refuses empty files: it maps them.)
  {
    SCOPED_TRACE("to one byte");
    // Nearly all of the old file goes unused here, and in the next case nearly all of the new one
    // has to come from the patch.
    Check(old, Bytes(1, 'x'));
  }
  {
    SCOPED_TRACE("from one byte");
    Check(Bytes(1, 'x'), PatchBuilder::Random(5000, 13));
  }
}

}  // namespace
