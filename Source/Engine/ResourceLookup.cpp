// The temporary data root, the resource search paths, the unpacking of
// user-interface files into the root and the lookups of user-interface and
// install-media files.
//
// Layout: the temporary data root; the search paths; the unpacking; the
// lookups.
#include "Engine/ResourceLookup.h"

#include <map>
#include <memory>
#include <set>

#include "ArchiveUnpacking.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallerDataArchives.h"
#include "Engine/KVXArchive.h"
#include "Engine/PathHelpers.h"
#include "Engine/SymbolTable.h"
#include "ResourceLookupPlatform.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileEnumerator.h"
#include "Tessaril/String.h"

namespace {

constexpr const char kSharedFolder[] = "InstallCD\\ALL";
// Levels below the temporary data root that a removal at the next restart
// reaches; the unpacked data are a few levels deep.
constexpr int32_t kRemovalDepth = 64;

// Whether the text holds the pattern, ignoring case.
bool ContainsNoCase(const ByteString& text, const ByteString& pattern) {
  return !pattern.empty() && Tessaril::String::FindNoCase(text.c_str(), pattern.c_str(), text.size()) != nullptr;
}

// "F\Global".
ByteString GlobalFolder(const ByteString& folder) { return FormatString("%s\\Global", folder.c_str()); }

// "F\{LocCode}" expanded with the product definitions, or F without a locale.
ByteString LocaleFolder(const ByteString& folder) {
  InstallerProductDefs& defs = GetInstallerProductDefs();
  if (!defs.IsDefined("LocCode")) return folder;
  return defs.Expand(FormatString("%s\\{LocCode}", folder.c_str()));
}

bool ExistsInArchive(HZArchive archive, const ByteString& name) {
  return ZFileFileExists(archive, name.c_str(), 0, nullptr) != 0;
}

// What the outermost ResourceLoadScope of a thread holds.
struct LoadScopeState {
  KVXArchive archive;       // open when an unpack opened it cleanly
  int32_t archiveType = 0;  // the data type it was opened as
  std::map<ByteString, ByteString> resolved;
  std::set<ByteString> folders;  // unpack folders known to exist
};

thread_local LoadScopeState* t_loadScope = nullptr;

bool IsClean(const InstallerStatus& status) {
  return status.level == InstallerStatus::kSuccess && status.message.empty() && status.action.code == kActionNone;
}

}  // namespace

bool IsUnpackFolder(const ByteString& folder) {
  LoadScopeState* scope = t_loadScope;
  if (scope && scope->folders.count(folder)) return true;
  if (!Tessaril::File::IsDirectory(folder.c_str())) return false;
  NoteUnpackFolder(folder);
  return true;
}

void NoteUnpackFolder(const ByteString& folder) {
  if (LoadScopeState* scope = t_loadScope) scope->folders.insert(folder);
}

ResourceLoadScope::ResourceLoadScope() : outermost_(t_loadScope == nullptr) {
  if (outermost_) t_loadScope = new LoadScopeState;
}

ResourceLoadScope::~ResourceLoadScope() {
  if (!outermost_) return;
  LoadScopeState* state = t_loadScope;
  t_loadScope = nullptr;
  (void)state->archive.Close();
  delete state;
}

// ---------------------------------------------------------------------------
// The temporary data root

InstallerTempFolder::InstallerTempFolder(const ByteString& systemTemp) {
  if (systemTemp.empty()) return;
  created_ = CreateUniqueTempFolder(AppendCharIfMissing(systemTemp, '\\'), path_);
}

bool InstallerTempFolder::Remove() {
  if (!created_ || path_.empty() || !Tessaril::File::IsAbsolutePath(path_.c_str())) return false;
  const ByteString folder = StripTrailingSeparators(path_);
  if (folder.empty()) return false;
  if (!Tessaril::File::RemoveDirectoryTree(folder.c_str(), true) &&
      Tessaril::File::GetPathKind(folder.c_str()) == Tessaril::File::kPathDirectory) {
    // What is still in use goes at the next restart: files first, then the
    // folders deepest first, then the root.
    ByteStringList files, folders;
    ListFolderTree(folder, kRemovalDepth, files, folders);
    for (const ByteString& file : files) RemoveAtNextRestart(file);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) RemoveAtNextRestart(*it);
    RemoveAtNextRestart(folder);
  }
  const bool gone = Tessaril::File::GetPathKind(folder.c_str()) == Tessaril::File::kPathMissing;
  // Once gone the name is no longer ours: whoever makes it again owns it.
  if (gone) created_ = false;
  return gone;
}

