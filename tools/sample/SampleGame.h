// The sample product's stand-in for its game on Windows: a batch file that
// writes the arguments it was started with into "Launched.txt" beside itself
// and ends at once, so that a start by the completion page's Play button
// leaves its proof. The install records the file's path in the registry
// entry the button reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace SampleGame {

/// The game's file, relative to the install folder.
constexpr const char kFile[] = "Game.bat";
/// The file it writes beside itself when it runs.
constexpr const char kProof[] = "Launched.txt";
/// The registry entry (key below the maker's root, then the value name)
/// that names the installed game.
constexpr const char kRegistryKey[] = "Tessaril Sample Game";
constexpr const char kRegistryValue[] = "GamePath";
/// The arguments the Play button starts it with.
constexpr const char kArguments[] = "--from-installer";

/// The batch file. The redirection comes first: an argument ending in a
/// digit would otherwise name a stream to redirect.
inline std::vector<uint8_t> Script() {
  const std::string text = "@echo off\r\n"
                           "rem The Tessaril Sample Game's stand-in: it notes how it was started and ends.\r\n"
                           ">\"%~dp0" + std::string(kProof) + "\" echo.%*\r\n";
  return std::vector<uint8_t>(text.begin(), text.end());
}

/// The install script's element that records the installed game.
inline std::string RegistryRecord() {
  return std::string("    <registry_key where=\"user\" key_name=\"") + kRegistryKey + "\" value_name=\"" +
         kRegistryValue + "\" target_path=\"" + kFile + "\"/>\n";
}

/// The registry entry as the launch widgets name it.
inline std::string RegistryEntry() { return std::string(kRegistryKey) + "\\" + kRegistryValue; }

}  // namespace SampleGame
