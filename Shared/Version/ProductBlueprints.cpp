// The product tables: code lists, registry values and the builders that
// append each product's blueprints. Data first, then the builders in table
// order.
#include "Version/ProductBlueprints.h"

#include "Tessaril/File.h"
#include "Tessaril/Format.h"
#include "Tessaril/String.h"
#include "VersionPaths.h"

namespace Version {

namespace {

// Builds the blueprints that say where each product's components lie, pairing a program code and a
// component name with one or more locators. A locator joins a registry install path, a relative
// path and the way the target is decoded. The client, G3 and RoR tables are fixed, while the F2
// builders also depend on the variant and on the patch archives and executables found on disk
// during the call. Where a blueprint holds both patched and base data, the patched locators come
// first, so keep that order when adding to it.
FourCharCodeList MakeCodes(std::initializer_list<const char*> texts) {
  FourCharCodeList codes;
  for (const char* text : texts) codes.emplace_back(text);
  return codes;
}

/// The format filled in; the texts are short product paths.
String Format(const char* format, const char* a, const char* b = "", const char* c = "") {
  char buffer[kFormatToBufferSize];
  // All three texts are passed whatever the format uses, so a format with one or two %s leaves the
  // rest unread. The defaults are empty texts, not null, which keeps an omitted argument harmless
  // to a %s.
  return String(FormatToBuffer(buffer, format, a, b, c));
}

bool IsFile(const String& path) { return Tessaril::File::GetPathKind(path.c_str()) == Tessaril::File::kPathFile; }

constexpr char kInstallPath[] = "InstallPath";

/// A locator below the product's install path.
std::unique_ptr<ComponentLocator> At(const RegistryValue& value, int32_t decodeType, const String& path,
                                     int32_t fallbackRoot = kRegistryRootMachine) {
  // The client, G3 and RoR values sit under the user root, so the default fallback gives their
  // locators the machine root as a second place to look.
  return std::make_unique<RegistryPathLocator>(value, decodeType, path.c_str(), fallbackRoot);
}

/// A locator below Fellspire II's install path, which has no fallback.
std::unique_ptr<ComponentLocator> AtF2(int32_t decodeType, const String& path) {
  // The F2 value already names the machine root, so At's default fallback would only repeat it.
  return At(GetF2RegistryValue(), decodeType, path, kRegistryRootNone);
}

}  // namespace

const FourCharCodeList& GetClientCodes() {
  // The list is built on the first call and lives until the program exits, so references to it and
  // the Data() pointers of its codes outlast the builders. The other lists work the same way.
  static const FourCharCodeList codes = MakeCodes({"CLNT"});
  return codes;
}

const FourCharCodeList& GetG3Codes() {
  static const FourCharCodeList codes = MakeCodes({"G3"});
  return codes;
}

const FourCharCodeList& GetRoRCodes() {
  static const FourCharCodeList codes = MakeCodes({"RoR", "RoRT", "RoRB"});
  return codes;
}

const FourCharCodeList& GetF2Codes() {
  static const FourCharCodeList codes = MakeCodes({"F2", "F2B"});
  return codes;
}

const FourCharCodeList& GetRoRLocales() {
  static const FourCharCodeList codes = MakeCodes(
      {"enUS", "enGB", "esMX", "esES", "frFR", "deDE", "ruRU", "ptBR", "ptPT", "koKR", "zhCN", "zhTW"});
  return codes;
}

const FourCharCodeList& GetF2Locales() {
  static const FourCharCodeList codes = MakeCodes({"enUS", "enGB", "esMX", "ptBR", "esES", "frFR", "deDE", "itIT",
                                                   "jaJP", "plPL", "ruRU", "koKR", "zhCN", "zhTW"});
  return codes;
}

// Indices 2 and 3 both give F2, so a name cannot be turned back into a single index.
const char* const ProductNames[6] = {"None", "RoR", "F2", "F2", "G3", "CLNT"};

// Each name is the stem of a folder, as in Campaigns/Emberfall.FP2Campaign, so its spelling must
// match the product's data. The order here is also the order of the locators in a campaign
// blueprint.
const char* const kF2CampaignNames[4] = {"Emberfall", "Tidecall", "Ironvale", "Duskreach"};

const RegistryValue& GetF2RegistryValue() {
  static const RegistryValue value(kRegistryRootMachine, "Fellspire II Retail", kInstallPath);
  return value;
}

// ---------------------------------------------------------------------------

void AddClientBlueprints(ComponentBlueprints* blueprints) {
  const RegistryValue value(kRegistryRootUser, "Quillon", kInstallPath);
  for (const FourCharCode& code : GetClientCodes())
    blueprints->Add(std::make_unique<ComponentBlueprint>(code.Data(), "Game",
                                                         At(value, kDecodeResource, "VeltornetClient.exe")));
}

void AddG3Blueprints(ComponentBlueprints* blueprints) {
  const RegistryValue value(kRegistryRootUser, "Garnox III", kInstallPath);
  for (const FourCharCode& code : GetG3Codes())
    blueprints->Add(
        std::make_unique<ComponentBlueprint>(code.Data(), "Game", At(value, kDecodeResource, "Garnox III.exe")));
  // Tool and Velt stand outside the loop because their blueprints carry no product code; inside
  // it, a second G3 code would add them twice.
  blueprints->Add(std::make_unique<ComponentBlueprint>("Tool", "Win", At(value, kDecodeResource, "Launcher.exe")));
  blueprints->Add(std::make_unique<ComponentBlueprint>("Velt", "Win", At(value, kDecodeLibrary, "veltornet.dll")));
}

void AddRoRBlueprints(ComponentBlueprints* blueprints) {
  const RegistryValue value(kRegistryRootUser, "Realm of Runehold", kInstallPath);
  // Each of the 3 codes gets one Game blueprint and 12 locale blueprints, so with Tool and Velt
  // the function adds 3 * 13 + 2 = 41.
  for (const FourCharCode& code : GetRoRCodes()) {
    // Both locators name the same file but decode it differently: first its resource, then its
    // file version.
    blueprints->Add(std::make_unique<ComponentBlueprint>(code.Data(), "Game", At(value, kDecodeResource, "RoR.exe"),
                                                         At(value, kDecodeFileVersion, "RoR.exe")));
    for (const FourCharCode& locale : GetRoRLocales()) {
      const char* l = locale.Data();
      // For deDE the locators are Data/deDE/patch-deDE-2.KVX, Data/deDE/patch-deDE.KVX and
      // Data/deDE/locale-deDE.KVX, from the second patch down to the base archive.
      blueprints->Add(std::make_unique<ComponentBlueprint>(
          code.Data(), l, At(value, kDecodeArchive, Format("Data/%s/patch-%s-2.KVX", l, l)),
          At(value, kDecodeArchive, Format("Data/%s/patch-%s.KVX", l, l)),
          At(value, kDecodeArchive, Format("Data/%s/locale-%s.KVX", l, l))));
    }
  }
  blueprints->Add(std::make_unique<ComponentBlueprint>("Tool", "Win", At(value, kDecodeArchive, "Data/tools.KVX"),
                                                       At(value, kDecodeResource, "Launcher.exe")));
  blueprints->Add(std::make_unique<ComponentBlueprint>("Velt", "Win", At(value, kDecodeLibrary, "Veltornet.dll")));
}

// ---------------------------------------------------------------------------

bool HasPatchArchive(const char* folder, const void*) { return IsFile(Format("%s/patch.FP2Archive", folder)); }

// The untyped argument is the context given to FindLatestBaseFolder. It must point to a terminated
// locale text, as the cast back cannot check it.
bool HasLocalePatchArchive(const char* folder, const void* locale) {
  return IsFile(Format("%s/patch-%s.FP2Archive", folder, static_cast<const char*>(locale)));
}

bool HasF2Executable(const char* folder, const void*) { return IsFile(Format("%s/%s", folder, "FP2.exe")); }

bool FindF2Executable(String* folder, int32_t variant) {
  return FindLatestBaseFolder(folder, variant, HasF2Executable, nullptr);
}

std::unique_ptr<ComponentBlueprint> MakeF2CampaignBlueprint(const FourCharCode& program, int32_t variant) {
  auto blueprint = std::make_unique<ComponentBlueprint>(program.Data(), "1Plr");
  String base;
  // Without a base folder that holds patch.FP2Archive, the blueprint keeps just the four unpatched
  // locators; with one it has eight.
  if (FindLatestBaseFolder(&base, variant, HasPatchArchive, nullptr)) {
    const String archive = Format("%s/patch.FP2Archive", base.c_str());
    // The part after # names an entry inside the archive, so Emberfall gives
    // <base>/patch.FP2Archive#Campaigns/Emberfall.FP2Campaign/Base.FP2Data. All patched campaigns
    // are added before the first unpatched one.
    for (const char* campaign : kF2CampaignNames)
      blueprint->AddLocator(AtF2(kDecodeArchive, Format("%s#Campaigns/%s.FP2Campaign/Base.FP2Data", archive.c_str(),
                                                        campaign)));
  }
  for (const char* campaign : kF2CampaignNames)
    blueprint->AddLocator(AtF2(kDecodeArchive, Format("Campaigns/%s.FP2Campaign/Base.FP2Data", campaign)));
  return blueprint;
}

std::unique_ptr<ComponentBlueprint> MakeF2WinBlueprint(const FourCharCode& program, int32_t variant) {
  String base, executable;
  // Null tells AddF2Blueprints that no base folder of this variant holds the executable, and it
  // then leaves the Win blueprint out.
  if (!FindF2Executable(&base, variant)) return nullptr;
  (void)JoinPathText(&executable, base.c_str(), "FP2.exe");
  return std::make_unique<ComponentBlueprint>(program.Data(), "Win", AtF2(kDecodeResource, executable));
}

void AddF2LocaleBlueprints(const FourCharCode& program, int32_t variant, ComponentBlueprints* blueprints) {
  for (const FourCharCode& locale : GetF2Locales()) {
    const char* l = locale.Data();
    // The same relative path serves twice: as the entry inside the patch archive and, further
    // down, as the plain archive below the install path.
    const String data = Format("Mods/Core.FP2Mod/%s.FP2Data", l);
    auto blueprint = std::make_unique<ComponentBlueprint>(program.Data(), l);
    String base;
    // The search runs anew for each locale, since the latest folder with a patch for one locale
    // need not have one for another.
    if (FindLatestBaseFolder(&base, variant, HasLocalePatchArchive, l))
      blueprint->AddLocator(AtF2(kDecodeArchive, Format("%s/patch-%s.FP2Archive#%s", base.c_str(), l, data.c_str())));
    blueprint->AddLocator(AtF2(kDecodeArchive, data));
    blueprints->Add(std::move(blueprint));
  }
}

std::unique_ptr<ComponentBlueprint> MakeVeltBaseBlueprint(int32_t variant) {
  auto blueprint = std::make_unique<ComponentBlueprint>("Velt", "base");
  // Variant 3 puts the Test copy in front and keeps the regular locators behind it; other variants
  // start with the regular patch.
  if (variant == 3) blueprint->AddLocator(AtF2(kDecodeArchive, "Test/Veltornet/Veltornet-patch.KVX"));
  blueprint->AddLocator(AtF2(kDecodeArchive, "Veltornet/Veltornet-patch.KVX"));
  blueprint->AddLocator(AtF2(kDecodeArchive, "Veltornet/Veltornet.KVX"));
  return blueprint;
}

std::unique_ptr<ComponentBlueprint> MakeVeltWinBlueprint(int32_t variant) {
  auto blueprint = std::make_unique<ComponentBlueprint>("Velt", "Win");
  if (variant == 3) blueprint->AddLocator(AtF2(kDecodeLibrary, "Test/Support/Veltornet.dll"));
  blueprint->AddLocator(AtF2(kDecodeLibrary, "Support/Veltornet.dll"));
  return blueprint;
}

void AddF2Blueprints(int32_t variant, ComponentBlueprints* blueprints) {
  // Each of the 2 codes adds a campaign blueprint, 14 locale blueprints and, if the executable was
  // found, a Win blueprint. With the three shared ones below, that makes 2 * 16 + 3 = 35, or 33
  // without the executable.
  for (const FourCharCode& code : GetF2Codes()) {
    blueprints->Add(MakeF2CampaignBlueprint(code, variant));
    if (auto win = MakeF2WinBlueprint(code, variant)) blueprints->Add(std::move(win));
    AddF2LocaleBlueprints(code, variant, blueprints);
  }
  blueprints->Add(MakeVeltBaseBlueprint(variant));
  blueprints->Add(MakeVeltWinBlueprint(variant));
  blueprints->Add(
      std::make_unique<ComponentBlueprint>("Tool", "Win", AtF2(kDecodeArchive, "Support/tools.KVX"),
                                           AtF2(kDecodeResource, "Fellspire II.exe")));
}

}  // namespace Version