InstallerTempFolder& GetInstallerTempFolderObject() {
  static InstallerTempFolder folder(GetSystemTempFolder());
  return folder;
}

const ByteString& GetInstallerTempFolder() { return GetInstallerTempFolderObject().GetPath(); }

bool DeleteInstallerTempFolder() { return GetInstallerTempFolderObject().Remove(); }

// ---------------------------------------------------------------------------
// The search paths

void ResourceSearchPaths::AddArchiveRoots(int32_t type) {
  KVXArchive archive;
  if (OpenInstallerDataArchive(archive, type, 0).IsFatal()) return;
  AddFolderRoots(archive.GetHandle(), kSharedFolder);
  AddFolderRoots(archive.GetHandle(), GetProductDataFolder());
  (void)archive.Close();
}

void ResourceSearchPaths::AddFolderRoots(HZArchive archive, const ByteString& folder) {
  const ByteString language = InstallerGetLanguageName();
  const ByteString global = GlobalFolder(folder);
  const ByteString local = LocaleFolder(folder);
  ByteStringList names;

  const ByteString globalRoots[] = {FormatString("%s\\Unpack\\%s\\", global.c_str(), language.c_str()),
                                    FormatString("%s\\Unpack\\", global.c_str()),
                                    FormatString("%s\\", folder.c_str())};
  for (const ByteString& root : globalRoots) {
    if (ListArchiveFolder(archive, root, names)) {
      AddRoot(root, names);
      break;
    }
  }

  const ByteString localised = FormatString("%s\\Unpack\\%s\\", local.c_str(), language.c_str());
  if (ListArchiveFolder(archive, localised, names)) {
    AddRoot(localised, names);
    return;
  }
  for (const ByteString& root : {FormatString("%s\\Unpack\\", local.c_str()), FormatString("%s\\EULA\\", local.c_str())})
    if (ListArchiveFolder(archive, root, names)) AddRoot(root, names);
}

void ResourceSearchPaths::AddRoot(const ByteString& root, const ByteStringList& names) {
  Tessaril::Lock::ScopedMutex lock(mutex_.Get());
  const uint32_t index = static_cast<uint32_t>(roots_.size());
  roots_.push_back(root);
  for (const ByteString& name : names) names_[name] = index;
}

bool ResourceSearchPaths::Lookup(ByteString& name) {
  Tessaril::Lock::ScopedMutex lock(mutex_.Get());
  const auto found = names_.find(name);
  if (found == names_.end()) return false;
  name = roots_[found->second] + name;
  return true;
}

ByteString ResourceSearchPaths::GetRelativeName(const ByteString& path, int32_t mode) {
  const ByteString windows = ToWindowsPath(path);
  size_t cut = 0;
  const ByteString temp = ToWindowsPath(GetInstallerTempFolder());
  if (ContainsNoCase(windows, temp)) cut = temp.size();
  {
    // The longest root that the path holds: without a product code the
    // product's own folder "InstallCD\" is a root that holds every other one,
    // and must not take their files' names from them.
    Tessaril::Lock::ScopedMutex lock(mutex_.Get());
    for (const ByteString& root : roots_)
      if (root.size() > cut && ContainsNoCase(windows, root)) cut = root.size();
  }
  ByteString relative = cut < windows.size() ? windows.substr(cut) : ByteString();
  ReplaceExtension(relative, "wav", "ogg");
  if (mode == 1) (void)Lookup(relative);
  return relative;
}

ByteStringList ResourceSearchPaths::GetRoots() {
  Tessaril::Lock::ScopedMutex lock(mutex_.Get());
  return roots_;
}

namespace {

// The one object and the lock of its creation, refresh and destruction.
Tessaril::Lock::OwnedMutex gSearchPathsMutex;
ResourceSearchPaths* gSearchPaths = nullptr;

}  // namespace

ResourceSearchPaths& GetResourceSearchPaths() {
  Tessaril::Lock::ScopedMutex lock(gSearchPathsMutex.Get());
  if (!gSearchPaths) {
    std::unique_ptr<ResourceSearchPaths> paths(new ResourceSearchPaths);
    paths->AddArchiveRoots(1);
    gSearchPaths = paths.release();
  }
  return *gSearchPaths;
}

