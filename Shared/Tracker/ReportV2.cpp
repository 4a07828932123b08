// The usage report's statistics list and settings.
#include "Tracker/ReportV2.h"

#include <algorithm>
#include <cstring>

#include "Tessaril/Format.h"
#include "Tessaril/String.h"
#include "Tracker/Tracker.h"

namespace ReportV2 {
namespace {

// Room for 259 characters and the terminating zero. CopySetting takes the array by reference, so
// this size is part of its parameter type.
constexpr size_t kSettingSize = 260;

// Regional announce endpoints.
constexpr const char* kEndpoints[] = {
    "http://us.tracker.tessaril.net:3724/announce", "http://eu.tracker.tessaril.net:3724/announce",
    "http://kr.tracker.tessaril.net:3724/announce", "http://cn.tracker.tessaril.net:3724/announce",
    "http://tw.tracker.tessaril.net:3724/announce"};
// The values index kEndpoints, so both lists must keep the same order. kNoRegion equals 5, one
// past the last endpoint, and has to be tested for before any lookup.
enum Region { kUS, kEU, kKR, kCN, kTW, kNoRegion };

struct LocaleRegion {
  const char* code;
  Region region;
};
constexpr LocaleRegion kLocaleRegions[] = {
    {"enUS", kUS}, {"esMX", kUS}, {"ptBR", kUS}, {"deDE", kEU}, {"enGB", kEU}, {"esES", kEU},
    {"frFR", kEU}, {"ruRU", kEU}, {"ptPT", kEU}, {"koKR", kKR}, {"zhCN", kCN}, {"zhTW", kTW}};

// The mutex guards every other field. Init calls SetLocale while holding it, so the mutex has to
// let its holder lock it again.
struct State {
  Tessaril::Lock::OwnedMutex mutex;  // the list and the settings
  EntryList entries;
  char application[kSettingSize] = {};
  char version[kSettingSize] = {};
  char locale[kSettingSize] = {};
  bool enabled = false;
  Region endpoint = kNoRegion;
};

// The local static is built on first use, so a call made during another file's static
// initialisation still finds a constructed state.
State& GetState() {
  static State state;
  return state;
}

// A null text gives length 0, skips the copy and stores an empty setting. For 300 characters,
// min(300, 259) copies 259 and the zero lands at index 259, the last one.
void CopySetting(char (&setting)[kSettingSize], const char* text) {
  // At most 259 characters; a longer text is cut.
  const size_t length = text ? std::min(std::strlen(text), sizeof setting - 1) : 0;
  if (length) std::memcpy(setting, text, length);
  setting[length] = '\0';
}

// Search, erase and append share one hold of the lock, so no other thread sees the name missing or
// twice. The new entry goes to the end: with sta, err in the list, setting sta again gives err,
// sta, and the report text follows that order.
void Replace(std::unique_ptr<LogData> entry) {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  auto found = Find(state.entries, entry->GetName());
  if (found != state.entries.end()) state.entries.erase(found);
  state.entries.push_back(std::move(entry));
}

}  // namespace

template <>
std::string TrackerData<std::string>::FormatValue() const {
  return value_;
}
template <>
std::string TrackerData<long long>::FormatValue() const {
  return std::to_string(value_);
}
template <>
std::string TrackerData<int>::FormatValue() const {
  return std::to_string(value_);
}

template <>
std::string TrackerData<std::string>::Format() const {
  // The buffer bounds name, '=' and value together, so a long error text loses its tail here,
  // while FormatValue returns it whole.
  char text[256];
  Tessaril::String::Format(text, sizeof text, "%s=%s", GetName().c_str(), value_.c_str());
  return text;
}
template <>
std::string TrackerData<long long>::Format() const {
  char text[256];
  Tessaril::String::Format(text, sizeof text, "%s=%lld", GetName().c_str(), value_);
  return text;
}
template <>
std::string TrackerData<int>::Format() const {
  char text[256];
  Tessaril::String::Format(text, sizeof text, "%s=%d", GetName().c_str(), value_);
  return text;
}

void SetString(const std::string& name, const std::string& value) {
  Replace(std::make_unique<TrackerData<std::string>>(name, value));
}
void SetInt64(const std::string& name, long long value) {
  Replace(std::make_unique<TrackerData<long long>>(name, value));
}
void SetInt(const std::string& name, int value) { Replace(std::make_unique<TrackerData<int>>(name, value)); }

void Remove(const std::string& name) {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  auto found = Find(state.entries, name);
  if (found != state.entries.end()) state.entries.erase(found);
}

// A linear search that stops at the first match. The iterator holds only until the list changes,
// so the caller keeps the lock from this call through its erase.
EntryList::iterator Find(EntryList& list, const std::string& name) {
  return std::find_if(list.begin(), list.end(),
                      [&](const std::unique_ptr<LogData>& entry) { return entry->GetName() == name; });
}

LockedEntries GetEntries() {
  State& state = GetState();
  return LockedEntries(state.mutex.Get(), &state.entries);
}

std::vector<std::string> Snapshot() {
  std::vector<std::string> texts;
  LockedEntries entries = GetEntries();
  for (const auto& entry : *entries) texts.push_back(entry->Format());
  return texts;
}

// The temporary view lives to the end of the full expression, so the lock is held while clear runs
// and released right after it.
void Clear() { GetEntries()->clear(); }

void Shutdown() {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  state.entries.clear();
  state.enabled = false;
}

void Init(const char* application, const char* version, const char* locale) {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  CopySetting(state.application, application);
  CopySetting(state.version, version);
  SetLocale(locale);
  state.enabled = true;
}

void SetApp(const char* application) {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  CopySetting(state.application, application);
}

void SetVersion(const char* version) {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  CopySetting(state.version, version);
}

void SetLocale(const char* locale) {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  CopySetting(state.locale, locale);
  // The locale text has already been replaced above; only the endpoint sticks to the first match.
  // With deDE and then enUS, the stored locale is enUS but the endpoint stays kEU. A null or
  // unlisted locale chooses nothing and leaves the choice to a later call.
  if (state.endpoint != kNoRegion || !locale) return;
  for (const LocaleRegion& entry : kLocaleRegions) {
    if (Tessaril::String::CompareNoCase(locale, entry.code) == 0) {
      state.endpoint = entry.region;
      return;
    }
  }
}

bool IsEnabled() {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  return state.enabled;
}

std::string GetEndpoint() {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  return state.endpoint == kNoRegion ? std::string() : std::string(kEndpoints[state.endpoint]);
}

std::string BuildStatsString() {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  // The values are the user's and the run's texts (an error message among
  // them): escaped, so that none can end the parameter or add another.
  return "&stats=app=" + Tracker::UrlEscape(state.application) + ",ver=" + Tracker::UrlEscape(state.version) +
         ",lang=" + Tracker::UrlEscape(state.locale);
}

std::string BuildStatsText() {
  std::string text = BuildStatsString();
  LockedEntries entries = GetEntries();
  for (const auto& entry : *entries) {
    // The name and value as Format cuts them, the value escaped.
    const std::string formatted = entry->Format();
    // Splits at the name's length, not at the first '=', so a name containing '=' stays whole.
    // "sta=3" has 5 characters and nameLength 3, so substr(4) gives "3". A name of 255 characters
    // or more fills the cut text: nameLength is then 255 and the value empty.
    const size_t nameLength = std::min(formatted.size(), entry->GetName().size());
    const std::string value = formatted.size() > nameLength + 1 ? formatted.substr(nameLength + 1) : std::string();
    // The ',' and '=' separators are added unescaped, so a comma inside an error text, sent as
    // %2C, cannot be taken for the start of another entry.
    text += "," + Tracker::UrlEscape(formatted.substr(0, nameLength)) + "=" + Tracker::UrlEscape(value);
  }
  return text;
}

void Send() {
  if (!IsEnabled()) return;
  // Built under the lock, sent without it: the announce waits for the network.
  Tracker::Announce(BuildStatsText());
}

void ResetForTesting() {
  State& state = GetState();
  Tessaril::Lock::ScopedMutex hold(state.mutex.Get());
  state.entries.clear();
  state.application[0] = state.version[0] = state.locale[0] = '\0';
  state.enabled = false;
  state.endpoint = kNoRegion;
}

}  // namespace ReportV2
