// A whole install without a user interface, as the install-flow controller
// runs it: load the product's documents from "Installer Tome.kvx", parse the
// install script, run the six phases with the conflict manager's
// placeholders, commit and save the install log; a failed or stopped install
// is undone. For the demo's install tool and the end-to-end tests.
//
// The request's install folder is what the folder dialog would apply: the
// installer state's install and uninstall folders (the locations `user` and
// `uninstall` of the script's `target` elements) and the symbol
// InstallTargetPath.
#pragma once

#include <cstdint>
#include <functional>

#include "Engine/ControllerServices.h"
#include "Engine/InstallerStatus.h"

namespace Headless {

struct InstallRequest {
  ByteString dataFolder;     // where "Installer Tome.kvx" and the game's archives lie
  ByteString installFolder;  // made when missing
  /// Called with each progress value the engine posts (0 to 1), on the
  /// thread that posts it; may be empty.
  std::function<void(float)> onProgress;
  /// Called once before each phase with its name (also for the placeholders
  /// and the commit); a test cancels there.
  std::function<void(const char* phase)> onPhase;
};

struct InstallResult {
  bool installed = false;   // committed
  InstallerStatus worst;    // the worst result of the run
  StatusList results;       // the warnings and errors, in order
  ByteString logPath;       // the saved install log; "" when none was written
  uint64_t fileBytes = 0;     // the bytes of the files written
  uint64_t bytesWritten = 0;  // what they take on disk: whole allocation units
  size_t operations = 0;    // operations of the parsed script
};

InstallResult RunInstall(const InstallRequest& request);

}  // namespace Headless
