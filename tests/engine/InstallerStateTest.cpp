// The installer state: channel stacks over real archives, the search list,
// the end of a phase and the launch-on-shutdown paths.
#include <string>

#include "ArchiveBuilder.h"
#include "Engine/InstallerState.h"
#include "Engine/KVXArchive.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"
#include "Tessaril/Kavex/ZFileApi.h"

namespace {

// Each test starts with a scratch folder holding Outer.kvx and Inner.kvx, and each archive
// contains one text file named after itself. GoogleTest builds a new fixture per test, so state_
// carries nothing over from one test to the next.
class InstallerStateTest : public testing::Test {
 protected:
  void SetUp() override {
    // The localization is reached through a global accessor and outlives the fixture, while some
    // tests compare message text.
    GetInstallerLocalization().Clear();
    bool created = false;
    root_ = TestSupport::MakeScratchFolder("InstallerStateTest", &created);
    ASSERT_TRUE(created);
    for (const char* name : {"Outer", "Inner"}) {
      ArchiveBuilder::Recipe recipe;
      recipe.files.push_back(ArchiveBuilder::PlainFile(std::string(name) + ".txt", name));
      ASSERT_TRUE(ArchiveBuilder::Write(root_ + "/" + name + ".kvx", recipe));
    }
  }
  void TearDown() override {
    // Reset comes before the folder is removed because tests may leave archives on the state, and
    // Windows normally refuses to delete a file that is still open.
    state_.Reset();
    (void)Tessaril::File::RemoveDirectoryTree(root_.c_str());
  }

  // Opens an archive as the archive element does: a sequence first, which is
  // the open's priority.
  HZArchive Open(const char* name) {
    const uint32_t priority = state_.NextArchiveSequence();
    HZArchive archive;
    // EXPECT rather than ASSERT, because GoogleTest's fatal assertions need a function returning
    // void.
    EXPECT_TRUE(ZFileOpenArchive((root_ + "/" + name + ".kvx").c_str(), priority, 0, &archive));
    return archive;
  }
  // Serves as the probe for whether a handle is still open: level 0 means the file was read whole
  // through it, and after a close the read has to fail.
  static bool Holds(HZArchive archive, const char* file) {
    ByteBuffer buffer;
    return KVXFile::ReadWholeFile(file, archive, buffer).level == 0;
  }

