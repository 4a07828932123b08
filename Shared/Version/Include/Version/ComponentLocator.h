// Locators and blueprints of component detection. A locator turns where a
// component lives (beside the running program, at a fixed path, below a
// path kept in the registry) into a path on this machine, and its decode
// type picks the reader (ComponentReaders.h) that turns that path into
// records. A blueprint holds the locators of one component of one product;
// a blueprint list holds a product table's blueprints (ProductBlueprints.h).
//
// FindLatestBaseFolder finds the newest "Base<N>" folder below a product's
// "Versions" folder.
//
// Locators hold no open resources and no locks; they report failure only
// through their results.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "Version/ComponentReaders.h"
#include "Version/Version.h"

namespace Version {

/// Where a locator finds a component; the decode type says how to read it.
class ComponentLocator {
 public:
  explicit constexpr ComponentLocator(int32_t decodeType = kDecodeNone) : decodeType_(decodeType) {}
  /// The located path into *path; the base locator locates nothing (the
  /// macOS build reports the call).
  [[nodiscard]] virtual bool LocatePath(String* path) const;
  virtual ~ComponentLocator() = default;
  /// A copy of the same kind.
  [[nodiscard]] virtual std::unique_ptr<ComponentLocator> Clone() const;
  /// False for the decode type kDecodeUnusable.
  [[nodiscard]] virtual bool IsUsable() const { return decodeType_ != kDecodeUnusable; }
  /// Empties the list, locates the path and runs the decode type's reader
  /// on it; false when locating fails or the reader finds nothing.
  [[nodiscard]] virtual bool ReadComponents(ComponentRecordList* records) const;

  [[nodiscard]] int32_t GetDecodeType() const { return decodeType_; }

  /// The process-wide locator of decode type kDecodeNone.
  static const ComponentLocator Default;

 protected:
  ComponentLocator(const ComponentLocator&) = default;
  ComponentLocator& operator=(const ComponentLocator&) = default;

 private:
  int32_t decodeType_;  // a DecodeType
};

/// A path relative to the running program's folder; located when something
/// exists there.
class ProcessPathLocator : public ComponentLocator {
 public:
  ProcessPathLocator(int32_t decodeType, const char* relativePath);
  [[nodiscard]] bool LocatePath(String* path) const override;
  [[nodiscard]] std::unique_ptr<ComponentLocator> Clone() const override;
  [[nodiscard]] const String& GetRelativePath() const { return relativePath_; }

 private:
  String relativePath_;
};

/// A fixed path, located whether or not it exists.
class AbsolutePathLocator : public ComponentLocator {
 public:
  AbsolutePathLocator(int32_t decodeType, const char* path);
  [[nodiscard]] bool LocatePath(String* path) const override;
  [[nodiscard]] std::unique_ptr<ComponentLocator> Clone() const override;
  [[nodiscard]] const String& GetPath() const { return path_; }

 private:
  String path_;
};

/// Roots of a registry value: the current user's hive only, the machine's
/// hive only; kRegistryRootNone names no second attempt of a locator.
enum : int32_t { kRegistryRootUser = 1, kRegistryRootMachine = 2, kRegistryRootNone = 6 };

/// Where a product keeps a path in the registry (Windows) or in the
/// preference files (macOS), below the maker's root.
struct RegistryValue {
  int32_t root;      // kRegistryRootUser or kRegistryRootMachine; any other value reads nothing
  String key;        // below the maker's root, with backslashes
  String valueName;  // e.g. "InstallPath"

  /// Every forward slash of the key is stored as a backslash.
  RegistryValue(int32_t root, const char* key, const char* valueName);
  /// The string value (a number as its decimal text on Windows), at most
  /// 260 bytes; false with "" when the root reads nothing or the value is
  /// missing or unreadable.
  [[nodiscard]] bool Read(String* text) const;
};

/// A path relative to one kept in the registry; when the value is missing
/// under its own root, the same key and value name are tried under the
/// fallback root (kRegistryRootNone: no second attempt). Whether the path
/// exists is not tested.
class RegistryPathLocator : public ComponentLocator {
 public:
  RegistryPathLocator(const RegistryValue& value, int32_t decodeType, const char* relativePath,
                      int32_t fallbackRoot = kRegistryRootMachine);
  [[nodiscard]] bool LocatePath(String* path) const override;
  [[nodiscard]] std::unique_ptr<ComponentLocator> Clone() const override;

