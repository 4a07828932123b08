// The pages' sounds: the commands of sound_play and sound_stop widgets run on
// the tick after their page was built, interface sounds at their volumes, the
// movies and the sound button following a pause of the sound system, and a
// page's music played, looped, faded and stopped by a real sound system over
// the paced output.
#include <memory>
#include <string>
#include <vector>

#include "MediaEncoder.h"
#include "PagesFixture.h"
#include "Sound/PacedOutput.h"
#include "Sound/SoundSystem.h"

namespace PagesTest {
namespace {

using Pages::PageWidget;
using Pages::SoundCommand;

/// A host that keeps the sound commands it is handed, or hands them to a
/// sound system.
class SoundHost : public MemoryHost {
 public:
  void RunSoundCommand(const SoundCommand& c) override {
    commands.push_back(c);
    if (!sounds) return;
    if (c.stop)
      sounds->StopSoundFile(c.file.c_str());
    else
      sounds->PlaySoundFile(c.file.c_str(), c.playGlobal, c.loop, c.fadeinDelay, c.fadeinDuration, c.fadeoutDelay,
                            c.fadeoutDuration, c.startVolume, c.volume, c.endVolume);
  }
  std::vector<SoundCommand> commands;
  Tessaril::Sound::SoundSystem* sounds = nullptr;
};

/// A picture that counts what the sound's pause and resume ask of it.
class MoviePicture : public MemoryImage {
 public:
  MoviePicture() : MemoryImage(4, 4, 32) {}
  void Mute() override { ++mutes; }
  void ApplyVolume() override { ++applies; }
  int mutes = 0, applies = 0;
};

class PageSoundTest : public PagesFixture {
 protected:
  void SetUp() override {
    PagesFixture::SetUp();
    Manager().SetHost(&sound_);
  }
  std::string Path(const std::string& name) { return root_ + "/" + name; }
  SoundHost sound_;
};

TEST_F(PageSoundTest, SoundWidgetsRunTheirCommandsOnTheFirstTick) {
  WriteFile("Music.ogg", std::string("x"));
  WriteFile("Voice.wav", std::string("x"));
  WritePage("Sounds.xml",
            "<sound_play file=\"Music.ogg\" loop=\"true\" play_global=\"1\" fadein_delay=\"1\" "
            "fadein_duration=\"2\" fadeout_delay=\"3\" fadeout_duration=\"4\" start_volume=\"5\" volume=\"6\" "
            "end_volume=\"7\"/>\n"
            "<sound_stop file=\"Voice.wav\"/>\n"
            "<sound_play file=\"Voice.wav\"/>\n");
  ASSERT_EQ(0, Load("Sounds.xml").level);
  EXPECT_TRUE(sound_.commands.empty());  // nothing before the tick
  EXPECT_EQ(3u, Manager().GetSoundCommands().size());
  (void)Manager().Tick();
  ASSERT_EQ(3u, sound_.commands.size());
  const SoundCommand& music = sound_.commands[0];
  EXPECT_FALSE(music.stop);
  EXPECT_EQ(ByteString(Path("Music.ogg").c_str()), ReplaceChar(music.file, '\\', '/'));
  EXPECT_TRUE(music.loop);
  EXPECT_TRUE(music.playGlobal);
  EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4, 5, 6, 7}),
            (std::vector<int32_t>{music.fadeinDelay, music.fadeinDuration, music.fadeoutDelay, music.fadeoutDuration,
                                  music.startVolume, music.volume, music.endVolume}));
  // In document order; an attribute not given keeps the widget's default.
  EXPECT_TRUE(sound_.commands[1].stop);
  EXPECT_FALSE(sound_.commands[2].stop);
  EXPECT_FALSE(sound_.commands[2].loop);
  EXPECT_EQ(100, sound_.commands[2].volume);
  EXPECT_EQ(0, sound_.commands[2].fadeinDuration);
  // Each runs once; the same page built again queues them again.
  (void)Manager().Tick();
  EXPECT_EQ(3u, sound_.commands.size());
  ASSERT_EQ(0, Load("Sounds.xml").level);
  (void)Manager().Tick();
  EXPECT_EQ(6u, sound_.commands.size());
  // A reset drops commands not yet run.
  ASSERT_EQ(0, Load("Sounds.xml").level);
  Manager().Reset();
  (void)Manager().Tick();
  EXPECT_EQ(6u, sound_.commands.size());
}

TEST_F(PageSoundTest, InterfaceSoundsPlayAtTheirVolumes) {
  WritePng("B.png", 40, 20, 10, 10, 10);
  WritePage("Main.xml",
            "<page_link label=\"Go\" data=\"Next.xml\" image=\"B.png\" position=\"10,10\"/>\n");
  WritePage("Next.xml", "<exit_button label=\"Exit\"/>\n");
  ASSERT_EQ(0, Load("Main.xml").level);
  Manager().OnPointerMove(Point{15, 15});
  EXPECT_FALSE(Manager().ActivateWidget(Find("Next.xml")));
  EXPECT_TRUE(Manager().ActivateWidget(Find("Exit")));
  EXPECT_EQ((std::vector<std::string>{"Audio\\Hover.wav", "Audio\\PageLink.wav", "Audio\\PageLink.wav"}), Sounds());
  EXPECT_EQ((std::vector<int32_t>{35, 40, 40}), Headless::Controller::Get().soundVolumes);
}

