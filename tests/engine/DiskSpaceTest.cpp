// Disk space: the check of every target volume before the install writes
// anything, and what the install says when the disk still fills while it
// writes (a write, a placeholder, a folder, a flush or a rename that finds
// it full): the folder and the space, never a temporary name, and the
// install folder as it was.
//
// The free space comes from a file layer that answers the query for the
// test's folders (no disk here can be filled on purpose); a full disk is the
// shared fault layer failing a call with the disk-full error.
#include <atomic>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <string>

#include "ScratchFolder.h"  // first: <windows.h> before the headers it would rename
#include "Engine/ConflictManager.h"
#include "Engine/InstallLog.h"
#include "Engine/PathHelpers.h"
#include "FaultLayer.h"
#include "FaultLoop.h"
#include "EngineGlobals.h"
#include "GTest.h"
#include "Headless/HeadlessController.h"
#include "Headless/HeadlessInstall.h"
#include "InstallFolderFixture.h"
#include "InstallHarness.h"
#include "SampleInstaller.h"

#if TESSARIL_OS_WIN32
constexpr uint32_t kDiskFullOsError = ERROR_DISK_FULL;
#else
#include <cerrno>
constexpr uint32_t kDiskFullOsError = ENOSPC;
#endif

namespace {

using namespace TestSupport;

// Answers the free-space query for paths below the folders it was given (the
// longest that holds the path) and hands every other call down.
class FreeSpaceLayer {
 public:
  FreeSpaceLayer() {
    static const Tessaril::File::FileStackOps kKind = MakeKind();
    holder_.Assign(Tessaril::File::FileStackLayer::Create(&kKind, this));
    Tessaril::File::FileStack::PushDefault(holder_.GetTop());
  }
  ~FreeSpaceLayer() { (void)Tessaril::File::FileStack::PopDefault(holder_.GetTop()); }
  FreeSpaceLayer(const FreeSpaceLayer&) = delete;
  FreeSpaceLayer& operator=(const FreeSpaceLayer&) = delete;

  /// Set before the work starts; read from any thread afterwards.
  void Answer(const std::string& folder, uint64_t bytes) { answers_[Slashed(folder)] = bytes; }

 private:
  static std::string Slashed(std::string path) {
    for (char& c : path)
      if (c == '\\') c = '/';
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
  }
  static Tessaril::File::FileStackOps MakeKind() {
    Tessaril::File::FileStackOps kind{};
    kind.slots[Tessaril::File::kSlotGetFreeSpace] = Body;
    return kind;
  }
  static bool Body(Tessaril::File::FileStack* stack, Tessaril::File::FileStackOp* op) {
    const FreeSpaceLayer* self = static_cast<const FreeSpaceLayer*>(stack->GetTop()->context);
    const std::string path = Slashed(op->path ? op->path : "");
    size_t best = 0;
    bool found = false;
    for (const auto& answer : self->answers_) {
      const std::string& folder = answer.first;
      const bool holds = path == folder || (path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
      if (!holds || folder.size() < best) continue;
      best = folder.size();
      found = true;
      op->offset = int64_t(answer.second);
    }
    return found || Tessaril::File::FileStack::DispatchBelow(stack, op);
  }

  std::map<std::string, uint64_t> answers_;
  Tessaril::File::FileStack holder_;
};

// The folder in the engine's form.
std::string Windows(const std::string& path) {
  std::string windows = path;
  for (char& c : windows)
    if (c == '/') c = '\\';
  return windows;
}
// The folder as the engine's messages name it.
std::string Shown(const std::string& path) { return ToDisplayText(Windows(path).c_str()).c_str(); }

TargetSpaceList Targets(std::initializer_list<std::pair<std::string, uint64_t>> targets) {
  TargetSpaceList list;
  for (const auto& target : targets) {
    TargetSpace space;
    space.folder = Windows(target.first).c_str();
    space.folder += "\\";
    space.bytes = target.second;
    list.push_back(space);
  }
  return list;
}

std::string Describe(const Headless::InstallResult& result) {
  std::string all;
  for (const InstallerStatus& status : result.results) all += std::string(status.message.c_str()) + "\n";
  return all + "worst: " + result.worst.message.c_str();
}

// The disk-space error of a result, or null.
const InstallerStatus* FindDiskSpaceError(const Headless::InstallResult& result) {
  for (const InstallerStatus& status : result.results)
    if (status.level == InstallerStatus::kError && status.action.code == kActionDiskSpace) return &status;
  return nullptr;
}

uint32_t JumpingTick() {
  // Ten seconds pass between two looks at the clock: a failed move is not
  // tried again, so one injected failure fails the rename.
  static std::atomic<uint32_t> now{0};
  return now += 10000;
}

struct FillCase;

class DiskSpaceTest : public InstallFolderFixture {
 protected:
  DiskSpaceTest() : InstallFolderFixture("DiskSpaceTest", JumpingTick) {}

