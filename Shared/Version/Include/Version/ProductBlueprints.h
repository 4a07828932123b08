// The product tables of component detection: where the components of the
// related products live (the desktop client, Garnox III, Realm of Runehold,
// Fellspire II, their launchers "Tool" and the online service "Velt"). Each
// builder appends ComponentBlueprint objects to a list; every locator of the
// tables is a RegistryPathLocator below the product's install path.
//
// The Fellspire II table reads the registry and walks the install folder
// while it is built (FindLatestBaseFolder); the other tables touch nothing.
// The lists and values below are process-wide, built on first use (the
// product names before the program runs) and kept until exit.
#pragma once

#include <cstdint>

#include "Version/ComponentLocator.h"
#include "Version/Version.h"

namespace Version {

/// Program codes of the products, and the locales of their locale data.
[[nodiscard]] const FourCharCodeList& GetClientCodes();  // "CLNT"
[[nodiscard]] const FourCharCodeList& GetG3Codes();      // "G3"
[[nodiscard]] const FourCharCodeList& GetRoRCodes();     // "RoR", "RoRT", "RoRB"
[[nodiscard]] const FourCharCodeList& GetF2Codes();      // "F2", "F2B"
[[nodiscard]] const FourCharCodeList& GetRoRLocales();   // 12 locales
[[nodiscard]] const FourCharCodeList& GetF2Locales();    // 14 locales

/// Product names by product number: "None", "RoR", "F2", "F2", "G3", "CLNT".
extern const char* const ProductNames[6];

/// Fellspire II's install path: "InstallPath" of "Fellspire II Retail" in
/// the machine's hive.
[[nodiscard]] const RegistryValue& GetF2RegistryValue();

/// The four campaigns of Fellspire II, in the order of its locators.
extern const char* const kF2CampaignNames[4];

void AddClientBlueprints(ComponentBlueprints* blueprints);
void AddG3Blueprints(ComponentBlueprints* blueprints);
void AddRoRBlueprints(ComponentBlueprints* blueprints);
/// Variant 3 adds the test locations (first in the base-folder search and
/// first among the "Velt" locators); every other number uses the normal ones.
void AddF2Blueprints(int32_t variant, ComponentBlueprints* blueprints);

// The parts of the Fellspire II table.
[[nodiscard]] std::unique_ptr<ComponentBlueprint> MakeF2CampaignBlueprint(const FourCharCode& program,
                                                                          int32_t variant);
/// Null when no base folder holds the executable.
[[nodiscard]] std::unique_ptr<ComponentBlueprint> MakeF2WinBlueprint(const FourCharCode& program, int32_t variant);
void AddF2LocaleBlueprints(const FourCharCode& program, int32_t variant, ComponentBlueprints* blueprints);
[[nodiscard]] std::unique_ptr<ComponentBlueprint> MakeVeltBaseBlueprint(int32_t variant);
[[nodiscard]] std::unique_ptr<ComponentBlueprint> MakeVeltWinBlueprint(int32_t variant);
/// The newest base folder that holds "FP2.exe".
[[nodiscard]] bool FindF2Executable(String* folder, int32_t variant);

// Base-folder tests (BaseFolderTest): the folder holds "patch.FP2Archive",
// "patch-<locale>.FP2Archive" (the argument is the locale text), "FP2.exe".
bool HasPatchArchive(const char* folder, const void* argument);
bool HasLocalePatchArchive(const char* folder, const void* locale);
bool HasF2Executable(const char* folder, const void* argument);

}  // namespace Version
