// The installer's sound calls before and after the start: nothing happens
// before it, and a start without a device leaves a silent run that goes on.
#include "Tessaril/Sys/Platform.h"
#if TESSARIL_OS_WIN32
#include <windows.h>
#endif

#include "GTest.h"
#include "Sound/InstallerSound.h"

namespace {

using namespace Tessaril::Sound;

TEST(InstallerSoundTest, SilentWithoutAWindowOrDevice) {
  // Before the start every call is a no-op.
  EXPECT_FALSE(IsSoundAvailable());
  PlaySoundFile("Audio\\Hover.wav", false, false, 0, 0, 0, 0, 35, 35, 35);
  InstallerToggleSound();
  EXPECT_FALSE(InstallerIsSoundMuted());
  EXPECT_FALSE(InstallerInitSound(nullptr));
  EXPECT_EQ(GetInstallerSoundSystem(), nullptr);

#if TESSARIL_OS_WIN32
  void* window = GetDesktopWindow();
#else
  int windowRecord = 0;  // any window: only the Windows body looks at it
  void* window = &windowRecord;
#endif
  const bool started = InstallerInitSound(window);
  ASSERT_NE(GetInstallerSoundSystem(), nullptr);
  EXPECT_EQ(started, IsSoundAvailable());
  // The run goes on without sound: toggles still mute and unmute.
  PlaySoundFile("Audio\\Missing.ogg", false, true, 0, 100, 0, 100, 0, 100, 0);
  StopSoundFile("Audio\\Missing.ogg");
  InstallerToggleSound();
  EXPECT_TRUE(InstallerIsSoundMuted());
  InstallerResumeSounds(false);
  EXPECT_TRUE(InstallerIsSoundMuted());
  InstallerToggleSound();
  EXPECT_FALSE(InstallerIsSoundMuted());
  InstallerPauseSounds();
  InstallerShutdownSound();
  EXPECT_EQ(GetInstallerSoundSystem()->AbandonedCount(), 0u);
  EXPECT_EQ(InstallerInitSound(window), started);
}

}  // namespace
