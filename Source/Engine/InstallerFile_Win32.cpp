// Win32 bodies of the installer file's Finder steps: Windows files have no
// Finder information, so only the open file is checked.
#include "Engine/InstallerFile.h"

#include "Engine/SymbolTable.h"

InstallerStatus InstallerFile::SetFinderFlags(uint16_t) {
  if (!IsOpen()) return NotOpen("SetFinderFlags");
  return InstallerStatus();
}

InstallerStatus InstallerFile::SetTypeAndCreator(uint32_t, uint32_t) {
  if (!IsOpen()) return NotOpen("SetTypeAndCreator", kActionWrite);
  return InstallerStatus();
}