  std::string root_;
  InstallerState state_;
};

TEST_F(InstallerStateTest, EndOfElementClosesTheLatestPushOverAllChannels) {
  // Outer is opened first but sits on the higher channel, so popping by channel number and popping
  // by age can be told apart.
  const HZArchive outer = Open("Outer");
  ASSERT_EQ(state_.PushArchive(2, outer).level, 0);
  const HZArchive inner = Open("Inner");
  ASSERT_EQ(state_.PushArchive(0, inner).level, 0);
  EXPECT_EQ(state_.GetTopChannel(), 0);

  ASSERT_EQ(state_.PopArchive().level, 0);
  EXPECT_EQ(state_.GetChannelDepth(0), 0u);
  EXPECT_EQ(state_.GetChannelDepth(2), 1u);
  EXPECT_TRUE(Holds(outer, "Outer.txt"));
  EXPECT_EQ(state_.GetTopChannel(), 2);
  ASSERT_EQ(state_.PopArchive().level, 0);

  // Two pushes have met two pops, so a third finds nothing and must report an error instead of
  // passing quietly.
  const InstallerStatus unbalanced = state_.PopArchive();
  EXPECT_EQ(unbalanced.level, 3);
  EXPECT_EQ(unbalanced.message, "Archive stack is unbalanced. (InstallerState::PopArchive)");
  EXPECT_EQ(unbalanced.action.code, kActionError);
}

// An optional inner archive that cannot be opened leaves a placeholder; its
// end tag must close the placeholder, not the outer archive on a lower
// channel. Both ways an open can fail: after taking its sequence, or before.
TEST_F(InstallerStateTest, PlaceholderOfAMissingInnerArchiveClosesOnlyItself) {
  for (const bool sequenceTaken : {true, false}) {
    SCOPED_TRACE(sequenceTaken);
    const HZArchive outer = Open("Outer");
    ASSERT_EQ(state_.PushArchive(0, outer).level, 0);
    // In the first round the number is drawn as a failed open would have drawn it. In the second
    // round it is not, so the push itself has to rank the placeholder above Outer.
    if (sequenceTaken) (void)state_.NextArchiveSequence();
    ASSERT_EQ(state_.PushArchive(1, HZArchive()).level, 0);
    EXPECT_EQ(state_.GetTopChannel(), 1);
    // Outer took 6001, the first number of a phase. A placeholder with the same number would tie
    // with it, and the next pop could not tell which is newer.
    EXPECT_GT(state_.GetTopArchiveEntry()->sequence, 6001u);

    ASSERT_EQ(state_.PopArchive().level, 0);  // the placeholder: nothing to close
    EXPECT_EQ(state_.GetChannelDepth(1), 0u);
    ASSERT_EQ(state_.GetChannelDepth(0), 1u);
    EXPECT_TRUE(Holds(outer, "Outer.txt"));
    // Closes Outer and restarts the numbering, so the second round also begins at 6001.
    state_.EndPhase();
  }
}

TEST_F(InstallerStateTest, EndPhaseClosesWhatTheScriptLeftOpenAndClearsTheScope) {
  // The install folder is the contrast to the three paths below: it must survive the end of the
  // phase, while they become empty.
  state_.SetPath(InstallerState::kInstallFolder, "C:\\Game");
  state_.SetPath(InstallerState::kSourcePath, "src");
  state_.SetPath(InstallerState::kBasePath, "base");
  state_.SetPath(InstallerState::kTargetPath, "target");
  state_.AdvancePass();
  state_.EnterNonfatal();
  const HZArchive outer = Open("Outer");
  ASSERT_EQ(state_.PushArchive(3, outer).level, 0);
  ASSERT_EQ(state_.PushArchive(5, Open("Inner")).level, 0);

  state_.EndPhase();
  EXPECT_EQ(state_.GetTopChannel(), InstallerState::kNoChannel);
  // Nothing popped Outer, so the failing read shows that EndPhase closed it.
  EXPECT_FALSE(Holds(outer, "Outer.txt"));
  EXPECT_EQ(state_.GetPath(InstallerState::kInstallFolder), "C:\\Game");
  for (int32_t path : {InstallerState::kSourcePath, InstallerState::kBasePath, InstallerState::kTargetPath})
    EXPECT_EQ(state_.GetPath(path), "");
  EXPECT_EQ(state_.GetPass(), 0);
  EXPECT_TRUE(state_.IsNonfatal());  // only Reset forgets it
  EXPECT_EQ(state_.NextArchiveSequence(), 6001u);
  state_.Reset();
  EXPECT_FALSE(state_.IsNonfatal());
}

TEST_F(InstallerStateTest, SearchListHoldsReuseThenPatchThenTheChannelAndIsRebuiltOnChange) {
  // Made-up handle values suffice here, since the test only compares the order of entries and
  // reads no archive.
  const HZArchive reuse(1, 1), patch(2, 2), first(3, 3), second(4, 4), other(5, 5);
  state_.AddReuseArchive(reuse);
  state_.AddPatchArchive(patch);
  ASSERT_EQ(state_.PushArchive(3, first).level, 0);
  // Fetches the list anew on every call, so no entry pointer is held across a change to the state.
  const auto handles = [&](int32_t channel) {
    std::vector<uint64_t> values;
    for (const ArchiveEntry* entry : state_.GetArchiveList(channel)) values.push_back(entry->handle.Value());
    return values;
  };
  EXPECT_EQ(handles(3), (std::vector<uint64_t>{reuse.Value(), patch.Value(), first.Value()}));
  EXPECT_EQ(state_.GetArchiveList(3)[0]->sequence, InstallerState::kReuseSequence);
  EXPECT_EQ(state_.GetArchiveList(3)[1]->sequence, InstallerState::kPatchSequence);
  ASSERT_EQ(state_.PushArchive(4, other).level, 0);
  // A push on channel 4 leaves channel 3 with reuse, patch and first.
  EXPECT_EQ(handles(3).size(), 3u);
  ASSERT_EQ(state_.PushArchive(3, second).level, 0);
  EXPECT_EQ(handles(3), (std::vector<uint64_t>{reuse.Value(), patch.Value(), first.Value(), second.Value()}));
  state_.AddReuseArchive(other);
  // Two reuse archives, one patch archive and the two pushed on channel 3 make five.
  EXPECT_EQ(handles(3).size(), 5u);
  // The same handle appears twice, once as a reuse archive and once as the entry of channel 4;
  // duplicates are not merged.
  EXPECT_EQ(handles(4), (std::vector<uint64_t>{reuse.Value(), other.Value(), patch.Value(), other.Value()}));
}

TEST_F(InstallerStateTest, ResetDropsAFailedCloseAndStillClearsThePatchList) {
  state_.AddReuseArchive(HZArchive(0x7F, 0x1234));  // no such archive
  state_.AddPatchArchive(Open("Outer"));
  const InstallerStatus failed = state_.ClearReuseArchives();
  EXPECT_EQ(failed.level, 3);
  EXPECT_NE(failed.message.find("(InstallerState::ClearReuseArchives)"), ByteString::npos) << failed.message;
  // The entry is gone although its close failed, so a bad handle is not retried later.
  EXPECT_FALSE(state_.HasReuseArchives());
  state_.Reset();
  // The reuse list was already empty, so this shows that Reset cleared the patch archive too.
  EXPECT_EQ(state_.GetArchiveList(0).size(), 0u);
}

TEST(InstallerStateLaunchTest, PatchProcessPathHasPatchBeforeTheExtension) {
  InstallerState state;
  const struct {
    const char* launch;
    const char* windows;
    const char* patch;
  } cases[] = {
      {"C:\\Game\\Game.exe", "C:\\Game\\Game.exe", "C:\\Game\\Game.patch.exe"},
      {"C:\\Game\\Tool", "C:\\Game\\Tool", "C:\\Game\\Tool.patch"},
      {"C:/Game.d/Tool", "C:\\Game.d\\Tool", "C:\\Game.d\\Tool.patch"},
  };
  for (const auto& c : cases) {
    state.SetLaunchOnShutdown(c.launch);
    EXPECT_EQ(state.GetLaunchPath(), c.windows);
    EXPECT_EQ(state.GetPatchProcessPath(), c.patch);
  }
  // The last case left both paths filled, so the empty results show that null clears them.
  state.SetLaunchOnShutdown(nullptr);
  EXPECT_EQ(state.GetLaunchPath(), "");
  EXPECT_EQ(state.GetPatchProcessPath(), "");
}

}  // namespace
