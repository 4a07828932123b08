// The condition set and the machine conditions behind an injected probe.
#include <string>

#include "Engine/Conditions.h"
#include "Engine/SymbolTable.h"
#include "GTest.h"

namespace {

// Checks how named conditions are stored and how the machine's properties turn into conditions.
// The first test drives a condition set directly. The others use a fixture that swaps the
// functions of the global system probe for ones reading the static fields of Machine. A test sets
// those fields and the product symbols, then calls Run, which evaluates a new condition set and
// returns the names that hold. Probe and product data are global, so the fixture restores or
// clears them around each test.
TEST(ConditionsTest, NormalAndOneTimeSets) {
  Conditions conditions;
  conditions.SetOneTime("InstallComplete", true);
  conditions.Set("InstallComplete", true);
  conditions.Set("InstallComplete", false);
  EXPECT_TRUE(conditions.IsSet("InstallComplete"));  // still in the one-time set
  // The last normal Set was false, so once the one-time set is emptied nothing holds the name any
  // more.
  conditions.ClearOneTime();
  EXPECT_FALSE(conditions.IsSet("InstallComplete"));
  conditions.Set("Win32", true);
  // Names are case-sensitive.
  EXPECT_FALSE(conditions.IsSet("win32"));
  conditions.Set("Win32", true);
  conditions.Set("Missing", false);
  EXPECT_TRUE(conditions.IsSet("Win32"));
  // The suffix HasChanged is added to the name, and the bare name stays unset.
  conditions.SetChanged("Option");
  EXPECT_TRUE(conditions.IsSet("OptionHasChanged"));
  EXPECT_FALSE(conditions.IsSet("Option"));
}

// The machine as the probe reports it.
struct Machine {
  static inline bool admin, supported, recommended, vista;
  static inline uint64_t memory, hz;
  // SetUp does not reset this counter, so a test that reads it must zero it first.
  static inline int clockQueries;
  static bool Admin() { return admin; }
  static bool Supported() { return supported; }
  static bool Recommended() { return recommended; }
  static bool Vista() { return vista; }
  static uint64_t Memory() { return memory; }
  static uint64_t Hz() {
    ++clockQueries;
    return hz;
  }
};

class SystemConditionsTest : public testing::Test {
 protected:
  void SetUp() override {
    // The copy has to be taken before the assignments below, which write through a reference to
    // the global probe.
    saved_ = GetSystemProbe();
    SystemProbe& probe = GetSystemProbe();
    probe.isAdmin = Machine::Admin;
    probe.isSupportedOS = Machine::Supported;
    probe.isRecommendedOS = Machine::Recommended;
    probe.isVistaOrLater = Machine::Vista;
    probe.physicalMemory = Machine::Memory;
    probe.cpuSpeed = Machine::Hz;
    Machine::admin = false;
    Machine::supported = Machine::recommended = Machine::vista = true;
    // 1024 MiB in bytes, and below it 2000 MHz in Hz; the thresholds in the tests are chosen
    // around these two values.
    Machine::memory = 1024ull << 20;
    Machine::hz = 2000000000ull;
    GetInstallerProductData().Clear();
  }
  void TearDown() override {
    GetSystemProbe() = saved_;
    GetInstallerProductData().Clear();
  }
  // The conditions set on a platform, as "name;" in a fixed order.
  std::string Run(bool macOS) {
    // This changes the global probe and must come before SetSystemConditions; TearDown undoes it
    // with the rest of the probe.
    GetSystemProbe().macOS = macOS;
    Conditions conditions;
    conditions.SetSystemConditions();
    std::string out;
    // The expected strings in the tests depend on the order of this list.
    for (const char* name : {"Win32", "MacOS", "IsAdmin", "SupportedOS", "RecommendedOS", "EnoughRAM", "EnoughCPU"})
      if (conditions.IsSet(name)) out += std::string(name) + ";";
    return out;
  }
  void Product(const char* key, const char* value) { GetInstallerProductData().DefineSymbol(key, value); }
  SystemProbe saved_;
};

TEST_F(SystemConditionsTest, PlatformAdminAndSystem) {
  EXPECT_EQ(Run(false), "Win32;SupportedOS;RecommendedOS;EnoughRAM;EnoughCPU;");
  EXPECT_EQ(Run(true), "MacOS;SupportedOS;RecommendedOS;EnoughRAM;EnoughCPU;");
  Machine::admin = true;
  Machine::supported = false;
  EXPECT_EQ(Run(false), "Win32;IsAdmin;EnoughRAM;EnoughCPU;");  // never recommended when not supported
}

TEST_F(SystemConditionsTest, MemoryThresholds) {
  struct Case {
    const char* key;
    const char* value;
    bool vista;
    bool windows;  // EnoughRAM on Windows
    bool macOS;    // EnoughRAM on macOS
  } cases[] = {
      {"SuggestedRAM", "1028", true, true, false},        // the 4 MiB allowance
      {"SuggestedRAM", "1029", true, false, false},
      {"SuggestedRAM", "1024", true, true, true},
      {"SuggestedRAM", "lots", true, true, true},         // not a number: 0
      {"Win32_SuggestedRAM", "2048", true, false, true},  // Windows only
      {"WinVista_SuggestedRAM", "2048", true, false, true},
      {"WinVista_SuggestedRAM", "2048", false, true, true},  // only from Vista on
      {"MacOS_SuggestedRAM", "2048", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "=" << c.value << " vista " << c.vista);
    // Without this the previous row's symbol would still count, as most rows define a different
    // key.
    GetInstallerProductData().Clear();
    Product(c.key, c.value);
    Machine::vista = c.vista;
    // With 1024 MiB, a suggestion of 1028 passes on Windows because 1024 + 4 reaches it, while
    // 1029 does not; macOS gets no allowance, so 1028 already fails there.
    EXPECT_EQ(Run(false).find("EnoughRAM") != std::string::npos, c.windows);
    EXPECT_EQ(Run(true).find("EnoughRAM") != std::string::npos, c.macOS);
  }
  // A Vista suggestion of 0 falls back to the older ones.
  GetInstallerProductData().Clear();
  // The last row left Machine::vista true, so the Vista key applies here; its 0 gives way to 4096,
  // which 1024 MiB cannot meet.
  Product("WinVista_SuggestedRAM", "0");
  Product("Win32_SuggestedRAM", "4096");
  EXPECT_EQ(Run(false).find("EnoughRAM"), std::string::npos);
}

TEST_F(SystemConditionsTest, ProcessorThreshold) {
  Product("Intel_SuggestedMHz", "2000");
  // Against 2000 MHz, 1980 MHz is still enough and 1979.9 MHz is not; a clock reported as 0 fails.
  struct Case {
    uint64_t hz;
    bool enough;
  } cases[] = {{1980000000ull, true}, {1979900000ull, false}, {2500000000ull, true}, {0, false}};
  for (const Case& c : cases) {
    Machine::hz = c.hz;
    EXPECT_EQ(Run(false).find("EnoughCPU") != std::string::npos, c.enough) << c.hz;
  }
}

TEST_F(SystemConditionsTest, NoProcessorSuggestionAsksNoClock) {
  // Without a suggestion (or with one of 0) any processor is enough, and the
  // clock, whose query is slow on Windows, is not asked for.
  for (const char* suggestion : {"", "0"}) {
    GetInstallerProductData().Clear();
    if (suggestion[0]) Product("Intel_SuggestedMHz", suggestion);
    // A speed of 0 would fail a real threshold, so EnoughCPU can hold here only if the speed plays
    // no part.
    Machine::hz = 0;
    Machine::clockQueries = 0;
    EXPECT_NE(Run(false).find("EnoughCPU"), std::string::npos) << suggestion;
    EXPECT_EQ(Machine::clockQueries, 0) << suggestion;
  }
}

}  // namespace