TEST_F(PageSoundTest, PauseAndResumeReachTheMoviesAndTheSoundButton) {
  WritePng("On.png", 30, 30, 10, 10, 10);
  WritePng("OnOver.png", 30, 30, 20, 20, 20);
  WritePng("Off.png", 30, 30, 30, 30, 30);
  WritePng("OffOver.png", 30, 30, 40, 40, 40);
  WritePage("Media.xml",
            "<system_button label=\"Sound\" command=\"togglesound\" image=\"On.png\" image_over=\"OnOver.png\" "
            "image2=\"Off.png\" image_over2=\"OffOver.png\" position=\"100,100\"/>\n"
            "<slide_text label=\"Text\" position=\"0,0\"/>\n"
            "<slideshow label=\"Show\" image=\"On.png\" position=\"200,200\"/>\n");
  const InstallerStatus media = Load("Media.xml");
  ASSERT_EQ(0, media.level) << media.message.c_str();
  PageWidget* button = Find("Sound");
  ASSERT_TRUE(button);
  MoviePicture textMovie, slideMovie;
  Find("Text")->image = &textMovie;
  Find("Show")->imageText = &slideMovie;
  EXPECT_EQ(button->image, button->currentImage);

  sound_.muted = true;
  Manager().PauseMedia();
  EXPECT_EQ(1, textMovie.mutes);
  EXPECT_EQ(1, slideMovie.mutes);
  // Redrawn hovered with the muted pictures, without the hover sound.
  EXPECT_EQ(Pages::kInteractionOver, button->interactionState);
  EXPECT_EQ(button->imageOver2, button->currentImage);
  EXPECT_TRUE(Sounds().empty());

  sound_.muted = false;
  Manager().ResumeMedia();
  EXPECT_EQ(1, textMovie.applies);
  EXPECT_EQ(1, slideMovie.applies);
  EXPECT_EQ(button->imageOver, button->currentImage);
  EXPECT_TRUE(Sounds().empty());
  Find("Text")->image = nullptr;
  Find("Show")->imageText = nullptr;

  // A page without those widgets: nothing to do, nothing fails.
  WritePage("Plain.xml", "<exit_button label=\"Exit\"/>\n");
  ASSERT_EQ(0, Load("Plain.xml").level);
  Manager().PauseMedia();
  Manager().ResumeMedia();
}

TEST_F(PageSoundTest, APagesMusicLoopsFadesAndStopsInTheSoundSystem) {
  MediaEncoder::Media music;
  music.channels = 2;
  music.rate = 22050;
  music.audioFrames = 22050;  // 1 s
  WriteFile("Music.ogg", MediaEncoder::EncodeOgg(music));
  Tessaril::Sound::FakeClock clock;
  Tessaril::Sound::PacedOutput output(clock);
  Tessaril::Sound::SoundSystem sounds(output, clock);
  sound_.sounds = &sounds;
  auto run = [&](uint32_t milliseconds) {
    for (uint32_t t = 0; t < milliseconds; t += 10) {
      clock.Advance(10);
      sounds.Pump();
    }
  };
  WritePage("Music.xml",
            "<sound_play file=\"Music.ogg\" loop=\"true\" fadein_duration=\"500\" fadeout_duration=\"200\" "
            "start_volume=\"0\" volume=\"80\" end_volume=\"0\"/>\n");
  WritePage("Quiet.xml", "<sound_stop file=\"Music.ogg\"/>\n");
  ASSERT_EQ(0, Load("Music.xml").level);
  EXPECT_FALSE(sounds.Slot(0).bound);
  (void)Manager().Tick();
  Tessaril::Sound::SoundSystem::SlotView slot = sounds.Slot(0);
  ASSERT_TRUE(slot.bound);
  EXPECT_EQ(0, slot.kind);
  EXPECT_TRUE(slot.loop);
  EXPECT_EQ(79, slot.volumeLevel);  // a volume above 0 is stored one lower
  run(600);
  ASSERT_FALSE(output.streams.empty());
  EXPECT_EQ(Tessaril::Sound::LevelToCentibels(79), output.streams.back()->volumes.back());
  // Past the track's end it starts again.
  run(2500);
  EXPECT_TRUE(sounds.Slot(0).busy);
  EXPECT_GE(output.streams.size(), 2u);
  // The next page's sound_stop fades it out and ends it.
  ASSERT_EQ(0, Load("Quiet.xml").level);
  (void)Manager().Tick();
  run(100);
  EXPECT_TRUE(sounds.Slot(0).busy);
  run(200);
  EXPECT_FALSE(sounds.Slot(0).busy);
  EXPECT_LT(output.streams.back()->volumes.back(), Tessaril::Sound::LevelToCentibels(10));
  sounds.Shutdown();
  sound_.sounds = nullptr;
}

}  // namespace
}  // namespace PagesTest
