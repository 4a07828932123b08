// The server configuration store and its element handlers, driven by expat.
#include "Tessaril/URL/ServerConfig.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include <expat.h>

namespace {

// Expat hands attributes over as one flat array, name then value, ended by a null name, so the
// walk goes in steps of two. The result points into expat's own memory and holds only during the
// handler call; null means the attribute is absent.
const char* Attribute(const char** attributes, const char* name) {
  for (const char** pair = attributes; pair && pair[0]; pair += 2) {
    if (!std::strcmp(pair[0], name)) return pair[1];
  }
  return nullptr;
}

bool IsEmpty(const char* text) { return !text || !*text; }

// Opens the gate for the server, setting and threshold handlers, which return early while active
// is false. Such elements therefore count only after a version element whose product equals the
// store's product text exactly, case included.
void OnVersion(ServerConfigParserState* state, const char** attributes) {
  const char* product = Attribute(attributes, "product");
  if (product && state->store->GetProductText() == product) state->active = true;
}

void OnServer(ServerConfigParserState* state, const char** attributes) {
  if (!state->active) return;
  const char* url = nullptr;
  const char* id = nullptr;
  // As soon as both were seen non-empty; the rest is ignored.
  for (const char** pair = attributes; pair && pair[0]; pair += 2) {
    if (!std::strcmp(pair[0], "url")) url = pair[1];
    if (!std::strcmp(pair[0], "id")) id = pair[1];
    if (!IsEmpty(url) && !IsEmpty(id)) {
      state->store->AddServer(id, url);
      return;
    }
  }
}

void OnSetting(ServerConfigParserState* state, const char** attributes) {
  if (!state->active) return;
  const char* name = Attribute(attributes, "name");
  const char* value = Attribute(attributes, "value");
  // A setting without a value is stored as an empty string; one without a name is dropped.
  if (!IsEmpty(name)) state->store->SetSetting(name, value ? value : "");
}

void OnThreshold(ServerConfigParserState* state, const char** attributes) {
  if (!state->active) return;
  const char* speed = Attribute(attributes, "speed");
  const char* red = Attribute(attributes, "red");
  const char* yellow = Attribute(attributes, "yellow");
  const char* trialRed = Attribute(attributes, "trial_red");
  // Only trial_red is optional and falls back to red: red 10 without trial_red stores 10 for both.
  // Text that is not a number reads as 0 through atoll.
  if (!speed || !red || !yellow) return;
  const int64_t redValue = std::atoll(red);
  state->store->AddThreshold(redValue, std::atoll(yellow), std::atoll(speed),
                             trialRed ? std::atoll(trialRed) : redValue);
}

// Does not look at active: entries of every product are kept, as the product is part of the key
// they are stored under.
void OnPriorityFile(ServerConfigParserState* state, const char** attributes) {
  const char* product = Attribute(attributes, "product");
  const char* type = Attribute(attributes, "type");
  const char* url = Attribute(attributes, "url");
  if (!IsEmpty(product) && !IsEmpty(type)) state->store->AddPriorityFile(product, type, url ? url : "");
}

struct Reader {
  ServerConfigParserState state;
};

// Expat calls this for each start tag. Element names must match the table exactly, and an element
// that is not in it is ignored.
void OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes) {
  Reader* reader = static_cast<Reader*>(user);
  for (const ServerConfigHandlerEntry& entry : kServerConfigHandlers) {
    if (!std::strcmp(entry.element, name)) {
      entry.handler(&reader->state, attributes);
      return;
    }
  }
}

}  // namespace

const ServerConfigHandlerEntry kServerConfigHandlers[5] = {
    {"server", 0, OnServer},
    {"version", 0, OnVersion},
    {"threshold", 0, OnThreshold},
    {"setting", 0, OnSetting},
    {"priorityfile", 0, OnPriorityFile},
};

ServerConfig::ServerConfig(const char productCode[4]) {
  std::memcpy(productCode_, productCode, 4);
  // The code need not be terminated: zero bytes are skipped, so 'A', 'B', 0, 0 gives "AB".
  for (char c : productCode_) {
    if (c) productText_ += c;
  }
}

void ServerConfig::AddServer(const char* id, const char* url) {
  ServerConfigEntry entry{id ? id : "", url ? url : ""};
  // The empty test must come first, as back() on an empty string is undefined. "host/a" becomes
  // "host/a/", and an empty address becomes "/".
  if (entry.url.empty() || entry.url.back() != '/') entry.url += '/';
  servers_.push_back(entry);
}

void ServerConfig::SetSetting(const char* name, const char* value) { settings_[name] = value ? value : ""; }

void ServerConfig::AddThreshold(int64_t red, int64_t yellow, int64_t speed, int64_t trialRed) {
  thresholds_.push_back(ServerThreshold{red, yellow, speed, trialRed});
}

Tessaril::Sys::String ServerConfig::PriorityKey(const char* product, const char* type) {
  Tessaril::Sys::String key = Tessaril::Sys::String(product ? product : "") + (type ? type : "");
  if (key.size() > 63) key.resize(63);
  // The cast keeps bytes above 127 from reaching tolower as negative values, which is undefined.
  for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

void ServerConfig::AddPriorityFile(const char* product, const char* type, const char* url) {
  const Tessaril::Sys::String key = PriorityKey(product, type);
  const Tessaril::Sys::String address(url ? url : "");
  priorityUrls_[key] = address;
  const size_t dot = address.rfind('.');
  // The test against 32 also keeps dot - 32 from wrapping below zero. With "p/", 32 digits and
  // ".bin", dot is 34 and the digest starts at 2.
  if (dot == Tessaril::Sys::String::npos || dot < 32) return;
  // Only a name that ends in 32 hexadecimal digits carries a digest.
  const Tessaril::Sys::String digest = address.substr(dot - 32, 32);
  for (char c : digest) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return;
  }
  SetPriorityDigest(key, digest);
}

void ServerConfig::SetPriorityDigest(const Tessaril::Sys::String& key, const Tessaril::Sys::String& digest) {
  priorityDigests_[key] = digest;
}

bool LoadServerConfig(const char* bytes, size_t size, ServerConfig* store) {
  // XML_Parse takes its length as an int, so a larger size could not be passed on.
  if (size > 0x7FFFFFFF) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  Reader reader;
  reader.state.store = store;
  XML_SetUserData(parser, &reader);
  XML_SetStartElementHandler(parser, OnStartElement);
  // The 1 marks the buffer as the whole document. Handlers write to the store while parsing runs,
  // so elements read before a syntax error stay there although the result is false.
  const bool ok = XML_Parse(parser, bytes, int(size), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}
