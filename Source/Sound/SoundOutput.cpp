// The attenuation table, the system clock and the output without a device.
#include "Sound/SoundOutput.h"

#include "Tessaril/Thread.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace Sound {
namespace {

// About 2000 × log10(level / 100) hundredths of a decibel; 98 and 99 are both -20.
constexpr int16_t kAttenuation[101] = {
    -10000, -4000, -3396, -3044, -2794, -2602, -2442, -2308, -2192, -2090, -2000, -1917, -1840, -1772, -1706,
    -1646,  -1590, -1539, -1489, -1442, -1396, -1354, -1315, -1275, -1238, -1204, -1170, -1137, -1104, -1075,
    -1044,  -1017, -988,  -961,  -937,  -910,  -887,  -862,  -840,  -816,  -794,  -774,  -752,  -733,  -713,
    -692,   -674,  -654,  -636,  -618,  -602,  -583,  -566,  -551,  -535,  -519,  -502,  -488,  -473,  -458,
    -442,   -429,  -415,  -401,  -386,  -374,  -359,  -346,  -333,  -322,  -308,  -297,  -285,  -273,  -260,
    -248,   -238,  -227,  -214,  -203,  -192,  -183,  -172,  -160,  -151,  -141,  -131,  -119,  -111,  -101,
    -90,    -80,   -72,   -63,   -52,   -43,   -35,   -26,   -20,   -20,   0};

class TickClock final : public Clock {
 public:
  uint64_t NowMilliseconds() override { return Time::GetTickMilliseconds(); }
  void Sleep(uint32_t milliseconds) override { (void)Thread::Sleep(milliseconds); }
};

// Refuses every creation with a null result, so callers meet the same case as with a failing
// device and must check for it.
class NoDevice final : public SoundOutput {
 public:
  bool IsAvailable() override { return false; }
  std::unique_ptr<SoundBuffer> CreateBuffer(const PcmFormat&, const uint8_t*, uint32_t, bool) override { return nullptr; }
  std::unique_ptr<StreamBuffer> CreateStream(const PcmFormat&, uint32_t, uint32_t) override { return nullptr; }
  bool FeedsOnThread() override { return false; }
  int32_t GetPrimaryVolume() override { return 0; }
  void SetPrimaryVolume(int32_t) override {}
};

}  // namespace

// Levels outside the table are pulled to its ends: 50 gives -602, -5 gives -10000 as level 0 does,
// and 150 gives 0 as level 100 does.
int32_t LevelToCentibels(int32_t level) { return kAttenuation[level < 0 ? 0 : (level > 100 ? 100 : level)]; }

Clock& SystemClock() {
  // Built on the first call and kept until the program ends, so the reference may be stored.
  static TickClock clock;
  return clock;
}

SoundOutput& SilentOutput() {
  // One shared object is enough, as it holds no state.
  static NoDevice output;
  return output;
}

// For callers that must own their output; SilentOutput's shared object must not be deleted.
std::unique_ptr<SoundOutput> CreateSilentOutput() { return std::unique_ptr<SoundOutput>(new NoDevice); }

}  // namespace Sound
}  // namespace Tessaril
