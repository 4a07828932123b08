// The installer data archives: which product-data value names each, where
// its file lies (bootstrap folder or disc), and the writing of their files
// into a folder.
//
// Layout: the archive values and paths; writing one file; the unpackers.
#include "Engine/InstallerDataArchives.h"

#include <atomic>

#include "ArchiveUnpacking.h"
#include "Engine/ControllerServices.h"
#include "Engine/InstallLog.h"
#include "Engine/InstallerOgg.h"
#include "Engine/PathHelpers.h"
#include "Engine/StringHelpers.h"
#include "Engine/SymbolTable.h"
#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Tessaril/Kavex/ZFileEnumerator.h"
#include "Tessaril/Log.h"
#include "Tessaril/String.h"
#include "Tessaril/Sys/Platform.h"
#include "Tessaril/Time.h"

namespace {

constexpr uint32_t kDataArchivePriority = 2000;

#if TESSARIL_OS_WIN32
#define TESSARIL_DATA_PREFIX "Win32_"
#else
#define TESSARIL_DATA_PREFIX "MacOS_"
#endif
constexpr const char kInstallerDataKey[] = TESSARIL_DATA_PREFIX "InstallerData";

// The type's own product-data key; null for the types that have none.
const char* OwnKey(int32_t type) {
  switch (type) {
    case 1:
      return TESSARIL_DATA_PREFIX "PreloadUIData";
    case 2:
      return TESSARIL_DATA_PREFIX "MainUIData";
    default:
      return nullptr;
  }
}

// The value of the key when it is defined and expands to something.
bool DefinedValue(const char* key, ByteString& value) {
  InstallerProductData& data = GetInstallerProductData();
  if (!key || !data.IsDefined(key)) return false;
  value = data.Expand(FormatString("{%s}", key));
  return true;
}

bool Exists(const ByteString& path) {
  return Tessaril::File::GetPathKind(path.c_str()) != Tessaril::File::kPathMissing;
}

// A name under which one writer puts a file together beside its place: no
// two writers of this process share one, and the run's folder is its own.
ByteString PartialName(const ByteString& path) {
  static std::atomic<uint32_t> counter{0};
  return FormatString("%s.%08x%04x.part", path.c_str(),
                      static_cast<unsigned>(Tessaril::Time::GetMicroseconds() & 0xFFFFFFFFu),
                      static_cast<unsigned>(counter.fetch_add(1) & 0xFFFFu));
}

// Writes the bytes to the path through a partial file that is renamed into
// place when complete; a failure leaves neither. When another writer put the
// path in place meanwhile, its file stands and this one succeeds.
InstallerStatus WriteWholeFile(const ByteString& path, uint32_t count, const void* bytes) {
  const ByteString partial = PartialName(path);
  InstallerStatus status;
  {
    InstallerFile file;
    status.Merge(file.Create(partial));
    if (!status.IsFatal()) status.Merge(file.Overwrite(count, bytes));
    status.Merge(file.Close());
  }
  const bool moved = !status.IsFatal() && Tessaril::File::Move(partial.c_str(), path.c_str());
  if (!status.IsFatal() && !moved && !Exists(path))
    status.Merge(InstallerStatus::ErrorWithAction(
        FormatLocalized("{CouldntCreateFile%s} {ContactTechSupport} (ExtractKVXFile)", ToWindowsPath(path).c_str()),
        Action(kActionWrite, "")));
  // A moved partial file is gone: only one left behind is looked for.
  if (!moved && Exists(partial)) (void)Tessaril::File::Delete(partial.c_str());
  return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// The archive values and paths

ByteString GetInstallerDataArchiveValue(int32_t type, bool* found) {
  ByteString value;
  bool defined = DefinedValue(OwnKey(type), value) && !value.empty();
  if (!defined) defined = DefinedValue(kInstallerDataKey, value);
  if (!defined) value.clear();
  if (found) *found = defined;
  return value;
}

InstallerStatus OpenInstallerDataArchive(KVXArchive& archive, int32_t type, uint32_t flags) {
  bool found = false;
  const ByteString value = GetInstallerDataArchiveValue(type, &found);
  if (!found) return InstallerStatus::Error(FormatString("Missing ProductData value: %s", kInstallerDataKey));
  InstallerStatus result;
  ByteString path;
  result.Assign(FindInstallerDataArchivePath(value, path));
  if (result.IsFatal()) return result;
  result.Assign(archive.Open(path, nullptr, 0, kDataArchivePriority, flags));
  return result;
}

InstallerStatus FindInstallerDataArchivePath(const ByteString& value, ByteString& path) {
  Symbols& symbols = GetSymbols();
  if (value.empty()) {
    path = symbols.Expand("{InternalArchive}");
    return InstallerStatus();
  }
  const ByteString title = GetDelimitedField(value, ':', 0);
  const ByteString volume = GetDelimitedField(value, ':', 1);
  const ByteString relative = symbols.Expand(GetDelimitedField(value, ':', 2));
  path = FormatString("%s%s", GetBootstrapPath(), relative.c_str());
  if (!IsRemovableOrMissing(path)) return InstallerStatus();
  if (GetInstallerProductData().IsDefined("Web_Install")) return InstallerStatus::Stopped("");
  ByteString root = InstallerFindDisc(volume.c_str(), relative.c_str());
  if (root.empty()) root = InstallerRequestDisc(volume.c_str(), relative.c_str(), title.c_str());
  if (root.empty()) return InstallerStatus::Stopped("");
  path = root + relative;
  return InstallerStatus();
}

// ---------------------------------------------------------------------------
// The unpackers

InstallerStatus ExtractKVXFile(HZArchive archive, const ByteString& name, const ByteString& destination) {
  const bool ogg = Tessaril::String::EqualsNoCase(Tessaril::String::FindExtension(destination.c_str()), "ogg");
  ByteString output = destination;
  if (ogg) ReplaceExtension(output, "ogg", "wav");
  if (Exists(destination) || Exists(output)) return InstallerStatus();

  ByteBuffer bytes;
  InstallerStatus status = KVXFile::ReadWholeFile(name, archive, bytes);
  if (status.IsFatal()) return status;

  const ByteString folder = GetParentFolder(destination);
  if (!folder.empty() && !IsUnpackFolder(folder)) {
    if (!Tessaril::File::CreateDirectory(folder.c_str(), true))
      return InstallerStatus::ErrorWithAction(
          FormatLocalized("{CouldntCreateFolder%s} {ContactTechSupport} (ExtractKVXFile)",
                          ToWindowsPath(folder).c_str()),
          Action(kActionWrite, ""));
    NoteUnpackFolder(folder);
  }

  if (ogg) {
    ByteBuffer wav;
    const InstallerStatus decoded = InstallerDecompressOgg(bytes.Data(), bytes.Count(), wav);
    if (decoded.IsFatal()) {
      // A sound of the pages: the page goes on without it, as it does
      // without a damaged picture or movie. The next request decodes again.
      Tessaril::Log::Printf(0, GetInstallerErrorsLogPath(), "Left out the damaged sound %s: %s\n", name.c_str(),
                            decoded.message.c_str());
      return InstallerStatus::Notice(FormatString("Left out the damaged sound %s: %s", name.c_str(),
                                                  decoded.message.c_str()));
    }
    status.Merge(WriteWholeFile(output, wav.Count(), wav.Data()));
  } else {
    status.Merge(WriteWholeFile(output, bytes.Count(), bytes.Data()));
  }
  return status;
}

InstallerStatus UnpackArchiveFolder(HZArchive archive, const ByteString& folder, const ByteString& destination) {
  archive = OrHighestOpen(archive);
  KVXEnumerator enumerator;
  InstallerStatus result = enumerator.Open(archive, folder.c_str(), ZFILE_ENUM_RECURSIVE | ZFILE_ENUM_FILES);
  while (!result.IsFatal()) {
    ByteString name;
    bool isFolder = false;
    const InstallerStatus next = enumerator.Enumerate(name, isFolder);
    if (next.IsFatal() || name.empty()) break;
    // The names come from the archive: none may lead out of the destination.
    if (!Tessaril::String::IsContainedRelativePath(name.c_str())) {
      result.Merge(UnsafeArchiveName(name, "UnpackArchiveFolder"));
      break;
    }
    result.Merge(ExtractKVXFile(archive, FormatString("%s%s", folder.c_str(), name.c_str()),
                                FormatString("%s%s", destination.c_str(), name.c_str())));
  }
  (void)enumerator.Close();
  return result;
}
