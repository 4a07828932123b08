// Locators, the registry value they read and blueprints: platform-neutral
// code on the file layer and the registry helpers (the preference files in
// the macOS build).
#include "Version/ComponentLocator.h"

#include "Tessaril/Debug.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/SystemInfo.h"
#include "Tessaril/ZReg.h"
#include "VersionPaths.h"

namespace Version {

// Turns a description of where a component may live into a path, and that path into records.
// ReadComponents is the way through: it asks the virtual LocatePath for a path and hands it, with
// the decode type, to ReadComponentsOfType. The derived locators override only LocatePath and
// Clone. A blueprint owns an ordered list of locators and clones them when it is copied, so two
// blueprints never share one.
const ComponentLocator ComponentLocator::Default;

bool ComponentLocator::LocatePath(String*) const {
#if TESSARIL_OS_POSIX
  Tessaril::Debug::OutputString("Assertion failed: false\n");
#endif
  return false;
}

std::unique_ptr<ComponentLocator> ComponentLocator::Clone() const {
  // Built from the decode type, the base's only state, because make_unique cannot reach the
  // protected copy constructor.
  return std::make_unique<ComponentLocator>(decodeType_);
}

bool ComponentLocator::ReadComponents(ComponentRecordList* records) const {
  // Emptied before locating, so a failed LocatePath cannot leave records of an earlier call
  // behind.
  records->clear();
  String path;
  if (!LocatePath(&path)) return false;
  return ReadComponentsOfType(decodeType_, path.c_str(), records);
}

// ---------------------------------------------------------------------------

ProcessPathLocator::ProcessPathLocator(int32_t decodeType, const char* relativePath)
    : ComponentLocator(decodeType), relativePath_(relativePath ? relativePath : "") {}

bool ProcessPathLocator::LocatePath(String* path) const {
  path->clear();
  char folder[260];
  if (!Tessaril::System::GetExecutableDirectory(folder, sizeof folder) ||
      !JoinPathText(path, folder, relativePath_.c_str()))
    return false;
  // A folder counts as well as a file, since the bundle reader takes a folder as its located path.
  if (Tessaril::File::GetPathKind(path->c_str()) != Tessaril::File::kPathMissing) return true;
  path->clear();
  return false;
}

std::unique_ptr<ComponentLocator> ProcessPathLocator::Clone() const {
  return std::make_unique<ProcessPathLocator>(*this);
}

AbsolutePathLocator::AbsolutePathLocator(int32_t decodeType, const char* path)
    : ComponentLocator(decodeType), path_(path ? path : "") {}

// Existence is left to the reader: a missing file shows up as a failed read, not as a failed
// locate.
bool AbsolutePathLocator::LocatePath(String* path) const {
  *path = path_;
  return true;
}

std::unique_ptr<ComponentLocator> AbsolutePathLocator::Clone() const {
  return std::make_unique<AbsolutePathLocator>(*this);
}

// ---------------------------------------------------------------------------

RegistryValue::RegistryValue(int32_t root, const char* key, const char* valueName)
    : root(root), key(key ? key : ""), valueName(valueName ? valueName : "") {
  // The parameter hides the member of the same name, hence this->key. "Maker/Product" is stored as
  // "Maker\Product"; the caller's text stays as it was.
  for (char& c : this->key)
    if (c == '/') c = '\\';
}

bool RegistryValue::Read(String* text) const {
  text->clear();
  uint32_t flags;
  // Other roots fail before any lookup. A locator's fallback roots 0, 3, 4 and 5 therefore pass
  // the range test in LocatePath but end here as a plain failure.
  if (root == kRegistryRootUser)
    flags = kZRegUserOnly;
  else if (root == kRegistryRootMachine)
    flags = kZRegMachine;
  else
    return false;
  char buffer[kZRegMaxPathSize];
  if (!ZRegLoadString(key.c_str(), valueName.c_str(), flags, buffer, sizeof buffer)) return false;
  text->assign(buffer);
  return true;
}

RegistryPathLocator::RegistryPathLocator(const RegistryValue& value, int32_t decodeType, const char* relativePath,
                                         int32_t fallbackRoot)
    : ComponentLocator(decodeType),
      value_(value),
      fallbackRoot_(fallbackRoot),
      relativePath_(relativePath ? relativePath : "") {}

bool RegistryPathLocator::ReadValuePath(const RegistryValue& value, String* path) const {
  path->clear();
  String installPath;
  if (!value.Read(&installPath)) return false;
  return JoinPathText(path, installPath.c_str(), relativePath_.c_str()) && !path->empty();
}

bool RegistryPathLocator::LocatePath(String* path) const {
  // A join that fails or comes out empty leads to the fallback just as a missing value does.
  if (ReadValuePath(value_, path)) return true;
  // The cast lets one comparison refuse negative roots too: -1 becomes 4294967295, which is above
  // 5 like kRegistryRootNone (6).
  if (static_cast<uint32_t>(fallbackRoot_) > 5) return false;
  // The second attempt works on a copy, so the locator keeps its own root and the next call starts
  // with that root again.
  RegistryValue fallback = value_;
  fallback.root = fallbackRoot_;
  return ReadValuePath(fallback, path);
}

std::unique_ptr<ComponentLocator> RegistryPathLocator::Clone() const {
  return std::make_unique<RegistryPathLocator>(*this);
}

// ---------------------------------------------------------------------------

ComponentBlueprint::ComponentBlueprint(const char* program, const char* component,
                                       std::unique_ptr<ComponentLocator> first,
                                       std::unique_ptr<ComponentLocator> second,
                                       std::unique_ptr<ComponentLocator> third)
    : program_(program), component_(component) {
  // Going through AddLocator drops the null default arguments, so the list never holds a null
  // pointer. The copying loops below rely on that when they call Clone untested.
  AddLocator(std::move(first));
  AddLocator(std::move(second));
  AddLocator(std::move(third));
}

ComponentBlueprint::ComponentBlueprint(const ComponentBlueprint& other)
    : program_(other.program_), component_(other.component_) {
  for (const auto& locator : other.locators_) locators_.push_back(locator->Clone());
}

ComponentBlueprint& ComponentBlueprint::operator=(const ComponentBlueprint& other) {
  if (this == &other) return *this;
  // The clones are made aside first: should one throw, this blueprint is still unchanged. After
  // the swap the old locators are released together with this local list.
  LocatorList copies;
  for (const auto& locator : other.locators_) copies.push_back(locator->Clone());
  program_ = other.program_;
  component_ = other.component_;
  locators_.swap(copies);
  return *this;
}

bool ComponentBlueprint::AddLocator(std::unique_ptr<ComponentLocator> locator) {
  // The result is true for a dropped locator as well, so it does not tell whether the list grew. A
  // locator not moved from is released with the parameter.
  if (locator && locator->IsUsable()) locators_.push_back(std::move(locator));
  return true;
}

bool ComponentBlueprint::AddLocatorFirst(std::unique_ptr<ComponentLocator> locator) {
  if (locator && locator->IsUsable()) locators_.push_front(std::move(locator));
  return true;
}

}  // namespace Version