  void WriteCompactSample() {
    SampleInstaller::Options options;
    options.compact = true;
    sample_ = SampleInstaller::Write(data_, options);
    ASSERT_EQ(sample_.error, "");
  }
  // A folder with a file the install replaces and one it leaves.
  void FreshTarget() {
    RemoveTree(target_);
    ASSERT_TRUE(BuildTree(target_, {{"Readme.txt", false, "the readme of an older version"},
                                    {"Saves/slot1.sav", false, "the user's save"}}));
  }
  Headless::InstallResult Install(const std::function<void(const char*)>& onPhase = nullptr) {
    Headless::InstallRequest request;
    request.dataFolder = data_.c_str();
    request.installFolder = target_.c_str();
    request.onPhase = onPhase;
    return Headless::RunInstall(request);
  }

  // Each case's calls fail in turn (see the tests below).
  void ExpectFillsNamed(std::initializer_list<FillCase> cases);

  SampleInstaller::Sample sample_;
};

// Targets on one volume add up; a volume is what shares a root and shows the
// same free space, so folders whose free space differs are checked apart.
TEST_F(DiskSpaceTest, TheTargetsOfOneVolumeAddUp) {
  const std::string a = scratch_ + "/A";
  const std::string b = scratch_ + "/B";
  const std::string fresh = scratch_ + "/New/Deeper";  // measured on the scratch folder
  ASSERT_TRUE(Tessaril::File::CreateDirectory(a.c_str(), false));
  ASSERT_TRUE(Tessaril::File::CreateDirectory(b.c_str(), false));
  const struct Case {
    const char* name;
    uint64_t freeA, freeB;  // the free space seen at A and at B (the scratch folder sees A's)
    TargetSpaceList targets;
    std::string refused;  // the folder the error names; "" for success
    const char* shortfall;
  } kCases[] = {
      {"one target that fits", 100, 100, Targets({{a, 60}}), "", ""},
      {"exactly the free space", 100, 100, Targets({{a, 100}}), "", ""},
      {"one byte too many", 100, 100, Targets({{a, 101}}), a, "1"},
      {"two that fit alone, not together", 100, 100, Targets({{a, 60}, {b, 60}}), a, "20"},
      {"a new folder counts with its volume", 100, 100, Targets({{a, 60}, {fresh, 60}}), a, "20"},
      {"two volumes, each holds its own", 100, 70, Targets({{a, 60}, {b, 60}}), "", ""},
      {"two volumes, the second too small", 100, 70, Targets({{a, 60}, {b, 80}}), b, "10"},
      {"nothing to write", 0, 0, Targets({{a, 0}}), "", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FreeSpaceLayer space;
    space.Answer(scratch_, c.freeA);
    space.Answer(a, c.freeA);
    space.Answer(b, c.freeB);
    const InstallerStatus status = CheckFreeSpaceForTargets(c.targets);
    if (c.refused.empty()) {
      EXPECT_EQ(status.level, InstallerStatus::kSuccess) << status.message.c_str();
      continue;
    }
    EXPECT_EQ(status.level, InstallerStatus::kError);
    EXPECT_EQ(status.action.code, kActionDiskSpace);
    EXPECT_STREQ(status.action.text.c_str(), c.shortfall);
    const std::string message = status.message.c_str();
    EXPECT_NE(message.find("NotEnoughDiskSpaceOn " + Shown(c.refused)), std::string::npos) << message;
    EXPECT_NE(message.find("(CheckFreeSpaceForTargets)"), std::string::npos) << message;
  }
}

// The check comes before the placeholders: a refused install made nothing.
TEST_F(DiskSpaceTest, AnInstallThatDoesNotFitIsRefusedBeforeAnythingIsWritten) {
  WriteCompactSample();
  FreshTarget();
  const TreeSnapshot before = SnapshotTree(target_);
  FreeSpaceLayer space;
  space.Answer(scratch_, sample_.bytes / 2);
  bool placeholders = false;
  const Headless::InstallResult result = Install([&placeholders](const char* phase) {
    if (std::strcmp(phase, "placeholders") == 0) placeholders = true;
  });
  EXPECT_FALSE(result.installed);
  EXPECT_FALSE(placeholders);
  const InstallerStatus* error = FindDiskSpaceError(result);
  ASSERT_NE(error, nullptr) << Describe(result);
  const std::string message = error->message.c_str();
  EXPECT_EQ(message.find("Not enough disk space on " + Shown(target_) + ": "), 0u) << message;
  EXPECT_NE(message.find(" needed, "), std::string::npos) << message;
  EXPECT_NE(message.find(" MB free."), std::string::npos) << message;
  EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "");

  // With the space there, the same install goes through.
  space.Answer(scratch_, uint64_t(1) << 40);
  const Headless::InstallResult installed = Install();
  EXPECT_TRUE(installed.installed) << Describe(installed);
}

// The disk fills while the install writes: each call of a kind that fills
// a disk fails in turn with the disk-full error, in the phase that makes it.
// A run that fails says so, naming the install folder and the space; a run
// the install survives installed everything; either way nothing of the
// user's is lost.
struct FillCase {
  const char* what;
  const char* phase;  // the fault is armed from this phase's start to the next's
  uint32_t slots;
  int32_t code;  // the file layer's code of the failure; its system error is the disk-full one
};

constexpr int32_t kDiskFull = Tessaril::File::kErrorDiskFull;
constexpr uint32_t kWrites =
    Tessaril::File::SlotBit(Tessaril::File::kSlotWrite) | Tessaril::File::SlotBit(Tessaril::File::kSlotWriteAt);

void DiskSpaceTest::ExpectFillsNamed(std::initializer_list<FillCase> cases) {
  const std::string folderName = "Not enough disk space on " + Shown(target_) + ": ";
  for (const FillCase& c : cases) {
    SCOPED_TRACE(c.what);
    FreshTarget();
    const TreeSnapshot before = SnapshotTree(target_);
    uint32_t failedRuns = 0;
    FaultLayer faults;
    faults.PushOnDefault();
    FaultPlan plan;
    plan.slotMask = c.slots;
    plan.code = c.code;
    plan.osError = kDiskFullOsError;
    const uint32_t faulted = ForEachFaultPoint(
        [&](uint32_t n) {
          faults.Disarm();
          FreshTarget();
          faults.Reset();
          plan.failAt = n;
          bool armed = false;
          const Headless::InstallResult result = Install([&](const char* phase) {
            if (std::strcmp(phase, c.phase) == 0) {
              faults.Arm(plan);
              armed = true;
            } else if (armed) {
              faults.Disarm();
            }
          });
          faults.Disarm();
          const bool fired = faults.Failures() > 0;
          if (result.installed) {
            for (const SampleInstaller::Expected& file : sample_.files) {
              std::string bytes;
              std::string path = file.path;
              for (char& ch : path)
                if (ch == '\\') ch = '/';
              EXPECT_TRUE(ReadTreeFile(target_ + "/" + path, &bytes) &&
                          bytes == std::string(file.bytes.begin(), file.bytes.end()))
                  << file.path;
            }
            return fired;
          }
          ++failedRuns;
          const InstallerStatus* error = FindDiskSpaceError(result);
          EXPECT_NE(error, nullptr) << Describe(result);
          if (error) {
            const std::string message = error->message.c_str();
            EXPECT_EQ(message.find(folderName), 0u) << message;
            EXPECT_EQ(message.find(".temp"), std::string::npos) << message;
          }
          EXPECT_EQ(DescribeDifference(before, SnapshotTree(target_)), "") << Describe(result);
          return fired;
        },
        [](const FaultRun&) {});
    EXPECT_GT(failedRuns, 0u);
    std::cout << c.what << ": " << faulted << " calls failed in turn, " << failedRuns << " runs failed\n";
  }
}

TEST_F(DiskSpaceTest, ADiskThatFillsWhileWritingIsNamedAndTheFolderStaysAsItWas) {
  using Tessaril::File::SlotBit;
  WriteCompactSample();
  ExpectFillsNamed({
      {"writes and fills", "executing", kWrites, kDiskFull},
      {"placeholders", "placeholders", SlotBit(Tessaril::File::kSlotOpen), kDiskFull},
      {"new folders", "placeholders", SlotBit(Tessaril::File::kSlotCreateDirectory), kDiskFull},
      {"the commit's flushes", "committing", SlotBit(Tessaril::File::kSlotFlush), kDiskFull},
      {"the commit's renames", "committing", SlotBit(Tessaril::File::kSlotMove), kDiskFull},
      // What the system layers report for a create, a folder and a rename
      // that find no space: their general codes, the system's error beside.
      {"placeholders, the system's way", "placeholders", SlotBit(Tessaril::File::kSlotOpen),
       Tessaril::File::kErrorOpen},
      {"new folders, the system's way", "placeholders", SlotBit(Tessaril::File::kSlotCreateDirectory),
       Tessaril::File::kErrorInvalid},
      {"renames, the system's way", "committing", SlotBit(Tessaril::File::kSlotMove), Tessaril::File::kErrorInvalid},
  });
}

// The same for the writes of an archive target, which go through the
// archive library's own layers.
TEST_F(DiskSpaceTest, AnArchiveTargetThatFillsTheDiskIsNamedToo) {
  SampleInstaller::Options options;
  options.compact = true;
  options.extraScopes =
      "  <repack_into type=\"kvx\" container=\"Packed.kvx\">\n"
      "    <repack from=\"Data\\Readme.txt\" to=\"Readme.txt\" size=\"20000\"/>\n"
      "    <repack from=\"Data\\Maps\\Level1.map\" to=\"Maps\\Level1.map\" size=\"1000000\"/>\n"
      "  </repack_into>\n";
  sample_ = SampleInstaller::Write(data_, options);
  ASSERT_EQ(sample_.error, "");
  ExpectFillsNamed({{"archive writes", "executing", kWrites, kDiskFull}});
}

}  // namespace
