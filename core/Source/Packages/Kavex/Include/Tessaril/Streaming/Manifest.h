// The streaming manifest: where the streamed files live. Servers (locations,
// time windows, retry limits), files (name, size, version, path, transport,
// the servers that may serve them), transports (MD5 block size and split size
// of the remote copies), parameters, server paths and usage windows, each an
// item that takes its values one attribute at a time and writes itself as
// text ("kind=name" and tab-indented "key=value" lines, CR LF).
//
// One process-wide, reference-counted ManifestInfo holds the items, the path
// registry that gives every streamed path a small dense id, and the server
// list of the multi-server requests. Manifest text is outside input: the
// reader (ReadManifestText) checks every line, number and path before the
// manifest takes it, and reports the first fault with its line number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Tessaril/Lock.h"
#include "Tessaril/RefCounted.h"
#include "Tessaril/Storage/StorageUnit.h"
#include "Tessaril/Time.h"

namespace Tessaril {
namespace URL {
class ServerList;
}

namespace Streaming {
namespace Manifests {

/// One entry of the manifest.
class ManifestItem {
 public:
  explicit ManifestItem(std::string name) : name(std::move(name)) {}
  virtual ~ManifestItem() = default;
  /// Takes one key (compared without regard to case) and its value; false when
  /// the key does not belong to this kind.
  virtual bool SetAttribute(const char* key, const char* value);
  /// Empties `out` and writes the item's text into it, cut at `size` - 1.
  virtual void Write(char* out, size_t size) const;
  /// False when a value given to SetAttribute was not a well-formed number or
  /// the item breaks a rule of its kind; `why` names the fault.
  [[nodiscard]] virtual bool Validate(std::string* why) const;

  std::string name;

 protected:
  bool malformed_ = false;  // a number failed to parse
};

/// A time window from `start` on (a time of day) with its weight.
struct TimeSlot {
  Time::Timestamp start;
  int32_t weight;
};

class ServerItem : public ManifestItem {
 public:
  explicit ServerItem(std::string name);
  bool SetAttribute(const char* key, const char* value) override;
  void Write(char* out, size_t size) const override;
  [[nodiscard]] bool Validate(std::string* why) const override;
  /// The weight of the last slot that starts at or before `t`; 0 when none or
  /// when the server is inactive.
  [[nodiscard]] int32_t GetSlotWeight(Time::Timestamp t) const;

  std::string location;
  std::vector<std::string> timeSlotIds;
  std::vector<TimeSlot> timeSlots;  // one slot from "0:00" with weight 100 at first
  int32_t useCount = 0;
  int32_t canDeactivate = 0;
  int32_t retryLimit = 10;
  bool active = true;
};

class TransportItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool SetAttribute(const char* key, const char* value) override;
  void Write(char* out, size_t size) const override;
  /// A block size above 0 and a split size that is a positive whole number of
  /// blocks: the remote range arithmetic divides by both.
  [[nodiscard]] bool Validate(std::string* why) const override;

  int32_t md5BlockSize = 0;
  int32_t splitSize = 0;
};

class FileItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool SetAttribute(const char* key, const char* value) override;
  void Write(char* out, size_t size) const override;
  /// A size of 0 or more, and a path and name that stay inside the streaming
  /// root (relative, no "..", no drive, no empty name).
  [[nodiscard]] bool Validate(std::string* why) const override;

  std::string nameAttribute;   // the file's name on the server and on disc
  std::string path;            // its folder below the server location, "" or ending in '/'
  std::string localPath;       // absolute local path, '\\' separated
  std::string transportName;
  int64_t size = 0;
  const TransportItem* transport = nullptr;  // linked by the manifest
  int32_t flags = 0;
  bool registered = false;
  int32_t fileVersion = 0;
  int32_t priority = -1;       // negative: none
  std::vector<std::string> validServers;
  std::vector<std::string> tags;
};

class ParameterItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool SetAttribute(const char* key, const char* value) override;
  std::string value;
};

class ServerPathItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool SetAttribute(const char* key, const char* value) override;
  void Write(char* out, size_t size) const override;
  std::string path;
};

/// A usage window: from `startTime` to `endTime` (times of day; an end at or
/// before the start runs over midnight, an end equal to the start covers the
/// whole day) a server that names it has the weight `usage`. Read from
/// "usage=id" items; like parameters it writes no text.
class UsageItem : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  bool SetAttribute(const char* key, const char* value) override;
  /// A usage of 0 or more.
  [[nodiscard]] bool Validate(std::string* why) const override;
  /// Whether the window holds the time of day `t`.
  [[nodiscard]] bool Covers(Time::Timestamp t) const;
  Time::Timestamp startTime = 0;  // "0:00"
  Time::Timestamp endTime = 0;
  int32_t usage = 0;
};

/// A server's time slots from the usage windows its time-slot ids name:
/// weight 0 outside every window, the window's usage inside it (the highest
/// where windows overlap), in order of their start from "0:00".
[[nodiscard]] std::vector<TimeSlot> BuildTimeSlots(const std::vector<const UsageItem*>& windows);

}  // namespace Manifests

/// The seed of the pseudo-random draws of the ranking and the server pick.
class ManifestRandomNumberGenerator {
 public:
  ManifestRandomNumberGenerator();  // seeds rand() with the current time in seconds
  virtual ~ManifestRandomNumberGenerator() = default;
  /// rand() modulo n; 0 for n of 0 or less.
  virtual int32_t Next(int32_t n);
};

