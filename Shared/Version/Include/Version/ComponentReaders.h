// The readers of component detection, one per decode type of a locator
// (ComponentLocator.h): each turns a located path into component records,
// mostly by finding a component description text ("TessarilComponent.xml")
// in something a product ships and handing it to ParseComponentXml with the
// located path. Every reader empties the list first and reports only through
// its result and the list; records completed before a parse error stay.
//
// What they read comes from other products' files and is treated as hostile:
// every size and offset is checked against the file and against
// kMaxComponentTextSize before anything is allocated or read.
//
// Layout: ComponentReaders.cpp holds the bundle, archive and data-file
// readers and the decode-type dispatch; MachO.cpp the Mach-O reader;
// ComponentReaders_Win32.cpp the resource reader (ComponentReaders_Posix.cpp:
// none).
#pragma once

#include <cstdint>

#include "Tessaril/File.h"
#include "Tessaril/Kavex/ZFileApi.h"
#include "Version/Version.h"

namespace Version {

/// What a locator's decode type asks of its located path.
enum DecodeType : int32_t {
  kDecodeNone = 0,          // nothing to read (the default locator)
  kDecodeUnusable = 1,      // nothing, and a blueprint does not keep the locator
  kDecodeResource = 2,      // description in a Windows executable's resource
  kDecodeFileVersion = 3,   // a record from a Windows executable's file version
  kDecodeBundle = 4,        // description in an application bundle's resources
  kDecodeBundleVersion = 5, // Windows: nothing; macOS: a record from the bundle version
  kDecodeArchive = 6,       // description inside an archive ("archive#folder")
  kDecodeLibrary = 7,       // as kDecodeResource, for a Windows library
  kDecodeBundleFolder = 8,  // as kDecodeBundle
  kDecodeMachO = 9,         // description in a Mach-O section, thin or universal
  kDecodeDataFile = 10,     // description in a data file
};

/// The longest component description a reader takes (1 MiB); a longer one
/// in a Mach-O section or a data file is refused before it is read.
constexpr uint32_t kMaxComponentTextSize = 1u << 20;
/// The resource type and name, and the Mach-O section name (of which the
/// file holds the first 16 characters).
extern const char kComponentResourceName[];  // "TESSARILCOMPONENT"
/// The description's file name in bundles and archives.
extern const char kComponentFileName[];      // "TessarilComponent.xml"

/// Runs the reader of the decode type. Types without a reader on this
/// platform give false with an empty list (the macOS build reports the
/// types 0 and 11 or more).
[[nodiscard]] bool ReadComponentsOfType(int32_t decodeType, const char* locatedPath, ComponentRecordList* records);

/// Types 2 and 7: the resource of type and name "TESSARILCOMPONENT"
/// (language 0) of the module, loaded as data so that none of its code runs;
/// the text is cut at its first zero byte. The macOS build has none.
[[nodiscard]] bool ReadResourceComponents(const char* path, ComponentRecordList* records);
/// Type 3 on Windows, type 5 in the macOS build: one record from the
/// version of ReadFileVersionNumbers (Windows: the file version; macOS: the
/// bundle version): program "RoR" when part 0 is not 0, else "RoRT";
/// component "Game"; version text part 3 in decimal.
[[nodiscard]] bool ReadFileVersionComponents(const char* path, ComponentRecordList* records);
/// Types 4 and 8: "Contents/Resources/TessarilComponent.xml" below the
/// folder, a non-empty file below 4 GiB, opened read-only.
[[nodiscard]] bool ReadBundleComponents(const char* path, ComponentRecordList* records);
/// Type 5 on Windows and the types 2, 3 and 7 in the macOS build: nothing
/// (false, empty list).
[[nodiscard]] bool ReadNoComponents(const char* path, ComponentRecordList* records);
/// Type 6: "TessarilComponent.xml" in the archive, inside the folder named
/// after the first number sign ("Data/patch.KVX#Mods/Core"); the thread's
/// error chain is left empty afterwards.
[[nodiscard]] bool ReadArchiveComponents(const char* path, ComponentRecordList* records);
/// Type 9: section "TESSARILCOMPONENT" of segment "__TEXT" of a Mach-O file
/// (of its first 32-bit Intel image when universal, else of its first).
[[nodiscard]] bool ReadMachOComponents(const char* path, ComponentRecordList* records);
/// Type 10: a data file whose first four bytes (little-endian) give the
/// offset of the description, which runs from there to the end of the file
/// (cut at its first zero byte).
[[nodiscard]] bool ReadDataFileComponents(const char* path, ComponentRecordList* records);

/// Cuts a located path at its first number sign: the archive before it, the
/// inner folder after it ("" without one). False for an empty path.
[[nodiscard]] bool SplitArchivePath(const char* locatedPath, String* archivePath, String* innerFolder);
/// The inner file of an open archive as text up to its first zero byte; ""
/// when it cannot be loaded or is empty.
[[nodiscard]] String LoadArchiveFileText(const char* innerName, HZArchive archive);

// ---- Mach-O ----------------------------------------------------------------

/// The bytes of a Mach-O file: an open file or memory.
class MachOInput {
 public:
  virtual ~MachOInput() = default;
  /// The total size in bytes.
  [[nodiscard]] virtual uint64_t Size() const = 0;
  /// Reads exactly count bytes at the offset; false when they are not all there.
  [[nodiscard]] virtual bool ReadAt(uint64_t offset, void* buffer, uint32_t count) = 0;
};

/// An open file of the file layer (read-only), closed with the input.
class MachOFileInput : public MachOInput {
 public:
  /// Opens the path; Open() tells whether it worked.
  explicit MachOFileInput(const char* path);
  ~MachOFileInput() override;
  MachOFileInput(const MachOFileInput&) = delete;
  MachOFileInput& operator=(const MachOFileInput&) = delete;
  [[nodiscard]] bool IsOpen() const { return file_ != nullptr; }
  [[nodiscard]] uint64_t Size() const override { return size_; }
  [[nodiscard]] bool ReadAt(uint64_t offset, void* buffer, uint32_t count) override;

 private:
  Tessaril::File::FileHandle* file_ = nullptr;
  uint64_t size_ = 0;
};

/// Bytes the caller keeps alive.
class MachOMemoryInput : public MachOInput {
 public:
  MachOMemoryInput(const void* bytes, uint64_t size) : bytes_(static_cast<const uint8_t*>(bytes)), size_(size) {}
  [[nodiscard]] uint64_t Size() const override { return size_; }
  [[nodiscard]] bool ReadAt(uint64_t offset, void* buffer, uint32_t count) override;

 private:
  const uint8_t* bytes_;
  uint64_t size_;
};

/// The file offset and size of the component section. The section must lie
/// inside the file and hold at most kMaxComponentTextSize bytes; a damaged
/// file gives false with a line on the standard error stream (an unknown
/// magic without one).
[[nodiscard]] bool FindMachOSection(MachOInput& file, uint64_t* offset, uint32_t* size);
/// The component section's text: its bytes without trailing zero bytes, up
/// to the first zero byte.
[[nodiscard]] bool ReadMachOSectionText(String* text, MachOInput& file);

}  // namespace Version
