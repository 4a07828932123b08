// The `uninstall` attribute's value.
#include "Engine/UninstallInfo.h"

const UninstallInfo& UninstallInfo::SharedDefault() {
  static const UninstallInfo shared;
  return shared;
}