class ManifestInfo : public Lock::RefCounted {
 public:
  ManifestInfo();
  ~ManifestInfo() override;
  ManifestInfo(const ManifestInfo&) = delete;
  ManifestInfo& operator=(const ManifestInfo&) = delete;

  /// The id of a path, registering it when new; -1 when the path cannot be
  /// made absolute or the registry is closed to new paths.
  [[nodiscard]] int32_t GetPathId(const char* path);
  /// Refuses new paths from now on (ids already given stay).
  void CloseRegistry();

  [[nodiscard]] const Manifests::FileItem* FindFile(int32_t id) const;
  [[nodiscard]] const Manifests::FileItem* FindFileByPath(const char* path);
  [[nodiscard]] const Manifests::TransportItem* GetFileTransport(int32_t id) const;
  /// A picked server's location, the file's path and its name; "" when the
  /// file is absent or no server can serve it now.
  [[nodiscard]] std::string GetFileURL(int32_t id);
  /// The file's path and name as they follow a server location, escaped.
  [[nodiscard]] std::string GetFileRelativeURL(int32_t id) const;
  /// A location drawn among the named servers (every server when none are
  /// named) by their weights at the current time of day; "" when none.
  [[nodiscard]] std::string PickServerLocation(const std::vector<std::string>& names);
  /// The same at a given time of day (the tests' clock).
  [[nodiscard]] std::string PickServerLocationAt(const std::vector<std::string>& names, Time::Timestamp t);
  /// The retry limit of the first server (in name order) whose location
  /// begins the URL at a path boundary; 10 when none or the file is unknown.
  [[nodiscard]] int32_t GetRetryLimit(const char* url, int32_t id) const;
  /// Marks every server whose location begins the URL (at a path boundary)
  /// and that may be deactivated as inactive.
  void DeactivateServer(const char* url, int32_t id);
  /// The direct subfolders (one component, with its separator) and the
  /// files directly inside a folder, among the registered files.
  [[nodiscard]] std::vector<std::string> ListSubfolders(const char* folder) const;
  [[nodiscard]] std::vector<std::string> ListFiles(const char* folder) const;

  /// Takes manifest text (see ReadManifestText); on success the items are
  /// added, files linked to their transports and registered below `root`,
  /// servers with time-slot ids given the slots of the usage windows they
  /// name (an unknown id refuses the text), and every http or https server
  /// becomes a mirror of the server list.
  /// On failure nothing is added and `why` holds "line N: fault".
  [[nodiscard]] bool Load(const char* text, size_t length, const char* root, std::string* why);

  [[nodiscard]] URL::ServerList* GetServerList() const { return serverList_; }

  std::map<std::string, Manifests::ServerItem*> servers;
  std::map<std::string, Manifests::UsageItem*> usages;
  std::map<std::string, Manifests::ParameterItem*> parameters;
  std::map<std::string, Manifests::ServerPathItem*> serverPaths;
  std::map<std::string, Manifests::TransportItem*> transports;
  std::map<int32_t, Manifests::FileItem*> files;
  Storage::StorageTracker tracker;  // the streamed files' storage units

 private:
  typedef std::pair<uint64_t, std::string> PathKey;
  [[nodiscard]] int32_t GetPathIdLocked(const char* path);
  std::vector<const Manifests::ServerItem*> MatchingServers(const char* url) const;

  URL::ServerList* serverList_;
  std::map<PathKey, int32_t> pathIds_;        // normalized key to id
  std::map<PathKey, PathKey> pathAliases_;    // key as asked to its normalized key
  bool registryClosed_ = false;
  mutable Lock::OwnedMutex registryLock_;
  ManifestRandomNumberGenerator random_;
};

/// The process-wide manifest, made on first use (once, whatever the number
/// of threads asking). The global holds one reference.
[[nodiscard]] ManifestInfo* GetManifestInfo();
/// Drops the global's reference and forgets the manifest.
void ReleaseManifestInfo();

[[nodiscard]] std::vector<std::string> ListManifestSubfolders(const char* folder);
[[nodiscard]] std::vector<std::string> ListManifestFiles(const char* folder);
/// True when streaming is active and the manifest lists the path.
[[nodiscard]] bool IsStreamedFile(const char* path);

/// "H:M" as the timestamp of 2000-01-01 at that time (UTC); false when the
/// text is not two numbers of a valid time of day.
[[nodiscard]] bool ParseTimeOfDay(const char* text, Time::Timestamp* out);
/// Now, moved to 2000-01-01, seconds and fraction cleared.
[[nodiscard]] Time::Timestamp CurrentTimeOfDay();

/// Reads manifest text into a list of items (the caller owns them). Lines
/// end in LF or CR LF; "kind=name" begins an item (kinds "server", "file",
/// "transport", "serverpath", "usage"), each following tab-indented "key=value" line
/// is one attribute; empty lines are skipped. False, with "line N: fault"
/// in `why` and no items, for any other line, an unknown key, a bad number
/// or an item that fails its kind's check.
[[nodiscard]] bool ReadManifestText(const char* text, size_t length, std::vector<Manifests::ManifestItem*>* items,
                                    std::string* why);

}  // namespace Streaming
}  // namespace Tessaril
