// Registry values for a test that leave nothing behind. Natively the macOS
// layer keeps them in preference files below the user's folder and the
// shared users folder: the sandbox moves both into a scratch folder of its
// own (HOME and TESSARIL_USERS_FOLDER) for its lifetime and forgets what the
// registry helpers read. Under Wine the values go to the build's own prefix;
// the sandbox deletes every value stored through it when it ends, and puts
// back the classes (file types, schemes) it changed.
//
// One sandbox at a time: it changes the process's environment.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "ScratchFolder.h"
#include "Tessaril/File.h"
#include "Tessaril/String.h"
#include "Tessaril/ZReg.h"

namespace TestSupport {

class RegistrySandbox {
 public:
  RegistrySandbox() {
#if !TESSARIL_OS_WIN32
    bool created = false;
    scratch_ = MakeScratchFolder("RegistrySandbox", &created);
    if (!created) {
      scratch_.clear();
      return;
    }
    Redirect("HOME", scratch_ + "/home", &oldHome_);
    Redirect("TESSARIL_USERS_FOLDER", scratch_ + "/users", &oldUsers_);
    ZRegCompat::ResetForTests();
#endif
    ready_ = true;
  }

  ~RegistrySandbox() {
#if TESSARIL_OS_WIN32
    for (auto change = classChanges_.rbegin(); change != classChanges_.rend(); ++change) change->Undo();
#endif
    for (const Saved& value : saved_)
      (void)ZRegDeleteValue(value.key.c_str(), value.name.c_str(), value.flags);
#if !TESSARIL_OS_WIN32
    if (scratch_.empty()) return;
    ZRegCompat::ResetForTests();
    Restore("HOME", oldHome_);
    Restore("TESSARIL_USERS_FOLDER", oldUsers_);
    (void)Tessaril::File::RemoveDirectoryTree(scratch_.c_str(), true);
#endif
  }

  RegistrySandbox(const RegistrySandbox&) = delete;
  RegistrySandbox& operator=(const RegistrySandbox&) = delete;

  /// False when the sandbox could not be set up (the test fails).
  bool Ready() const { return ready_; }

  /// Stores a string value in the user's hive (0) or the machine's
  /// (kZRegMachine) and deletes it again when the sandbox ends.
  bool SaveString(const std::string& key, const char* name, uint32_t flags, const char* text) {
    Remember(key, name, flags);
    return ZRegSaveString(key.c_str(), name, flags, text);
  }
  /// The same for a number.
  bool SaveValue(const std::string& key, const char* name, uint32_t flags, uint32_t value) {
    Remember(key, name, flags);
    return ZRegSaveValue(key.c_str(), name, flags, value);
  }

#if TESSARIL_OS_WIN32
  /// Sets the default value of a key below HKEY_CLASSES_ROOT (a file type,
  /// a class's "shell\\open\\command", a scheme) to the text (UTF-8:
  /// winelib's std::wstring does not match its 16-bit wchar_t); when the
  /// sandbox ends the old value is back, and the keys made for it are gone.
  bool SetClassText(const std::string& key, const std::string& text) {
    ClassChange change;
    // The first missing key of the path is the one to delete again.
    for (size_t end = 0; end != std::string::npos && change.made.empty();) {
      end = key.find('\\', end + 1);
      const std::string prefix = key.substr(0, end);
      HKEY probe = nullptr;
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Wide(prefix).Get(), 0, KEY_READ, &probe) == ERROR_SUCCESS) {
        RegCloseKey(probe);
      } else {
        change.made = prefix;
      }
    }
    change.key = key;
    HKEY opened = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, Wide(key).Get(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &opened,
                        nullptr) != ERROR_SUCCESS)
      return false;
    if (change.made.empty()) {
      BYTE old[4096];
      DWORD size = sizeof old;
      change.had = RegQueryValueExW(opened, nullptr, nullptr, &change.oldType, old, &size) == ERROR_SUCCESS;
      if (change.had) change.old.assign(reinterpret_cast<const char*>(old), size);
    }
    const Wide wide(text);
    const bool set = RegSetValueExW(opened, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.Get()),
                                    wide.ValueSize()) == ERROR_SUCCESS;
    RegCloseKey(opened);
    classChanges_.push_back(change);
    return set;
  }
#else
  /// Sets the environment variable, keeping its old value in *old ("" when
  /// it was not set, else "=" and the value).
  static void Redirect(const char* name, const std::string& value, std::string* old) {
    const char* had = getenv(name);
    *old = had ? std::string(1, '=') + had : "";
    setenv(name, value.c_str(), 1);
  }
  /// Gives the variable back the value Redirect kept.
  static void Restore(const char* name, const std::string& old) {
    if (old.empty()) {
      unsetenv(name);
    } else {
      setenv(name, old.c_str() + 1, 1);
    }
  }
#endif

  /// Deletes the value when the sandbox ends: for a value that the code under
  /// test stores itself.
  void Remember(const std::string& key, const char* name, uint32_t flags) {
    const uint32_t hive = (flags & kZRegMachine) ? uint32_t(kZRegMachine) : uint32_t(kZRegUserOnly);
    saved_.push_back({key, name, hive | (flags & kZRegServiceRoot)});
  }

 private:
  struct Saved {
    std::string key;
    std::string name;
    uint32_t flags;  // the hive (and root) to delete it from
  };
  std::vector<Saved> saved_;
  bool ready_ = false;
#if TESSARIL_OS_WIN32
  struct Wide : Tessaril::String::Utf8ToWide {
    explicit Wide(const std::string& text) : Utf8ToWide(text.c_str()) {}
    const WCHAR* Get() const { return reinterpret_cast<const WCHAR*>(Utf8ToWide::Get()); }
    /// The bytes of the text with its terminator, as a REG_SZ value holds them.
    DWORD ValueSize() const { return DWORD((Tessaril::String::WideLength(Utf8ToWide::Get()) + 1) * 2); }
  };
  struct ClassChange {
    std::string key;
    std::string made;  // the first key made for the change, deleted with what is below it
    bool had = false;  // the key had a default value, kept in old
    DWORD oldType = REG_SZ;
    std::string old;
    void Undo() const {
      if (!made.empty()) {
        (void)RegDeleteTreeW(HKEY_CLASSES_ROOT, Wide(made).Get());
        return;
      }
      HKEY opened = nullptr;
      if (RegOpenKeyExW(HKEY_CLASSES_ROOT, Wide(key).Get(), 0, KEY_WRITE, &opened) != ERROR_SUCCESS) return;
      if (had) {
        (void)RegSetValueExW(opened, nullptr, 0, oldType, reinterpret_cast<const BYTE*>(old.data()), DWORD(old.size()));
      } else {
        (void)RegDeleteValueW(opened, nullptr);
      }
      RegCloseKey(opened);
    }
  };
  std::vector<ClassChange> classChanges_;
#endif
#if !TESSARIL_OS_WIN32
  std::string scratch_, oldHome_, oldUsers_;
#endif
};

}  // namespace TestSupport