void RefreshResourceSearchPaths() {
  // Under the same lock as creation: a refresh never meets a half-built
  // object or one being destroyed, and its names land under the object's
  // own lock, so lookups on other threads see each root whole.
  Tessaril::Lock::ScopedMutex lock(gSearchPathsMutex.Get());
  if (gSearchPaths) gSearchPaths->AddArchiveRoots(2);
}

void DestroyResourceSearchPaths() {
  Tessaril::Lock::ScopedMutex lock(gSearchPathsMutex.Get());
  delete gSearchPaths;
  gSearchPaths = nullptr;
}

ByteString GetProductDataFolder() {
  Symbols& symbols = GetSymbols();
  if (!symbols.IsDefined("ProductCode")) return "InstallCD";
  return symbols.Expand("InstallCD\\{ProductCode}");
}

bool ListArchiveFolder(HZArchive archive, const ByteString& folder, ByteStringList& names) {
  names.clear();
  KVXEnumerator enumerator;
  if (enumerator.Open(archive, folder.c_str(), ZFILE_ENUM_RECURSIVE | ZFILE_ENUM_FILES).IsFatal()) return false;
  for (;;) {
    ByteString name;
    bool isFolder = false;
    if (enumerator.Enumerate(name, isFolder).IsFatal() || name.empty()) break;
    names.push_back(name);
  }
  (void)enumerator.Close();
  return !names.empty();
}

// ---------------------------------------------------------------------------
// The unpacking into the temporary data root

namespace {

bool Exists(const ByteString& path) {
  return Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing;
}

}  // namespace

InstallerStatus UnpackArchiveFile(HZArchive archive, const ByteString& name, const ByteString& destination) {
  ByteString archiveName = name;
  ReplaceExtension(archiveName, "wav", "ogg");
  const ByteString relative = GetResourceSearchPaths().GetRelativeName(name, 0);
  if (!Tessaril::String::IsContainedRelativePath(relative.c_str())) return UnsafeArchiveName(name, "UnpackArchiveFile");
  return ExtractKVXFile(OrHighestOpen(archive), archiveName, destination + relative);
}

InstallerStatus UnpackInstallerDataArchive(const ByteString& name, bool folder, int32_t type, uint32_t flags) {
  KVXArchive archive;
  InstallerStatus status = OpenInstallerDataArchive(archive, type, flags);
  if (status.IsFatal()) return status;
  const ByteString& root = GetInstallerTempFolder();
  status = folder ? UnpackArchiveFolder(archive.GetHandle(), name, root)
                  : UnpackArchiveFile(archive.GetHandle(), name, root);
  (void)archive.Close();
  return status;
}

InstallerStatus UnpackResource(const ByteString& name) {
  const ByteString& root = GetInstallerTempFolder();
  ByteString check = name;
  if (!Tessaril::String::FindNoCase(ToWindowsPath(name).c_str(), ToWindowsPath(root).c_str(), name.size()) ||
      root.empty()) {
    char joined[Tessaril::File::kPathBufferSize];
    if (!Tessaril::String::JoinPath(joined, sizeof joined, root.c_str(), name.c_str()))
      return InstallerStatus::Error(
          FormatLocalized("{PathTooLong%s} {ContactTechSupport} (UnpackResource)", ToWindowsPath(name).c_str()));
    check = joined;
  }
  if (Exists(check)) return InstallerStatus();

  const int32_t first = GetDataOpenMode() == 0 ? 1 : 2;
  const int32_t second = first == 1 ? 2 : 1;
  // The archive that must open is the one unpacked from: opened once (each
  // open reads the archive's tables again), and under a load scope kept for
  // the page's next files when its open said nothing.
  LoadScopeState* scope = t_loadScope;
  KVXArchive local;
  KVXArchive* archive = &local;
  InstallerStatus result;
  bool keep = false;
  if (scope && scope->archive.IsOpen() && scope->archiveType == first) {
    archive = &scope->archive;
    keep = true;
  } else {
    if (scope && !scope->archive.IsOpen()) archive = &scope->archive;
    result = OpenInstallerDataArchive(*archive, first, 0);
    if (result.level >= InstallerStatus::kWarning) {
      (void)archive->Close();
      return result;
    }
    keep = archive != &local && IsClean(result);
    if (keep) scope->archiveType = first;
  }
  const ByteString archiveName = GetResourceSearchPaths().GetRelativeName(name, 1);
  result.Assign(UnpackArchiveFile(archive->GetHandle(), archiveName, root));
  if (!keep) (void)archive->Close();
  if (result.IsFatal()) {
    const InstallerStatus other = UnpackInstallerDataArchive(archiveName, false, second, 0);
    if (other.level <= InstallerStatus::kNotice) result.Assign(other);
  }
  return result;
}

