// The store of a server configuration document and the handlers of its
// elements: download servers, named settings, speed thresholds and the
// priority files of products.
//
//   <version product="ABCD"/>            later elements count for this product
//   <server id="1" url="http://..."/>
//   <setting name="..." value="..."/>
//   <threshold speed="..." red="..." yellow="..." trial_red="..."/>
//   <priorityfile product="..." type="..." url=".../<32 hex digits>.ext"/>
//
// "server", "setting" and "threshold" count only after a "version" element
// names the store's product; "priorityfile" counts everywhere. Nothing in
// the installer loads such a document yet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

#include "Tessaril/Sys/Allocator_STL.h"

struct ServerConfigEntry {
  Tessaril::Sys::String id;
  Tessaril::Sys::String url;  // always ends in '/'
};

struct ServerThreshold {
  int64_t red;
  int64_t yellow;
  int64_t speed;
  int64_t trialRed;
};

class ServerConfig {
 public:
  using TextMap = std::map<Tessaril::Sys::String, Tessaril::Sys::String, std::less<Tessaril::Sys::String>,
                           Tessaril::Memory::AllocSTL<std::pair<const Tessaril::Sys::String, Tessaril::Sys::String>>>;

  /// The product code: four characters, of which the non-zero ones are its text.
  explicit ServerConfig(const char productCode[4]);

  /// Appends a server; its URL gets a '/' unless it ends in one.
  void AddServer(const char* id, const char* url);
  /// A later value replaces an earlier one.
  void SetSetting(const char* name, const char* value);
  void AddThreshold(int64_t red, int64_t yellow, int64_t speed, int64_t trialRed);
  /// Records the URL under the key product + type (cut to 63 characters,
  /// lower-cased) and, when the file name ends in 32 hexadecimal digits
  /// before its extension, that digest under the same key.
  void AddPriorityFile(const char* product, const char* type, const char* url);
  void SetPriorityDigest(const Tessaril::Sys::String& key, const Tessaril::Sys::String& digest);

  const Tessaril::Sys::String& GetProductText() const { return productText_; }
  const std::vector<ServerConfigEntry, Tessaril::Memory::AllocSTL<ServerConfigEntry>>& GetServers() const {
    return servers_;
  }
  const TextMap& GetSettings() const { return settings_; }
  const std::vector<ServerThreshold, Tessaril::Memory::AllocSTL<ServerThreshold>>& GetThresholds() const {
    return thresholds_;
  }
  const TextMap& GetPriorityUrls() const { return priorityUrls_; }
  const TextMap& GetPriorityDigests() const { return priorityDigests_; }

  /// The key of a priority file.
  static Tessaril::Sys::String PriorityKey(const char* product, const char* type);

 private:
  char productCode_[4];
  Tessaril::Sys::String productText_;
  std::vector<ServerConfigEntry, Tessaril::Memory::AllocSTL<ServerConfigEntry>> servers_;
  TextMap settings_;
  std::vector<ServerThreshold, Tessaril::Memory::AllocSTL<ServerThreshold>> thresholds_;
  TextMap priorityUrls_;
  TextMap priorityDigests_;
};

/// What the handlers share while a document is read.
struct ServerConfigParserState {
  bool active = false;           // a "version" element named the store's product
  ServerConfig* store = nullptr;
};

/// A handler gets the element's attributes as a null-terminated list of
/// name and value pairs.
using ServerConfigHandler = void (*)(ServerConfigParserState* state, const char** attributes);

struct ServerConfigHandlerEntry {
  const char* element;
  int32_t flag;
  ServerConfigHandler handler;
};

/// "server", "version", "threshold", "setting", "priorityfile", in this order.
extern const ServerConfigHandlerEntry kServerConfigHandlers[5];

/// Reads a whole document into the store through the handler table; false
/// (the store keeps what came before the error) for malformed XML.
[[nodiscard]] bool LoadServerConfig(const char* bytes, size_t size, ServerConfig* store);
