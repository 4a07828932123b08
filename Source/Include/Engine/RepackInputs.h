// The inputs, the output and the settings of one repack, as the converters
// (Engine/Repack.h) and the graph builders (Engine/InstallJobGraphs.h) read
// them.
#pragma once

#include <cstdint>

#include "Engine/InstallerState.h"
#include "Engine/InstallerStatus.h"
#include "Tessaril/Kavex/ZFileHandles.h"

class RepackTarget;

/// The most inputs of one repack.
constexpr int32_t kRepackInputCount = 8;

/// The inputs of a repack, as the converters read them.
struct RepackInputs {
  const ByteString* paths;       // the first pathCount paths; "" = not used
  const int32_t* channels;       // archive channel of each input
  const uint8_t (*digests)[16];  // MD5 of each input; all zero = none
  int32_t pathCount = kRepackInputCount;  // the inputs after these are not used

  /// The path of any input, "" for one after pathCount.
  const ByteString& Path(int32_t input) const {
    static const ByteString kNone;
    return input < pathCount ? paths[input] : kNone;
  }
};

/// Where the output goes.
struct RepackOutput {
  int32_t expectedSize = -1;  // -1: not checked
  uint32_t padCount = 0;      // zero bytes appended to the output
  RepackTarget* target = nullptr;
  ByteString name;
  ByteString options;
};

/// How the output is sized and reported.
struct RepackSettings {
  int64_t size = -1;          // the `size` attribute; -1 when not given
  bool approximate = false;   // the size ended in '?'
  uint32_t line = 0;          // reported in the jobs' error notes
  float weight = 0;           // the operation's share of the progress
  int64_t attributeKey = -1;  // -1: none
  HZArchive sourceArchive;    // the archive known to hold input 0; 0: search
  InputEntry input0;          // what the converter's lookup found of input 0
};