  /// The value read joined with the relative path; true when that is not
  /// empty (an empty value gives the relative path alone).
  [[nodiscard]] bool ReadValuePath(const RegistryValue& value, String* path) const;

  [[nodiscard]] const RegistryValue& GetRegistryValue() const { return value_; }
  [[nodiscard]] int32_t GetFallbackRoot() const { return fallbackRoot_; }
  [[nodiscard]] const String& GetRelativePath() const { return relativePath_; }

 private:
  RegistryValue value_;
  int32_t fallbackRoot_;  // 0 to 5 is tried second; above 5 is none
  String relativePath_;
};

using LocatorList = std::deque<std::unique_ptr<ComponentLocator>,
                               Tessaril::Memory::AllocSTL<std::unique_ptr<ComponentLocator>>>;

/// One component of one product and the locators that may find it, in the
/// order to try them. Holds only usable locators; copies clone them.
class ComponentBlueprint {
 public:
  /// Keeps each locator that is present and usable, in argument order; the
  /// others are released.
  ComponentBlueprint(const char* program, const char* component, std::unique_ptr<ComponentLocator> first = nullptr,
                     std::unique_ptr<ComponentLocator> second = nullptr,
                     std::unique_ptr<ComponentLocator> third = nullptr);
  ComponentBlueprint(const ComponentBlueprint& other);
  ComponentBlueprint& operator=(const ComponentBlueprint& other);
  virtual ~ComponentBlueprint() = default;

  /// Appends the locator when it is present and usable, else releases it.
  bool AddLocator(std::unique_ptr<ComponentLocator> locator);
  /// The same at the front.
  bool AddLocatorFirst(std::unique_ptr<ComponentLocator> locator);

  [[nodiscard]] const FourCharCode& GetProgram() const { return program_; }
  [[nodiscard]] const FourCharCode& GetComponent() const { return component_; }
  [[nodiscard]] const LocatorList& GetLocators() const { return locators_; }

 private:
  FourCharCode program_;
  FourCharCode component_;
  LocatorList locators_;
};

/// The blueprints of product tables, owned, in the order appended.
class ComponentBlueprints {
 public:
  ComponentBlueprints() = default;
  ComponentBlueprints(const ComponentBlueprints&) = delete;
  ComponentBlueprints& operator=(const ComponentBlueprints&) = delete;
  virtual ~ComponentBlueprints() = default;

  void Add(std::unique_ptr<ComponentBlueprint> blueprint) { list_.push_back(std::move(blueprint)); }
  [[nodiscard]] size_t Size() const { return list_.size(); }
  [[nodiscard]] const ComponentBlueprint& operator[](size_t index) const { return *list_[index]; }

 private:
  std::vector<std::unique_ptr<ComponentBlueprint>, Tessaril::Memory::AllocSTL<std::unique_ptr<ComponentBlueprint>>>
      list_;
};

/// Asked of every candidate base folder: its full path and the caller's
/// argument.
using BaseFolderTest = bool (*)(const char* folder, const void* argument);

/// The newest base folder of the product whose install path the registry
/// value holds: below "Test/Versions" and then "Versions" for the variant
/// number 3, else "Versions" alone, every folder whose name is "Base" and
/// decimal digits (any case, "Base" alone counting 0) is handed to the
/// test; the largest number N passed in the first versions folder that has
/// any gives "<versions folder>/Base<N>", relative to the install path. A
/// name whose number does not fit 31 bits is passed over. False with "" when
/// no folder passes.
[[nodiscard]] bool FindLatestBaseFolder(const RegistryValue& installPath, String* folder, int32_t variant,
                                        BaseFolderTest test, const void* argument);
/// The same for Fellspire II's install path (GetF2RegistryValue).
[[nodiscard]] bool FindLatestBaseFolder(String* folder, int32_t variant, BaseFolderTest test, const void* argument);
/// The versions folders of the variant, in the order they are looked at.
[[nodiscard]] const std::vector<const char*>& GetVersionsFolders(int32_t variant);

}  // namespace Version
