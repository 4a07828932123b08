// The progress hand-over between the install's threads and the UI thread:
// the newest value and text win, a burst wakes the UI thread once per tick,
// and the last of everything stored is what the display ends with.
#include "Controller/ProgressCoalescer.h"

#include <atomic>
#include <string>
#include <vector>

#include "GTest.h"
#include "TestThread.h"

namespace {

using TestSupport::TestThread;

/// The window's side as FrontEndBridge_Win32.cpp and InstallerWindow.cpp
/// drive it: a store that asks for a wake-up queues one; the wake-up takes
/// without rearm (the tick will look again), the tick takes with rearm.
struct Display {
  ProgressCoalescer waiting;
  int posts = 0;
  int queued = 0;  // wake-ups posted and not yet handled
  std::string text;
  std::string format;
  bool force = false;
  float value = 0;
  int values = 0;  // value records shown

  void Show(const ProgressCoalescer::Pending& pending) {
    if (pending.hasValue) {
      ++values;
      if (pending.value > 0) value = pending.value;
    }
    if (pending.hasText) {
      text = pending.text.c_str();
      format = pending.format.c_str();
      force = pending.force;
    }
  }
  void Text(const char* t, const char* f = "", bool forced = false) {
    if (waiting.StoreText(t, f, forced)) ++posts, ++queued;
  }
  void Value(float v) {
    if (waiting.StoreValue(v)) ++posts, ++queued;
  }
  void WakeUp() {
    if (queued == 0) return;
    --queued;
    Show(waiting.Take(false));
  }
  void Tick() { Show(waiting.Take(true)); }
};

struct Step {
  char op;  // 't' text, 'f' forced text, 'v' value, 'w' the queued wake-up handled, 'k' a tick
  const char* text;
  float value;
};

struct SequenceCase {
  const char* what;
  std::vector<Step> steps;
  int posts;
  const char* text;
  bool force;
  float value;
  int values;
};

TEST(ProgressCoalescer, TheNewestOfEachKindIsShownAndOnePostCarriesABurst) {
  const SequenceCase cases[] = {
      {"a burst of texts: one post, the last text",
       {{'t', "a", 0}, {'t', "b", 0}, {'t', "c", 0}, {'w', nullptr, 0}}, 1, "c", false, 0, 0},
      {"a forced text followed by plain ones shows the newest at once",
       {{'f', "Preparing", 0}, {'t', "file1", 0}, {'t', "file2", 0}, {'w', nullptr, 0}}, 1, "file2", true, 0, 0},
      {"values: the newest wins",
       {{'v', nullptr, 0.1f}, {'v', nullptr, 0.2f}, {'v', nullptr, 0.3f}, {'w', nullptr, 0}}, 1, "", false, 0.3f, 1},
      {"a value of 0 keeps a waiting value but still refreshes",
       {{'v', nullptr, 0.4f}, {'v', nullptr, 0}, {'w', nullptr, 0}}, 1, "", false, 0.4f, 1},
      {"only a value of 0: a refresh that moves nothing",
       {{'v', nullptr, 0}, {'w', nullptr, 0}}, 1, "", false, 0, 1},
      {"texts and values share the one post",
       {{'t', "x", 0}, {'v', nullptr, 0.5f}, {'t', "y", 0}, {'v', nullptr, 0.6f}, {'w', nullptr, 0}}, 1, "y", false,
       0.6f, 1},
      {"after the wake-up the tick is awaited: no second post",
       {{'t', "a", 0}, {'w', nullptr, 0}, {'t', "b", 0}, {'t', "c", 0}}, 1, "a", false, 0, 0},
      {"the tick takes what came after the wake-up",
       {{'t', "a", 0}, {'w', nullptr, 0}, {'t', "b", 0}, {'k', nullptr, 0}}, 1, "b", false, 0, 0},
      {"after the tick the next store posts again",
       {{'t', "a", 0}, {'k', nullptr, 0}, {'t', "b", 0}, {'w', nullptr, 0}}, 2, "b", false, 0, 0},
      {"a take clears the force of what it took",
       {{'f', "a", 0}, {'k', nullptr, 0}, {'t', "b", 0}, {'k', nullptr, 0}}, 2, "b", false, 0, 0},
  };
  for (const SequenceCase& c : cases) {
    SCOPED_TRACE(c.what);
    Display display;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case 't': display.Text(step.text); break;
        case 'f': display.Text(step.text, "", true); break;
        case 'v': display.Value(step.value); break;
        case 'w': display.WakeUp(); break;
        case 'k': display.Tick(); break;
      }
    }
    EXPECT_EQ(display.posts, c.posts);
    EXPECT_EQ(display.text, c.text);
    EXPECT_EQ(display.force, c.force);
    EXPECT_FLOAT_EQ(display.value, c.value);
    EXPECT_EQ(display.values, c.values);
  }
}

TEST(ProgressCoalescer, AnInstallsWorthOfFilesWakesOncePerTickAndEndsOnTheLastFile) {
  // 2,000 files' texts and 1,000 values, the UI thread handling every
  // wake-up at once and ticking every 50 files: the posts follow the ticks,
  // not the files.
  Display display;
  int ticks = 0;
  for (int file = 1; file <= 2000; ++file) {
    const std::string name = "file" + std::to_string(file);
    display.Text(name.c_str(), "{Installing%s}");
    if (file % 2 == 0) display.Value(float(file) / 2000.0f);
    display.WakeUp();
    if (file % 50 == 0) {
      display.Tick();
      ++ticks;
    }
  }
  display.Text("done", "", true);
  display.WakeUp();
  display.Tick();
  EXPECT_LE(display.posts, ticks + 1);
  EXPECT_EQ(display.queued, 0);
  EXPECT_EQ(display.text, "done");
  EXPECT_EQ(display.format, "");
  EXPECT_TRUE(display.force);
  EXPECT_FLOAT_EQ(display.value, 1.0f);
}

TEST(ProgressCoalescer, StoresRacingTheTakesLoseNeitherTheLastTextNorAWakeUp) {
  // Any interleaving: every store either posts or finds a look promised, so
  // the final tick sees the last text and no wake-up is owed.
  ProgressCoalescer waiting;
  std::atomic<int> posts{0};
  std::atomic<bool> done{false};
  constexpr int kStores = 20000;
  TestThread poster([&] {
    for (int i = 1; i <= kStores; ++i) {
      const std::string text = std::to_string(i);
      if (waiting.StoreText(text.c_str(), "", false)) ++posts;
      if (waiting.StoreValue(float(i) / kStores)) ++posts;
    }
    done = true;
  });
  int handled = 0;
  int ticks = 0;
  std::string shown;
  float value = 0;
  auto show = [&](const ProgressCoalescer::Pending& pending) {
    if (pending.hasText) shown = pending.text.c_str();
    if (pending.hasValue && pending.value > 0) {
      EXPECT_GE(pending.value, value);  // never back
      value = pending.value;
    }
  };
  while (!done) {
    if (handled < posts) {
      ++handled;
      show(waiting.Take(false));
    } else {
      show(waiting.Take(true));
      ++ticks;
    }
  }
  poster.Join();
  while (handled < posts) {
    ++handled;
    show(waiting.Take(false));
  }
  show(waiting.Take(true));
  EXPECT_EQ(shown, std::to_string(kStores));
  EXPECT_FLOAT_EQ(value, 1.0f);
  EXPECT_LE(posts.load(), ticks + 1);
}

}  // namespace