// ---------------------------------------------------------------------------
// The lookups

namespace {

// The first candidate that names an existing file, in Windows form, its case
// checked against the requested name; "" when none does.
ByteString FirstExistingFile(const ByteString& name, const ByteString& folder, const ByteString& language,
                             bool& quiet) {
  const ByteString candidates[] = {FormatString("%s%s/%s", folder.c_str(), language.c_str(), name.c_str()),
                                   FormatString("%s%s", folder.c_str(), name.c_str())};
  for (const ByteString& candidate : candidates) {
    if (Tessaril::File::GetPathKind(candidate.c_str()) != Tessaril::File::kPathFile) continue;
    if (!CheckFoundFileCase(name, candidate)) quiet = false;
    return ToWindowsPath(candidate);
  }
  return ByteString();
}

}  // namespace

namespace {

// ResolveResourcePath's answer; `quiet` false when a case warning was shown.
ByteString ResolveUncached(const ByteString& name, InstallerStatus& status, bool unpack, bool& quiet) {
  if (unpack) {
    status = UnpackResource(name);
    if (status.IsFatal()) return ByteString();
  }
  const ByteString language = InstallerGetLanguageName();
  ByteString found = FirstExistingFile(name, GetModulePath(), language, quiet);
  if (!found.empty()) return found;
  if (status.IsFatal()) return ByteString();
  found = FirstExistingFile(name, GetInstallerTempFolder(), language, quiet);
  return found.empty() ? name : found;
}

}  // namespace

ByteString ResolveResourcePath(const ByteString& name, InstallerStatus& status, bool unpack) {
  // Without the unpack flag the answer depends on the caller's status.
  LoadScopeState* scope = unpack ? t_loadScope : nullptr;
  if (scope) {
    const auto known = scope->resolved.find(name);
    if (known != scope->resolved.end()) {
      status = InstallerStatus();
      return known->second;
    }
  }
  bool quiet = true;
  const ByteString found = ResolveUncached(name, status, unpack, quiet);
  // A clean answer is what a second lookup would give: the file is unpacked.
  if (scope && quiet && IsClean(status)) scope->resolved.emplace(name, found);
  return found;
}

ByteString ResolveInstallMediaPath(HZArchive archive, const ByteString& name) {
  const ByteString shared = FindInstallMediaFile(archive, name, kSharedFolder);
  return shared.empty() ? FindInstallMediaFile(archive, name, GetProductDataFolder()) : shared;
}

ByteString FindInstallMediaFile(HZArchive archive, const ByteString& name, const ByteString& folder) {
  const ByteString language = InstallerGetLanguageName();
  const ByteString global = GlobalFolder(folder);
  const ByteString local = LocaleFolder(folder);
  const ByteString candidates[] = {
      FormatString("%s\\Unpack\\%s\\%s", local.c_str(), language.c_str(), name.c_str()),
      FormatString("%s\\Unpack\\%s", local.c_str(), name.c_str()),
      FormatString("%s\\Unpack\\%s\\%s", global.c_str(), language.c_str(), name.c_str()),
      FormatString("%s\\Unpack\\%s", global.c_str(), name.c_str()),
      FormatString("%s\\%s", folder.c_str(), name.c_str())};
  for (const ByteString& candidate : candidates)
    if (ExistsInArchive(archive, candidate)) return candidate;
  return ByteString();
}

bool FilenameCaseMatches(const ByteString& requested, const ByteString& realPath) {
  if (requested.size() > realPath.size()) return false;
  const size_t offset = realPath.size() - requested.size();
  for (size_t i = 0; i < requested.size(); ++i) {
    char a = requested[i], b = realPath[offset + i];
    if (a == '\\') a = '/';
    if (b == '\\') b = '/';
    if (a != b) return false;
  }
  return true;
}
