// The streaming file layer: a layer of the file stack that serves the files
// the streaming manifest lists from their storage units.
//
// Opening a listed file binds one shared handle per file to its unit
// (creating or reopening the partial copy on the stack below); positioned
// reads fetch missing data; information queries and folder listings answer
// from the manifest; everything else goes to the layer below. A streamed
// handle is never a system descriptor: calls that only a system file could
// answer (positions, plain reads and writes, size changes) fail on it
// instead of reaching the system layer with a borrowed descriptor.
//
// The layer asks the manifest through the catalog the manifest installs
// (SetStreamingCatalog); without one nothing is streamed and every call
// goes down.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Tessaril/File.h"

namespace Tessaril {
namespace Storage {
class StorageTracker;
class StorageUnit;
}  // namespace Storage

namespace Streaming {

/// What the manifest says about one file.
struct CatalogEntry {
  int64_t size = 0;      // 0 or less: a folder
  int32_t version = 0;   // the partial copy's id
  uint32_t flags = 0;    // 0x8000: the split layout (data file and ".meta")
};
constexpr uint32_t kCatalogSplitLayout = 0x8000;

/// The manifest's answers, as the streaming layer and the storage units ask
/// them.
class IStreamingCatalog {
 public:
  virtual ~IStreamingCatalog();
  /// The path's id (its entry may not exist).
  virtual int32_t GetPathId(const char* path) = 0;
  virtual bool FindFile(int32_t id, CatalogEntry* entry) = 0;
  /// Streaming is active and the manifest has a file entry for the path.
  virtual bool IsStreamedFile(const char* path) = 0;
  /// Names of the files listed directly in the folder.
  virtual void ListFiles(const char* folder, std::vector<std::string>* names) = 0;
  /// Names of the subfolders listed under the folder, each with a trailing separator.
  virtual void ListSubfolders(const char* folder, std::vector<std::string>* names) = 0;
  /// The tracker of the files' units.
  virtual Storage::StorageTracker* GetTracker() = 0;
  /// The streaming shutdown (queue, manifest); the layer runs it before it
  /// releases its handles. It must do nothing once streaming is inactive.
  virtual void Shutdown() {}
};

/// Installs the catalog (null: none); the caller keeps it alive while set.
void SetStreamingCatalog(IStreamingCatalog* catalog);
IStreamingCatalog* GetStreamingCatalog();

/// Writes through streamed handles (off at start): allowed at all, and
/// marking the bytes written without writing them.
void SetStreamedWritesAllowed(bool allowed);
void SetMarkOnlyWrites(bool markOnly);

class FileStack_Streaming {
 public:
  /// The layer's table (registered as the stack's streaming kind).
  static const File::FileStackOps* GetOps();
  /// A new layer of this kind, to push on a stack.
  static File::FileStackLayer* CreateLayer();
  /// Whether the handle's streaming record holds a unit.
  static bool IsStreamedHandle(const File::FileHandle* handle);
  /// The unit of a streamed handle, without a reference; null otherwise.
  static Storage::StorageUnit* UnitOf(const File::FileHandle* handle);
  /// The streaming shutdown, then every shared handle released and freed.
  static void ReleaseAllHandles();
  /// Removes the layer from the default stack's top and shuts it down.
  static void Uninstall();
  static void DestroyHandleTable();
  /// Shared handles open now.
  static size_t OpenHandleCount();
};

}  // namespace Streaming
}  // namespace Tessaril
