// The usage report: named statistics of one installer run (stage, status,
// error text, run time) and the settings of their announce. Collection
// always runs; sending runs only after ReportV2::Init, which nothing in the
// installer calls.
//
// The list is written from the UI thread (page loads) and the install thread
// (message display), so every operation on it takes the list's lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Tessaril/Lock.h"

namespace ReportV2 {

/// One statistic: a name and a value.
class LogData {
 public:
  explicit LogData(std::string name) : name_(std::move(name)) {}
  virtual ~LogData() = default;
  /// The name, '=' and the value, cut at 255 characters.
  [[nodiscard]] virtual std::string Format() const = 0;
  /// The value alone, as Format writes it (the announce escapes it).
  [[nodiscard]] virtual std::string FormatValue() const = 0;
  [[nodiscard]] std::string GetName() const { return name_; }

 private:
  std::string name_;
};

/// A statistic of one value type: std::string, long long or int.
template <typename T>
class TrackerData final : public LogData {
 public:
  TrackerData(std::string name, T value) : LogData(std::move(name)), value_(std::move(value)) {}
  [[nodiscard]] std::string Format() const override;
  [[nodiscard]] std::string FormatValue() const override;
  [[nodiscard]] const T& Value() const { return value_; }

 private:
  T value_;
};

typedef std::vector<std::unique_ptr<LogData>> EntryList;

/// The list seen under its lock: the lock is held while the view lives.
class LockedEntries {
 public:
  LockedEntries(Tessaril::Lock::Mutex* mutex, EntryList* list) : hold_(mutex), list_(list) {}
  EntryList& operator*() const { return *list_; }
  EntryList* operator->() const { return list_; }

 private:
  Tessaril::Lock::ScopedMutex hold_;
  EntryList* list_;
};

/// Each setter removes the name's old entry and appends the new one.
void SetString(const std::string& name, const std::string& value);
void SetInt64(const std::string& name, long long value);
void SetInt(const std::string& name, int value);
/// Deletes the name's entry; nothing when there is none. Names compare byte
/// for byte.
void Remove(const std::string& name);
/// Position of the name's entry in the list, or the list's end. Call it
/// only on the list of a LockedEntries view.
EntryList::iterator Find(EntryList& list, const std::string& name);
/// The list, locked for as long as the view lives.
[[nodiscard]] LockedEntries GetEntries();
/// The entries' Format texts, in order.
[[nodiscard]] std::vector<std::string> Snapshot();
void Clear();
/// Clear, then reporting is off.
void Shutdown();

/// Stores the application name and version (at most 259 characters each; a
/// null text stores ""), SetLocale, and switches reporting on.
void Init(const char* application, const char* version, const char* locale);
void SetApp(const char* application);
void SetVersion(const char* version);
/// Stores the locale; the first call whose locale names a region chooses the
/// announce endpoint for the rest of the process.
void SetLocale(const char* locale);
[[nodiscard]] bool IsEnabled();
/// The endpoint URL chosen by SetLocale, or "" when none is.
[[nodiscard]] std::string GetEndpoint();

/// "&stats=app=A,ver=V,lang=L" with every value escaped for a URL.
[[nodiscard]] std::string BuildStatsString();
/// BuildStatsString and ",name=value" per entry (values escaped).
[[nodiscard]] std::string BuildStatsText();
/// When reporting is on, announces BuildStatsText; the entries stay.
void Send();

/// Back to the start state: no entries, no settings, no endpoint, off. For
/// tests.
void ResetForTesting();

}  // namespace ReportV2
