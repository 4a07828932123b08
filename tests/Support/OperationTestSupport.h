// Helpers of the tests of install-script operations (never part of the
// product): an operation made by its class's factory from a list of
// attributes, as the script parser would, and the reset of the engine's
// global state between tests.
//
// Header-only, so that tests/Support stays an interface target; only the
// engine's tests include it.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "EngineGlobals.h"
#include "Engine/FileOperation.h"
#include "Engine/InstallerState.h"
#include "Engine/SymbolTable.h"

namespace TestSupport {

/// Attribute names and values, alternating, as expat hands them over.
using OperationAttributes = std::initializer_list<const char*>;

/// T::Create with the attributes; *status (when given) receives the
/// factory's result. Null when the factory made nothing.
template <class T>
std::unique_ptr<FileOperation> MakeOperation(OperationAttributes attributes, InstallerStatus* status = nullptr) {
  std::vector<const char*> list(attributes);
  list.push_back(nullptr);
  std::unique_ptr<FileOperation> operation;
  const InstallerStatus made = T::Create(operation, list.data());
  if (status) *status = made;
  return operation;
}

/// The headless controller, the conflict manager, the installer state (its
/// paths included), the install log, the progress model and the symbol
/// tables the operations read, all as at start-up.
inline void ResetEngineState() {
  ResetEngineGlobals();
  InstallerState& state = GetInstallerState();
  for (int32_t path = 0; path < InstallerState::kPathCount; ++path) state.SetPath(path, ByteString());
  GetInstallerLocalization().Clear();
  GetInstallerProductData().Clear();
}

}  // namespace TestSupport
