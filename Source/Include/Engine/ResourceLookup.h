// Where the user interface finds its files: the temporary data folder that
// the installer data are unpacked into, the index of archive folders (the
// resource search paths) that puts product and language folders ahead of
// shared ones, and the lookups built on them.
//
// A resource is looked for beside the program first (in the language's
// folder, then directly), then in the temporary data folder, unpacked there
// on demand from the user-interface data archives. Inside an archive the
// folders of one base folder F are searched as "F\Unpack\<language>\",
// "F\Unpack\" and "F\" under its global folder "F\Global" and its locale
// folder "F\<LocCode>", the localised product folder winning.
#pragma once

#include <cstdint>
#include <map>

#include "Engine/InstallerStatus.h"
#include "Engine/StringHelpers.h"
#include "Tessaril/Kavex/ZFileHandles.h"
#include "Tessaril/Lock.h"

/// The temporary data root of one run: a fresh folder inside the system's
/// temporary folder, created by this process (on POSIX with mkdtemp, so that
/// no other user can have made or linked it beforehand). Its path ends in
/// '\'; it is empty when the system's temporary folder cannot be had.
class InstallerTempFolder {
 public:
  /// Names the root inside systemTemp ("" : none) and creates it.
  explicit InstallerTempFolder(const ByteString& systemTemp);
  InstallerTempFolder(const InstallerTempFolder&) = delete;
  InstallerTempFolder& operator=(const InstallerTempFolder&) = delete;

  const ByteString& GetPath() const { return path_; }
  bool WasCreated() const { return created_; }
  /// Deletes everything inside the root, deepest first, then the root. Does
  /// nothing and returns false unless this object created the root and its
  /// path is absolute and not empty: a root that could not be made must never
  /// turn the current folder, or a folder someone else made, into the one
  /// that is emptied. True when the root is gone afterwards.
  bool Remove();

 private:
  ByteString path_;       // the root, ending in '\'; "" without a temporary folder
  bool created_ = false;  // this object made the folder
};

/// The system's temporary folder (platform body); "" when it cannot be had.
ByteString GetSystemTempFolder();

/// The run's root, built on first use (thread-safe).
InstallerTempFolder& GetInstallerTempFolderObject();
/// Its path.
const ByteString& GetInstallerTempFolder();
/// The shutdown's last step: the root and everything in it go (after the
/// resource caches are emptied). False when nothing was deleted.
bool DeleteInstallerTempFolder();

/// The archive folders that hold the user interface's files, and for every
/// file name below them the root that answers for it.
class ResourceSearchPaths {
 public:
  ResourceSearchPaths() = default;
  ResourceSearchPaths(const ResourceSearchPaths&) = delete;
  ResourceSearchPaths& operator=(const ResourceSearchPaths&) = delete;

  /// Adds the roots of the installer data archive of the type (1 preload, 2
  /// main user-interface data): "InstallCD\ALL" first, then the product's
  /// folder. An archive that cannot be opened adds nothing.
  void AddArchiveRoots(int32_t type);
  /// The global root of the folder, then its local roots (see the header).
  void AddFolderRoots(HZArchive archive, const ByteString& folder);
  /// Appends the root; maps each name to it (a later root wins a name).
  void AddRoot(const ByteString& root, const ByteStringList& names);
  /// When the name is indexed, replaces it by its root followed by the name.
  bool Lookup(ByteString& name);
  /// The path relative to the longest of the temporary data root and the
  /// roots that it contains (ignoring case), in Windows form, "wav" as "ogg";
  /// with mode 1 looked up as well.
  ByteString GetRelativeName(const ByteString& path, int32_t mode);
  /// The roots in the order added.
  ByteStringList GetRoots();

 private:
  Tessaril::Lock::OwnedMutex mutex_;  // guards both members: lookups run on any thread
  ByteStringList roots_;              // each ending in '\'
  std::map<ByteString, uint32_t, std::less<ByteString>,
           Tessaril::Memory::AllocSTL<std::pair<const ByteString, uint32_t>>>
      names_;  // relative name -> index in roots_
};

/// The process's search paths, created on first use with the preload data.
ResourceSearchPaths& GetResourceSearchPaths();
/// Adds the main user-interface data's roots when the object exists.
void RefreshResourceSearchPaths();
/// Deletes the object (when the main window goes).
void DestroyResourceSearchPaths();

/// "InstallCD\{ProductCode}" when the runtime symbols define ProductCode,
/// else "InstallCD".
ByteString GetProductDataFolder();
/// Every file below the folder at any depth, relative to it; true when any.
/// An enumeration error ends the list with the names found so far.
bool ListArchiveFolder(HZArchive archive, const ByteString& folder, ByteStringList& names);

/// Unpacks the named file (or, with the folder flag, the folder) of the
/// archive of the type into the temporary data root.
InstallerStatus UnpackInstallerDataArchive(const ByteString& name, bool folder, int32_t type, uint32_t flags);
/// Unpacks one file into the destination folder: a wav name is read as its
/// ogg file and decoded. Archive 0: the open archive with the highest handle.
InstallerStatus UnpackArchiveFile(HZArchive archive, const ByteString& name, const ByteString& destination);
/// Makes sure the user-interface file exists in the temporary data root,
/// unpacking it from the first user-interface data that has it.
InstallerStatus UnpackResource(const ByteString& name);

/// The path of a user-interface file: beside the program, else in the
/// temporary data root (unpacked there first with the unpack flag), else the
/// name as given. Empty when the unpack failed.
ByteString ResolveResourcePath(const ByteString& name, InstallerStatus& status, bool unpack);

/// Held on a thread through a page's load. The user-interface data that the
/// page's files unpack from stay open from the first unpack to the scope's
/// end (each open reads the archive's tables again), and a name resolved with
/// the unpack flag and a clean status is answered again from memory: the
/// files a page names do not come and go while it loads, and each lookup of
/// a name beside the program and in the temporary data root asks the file
/// system. Scopes nest; the outermost one holds both.
class ResourceLoadScope {
 public:
  ResourceLoadScope();
  ~ResourceLoadScope();
  ResourceLoadScope(const ResourceLoadScope&) = delete;
  ResourceLoadScope& operator=(const ResourceLoadScope&) = delete;

 private:
  bool outermost_;
};
/// The archive-internal path of an install-media file under "InstallCD\ALL",
/// else under the product's folder; "" when neither holds it. Archive 0
/// searches every open archive.
ByteString ResolveInstallMediaPath(HZArchive archive, const ByteString& name);
/// The first of the folder's candidates for the name that the archive holds.
ByteString FindInstallMediaFile(HZArchive archive, const ByteString& name, const ByteString& folder);

/// Whether the name, as the data reference it, matches the end of the real
/// path byte for byte ('\' and '/' alike). The macOS body warns about a
/// mismatch: its volumes mostly ignore case and the data must not rely on it.
bool FilenameCaseMatches(const ByteString& requested, const ByteString& realPath);
